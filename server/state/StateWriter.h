// The thread that writes the state file, so that no caller waits on the disk: changes
// are queued as they happen, and the writer commits whatever has queued when it comes
// round in one transaction (the deliveries of one clock step share it) and says when
// each commit is durable.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Sqlite.h"

namespace pomra::server {

class StateWriter {
 public:
  // Commits are numbered from 1 in the order they are asked for; 0 is "none".
  using Commit = uint64_t;
  // Told on the writer thread: every commit up to this one is on the disk...
  using Durable = std::function<void(Commit)>;
  // ...or a write failed, why; nothing more is written after it.
  using Failed = std::function<void(const std::string&)>;
  // A change to make in the file, on the writer thread.
  using Write = std::function<void(sqlite::Database&)>;

  explicit StateWriter(sqlite::Database& db) : db_(db) {}
  ~StateWriter() { stop(); }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Starts the thread; what was queued before it starts is written first.
  void start(Durable durable, Failed failed);

  // Queues a change; returns the commit that makes it durable. Only ever on one thread.
  Commit queue(Write write);
  // The last commit asked for; 0 before the first.
  Commit requested() const { return requested_; }

  // Waits until `commit` is durable; returns why it never will be when a write failed.
  std::optional<std::string> waitDurable(Commit commit);

  // Writes everything queued, then ends the thread.
  void stop();

 private:
  void writeLoop();
  // Writes what has queued in one transaction; called and returns with the lock held.
  // False once a write failed.
  bool writeQueued(std::unique_lock<std::mutex>& lock);

  sqlite::Database& db_;  // on the writer thread once it runs
  Commit requested_ = 0;  // queueing thread

  // Shared with the writer thread.
  std::mutex mutex_;
  std::condition_variable wake_;     // something queued, or the writer is to end
  std::condition_variable written_;  // a commit became durable, or a write failed
  std::deque<std::pair<Commit, Write>> queue_;
  Commit durable_ = 0;
  std::optional<std::string> failure_;
  bool ending_ = false;
  Durable onDurable_;
  Failed onFailed_;
  std::thread writer_;
};

}  // namespace pomra::server
