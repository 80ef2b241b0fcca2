/*
 * Checks a fan-out channel from subscription to shutdown: where a new receiver starts, what a slow
 * one is told, and how closing, dropping senders or cancelling ends a wait. Results are compared
 * as whole variants, so a value, Empty, Lagged and Closed cannot pass for one another. Tests that
 * need an event during a wait raise it from a second thread after a short sleep.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/runtime/broadcast.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::runtime::Broadcast;
using jyr_core::runtime::BroadcastResult;
using jyr_core::runtime::CancelToken;
using jyr_core::runtime::Closed;
using jyr_core::runtime::Empty;
using jyr_core::runtime::Lagged;
using jyr_test::kHang;
using namespace std::chrono_literals;

using R = BroadcastResult<int>;

TEST(Broadcast, ReceiversSeeValuesSentAfterTheySubscribed) {
  Broadcast<int> b(8);
  b.send(1);
  auto early = b.subscribe();
  b.send(2);
  auto late = b.subscribe();
  b.send(3);
  EXPECT_EQ(early.recv_for(kHang), R(2));
  EXPECT_EQ(early.recv_for(kHang), R(3));
  EXPECT_EQ(late.recv_for(kHang), R(3));
  EXPECT_EQ(late.try_recv(), R(Empty{}));
}

TEST(Broadcast, TellsASlowReceiverHowMuchItMissed) {
  struct Case {
    int capacity;
    int sent;
    std::uint64_t missed;  // 0: no lag
  };
  // The missed count is sent minus capacity, never below zero: capacity 4 with 11 sent keeps 7 to
  // 10 and loses 7.
  for (Case c : {Case{4, 4, 0}, Case{4, 5, 1}, Case{4, 11, 7}, Case{1, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " sent " << c.sent);
    Broadcast<int> b(c.capacity);
    auto slow = b.subscribe();
    auto fast = b.subscribe();
    for (int i = 0; i < c.sent; ++i) {
      EXPECT_TRUE(b.send(i));  // never blocks, however far behind `slow` is
      // Reading after each send keeps `fast` from lagging even at capacity 1, which shows that lag
      // is counted per receiver.
      EXPECT_EQ(fast.try_recv(), R(i));
    }
    int next = 0;
    if (c.missed) {
      EXPECT_EQ(slow.try_recv(), R(Lagged{c.missed}));
      // Values equal their send index, so the missed count is also the oldest value kept.
      next = static_cast<int>(c.missed);
    }
    // Then on from the oldest value still kept, to the newest.
    for (; next < c.sent; ++next) EXPECT_EQ(slow.try_recv(), R(next));
    EXPECT_EQ(slow.try_recv(), R(Empty{}));
  }
}

TEST(Broadcast, ClosingEndsReceiversAfterTheyDrain) {
  Broadcast<std::string> b(4);
  auto rx = b.subscribe();
  b.send("last");
  b.close();
  EXPECT_FALSE(b.send("too late"));
  using S = BroadcastResult<std::string>;
  EXPECT_EQ(rx.recv_for(kHang), S(std::string("last")));
  EXPECT_EQ(rx.recv_for(kHang), S(Closed{}));
  EXPECT_EQ(rx.recv(), S(Closed{}));
}

TEST(Broadcast, DroppingTheLastSenderEndsAWaitingReceiver) {
  auto b = std::make_unique<Broadcast<int>>(2);
  auto copy = std::make_unique<Broadcast<int>>(*b);
  auto rx = b->subscribe();
  b.reset();
  EXPECT_EQ(rx.try_recv(), R(Empty{})) << "a copy still sends";
  std::thread dropper([&] {
    std::this_thread::sleep_for(20ms);
    // Both steps may be done before the receiver wakes; it must still get 5 before Closed.
    copy->send(5);
    copy.reset();
  });
  EXPECT_EQ(rx.recv_for(kHang), R(5));
  EXPECT_EQ(rx.recv_for(kHang), R(Closed{}));
  dropper.join();
}

TEST(Broadcast, CancelEndsAWaitWithEmpty) {
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv_for(kHang, token), R(Empty{}));
  canceller.join();
}

TEST(Broadcast, ManyReceiversOnOtherThreadsSeeEverything) {
  // Room for 1024 exceeds the 500 values sent, so no reader can lag, however threads are
  // scheduled.
  Broadcast<int> b(1024);
  constexpr int kValues = 500;
  std::vector<std::thread> readers;
  std::atomic<int> ok{0};
  for (int r = 0; r < 4; ++r) {
    // The init capture subscribes on the main thread, before the first send, so each reader is
    // owed the values from 0 on.
    readers.emplace_back([&, rx = b.subscribe()]() mutable {
      int expect = 0;
      for (;;) {
        auto v = rx.recv_for(kHang);
        if (auto* x = std::get_if<0>(&v)) {
          if (*x != expect++) return;
        } else {
          break;
        }
      }
      if (expect == kValues) ++ok;
    });
  }
  for (int i = 0; i < kValues; ++i) b.send(i);
  b.close();
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok.load(), 4);
}
