/*
 * Wraps SQLite connections, prepared statements and transactions in owning types that turn result
 * codes into busy or failed. A Database prepares a Statement, which is bound, stepped and read row
 * by row; `run` and `query_row` do all of this in one call. A Transaction keeps a pointer to its
 * Database, which must therefore neither move nor be destroyed until the transaction ends.
 */
#include "ortavi_platform/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>

#include "ortavi_platform/failure.hpp"
#include "ortavi_platform/result.hpp"

namespace ortavi_platform::sqlite {
namespace {

// The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, masks to 5,
// SQLITE_BUSY. The message belongs to the connection, so call this before closing it or using it
// again.
Failure<Kind> error_of(int rc, sqlite3* db) {
  int primary = rc & 0xFF;
  bool busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
  std::string detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {busy ? Kind::busy : Kind::failed, std::move(detail)};
}

Failure<Kind> plain_error(std::string detail) { return {Kind::failed, std::move(detail)}; }

}  // namespace

// An index out of range, a NULL and a value of another type all give an empty result; the text
// "12" is not converted.
std::optional<std::int64_t> Row::integer(std::size_t i) const {
  if (i >= columns.size()) return std::nullopt;
  if (const auto* v = std::get_if<std::int64_t>(&columns[i])) return *v;
  return std::nullopt;
}

std::optional<std::string> Row::text(std::size_t i) const {
  if (i >= columns.size()) return std::nullopt;
  if (const auto* v = std::get_if<std::string>(&columns[i])) return *v;
  return std::nullopt;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

// The source is left null, so its destructor does nothing and using it reports an unprepared
// statement.
Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
  o.stmt_ = nullptr;
  o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
    o.db_ = nullptr;
  }
  return *this;
}

// Indexes start at 1. SQLite refuses to bind to a statement that has been stepped and not yet
// reset.
Done Statement::bind(int index, const Value& v) {
  if (stmt_ == nullptr) return plain_error("statement not prepared");
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(v)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` need not live until the step.
    rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&v)) {
    rc = sqlite3_bind_blob64(stmt_, index, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return error_of(rc, db_);
  return {};
}

// Stops at the first failure, such as a value beyond the last placeholder. Placeholders without a
// value stay NULL.
Done Statement::bind_all(std::initializer_list<Value> params) {
  int i = 1;
  for (const Value& v : params) ORTAVI_TRY(bind(i++, v));
  return {};
}

// True means a row is ready to read, false that the statement has finished.
Outcome<bool> Statement::step() {
  if (stmt_ == nullptr) return plain_error("statement not prepared");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(rc, db_);
}

int Statement::column_count() const { return stmt_ == nullptr ? 0 : sqlite3_column_count(stmt_); }

// Call it only after `step` returned true. Values are copied out, so the Row stays valid after the
// next step or reset.
Row Statement::row() const {
  Row r;
  int n = column_count();
  r.columns.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        r.columns.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        break;
      case SQLITE_FLOAT:
        r.columns.emplace_back(sqlite3_column_double(stmt_, i));
        break;
      case SQLITE_TEXT: {
        // The text is fetched before its length, because the fetch may convert it to UTF-8 and
        // change the byte count. Using that length keeps embedded NUL bytes.
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        r.columns.emplace_back(std::string(t == nullptr ? "" : t, static_cast<std::size_t>(len)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* b = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        int len = sqlite3_column_bytes(stmt_, i);
        // SQLite returns a null pointer for an empty blob, which std::string must not be given.
        r.columns.emplace_back(Blob{std::string(b == nullptr ? "" : b, static_cast<std::size_t>(len))});
        break;
      }
      default:
        // NULL still takes a slot, so indexes match the column order of the query.
        r.columns.emplace_back(nullptr);
    }
  }
  return r;
}

Done Statement::reset() {
  if (stmt_ == nullptr) return {};
  // The result is dropped because it only repeats the error of the last step, which `step` has
  // already returned.
  sqlite3_reset(stmt_);
  // A reset alone would keep the old values bound for the next run.
  sqlite3_clear_bindings(stmt_);
  return {};
}

Database::~Database() {
  // With close_v2, SQLite puts off the real close until outstanding statements are finalized, so a
  // Statement may be destroyed after its Database.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Outcome<Database> Database::open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) return plain_error("path holds a NUL byte");
  int f = 0;
  // Read-only wins: `kCreate` has no effect beside it.
  if (flags & kReadOnly) {
    f |= SQLITE_OPEN_READONLY;
  } else {
    f |= SQLITE_OPEN_READWRITE;
    if (flags & kCreate) f |= SQLITE_OPEN_CREATE;
  }
  if (flags & kUri) f |= SQLITE_OPEN_URI;
  if (flags & kNoMutex) f |= SQLITE_OPEN_NOMUTEX;
  // Descriptors SQLite opens are close-on-exec (it sets FD_CLOEXEC itself).
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, f, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle. Its message is copied first, then the handle is
    // closed.
    Failure<Kind> e = error_of(rc, db);
    if (db != nullptr) sqlite3_close_v2(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

// Sets how long SQLite keeps retrying a locked database before it reports busy; zero or less turns
// the waiting off.
Done Database::busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return error_of(rc, db_);
  return {};
}

// Runs one or more statements separated by semicolons, stopping at the first that fails. The text
// is copied because sqlite3_exec needs a terminating NUL.
Done Database::exec(std::string_view sql) {
  if (db_ == nullptr) return plain_error("database not open");
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  // `msg` is not needed, as `error_of` reads the message from the connection.
  if (msg != nullptr) sqlite3_free(msg);
  if (rc != SQLITE_OK) return error_of(rc, db_);
  return {};
}

Outcome<Statement> Database::prepare(std::string_view sql) {
  if (db_ == nullptr) return plain_error("database not open");
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  // Compiles only the first statement in `sql`; the length is passed, so no terminating NUL is
  // needed.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, &tail);
  if (rc != SQLITE_OK) {
    if (s != nullptr) sqlite3_finalize(s);
    return error_of(rc, db_);
  }
  // Blank or comment-only SQL compiles without error but yields no statement.
  if (s == nullptr) return plain_error("empty statement");
  return Statement(db_, s);
}

Done Database::run(std::string_view sql, std::initializer_list<Value> params) {
  ORTAVI_ASSIGN(Statement st, prepare(sql));
  ORTAVI_TRY(st.bind_all(params));
  // Rows are stepped over and discarded, so a statement that returns rows still runs to its end.
  while (true) {
    ORTAVI_ASSIGN(bool more, st.step());
    if (!more) break;
  }
  return {};
}

// Returns the first row only and does not step further. No match is a success holding an empty
// optional, not a failure.
Outcome<std::optional<Row>> Database::query_row(std::string_view sql, std::initializer_list<Value> params) {
  ORTAVI_ASSIGN(Statement st, prepare(sql));
  ORTAVI_TRY(st.bind_all(params));
  ORTAVI_ASSIGN(bool has, st.step());
  if (!has) return std::optional<Row>();
  return std::optional<Row>(st.row());
}

// Counts the rows of the last completed INSERT, UPDATE or DELETE; a SELECT in between does not
// reset it.
std::int64_t Database::changes() const {
  return db_ == nullptr ? 0 : static_cast<std::int64_t>(sqlite3_changes64(db_));
}

Outcome<Transaction> Database::begin_immediate() {
  // IMMEDIATE takes the write lock now, so a competing writer shows up as busy here and not at a
  // later statement.
  ORTAVI_TRY(exec("BEGIN IMMEDIATE"));
  return Transaction(this);
}

Done Database::backup_to(const std::string& dest) {
  if (db_ == nullptr) return plain_error("database not open");
  if (dest.find('\0') != std::string::npos) return plain_error("path holds a NUL byte");
  // O_EXCL refuses an existing path, symlinks included, and mode 0600 limits the file to its owner
  // before any data is written. If a later step fails the file stays, so another try at the same
  // path is refused.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return plain_error(errno_detail("create backup file", errno));
  ::close(fd);
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(dest.c_str(), &out, SQLITE_OPEN_READWRITE, nullptr);
  if (rc != SQLITE_OK) {
    Failure<Kind> e = error_of(rc, out);
    if (out != nullptr) sqlite3_close_v2(out);
    return e;
  }
  sqlite3_backup* b = sqlite3_backup_init(out, "main", db_, "main");
  if (b == nullptr) {
    // Backup errors are recorded on the destination connection, so they are read from `out`.
    Failure<Kind> e = error_of(sqlite3_errcode(out), out);
    sqlite3_close_v2(out);
    return e;
  }
  // -1 copies all remaining pages in a single step.
  rc = sqlite3_backup_step(b, -1);
  // Frees the backup object whatever the step returned, and must come before `out` is closed. A
  // step error takes precedence over the one from finish.
  int fin = sqlite3_backup_finish(b);
  Done result;
  if (rc != SQLITE_DONE) {
    result = error_of(rc, out);
  } else if (fin != SQLITE_OK) {
    result = error_of(fin, out);
  }
  sqlite3_close_v2(out);
  return result;
}

// A transaction dropped without a commit is undone, including on an early return.
Transaction::~Transaction() { rollback(); }

Done Transaction::commit() {
  if (db_ == nullptr) return plain_error("transaction already ended");
  Done s = db_->exec("COMMIT");
  if (!s.ok()) {
    // A COMMIT that fails as busy leaves the transaction open in SQLite, so it is rolled back
    // here. `s` already holds the commit's own error.
    rollback();
    return s;
  }
  db_ = nullptr;
  return {};
}

// A null `db_` marks an ended transaction, which makes the destructor do nothing after a commit.
void Transaction::rollback() {
  if (db_ == nullptr) return;
  // Harmless when SQLite already rolled back on its own.
  (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace ortavi_platform::sqlite
