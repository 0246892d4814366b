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

#include <memory>
#include <optional>
#include <string>

#include "Events.h"
#include "Forecourt.h"
#include "Sqlite.h"
#include "StateWriter.h"
#include "StationRows.h"

namespace pomra::server {

// Why the state file cannot be opened, read or written.
using StateError = sqlite::Error;

class StateStore {
 public:
  static constexpr int kSchemaVersion = StationRows::kSchemaVersion;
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
  using Commit = StateWriter::Commit;
  // Told on the writer thread: every commit up to this one is on the disk...
  using Durable = StateWriter::Durable;
  // ...or a write failed, why; nothing more is written after it.
  using Failed = StateWriter::Failed;

  // Starts the writer thread; what was queued before it starts is written first.
  void startWriter(Durable durable, Failed failed) { writer_.start(std::move(durable), std::move(failed)); }

  // Queues what the event changed, as values taken now; returns the commit that makes
  // it durable, or 0 when the event changes nothing kept. Only ever on one thread.
  Commit record(const Event& event, const Forecourt& forecourt);
  // The last commit asked for; 0 before the first.
  Commit requested() const { return writer_.requested(); }

  // Waits until `commit` is durable; returns why it never will be when a write failed.
  std::optional<std::string> waitDurable(Commit commit) { return writer_.waitDurable(commit); }

  // Writes everything queued, then ends the writer thread (also on destruction).
  void stopWriter() { writer_.stop(); }

  // The state file the server uses when none is named: $XDG_STATE_HOME/pomra-server/station.db,
  // else ~/.local/state/pomra-server/station.db. Its folder is made (mode 0700) when missing.
  static std::string defaultPath();

 private:
  // Holds the file's lock while the server runs.
  struct Lock {
    int fd = -1;
    ~Lock();
  };

  std::string path_;
  Lock lock_;  // released after the database closes
  std::unique_ptr<sqlite::Database> db_;
  std::optional<SavedStation> saved_;
  StationRows rows_;   // recording thread
  StateWriter writer_;  // ends first
};

}  // namespace pomra::server
