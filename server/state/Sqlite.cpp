/*
 * Wraps one SQLite connection so that callers bind, step and read without handling result codes: a
 * failing call ends in Database::fail, which throws with SQLite's own message. A Statement borrows
 * its compiled statement from the connection's cache, keyed by SQL text, and hands it back reset.
 * Two live Statements with the same text would therefore share one cursor and its bindings.
 * Transaction runs on the same cached statements.
 */
#include "Sqlite.h"

#include <sqlite3.h>

namespace pomra::server::sqlite {

// ------------------------------------------------------------------ the connection

Database::Database(const std::string& path, std::string name) : name_(std::move(name)) {
  // NOMUTEX leaves out SQLite's lock on the connection, so two threads must not use it at the same
  // time.
  const int rc =
      sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the fuller message and must be
    // closed here, as the destructor does not run when the constructor throws.
    const std::string why = handle_ ? sqlite3_errmsg(handle_) : sqlite3_errstr(rc);
    sqlite3_close(handle_);
    throw Error(name_ + ": cannot open it: " + why);
  }
  sqlite3_extended_result_codes(handle_, 1);
}

Database::~Database() {
  // Statements go first: sqlite3_close refuses to close a connection that still has some.
  for (auto& [text, statement] : statements_) sqlite3_finalize(statement);
  sqlite3_close(handle_);
}

void Database::fail(const std::string& what) const {
  throw Error(name_ + ": " + what + ": " + sqlite3_errmsg(handle_));
}

void Database::exec(const std::string& sql) {
  if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot run " + sql);
}

int64_t Database::pragma(const char* name) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(handle_, (std::string("PRAGMA ") + name).c_str(), -1, &s, nullptr) != SQLITE_OK)
    fail("cannot read it");
  const int rc = sqlite3_step(s);
  const int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
  sqlite3_finalize(s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("cannot read it");
  return value;
}

sqlite3_stmt* Database::prepared(const std::string& sql) {
  // A new text gets a null entry; if preparing fails it stays null, so the next call tries again.
  auto& s = statements_[sql];
  if (!s && sqlite3_prepare_v2(handle_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail("cannot prepare " + sql);
  return s;
}

// ------------------------------------------------------------------ statements

Statement::Statement(Database& db, const std::string& sql) : db_(db), statement_(db.prepared(sql)) {
  sqlite3_reset(statement_);
  // A reset alone keeps the old bindings; clearing them makes unbound parameters NULL.
  sqlite3_clear_bindings(statement_);
}

Statement::~Statement() { sqlite3_reset(statement_); }

int Statement::parameter(std::string_view name) const {
  const int i = sqlite3_bind_parameter_index(statement_, (":" + std::string(name)).c_str());
  if (i == 0) db_.fail("no parameter " + std::string(name));
  return i;
}

void Statement::bindText(int i, const std::string& value) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so `value` may die before the statement runs.
  if (sqlite3_bind_text(statement_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("cannot bind a value");
}

void Statement::bindReal(int i, double value) {
  if (sqlite3_bind_double(statement_, i, value) != SQLITE_OK) db_.fail("cannot bind a value");
}

void Statement::bindNull(int i) {
  if (sqlite3_bind_null(statement_, i) != SQLITE_OK) db_.fail("cannot bind a value");
}

void Statement::bindInteger(int i, int64_t value) {
  if (sqlite3_bind_int64(statement_, i, static_cast<sqlite3_int64>(value)) != SQLITE_OK)
    db_.fail("cannot bind a value");
}

bool Statement::next() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_.fail("cannot read or write it");
  return false;
}

void Statement::run() {
  while (next()) {
  }
}

int Statement::column(std::string_view name) const {
  for (int i = 0, n = sqlite3_column_count(statement_); i < n; ++i)
    if (name == sqlite3_column_name(statement_, i)) return i;
  db_.fail("no column " + std::string(name));
}

int64_t Statement::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double Statement::real(int column) const { return sqlite3_column_double(statement_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  // The text is fetched before its byte count, since fetching may convert the value; NULL becomes
  // an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
}

// ------------------------------------------------------------------ transactions

// Prepared statements rather than exec: a transaction per commit must not parse its SQL each time.
Transaction::Transaction(Database& db) : db_(db) { Statement(db_, "BEGIN IMMEDIATE").run(); }

Transaction::~Transaction() {
  // Plain sqlite3_exec with its result ignored, because a destructor must not throw.
  if (!done_) sqlite3_exec(db_.handle_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  Statement(db_, "COMMIT").run();
  // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
  done_ = true;
}

}  // namespace pomra::server::sqlite
