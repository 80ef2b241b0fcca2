#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "core/runtime/clock.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/timings.hpp"
#include "tests/core/runtime/bounded.hpp"

using namespace jyr_core::runtime;
namespace rt = jyr_core::runtime;  // rt::clock(), not the C library's clock()
using namespace std::chrono_literals;

TEST(Timings, DefaultsAreTheDesignsValues) {
  Timings t;
  EXPECT_EQ(t.task_idle_retire, 10s);
  EXPECT_EQ(t.secret_call_deadline, 10s);
  EXPECT_EQ(t.store_busy_timeout, 5000ms);
  EXPECT_EQ(t.engine_tick, 1s);
  EXPECT_EQ(t.retry_base_delay, 2s);
  EXPECT_EQ(t.remote_host_reconcile, 30s);
  EXPECT_EQ(t.log_coalesce, 100ms);
}

TEST(Timings, TestsCanOverrideTheProcessWideValues) {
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
  auto manual = std::make_shared<ManualClock>();
  ScopedClock scoped(manual);
  auto t0 = rt::clock()->now();
  auto w0 = rt::clock()->wall_now();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w0.time_since_epoch()).count(), 1'700'000'000);
  EXPECT_EQ(rt::clock()->now(), t0);
  manual->advance(90s);
  EXPECT_EQ(rt::clock()->now() - t0, 90s);
  EXPECT_EQ(rt::clock()->wall_now() - w0, 90s);
  manual->set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
  EXPECT_EQ(rt::clock()->wall_now().time_since_epoch(), std::chrono::seconds(86400));
  EXPECT_EQ(rt::clock()->now() - t0, 90s) << "setting wall time leaves monotonic time alone";
  EXPECT_EQ(rt::clock()->time_zone(), "UTC");
  manual->set_time_zone("Europe/Paris");
  EXPECT_EQ(rt::clock()->time_zone(), "Europe/Paris");
}

TEST(Clock, ScopedClockPutsTheSystemClockBack) {
  auto before = rt::clock();
  {
    ScopedClock scoped(std::make_shared<ManualClock>());
    EXPECT_NE(rt::clock(), before);
  }
  EXPECT_EQ(rt::clock(), before);
  auto a = rt::clock()->now();
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(rt::clock()->now(), a);
}

TEST(Clock, SystemTimeZoneComesFromTz) {
  struct Case {
    std::optional<std::string> tz;
    std::string zone;
  };
  std::optional<std::string> saved;
  if (const char* tz = std::getenv("TZ")) saved = tz;
  for (const Case& c : {Case{"Europe/Paris", "Europe/Paris"}, Case{":America/New_York", "America/New_York"},
                        Case{"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
                        Case{":/usr/share/zoneinfo/posix/Europe/Berlin", "Europe/Berlin"}, Case{"", "UTC"}}) {
    SCOPED_TRACE(*c.tz);
    ::setenv("TZ", c.tz->c_str(), 1);
    EXPECT_EQ(system_time_zone(), c.zone);
    EXPECT_EQ(SystemClock().time_zone(), c.zone);
  }
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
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
