// The state file's schema, and the station's kept state as its rows and back: what a
// new file starts with, what an earlier run left, and what each event changes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Events.h"
#include "Forecourt.h"
#include "Sqlite.h"

namespace pomra::server {

class StationRows {
 public:
  static constexpr int kSchemaVersion = 1;

  // A change to the file, made on the writer thread from values taken earlier.
  using Write = std::function<void(sqlite::Database&)>;

  // Reads what the opened file is before anything is written to it: true when it is
  // new. Throws sqlite::Error, leaving the file as it is, when it is not a pomra-server
  // state file, was written by a newer schema or has no schema version.
  static bool isNew(sqlite::Database& db, const std::string& path);

  // Writes the schema and the station's starting figures into a new file, in one transaction.
  void seed(sqlite::Database& db, const Forecourt& forecourt);
  // What an earlier run left in the file.
  SavedStation load(sqlite::Database& db);

  // What the event changed, as values taken now (on the caller's thread); empty when
  // the event changes nothing kept.
  Write changes(const Event& event, const Forecourt& forecourt);

 private:
  struct Visitor;
  std::map<int32_t, Millilitres> tankVolumes_;  // as the file holds them or will, by tank number
};

}  // namespace pomra::server
