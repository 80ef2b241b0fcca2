/*
 * Checks the functions that read and write profile rows and their deletion marks, and the readers
 * that turn known host and history rows into structs. Saving a profile removes its tombstone and
 * deleting one writes a tombstone, so many tests look at both tables after a call. Triggers make
 * one of the two statements fail to show that the pair is undone together. Rows that the normal
 * functions would not write are inserted with exec.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/store/rows.hpp"
#include "tests/core/store/store_fixture.hpp"

using jyr_core::CoreError;
using jyr_core::Result;
using jyr_core::TransferDirection;
using namespace jyr_core::store;

namespace {

class Rows : public store_test::StoreFixture {
 protected:
  // Accepts several statements in one string. A failed ASSERT here returns from the helper only;
  // the calling test is marked failed but goes on.
  void exec(const std::string& sql) {
    auto r = store().with_conn([&](Connection& c) { return c.execute_batch(sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Names in the order list_profile_rows returns them, so callers can check the sorting.
  std::vector<std::string> names() {
    auto rows = list_profile_rows(store());
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto& r : *rows) out.push_back(r.name);
    return out;
  }
};

}  // namespace

TEST_F(Rows, GetOfMissingIdIsNotFound) {
  auto r = get_profile_row(store(), "abc");
  ASSERT_FALSE(r);
  auto ce = r.error().to_command_error();
  EXPECT_EQ(ce.code, "PATH_NOT_FOUND");
  EXPECT_EQ(ce.message, "not found: profile abc");
}

// The row keeps 100 from the first save as its created time, while the name, the data and the
// updated time 250 come from the second.
TEST_F(Rows, SavingTwiceKeepsCreatedTimeAndTakesTheRest) {
  ASSERT_TRUE(upsert_profile_json(store(), "p1", "first", R"({"id":"p1"})", 100));
  ASSERT_TRUE(upsert_profile_json(store(), "p1", "second", R"({"id":"p1","x":1})", 250));
  auto row = get_profile_row(store(), "p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (ProfileRow{"p1", "second", R"({"id":"p1","x":1})", 100, 250}));
}

TEST_F(Rows, SavingClearsATombstone) {
  ASSERT_TRUE(delete_profile_at(store(), "p1", 50));
  ASSERT_TRUE(upsert_profile_json(store(), "p1", "n", "{}", 60));
  auto t = list_tombstones(store());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->empty());
}

// The mark is written even when there is no profile with that id, so a delete is recorded for ids
// this database never held.
TEST_F(Rows, DeleteWithoutRowStillLeavesTombstone) {
  ASSERT_TRUE(delete_profile_at(store(), "ghost", 10));
  auto t = list_tombstones(store());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (std::vector<Tombstone>{{"ghost", 10}}));
}

// The stored time only moves forward: 200 followed by 100 stays 200, and 300 then replaces it. An
// older delete arriving late therefore cannot set the mark back.
TEST_F(Rows, TombstoneKeepsTheLatestTime) {
  ASSERT_TRUE(delete_profile_at(store(), "p", 200));
  ASSERT_TRUE(delete_profile_at(store(), "p", 100));
  EXPECT_EQ(*list_tombstones(store()), (std::vector<Tombstone>{{"p", 200}}));
  ASSERT_TRUE(delete_profile_at(store(), "p", 300));
  EXPECT_EQ(*list_tombstones(store()), (std::vector<Tombstone>{{"p", 300}}));
}

TEST_F(Rows, DeleteRemovesTheRowAtTheCurrentTime) {
  ASSERT_TRUE(upsert_profile_json(store(), "p", "n", "{}", 1));
  // Taken before the delete and compared with >=, because the clock may tick over to the next
  // second in between.
  auto before = unix_now();
  ASSERT_TRUE(delete_profile(store(), "p"));
  EXPECT_FALSE(get_profile_row(store(), "p"));
  auto t = *list_tombstones(store());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GE(t[0].deleted_at, before);
}

// The data column is handed out as stored text without being parsed, so a profile with broken JSON
// can still be looked at and removed.
TEST_F(Rows, UnparsableRowCanBeReadRawAndDeleted) {
  exec("INSERT INTO profiles VALUES ('bad', 'b', 'not json {', 1, 1);");
  auto row = get_profile_row(store(), "bad");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->data, "not json {");
  ASSERT_TRUE(delete_profile_at(store(), "bad", 5));
  EXPECT_TRUE(get_profile_row(store(), "bad").error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(*list_tombstones(store()), (std::vector<Tombstone>{{"bad", 5}}));
}

// Byte order would give A, _x, a, b. NOCASE compares A as a (0x61), which puts _x first. "A" and
// "a" are then equal, so the test accepts them in either order.
TEST_F(Rows, ListOrdersByNameWithoutAsciiCase) {
  ASSERT_TRUE(upsert_profile_json(store(), "1", "b", "{}", 1));
  ASSERT_TRUE(upsert_profile_json(store(), "2", "A", "{}", 1));
  ASSERT_TRUE(upsert_profile_json(store(), "3", "a", "{}", 1));
  ASSERT_TRUE(upsert_profile_json(store(), "4", "_x", "{}", 1));  // '_' (0x5F) sorts before letters under NOCASE
  auto n = names();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0], "_x");
  EXPECT_EQ(std::vector<std::string>(n.begin() + 1, n.begin() + 3) == std::vector<std::string>({"A", "a"}) ||
                std::vector<std::string>(n.begin() + 1, n.begin() + 3) == std::vector<std::string>({"a", "A"}),
            true);
  EXPECT_EQ(n[3], "b");
}

TEST_F(Rows, EmptyTablesGiveEmptyLists) {
  EXPECT_TRUE(list_profile_rows(store())->empty());
  EXPECT_TRUE(list_tombstones(store())->empty());
}

// One row of the wrong type makes the call return an error, not a shorter list, even though the
// row "a" is readable. The message names the zero-based column index, here 2 for data.
TEST_F(Rows, UnreadableRowFailsTheWholeList) {
  ASSERT_TRUE(upsert_profile_json(store(), "1", "a", "{}", 1));
  exec("INSERT INTO profiles VALUES ('2', 'b', x'00ff', 1, 1);");  // a BLOB where text belongs
  auto r = list_profile_rows(store());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_command_error().code, "INTERNAL_DB");
  EXPECT_EQ(r.error().text(), "Invalid column type Blob at index: 2, name: data");
}

// A failure of the second statement leaves nothing of the first behind.
TEST_F(Rows, FailedTombstoneClearLeavesNoHalfWrittenSave) {
  ASSERT_TRUE(upsert_profile_json(store(), "p", "old", R"({"v":1})", 10));
  // The trigger below fires once per deleted row, so q needs a tombstone for the clearing step to
  // fail.
  ASSERT_TRUE(delete_profile_at(store(), "q", 10));
  // RAISE(ABORT) undoes only the statement that hit it. The profile written earlier in the same
  // save would stay if the save did not run in a transaction that is rolled back.
  exec("CREATE TRIGGER no_clear BEFORE DELETE ON profile_tombstones BEGIN SELECT RAISE(ABORT, 'clear refused'); END;");

  auto r = upsert_profile_json(store(), "q", "new", "{}", 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "clear refused");
  EXPECT_TRUE(get_profile_row(store(), "q").error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(*list_tombstones(store()), (std::vector<Tombstone>{{"q", 10}}));

  // An update of an existing row is rolled back too (it has no tombstone, so the trigger does not fire
  // unless a row is deleted; make it fire by giving it one).
  exec("DROP TRIGGER no_clear; INSERT INTO profile_tombstones VALUES ('p', 5);"
       "CREATE TRIGGER no_clear BEFORE DELETE ON profile_tombstones BEGIN SELECT RAISE(ABORT, 'clear refused'); END;");
  ASSERT_FALSE(upsert_profile_json(store(), "p", "changed", R"({"v":2})", 30));
  // All fields are back to the first save, including the updated time 10 where the failed call
  // passed 30.
  EXPECT_EQ(*get_profile_row(store(), "p"), (ProfileRow{"p", "old", R"({"v":1})", 10, 10}));
}

TEST_F(Rows, FailedTombstoneWriteKeepsTheProfile) {
  ASSERT_TRUE(upsert_profile_json(store(), "p", "n", "{}", 10));
  // Blocks the tombstone insert, so the delete must bring the profile row back. Without that, the
  // profile would be gone with no record of its deletion.
  exec("CREATE TRIGGER no_tomb BEFORE INSERT ON profile_tombstones BEGIN SELECT RAISE(ABORT, 'no tombstones'); END;");
  auto r = delete_profile_at(store(), "p", 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database error: no tombstones");
  EXPECT_TRUE(get_profile_row(store(), "p"));
  EXPECT_TRUE(store().with_conn([](Connection& c) { return c.is_autocommit(); }));
}

TEST_F(Rows, KnownHostRowsReadAndBadPortFails) {
  exec("INSERT INTO known_hosts VALUES ('b.example', 22, 'ssh-ed25519', 'SHA256:bb', 7);"
       "INSERT INTO known_hosts VALUES ('a.example', 2222, 'ssh-rsa', 'SHA256:aa', 8);"
       "INSERT INTO known_hosts VALUES ('a.example', 22, 'ssh-ed25519', 'SHA256:ab', 9);");
  // The rows were inserted in another order; the list sorts by host and then by port, so a.example
  // comes with 22, then 2222, then b.example.
  auto list = store().with_conn([](Connection& c) -> Result<std::vector<KnownHost>> {
    auto st = c.prepare(kKnownHostListSql);
    if (!st) return jyr_core::fail(st.error());
    return st->query_map(read_known_host_row);
  });
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (KnownHost{"a.example", 22, "ssh-ed25519", "SHA256:ab", 9}));
  EXPECT_EQ((*list)[1].port, 2222);
  EXPECT_EQ((*list)[2].host, "b.example");

  // Binds host and port in that order. Both are needed to pick a row, since a.example is stored
  // with two ports.
  auto lookup = [&](const char* host, int port) {
    return store().with_conn([&](Connection& c) -> Result<std::vector<KnownHost>> {
      auto st = c.prepare(kKnownHostLookupSql);
      if (!st) return jyr_core::fail(st.error());
      if (auto b = st->bind_all(host, port); !b) return jyr_core::fail(b.error());
      return st->query_map(read_known_host_row);
    });
  };
  EXPECT_EQ(lookup("a.example", 2222)->size(), 1u);

  struct Bad {
    const char* insert;
    const char* text;
  };
  // 70000 and -1 are integers that do not fit a port and are reported by value. 'ssh' cannot be
  // converted to a number, so SQLite keeps it as text and the reader reports the type.
  const Bad bad[] = {
      {"INSERT INTO known_hosts VALUES ('c', 70000, 'x', 'f', 1);", "Integer 70000 out of range at index 1"},
      {"INSERT INTO known_hosts VALUES ('c', -1, 'x', 'f', 1);", "Integer -1 out of range at index 1"},
      {"INSERT INTO known_hosts VALUES ('c', 'ssh', 'x', 'f', 1);", "Invalid column type Text at index: 1, name: port"},
  };
  for (const auto& b : bad) {
    // Removes the row of the previous case first, so the error comes from the current one. The
    // three good rows stay, which shows that a single bad port fails the whole list.
    exec(std::string("DELETE FROM known_hosts WHERE host = 'c';") + b.insert);
    auto all = store().with_conn([](Connection& c) -> Result<std::vector<KnownHost>> {
      auto st = c.prepare(kKnownHostListSql);
      return st->query_map(read_known_host_row);
    });
    ASSERT_FALSE(all) << b.insert;
    EXPECT_EQ(all.error().text(), b.text);
  }
}

TEST_F(Rows, HistoryRowsReadWithDirectionsAndOptionals) {
  exec("INSERT INTO history(finished_at, direction, site, dest_site, source, destination, bytes, seconds, result, "
       "error, digest) VALUES "
       "(10, 'upload', 's', NULL, '/a', '/b', 5, 1.25, 'ok', NULL, 'sha'),"
       "(11, 'Upload', 's', 'd', '/a', '/b', 6, 2, 'failed', 'boom', NULL),"
       "(12, 'copy', 's', 'd', '/a', '/b', 7, 0.5, 'ok', NULL, NULL),"
       "(13, 'sideways', 's', NULL, '/a', '/b', 8, 0.5, 'ok', NULL, NULL);");
  // The reader relies on this column order: site is expected at index 3, as the error at the end
  // of the test shows.
  const char* sql =
      "SELECT id, finished_at, direction, site, dest_site, source, destination, bytes, seconds, result, error, digest "
      "FROM history ORDER BY finished_at";
  auto rows = store().with_conn([&](Connection& c) { return c.prepare(sql)->query_map(read_history_row); });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 4u);
  const auto& first = (*rows)[0];
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.direction, TransferDirection::Upload);
  EXPECT_EQ(first.dest_site, std::nullopt);
  EXPECT_EQ(first.seconds, 1.25);
  EXPECT_EQ(first.digest, "sha");
  // Directions match by exact spelling, and a word that is not recognised, such as 'sideways',
  // also reads as Download instead of failing.
  EXPECT_EQ((*rows)[1].direction, TransferDirection::Download);  // "Upload" is not "upload"
  EXPECT_EQ((*rows)[1].error, "boom");
  EXPECT_EQ((*rows)[1].seconds, 2.0);
  EXPECT_EQ((*rows)[2].direction, TransferDirection::Copy);
  EXPECT_EQ((*rows)[3].direction, TransferDirection::Download);

  // A NULL where the reader wants text (NOT NULL keeps it out of the table, so select one).
  auto bad = store().with_conn([](Connection& c) {
    // The alias matters, because the error text takes the column name from the result set.
    return c
        .prepare("SELECT id, finished_at, direction, NULL AS site, dest_site, source, destination, bytes, seconds, "
                 "result, error, digest FROM history")
        ->query_map(read_history_row);
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Invalid column type Null at index: 3, name: site");
}
