// The program an exam examines, when the server starts it (--exam-run): a shell command
// in a process group of its own, told where the server listens through its environment,
// its output on the server's stderr (stdout is the exam's transcript), ended with the exam.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace pomra::program {

class ProgramUnderTest {
 public:
  // Starts `/bin/sh -c command`; throws std::runtime_error when it cannot.
  ProgramUnderTest(const std::string& command, const std::string& host, uint16_t callPort, uint16_t eventsPort);
  // Ends it, if it has not ended.
  ~ProgramUnderTest();
  ProgramUnderTest(const ProgramUnderTest&) = delete;
  ProgramUnderTest& operator=(const ProgramUnderTest&) = delete;

  pid_t pid() const { return pid_; }
  // Its exit status once it has ended (128 + the signal's number when a signal ended it).
  std::optional<int> ended();
  // SIGTERM to its process group, SIGKILL after `graceMs`; its status.
  int end(int graceMs = 3000);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace pomra::program
