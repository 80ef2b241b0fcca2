/*
 * Exercises the SQLite wrapper against real databases: most tests run in memory, and those that
 * need a path or a second connection use a temporary folder. A Connection prepares statements, a
 * statement is bound and stepped, and a Row then reads its columns by type; query_row and
 * query_optional join these steps in one call. Failures come back as Result values, so the tests
 * compare the exact error text as well as the success flag. Cached statements, transactions and
 * interrupt scopes act through their lifetime, which is why several tests open inner blocks: the
 * end of the block is the step under test.
 */
#include "core/store/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "tests/support/temp_dir.hpp"

using jyr_core::CoreError;
using jyr_core::runtime::CancelToken;
using namespace jyr_core::store;

namespace {

// EXPECT is used here because ASSERT leaves the function with a bare return, which a helper that
// returns a Connection cannot do. SQLite gives each ":memory:" connection a database of its own,
// so tests never see one another's tables.
Connection memory_db() {
  auto c = Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A table with one row holding one value of each type, and a NULL.
Connection typed_db() {
  Connection c = memory_db();
  // 70000 is chosen to lie above 65535: it fits the uint32 read but not the uint16 one, so one row
  // serves both the good reads and the range error.
  EXPECT_TRUE(c.execute_batch("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, x TEXT);"
                              "INSERT INTO t VALUES (70000, 1.5, 'hi', x'0102', NULL);"));
  return c;
}

}  // namespace

TEST(Sqlite, TypedReadsGiveValues) {
  Connection c = typed_db();
  auto st = c.prepare("SELECT i, r, s, b, x FROM t");
  ASSERT_TRUE(st);
  // step() returns a Result whose value says whether a row is there. Comparing with true checks
  // both; ASSERT_TRUE would look only at the Result and accept "done, no row".
  ASSERT_EQ(st->step(), true);
  Row row = st->row();
  EXPECT_EQ(row.get<std::int64_t>(0), 70000);
  EXPECT_EQ(row.get<std::uint32_t>(0), 70000u);
  EXPECT_EQ(row.get<double>(1), 1.5);
  EXPECT_EQ(row.get<double>(0), 70000.0);  // an integer reads as a real
  EXPECT_EQ(row.get<std::string>(2), "hi");
  EXPECT_EQ(row.get<Blob>(3)->bytes, (std::vector<std::uint8_t>{1, 2}));
  // The star removes the Result, so a NULL is a successful read of an empty optional, not an
  // error.
  EXPECT_EQ(*row.get<std::optional<std::string>>(4), std::nullopt);
  EXPECT_EQ(*row.get<std::optional<std::string>>(2), "hi");
  EXPECT_EQ(row.get<bool>(0), true);
}

TEST(Sqlite, WrongTypeReadsFailWithTheirTexts) {
  struct Case {
    const char* what;
    // The readers ask for different types, so each case wraps its own get call behind one
    // signature. as_void drops the value and keeps the error.
    std::function<jyr_core::Result<void>(const Row&)> read;
    const char* text;
  };
  auto as_void = [](auto r) -> jyr_core::Result<void> {
    if (!r) return jyr_core::fail(r.error());
    return {};
  };
  const Case cases[] = {
      {"null as text", [&](const Row& r) { return as_void(r.get<std::string>(4)); },
       "Invalid column type Null at index: 4, name: x"},
      {"text as integer", [&](const Row& r) { return as_void(r.get<std::int64_t>(2)); },
       "Invalid column type Text at index: 2, name: s"},
      {"real as integer", [&](const Row& r) { return as_void(r.get<std::int64_t>(1)); },
       "Invalid column type Real at index: 1, name: r"},
      {"blob as text", [&](const Row& r) { return as_void(r.get<std::string>(3)); },
       "Invalid column type Blob at index: 3, name: b"},
      {"text as real", [&](const Row& r) { return as_void(r.get<double>(2)); },
       "Invalid column type Text at index: 2, name: s"},
      {"integer out of u16", [&](const Row& r) { return as_void(r.get<std::uint16_t>(0)); },
       "Integer 70000 out of range at index 0"},
      {"integer as optional text", [&](const Row& r) { return as_void(r.get<std::optional<std::string>>(0)); },
       "Invalid column type Integer at index: 0, name: i"},
  };
  Connection c = typed_db();
  auto st = c.prepare("SELECT i, r, s, b, x FROM t");
  ASSERT_TRUE(st);
  ASSERT_EQ(st->step(), true);
  Row row = st->row();
  // One row serves all cases, so a failed read must leave the row readable for the next one.
  // Column indexes in the messages count from 0.
  for (const auto& k : cases) {
    auto r = k.read(row);
    ASSERT_FALSE(r) << k.what;
    EXPECT_TRUE(r.error().is(CoreError::Kind::Database)) << k.what;
    EXPECT_EQ(r.error().text(), k.text) << k.what;
  }
}

TEST(Sqlite, InvalidUtf8TextFailsTheRead) {
  Connection c = memory_db();
  // The CAST stores the bytes 61 ff 62 as TEXT without checking them. The column type is therefore
  // right and only the decoding can fail.
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(s TEXT); INSERT INTO t VALUES (CAST(x'61ff62' AS TEXT));"));
  auto st = c.prepare("SELECT s FROM t");
  ASSERT_TRUE(st);
  auto got = st->query_row([](Row& r) { return r.get<std::string>(0); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Conversion error from type Text at index: 0, invalid utf-8 sequence");
}

TEST(Sqlite, PositionalBindsReachTheirParameters) {
  Connection c = memory_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(a, b, c, d, e);"));
  // ?2 is used twice and bound once; the order of binding follows the numbers, not the text.
  ASSERT_EQ(c.execute("INSERT INTO t VALUES (?3, ?1, ?2, ?2, ?4)", std::string("one"), std::int64_t{2}, 3.5,
                      std::optional<std::string>{}),
            1);
  auto st = c.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(st);
  auto row = st->query_row([](Row& r) -> jyr_core::Result<std::string> {
    return fmt::format("{}|{}|{}|{}|{}", *r.get<double>(0), *r.get<std::string>(1), *r.get<std::int64_t>(2),
                       *r.get<std::int64_t>(3), r.get<std::optional<std::string>>(4)->has_value());
  });
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, "3.5|one|2|2|false");

  // A value meant as data never becomes SQL.
  ASSERT_EQ(c.execute("INSERT INTO t(a) VALUES (?1)", "x'); DROP TABLE t; --"), 1);
  // Two rows, the one from above and the hostile text stored as a plain value. Had the DROP run,
  // this statement could not even be prepared.
  auto count = c.prepare("SELECT COUNT(*) FROM t");
  EXPECT_EQ(count->query_row([](Row& r) { return r.get<std::int64_t>(0); }), 2);
}

TEST(Sqlite, BindOutOfRangeAndSqlErrorsCarrySqliteText) {
  Connection c = memory_db();
  auto st = c.prepare("SELECT ?1");
  ASSERT_TRUE(st);
  // The statement has the single parameter ?1, so index 2 is the first one out of range.
  auto b = st->bind(2, std::int64_t{1});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "column index out of range");

  auto bad = c.prepare("SELECT * FROM missing_table");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: missing_table");

  // A second statement after the semicolon is refused rather than silently left unrun;
  // execute_batch is the call for several.
  auto two = c.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text(), "Multiple statements provided");

  ASSERT_TRUE(c.execute_batch("CREATE TABLE u(k TEXT PRIMARY KEY);"));
  ASSERT_TRUE(c.execute("INSERT INTO u VALUES ('a')"));
  auto dup = c.execute("INSERT INTO u VALUES ('a')");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: u.k");
  EXPECT_EQ(dup.error().to_command_error().code, "INTERNAL_DB");
}

TEST(Sqlite, QueryRowWithoutRowsAndOptional) {
  Connection c = memory_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(v TEXT);"));
  auto st = c.prepare("SELECT v FROM t");
  auto none = st->query_row([](Row& r) { return r.get<std::string>(0); });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Query returned no rows");
  // Rewinds the statement so that the same one can be queried again from the start.
  st->reset();
  auto opt = st->query_optional([](Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
}

TEST(Sqlite, CachedStatementsAreReusedAndReset) {
  Connection c = memory_db();
  ASSERT_TRUE(c.execute_batch("CREATE TABLE t(v INTEGER);"));
  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    auto st = c.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(st);
    // The handle of the first round is the reference; st is given back at the end of each round,
    // so the next call can find it in the cache.
    if (i == 0) first = st->handle();
    EXPECT_EQ(st->handle(), first);  // the same prepared statement every time
    ASSERT_TRUE(st->bind(1, i));
    ASSERT_EQ(st->run(), 1);
  }
  EXPECT_EQ(c.cached_statement_count(), 1u);
  {
    // Bindings were cleared when it went back: an unbound parameter inserts NULL.
    auto st = c.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_EQ(st->run(), 1);
    // While one is borrowed, the same text gives a second statement.
    auto other = c.prepare_cached("INSERT INTO t VALUES (?1)");
    ASSERT_TRUE(other);
    EXPECT_NE(other->handle(), st->handle());
  }
  // The loop stored 0, 1 and 2, and the unbound run stored the one NULL. A binding left over from
  // the loop would make this count 0.
  auto nulls = c.prepare("SELECT COUNT(*) FROM t WHERE v IS NULL");
  EXPECT_EQ(nulls->query_row([](Row& r) { return r.get<std::int64_t>(0); }), 1);
  // Capacity is bounded.
  for (std::size_t i = 0; i < Connection::kCacheCapacity + 5; ++i) {
    // Each text is different and each statement is given back at once, so the cache is offered
    // five more than it may hold.
    ASSERT_TRUE(c.prepare_cached(fmt::format("SELECT {}", i)));
  }
  EXPECT_EQ(c.cached_statement_count(), Connection::kCacheCapacity);
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  // A file is needed because two connections must share one database, which ":memory:" does not
  // give them.
  jyr_test::TempDir dir;
  auto c = Connection::open(dir / "t.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch("CREATE TABLE t(v INTEGER);"));
  {
    auto tx = c->transaction();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(c->is_autocommit());
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (1)"));
  }  // dropped: rolled back
  EXPECT_TRUE(c->is_autocommit());
  {
    auto tx = c->transaction();
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
  }
  auto st = c->prepare("SELECT group_concat(v) FROM t");
  EXPECT_EQ(st->query_row([](Row& r) { return r.get<std::string>(0); }), "2");

  // BEGIN IMMEDIATE takes the write lock at once: a second connection cannot begin a write.
  auto other = Connection::open(dir / "t.db", SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  auto tx = c->transaction();
  ASSERT_TRUE(tx);
  // tx is still open and holds the write lock, so beginning a second transaction fails here,
  // before any statement writes.
  auto blocked = other->transaction();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "database is locked");
}

TEST(Sqlite, CancelInterruptsARunningStatement) {
  Connection c = memory_db();
  CancelToken token;
  auto scope = c.interruptible(token);
  // An endless query; the cancel arrives from another thread while it runs.
  auto st = c.prepare("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT max(x) FROM n");
  ASSERT_TRUE(st);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto r = st->step();
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  // Later calls under the same cancelled scope stop before they run.
  auto again = c.execute("SELECT 1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(CoreError::Kind::Cancelled));
}

TEST(Sqlite, CancelledScopeEndsAndConnectionStaysUsable) {
  Connection c = memory_db();
  {
    CancelToken token;
    token.cancel();
    auto scope = c.interruptible(token);
    EXPECT_FALSE(c.execute("SELECT 1"));
  }
  // The token was cancelled but its scope has closed, so it no longer reaches this connection.
  EXPECT_TRUE(c.execute("SELECT 1"));
}

TEST(Sqlite, BatchStopsAtFirstFailureKeepingEarlierStatements) {
  Connection c = memory_db();
  // The second CREATE fails, so b is never made, while the first a stays: the batch is not undone
  // as a whole.
  auto r = c.execute_batch("CREATE TABLE a(x); -- comment\nCREATE TABLE a(x); CREATE TABLE b(x);");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "table a already exists");
  auto st = c.prepare("SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'");
  EXPECT_EQ(st->query_row([](Row& r) { return r.get<std::string>(0); }), "a");
}

TEST(Sqlite, OpenFailureCarriesSqliteText) {
  jyr_test::TempDir dir;
  // The CREATE flag makes the database file but not the folder it should lie in.
  auto c = Connection::open(dir / "missing" / "x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "unable to open database file");
}
