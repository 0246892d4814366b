// What the benchmarks that run the real pomra-server process share: pinning to CPU 0,
// failing (which ends every child started), and starting the server on ports the
// system picks.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pomra::bench {

constexpr int kTimeoutMs = 10000;  // no step waits longer for its peer

// The children started, ended by a failure too: left running, they would keep
// whatever reads this program's output waiting.
inline std::vector<pid_t> children;

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  for (pid_t child : children) kill(child, SIGTERM);
  std::exit(1);
}

// Before any child starts: they inherit it.
inline void pinToCpu0() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail(std::string("sched_setaffinity: ") + std::strerror(errno));
}

// A child process, ended when this goes.
struct Process {
  pid_t pid = -1;
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
  }
  // CPU seconds all the process's threads have run, to the nanosecond (the scheduler's own count).
  double cpuSeconds() const {
    double nanoseconds = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream stat(task.path() / "schedstat");
      double ran = 0;
      if (stat >> ran) nanoseconds += ran;
    }
    return nanoseconds / 1e9;
  }
};

// One line of `fd`, newline included, each byte waited for at most kTimeoutMs.
inline std::string lineOf(int fd) {
  std::string line;
  for (char c = 0; c != '\n';) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) != 1 || read(fd, &c, 1) != 1) fail("the server said nothing in time");
    line += c;
  }
  return line;
}

struct RealServer {
  Process process;
  uint16_t callPort = 0;
  uint16_t eventsPort = 0;
  uint16_t httpPort = 0;
  std::string controlToken;  // for the sim. methods
};

// Starts pomra-server (POMRA_BENCH_SERVER, else the one built beside the bench) on ports
// the system picks, with `args` after them, and reads its port lines and control token.
// Its log goes to /dev/null unless POMRA_BENCH_SERVER_LOG is set.
inline void startServer(RealServer& server, const std::filesystem::path& folder, const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) fail("pipe");
  const std::string tokenFile = (folder / "control-token").string();
  std::vector<std::string> all = {"pomra-server", "--call-port", "0", "--events-port", "0", "--http-port", "0",
                                  "--control-token-file", tokenFile};
  all.insert(all.end(), args.begin(), args.end());
  server.process.pid = fork();
  if (server.process.pid < 0) fail("fork");
  if (server.process.pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    if (!std::getenv("POMRA_BENCH_SERVER_LOG")) dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* program = std::getenv("POMRA_BENCH_SERVER");
    execv(program ? program : POMRA_BENCH_SERVER_PATH, argv.data());
    _exit(127);
  }
  children.push_back(server.process.pid);
  close(out[1]);
  const std::string listening = lineOf(out[0]), panel = lineOf(out[0]);
  close(out[0]);
  unsigned calls = 0, events = 0, http = 0;
  if (std::sscanf(listening.c_str(), "pomra-server listening calls=%u events=%u", &calls, &events) != 2)
    fail("unexpected first line from the server: " + listening);
  const auto colon = panel.rfind(':');
  if (colon == std::string::npos || std::sscanf(panel.c_str() + colon + 1, "%u", &http) != 1)
    fail("unexpected panel line from the server: " + panel);
  server.callPort = static_cast<uint16_t>(calls);
  server.eventsPort = static_cast<uint16_t>(events);
  server.httpPort = static_cast<uint16_t>(http);
  std::ifstream token(tokenFile);
  if (!std::getline(token, server.controlToken)) fail("no control token in " + tokenFile);
}

}  // namespace pomra::bench
