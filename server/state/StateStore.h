// The station's memory: what it owes survives a crash in an SQLite file.
//
// Kept: completed deliveries until they are cleared, the next delivery and card
// read IDs (never given twice), hose meters and prices, tank volumes, stored card
// reads and the last read of every tag. Not kept: delivery locks (they belong to
// the sessions of a run, and a restart ends those), pump states and running
// deliveries (the nozzles of a restarted controller are hung).
//
// The file is written by a thread of its own, so that no caller waits on the disk:
// record() takes the values an event changed at once (on the caller's thread) and
// queues them; the writer commits whatever has queued when it comes round in one
// transaction (the deliveries of one clock step share it) and says when each commit
// is durable. Whoever sends what an event says waits for that word, so that only
// what is committed is ever sent. The file is in WAL mode and held exclusively
// while the server runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Events.h"
#include "Forecourt.h"

namespace pomra::server {

struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class StateStore {
 public:
  static constexpr int kSchemaVersion = 1;
  static constexpr const char* kInMemory = ":memory:";

  // Opens the state file, creating it when missing (":memory:": nothing is kept).
  // Throws StateError when it cannot be opened, is not a pomra-server state file, was
  // written by a newer schema or is held by another server; such a file is left as it is.
  explicit StateStore(const std::string& path);
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const std::string& path() const { return path_; }

  // What an earlier run left; none when the file is new.
  const std::optional<SavedStation>& saved() const { return saved_; }

  // Writes the schema and the station's starting figures into a new file, at once.
  void seed(const Forecourt& forecourt);

  // Commits are numbered from 1 in the order they are asked for; 0 is "none".
  using Commit = uint64_t;
  // Told on the writer thread: every commit up to this one is on the disk...
  using Durable = std::function<void(Commit)>;
  // ...or a write failed, why; nothing more is written after it.
  using Failed = std::function<void(const std::string&)>;

  // Starts the writer thread; what was queued before it starts is written first.
  void startWriter(Durable durable, Failed failed);

  // Queues what the event changed, as values taken now; returns the commit that makes
  // it durable, or 0 when the event changes nothing kept. Only ever on one thread.
  Commit record(const Event& event, const Forecourt& forecourt);
  // The last commit asked for; 0 before the first.
  Commit requested() const { return requested_; }

  // Waits until `commit` is durable; returns why it never will be when a write failed.
  std::optional<std::string> waitDurable(Commit commit);

  // Writes everything queued, then ends the writer thread (also on destruction).
  void stopWriter();

  // The state file the server uses when none is named: $XDG_STATE_HOME/pomra-server/station.db,
  // else ~/.local/state/pomra-server/station.db. Its folder is made (mode 0700) when missing.
  static std::string defaultPath();

 private:
  struct Db;
  struct Recorder;
  using Write = std::function<void(Db&)>;
  SavedStation load();
  void writeLoop();
  // Writes what has queued in one transaction; called and returns with the lock held.
  // False once a write failed.
  bool writeQueued(std::unique_lock<std::mutex>& lock);

  std::string path_;
  std::unique_ptr<Db> db_;  // on the writer thread once it runs
  std::optional<SavedStation> saved_;
  std::map<int32_t, Millilitres> tankVolumes_;  // as the file holds them or will, by tank number; recording thread
  Commit requested_ = 0;                        // recording thread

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
