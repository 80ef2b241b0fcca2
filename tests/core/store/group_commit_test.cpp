// Writes of several threads through one GroupCommit: each gets its own result, a failing write
// leaves no trace and costs the others nothing, and every write that reported success is stored.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/group_commit.hpp"
#include "tests/core/store/store_fixture.hpp"

namespace store_test {
namespace {

using jyr_core::Result;
using jyr_core::store::Connection;
using jyr_core::store::GroupCommit;

class GroupCommitTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().with_conn(
        [](Connection& c) { return c.execute("CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT NOT NULL)"); }));
  }

  // Inserts row k; an odd k also inserts a second row that breaks the key, so its write fails
  // after it has already changed the table.
  static Result<void> insert(Connection& c, int k) {
    if (auto r = c.execute("INSERT INTO t(k, v) VALUES (?1, 'x')", k); !r) return jyr_core::fail(r.error());
    if (k % 2 == 1) {
      if (auto r = c.execute("INSERT INTO t(k, v) VALUES (?1, 'again')", k); !r) return jyr_core::fail(r.error());
    }
    return {};
  }

  int rows_with_key(int k) const {
    return *store().with_conn([&](Connection& c) {
      return c.prepare(fmt::format("SELECT count(*) FROM t WHERE k = {}", k))->query_row([](jyr_core::store::Row& r) {
        return r.get<int>(0);
      });
    });
  }

  GroupCommit group_;
};

TEST_F(GroupCommitTest, WritesThatMeetShareACommitAndAFailingOneLeavesNoTrace) {
  constexpr int kThreads = 12;
  std::atomic<int> arrived{0};
  std::vector<Result<void>> results(kThreads);
  // The first write holds its commit open until every other thread has queued its own write
  // behind it, so that those go into one shared transaction.
  const GroupCommit::Write first = [&](Connection& c) -> Result<void> {
    while (arrived.load() < kThreads - 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return insert(c, 0);
  };
  std::thread leader([&] { results[0] = group_.run(store(), first); });
  std::vector<std::thread> others;
  for (int k = 1; k < kThreads; ++k) {
    others.emplace_back([&, k] {
      const GroupCommit::Write w = [k](Connection& c) { return insert(c, k); };
      ++arrived;
      results[k] = group_.run(store(), w);
    });
  }
  leader.join();
  for (auto& t : others) t.join();

  for (int k = 0; k < kThreads; ++k) {
    SCOPED_TRACE(k);
    if (k % 2 == 1) {
      EXPECT_FALSE(results[k]);
      EXPECT_EQ(rows_with_key(k), 0) << "a failed write is rolled back whole";
    } else {
      EXPECT_TRUE(results[k]) << results[k].error().display();
      EXPECT_EQ(rows_with_key(k), 1);
    }
  }
  EXPECT_EQ(count_rows("t"), kThreads / 2);
  EXPECT_TRUE(store().with_conn([](Connection& c) { return c.is_autocommit(); })) << "no transaction is left open";
}

TEST_F(GroupCommitTest, ManyThreadsWritingAtOnceAllLand) {
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int k = 2 * (t * kEach + i);  // even: every write succeeds
        const GroupCommit::Write w = [k](Connection& c) { return insert(c, k); };
        if (!group_.run(store(), w)) ++failed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(count_rows("t"), kThreads * kEach);
}

}  // namespace
}  // namespace store_test
