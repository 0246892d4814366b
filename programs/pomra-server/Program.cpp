#include "Program.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <asio.hpp>

#include "Admission.h"
#include "ControlToken.h"
#include "Exam.h"
#include "Panel.h"
#include "Runner.h"
#include "Scenario.h"
#include "Service.h"
#include "StateStore.h"
#include "StationFile.h"

namespace pomra::program {

void logLine(const std::string& line) {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // One write a line: stderr is unbuffered, and a line written piece by piece costs a
  // system call a piece and may be cut by another thread's line.
  char stamp[16];
  std::string text(stamp, std::strftime(stamp, sizeof stamp, "%H:%M:%S ", &local));
  text += line;
  text += '\n';
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

// The most descriptors the process may open: the soft limit raised to the hard one, since
// every connection takes one and the room is sized from them.
static uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

// Sizes the room on every port from the descriptors the process may open; returns the log line that says so.
std::string sizeRoom(server::ServerOptions& options) {
  const uint64_t descriptors = raiseDescriptorLimit();
  const server::Admission::Limits room = server::Admission::sized(descriptors);
  options.maxConnections = room.connections;
  options.operatorReserve = room.reserve;
  options.panelConnections = room.panelConnections;
  return "room: " + std::to_string(room.connections) + " connections on all ports (at most " +
         std::to_string(room.panelConnections) + " on the panel's) and " + std::to_string(room.reserve) +
         " more for the control token, from " + std::to_string(descriptors) +
         " descriptors; when full, a newcomer takes the place of a connection that presented nothing, "
         "then of a client idle for " +
         std::to_string(options.idleClientAfter.count() / 1000) + " s with no lock and no events";
}

std::string clientHost(const std::string& listenAddress) {
  return listenAddress == "0.0.0.0" ? "127.0.0.1" : listenAddress == "::" ? "::1" : listenAddress;
}

PrivateFolder::PrivateFolder() {
  std::string path = (std::filesystem::temp_directory_path() / "pomra-server-XXXXXX").string();
  if (!::mkdtemp(path.data()))
    throw std::system_error(errno, std::generic_category(), "cannot make a folder of its own as " + path);
  path_ = path;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

// The state file and, beside it unless named, the control token (written only once every
// port listens, so that a start that fails leaves none behind) and the recordings' folder.
// A run of its own (a scenario's) keeps its state in memory and, unless a token file is
// named, its token in `privateFolder`, made here, with no folder for recordings: runs
// started at once never take each other's token, and none reads or writes the default files.
server::ControlTokenFileOptions prepareFiles(ProgramOptions& program, bool ownRun,
                                             std::optional<PrivateFolder>& privateFolder) {
  server::ServerOptions& options = program.server;
  options.stateFile = ownRun            ? server::StateStore::kInMemory
                      : program.stateFile ? *program.stateFile
                                          : server::StateStore::defaultPath();
  const bool inMemory = options.stateFile == server::StateStore::kInMemory;
  if (const auto folder = std::filesystem::path(options.stateFile).parent_path();
      !inMemory && !folder.empty() && !std::filesystem::is_directory(folder))
    throw server::StateError("state file " + options.stateFile + ": cannot open it: no folder " + folder.string());
  server::ControlTokenFileOptions token;
  token.group = program.controlTokenGroup;
  token.keepExisting = program.controlTokenFile.has_value();
  if (ownRun && !program.controlTokenFile) {
    token.file = privateFolder.emplace().path() / "control-token";
    return token;
  }
  token.file = program.controlTokenFile ? *program.controlTokenFile
               : inMemory               ? server::defaultControlTokenFile()
                                        : std::filesystem::path(options.stateFile).replace_filename("control-token");
  options.recordingsDir = (token.file.parent_path() / "recordings").string();
  return token;
}

// Whether stdout goes to the system's log (a socket, as under a service manager), which must
// never hold the token; a scenario's stdout is its transcript, which holds no port and no secret.
bool stdoutIsLog(bool scenario) {
  struct stat out {};
  return scenario || (::fstat(STDOUT_FILENO, &out) == 0 && S_ISSOCK(out.st_mode));
}

}  // namespace

int run(ProgramOptions& program) {
  if (!program.exam.empty()) return runExam(program);
  server::ServerOptions& options = program.server;
  options.log = logLine;
  if (const auto address = asio::ip::make_address(options.listenAddress); !address.is_loopback())
    std::cerr << "pomra-server: WARNING: listening on " << options.listenAddress
              << ": any host that can reach this address can command the pumps\n";
  // A scenario is a run of its own: its token and its state are its own.
  const bool ownRun = !program.scenarioFile.empty();
  std::optional<PrivateFolder> privateFolder;
  const server::ControlTokenFileOptions tokenOptions = prepareFiles(program, ownRun, privateFolder);
  const server::PendingControlToken controlToken = server::prepareControlToken(tokenOptions);
  options.controlToken = controlToken.token().value();
  const std::string roomLine = sizeRoom(options);
  server::Station station =
      program.stationFile.empty() ? server::builtInStation() : server::loadStationFile(program.stationFile);
  if (!program.stationFile.empty()) options.stationDescription = server::stationFileDescription(program.stationFile);
  // A scenario sets the seed and the start, and runs from the station afresh on the manual clock.
  std::optional<server::scenario::Scenario> scenario;
  if (!program.scenarioFile.empty()) {
    try {
      scenario = server::scenario::loadScenarioFile(program.scenarioFile, station);
    } catch (const server::scenario::ScenarioError& e) {
      std::cerr << "pomra-server: " << e.what() << "\n";
      return 2;
    }
    options.manualClock = true;
    options.traffic = false;
    options.seed = scenario->seed;
    options.startDateTime = scenario->startDateTime;
    options.stateFile = server::StateStore::kInMemory;
  }
  // One thread runs every handler, the panel's too.
  asio::io_context io(1);
  // The signals are caught before the port line tells anyone that the server is up.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The server tells the panel of every change; the panel comes after the server, which it calls into.
  std::unique_ptr<server::panel::Panel> panel;
  options.watched = [&panel] { return panel && panel->watched(); };
  options.changed = [&panel](const server::wire::StationDelta& delta) {
    if (panel) panel->changed(delta);
  };
  // A server that stops on its own takes everything else on the io thread with it, so that the
  // process ends (with status 1, below) instead of waiting for a signal.
  options.failed = [&](const std::string&) {
    signals.cancel();
    if (panel) panel->stop();
  };
  // The shipped scenarios, which the control methods list and run (the panel's picker).
  std::unique_ptr<server::scenario::ScenarioService> scenarios;
  options.scenarios = {[&scenarios] { return scenarios->list(); },
                       [&scenarios](const std::string& name) { scenarios->run(name); }};
  const server::Station servedStation = station;
  server::Server server(io, options, std::move(station));
  // Scripted clients connect to the listening address, or to the loopback when it is every address.
  const std::string scenarioHost = clientHost(options.listenAddress);
  scenarios = std::make_unique<server::scenario::ScenarioService>(io, server, options.controlToken, scenarioHost,
                                                                  servedStation);
  const bool toLog = stdoutIsLog(scenario.has_value());
  server::panel::PanelOptions panelOptions;
  panelOptions.listenAddress = options.listenAddress;
  panelOptions.port = program.httpPort;
  panelOptions.token = options.controlToken;
  panelOptions.tokenWhereabouts = {.file = tokenOptions.file.string(),
                                   .group = program.controlTokenGroup.value_or(""),
                                   .kept = tokenOptions.keepExisting,
                                   .printed = !toLog};
  panelOptions.log = logLine;
  panel = std::make_unique<server::panel::Panel>(
      io, panelOptions,
      server::panel::PanelSeam{[&server](const std::string& line, server::panel::PanelSeam::Done done) {
        server.handleControlLine(line, std::move(done));
      }},
      server.admission());
  controlToken.save();
  logLine("control token: " + tokenOptions.file.string());
  logLine(roomLine);
  signals.async_wait([&](std::error_code ec, int signal) {
    if (!ec) logLine("signal " + std::to_string(signal));
    panel->stop();
    server.stop();
  });
  const std::string address = panel->address();
  (scenario ? std::cerr : std::cout)
      << "pomra-server listening calls=" << server.callPort() << " events=" << server.eventsPort() << "\n"
      << "pomra-server panel "
      << (toLog ? address.substr(0, address.find('#')) + " (token in " + tokenOptions.file.string() + ")" : address)
      << std::endl;
  logLine("serving " + std::string(program.stationFile.empty() ? "the built-in station" : program.stationFile) +
          ", traffic " + (options.traffic ? "on" : "off") + (options.manualClock ? ", manual clock" : ""));
  // The scenario runs on a thread of its own and drives the server through its ports and
  // handleControlLine; as fast as possible, the server stops once it ends.
  int scenarioStatus = 0;
  std::atomic<bool> ioDone = false;
  std::thread scenarioThread;
  if (scenario)
    scenarioThread = std::thread([&] {
      server::scenario::RunOptions run{
          .control = server::scenario::controlOn(io, server, options.controlToken, ioDone),
          .host = scenarioHost,
          .callPort = server.callPort(),
          .eventsPort = server.eventsPort(),
          .speed = program.scenarioSpeed};
      scenarioStatus = server::scenario::runScenario(*scenario, run, std::cout) ? 0 : 1;
      std::cout.flush();
      if (program.scenarioSpeed == 0) asio::post(io, [&] {
          signals.cancel();
          panel->stop();
          server.stop();
        });
    });
  io.run();
  ioDone = true;
  if (scenarioThread.joinable()) scenarioThread.join();
  scenarios.reset();  // a run from the panel ends before the server it drives
  panel.reset();      // before the server, whose room its connections leave
  if (const auto failure = server.failure()) {
    std::cerr << "pomra-server: " << *failure << "\n";
    return 1;
  }
  logLine("stopped");
  return scenario ? scenarioStatus : 0;
}

}  // namespace pomra::program
