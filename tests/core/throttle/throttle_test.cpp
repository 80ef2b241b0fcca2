/*
 * Checks a token-bucket rate limiter and the byte writers stacked on it, nearly all in virtual
 * time. A throttle reads the time and sleeps through a Clock made of two callbacks; here they lead
 * to a manual clock, so a wait moves a number forward instead of blocking. take answers with a
 * grant of bytes or with a wait, and the throttled writer repeats it until its buffer has gone, in
 * granted slices, to a recording inner writer. Tests set the rate before they advance the time,
 * because a changed rate empties the bucket.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/throttle.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::Result;
using jyr_core::fail;
using jyr_core::throttle::Clock;
using jyr_core::throttle::CountingWriter;
using jyr_core::throttle::Grant;
using jyr_core::throttle::Instant;
using jyr_core::throttle::Take;
using jyr_core::throttle::Throttle;
using jyr_core::throttle::ThrottledWriter;
using jyr_core::throttle::Wait;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Time that moves only when a test (or a writer's sleep) moves it.
struct ManualClock {
  // Atomic because the concurrent test reads it from eight threads through the throttle. sleeps
  // and on_sleep are plain members, so only one thread at a time may sleep on this clock. The
  // start value of 1 s is the zero point that VerySlowRatesStillMove measures from.
  std::atomic<std::int64_t> ns{1'000'000'000};
  std::vector<std::chrono::nanoseconds> sleeps;
  std::function<void()> on_sleep;  // runs inside each sleep, after time moved on
  bool cancel_on_sleep = false;

  Instant now() const { return Instant(std::chrono::nanoseconds(ns.load())); }
  void advance(std::chrono::nanoseconds d) { ns += d.count(); }

  // Both callbacks capture this, so the ManualClock must stay at its address for as long as a
  // throttle built from it is used.
  Clock clock() {
    return Clock{[this] { return now(); },
                 [this](std::chrono::nanoseconds d, const jyr_core::runtime::CancelToken&) {
                   sleeps.push_back(d);
                   advance(d);
                   if (on_sleep) on_sleep();
                   // True reports a cancelled wait, which makes write_all end with Cancelled.
                   return cancel_on_sleep;
                 }};
  }
};

// Keeps every buffer it is handed; can be told to fail.
struct RecordingWriter : jyr_core::fs::ByteWriter {
  // One entry for each successful call, so a test sees how the data was split and not just that it
  // arrived.
  std::vector<std::size_t> writes;
  std::vector<std::uint8_t> bytes;
  int flushes = 0;
  bool failing = false;

  Result<void> write_all(std::span<const std::uint8_t> data) override {
    if (failing) return fail(CoreError::io(jyr_core::IoKind::BrokenPipe, "pipe closed"));
    writes.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
};

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The cast wraps at 256: byte 36 is 255, byte 37 is 262 - 256 = 6. Neighbours always differ, so
  // a lost or doubled byte shifts the rest and shows in a comparison.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// The wrong alternative fails the test without ending it; 0 is returned then, because std::get
// would throw.
std::uint64_t granted(const Take& t) {
  EXPECT_TRUE(std::holds_alternative<Grant>(t));
  return std::holds_alternative<Grant>(t) ? std::get<Grant>(t).bytes : 0;
}

std::chrono::nanoseconds waited(const Take& t) {
  EXPECT_TRUE(std::holds_alternative<Wait>(t));
  return std::holds_alternative<Wait>(t) ? std::get<Wait>(t).duration : 0ns;
}

class ThrottleTest : public ::testing::Test {
 protected:
  // Must be declared before throttle, whose initializer calls time.clock(): members are built in
  // this order and destroyed in reverse.
  ManualClock time;
  std::shared_ptr<Throttle> throttle = std::make_shared<Throttle>(time.clock());
};

TEST_F(ThrottleTest, UnlimitedGrantsWhatIsAskedAndPassesBuffersWhole) {
  EXPECT_EQ(throttle->rate(), 0u);
  EXPECT_EQ(granted(throttle->take(5)), 5u);
  EXPECT_EQ(granted(throttle->take(std::size_t{1} << 40)), std::uint64_t{1} << 40);

  RecordingWriter inner;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(kMiB);
  ASSERT_TRUE(writer.write_all(data));
  EXPECT_EQ(inner.writes, std::vector<std::size_t>{kMiB});
  EXPECT_TRUE(time.sleeps.empty());
}

TEST_F(ThrottleTest, WriterWithoutThrottlePassesThrough) {
  RecordingWriter inner;
  ThrottledWriter writer(inner, nullptr);
  auto data = pattern(200000);
  ASSERT_TRUE(writer.write_all(data));
  EXPECT_EQ(inner.writes, std::vector<std::size_t>{200000});
}

TEST_F(ThrottleTest, FirstTakeAtOneMebibytePerSecondWaitsForSixtyFourKibibytes) {
  throttle->set_rate(kMiB);
  // From an empty bucket, 65536 / 1048576 s = 62.5 ms. A wait hands out nothing, so the same
  // request is made again once the time has passed.
  EXPECT_EQ(waited(throttle->take(65536)), 62'500'000ns);
  time.advance(62'500'000ns);
  EXPECT_EQ(granted(throttle->take(65536)), 65536u);
  // The bucket is empty again.
  EXPECT_TRUE(std::holds_alternative<Wait>(throttle->take(1)));
}

TEST_F(ThrottleTest, SlowRateCapsAtAQuarterSecondAndWaitsAtMostAQuarterSecond) {
  throttle->set_rate(1024);
  // A quarter second at 1024 bytes/s is 256 tokens, so 65536 can never be on hand at once. The
  // answer is 256 / 1024 s and not 64 s.
  EXPECT_EQ(waited(throttle->take(65536)), 250ms);
  time.advance(10s);  // long idle: still only a quarter second's worth
  EXPECT_EQ(granted(throttle->take(65536)), 256u);
}

TEST_F(ThrottleTest, WaitsAreClampedToOneMillisecondAtLeast) {
  throttle->set_rate(kMiB);
  // (1 - 0) / 1 MiB/s is about 1 us: answered as 1 ms.
  EXPECT_EQ(waited(throttle->take(1)), 1ms);
}

TEST_F(ThrottleTest, LessThanOneTokenGrantsNothingAndWaitsForTheRest) {
  throttle->set_rate(10);  // cap 2.5 tokens
  time.advance(90ms);      // 0.9 tokens
  auto d = waited(throttle->take(1));
  // (1 - 0.9) / 10 s = 10 ms.
  EXPECT_NEAR(static_cast<double>(d.count()), 10'000'000.0, 2.0);
  // 0.9 + 0.11 = 1.01 tokens, and a grant is in whole bytes.
  time.advance(11ms);
  EXPECT_EQ(granted(throttle->take(1)), 1u);
}

TEST_F(ThrottleTest, TakeOfZero) {
  throttle->set_rate(kMiB);
  // Less than one token: a wait as for one byte.
  EXPECT_EQ(waited(throttle->take(0)), 1ms);
  // 1 ms brings about 1048 tokens, which passes the one-token minimum; the grant is then no more
  // than the 0 asked for.
  time.advance(1ms);
  EXPECT_EQ(granted(throttle->take(0)), 0u);
}

TEST_F(ThrottleTest, SameRateKeepsTheBucketAndItsClock) {
  throttle->set_rate(kMiB);
  time.advance(100ms);  // about 104857 tokens, not yet collected
  // If this call reset the bucket or its time stamp, the 100 ms would be lost and the take below
  // would be told to wait.
  throttle->set_rate(kMiB);
  EXPECT_EQ(granted(throttle->take(65536)), 65536u);
}

TEST_F(ThrottleTest, ChangedRateEmptiesTheBucket) {
  struct Case {
    std::uint64_t next;
  };
  for (Case c : {Case{2 * kMiB}, Case{0}}) {
    SCOPED_TRACE(c.next);
    throttle->set_rate(kMiB);
    time.advance(250ms);
    EXPECT_EQ(granted(throttle->take(1)), 1u);  // tokens are there
    throttle->set_rate(c.next);
    throttle->set_rate(kMiB);  // back to the old rate: a change again
    EXPECT_TRUE(std::holds_alternative<Wait>(throttle->take(1)));
    throttle->set_rate(0);
  }
}

TEST_F(ThrottleTest, ClockReadingEarlierCountsAsNoTimeAndKeepsTokens) {
  throttle->set_rate(kMiB);
  time.advance(100ms);
  EXPECT_EQ(granted(throttle->take(1000)), 1000u);
  time.advance(-50ms);
  // About 103857 tokens remain; none taken away.
  EXPECT_EQ(granted(throttle->take(65536)), 65536u);
  // 104857.6 tokens less 1000 and 65536 leave 38321.6. A request larger than the rest gets the
  // whole bytes that are there, not a wait.
  EXPECT_EQ(granted(throttle->take(65536)), 38321u);
}

TEST_F(ThrottleTest, VerySlowRatesStillMove) {
  // A quarter second at 1 byte/s is only 0.25 tokens. The bucket must still be able to hold one
  // whole token, or no byte would ever be granted and write_all would not end.
  throttle->set_rate(1);
  RecordingWriter inner;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(3);
  ASSERT_TRUE(writer.write_all(data));
  EXPECT_EQ(inner.bytes, data);
  EXPECT_GE(time.now() - Instant(1s), 3s);
}

TEST_F(ThrottleTest, WriterSplitsIntoGrantsAndSpendsTheRightVirtualTime) {
  throttle->set_rate(kMiB);
  RecordingWriter inner;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(300 * 1024);
  auto start = time.now();
  ASSERT_TRUE(writer.write_all(data));
  EXPECT_EQ(inner.bytes, data);
  for (auto n : inner.writes) EXPECT_LE(n, 65536u);
  // 300 KiB at 1 MiB/s needs 0.29296875 s of clock; the waits overshoot by little.
  auto spent = time.now() - start;
  EXPECT_GE(spent, 292'968'750ns);
  EXPECT_LE(spent, 292'968'750ns + 10ms);
  for (auto d : time.sleeps) {
    EXPECT_GE(d, 1ms);
    EXPECT_LE(d, 250ms);
  }
}

TEST_F(ThrottleTest, RateChangeAppliesFromTheNextGrant) {
  throttle->set_rate(1024);
  // Runs inside the writer's wait, while write_all is under way. The writer has to ask take again
  // after the sleep for the new rate to count.
  time.on_sleep = [&] { throttle->set_rate(0); };
  RecordingWriter inner;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(100000);
  ASSERT_TRUE(writer.write_all(data));
  // After the first wait the limit was lifted: the whole buffer went in one write.
  EXPECT_EQ(inner.writes, std::vector<std::size_t>{100000});
  EXPECT_EQ(time.sleeps.size(), 1u);
}

TEST_F(ThrottleTest, FailedInnerWriteRefundsTheWholeGrant) {
  throttle->set_rate(kMiB);
  time.advance(250ms);  // full bucket: 262144 tokens
  RecordingWriter inner;
  inner.failing = true;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(65536);
  // The writer takes 65536 tokens before the inner write fails. Without the refund, the fourth
  // take below would find the bucket empty.
  auto result = writer.write_all(data);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().io_error().kind, jyr_core::IoKind::BrokenPipe);
  // All 262144 tokens are still there.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(granted(throttle->take(65536)), 65536u);
  EXPECT_TRUE(std::holds_alternative<Wait>(throttle->take(1)));
}

TEST_F(ThrottleTest, CancelDuringAWaitEndsTheWrite) {
  throttle->set_rate(1024);
  // The bucket is empty right after set_rate, so write_all has to wait before its first byte; that
  // is why inner must see no write.
  time.cancel_on_sleep = true;
  RecordingWriter inner;
  ThrottledWriter writer(inner, throttle);
  auto data = pattern(1000);
  auto result = writer.write_all(data);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(CoreError::Kind::Cancelled));
  EXPECT_TRUE(inner.writes.empty());
}

TEST_F(ThrottleTest, SystemClockWaitEndsOnCancel) {
  auto clock = Clock::system();
  jyr_core::runtime::CancelToken cancel;
  // Cancelled beforehand: the real clock's sleep must return early with true, or the test would
  // block for an hour.
  cancel.cancel();
  EXPECT_TRUE(clock.sleep(std::chrono::hours(1), cancel));
}

TEST_F(ThrottleTest, ConcurrentTakersNeverGetMoreThanTheBucketHolds) {
  throttle->set_rate(kMiB);
  time.advance(1s);  // the time stands still from here: exactly 262144 tokens to share
  std::atomic<std::uint64_t> total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        // 262144 is not a multiple of 100: 2621 full grants leave 44, which one thread gets as a
        // partial grant. As the time stands still, a wait means the bucket is used up, so the
        // thread can end.
        Take answer = throttle->take(100);
        if (std::holds_alternative<Wait>(answer)) return;
        total += std::get<Grant>(answer).bytes;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(total.load(), 262144u);
}

TEST(CountingWriter, CountsOnlyWhatTheInnerWriterTook) {
  RecordingWriter inner;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountingWriter writer(inner, counter);
  auto data = pattern(1234);
  ASSERT_TRUE(writer.write_all(data));
  ASSERT_TRUE(writer.write_all(std::span(data).first(10)));
  EXPECT_EQ(counter->load(), 1244u);

  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(counter->load(), 1244u);

  inner.failing = true;
  EXPECT_FALSE(writer.write_all(data));
  EXPECT_EQ(counter->load(), 1244u);
}

TEST(CountingWriter, StacksBehindAThrottledWriter) {
  ManualClock time;
  auto throttle = std::make_shared<Throttle>(time.clock());
  // At 64 KiB/s the bucket holds 16384 tokens, so 50000 bytes need at least four grants and the
  // counter has to add up the slices.
  throttle->set_rate(64 * 1024);
  RecordingWriter pipe;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  CountingWriter counting(pipe, counter);
  ThrottledWriter outer(counting, throttle);
  auto data = pattern(50000);
  ASSERT_TRUE(outer.write_all(data));
  EXPECT_EQ(counter->load(), 50000u);
  EXPECT_EQ(pipe.bytes, data);
}

TEST(RateFromKib, MultipliesAndSaturates) {
  EXPECT_EQ(jyr_core::throttle::rate_from_kib(0), 0u);
  EXPECT_EQ(jyr_core::throttle::rate_from_kib(512), 524288u);
  // Times 1024 this is about 1.024 times the 64-bit maximum. The result must stop at the maximum,
  // since wrapping round would give a far lower rate.
  EXPECT_EQ(jyr_core::throttle::rate_from_kib(UINT64_MAX / 1000), UINT64_MAX);
}

}  // namespace
