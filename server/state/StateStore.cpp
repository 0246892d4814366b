#include "StateStore.h"

#include "ControlToken.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <type_traits>
#include <variant>
#include <vector>

namespace pomra::server {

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

constexpr const char* kNextDeliveryId = "next_delivery_id";
constexpr const char* kNextCardReadId = "next_card_read_id";

constexpr const char* kReadColumns = "id, pump, number, name, card_type, parent_id, tag, time_stamp";


}  // namespace

// ------------------------------------------------------------------ the connection

struct StateStore::Db {
  sqlite3* handle = nullptr;
  std::string path;
  std::map<std::string, sqlite3_stmt*> statements;  // prepared once, by their text

  int lockFd = -1;  // holds the file's lock while the server runs

  ~Db() {
    for (auto& [text, statement] : statements) sqlite3_finalize(statement);
    sqlite3_close(handle);
    if (lockFd >= 0) ::close(lockFd);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw StateError("state file " + path + ": " + what + ": " + sqlite3_errmsg(handle));
  }

  void exec(const char* sql) {
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(std::string("cannot run ") + sql);
  }

  int64_t pragma(const char* name) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(handle, (std::string("PRAGMA ") + name).c_str(), -1, &s, nullptr) != SQLITE_OK)
      fail("cannot read it");
    const int rc = sqlite3_step(s);
    const int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    sqlite3_finalize(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read it");
    return value;
  }

  // A statement bound with its arguments, run to its end.
  class Query {
   public:
    Query(Db& db, const std::string& sql) : db_(db) {
      auto& s = db.statements[sql];
      if (!s && sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) db.fail("cannot prepare " + sql);
      statement_ = s;
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
    }
    ~Query() { sqlite3_reset(statement_); }

    template <class T>
    Query& bind(const T& value) {
      const int i = ++bound_;
      int rc;
      if constexpr (std::is_same_v<T, std::string>) {
        rc = sqlite3_bind_text(statement_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
      } else if constexpr (std::is_floating_point_v<T>) {
        rc = sqlite3_bind_double(statement_, i, value);
      } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
        rc = sqlite3_bind_null(statement_, i);
      } else {
        rc = sqlite3_bind_int64(statement_, i, static_cast<sqlite3_int64>(value));
      }
      if (rc != SQLITE_OK) db_.fail("cannot bind a value");
      return *this;
    }
    template <class... Ts>
    Query& with(const Ts&... values) {
      (bind(values), ...);
      return *this;
    }

    bool next() {  // true while there is a row
      const int rc = sqlite3_step(statement_);
      if (rc == SQLITE_ROW) return true;
      if (rc != SQLITE_DONE) db_.fail("cannot read or write it");
      return false;
    }
    void run() {
      while (next()) {
      }
    }
    int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    double real(int column) const { return sqlite3_column_double(statement_, column); }
    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::string text(int column) const {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
      return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
    }

   private:
    Db& db_;
    sqlite3_stmt* statement_ = nullptr;
    int bound_ = 0;
  };

  // Runs `body` in one transaction; a failure leaves the file as it was.
  template <class Body>
  void transaction(Body&& body) {
    // Prepared statements rather than exec: a transaction per event must not parse its SQL each time.
    Query(*this, "BEGIN IMMEDIATE").run();
    try {
      body();
      Query(*this, "COMMIT").run();
    } catch (...) {
      sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  void setCounter(const char* name, int64_t value) {
    Query(*this, "INSERT INTO counters(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .with(std::string(name), value)
        .run();
  }

  void saveHose(const Forecourt::Hose& h) {
    Query(*this,
          "INSERT OR REPLACE INTO hoses(id, price1, price2, elec_volume, elec_value, theo_volume, theo_value) "
          "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .with(h.cfg.id, h.price1, h.price2, h.elecVolume, h.elecValue, h.theoVolume, h.theoValue)
        .run();
  }

  void saveTank(const Forecourt::Tank& t) {
    Query(*this, "INSERT OR REPLACE INTO tanks(number, volume) VALUES(?, ?)").with(t.cfg.number, t.volume).run();
  }

  void saveRead(const char* table, const CardRead& r, int32_t pumpNumber) {
    Query(*this, std::string("INSERT OR REPLACE INTO ") + table + "(" + kReadColumns + ") VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
        .with(r.id, pumpNumber, r.number, r.name, r.cardType, r.parentId, r.tag, r.timeStamp)
        .run();
  }

  std::vector<SavedStation::StoredRead> loadReads(const char* table) {
    std::vector<SavedStation::StoredRead> reads;
    Query q(*this, std::string("SELECT ") + kReadColumns + " FROM " + table + " ORDER BY id");
    while (q.next()) {
      SavedStation::StoredRead r;
      r.read.id = static_cast<int32_t>(q.integer(0));
      r.pumpNumber = static_cast<int32_t>(q.integer(1));
      r.read.number = static_cast<int32_t>(q.integer(2));
      r.read.name = q.text(3);
      r.read.cardType = static_cast<int16_t>(q.integer(4));
      r.read.parentId = static_cast<int32_t>(q.integer(5));
      r.read.tag = q.integer(6);
      r.read.timeStamp = q.real(7);
      reads.push_back(std::move(r));
    }
    return reads;
  }
};

// ------------------------------------------------------------------ opening

StateStore::StateStore(const std::string& path) : path_(path), db_(std::make_unique<Db>()) {
  db_->path = path;
  if (path != kInMemory) {
    // One server at a time: the lock is taken before SQLite reads the file and held until the server ends.
    db_->lockFd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (db_->lockFd < 0) throw StateError("state file " + path + ": cannot open it: " + std::strerror(errno));
    if (::flock(db_->lockFd, LOCK_EX | LOCK_NB) != 0)
      throw StateError("state file " + path + " is in use by another pomra-server");
  }
  if (sqlite3_open_v2(path.c_str(), &db_->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK)
    db_->fail("cannot open it");
  sqlite3_extended_result_codes(db_->handle, 1);
  // Read what the file is before anything is written to it: a file that is not ours stays as it is.
  const int64_t applicationId = db_->pragma("application_id");
  const int64_t version = db_->pragma("user_version");
  const int64_t objects = db_->pragma("schema_version");  // 0 in a file that holds no tables yet
  const bool fresh = applicationId == 0 && objects == 0;
  if (!fresh && applicationId != kApplicationId)
    throw StateError("state file " + path + " is not a pomra-server state file; it is left as it is");
  if (!fresh && version > kSchemaVersion)
    throw StateError("state file " + path + " was written by a newer pomra-server (schema " + std::to_string(version) +
                     "; this one reads up to " + std::to_string(kSchemaVersion) + "); it is left as it is");
  if (!fresh && version < 1)
    throw StateError("state file " + path + " has no schema version; it is left as it is");

  if (path != kInMemory) {
    db_->exec("PRAGMA locking_mode = EXCLUSIVE");  // no other process opens it: WAL needs no shared memory
    db_->exec("PRAGMA journal_mode = WAL");
    // Every commit reaches the disk before the event it records is sent.
    db_->exec("PRAGMA synchronous = FULL");
  }
  if (!fresh) saved_ = load();
}

StateStore::~StateStore() = default;

std::string StateStore::defaultPath() {
  const std::filesystem::path folder = defaultStateDirectory();
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) {
    std::filesystem::create_directories(folder, ec);
    if (ec) throw StateError("cannot make " + folder.string() + ": " + ec.message());
    ::chmod(folder.c_str(), 0700);
  }
  return (folder / "station.db").string();
}

// ------------------------------------------------------------------ seeding and loading

void StateStore::seed(const Forecourt& forecourt) {
  db_->transaction([&] {
    db_->exec(kSchema);
    db_->setCounter(kNextDeliveryId, forecourt.nextDeliveryId());
    db_->setCounter(kNextCardReadId, forecourt.nextCardReadId());
    for (const auto& p : forecourt.pumps())
      for (const auto& h : p.hoses) db_->saveHose(h);
    for (const auto& t : forecourt.tanks()) db_->saveTank(t);
    db_->exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    db_->exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  });
}

SavedStation StateStore::load() {
  SavedStation s;
  {
    Db::Query q(*db_, "SELECT name, value FROM counters");
    while (q.next()) {
      if (q.text(0) == kNextDeliveryId) s.nextDeliveryId = static_cast<int32_t>(q.integer(1));
      if (q.text(0) == kNextCardReadId) s.nextCardReadId = static_cast<int32_t>(q.integer(1));
    }
  }
  {
    Db::Query q(*db_, "SELECT id, price1, price2, elec_volume, elec_value, theo_volume, theo_value FROM hoses");
    while (q.next())
      s.hoses.push_back({static_cast<int32_t>(q.integer(0)), q.integer(1), q.integer(2), q.integer(3), q.integer(5),
                         q.integer(4), q.integer(6)});
  }
  {
    Db::Query q(*db_, "SELECT number, volume FROM tanks");
    while (q.next()) s.tankVolumes[static_cast<int32_t>(q.integer(0))] = q.integer(1);
  }
  {
    Db::Query q(*db_,
                "SELECT id, pump, hose, type, price, volume, value, completed_dt, duration_ms, old_volume, old_value, "
                "new_volume, new_value, peak_flow_rate, limit_type, money_limit, volume_limit, hose_mask, price_level, "
                "tag, by_client, attendant_id, attendant_number, attendant_name, attendant_tag, card_client_id, "
                "card_client_number, card_client_name, card_client_tag FROM deliveries ORDER BY id");
    auto holder = [&](int column) -> std::optional<CardHolder> {
      if (q.isNull(column)) return std::nullopt;
      return CardHolder{static_cast<int32_t>(q.integer(column)), static_cast<int32_t>(q.integer(column + 1)),
                        q.text(column + 2), q.integer(column + 3)};
    };
    while (q.next()) {
      SavedStation::CompletedDelivery c;
      Delivery& d = c.delivery;
      d.id = static_cast<int32_t>(q.integer(0));
      c.pumpNumber = static_cast<int32_t>(q.integer(1));
      c.hoseNumber = static_cast<int32_t>(q.integer(2));
      d.type = static_cast<int16_t>(q.integer(3));
      d.price = q.integer(4);
      d.volume = q.integer(5);
      d.value = q.integer(6);
      d.completedDT = q.real(7);
      c.durationMs = q.integer(8);
      d.oldVolumeETot = q.integer(9);
      d.oldValueETot = q.integer(10);
      d.newVolumeETot = q.integer(11);
      d.newValueETot = q.integer(12);
      d.peakFlowRate = static_cast<int32_t>(q.integer(13));
      d.auth.deliveryType = d.type;
      d.auth.limitType = static_cast<int16_t>(q.integer(14));
      d.auth.moneyLimit = q.integer(15);
      d.auth.volumeLimit = q.integer(16);
      d.auth.hoseMask = static_cast<uint16_t>(q.integer(17));
      d.auth.priceLevel = static_cast<int16_t>(q.integer(18));
      d.auth.tag = q.integer(19);
      d.auth.byClient = static_cast<int32_t>(q.integer(20));
      d.auth.attendant = holder(21);
      d.auth.cardClient = holder(25);
      s.deliveries.push_back(std::move(c));
    }
  }
  s.cardReads = db_->loadReads("card_reads");
  s.knownTags = db_->loadReads("known_tags");
  return s;
}

// ------------------------------------------------------------------ recording

void StateStore::record(const Event& happening, const Forecourt& f) {
  auto pumpNumber = [&](int32_t index) { return f.pumps()[static_cast<size_t>(index)].cfg.number; };
  std::visit(
      Overloaded{
          [&](const event::DeliveryStarted& e) {
            db_->transaction([&] { db_->setCounter(kNextDeliveryId, int64_t{e.deliveryId} + 1); });
          },
          [&](const event::DeliveryCompleted& e) {
            const Delivery& d = f.deliveryById(e.deliveryId);
            const auto& pump = f.pumps()[static_cast<size_t>(d.pumpIndex)];
            const auto& hose = pump.hoses[static_cast<size_t>(d.hoseIndex)];
            const auto& a = d.auth;
            db_->transaction([&] {
              Db::Query q(*db_,
                          "INSERT INTO deliveries(id, pump, hose, type, price, volume, value, completed_dt, duration_ms, "
                          "old_volume, old_value, new_volume, new_value, peak_flow_rate, limit_type, money_limit, "
                          "volume_limit, hose_mask, price_level, tag, by_client, attendant_id, attendant_number, "
                          "attendant_name, attendant_tag, card_client_id, card_client_number, card_client_name, "
                          "card_client_tag) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                          "?, ?, ?, ?, ?, ?)");
              q.with(d.id, pump.cfg.number, hose.cfg.number, d.type, d.price, d.volume, d.value, d.completedDT,
                     d.completedMs - d.flowStartMs, d.oldVolumeETot, d.oldValueETot, d.newVolumeETot, d.newValueETot,
                     d.peakFlowRate, a.limitType, a.moneyLimit, a.volumeLimit, a.hoseMask, a.priceLevel, a.tag,
                     a.byClient);
              for (const auto& h : {a.attendant, a.cardClient}) {
                if (h) {
                  q.with(h->id, h->number, h->name, h->tag);
                } else {
                  q.with(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
                }
              }
              q.run();
              db_->saveHose(hose);
              db_->saveTank(f.tankOfHose(hose));
            });
          },
          [&](const event::DeliveryCleared& e) {
            db_->transaction([&] { Db::Query(*db_, "DELETE FROM deliveries WHERE id = ?").with(e.deliveryId).run(); });
          },
          [&](const event::PricesChanged& e) {
            db_->transaction(
                [&] { db_->saveHose(f.pumps()[static_cast<size_t>(e.pumpIndex)].hoses[static_cast<size_t>(e.hoseIndex)]); });
          },
          [&](const event::CardReadStored& e) {
            db_->transaction([&] {
              db_->saveRead("card_reads", e.read, pumpNumber(e.read.pumpIndex));
              db_->saveRead("known_tags", e.read, pumpNumber(e.read.pumpIndex));
              if (e.forgottenTag) Db::Query(*db_, "DELETE FROM known_tags WHERE tag = ?").with(*e.forgottenTag).run();
              db_->setCounter(kNextCardReadId, int64_t{e.read.id} + 1);
            });
          },
          [&](const event::CardReadsDeleted& e) {
            db_->transaction([&] {
              for (int32_t id : e.ids) Db::Query(*db_, "DELETE FROM card_reads WHERE id = ?").with(id).run();
            });
          },
          [](const auto&) {},  // the rest is not kept
      },
      happening);
}

}  // namespace pomra::server
