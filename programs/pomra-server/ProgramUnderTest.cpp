#include "ProgramUnderTest.h"

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace pomra::program {
namespace {

int statusOf(int wait) { return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait); }

}  // namespace

ProgramUnderTest::ProgramUnderTest(const std::string& command, const std::string& host, uint16_t callPort,
                                   uint16_t eventsPort) {
  // Its environment: ours, less any POMRA_ address a caller left there, with where we listen.
  std::vector<std::string> variables;
  for (char** v = environ; *v; ++v) {
    const std::string variable = *v;
    if (!variable.starts_with("POMRA_HOST=") && !variable.starts_with("POMRA_CALL_PORT=") &&
        !variable.starts_with("POMRA_EVENTS_PORT="))
      variables.push_back(variable);
  }
  variables.push_back("POMRA_HOST=" + host);
  variables.push_back("POMRA_CALL_PORT=" + std::to_string(callPort));
  variables.push_back("POMRA_EVENTS_PORT=" + std::to_string(eventsPort));
  std::vector<char*> envp;
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);  // a group of its own, which ends with it
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of the server's: a listening socket the program held open would outlive a restart.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::string shell = "/bin/sh", dashC = "-c", text = command;
  char* argv[] = {shell.data(), dashC.data(), text.data(), nullptr};
  const int error = posix_spawn(&pid_, "/bin/sh", &actions, &attributes, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error) throw std::runtime_error("cannot start the program under test: " + std::string(std::strerror(error)));
}

ProgramUnderTest::~ProgramUnderTest() { end(); }

std::optional<int> ProgramUnderTest::ended() {
  if (status_) return status_;
  // Seen, not reaped: until end() reaps it, its process group's number stays its own.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
    return std::nullopt;
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

int ProgramUnderTest::end(int graceMs) {
  if (status_) return *status_;
  // The whole group: a shell's children too.
  ::kill(-pid_, SIGTERM);
  int wait = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    const pid_t got = ::waitpid(pid_, &wait, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      while (::waitpid(pid_, &wait, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);  // what of the group outlived its leader
  status_ = statusOf(wait);
  return *status_;
}

}  // namespace pomra::program
