#pragma once

#include <chrono>

namespace jyr_core::runtime {

// The monotonic time `d` from now, for waits with a time-out. A wait "for ever" is written as
// duration::max(), so the sum saturates at time_point::max() instead of overflowing; a `d` of
// zero or less gives now. Wait on a condition variable with wait_until and this deadline, never
// with wait_for(d), which adds `d` to the clock itself.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration d) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  if (d <= Clock::duration::zero()) return now;
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

}  // namespace jyr_core::runtime
