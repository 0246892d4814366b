// Runs a scenario against a running server: its forecourt actions as control lines, its
// clients over real loopback connections, the manual clock moved by the steps' times.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "Scenario.h"

namespace pomra::server {
class Server;
}
namespace pomra::workbench {
class CallLog;
}

namespace pomra::server::scenario {

struct RunOptions {
  // One control (sim.) line in, its reply line out, as a connection holding the control token.
  std::function<std::optional<std::string>(const std::string&)> control;
  std::string host = "127.0.0.1";  // where the scripted clients connect
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  // Simulated seconds per wall second; 0: as fast as possible.
  double speed = 0;

  // An exam's: the calls the server hears, which the exam judges; the program under test
  // (none: the first client to log on and subscribe that the exam does not script).
  std::shared_ptr<workbench::CallLog> calls{};
  std::optional<int32_t> examClient{};
  std::chrono::milliseconds logonWait{30000};  // for the program under test to log on
  // Stops the server and starts it again on its state file and ports; true once it listens.
  std::function<bool()> restart{};
  // The exit status of the program under test once it has ended (one that --exam-run started).
  std::function<std::optional<int>()> programEnded{};
};

// One check of an exam, as the report shows it.
struct CheckOutcome {
  enum class Result { Passed, Failed, Skipped };
  std::string name;
  std::string statement;
  Result result = Result::Skipped;
  std::string text;      // what the program did instead; why the check was not reached
  int64_t tookMs = 0;    // from the check's start to its verdict
};

struct ExamReport {
  std::string name;
  std::string purpose;
  // 0: every check passed; 1: one failed; 2: the program under test never logged on.
  int status = 2;
  std::vector<CheckOutcome> checks{};
  int64_t tookMs = 0;
};

// Runs the scenario, one transcript line per step and check, then a summary; stops at the
// first failed check. True when every check passed. Nothing in the transcript comes from
// the wall clock, a random source, an address or a port, and no secret is shown.
bool runScenario(const Scenario& scenario, const RunOptions& options, std::ostream& transcript);

// Examines the program under test on the real clock: waits for it to log on, then plays the
// exam's moves and makes its checks, going on past a failed check; a move that fails ends
// the exam and the checks after it are skipped. The transcript names each check and, for a
// failed one, what the program did instead.
ExamReport runExam(const Scenario& exam, const RunOptions& options, std::ostream& transcript);

// The runner's way into a server whose io_context runs on another thread: each control
// line is handed to Server::handleControlLine on the io thread, the first after the control
// token (which the in-process connection presents like any control client), and its reply
// waited for here. Once `stopped` is set (the io_context has returned), a line waits no
// longer and gets no reply.
std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io, Server& server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped);
// The same for a server that may be replaced (an exam restarts it): `server` is asked on
// the io thread for the one serving now, and a new one is given the token first.
std::function<std::optional<std::string>(const std::string&)> controlOn(asio::io_context& io,
                                                                        std::function<Server&()> server,
                                                                        std::string token,
                                                                        const std::atomic<bool>& stopped);

}  // namespace pomra::server::scenario
