// The station's memory: what it owes survives a crash in an SQLite file.
//
// Kept: completed deliveries until they are cleared, the next delivery and card
// read IDs (never given twice), hose meters and prices, tank volumes, stored card
// reads and the last read of every tag. Not kept: delivery locks (they belong to
// the sessions of a run, and a restart ends those), pump states and running
// deliveries (the nozzles of a restarted controller are hung).
//
// Each event that changes what is kept is written in one transaction before it
// returns, so whoever sends the event afterwards sends only what is committed.
// The file is in WAL mode and held exclusively while the server runs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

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

  // Writes the schema and the station's starting figures into a new file.
  void seed(const Forecourt& forecourt);

  // Writes what the event changed; throws StateError when it cannot.
  void record(const Event& event, const Forecourt& forecourt);

  // The state file the server uses when none is named: $XDG_STATE_HOME/pomra-server/station.db,
  // else ~/.local/state/pomra-server/station.db. Its folder is made (mode 0700) when missing.
  static std::string defaultPath();

 private:
  struct Db;
  struct Recorder;
  SavedStation load();

  std::string path_;
  std::unique_ptr<Db> db_;
  std::optional<SavedStation> saved_;
};

}  // namespace pomra::server
