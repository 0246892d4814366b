// A thin C++ face on SQLite: a connection, statements prepared once and bound by
// position or by name, and a transaction guard. It knows no tables of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

struct sqlite3;
struct sqlite3_stmt;

namespace pomra::server::sqlite {

struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Database {
 public:
  // Opens (or creates) the file at `path`; ":memory:" is a database that lives only
  // in memory. `name` begins every error message ("state file x.db").
  Database(const std::string& path, std::string name);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs SQL that returns no rows, one or more statements.
  void exec(const std::string& sql);
  // The value of an integer pragma ("user_version").
  int64_t pragma(const char* name);

  // Throws an Error that names what failed and why SQLite says it did.
  [[noreturn]] void fail(const std::string& what) const;

 private:
  friend class Statement;
  friend class Transaction;
  sqlite3_stmt* prepared(const std::string& sql);

  sqlite3* handle_ = nullptr;
  std::string name_;
  std::map<std::string, sqlite3_stmt*> statements_;  // prepared once, by their text
};

// A prepared statement, bound afresh; it is reset when this ends.
class Statement {
 public:
  Statement(Database& db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the next parameter in order.
  template <class T>
  Statement& bind(const T& value) {
    return bindAt(++bound_, value);
  }
  template <class... Ts>
  Statement& with(const Ts&... values) {
    (bind(values), ...);
    return *this;
  }
  // Binds the parameter ":name"; a parameter left unbound is NULL.
  template <class T>
  Statement& set(std::string_view name, const T& value) {
    return bindAt(parameter(name), value);
  }
  template <class T>
  Statement& bindAt(int i, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
      bindText(i, value);
    } else if constexpr (std::is_floating_point_v<T>) {
      bindReal(i, value);
    } else if constexpr (std::is_same_v<T, std::nullopt_t>) {
      bindNull(i);
    } else {
      bindInteger(i, static_cast<int64_t>(value));
    }
    return *this;
  }

  bool next();  // true while there is a row
  void run();   // to the end

  // The current row's columns, by position or by name.
  int column(std::string_view name) const;
  int64_t integer(int column) const;
  double real(int column) const;
  bool isNull(int column) const;
  std::string text(int column) const;
  int64_t integer(std::string_view name) const { return integer(column(name)); }
  double real(std::string_view name) const { return real(column(name)); }
  bool isNull(std::string_view name) const { return isNull(column(name)); }
  std::string text(std::string_view name) const { return text(column(name)); }

 private:
  int parameter(std::string_view name) const;
  void bindText(int i, const std::string& value);
  void bindReal(int i, double value);
  void bindNull(int i);
  void bindInteger(int i, int64_t value);

  Database& db_;
  sqlite3_stmt* statement_ = nullptr;
  int bound_ = 0;
};

// BEGIN IMMEDIATE now; COMMIT on commit(); ROLLBACK when it ends uncommitted, so that
// a failure leaves the file as it was.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace pomra::server::sqlite
