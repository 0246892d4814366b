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

// The deliveries table's columns, written and read by name; the two card holders
// (attendant_ and card_client_) each have id, number, name and tag.
constexpr const char* kDeliveryColumns[] = {
    "id", "pump", "hose", "type", "price", "volume", "value", "completed_dt", "duration_ms", "old_volume",
    "old_value", "new_volume", "new_value", "peak_flow_rate", "limit_type", "money_limit", "volume_limit",
    "hose_mask", "price_level", "tag", "by_client", "attendant_id", "attendant_number", "attendant_name",
    "attendant_tag", "card_client_id", "card_client_number", "card_client_name", "card_client_tag"};
constexpr const char* kHolderPrefixes[] = {"attendant_", "card_client_"};

// "a, b, c" from the columns, each behind `prefix`.
std::string columnList(const char* prefix) {
  std::string list;
  for (const char* c : kDeliveryColumns) list += (list.empty() ? "" : ", ") + std::string(prefix) + c;
  return list;
}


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
      return bindAt(++bound_, value);
    }
    // Binds the parameter ":name"; a parameter left unbound is NULL.
    template <class T>
    Query& set(const char* name, const T& value) {
      const int i = sqlite3_bind_parameter_index(statement_, (std::string(":") + name).c_str());
      if (i == 0) db_.fail(std::string("no parameter ") + name);
      return bindAt(i, value);
    }
    template <class T>
    Query& bindAt(int i, const T& value) {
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
    // The column of that name in the current row.
    int column(std::string_view name) const {
      for (int i = 0, n = sqlite3_column_count(statement_); i < n; ++i)
        if (name == sqlite3_column_name(statement_, i)) return i;
      db_.fail("no column " + std::string(name));
    }
    int64_t integer(std::string_view name) const { return integer(column(name)); }
    double real(std::string_view name) const { return real(column(name)); }
    bool isNull(std::string_view name) const { return isNull(column(name)); }
    std::string text(std::string_view name) const { return text(column(name)); }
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

  void saveHose(const SavedStation::Hose& h) {
    Query(*this,
          "INSERT OR REPLACE INTO hoses(id, price1, price2, elec_volume, elec_value, theo_volume, theo_value) "
          "VALUES(?, ?, ?, ?, ?, ?, ?)")
        .with(h.id, h.price1, h.price2, h.elecVolume, h.elecValue, h.theoVolume, h.theoValue)
        .run();
  }

  void saveDelivery(const Delivery& d, int32_t pumpNumber, int32_t hoseNumber) {
    static const std::string sql = "INSERT INTO deliveries(" + columnList("") + ") VALUES(" + columnList(":") + ")";
    Query q(*this, sql);
    const Authorisation& a = d.auth;
    q.set("id", d.id).set("pump", pumpNumber).set("hose", hoseNumber).set("type", d.type).set("price", d.price);
    q.set("volume", d.volume).set("value", d.value).set("completed_dt", d.completedDT);
    q.set("duration_ms", d.completedMs - d.flowStartMs);
    q.set("old_volume", d.oldVolumeETot).set("old_value", d.oldValueETot);
    q.set("new_volume", d.newVolumeETot).set("new_value", d.newValueETot).set("peak_flow_rate", d.peakFlowRate);
    q.set("limit_type", a.limitType).set("money_limit", a.moneyLimit).set("volume_limit", a.volumeLimit);
    q.set("hose_mask", a.hoseMask).set("price_level", a.priceLevel).set("tag", a.tag).set("by_client", a.byClient);
    const std::optional<CardHolder>* holders[] = {&a.attendant, &a.cardClient};
    for (size_t i = 0; i < 2; ++i) {
      if (!*holders[i]) continue;  // no holder: its columns stay NULL
      const CardHolder& h = **holders[i];
      const std::string prefix = kHolderPrefixes[i];
      q.set((prefix + "id").c_str(), h.id).set((prefix + "number").c_str(), h.number);
      q.set((prefix + "name").c_str(), h.name).set((prefix + "tag").c_str(), h.tag);
    }
    q.run();
  }

  void saveTank(int32_t number, Millilitres volume) {
    Query(*this, "INSERT OR REPLACE INTO tanks(number, volume) VALUES(?, ?)").with(number, volume).run();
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

StateStore::~StateStore() { stopWriter(); }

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

namespace {

// A hose's kept figures, as values.
SavedStation::Hose hoseRow(const Forecourt::Hose& h) {
  return {.id = h.cfg.id, .price1 = h.price1, .price2 = h.price2, .elecVolume = h.elecVolume,
          .theoVolume = h.theoVolume, .elecValue = h.elecValue, .theoValue = h.theoValue};
}

}  // namespace

// ------------------------------------------------------------------ seeding and loading

void StateStore::seed(const Forecourt& forecourt) {
  db_->transaction([&] {
    db_->exec(kSchema);
    db_->setCounter(kNextDeliveryId, forecourt.nextDeliveryId());
    db_->setCounter(kNextCardReadId, forecourt.nextCardReadId());
    for (const auto& p : forecourt.pumps())
      for (const auto& h : p.hoses) db_->saveHose(hoseRow(h));
    for (const auto& t : forecourt.tanks()) {
      db_->saveTank(t.cfg.number, t.volume);
      tankVolumes_[t.cfg.number] = t.volume;
    }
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
    while (q.next()) {
      SavedStation::Hose h;
      h.id = static_cast<int32_t>(q.integer("id"));
      h.price1 = q.integer("price1");
      h.price2 = q.integer("price2");
      h.elecVolume = q.integer("elec_volume");
      h.elecValue = q.integer("elec_value");
      h.theoVolume = q.integer("theo_volume");
      h.theoValue = q.integer("theo_value");
      s.hoses.push_back(h);
    }
  }
  {
    Db::Query q(*db_, "SELECT number, volume FROM tanks");
    while (q.next()) s.tankVolumes[static_cast<int32_t>(q.integer(0))] = q.integer(1);
    tankVolumes_ = s.tankVolumes;
  }
  {
    Db::Query q(*db_, "SELECT " + columnList("") + " FROM deliveries ORDER BY id");
    auto holder = [&](const std::string& prefix) -> std::optional<CardHolder> {
      if (q.isNull(prefix + "id")) return std::nullopt;
      return CardHolder{static_cast<int32_t>(q.integer(prefix + "id")),
                        static_cast<int32_t>(q.integer(prefix + "number")), q.text(prefix + "name"),
                        q.integer(prefix + "tag")};
    };
    while (q.next()) {
      SavedStation::CompletedDelivery c;
      Delivery& d = c.delivery;
      d.id = static_cast<int32_t>(q.integer("id"));
      c.pumpNumber = static_cast<int32_t>(q.integer("pump"));
      c.hoseNumber = static_cast<int32_t>(q.integer("hose"));
      d.type = static_cast<int16_t>(q.integer("type"));
      d.price = q.integer("price");
      d.volume = q.integer("volume");
      d.value = q.integer("value");
      d.completedDT = q.real("completed_dt");
      c.durationMs = q.integer("duration_ms");
      d.oldVolumeETot = q.integer("old_volume");
      d.oldValueETot = q.integer("old_value");
      d.newVolumeETot = q.integer("new_volume");
      d.newValueETot = q.integer("new_value");
      d.peakFlowRate = static_cast<int32_t>(q.integer("peak_flow_rate"));
      Authorisation& a = d.auth;
      a.deliveryType = d.type;
      a.limitType = static_cast<int16_t>(q.integer("limit_type"));
      a.moneyLimit = q.integer("money_limit");
      a.volumeLimit = q.integer("volume_limit");
      a.hoseMask = static_cast<uint16_t>(q.integer("hose_mask"));
      a.priceLevel = static_cast<int16_t>(q.integer("price_level"));
      a.tag = q.integer("tag");
      a.byClient = static_cast<int32_t>(q.integer("by_client"));
      a.attendant = holder(kHolderPrefixes[0]);
      a.cardClient = holder(kHolderPrefixes[1]);
      s.deliveries.push_back(std::move(c));
    }
  }
  s.cardReads = db_->loadReads("card_reads");
  s.knownTags = db_->loadReads("known_tags");
  return s;
}

// ------------------------------------------------------------------ recording

// One overload per kind of event, and no catch-all: a new kind does not compile
// until it says here whether and how it is kept. Each takes the figures it writes
// as values now, on the recording thread; the writer thread only writes them.
struct StateStore::Recorder {
  StateStore& store;
  const Forecourt& f;

  int32_t pumpNumber(int32_t index) const { return f.pumps()[static_cast<size_t>(index)].cfg.number; }
  const Forecourt::Hose& hose(int32_t pumpIndex, int32_t hoseIndex) const {
    return f.pumps()[static_cast<size_t>(pumpIndex)].hoses[static_cast<size_t>(hoseIndex)];
  }
  Write operator()(const event::DeliveryStarted& e) const {
    return [next = int64_t{e.deliveryId} + 1](Db& db) { db.setCounter(kNextDeliveryId, next); };
  }
  Write operator()(const event::DeliveryCompleted& e) const {
    const Delivery& d = f.deliveryById(e.deliveryId);
    const auto& h = hose(d.pumpIndex, d.hoseIndex);
    const auto& tank = f.tankOfHose(h);
    store.tankVolumes_[tank.cfg.number] = tank.volume;
    return [d, pump = pumpNumber(d.pumpIndex), hoseNumber = h.cfg.number, row = hoseRow(h),
            tank = std::pair{tank.cfg.number, tank.volume}](Db& db) {
      db.saveDelivery(d, pump, hoseNumber);
      db.saveHose(row);
      db.saveTank(tank.first, tank.second);
    };
  }
  Write operator()(const event::DeliveryCleared& e) const {
    return [id = e.deliveryId](Db& db) { Db::Query(db, "DELETE FROM deliveries WHERE id = ?").with(id).run(); };
  }
  Write operator()(const event::PricesChanged& e) const {
    return [row = hoseRow(hose(e.pumpIndex, e.hoseIndex))](Db& db) { db.saveHose(row); };
  }
  // A refill, an alarm or a gauge reading: the volume is what is kept (the alarms follow
  // from it), and only a volume the file does not hold yet costs a commit.
  Write operator()(const event::TankChanged& e) const {
    const auto& tank = f.tanks()[static_cast<size_t>(e.tankIndex)];
    const auto it = store.tankVolumes_.find(tank.cfg.number);
    if (it != store.tankVolumes_.end() && it->second == tank.volume) return {};
    store.tankVolumes_[tank.cfg.number] = tank.volume;
    return [number = tank.cfg.number, volume = tank.volume](Db& db) { db.saveTank(number, volume); };
  }
  Write operator()(const event::CardReadStored& e) const {
    return [read = e.read, pump = pumpNumber(e.read.pumpIndex), forgotten = e.forgottenTag](Db& db) {
      db.saveRead("card_reads", read, pump);
      db.saveRead("known_tags", read, pump);
      if (forgotten) Db::Query(db, "DELETE FROM known_tags WHERE tag = ?").with(*forgotten).run();
      db.setCounter(kNextCardReadId, int64_t{read.id} + 1);
    };
  }
  Write operator()(const event::CardReadsDeleted& e) const {
    return [ids = e.ids](Db& db) {
      for (int32_t id : ids) Db::Query(db, "DELETE FROM card_reads WHERE id = ?").with(id).run();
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

StateStore::Commit StateStore::record(const Event& happening, const Forecourt& f) {
  Write write = std::visit(Recorder{*this, f}, happening);
  if (!write) return 0;
  {
    const std::lock_guard lock(mutex_);
    queue_.emplace_back(++requested_, std::move(write));
  }
  wake_.notify_one();
  return requested_;
}

// ------------------------------------------------------------------ the writer thread

// A test program may define this to hold the writer before each commit, so that it can
// see what waits for one; the server itself defines none, and nothing is called.
extern "C" __attribute__((weak)) void pomraStateWriterBeforeCommit();

void StateStore::startWriter(Durable durable, Failed failed) {
  onDurable_ = std::move(durable);
  onFailed_ = std::move(failed);
  writer_ = std::thread([this] { writeLoop(); });
}

// Whatever has queued when the writer comes round is one transaction: while one commit
// waits on the disk, the next gathers every change made meanwhile.
void StateStore::writeLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return !queue_.empty() || ending_; });
    if (queue_.empty() || !writeQueued(lock)) return;  // ending with everything written, or failed
  }
}

bool StateStore::writeQueued(std::unique_lock<std::mutex>& lock) {
  std::deque<std::pair<Commit, Write>> batch;
  std::swap(batch, queue_);
  lock.unlock();
  if (pomraStateWriterBeforeCommit) pomraStateWriterBeforeCommit();
  std::optional<std::string> error;
  try {
    db_->transaction([&] {
      for (auto& [commit, write] : batch) write(*db_);
    });
  } catch (const StateError& e) {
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

std::optional<std::string> StateStore::waitDurable(Commit commit) {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) {
    // No writer runs: what is queued is written here.
    while (!queue_.empty() && !failure_) writeQueued(lock);
  }
  written_.wait(lock, [&] { return durable_ >= commit || failure_; });
  return durable_ >= commit ? std::nullopt : failure_;
}

void StateStore::stopWriter() {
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
