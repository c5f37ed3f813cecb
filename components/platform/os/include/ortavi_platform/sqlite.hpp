// A small RAII layer over SQLite 3: connections opened with explicit flags,
// prepared statements with bound parameters, single-row queries, immediate
// transactions that roll back unless committed, and the online backup.
//
// Failures come back as a Failure<Kind>: busy (the database was locked past
// the busy timeout) or failed, with SQLite's own text in the detail. Callers
// turn them into their own codes and messages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ortavi_platform::sqlite {

enum class Kind : std::uint8_t {
  busy,    // locked past the busy timeout (SQLITE_BUSY, SQLITE_LOCKED); may pass
  failed,  // anything else
};
template <class T>
using Outcome = ortavi_platform::Outcome<T, Kind>;
using Done = Outcome<void>;

// Open flags, combined with |.
enum OpenFlags : int {
  kReadOnly = 1 << 0,
  kReadWrite = 1 << 1,
  kCreate = 1 << 2,
  kUri = 1 << 3,
  kNoMutex = 1 << 4,  // no per-connection mutex: the owner serialises every use
};

struct Blob {
  std::string bytes;
};

// A bound parameter or a column value.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

struct Row {
  std::vector<Value> columns;
  // Convenience readers: the column as that kind, or nullopt.
  std::optional<std::int64_t> integer(std::size_t i) const;
  std::optional<std::string> text(std::size_t i) const;
};

class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // 1-based parameter index.
  Done bind(int index, const Value& v);
  Done bind_all(std::initializer_list<Value> params);
  // True when a row is ready, false when the statement is done.
  Outcome<bool> step();
  Row row() const;
  int column_count() const;
  Done reset();

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Transaction;

class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // `path` must hold no NUL byte. Read-only opens never create.
  static Outcome<Database> open(const std::string& path, int flags);

  Done busy_timeout(int milliseconds);
  // Runs SQL text of any number of statements, no parameters.
  Done exec(std::string_view sql);
  Outcome<Statement> prepare(std::string_view sql);
  // One statement with parameters, run to its end.
  Done run(std::string_view sql, std::initializer_list<Value> params = {});
  // The first row of one statement, or nullopt when it yields none.
  Outcome<std::optional<Row>> query_row(std::string_view sql, std::initializer_list<Value> params = {});
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // "BEGIN IMMEDIATE"; the guard rolls back unless committed.
  Outcome<Transaction> begin_immediate();
  // Copies the whole database into a new file at `dest` (created exclusively
  // with permissions 0600; an existing file is an error) through SQLite's
  // online backup.
  Done backup_to(const std::string& dest);

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Transaction {
 public:
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  // On a failed COMMIT the transaction is rolled back.
  Done commit();
  void rollback();

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace ortavi_platform::sqlite
