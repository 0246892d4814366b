// The pomra-server program as a child process: Program runs it with any arguments and
// reads its stdout and stderr with deadlines; ServerProcess starts it as a server on
// ports the system picks (or given ones), reads its port lines and control token, and
// holds a control connection that presents the token.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LineClient.h"

namespace pomra::testing {

using workbench::EventStream;
using workbench::LineClient;

// A folder of a test's own, removed with it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The descriptors a program may open: its soft limit, and the hard one it may raise that to.
struct Descriptors {
  int soft;
  int hard;
};

// Where a program's stderr goes: read all the time and kept for allStderr() and log() (a
// program blocked on a full pipe would look hung), to /dev/null, or to this process's stderr.
enum class ProgramLog { Kept, Discarded, Inherited };

struct ProgramOptions {
  // XDG_STATE_HOME; empty: a folder of its own, removed with it, so that no test
  // touches the user's state.
  std::string stateHome{};
  // Started under these limits, set by the shell that then becomes the program.
  std::optional<Descriptors> descriptors{};
  bool stdoutIsSocket = false;
  // Pinned to this CPU, for benchmarks that compare it with a peer on the same one.
  std::optional<int> cpu{};
  ProgramLog log = ProgramLog::Kept;
  // The program; empty: the one built with the tests.
  std::string path{};
};

// The program run with its stdout in a pipe (in a socket, as a service manager that logs
// it gives, when asked) and its stderr as chosen; killed when this goes.
class Program {
 public:
  using Descriptors = ::pomra::testing::Descriptors;
  using Log = ProgramLog;
  using Options = ProgramOptions;

  explicit Program(std::vector<std::string> args, Options options = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // Reads stdout until a line ends or the pipe closes, within the deadline.
  std::string stdoutLine() { return readUntil(true); }
  std::string allStdout() { return readUntil(false); }
  // Everything the program wrote to stderr until it closed it, or until the deadline; taken.
  std::string allStderr();
  // What it wrote to stderr so far, left in place.
  std::string log();

  // Waits for the program to end (its stdout closes when it does); returns its exit status,
  // or -1 when it is still running at the deadline.
  int exitStatus();

  void signal(int s);

 private:
  std::string readUntil(bool oneLine);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::thread errReader_;
  std::mutex errMutex_;
  std::condition_variable errChanged_;
  std::string errText_;
  bool errClosed_ = false;
  bool outClosed_ = false;
  std::string ownStateHome_;
};

struct ServerOptions {
  // After the ports and the token file on the command line.
  std::vector<std::string> args{"--traffic", "off", "--manual-clock", "--state", ":memory:"};
  // --listen, unless empty (the program's default, 127.0.0.1).
  std::string listen{};
  // 0: the system picks.
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  uint16_t httpPort = 0;
  // The control token's file; empty: one in a folder of the server's own.
  std::string tokenFile{};
  // A control connection that has presented the token, for call() and sim().
  bool control = true;
  // How long call() and sim() wait for a reply.
  std::chrono::milliseconds callTimeout = std::chrono::seconds(30);
  ProgramOptions program{};
};

// The server started and listening; SIGTERM and a wait when it goes. Throws
// std::runtime_error, with the program's log when kept, when it does not start.
class ServerProcess {
 public:
  explicit ServerProcess(ServerOptions options = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The address its clients connect to: the listen address, or 127.0.0.1.
  const std::string& host() const { return host_; }
  uint16_t callPort() const { return callPort_; }
  uint16_t eventsPort() const { return eventsPort_; }
  uint16_t httpPort() const { return httpPort_; }
  // The panel's address as printed, the token included.
  const std::string& panelAddress() const { return panelAddress_; }
  const std::string& controlToken() const { return token_; }
  Program& program() { return *program_; }
  pid_t pid() const { return program_->pid(); }
  std::string log() { return program_->log(); }

  // A call on the control connection: its result, or std::runtime_error naming the method
  // with the error, a close, or the time-out (default: the options' callTimeout). A reply
  // that comes after its call timed out is skipped by the next call.
  nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  nlohmann::json sim(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                     std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return call("sim." + method, params, timeout);
  }

  // Ends the server with SIGTERM; its exit status, or -1 when it is still running at the deadline.
  int stop();

 private:
  std::optional<TempFolder> folder_;
  std::optional<Program> program_;
  std::optional<LineClient> control_;
  std::chrono::milliseconds callTimeout_;
  std::string host_;
  uint16_t callPort_ = 0;
  uint16_t eventsPort_ = 0;
  uint16_t httpPort_ = 0;
  std::string panelAddress_;
  std::string token_;
  bool stopped_ = false;
};

}  // namespace pomra::testing

// The server's tests use these in their own namespace.
namespace pomra::server::tests {
using ::pomra::testing::Program;
using ::pomra::testing::ServerOptions;
using ::pomra::testing::ServerProcess;
using ::pomra::testing::TempFolder;
}  // namespace pomra::server::tests
