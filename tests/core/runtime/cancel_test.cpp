#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <optional>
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

// Each item put into a shared counter is raced for by a waiter and a thief. The wait releases the
// lock to drop its wake-up after it was woken, which is when the thief can take the item; the wait
// must then look again instead of reporting what it saw before.
TEST(CancelWait, TrueMeansThePredicateHoldsAndFalseMeansCancelled) {
  struct Case {
    const char* name;
    bool with_deadline;
  };
  for (Case c : {Case{"no deadline", false}, Case{"deadline", true}}) {
    SCOPED_TRACE(c.name);
    int true_without_item = 0;
    int false_without_cancel = 0;
    for (int round = 0; round < 100; ++round) {
      std::mutex mu;
      std::condition_variable cv;
      int items = 0;
      CancelToken token;
      std::atomic<bool> stop{false};
      std::thread waiter([&] {
        std::unique_lock lk(mu);
        for (;;) {
          auto has_item = [&] { return items > 0; };
          bool ok = c.with_deadline
                        ? token.wait_until_or_cancel(lk, cv, std::chrono::steady_clock::now() + kHang, has_item)
                        : token.wait_until_or_cancel(lk, cv, has_item);
          if (!ok) {
            if (!token.is_cancelled()) ++false_without_cancel;
            return;
          }
          if (items == 0) {
            ++true_without_item;
            continue;
          }
          --items;
        }
      });
      std::thread thief([&] {
        while (!stop.load()) {
          std::lock_guard g(mu);
          if (items > 0) --items;
        }
      });
      for (int i = 0; i < 50; ++i) {
        {
          std::lock_guard g(mu);
          ++items;
        }
        cv.notify_all();
        std::this_thread::yield();
      }
      stop = true;
      thief.join();
      token.cancel();
      waiter.join();
    }
    EXPECT_EQ(true_without_item, 0);
    EXPECT_EQ(false_without_cancel, 0);
  }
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

// A cancel reaches every descendant, whichever tokens between them are still held.
TEST(CancelTree, ReachesDescendantsThroughDroppedTokens) {
  struct Case {
    int depth;         // levels below the root; the last one is the token that must be cancelled
    int kept;          // the one level in between that is still held (0: none)
    bool cancel_kept;  // cancel that level instead of the root
  };
  for (Case c : {Case{2, 0, false}, Case{3, 0, false}, Case{6, 0, false}, Case{4, 2, false},
                 Case{4, 2, true}, Case{3, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "depth " << c.depth << " kept " << c.kept << " cancel kept " << c.cancel_kept);
    CancelToken root;
    std::optional<CancelToken> kept;
    CancelToken leaf = root;
    for (int level = 1; level <= c.depth; ++level) {
      leaf = leaf.child();  // the level above is dropped here unless kept
      if (level == c.kept) kept = leaf;
    }
    int runs = 0;
    auto reg = leaf.on_cancel([&] { ++runs; });
    if (c.cancel_kept) {
      kept->cancel();
    } else {
      root.cancel();
    }
    EXPECT_TRUE(leaf.is_cancelled());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(root.is_cancelled(), !c.cancel_kept);
  }
}

// Children that go away unregister from their parent, so a long-lived parent does not grow.
TEST(CancelTree, DroppedDescendantsUnregisterFromTheParent) {
  CancelToken parent;
  for (int i = 0; i < 1000; ++i) {
    auto child = parent.child();
    auto grandchild = child.child();
    if (i % 2 == 0) child = CancelToken();  // the grandchild alone keeps the link now
  }
  EXPECT_EQ(parent.callback_count(), 0u);

  std::optional<CancelToken> grandchild = parent.child().child();
  EXPECT_EQ(parent.callback_count(), 1u) << "the dropped middle token still links the grandchild";
  grandchild.reset();
  EXPECT_EQ(parent.callback_count(), 0u);
}

// One thread cancels the top of a chain while another drops the lower tokens and a registration.
TEST(CancelTree, DroppingDescendantsWhileTheParentCancels) {
  for (int i = 0; i < 500; ++i) {
    CancelToken parent;
    auto child = std::make_unique<CancelToken>(parent.child());
    auto grandchild = std::make_unique<CancelToken>(child->child());
    std::atomic<int> runs{0};
    auto reg = std::make_unique<CancelRegistration>(grandchild->on_cancel([&] { ++runs; }));
    std::thread canceller([&] { parent.cancel(); });
    std::thread dropper([&] {
      child.reset();
      reg.reset();
      grandchild.reset();
    });
    canceller.join();
    dropper.join();
    EXPECT_LE(runs.load(), 1);
    EXPECT_EQ(parent.callback_count(), 0u);
  }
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

// A callback may drop the last copy of the token it runs on (a job that removes itself once
// cancelled); the cancel goes on with the remaining callbacks all the same.
TEST(CancelToken, CallbackMayDropTheLastCopyOfItsToken) {
  struct Owner {
    CancelToken token;
    CancelRegistration first;
    CancelRegistration second;
  };
  struct Case {
    const char* name;
    bool drop_in_first;
  };
  for (Case c : {Case{"first callback drops it", true}, Case{"last callback drops it", false}}) {
    SCOPED_TRACE(c.name);
    auto owner = std::make_unique<Owner>();
    int runs = 0;
    // Dropping the owner drops its registrations too: the one that is running (on this thread, so
    // it is not waited for) and, when the first callback drops it, the second, which never runs.
    CancelToken* token = &owner->token;
    auto extra = owner->token.on_cancel([&] { ++runs; });
    owner->first = owner->token.on_cancel([&, c] {
      ++runs;
      if (c.drop_in_first) owner.reset();
    });
    owner->second = owner->token.on_cancel([&, c] {
      ++runs;
      if (!c.drop_in_first) owner.reset();
    });
    token->cancel();
    EXPECT_EQ(owner, nullptr);
    EXPECT_EQ(runs, c.drop_in_first ? 2 : 3);
  }

  std::map<int, CancelToken> jobs;
  jobs[1] = CancelToken();
  auto reg = jobs[1].on_cancel([&] { jobs.erase(1); });
  jobs[1].cancel();
  EXPECT_TRUE(jobs.empty());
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
