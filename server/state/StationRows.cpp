#include "StationRows.h"

#include <string>
#include <type_traits>
#include <variant>

#include "KeptRecords.h"

namespace pomra::server {

using sqlite::Database;
using sqlite::Statement;

namespace {

constexpr int32_t kApplicationId = 0x504F4D52;  // "POMR": marks a file as a pomra-server state file

// Every figure is an exact integer; the two date-times are OLE dates.
const char* const kSchema = R"sql(
CREATE TABLE counters(name TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE hoses(id INTEGER PRIMARY KEY, price1 INTEGER NOT NULL, price2 INTEGER NOT NULL,
  elec_volume INTEGER NOT NULL, elec_value INTEGER NOT NULL, theo_volume INTEGER NOT NULL, theo_value INTEGER NOT NULL);
CREATE TABLE tanks(number INTEGER PRIMARY KEY, volume INTEGER NOT NULL);
CREATE TABLE deliveries(id INTEGER PRIMARY KEY, pump INTEGER NOT NULL, hose INTEGER NOT NULL, type INTEGER NOT NULL,
  price INTEGER NOT NULL, volume INTEGER NOT NULL, value INTEGER NOT NULL, completed_dt REAL NOT NULL,
  duration_ms INTEGER NOT NULL, old_volume INTEGER NOT NULL, old_value INTEGER NOT NULL, new_volume INTEGER NOT NULL,
  new_value INTEGER NOT NULL, peak_flow_rate INTEGER NOT NULL, limit_type INTEGER NOT NULL,
  money_limit INTEGER NOT NULL, volume_limit INTEGER NOT NULL, hose_mask INTEGER NOT NULL,
  price_level INTEGER NOT NULL, tag INTEGER NOT NULL, by_client INTEGER NOT NULL,
  attendant_id INTEGER, attendant_number INTEGER, attendant_name TEXT, attendant_tag INTEGER,
  card_client_id INTEGER, card_client_number INTEGER, card_client_name TEXT, card_client_tag INTEGER);
CREATE TABLE card_reads(id INTEGER PRIMARY KEY, pump INTEGER NOT NULL, number INTEGER NOT NULL, name TEXT NOT NULL,
  card_type INTEGER NOT NULL, parent_id INTEGER NOT NULL, tag INTEGER NOT NULL, time_stamp REAL NOT NULL);
CREATE TABLE known_tags(tag INTEGER PRIMARY KEY, id INTEGER NOT NULL, pump INTEGER NOT NULL, number INTEGER NOT NULL,
  name TEXT NOT NULL, card_type INTEGER NOT NULL, parent_id INTEGER NOT NULL, time_stamp REAL NOT NULL);
)sql";

// The kept records as columns: each field is one, an optional record's fields stand
// behind its prefix (all NULL when it is missing), a group's fields among the rest.
// In a class, so that every overload sees the others.
struct Columns {
  // "a, b, c", each behind `lead` (":" makes them the statement's parameters).
  template <class... Path>
  static void list(std::string& out, const kept::Field<Path...>& f, const std::string& lead) {
    out += (out.empty() ? "" : ", ") + lead + f.column;
  }
  template <class Fields>
  static void list(std::string& out, const kept::Group<Fields>& g, const std::string& lead) {
    kept::each(g.fields, [&](const auto& f) { list(out, f, lead); });
  }
  template <class Fields, class... Path>
  static void list(std::string& out, const kept::Optional<Fields, Path...>& o, const std::string& lead) {
    kept::each(o.fields, [&](const auto& f) { list(out, f, lead + o.prefix); });
  }
  template <class Table>
  static std::string of(const Table& table, const std::string& lead) {
    std::string out;
    kept::each(table.fields, [&](const auto& f) { list(out, f, lead); });
    return out;
  }

  // Binds each column's parameter to its value in `r`.
  template <class Record, class... Path>
  static void bind(Statement& q, const kept::Field<Path...>& f, const Record& r, const std::string& lead) {
    q.set(lead + f.column, kept::at(r, f.path));
  }
  template <class Record, class Fields>
  static void bind(Statement& q, const kept::Group<Fields>& g, const Record& r, const std::string& lead) {
    kept::each(g.fields, [&](const auto& f) { bind(q, f, r, lead); });
  }
  template <class Record, class Fields, class... Path>
  static void bind(Statement& q, const kept::Optional<Fields, Path...>& o, const Record& r, const std::string& lead) {
    const auto& value = kept::at(r, o.path);
    if (!value) return;  // its columns stay NULL
    kept::each(o.fields, [&](const auto& f) { bind(q, f, *value, lead + o.prefix); });
  }

  // Reads each column of the current row into its value in `r`.
  template <class Record, class... Path>
  static void read(const Statement& q, const kept::Field<Path...>& f, Record& r, const std::string& lead) {
    auto& value = kept::at(r, f.path);
    using T = std::remove_reference_t<decltype(value)>;
    const std::string name = lead + f.column;
    if constexpr (std::is_same_v<T, std::string>) {
      value = q.text(name);
    } else if constexpr (std::is_floating_point_v<T>) {
      value = q.real(name);
    } else {
      value = static_cast<T>(q.integer(name));
    }
  }
  template <class Record, class Fields>
  static void read(const Statement& q, const kept::Group<Fields>& g, Record& r, const std::string& lead) {
    kept::each(g.fields, [&](const auto& f) { read(q, f, r, lead); });
  }
  // An optional record is there when its first column is not NULL.
  template <class Record, class Fields, class... Path>
  static void read(const Statement& q, const kept::Optional<Fields, Path...>& o, Record& r, const std::string& lead) {
    auto& value = kept::at(r, o.path);
    const std::string prefix = lead + o.prefix;
    value.reset();
    if (q.isNull(prefix + std::get<0>(o.fields).column)) return;
    auto& record = value.emplace();
    kept::each(o.fields, [&](const auto& f) { read(q, f, record, prefix); });
  }
};

// Writes one row of the kept list `table` (a row with the same key replaces the old one
// unless `verb` says otherwise).
template <const auto& table>
void save(Database& db, const typename std::remove_cvref_t<decltype(table)>::Record& row,
          const char* verb = "INSERT OR REPLACE INTO") {
  static const std::string sql = std::string(verb) + " " + table.table + "(" + Columns::of(table, "") + ") VALUES(" +
                                 Columns::of(table, ":") + ")";
  Statement q(db, sql);
  kept::each(table.fields, [&](const auto& f) { Columns::bind(q, f, row, ""); });
  q.run();
}

// Every row of the kept list `table`, each in the order `order` says.
template <const auto& table>
auto loadAll(Database& db, const char* order = "") {
  using Row = typename std::remove_cvref_t<decltype(table)>::Record;
  std::vector<Row> rows;
  Statement q(db, "SELECT " + Columns::of(table, "") + " FROM " + table.table + order);
  while (q.next()) {
    Row& row = rows.emplace_back();
    kept::each(table.fields, [&](const auto& f) { Columns::read(q, f, row, ""); });
  }
  return rows;
}

void setCounter(Database& db, const kept::Counter& counter, int64_t value) {
  Statement(db, "INSERT INTO counters(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value")
      .with(std::string(counter.row), value)
      .run();
}

void saveDelivery(Database& db, const kept::CompletedDelivery& c) { save<kept::kDeliveries>(db, c, "INSERT INTO"); }

void saveRead(Database& db, const CardRead& read, int32_t pumpNumber) {
  const kept::StoredRead row{pumpNumber, read};
  save<kept::kCardReads>(db, row);
  save<kept::kKnownTags>(db, row);
}

}  // namespace

// ------------------------------------------------------------------ opening, seeding and loading

bool StationRows::isNew(Database& db, const std::string& path) {
  const int64_t applicationId = db.pragma("application_id");
  const int64_t version = db.pragma("user_version");
  const int64_t objects = db.pragma("schema_version");  // 0 in a file that holds no tables yet
  const bool fresh = applicationId == 0 && objects == 0;
  if (!fresh && applicationId != kApplicationId)
    throw sqlite::Error("state file " + path + " is not a pomra-server state file; it is left as it is");
  if (!fresh && version > kSchemaVersion)
    throw sqlite::Error("state file " + path + " was written by a newer pomra-server (schema " +
                        std::to_string(version) + "; this one reads up to " + std::to_string(kSchemaVersion) +
                        "); it is left as it is");
  if (!fresh && version < 1) throw sqlite::Error("state file " + path + " has no schema version; it is left as it is");
  return fresh;
}

void StationRows::seed(Database& db, const Forecourt& forecourt) {
  sqlite::Transaction transaction(db);
  db.exec(kSchema);
  setCounter(db, kept::kNextDeliveryId, forecourt.nextDeliveryId());
  setCounter(db, kept::kNextCardReadId, forecourt.nextCardReadId());
  for (const auto& p : forecourt.pumps())
    for (const auto& h : p.hoses) save<kept::kHoses>(db, kept::hoseOf(h));
  for (const auto& t : forecourt.tanks()) {
    save<kept::kTanks>(db, {t.cfg.number, t.volume});
    tankVolumes_[t.cfg.number] = t.volume;
  }
  db.exec("PRAGMA application_id = " + std::to_string(kApplicationId));
  db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
  transaction.commit();
}

SavedStation StationRows::load(Database& db) {
  SavedStation s;
  {
    Statement q(db, "SELECT name, value FROM counters");
    while (q.next())
      for (const kept::Counter& counter : kept::kCounters)
        if (q.text(0) == counter.row) s.*counter.value = static_cast<int32_t>(q.integer(1));
  }
  s.hoses = loadAll<kept::kHoses>(db);
  for (const auto& [number, volume] : loadAll<kept::kTanks>(db)) s.tankVolumes[number] = volume;
  tankVolumes_ = s.tankVolumes;
  s.deliveries = loadAll<kept::kDeliveries>(db, " ORDER BY id");
  for (auto& c : s.deliveries) kept::restored(c);
  s.cardReads = loadAll<kept::kCardReads>(db, " ORDER BY id");
  s.knownTags = loadAll<kept::kKnownTags>(db, " ORDER BY id");
  return s;
}

// ------------------------------------------------------------------ what events change

// One overload per kind of event, and no catch-all: a new kind does not compile
// until it says here whether and how it is kept. Each takes the figures it writes
// as values now, on the recording thread; the writer thread only writes them.
struct StationRows::Visitor {
  StationRows& rows;
  const Forecourt& f;

  int32_t pumpNumber(int32_t index) const { return f.pumps()[static_cast<size_t>(index)].cfg.number; }
  const Forecourt::Hose& hose(int32_t pumpIndex, int32_t hoseIndex) const {
    return f.pumps()[static_cast<size_t>(pumpIndex)].hoses[static_cast<size_t>(hoseIndex)];
  }
  Write operator()(const event::DeliveryStarted& e) const {
    return [next = int64_t{e.deliveryId} + 1](Database& db) { setCounter(db, kept::kNextDeliveryId, next); };
  }
  Write operator()(const event::DeliveryCompleted& e) const {
    const Delivery& d = f.deliveryById(e.deliveryId);
    const auto& h = hose(d.pumpIndex, d.hoseIndex);
    const auto& tank = f.tankOfHose(h);
    rows.tankVolumes_[tank.cfg.number] = tank.volume;
    return [completed = kept::completedOf(f, d), row = kept::hoseOf(h),
            tank = kept::TankVolume{tank.cfg.number, tank.volume}](Database& db) {
      saveDelivery(db, completed);
      save<kept::kHoses>(db, row);
      save<kept::kTanks>(db, tank);
    };
  }
  Write operator()(const event::DeliveryCleared& e) const {
    return [id = e.deliveryId](Database& db) { Statement(db, "DELETE FROM deliveries WHERE id = ?").with(id).run(); };
  }
  Write operator()(const event::PricesChanged& e) const {
    return [row = kept::hoseOf(hose(e.pumpIndex, e.hoseIndex))](Database& db) { save<kept::kHoses>(db, row); };
  }
  // A refill, an alarm or a gauge reading: the volume is what is kept (the alarms follow
  // from it), and only a volume the file does not hold yet costs a commit.
  Write operator()(const event::TankChanged& e) const {
    const auto& tank = f.tanks()[static_cast<size_t>(e.tankIndex)];
    const auto it = rows.tankVolumes_.find(tank.cfg.number);
    if (it != rows.tankVolumes_.end() && it->second == tank.volume) return {};
    rows.tankVolumes_[tank.cfg.number] = tank.volume;
    return [row = kept::TankVolume{tank.cfg.number, tank.volume}](Database& db) { save<kept::kTanks>(db, row); };
  }
  Write operator()(const event::CardReadStored& e) const {
    return [read = e.read, pump = pumpNumber(e.read.pumpIndex), forgotten = e.forgottenTag](Database& db) {
      saveRead(db, read, pump);
      if (forgotten) Statement(db, "DELETE FROM known_tags WHERE tag = ?").with(*forgotten).run();
      setCounter(db, kept::kNextCardReadId, int64_t{read.id} + 1);
    };
  }
  Write operator()(const event::CardReadsDeleted& e) const {
    return [ids = e.ids](Database& db) {
      for (int32_t id : ids) Statement(db, "DELETE FROM card_reads WHERE id = ?").with(id).run();
    };
  }
  // Not kept: pump states and running deliveries (a restarted controller's nozzles are hung),
  // locks (they belong to the sessions of a run), the clock, and what is only told.
  Write operator()(const event::PumpChanged&) const { return {}; }
  Write operator()(const event::DeliveryFlowed&) const { return {}; }
  Write operator()(const event::DeliveryLocked&) const { return {}; }
  Write operator()(const event::ClockMoved&) const { return {}; }
  Write operator()(const event::LogEntry&) const { return {}; }
  Write operator()(const event::ServerNotice&) const { return {}; }
  Write operator()(const event::ClientNotice&) const { return {}; }
  Write operator()(const event::ZigBeeStatus&) const { return {}; }
};

StationRows::Write StationRows::changes(const Event& event, const Forecourt& forecourt) {
  return std::visit(Visitor{*this, forecourt}, event);
}

}  // namespace pomra::server
