// The pomra-server program run as a child process, with its stdout and stderr read
// with deadlines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace pomra::server::tests {

// A folder of a test's own, removed with it.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/pomra-test-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    path_ = name;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The program run with its stdout and stderr in pipes (stdout in a socket, as a service
// manager that logs it gives, when asked).
class Program {
 public:
  // The descriptors the program may open: its soft limit, and the hard one it may raise that to.
  struct Descriptors {
    int soft;
    int hard;
  };

  // The program keeps its state under stateHome (XDG_STATE_HOME); empty: a folder of its own,
  // removed with it, so that no test touches the user's state. With `descriptors`, it starts
  // under those limits, set by the shell that then becomes the program.
  explicit Program(std::vector<std::string> args, std::string stateHome = {},
                   std::optional<Descriptors> descriptors = std::nullopt, bool stdoutIsSocket = false) {
    if (stateHome.empty()) {
      char folder[] = "/tmp/pomra-program-XXXXXX";
      if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp");
      stateHome = ownStateHome_ = folder;
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("XDG_STATE_HOME=", 0) != 0) environment.emplace_back(*e);
    environment.push_back("XDG_STATE_HOME=" + stateHome);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if ((stdoutIsSocket ? socketpair(AF_UNIX, SOCK_STREAM, 0, out) : pipe(out)) != 0 || pipe(err) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    args.insert(args.begin(), POMRA_SERVER_PROGRAM);
    if (descriptors)
      args.insert(args.begin(), {"/bin/sh", "-c",
                                 "ulimit -Sn " + std::to_string(descriptors->soft) + " && ulimit -Hn " +
                                     std::to_string(descriptors->hard) + " && exec \"$0\" \"$@\""});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The program's log is read all the time: a program blocked on a full pipe would look hung.
    errReader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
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
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    errReader_.join();  // the program is gone: its end of the pipe is closed
    close(err_);
    if (!ownStateHome_.empty()) std::filesystem::remove_all(ownStateHome_);
  }

  pid_t pid() const { return pid_; }

  // Reads stdout until a line ends or the pipe closes, within the deadline.
  std::string stdoutLine() { return readUntil(out_, true); }
  std::string allStdout() { return readUntil(out_, false); }
  // Everything the program wrote to stderr until it closed it, or until the deadline.
  std::string allStderr() {
    std::unique_lock<std::mutex> lock(errMutex_);
    errChanged_.wait_for(lock, std::chrono::seconds(20), [this] { return errClosed_; });
    std::string text = std::move(errText_);
    errText_.clear();
    return text;
  }

  // Waits for the program to end (its stdout closes when it does); returns its exit status,
  // or -1 when it is still running at the deadline.
  int exitStatus() {
    readUntil(out_, false);
    if (!outClosed_) return -1;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void signal(int s) { kill(pid_, s); }

 private:
  std::string readUntil(int fd, bool oneLine) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) {
        if (fd == out_) outClosed_ = true;
        break;
      }
      text += c;
      if (oneLine && c == '\n') break;
    }
    return text;
  }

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

}  // namespace pomra::server::tests
