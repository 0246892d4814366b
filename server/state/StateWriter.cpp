#include "StateWriter.h"

namespace pomra::server {

// A test program may define this to hold the writer before each commit, so that it can
// see what waits for one; the server itself defines none, and nothing is called.
extern "C" __attribute__((weak)) void pomraStateWriterBeforeCommit();

void StateWriter::start(Durable durable, Failed failed) {
  onDurable_ = std::move(durable);
  onFailed_ = std::move(failed);
  writer_ = std::thread([this] { writeLoop(); });
}

StateWriter::Commit StateWriter::queue(Write write) {
  {
    const std::lock_guard lock(mutex_);
    queue_.emplace_back(++requested_, std::move(write));
  }
  wake_.notify_one();
  return requested_;
}

// Whatever has queued when the writer comes round is one transaction: while one commit
// waits on the disk, the next gathers every change made meanwhile.
void StateWriter::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty() || !writeQueued(lock)) return;  // ending with everything written, or failed
  }
}

bool StateWriter::writeQueued(std::unique_lock<std::mutex>& lock) {
  std::deque<std::pair<Commit, Write>> batch;
  std::swap(batch, queue_);
  lock.unlock();
  if (pomraStateWriterBeforeCommit) pomraStateWriterBeforeCommit();
  std::optional<std::string> error;
  try {
    sqlite::Transaction transaction(db_);
    for (auto& [commit, write] : batch) write(db_);
    transaction.commit();
  } catch (const sqlite::Error& e) {
    error = e.what();
  }
  lock.lock();
  if (error) {
    // Nothing more is written: what came after may depend on what failed.
    failure_ = error;
    queue_.clear();
  } else {
    durable_ = batch.back().first;
  }
  written_.notify_all();
  lock.unlock();
  if (error && onFailed_) onFailed_(*error);
  if (!error && onDurable_) onDurable_(batch.back().first);
  lock.lock();
  return !error;
}

std::optional<std::string> StateWriter::waitDurable(Commit commit) {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) {
    // No writer runs: what is queued is written here.
    while (!queue_.empty() && !failure_) writeQueued(lock);
  }
  written_.wait(lock, [&] { return durable_ >= commit || failure_; });
  return durable_ >= commit ? std::nullopt : failure_;
}

void StateWriter::stop() {
  if (!writer_.joinable()) {
    std::unique_lock lock(mutex_);
    while (!queue_.empty() && !failure_) writeQueued(lock);
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

}  // namespace pomra::server
