// The pomra-server program: its options, its port line and a clean stop on a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "LineClient.h"

extern char** environ;

namespace pomra::server::tests {
namespace {

std::string firstLineOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// The program run with its stdout and stderr in pipes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    args.insert(args.begin(), POMRA_SERVER_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // Reads stdout until a line ends or the pipe closes, within the deadline.
  std::string stdoutLine() { return readUntil(out_, true); }
  std::string allStdout() { return readUntil(out_, false); }
  std::string allStderr() { return readUntil(err_, false); }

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
  bool outClosed_ = false;
};

TEST(ProgramTest, HelpNamesEveryOption) {
  Program p({"--help"});
  const std::string help = p.allStdout();
  for (const char* option : {"--call-port", "--events-port", "--listen", "--station", "--traffic", "--rate", "--seed",
                             "--manual-clock", "--control-token-file", "--control-token-group"})
    EXPECT_NE(help.find(option), std::string::npos) << option;
  EXPECT_EQ(p.exitStatus(), 0);
}

TEST(ProgramTest, PrintsItsPortsServesAndStopsCleanlyOnSigterm) {
  Program p({"--call-port", "0", "--events-port", "0", "--traffic", "off", "--manual-clock"});
  const std::string line = p.stdoutLine();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("pomra-server listening calls=(\\d+) events=(\\d+)\n"))) << line;
  LineClient c(static_cast<uint16_t>(std::stoi(m[1])));
  c.logon(25, 1);
  c.call("Authorise", {{"ID", 101}});
  p.signal(SIGTERM);
  EXPECT_EQ(p.exitStatus(), 0);
  const std::string log = p.allStderr();
  EXPECT_NE(log.find("logon: client 25"), std::string::npos) << log;
  EXPECT_NE(log.find("Authorise"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

TEST(ProgramTest, ListeningBeyondTheLoopbackWarns) {
  Program p({"--listen", "0.0.0.0", "--call-port", "0", "--events-port", "0", "--traffic", "off"});
  EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
  p.signal(SIGINT);
  EXPECT_EQ(p.exitStatus(), 0);
  EXPECT_NE(p.allStderr().find("any host"), std::string::npos);
}

TEST(ProgramTest, NamesTheControlTokensFileAndRefusesOneOthersCanRead) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("program-test-token-" + std::to_string(::getpid()));
  std::filesystem::remove(file);
  {
    Program p({"--call-port", "0", "--events-port", "0", "--traffic", "off", "--control-token-file", file.string()});
    EXPECT_NE(p.stdoutLine().find("listening"), std::string::npos);
    p.signal(SIGTERM);
    EXPECT_EQ(p.exitStatus(), 0);
    const std::string log = p.allStderr();
    EXPECT_NE(log.find("control token: " + file.string()), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(log.find(firstLineOf(file)), std::string::npos) << "the token itself is never logged";
  }
  std::filesystem::permissions(file, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
  Program p({"--call-port", "0", "--events-port", "0", "--control-token-file", file.string()});
  EXPECT_EQ(p.allStdout(), "");
  EXPECT_EQ(p.exitStatus(), 1);
  EXPECT_NE(p.allStderr().find("other users can read"), std::string::npos);
  std::filesystem::remove(file);
}

class BadArgumentsTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadArgumentsTest, EndWithAnErrorAndNoPortLine) {
  Program p(GetParam());
  EXPECT_EQ(p.allStdout(), "");
  EXPECT_NE(p.exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, BadArgumentsTest,
                         ::testing::Values(std::vector<std::string>{"--call-port", "70000"},
                                           std::vector<std::string>{"--rate", "-1"},
                                           std::vector<std::string>{"--traffic", "maybe"},
                                           std::vector<std::string>{"--listen", "not-an-address"},
                                           std::vector<std::string>{"--station", "/nonexistent.json"},
                                           std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"--seed"},
                                           std::vector<std::string>{"--control-token-file", ""},
                                           std::vector<std::string>{"--control-token-group", "no-such-group-for-pomra"}));

}  // namespace
}  // namespace pomra::server::tests
