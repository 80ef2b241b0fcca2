/*
 * Opens stores in temporary folders and checks what Store::open creates, which permissions it
 * sets, how it treats a database that already exists and how it reports failure. The later tests
 * use an opened Store for transactions, shared copies, cancellation and threads. Each test has its
 * own TempDir, so no state passes between them. Contents are read back through text_of and
 * columns, file modes through stat, and one old database is built with the raw SQLite API.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/store/store.hpp"
#include "tests/support/temp_dir.hpp"

using jyr_core::CoreError;
using jyr_core::IoKind;
using jyr_core::Result;
using namespace jyr_core::store;

namespace {

// The 07777 mask drops the file type but keeps setuid, setgid and sticky, so comparing with 0700
// or 0600 also proves those are off. If stat fails, the failure is recorded and the zeroed struct
// gives mode 0.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Returns column 0 of the query's row. The value is fetched as std::string, so callers cast counts
// to TEXT or join values with ||. It uses EXPECT because the ASSERT macros need a function
// returning void.
std::string text_of(const Store& s, const char* sql) {
  return s.with_conn([&](Connection& c) -> std::string {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto v = st->query_row([](Row& r) { return r.get<std::string>(0); });
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().text());
    return v ? *v : std::string();
  });
}

// Sorting by cid gives the declared column order, so callers may check a column by its position.
// The table name is pasted into the SQL, so pass plain names only.
std::vector<std::string> columns(const Store& s, const char* table) {
  return s.with_conn([&](Connection& c) {
    auto st = c.prepare(fmt::format("SELECT name FROM pragma_table_info('{}') ORDER BY cid", table));
    return *st->query_map([](Row& r) { return r.get<std::string>(0); });
  });
}

}  // namespace

TEST(StoreOpen, NewFolderGetsFullSchema) {
  jyr_test::TempDir dir;
  auto data = dir / "a" / "b" / "data";  // missing parents too
  auto store = Store::open(data);
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ(store->path(), data / "jyr-transfer.db");
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "jyr-transfer.db"));

  // The inner SELECT sorts first so that group_concat joins the names in a fixed order. Names
  // starting with sqlite_ belong to SQLite itself and are left out.
  EXPECT_EQ(text_of(*store, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                            "'table' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "history,known_hosts,meta,profile_tombstones,profiles,schedules,settings,transfer_jobs");
  EXPECT_EQ(text_of(*store, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                            "'index' AND name NOT LIKE 'sqlite_%' ORDER BY name)"),
            "idx_history_time,idx_jobs_parent,idx_jobs_site,idx_jobs_state");
  auto jobs = columns(*store, "transfer_jobs");
  // Asserted first because the indexes below rely on the count. The base schema fills positions 0
  // to 24, and the two columns added to it sit at 25 and 26.
  ASSERT_EQ(jobs.size(), 27u);
  EXPECT_EQ(jobs.front(), "id");
  EXPECT_EQ(jobs[24], "version");
  EXPECT_EQ(jobs[25], "dest_profile_id");
  EXPECT_EQ(jobs.back(), "source_stamp");
  EXPECT_EQ(columns(*store, "profiles"), (std::vector<std::string>{"id", "name", "data", "created_at", "updated_at"}));
  EXPECT_EQ(text_of(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text_of(*store, "SELECT value FROM meta WHERE key = 'schema_version'"), "1");
  EXPECT_EQ(text_of(*store, "SELECT CAST(COUNT(*) AS TEXT) FROM meta"), "1");
}

TEST(StoreOpen, FolderAndFilesAreOwnerOnly) {
  jyr_test::TempDir dir;
  auto data = dir / "fresh" / "data";
  auto store = Store::open(data);
  ASSERT_TRUE(store);
  // A write makes sure the WAL companions exist.
  ASSERT_TRUE(store->with_conn([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k', 'v')"); }));
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(dir / "fresh"), 0700u);
  // SQLite gives the -wal and -shm files the mode of the main file. They are checked while the
  // store is open, since closing the last connection normally removes them.
  for (const char* f : {"jyr-transfer.db", "jyr-transfer.db-wal", "jyr-transfer.db-shm"}) {
    EXPECT_EQ(mode_of(data / f), 0600u) << f;
  }
}

TEST(StoreOpen, ExistingWideDatabaseFileIsNarrowed) {
  jyr_test::TempDir dir;
  { ASSERT_TRUE(Store::open(dir.path())); }
  ASSERT_EQ(::chmod((dir / "jyr-transfer.db").c_str(), 0644), 0);
  ASSERT_TRUE(Store::open(dir.path()));
  EXPECT_EQ(mode_of(dir / "jyr-transfer.db"), 0600u);
}

TEST(StoreOpen, SecondOpenChangesNothingAndKeepsVersionRow) {
  jyr_test::TempDir dir;
  {
    auto s = Store::open(dir.path());
    ASSERT_TRUE(s);
    // A new database gets 1 here, so 7 would be lost if a second open rewrote the version row.
    ASSERT_TRUE(s->with_conn([](Connection& c) {
      return c.execute("UPDATE meta SET value = '7' WHERE key = 'schema_version'");
    }));
    ASSERT_TRUE(s->with_conn([](Connection& c) {
      return c.execute("INSERT INTO profiles VALUES ('p1', 'n', '{}', 1, 2)");
    }));
  }
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(text_of(*s, "SELECT value FROM meta WHERE key = 'schema_version'"), "7");
  EXPECT_EQ(columns(*s, "transfer_jobs").size(), 27u);
  EXPECT_EQ(text_of(*s, "SELECT id || ':' || created_at || ':' || updated_at FROM profiles"), "p1:1:2");
}

TEST(StoreOpen, OldDatabaseGainsDestProfileIdAsNull) {
  jyr_test::TempDir dir;
  {
    // A database of an older build: transfer_jobs with its 25 columns and a row in it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "jyr-transfer.db").c_str(), &db), SQLITE_OK);
    // Running kSchemaSql directly, without Store::open, leaves the table without the two columns
    // that open adds.
    std::string script(kSchemaSql);
    script += "INSERT INTO transfer_jobs(id, profile_id, direction, local_path, remote_path, is_dir, state, "
              "conflict_policy, verify, max_attempts, created_at, updated_at) "
              "VALUES ('j1', 'p', 'upload', '/l', '/r', 0, 'queued', 'ask', 1, 3, 1, 1);";
    ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s) << s.error().display();
  auto cols = columns(*s, "transfer_jobs");
  ASSERT_EQ(cols.size(), 27u);
  EXPECT_EQ(cols[25], "dest_profile_id");
  EXPECT_EQ(cols.back(), "source_stamp");
  // Each IS NULL yields 1, so a row with both added columns unset reads as j1:11.
  EXPECT_EQ(text_of(*s, "SELECT id || ':' || (dest_profile_id IS NULL) || (source_stamp IS NULL) FROM transfer_jobs"),
            "j1:11");
}

TEST(StoreOpen, DataFolderUnderARegularFileIsAnIoError) {
  jyr_test::TempDir dir;
  jyr_test::write_file(dir / "file", "x");
  // A regular file in the middle of the path makes creating the folder fail with ENOTDIR, which is
  // 20 on Linux.
  auto s = Store::open(dir / "file" / "data");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Io));
  EXPECT_EQ(s.error().io_error().kind, IoKind::NotADirectory);
  EXPECT_EQ(s.error().display(), "I/O error: Not a directory (os error 20)");
}

TEST(StoreOpen, FileThatIsNotADatabaseIsADatabaseError) {
  jyr_test::TempDir dir;
  // SQLite does not read the header until a statement needs it, so the error appears after the
  // file was opened and must still reach the caller of Store::open.
  jyr_test::write_file(dir / "jyr-transfer.db", std::string(4096, 'z'));
  auto s = Store::open(dir.path());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Database));
  EXPECT_EQ(s.error().text(), "file is not a database");
}

TEST(StoreOpen, BusyTimeoutIsSet) {
  jyr_test::TempDir dir;
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s);
  EXPECT_EQ(text_of(*s, "SELECT CAST(timeout AS TEXT) FROM pragma_busy_timeout"), "5000");
}

TEST(StoreOpen, TransactionCommitsOnSuccessAndRollsBackOnFailure) {
  jyr_test::TempDir dir;
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s);
  auto ok = s->with_transaction([](Connection& c) -> Result<int> {
    return c.execute("INSERT INTO settings VALUES ('a', '1')");
  });
  ASSERT_TRUE(ok);
  // The first insert succeeds, so b exists inside the transaction when the callback returns its
  // error. That returned error is what causes the rollback.
  auto bad = s->with_transaction([](Connection& c) -> Result<void> {
    if (auto r = c.execute("INSERT INTO settings VALUES ('b', '2')"); !r) return jyr_core::fail(r.error());
    return jyr_core::fail(CoreError::database("second step failed"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(text_of(*s, "SELECT group_concat(key) FROM settings"), "a");
  // Autocommit is on only while no transaction is open, so this shows that the rollback really
  // ended it.
  EXPECT_TRUE(s->with_conn([](Connection& c) { return c.is_autocommit(); }));
}

TEST(StoreOpen, CopiesShareTheOneConnection) {
  jyr_test::TempDir dir;
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s);
  Store copy = *s;
  ASSERT_TRUE(copy.with_conn([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('x', 'y')"); }));
  EXPECT_EQ(s->with_conn([](Connection& c) { return c.handle(); }),
            copy.with_conn([](Connection& c) { return c.handle(); }));
  EXPECT_EQ(text_of(*s, "SELECT value FROM settings WHERE key = 'x'"), "y");
}

TEST(StoreOpen, CancelledTokenStopsTheBorrowedConnection) {
  jyr_test::TempDir dir;
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s);
  jyr_core::runtime::CancelToken token;
  token.cancel();
  auto r = s->with_conn(token, [](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k', 'v')"); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  // The next borrower without a token is not affected.
  EXPECT_TRUE(s->with_conn([](Connection& c) { return c.execute("INSERT INTO settings VALUES ('k', 'v')"); }));
}

TEST(StoreOpen, OperationsFromManyThreadsAreSerialised) {
  jyr_test::TempDir dir;
  auto s = Store::open(dir.path());
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference, which holds because the threads are joined before those objects go away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = s->with_transaction([&](Connection& c) -> Result<int> {
          auto st = c.prepare_cached("INSERT INTO settings(key, value) VALUES (?1, ?2)");
          if (!st) return jyr_core::fail(st.error());
          if (auto b = st->bind_all(fmt::format("{}-{}", t, i), "v"); !b) return jyr_core::fail(b.error());
          return st->run();
        });
        if (!r) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads with 50 inserts each use the keys 0-0 to 3-49 without repeats, which makes 200 rows.
  EXPECT_EQ(text_of(*s, "SELECT CAST(COUNT(*) AS TEXT) FROM settings"), "200");
}
