/*
 * Covers time as the runtime sees it: the table of default durations, the replaceable process-wide
 * clock, time zone lookup, cancellable sleeps and deadline arithmetic. Scoped objects swap in test
 * timings or a manual clock and put the earlier ones back when their block ends, so these tests
 * change global state only for their own length. The last test runs the blocking waits with the
 * longest possible duration, each ended by another thread.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "tests/core/runtime/bounded.hpp"

using namespace jyr_core::runtime;
namespace rt = jyr_core::runtime;  // rt::clock(), not the C library's clock()
using namespace std::chrono_literals;

// Reads a freshly built Timings instead of timings(), so an override in force cannot affect the
// result. Durations compare across units, so 5000ms would also match 5s.
TEST(Timings, DefaultsAreTheDesignsValues) {
  Timings t;
  EXPECT_EQ(t.task_idle_retire, 10s);
  EXPECT_EQ(t.secret_call_deadline, 10s);
  EXPECT_EQ(t.store_busy_timeout, 5000ms);
  EXPECT_EQ(t.engine_tick, 1s);
  EXPECT_EQ(t.retry_base_delay, 2s);
  EXPECT_EQ(t.session_close_limit, 10s);
  EXPECT_EQ(t.remote_host_reconcile, 30s);
  EXPECT_EQ(t.org_request_timeout, 20s);
  EXPECT_EQ(t.org_activity_delay, 3s);
  EXPECT_EQ(t.org_credentials_ttl, 600s);
  EXPECT_EQ(t.schedule_pass, 30s);
  EXPECT_EQ(t.site_sync_first, 10s);
  EXPECT_EQ(t.site_sync_every, 900s);
  EXPECT_EQ(t.watch_quiet, 700ms);
  EXPECT_EQ(t.log_coalesce, 100ms);
  EXPECT_EQ(t.http_read_timeout, 120s);
  EXPECT_EQ(t.http_pool_idle, 60s);
  EXPECT_EQ(t.ftp_idle_timeout, 120s);
  EXPECT_EQ(t.ftp_active_accept, 30s);
  EXPECT_EQ(t.ftp_abort_drain, 10s);
  EXPECT_EQ(t.ai_connect_timeout, 20s);
  EXPECT_EQ(t.ai_request_timeout, 300s);
}

TEST(Timings, TestsCanOverrideTheProcessWideValues) {
  // The value in force is saved instead of assuming the default, as the process may already run
  // with other timings.
  auto before = timings().engine_tick;
  {
    Timings fast;
    fast.engine_tick = 5ms;
    ScopedTimings scoped(fast);
    EXPECT_EQ(timings().engine_tick, 5ms);
  }
  EXPECT_EQ(timings().engine_tick, before);
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  // The test keeps its own handle to the clock it installs, so it can move the same object that
  // rt::clock() hands out.
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scoped(manual);
  auto t0 = rt::clock()->now();
  auto w0 = rt::clock()->wall_now();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w0.time_since_epoch()).count(), 1'700'000'000);
  EXPECT_EQ(rt::clock()->now(), t0);
  manual->advance(90s);
  EXPECT_EQ(rt::clock()->now() - t0, 90s);
  EXPECT_EQ(rt::clock()->wall_now() - w0, 90s);
  // One day after the epoch, so wall time jumps far backwards here while monotonic time must not
  // move.
  manual->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
  EXPECT_EQ(rt::clock()->wall_now().time_since_epoch(), std::chrono::seconds(86400));
  EXPECT_EQ(rt::clock()->now() - t0, 90s) << "setting wall time leaves monotonic time alone";
  EXPECT_EQ(rt::clock()->time_zone(), "UTC");
  manual->set_time_zone("Europe/Paris");
  EXPECT_EQ(rt::clock()->time_zone(), "Europe/Paris");
}

TEST(Clock, ScopedClockPutsTheSystemClockBack) {
  // The comparisons are between handles, so the very same clock object must come back, not an
  // equal one.
  auto before = rt::clock();
  {
    ScopedClock scoped(std::make_shared<ManualClock>());
    EXPECT_NE(rt::clock(), before);
  }
  EXPECT_EQ(rt::clock(), before);
  auto a = rt::clock()->now();
  // A real sleep shows that the restored clock runs by itself, which a manual one would not.
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(rt::clock()->now(), a);
}

TEST(Clock, SystemTimeZoneComesFromTz) {
  struct Case {
    std::optional<std::string> tz;
    std::string zone;
  };
  std::optional<std::string> saved;
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  if (const char* tz = std::getenv("TZ")) saved = tz;
  // A leading colon, the zoneinfo directory and its "posix/" subdirectory are all stripped, so
  // ":/usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin". An empty TZ means UTC.
  for (const Case& c : {Case{"Europe/Paris", "Europe/Paris"}, Case{":America/New_York", "America/New_York"},
                        Case{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
                        Case{":/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"}, Case{"", "UTC"}}) {
    SCOPED_TRACE(*c.tz);
    ::setenv("TZ", c.tz->c_str(), 1);
    EXPECT_EQ(system_time_zone(), c.zone);
    EXPECT_EQ(SystemClock().time_zone(), c.zone);
  }
  // Unset and empty are different states: an empty TZ selects UTC, so a variable that was not set
  // must be removed again for the tests that follow.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  // With the original environment back the zone depends on the machine, so the check is just that
  // there is one.
  EXPECT_FALSE(system_time_zone().empty());
  EXPECT_EQ(SystemClock("Pacific/Auckland").time_zone(), "Pacific/Auckland");
}

TEST(SleepFor, TrueWhenTheFullTimePassed) {
  CancelToken token;
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleep_for(token, 15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST(SleepFor, FalseWhenCancelledEarly) {
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  EXPECT_FALSE(sleep_for(token, jyr_test::kHang));
  canceller.join();
  EXPECT_FALSE(sleep_for(token, 1h)) << "a cancelled token does not sleep at all";
}

TEST(Deadline, SaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  auto before = Clock::now();
  EXPECT_EQ(deadline_after(Clock::duration::max()), Clock::time_point::max());
  // This is the edge of the range: deadline_after reads the clock no earlier than `before`, so the
  // sum reaches max exactly or would pass it, and both must give max.
  EXPECT_EQ(deadline_after(Clock::time_point::max() - before), Clock::time_point::max());
  // The clock reading inside the call is unknown but lies between `before` and a reading taken
  // afterwards, so the result is checked against both.
  auto in_an_hour = deadline_after(1h);
  EXPECT_GE(in_an_hour, before + 1h);
  EXPECT_LE(in_an_hour, Clock::now() + 1h);
  // Zero and negative durations all give the current time, never a deadline earlier than the call.
  for (Clock::duration past : {Clock::duration::zero(), Clock::duration(-1h), Clock::duration::min()}) {
    auto d = deadline_after(past);
    EXPECT_GE(d, before);
    EXPECT_LE(d, Clock::now());
  }
}

// duration::max() means "no time limit": every wait ends by its event, not at once.
TEST(Deadline, WaitsForTheLongestDurationEndByTheirEvent) {
  // Added to a positive clock reading, this overflows the signed tick count; a wrapped result
  // would lie in the past and end the wait at once.
  constexpr auto kForever = std::chrono::steady_clock::duration::max();
  // Runs `fn` on another thread once the wait under test has (most likely) begun.
  auto later = [](std::function<void()> fn) {
    return std::thread([fn = std::move(fn)] {
      std::this_thread::sleep_for(20ms);
      fn();
    });
  };
  struct Case {
    const char* name;
    // Returns true only if the wait reported its event, so a wait that gives up early counts as a
    // failure even though it returned.
    std::function<bool()> ends_by_its_event;
  };
  std::vector<Case> cases = {
      {"sleep_for",
       [&] {
         CancelToken token;
         auto t = later([token] { token.cancel(); });
         bool full_time = sleep_for(token, kForever);
         t.join();
         // sleep_for returns true for a full sleep, so here the cancelled outcome is the false one
         // and is negated.
         return !full_time;
       }},
      {"CancelToken::wait_for",
       [&] {
         CancelToken token;
         auto t = later([token] { token.cancel(); });
         bool cancelled = token.wait_for(kForever);
         t.join();
         return cancelled;
       }},
      {"Notify::wait_for",
       [&] {
         Notify n;
         auto t = later([&] { n.notify_one(); });
         bool got = n.wait_for(kForever);
         // The thread uses `n` by reference, so it has to be joined before the lambda returns and
         // destroys it.
         t.join();
         return got;
       }},
      {"Notify::wait_for with a token",
       [&] {
         Notify n;
         // The overload taking a token is a case of its own; the watchdog ends the wait if the
         // notification is lost.
         jyr_test::Watchdog dog;
         auto t = later([&] { n.notify_one(); });
         bool got = n.wait_for(kForever, dog.token());
         t.join();
         return got;
       }},
      {"Receiver::recv_for",
       [&] {
         auto ch = channel<int>();
         auto t = later([&] { ch.first.send(1); });
         auto v = ch.second.recv_for(kForever);
         t.join();
         return v == 1;
       }},
      {"Receiver::recv_for with a token",
       [&] {
         auto ch = channel<int>();
         jyr_test::Watchdog dog;
         auto t = later([&] { ch.first.send(1); });
         auto v = ch.second.recv_for(kForever, &dog.token());
         t.join();
         return v == 1;
       }},
      {"BroadcastReceiver::recv_for",
       [&] {
         Broadcast<int> b(1);
         auto rx = b.subscribe();
         auto t = later([&] { b.send(1); });
         auto v = rx.recv_for(kForever);
         t.join();
         return v == BroadcastResult<int>(1);
       }},
      {"OneshotReceiver::recv_for",
       [&] {
         auto os = oneshot<int>();
         auto t = later([&] { os.first.send(1); });
         auto v = os.second.recv_for(kForever);
         t.join();
         return v == 1;
       }},
      {"TaskHandle::join_for",
       [&] {
         // Shared ownership keeps the gate alive until both the task and the notifying thread are
         // done with it. The task's own wait is limited to kHang, so the unlimited join still ends
         // if the notification is lost.
         auto gate = std::make_shared<Notify>();
         auto h = spawn("long join", [gate] { gate->wait_for(jyr_test::kHang); });
         auto t = later([gate] { gate->notify_one(); });
         bool ended = h.join_for(kForever);
         t.join();
         return ended;
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ends_by_its_event());
  }
}
