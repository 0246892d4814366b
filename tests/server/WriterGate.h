// Holds the state file's writer before each commit while closed, so that a test sees what
// waits for a commit. The server test program defines the writer's seam to pass it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace pomra::server::tests {

class WriterGate {
 public:
  static WriterGate& instance() {
    static WriterGate gate;
    return gate;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void open() {
    {
      const std::lock_guard lock(mutex_);
      closed_ = false;
    }
    changed_.notify_all();
  }
  // Until the writer waits at the gate with a commit in hand; false when it does not within the time.
  [[nodiscard]] bool waitUntilHeld(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return held_ > 0; });
  }
  // The writer, before a commit.
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !closed_; });
    --held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  int held_ = 0;
};

}  // namespace pomra::server::tests
