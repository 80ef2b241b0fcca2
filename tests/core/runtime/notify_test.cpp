/*
 * Checks how stored permits and blocked waiters share one notification object. A notify with
 * nobody waiting stores a single permit that the next wait consumes; with waiters blocked, it
 * releases one of them. Worker threads count their wake-ups in atomics, and waits end through a
 * timeout, a watchdog or a cancelled token, so a lost wake-up fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/runtime/notify.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::runtime::CancelToken;
using jyr_core::runtime::Notify;
using jyr_test::eventually;
using jyr_test::kHang;
using namespace std::chrono_literals;

TEST(Notify, KeepsExactlyOnePermit) {
  struct Case {
    int notifies;
    bool first_wait;
  };
  for (Case c : {Case{0, false}, Case{1, true}, Case{2, true}, Case{5, true}}) {
    SCOPED_TRACE(c.notifies);
    Notify n;
    for (int i = 0; i < c.notifies; ++i) n.notify_one();
    EXPECT_EQ(n.wait_for(1ms), c.first_wait);
    EXPECT_FALSE(n.wait_for(1ms)) << "only one permit is ever stored";
  }
}

TEST(Notify, WakesAWaiterWithoutStoringAPermit) {
  Notify n;
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    jyr_test::Watchdog dog;
    if (n.wait(dog.token())) ++woken;
  });
  // Gives the waiter time to block; if it has not, the permit is stored and its wait takes it, so
  // the result is the same.
  std::this_thread::sleep_for(20ms);
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  waiter.join();
  // Handed to the waiter or stored and taken by it: either way nothing is left.
  EXPECT_FALSE(n.try_wait());
}

TEST(Notify, EachNotifyWakesOneOfSeveralWaiters) {
  Notify n;
  std::atomic<int> woken{0};
  std::atomic<int> waiting{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ++waiting;
      if (n.wait_for(kHang)) ++woken;
    });
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 3; }));
  // The counter rises just before the wait begins, so the pause lets all three block. Notifies
  // that came early would merge into one stored permit and leave a waiter asleep.
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 3; }));
  for (auto& t : waiters) t.join();
}

TEST(Notify, CancelEndsTheWaitWithoutAPermit) {
  Notify n;
  CancelToken token;
  // The thread cancels its own copy of the token, and this must end a wait on the original.
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_FALSE(n.wait_for(kHang, token));
  canceller.join();
  // A permit stored before the wait is still taken on a cancelled token; a later one is kept.
  n.notify_one();
  EXPECT_TRUE(n.wait(token));
  EXPECT_FALSE(n.wait(token));
}

TEST(Notify, ACancelledWaiterDoesNotSwallowTheNextNotify) {
  Notify n;
  CancelToken token;
  std::thread waiter([&] { n.wait(token); });
  std::this_thread::sleep_for(20ms);
  token.cancel();
  waiter.join();
  n.notify_one();  // nobody waits any more: stored
  EXPECT_TRUE(n.try_wait());
}

TEST(Notify, NotifyNeverBlocks) {
  Notify n;
  for (int i = 0; i < 10000; ++i) n.notify_one();
  EXPECT_TRUE(n.try_wait());
  EXPECT_FALSE(n.try_wait());
}
