#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/channel.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::runtime::CancelToken;
using jyr_core::runtime::channel;
using jyr_test::eventually;
using jyr_test::kHang;
using namespace std::chrono_literals;

TEST(Channel, DeliversInOrder) {
  auto [tx, rx] = channel<int>();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv_for(kHang), i);
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.try_send(3));

  std::atomic<bool> sent{false};
  std::thread sender([&, tx = std::move(tx)]() mutable {
    jyr_test::Watchdog dog;
    sent = tx.send(3, &dog.token());
  });
  // The sender stays blocked while the channel is full...
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load());
  // ...and goes on once there is room.
  EXPECT_EQ(rx.recv_for(kHang), 1);
  EXPECT_TRUE(eventually([&] { return sent.load(); }));
  sender.join();
  EXPECT_EQ(rx.recv_for(kHang), 2);
  EXPECT_EQ(rx.recv_for(kHang), 3);
}

TEST(Channel, EndsAfterTheLastSenderDrops) {
  auto [tx, rx] = channel<std::string>();
  auto tx2 = tx;
  tx.send("a");
  tx = {};
  EXPECT_FALSE(rx.is_finished());
  tx2.send("b");
  std::thread dropper([tx2 = std::move(tx2)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx2 = {};
  });
  EXPECT_EQ(rx.recv_for(kHang), "a");
  EXPECT_EQ(rx.recv_for(kHang), "b");
  jyr_test::Watchdog dog;
  EXPECT_EQ(rx.recv(&dog.token()), std::nullopt);  // the end, not the watchdog
  EXPECT_FALSE(dog.token().is_cancelled());
  EXPECT_TRUE(rx.is_finished());
  dropper.join();
}

TEST(Channel, CloseEndsTheChannelAfterDraining) {
  auto [tx, rx] = channel<int>();
  auto other = tx;
  tx.send(7);
  other.close();
  EXPECT_FALSE(tx.send(8));
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(rx.recv_for(kHang), 7);
  EXPECT_EQ(rx.recv_for(kHang), std::nullopt);
  EXPECT_TRUE(rx.is_finished());
}

TEST(Channel, SendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> result{-1};
  std::thread sender([&] {
    jyr_test::Watchdog dog;
    result = tx.send(2, &dog.token()) ? 1 : 0;  // blocked: the channel is full
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send(3));
  EXPECT_TRUE(tx.is_closed());
  sender.join();
}

TEST(Channel, CancelEndsBlockedSendAndRecv) {
  auto [tx, rx] = channel<int>(1);
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv(&token), std::nullopt);
  canceller.join();
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_FALSE(tx.send(2, &token));  // full and cancelled
}

TEST(Channel, RecvForGivesUpAfterItsTime) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_for(5ms), std::nullopt);
  EXPECT_FALSE(rx.is_finished());
}

// Two senders wait on a full channel; the one woken for the free slot is cancelled at the
// same time. The other sender must still get the slot.
TEST(Channel, CancelledSenderPassesTheWakeUpOn) {
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(0));
    CancelToken doomed;
    std::atomic<bool> other_sent{false};
    std::thread a([&, tx]() mutable { tx.send(1, &doomed); });
    std::thread b([&, tx]() mutable {
      jyr_test::Watchdog dog;
      other_sent = tx.send(2, &dog.token());
    });
    std::this_thread::sleep_for(1ms);
    std::thread canceller([doomed] { doomed.cancel(); });
    EXPECT_EQ(rx.recv_for(kHang), 0);
    canceller.join();
    a.join();
    // Either a sent before its cancel (then one more slot frees below) or b got the slot.
    auto next = rx.recv_for(kHang);
    EXPECT_TRUE(next.has_value()) << "the other sender never got the free slot";
    if (next == 1) {
      EXPECT_EQ(rx.recv_for(kHang), 2);
    }
    b.join();
    EXPECT_TRUE(other_sent.load());
  }
}

// A sender waiting for room and a sender trying without waiting race for one freed slot; only
// one of them may get it. Woken for the slot, the waiting sender releases the lock to drop its
// wake-up from the token; the other sender strikes just then (it sees the wake-up go).
TEST(Channel, BoundedChannelNeverHoldsMoreThanItsCapacity) {
  int overfilled = 0;
  for (int round = 0; round < 500; ++round) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(0));
    CancelToken token;
    std::atomic<bool> waiter_sent{false};
    std::atomic<bool> other_sent{false};
    std::atomic<bool> freed{false};
    std::atomic<bool> stop{false};
    std::thread waiter([&, tx]() mutable {
      if (tx.send(1, &token)) waiter_sent = true;
    });
    std::thread other([&, tx]() mutable {
      while (!freed.load()) {
      }
      while (token.callback_count() != 0 && !stop.load()) {
      }
      while (!stop.load()) {
        if (tx.try_send(2)) {
          other_sent = true;
          return;
        }
      }
    });
    // The waiting sender has registered its wake-up: it waits, or is about to.
    ASSERT_TRUE(eventually([&] { return token.callback_count() == 1; }));
    ASSERT_EQ(rx.try_recv(), 0);  // frees the one slot
    freed = true;
    ASSERT_TRUE(eventually([&] { return waiter_sent.load() || other_sent.load(); }));
    stop = true;
    other.join();
    token.cancel();  // ends the waiting sender if it lost
    waiter.join();
    int queued = 0;
    while (rx.try_recv()) ++queued;
    if (queued > 1) ++overfilled;
    EXPECT_EQ(queued, int(waiter_sent.load()) + int(other_sent.load()));
  }
  EXPECT_EQ(overfilled, 0) << "rounds in which a channel of capacity 1 held 2 values";
}

TEST(Channel, DroppingTheReceiverMayDestroyValuesOwningASender) {
  struct Holder {
    jyr_core::runtime::Sender<std::unique_ptr<Holder>> keep;
  };
  auto [tx, rx] = channel<std::unique_ptr<Holder>>();
  tx.send(std::make_unique<Holder>(Holder{tx}));
  { auto gone = std::move(rx); }  // destroys the queued value, whose sender detaches
  EXPECT_TRUE(tx.is_closed());
}
