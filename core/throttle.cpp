#include "core/throttle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace jyr_core::throttle {

namespace {

constexpr double kMinWaitSeconds = 0.001;
constexpr double kMaxWaitSeconds = 0.25;

// Seconds between two readings; 0 when the clock reads earlier than before.
double seconds_between(Instant from, Instant to) {
  if (to <= from) return 0.0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  return static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

// Seconds as a duration, rounded to the nearest nanosecond with ties to the even count.
std::chrono::nanoseconds to_nanoseconds(double seconds) {
  long double ns = std::nearbyint(static_cast<long double>(seconds) * 1e9L);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

}  // namespace

Clock Clock::system() {
  return Clock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::nanoseconds d, const runtime::CancelToken& cancel) {
        return cancel.wait_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
      },
  };
}

std::uint64_t rate_from_kib(std::uint64_t kib_per_second) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (kib_per_second > kMax / 1024) return kMax;
  return kib_per_second * 1024;
}

Throttle::Throttle(Clock clock) : clock_(std::move(clock)), last_(clock_.now()) {}

void Throttle::set_rate(std::uint64_t bytes_per_second) {
  std::uint64_t old = rate_.exchange(bytes_per_second);
  if (old == bytes_per_second) return;
  Instant now = clock_.now();
  std::lock_guard lock(mu_);
  tokens_ = 0.0;
  last_ = now;
}

Take Throttle::take(std::size_t want) {
  std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return Grant{want};

  std::lock_guard lock(mu_);
  Instant now = clock_.now();
  double elapsed = seconds_between(last_, now);
  double r = static_cast<double>(rate);
  // A quarter of a second's worth. Rates below 4 B/s would give a cap under one token and
  // never grant anything; one token keeps them moving at their rate.
  double cap = std::max(0.25 * r, 1.0);
  tokens_ = std::min(tokens_ + elapsed * r, cap);
  last_ = now;

  if (tokens_ >= 1.0) {
    std::uint64_t whole = static_cast<std::uint64_t>(tokens_);
    std::uint64_t n = std::min<std::uint64_t>(want, whole);
    tokens_ -= static_cast<double>(n);
    return Grant{n};
  }
  double need = std::max(std::min(cap, static_cast<double>(want)), 1.0);
  double wait = (need - tokens_) / r;
  wait = std::clamp(wait, kMinWaitSeconds, kMaxWaitSeconds);
  return Wait{to_nanoseconds(wait)};
}

void Throttle::refund(std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mu_);
  tokens_ += static_cast<double>(bytes);
}

ThrottledWriter::ThrottledWriter(fs::ByteWriter& inner, std::shared_ptr<Throttle> throttle,
                                 runtime::CancelToken cancel)
    : inner_(inner), throttle_(std::move(throttle)), cancel_(std::move(cancel)) {}

Result<void> ThrottledWriter::write_all(std::span<const std::uint8_t> data) {
  // An empty write has nothing to charge.
  if (data.empty()) return inner_.write_all(data);
  auto rest = data;
  while (!rest.empty()) {
    // The rate is read afresh on every pass, so a change applies from the next grant.
    if (!throttle_ || throttle_->rate() == 0) return inner_.write_all(rest);
    Take answer = throttle_->take(std::min(rest.size(), kMaxGrant));
    if (const auto* wait = std::get_if<Wait>(&answer)) {
      if (throttle_->clock().sleep(wait->duration, cancel_)) return fail(CoreError::cancelled());
      continue;
    }
    auto n = static_cast<std::size_t>(std::get<Grant>(answer).bytes);
    auto written = inner_.write_all(rest.first(n));
    if (!written) {
      // Nothing of the grant counts as sent when the inner writer failed.
      throttle_->refund(n);
      return written;
    }
    rest = rest.subspan(n);
  }
  return {};
}

CountingWriter::CountingWriter(fs::ByteWriter& inner, Counter counter)
    : inner_(inner), counter_(std::move(counter)) {}

Result<void> CountingWriter::write_all(std::span<const std::uint8_t> data) {
  auto written = inner_.write_all(data);
  if (written && counter_) counter_->fetch_add(data.size(), std::memory_order_relaxed);
  return written;
}

}  // namespace jyr_core::throttle
