/*
 * Exercises a channel that carries one value from a sender to a receiver, usually on different
 * threads. A receive ends with the value, or with nullopt when the sender is destroyed or the
 * token is cancelled, and the tests tell these endings apart through is_ready and the token's
 * state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "core/runtime/oneshot.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::runtime::CancelToken;
using jyr_core::runtime::oneshot;
using jyr_test::kHang;
using namespace std::chrono_literals;

TEST(Oneshot, DeliversTheValueAcrossThreads) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("done"));
    EXPECT_FALSE(tx.send("again")) << "one value only";
  });
  jyr_test::Watchdog dog;
  EXPECT_EQ(rx.recv(dog.token()), "done");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  sender.join();
}

TEST(Oneshot, DroppedSenderEndsTheWaitWithNoValue) {
  auto [tx, rx] = oneshot<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // Moving the sender into a local destroys it at the end of this body, after the receiver has
    // had time to block.
    auto gone = std::move(tx);
  });
  jyr_test::Watchdog dog;
  EXPECT_EQ(rx.recv(dog.token()), std::nullopt);
  EXPECT_FALSE(dog.token().is_cancelled()) << "the wait ended because the sender went";
  EXPECT_TRUE(rx.is_ready());
  dropper.join();
}

TEST(Oneshot, CancelEndsTheWait) {
  auto [tx, rx] = oneshot<int>();
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_EQ(rx.recv_for(kHang, token), std::nullopt);
  // Unlike a dropped sender, a cancel leaves the channel open and not ready.
  EXPECT_FALSE(rx.is_ready());
  canceller.join();
  EXPECT_TRUE(tx.send(3));  // still deliverable after a cancelled wait
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(Oneshot, SendFailsWhenTheReceiverIsGone) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(std::make_unique<int>(1)));
}
