// What the benchmarks that run the real pomra-server process share: pinning to CPU 0,
// failing (which ends every child started), and the server on ports the system picks.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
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

#include "ServerProcess.h"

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
};

// CPU seconds all the process's threads have run, to the nanosecond (the scheduler's own count).
inline double cpuSeconds(pid_t pid) {
  double nanoseconds = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    double ran = 0;
    if (stat >> ran) nanoseconds += ran;
  }
  return nanoseconds / 1e9;
}

// The real server (POMRA_BENCH_SERVER, else the one built beside the bench) on ports the
// system picks, with `args` after them; ended with the bench, by a failure too. Its log
// goes to /dev/null unless POMRA_BENCH_SERVER_LOG is set.
struct RealServer {
  explicit RealServer(const std::vector<std::string>& args)
      : process(testing::ServerOptions{
            .args = args,
            .control = false,
            .program = {.log = std::getenv("POMRA_BENCH_SERVER_LOG") ? testing::Program::Log::Inherited
                                                                      : testing::Program::Log::Discarded,
                        .path = std::getenv("POMRA_BENCH_SERVER") ? std::getenv("POMRA_BENCH_SERVER") : ""}}),
        callPort(process.callPort()),
        eventsPort(process.eventsPort()),
        httpPort(process.httpPort()),
        controlToken(process.controlToken()) {
    children.push_back(process.pid());
  }
  ~RealServer() { children.erase(std::remove(children.begin(), children.end(), process.pid()), children.end()); }

  testing::ServerProcess process;
  const uint16_t callPort;
  const uint16_t eventsPort;
  const uint16_t httpPort;
  const std::string controlToken;  // for the sim. methods
};

}  // namespace pomra::bench
