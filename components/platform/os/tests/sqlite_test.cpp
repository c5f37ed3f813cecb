/*
 * Exercises the SQLite wrapper on real database files in a TempDir. Calls return a result whose
 * ok() has to be checked before its value is used; query_row has a second level inside, which is
 * empty when no row matched. Transactions are objects that roll back when they go out of scope
 * without a commit, so the tests use blocks to decide when that happens.
 */
#include "ortavi_platform/sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ortavi_platform_testing/temp_dir.hpp"

namespace sqlite = ortavi_platform::sqlite;
using ortavi_platform_testing::TempDir;

namespace {

constexpr int kRw = sqlite::kReadWrite | sqlite::kCreate | sqlite::kUri | sqlite::kNoMutex;

// Creates the file on first use. A second call with the same path gives a separate connection to
// the same database, which the lock test needs.
sqlite::Database open_rw(const std::filesystem::path& p) {
  auto db = sqlite::Database::open(p.string(), kRw);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().detail);
  return std::move(db).value();
}

TEST(Sqlite, StatementsParametersAndRows) {
  TempDir t;
  auto db = open_rw(t / "a.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, data BLOB, f REAL);").ok());
  // Values are bound, not pasted into the SQL, so the quote in "it's" needs no escaping. The blob
  // is given with its length because it starts with a NUL.
  ASSERT_TRUE(db.run("INSERT INTO t VALUES(?1,?2,?3,?4)",
                     {std::int64_t{1}, std::string("it's"), sqlite::Blob{std::string("\0\1", 2)}, 1.5})
                  .ok());
  // Columns left out of the insert are NULL; the null check below reads this row's name.
  ASSERT_TRUE(db.run("INSERT INTO t(id) VALUES(?1)", {std::int64_t{2}}).ok());
  auto row = db.query_row("SELECT name, data, f, id FROM t WHERE id=?1", {std::int64_t{1}});
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->text(0), "it's");
  EXPECT_EQ(std::get<sqlite::Blob>((*row)->columns[1]).bytes, std::string("\0\1", 2));
  EXPECT_EQ(std::get<double>((*row)->columns[2]), 1.5);
  EXPECT_EQ((*row)->integer(3), 1);
  auto none = db.query_row("SELECT name FROM t WHERE id=99");
  // No matching row is a success with an empty value, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto null_name = db.query_row("SELECT name FROM t WHERE id=2");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>((*null_name)->columns[0]));

  ASSERT_TRUE(db.run("UPDATE t SET name='x'").ok());
  // The update has no WHERE, so it counts both rows inserted above. One that matches nothing
  // succeeds with 0 changes.
  EXPECT_EQ(db.changes(), 2);
  ASSERT_TRUE(db.run("UPDATE t SET name='y' WHERE id=42").ok());
  EXPECT_EQ(db.changes(), 0);

  EXPECT_FALSE(db.exec("SELECT * FROM missing").ok());
  auto bad = db.prepare("NOT SQL");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.kind(), sqlite::Kind::failed);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  TempDir t;
  auto db = open_rw(t / "a.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t(v INTEGER);").ok());
  {
    // Leaving this block without commit rolls the insert back, so the count below is 0. In the
    // next block the commit comes first, and the end of tx must not undo it.
    auto tx = db.begin_immediate();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db.run("INSERT INTO t VALUES(1)").ok());
  }
  EXPECT_EQ((*db.query_row("SELECT COUNT(*) FROM t"))->integer(0), 0);
  {
    auto tx = db.begin_immediate();
    ASSERT_TRUE(db.run("INSERT INTO t VALUES(2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  EXPECT_EQ((*db.query_row("SELECT COUNT(*) FROM t"))->integer(0), 1);
}

TEST(Sqlite, ReadOnlyNeverCreatesAndRefusesWrites) {
  TempDir t;
  EXPECT_FALSE(sqlite::Database::open((t / "none.db").string(), sqlite::kReadOnly).ok());
  EXPECT_FALSE(std::filesystem::exists(t / "none.db"));
  {
    // The block closes the writing connection before the file is opened again read-only.
    auto db = open_rw(t / "a.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(v);").ok());
  }
  auto ro = sqlite::Database::open((t / "a.db").string(), sqlite::kReadOnly);
  ASSERT_TRUE(ro.ok());
  EXPECT_FALSE(ro->exec("INSERT INTO t VALUES(1)").ok());
  // SQLite takes the path as a C string, which would end at the NUL and name the file "a"; the
  // open is refused instead.
  EXPECT_FALSE(sqlite::Database::open(std::string("a\0b", 3), kRw).ok());
}

TEST(Sqlite, BusyWhenAnotherConnectionHoldsTheWriteLock) {
  TempDir t;
  auto a = open_rw(t / "a.db");
  auto b = open_rw(t / "a.db");
  // WAL mode is stored in the database file, so it holds for b as well.
  ASSERT_TRUE(a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v);").ok());
  // b retries for up to 50 ms before it reports busy, which keeps the test short.
  ASSERT_TRUE(b.busy_timeout(50).ok());
  // An immediate transaction takes the write lock at its start, so b already fails at its own
  // begin. tx has to stay alive until then.
  auto tx = a.begin_immediate();
  ASSERT_TRUE(tx.ok());
  auto second = b.begin_immediate();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.kind(), sqlite::Kind::busy);
  // A reader proceeds beside the writer in WAL mode.
  EXPECT_TRUE(b.query_row("SELECT COUNT(*) FROM t").ok());
}

TEST(Sqlite, OnlineBackupMakesAnOwnerOnlyCopy) {
  TempDir t;
  auto db = open_rw(t / "a.db");
  ASSERT_TRUE(db.exec("CREATE TABLE t(v); INSERT INTO t VALUES(7);").ok());
  ASSERT_TRUE(db.backup_to((t / "copy.db").string()).ok());
  struct stat st;
  ASSERT_EQ(::stat((t / "copy.db").c_str(), &st), 0);
  // Compares all nine permission bits, so the owner must have read and write and nobody else
  // anything.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = open_rw(t / "copy.db");
  EXPECT_EQ((*copy.query_row("SELECT v FROM t"))->integer(0), 7);
  // An existing file is never overwritten.
  EXPECT_FALSE(db.backup_to((t / "copy.db").string()).ok());
}

}  // namespace
