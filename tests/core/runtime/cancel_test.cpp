#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/runtime/cancel.hpp"
#include "core/runtime/channel.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::runtime::CancelRegistration;
using jyr_core::runtime::CancelToken;
using jyr_test::kHang;
using namespace std::chrono_literals;

namespace {

// Cancels `token` from another thread once `blocked` says the waiter is (about to be) blocked.
std::thread cancel_later(CancelToken token, std::atomic<bool>& blocked) {
  return std::thread([token, &blocked] {
    jyr_test::eventually([&] { return blocked.load(); });
    std::this_thread::sleep_for(20ms);  // let the waiter get into its blocking call
    token.cancel();
  });
}

}  // namespace

// ---- a cancel ends blocked waits ----

TEST(CancelWait, EndsABlockedWaitAtOnce) {
  CancelToken token;
  std::atomic<bool> blocked{false};
  auto canceller = cancel_later(token, blocked);
  blocked = true;
  // The wait is bounded far above the cancel; it returns true only because of the cancel.
  EXPECT_TRUE(token.wait_for(kHang));
  canceller.join();
}

TEST(CancelWait, EndsAWaitOnAForeignConditionVariable) {
  CancelToken token;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> blocked{false};
  auto canceller = cancel_later(token, blocked);
  std::unique_lock lk(mu);
  blocked = true;
  bool ready = token.wait_until_or_cancel(lk, cv, std::chrono::steady_clock::now() + kHang, [] { return false; });
  EXPECT_FALSE(ready);
  EXPECT_TRUE(token.is_cancelled());
  lk.unlock();
  canceller.join();
}

TEST(CancelWait, EndsABlockedSocketReadThroughShutdown) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Bound the read itself too, so a missed cancel fails the test instead of hanging it.
  timeval tv{static_cast<time_t>(kHang.count()), 0};
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);

  CancelToken token;
  auto reg = token.on_cancel([fd = fds[0]] { ::shutdown(fd, SHUT_RDWR); });
  std::atomic<bool> blocked{false};
  auto reader = std::async(std::launch::async, [&] {
    char buf[16];
    blocked = true;
    ssize_t n = ::recv(fds[0], buf, sizeof buf, 0);
    return std::make_pair(n, n < 0 ? errno : 0);
  });
  auto canceller = cancel_later(token, blocked);
  ASSERT_EQ(reader.wait_for(kHang), std::future_status::ready);
  auto [n, err] = reader.get();
  // Shut down, the read sees end of stream rather than its own time-out (EAGAIN).
  EXPECT_EQ(n, 0) << "errno " << err;
  canceller.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- how cancels spread and how registrations behave ----

TEST(CancelTree, ChildIsCancelledWithItsParentButNotTheReverse) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = parent.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  parent.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
}

TEST(CancelTree, ChildOfACancelledTokenStartsCancelled) {
  CancelToken parent;
  parent.cancel();
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(CancelTree, DroppedChildLeavesTheParentWorking) {
  CancelToken parent;
  { auto gone = parent.child(); }
  int runs = 0;
  auto reg = parent.on_cancel([&] { ++runs; });
  parent.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelRegistration, DroppedBeforeCancelNeverRuns) {
  CancelToken token;
  int runs = 0;
  {
    auto reg = token.on_cancel([&] { ++runs; });
  }
  auto reset_reg = token.on_cancel([&] { ++runs; });
  reset_reg.reset();
  token.cancel();
  EXPECT_EQ(runs, 0);
}

TEST(CancelRegistration, OnAnAlreadyCancelledTokenRunsAtOnce) {
  CancelToken token;
  token.cancel();
  int runs = 0;
  auto reg = token.on_cancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  token.cancel();  // cancel happens once
  EXPECT_EQ(runs, 1);
}

TEST(CancelRegistration, RunsOnceInRegistrationOrder) {
  CancelToken token;
  std::vector<int> order;
  auto a = token.on_cancel([&] { order.push_back(1); });
  auto b = token.on_cancel([&] { order.push_back(2); });
  token.cancel();
  token.cancel();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(CancelRegistration, ThrowingCallbackDoesNotStopTheOthers) {
  CancelToken token;
  int runs = 0;
  auto a = token.on_cancel([] { throw std::runtime_error("boom"); });
  auto b = token.on_cancel([&] { ++runs; });
  token.cancel();
  EXPECT_EQ(runs, 1);
}

TEST(CancelRegistration, DroppingWaitsForARunningCallback) {
  CancelToken token;
  std::atomic<bool> started{false}, release{false}, finished{false};
  auto reg = std::make_unique<CancelRegistration>(token.on_cancel([&] {
    started = true;
    jyr_test::eventually([&] { return release.load(); });
    finished = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  ASSERT_TRUE(jyr_test::eventually([&] { return started.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release = true;
  });
  reg.reset();  // returns only once the callback has finished
  EXPECT_TRUE(finished.load());
  releaser.join();
  canceller.join();
}

TEST(CancelToken, MovedFromTokenStaysUsable) {
  CancelToken a;
  CancelToken b = std::move(a);
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());  // NOLINT(bugprone-use-after-move): moving copies
}

// A waiter woken by its own predicate drops its wake-up while a cancel on another thread is
// running that wake-up, which needs the waiter's mutex. Dropping it under the mutex deadlocked.
TEST(CancelToken, WaiterAndCancelRacingDoNotDeadlock) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Detached, so that a deadlock fails the test instead of hanging the suite.
  std::thread([done] {
    for (int i = 0; i < 3000; ++i) {
      CancelToken token;
      auto [tx, rx] = jyr_core::runtime::channel<int>(1);
      std::thread sender([i, tx = std::move(tx)]() mutable { tx.send(i); });
      std::thread canceller([token] { token.cancel(); });
      rx.recv(&token);
      sender.join();
      canceller.join();
    }
    *done = true;
  }).detach();
  EXPECT_TRUE(jyr_test::eventually([&] { return done->load(); }, 60s)) << "deadlock between a waiter and a cancel";
}
