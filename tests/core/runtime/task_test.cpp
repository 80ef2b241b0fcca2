/*
 * Runs named tasks on the shared thread pool and checks the handles, logging, thread reuse and
 * retirement around them. Tasks are started with spawn and mostly awaited with join_for, so a
 * stuck task fails a test instead of blocking it. The pool and its statistics are shared by the
 * tests, so these compare against counts read at run time, and temporary changes to timings,
 * thread starts or the set-up hook are undone before a test ends.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/log/sinks.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "tests/core/runtime/bounded.hpp"
#include "tests/support/thread_starts_fail.hpp"

using jyr_core::runtime::pool_stats;
using jyr_core::runtime::ScopedTimings;
using jyr_core::runtime::spawn;
using jyr_core::runtime::TaskHandle;
using jyr_core::runtime::Timings;
using jyr_test::eventually;
using jyr_test::kHang;
using namespace std::chrono_literals;

TEST(Spawn, JoinWaitsForTheTaskAndItsCaptures) {
  std::atomic<bool> ran{false};
  // Once moved into the task, this is the only strong reference, so watch expires exactly when the
  // task's function is destroyed.
  auto capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = capture;
  auto h = spawn("join", [&ran, capture = std::move(capture)] {
    std::this_thread::sleep_for(10ms);
    ran = true;
  });
  ASSERT_TRUE(h.join_for(kHang));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(h.is_finished());
  EXPECT_TRUE(watch.expired()) << "the task's function is destroyed before join returns";
}

TEST(Spawn, JoinForGivesUpWhileTheTaskRuns) {
  jyr_core::runtime::Notify release;
  // The task borrows release by reference, so it must be joined before this frame ends.
  auto h = spawn("blocked", [&] { release.wait_for(kHang); });
  EXPECT_FALSE(h.join_for(10ms));
  EXPECT_FALSE(h.is_finished());
  release.notify_one();
  EXPECT_TRUE(h.join_for(kHang));
}

TEST(Spawn, DroppedHandleLetsTheTaskRunOn) {
  // Nothing joins this task, so it shares ownership of the flag and the gate instead of referring
  // to this frame.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto gate = std::make_shared<jyr_core::runtime::Notify>();
  { spawn("detached", [done, gate] { if (gate->wait_for(kHang)) *done = true; }); }
  gate->notify_one();
  EXPECT_TRUE(eventually([&] { return done->load(); }));
}

TEST(Spawn, ThrowingTaskIsLoggedAndTheProcessGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* logged;
  };
  std::vector<Case> cases = {
      {"thrower", [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {"odd-thrower", [] { throw 42; }, "unknown exception"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the record count at exactly one.
    jyr_core::log::ScopedCapture capture;
    auto h = spawn(c.name, c.fn);
    bool ended = h.join_for(kHang);
    ASSERT_TRUE(ended);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, jyr_core::log::Level::Error);
    EXPECT_EQ(records[0].target, "jyr_core::runtime");
    EXPECT_THAT(records[0].message, testing::HasSubstr(c.name));
    EXPECT_THAT(records[0].message, testing::HasSubstr(c.logged));
  }
  // The pool still runs tasks afterwards.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(spawn("after", [&] { ran = true; }).join_for(kHang));
  EXPECT_TRUE(ran.load());
}

// Every task waits until all of them have started: a capped pool would deadlock here.
TEST(Spawn, TasksWaitingForEachOtherAllGetAThread) {
  constexpr int kTasks = 48;
  std::atomic<int> started{0};
  std::vector<TaskHandle> handles;
  for (int i = 0; i < kTasks; ++i) {
    handles.push_back(spawn("barrier", [&] {
      ++started;
      eventually([&] { return started.load() == kTasks; });
    }));
  }
  for (auto& h : handles) ASSERT_TRUE(h.join_for(kHang));
  EXPECT_EQ(started.load(), kTasks);
}

using jyr_test::ThreadStartsFail;

// The pool's only threads wait for a task that cannot get a thread. The task must not be queued
// behind them (they would wait for ever): the spawner learns that it did not start, and a later
// spawn starts it.
TEST(Spawn, ATaskThatCannotGetAThreadIsReportedNotQueued) {
  std::atomic<bool> signalled{false};
  std::atomic<int> waiters_signalled{0};
  // Counts only the waiters that saw the signal; one whose wait timed out would leave the total
  // short of waiters.size() at the end.
  auto wait_for_signal = [&] {
    if (eventually([&] { return signalled.load(); })) ++waiters_signalled;
  };
  // Busy every pool thread, so that none is idle.
  std::vector<TaskHandle> waiters;
  while (pool_stats().idle > 0 || waiters.empty()) waiters.push_back(spawn("waiter", wait_for_signal));

  auto capture = std::make_shared<int>(1);
  std::weak_ptr<int> watch = capture;
  TaskHandle failed;
  std::vector<jyr_core::log::CapturedRecord> records;
  {
    jyr_core::log::ScopedCapture log;
    {
      // Thread starts fail only inside this block, so the waiters already have their threads and
      // the later spawn can succeed.
      ThreadStartsFail no_threads;
      failed = spawn("signaller", [&signalled, capture = std::move(capture)] { signalled = true; });
    }
    records = log.records();
  }
  EXPECT_FALSE(failed) << "the spawner is told that the task did not start";
  EXPECT_TRUE(failed.is_finished());
  EXPECT_TRUE(watch.expired()) << "the task's function is destroyed when it cannot start";
  EXPECT_FALSE(signalled.load());
  EXPECT_EQ(records.size(), 1u);
  if (!records.empty()) {
    EXPECT_EQ(records[0].level, jyr_core::log::Level::Error);
    EXPECT_THAT(records[0].message, testing::HasSubstr("cannot start a thread for task signaller"));
  }

  auto again = spawn("signaller", [&] { signalled = true; });
  EXPECT_TRUE(again);
  EXPECT_TRUE(again.join_for(kHang));
  EXPECT_TRUE(signalled.load());
  // The waiters reach into this frame: they all end before it does.
  signalled = true;
  for (auto& h : waiters) h.join();
  EXPECT_EQ(waiters_signalled.load(), static_cast<int>(waiters.size()));

  // An idle thread still takes a task while no new thread can start.
  ASSERT_TRUE(eventually([] { return pool_stats().idle > 0; }));
  std::atomic<bool> ran{false};
  TaskHandle on_idle;
  {
    ThreadStartsFail no_threads;
    on_idle = spawn("on idle", [&] { ran = true; });
  }
  EXPECT_TRUE(on_idle);
  ASSERT_TRUE(on_idle.join_for(kHang));
  EXPECT_TRUE(ran.load());
}

TEST(Spawn, SequentialTasksReuseThreads) {
  ASSERT_TRUE(spawn("warm-up", [] {}).join_for(kHang));
  // Read after the warm-up, so the pool has already started a thread. Each of the 30 tasks is
  // joined before the next is spawned, so one thread at a time is enough and the pool need not
  // grow.
  auto before = pool_stats().threads;
  std::set<std::thread::id> ids;
  std::mutex mu;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(spawn("sequential", [&] {
                  std::lock_guard g(mu);
                  ids.insert(std::this_thread::get_id());
                }).join_for(kHang));
  }
  EXPECT_LE(pool_stats().threads, before);
  EXPECT_LE(ids.size(), before);
}

TEST(Spawn, IdleThreadsRetire) {
  Timings t;
  t.task_idle_retire = 20ms;
  ScopedTimings scoped(t);
  // A thread-local object of the task's thread reports when that thread ends.
  static std::atomic<bool> thread_ended;
  // Static storage lets Sentinel's destructor use the flag at thread exit, which comes after the
  // task was joined. It is reset here because a repeated run of the test would find it still true.
  thread_ended = false;
  struct Sentinel {
    ~Sentinel() { thread_ended = true; }
  };
  ASSERT_TRUE(spawn("short-lived", [] { thread_local Sentinel s; (void)s; }).join_for(kHang));
  EXPECT_TRUE(eventually([] { return thread_ended.load(); }));
}

TEST(Spawn, EveryThreadRunsTheSetUpOnceBeforeItsTasks) {
  static std::mutex mu;
  static std::map<std::thread::id, int> setups;
  {
    std::lock_guard g(mu);
    setups.clear();
  }
  jyr_core::runtime::set_thread_init([] {
    std::lock_guard g(mu);
    ++setups[std::this_thread::get_id()];
  });
  constexpr int kTasks = 8;
  std::atomic<int> started{0};
  std::atomic<int> bad{0};
  std::vector<TaskHandle> handles;
  for (int round = 0; round < 2; ++round) {  // the second round reuses threads
    for (int i = 0; i < kTasks; ++i) {
      handles.push_back(spawn("setup", [&] {
        {
          std::lock_guard g(mu);
          // operator[] inserts 0 for a thread without an entry, so a missing set-up counts as bad
          // just as a second one does.
          if (setups[std::this_thread::get_id()] != 1) ++bad;
        }
        ++started;
        // In the first round this holds the eight tasks until all have started, which puts them on
        // eight different threads. In the second round started is already 8 or more, so the tasks
        // return at once.
        eventually([&] { return started.load() >= kTasks; });
      }));
    }
    for (auto& h : handles) ASSERT_TRUE(h.join_for(kHang));
    handles.clear();
  }
  // Removes the hook so that threads of later tests do not run it.
  jyr_core::runtime::set_thread_init(nullptr);
  EXPECT_EQ(bad.load(), 0);
}
