/*
 * Runs a program as a child process and, on top of that, a server whose ports and token are
 * learned from its output and its token file. Program owns the process id, the read ends of its
 * pipes and a thread that drains a kept stderr into errText_ under errMutex_; stdout is read only
 * when a caller asks. ServerProcess reads the two start-up lines, then the token, then opens the
 * control connection. An orderly stop is SIGTERM, stdout read to its end, then waitpid; a child
 * not yet reaped is killed by Program's destructor.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace pomra::testing {

using nlohmann::json;

namespace {

constexpr auto kOutputDeadline = std::chrono::seconds(20);

std::string makeTempFolder(const char* prefix) {
  // mkdtemp overwrites the six X characters in place, so `name` holds the real path afterwards.
  std::string name = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!mkdtemp(name.data())) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
  return name;
}

}  // namespace

TempFolder::TempFolder() : path_(makeTempFolder("pomra-test")) {}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// ---- Program ---------------------------------------------------------------------

Program::Program(std::vector<std::string> args, Options options) {
  std::string stateHome = options.stateHome;
  // ownStateHome_ is set only for a folder made here, and the destructor removes only that one; a
  // caller's folder is left in place.
  if (stateHome.empty()) stateHome = ownStateHome_ = makeTempFolder("pomra-program");
  std::vector<std::string> environment;
  // The inherited XDG_STATE_HOME is left out, as with two entries of that name the child might
  // read the wrong one.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("XDG_STATE_HOME=", 0) != 0) environment.emplace_back(*e);
  environment.push_back("XDG_STATE_HOME=" + stateHome);
  // Pointers are taken only once the strings are complete: a later push_back could move them and
  // leave envp dangling.
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2] = {-1, -1};
  // Close-on-exec keeps the original descriptors out of the child; the copies that dup2 makes at 1
  // and 2 stay open. A write end leaked into another child would hold back the end of file that
  // readers wait for.
  if ((options.stdoutIsSocket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) : pipe2(out, O_CLOEXEC)) != 0 ||
      (options.log == Log::Kept && pipe2(err, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.log == Log::Kept) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.log == Log::Discarded) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), options.path.empty() ? std::string(POMRA_SERVER_PROGRAM) : options.path);
  // With limits 64 and 128 the shell runs "ulimit -Sn 64 && ulimit -Hn 128", then execs $0, the
  // program, with "$@", its arguments. The soft limit goes first because the hard one cannot drop
  // below it. exec keeps the process id, so pid_ is the program's own.
  if (options.descriptors)
    args.insert(args.begin(), {"/bin/sh", "-c",
                               "ulimit -Sn " + std::to_string(options.descriptors->soft) + " && ulimit -Hn " +
                                   std::to_string(options.descriptors->hard) + " && exec \"$0\" \"$@\""});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The child takes the CPU from its parent: pinned for the spawn alone, this process as it was after.
  cpu_set_t before;
  if (options.cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(*options.cpu, &set);
    if (sched_getaffinity(0, sizeof before, &before) != 0 || sched_setaffinity(0, sizeof set, &set) != 0)
      throw std::runtime_error(std::string("sched_setaffinity: ") + std::strerror(errno));
  }
  // posix_spawn returns its error number rather than setting errno, hence strerror(spawned) below.
  // It takes argv[0] as a path and does not search PATH.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  if (options.cpu) sched_setaffinity(0, sizeof before, &before);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // This process must drop its write ends, or its reads would never see end of file after the
  // child exits.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (spawned != 0) {
    pid_ = -1;
    close(out_);
    if (err_ >= 0) close(err_);
    throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(spawned));
  }
  // Without a pipe there is nothing to wait for, so allStderr() returns empty text at once.
  if (err_ < 0) {
    errClosed_ = true;
    return;
  }
  // The program's log is read all the time: a program blocked on a full pipe would look hung.
  errReader_ = std::thread([this] {
    char chunk[4096];
    for (;;) {
      // The read blocks outside the lock, so log() can take the text while the program is silent.
      const ssize_t n = read(err_, chunk, sizeof chunk);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(errMutex_);
      errText_.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(errMutex_);
    errClosed_ = true;
    errChanged_.notify_all();
  });
}

Program::~Program() {
  // exitStatus() sets pid_ to -1 after reaping, so a process id that the system has reused is not
  // signalled here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  close(out_);
  if (errReader_.joinable()) errReader_.join();  // the program is gone: its end of the pipe is closed
  if (err_ >= 0) close(err_);
  if (!ownStateHome_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(ownStateHome_, ignored);
  }
}

// On a time-out it returns what has arrived so far. The text is moved out, so a second call gives
// only what came later.
std::string Program::allStderr() {
  std::unique_lock<std::mutex> lock(errMutex_);
  errChanged_.wait_for(lock, kOutputDeadline, [this] { return errClosed_; });
  std::string text = std::move(errText_);
  errText_.clear();
  return text;
}

std::string Program::log() {
  std::lock_guard<std::mutex> lock(errMutex_);
  return errText_;
}

int Program::exitStatus() {
  // Draining stdout lets a program blocked on a full pipe finish. The text is dropped, so callers
  // that need it must read it first.
  readUntil(false);
  if (!outClosed_) return -1;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  // Death by signal follows the shell's convention: SIGTERM (15) gives 143 and SIGKILL (9) gives
  // 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Program::signal(int s) {
  if (pid_ > 0) kill(pid_, s);
}

// Reads one byte at a time so that nothing after the newline is consumed and the next call starts
// at the next line. The newline is part of the result; at the deadline or end of file a partial
// line or empty text comes back. The 200 ms poll lets the loop check the deadline while the
// program is silent.
std::string Program::readUntil(bool oneLine) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kOutputDeadline;
  while (!outClosed_ && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    if (read(out_, &c, 1) != 1) {
      outClosed_ = true;
      break;
    }
    text += c;
    if (oneLine && c == '\n') break;
  }
  return text;
}

// ---- ServerProcess ---------------------------------------------------------------

ServerProcess::ServerProcess(ServerOptions options)
    : callTimeout_(options.callTimeout), host_(options.listen.empty() ? "127.0.0.1" : options.listen) {
  std::string tokenFile = options.tokenFile;
  if (tokenFile.empty()) tokenFile = folder_.emplace().file("control-token");
  std::vector<std::string> args;
  if (!options.listen.empty()) args = {"--listen", options.listen};
  args.insert(args.end(), {"--call-port", std::to_string(options.callPort), "--events-port",
                           std::to_string(options.eventsPort), "--http-port", std::to_string(options.httpPort),
                           "--control-token-file", tokenFile});
  args.insert(args.end(), options.args.begin(), options.args.end());
  program_.emplace(std::move(args), options.program);

  // The two lines it prints once it listens: its ports, then its panel.
  const auto failed = [this](const std::string& what) {
    // Killing first closes the program's stderr, so allStderr() need not wait out its deadline.
    program_->signal(SIGKILL);
    return std::runtime_error("pomra-server " + what + "\n" + program_->allStderr());
  };
  const std::string ports = program_->stdoutLine();
  const std::string panel = program_->stdoutLine();
  std::smatch m;
  // The whole line has to match, newline included, so a line cut off by the deadline fails.
  // "calls=4001 events=4002" gives ports 4001 and 4002. `m` points into the matched string, which
  // is why both lines are kept in variables.
  if (!std::regex_match(ports, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n")))
    throw failed("did not listen: " + ports);
  callPort_ = static_cast<uint16_t>(std::stoi(m[1]));
  eventsPort_ = static_cast<uint16_t>(std::stoi(m[2]));
  // For "pomra-server panel host:8080/x", m[1] is "host:8080/x" and m[2] is "8080".
  if (!std::regex_search(panel, m, std::regex("^pomra-server panel (\\S+:(\\d+)/\\S*)")))
    throw failed("printed no panel line: " + panel);
  panelAddress_ = m[1];
  httpPort_ = static_cast<uint16_t>(std::stoi(m[2]));
  std::ifstream token(tokenFile);
  if (!std::getline(token, token_)) throw failed("wrote no control token to " + tokenFile);
  if (options.control) {
    control_.emplace(host_, callPort_);
    // Comes last, as it goes through call() and needs control_ and token_ in place.
    sim("Authenticate", {{"Token", token_}});
  }
}

ServerProcess::~ServerProcess() {
  if (!stopped_) stop();
}

json ServerProcess::call(const std::string& method, const json& params,
                         std::optional<std::chrono::milliseconds> timeout) {
  if (!control_) throw std::logic_error("started without a control connection");
  const json reply = control_->request(method, params, timeout.value_or(callTimeout_));
  if (reply.contains("error")) throw std::runtime_error(method + ": error " + reply["error"].dump());
  return reply["result"];
}

int ServerProcess::stop() {
  stopped_ = true;
  // The control connection is closed before the signal; from here on call() throws
  // std::logic_error.
  control_.reset();
  program_->signal(SIGTERM);
  return program_->exitStatus();
}

}  // namespace pomra::testing
