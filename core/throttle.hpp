#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::throttle {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic time a throttle runs on: a reading of the clock, and a wait that ends early
// when the token fires (answering true then). Tests put a manual clock here.
struct Clock {
  std::function<Instant()> now;
  std::function<bool(std::chrono::nanoseconds, const runtime::CancelToken&)> sleep;

  // std::chrono::steady_clock, waiting on the token.
  static Clock system();
};

// `n` bytes may be written now; they are already taken from the bucket.
struct Grant {
  std::uint64_t bytes = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};
// Nothing may be written yet; ask again after `duration`. The bucket was not charged.
struct Wait {
  std::chrono::nanoseconds duration{0};
  friend bool operator==(const Wait&, const Wait&) = default;
};
using Take = std::variant<Grant, Wait>;

// Largest grant for one write of a throttled writer.
inline constexpr std::size_t kMaxGrant = 65536;

// A limit in KiB/s as a byte rate (saturating; 0 stays 0 = unlimited).
std::uint64_t rate_from_kib(std::uint64_t kib_per_second);

// A token bucket shared by every transfer of one direction. The rate is in bytes per second,
// 0 meaning unlimited; the bucket holds at most a quarter of a second's worth of tokens.
// Safe for concurrent use: the rate is an atomic, the bucket sits behind a mutex that is
// never held across a wait.
class Throttle {
 public:
  explicit Throttle(Clock clock = Clock::system());
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // Stores a new rate. A changed rate (0 included) empties the bucket and restarts its clock;
  // the same rate again leaves the bucket alone.
  void set_rate(std::uint64_t bytes_per_second);
  std::uint64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // Asks for up to `want` bytes: a grant (already charged) or a wait.
  Take take(std::size_t want);

  // Puts unused tokens back, above the cap if need be (the next take applies the cap again).
  void refund(std::uint64_t bytes);

  const Clock& clock() const { return clock_; }

 private:
  Clock clock_;
  std::atomic<std::uint64_t> rate_{0};
  std::mutex mu_;
  double tokens_ = 0.0;
  Instant last_;
};

// A writer that spends tokens of a throttle for every byte it passes to `inner`, in grants of
// at most 64 KiB, and sleeps on the throttle's clock while the bucket is empty. Without a
// throttle, or while its rate is 0, buffers go to `inner` whole. A cancel during a wait ends
// the write with Cancelled.
class ThrottledWriter final : public fs::ByteWriter {
 public:
  ThrottledWriter(fs::ByteWriter& inner, std::shared_ptr<Throttle> throttle,
                  runtime::CancelToken cancel = runtime::CancelToken());

  Result<void> write_all(std::span<const std::uint8_t> data) override;
  Result<void> flush() override { return inner_.flush(); }

 private:
  fs::ByteWriter& inner_;
  std::shared_ptr<Throttle> throttle_;
  runtime::CancelToken cancel_;
};

// A writer that adds every byte `inner` accepted to a shared counter (read for progress).
class CountingWriter final : public fs::ByteWriter {
 public:
  using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

  CountingWriter(fs::ByteWriter& inner, Counter counter);

  Result<void> write_all(std::span<const std::uint8_t> data) override;
  Result<void> flush() override { return inner_.flush(); }

  const Counter& counter() const { return counter_; }

 private:
  fs::ByteWriter& inner_;
  Counter counter_;
};

}  // namespace jyr_core::throttle
