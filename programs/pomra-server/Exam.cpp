#include "Exam.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <asio.hpp>

#include "CallLog.h"
#include "ControlToken.h"
#include "ListenAddress.h"
#include "Junit.h"
#include "Program.h"
#include "ProgramUnderTest.h"
#include "Runner.h"
#include "Scenario.h"
#include "Shipped.h"
#include "StationDelta.h"
#include "StationFile.h"

namespace pomra::program {
namespace {

namespace scenario = server::scenario;
using namespace std::chrono_literals;

// A restart of the server waits this long for the old one to stop and the new one to listen.
constexpr auto kRestartWait = 30s;

// A shipped exam by its name, else an exam file; throws ScenarioError.
scenario::Scenario loadExam(const std::string& nameOrFile, const server::Station& station) {
  if (const auto* shipped = scenario::findShipped(scenario::shippedExams(), nameOrFile)) {
    try {
      return scenario::parseScenario(std::string(shipped->text), station, true);
    } catch (const scenario::ScenarioError& e) {
      throw scenario::ScenarioError(nameOrFile + ": " + e.what());
    }
  }
  if (nameOrFile.find('/') == std::string::npos && !nameOrFile.ends_with(".json") &&
      !std::filesystem::exists(nameOrFile))
    throw scenario::ScenarioError(nameOrFile + ": no shipped exam of that name (see --exam-list), and no such file");
  return scenario::loadScenarioFile(nameOrFile, station, true);
}

}  // namespace

std::string examList() {
  std::string list;
  const server::Station station = server::builtInStation();
  for (const auto& e : scenario::shippedExams()) {
    std::string purpose;
    try {
      purpose = scenario::parseScenario(std::string(e.text), station, true).description;
    } catch (const scenario::ScenarioError& error) {
      purpose = std::string("(does not load: ") + error.what() + ")";
    }
    list += std::string(e.name) + "  " + purpose + "\n";
  }
  return list;
}

int runExam(ProgramOptions& program) {
  server::ServerOptions& options = program.server;
  options.log = logLine;
  const server::Station station =
      program.stationFile.empty() ? server::builtInStation() : server::loadStationFile(program.stationFile);
  scenario::Scenario exam;
  try {
    exam = loadExam(program.exam, station);
  } catch (const scenario::ScenarioError& e) {
    std::cerr << "pomra-server: " << e.what() << "\n";
    return 2;
  }
  // The exam's station: the real clock, no customers but the exam's, nothing of another run's.
  const PrivateFolder folder;
  const auto calls = std::make_shared<workbench::CallLog>();
  options.manualClock = false;
  options.traffic = false;
  options.seed = exam.seed;
  options.startDateTime = exam.startDateTime;
  options.stateFile = (folder.path() / "state.sqlite").string();
  options.recordingsDir.clear();  // the exam listens on the server's tap, which a recording would take
  server::ControlTokenFileOptions tokenFile;
  tokenFile.file = folder.path() / "control-token";
  const server::PendingControlToken controlToken = server::prepareControlToken(tokenFile);
  options.controlToken = controlToken.token().value();
  logLine(sizeRoom(options));

  asio::io_context io(1);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::unique_ptr<server::Server> server;
  // Whether the exam asked for a restart, and whether the new server listens.
  std::mutex restartMutex;
  std::condition_variable restartChanged;
  bool restartWanted = false;
  std::optional<bool> restarted;
  std::atomic<bool> stopping = false;

  const auto serve = [&] {
    server = std::make_unique<server::Server>(io, options, server::Station(station));
    server->watch(calls.get());
    signals.async_wait([&](std::error_code ec, int signal) {
      if (ec) return;
      logLine("signal " + std::to_string(signal));
      stopping = true;
      server->stop();
    });
  };
  options.failed = [&](const std::string&) { signals.cancel(); };
  // The exam is the station's watcher: it sees every delivery, however briefly it stood.
  options.watched = [] { return true; };
  options.changed = [&calls](const server::wire::StationDelta& delta) { calls->stationChanged(delta.toJson()); };
  serve();
  controlToken.save();
  // A restart comes back on the same ports.
  options.callPort = server->callPort();
  options.eventsPort = server->eventsPort();
  const std::string host = clientHost(options.listenAddress);
  std::cerr << "pomra-server listening calls=" << options.callPort << " events=" << options.eventsPort << std::endl;
  logLine("exam " + exam.name + " on " +
          std::string(program.stationFile.empty() ? "the built-in station" : program.stationFile) +
          ", real clock, traffic off; control token: " + tokenFile.file.string());

  std::unique_ptr<ProgramUnderTest> underTest;
  if (!program.examRun.empty()) {
    underTest = std::make_unique<ProgramUnderTest>(program.examRun, host, options.callPort, options.eventsPort);
    logLine("the program under test runs as process " + std::to_string(underTest->pid()));
  }

  scenario::ExamReport report;
  std::atomic<bool> ioDone = false;
  std::thread examThread([&] {
    scenario::RunOptions run{
        .control = scenario::controlOn(io, [&]() -> server::Server& { return *server; }, options.controlToken, ioDone),
        .host = host,
        .callPort = options.callPort,
        .eventsPort = options.eventsPort,
        .calls = calls,
        .examClient = program.examClient,
        .restart =
            [&] {
              std::unique_lock lock(restartMutex);
              restartWanted = true;
              restarted.reset();
              asio::post(io, [&] {
                signals.cancel();
                server->stop();
              });
              restartChanged.wait_for(lock, kRestartWait, [&] { return restarted.has_value(); });
              return restarted.value_or(false);
            },
        .programEnded = [&]() -> std::optional<int> { return underTest ? underTest->ended() : std::nullopt; }};
    report = scenario::runExam(exam, run, std::cout);
    std::cout.flush();
    asio::post(io, [&] {
      stopping = true;
      signals.cancel();
      server->stop();
    });
  });
  // The io thread serves until the exam ends; a restart stops the server, lets its handlers
  // finish and its state file close, and starts a new one on that file and the same ports.
  for (;;) {
    io.run();
    std::unique_lock lock(restartMutex);
    if (!restartWanted || stopping) break;
    restartWanted = false;
    lock.unlock();
    server.reset();
    calls->restarted();
    io.restart();
    // The old server's listening sockets may linger a moment after it has gone (the kernel
    // lets go of a socket an io_uring still referred to in its own time): bind again until
    // they have.
    bool listening = false;
    const auto bindBy = std::chrono::steady_clock::now() + kRestartWait;
    for (;;) {
      try {
        serve();
        listening = true;
        logLine("restarted on " + options.stateFile);
      } catch (const server::PortInUse& e) {
        if (std::chrono::steady_clock::now() < bindBy) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        logLine(std::string("the restart failed: ") + e.what());
      } catch (const std::exception& e) {
        logLine(std::string("the restart failed: ") + e.what());
      }
      break;
    }
    lock.lock();
    restarted = listening;
    restartChanged.notify_all();
    if (!listening) break;
  }
  ioDone = true;
  {
    // An exam waiting on a restart that never came hears so.
    std::lock_guard lock(restartMutex);
    if (!restarted) restarted = false;
    restartChanged.notify_all();
  }
  examThread.join();
  if (underTest) logLine("the program under test ended with status " + std::to_string(underTest->end()));
  const std::optional<std::string> failure = server ? server->failure() : std::nullopt;
  server.reset();
  if (!program.junitFile.empty()) {
    try {
      scenario::writeJunit(program.junitFile, {report});
    } catch (const std::exception& e) {
      std::cerr << "pomra-server: " << e.what() << "\n";
      return 2;
    }
  }
  if (failure) {
    std::cerr << "pomra-server: " << *failure << "\n";
    return 1;
  }
  return report.status;
}

}  // namespace pomra::program
