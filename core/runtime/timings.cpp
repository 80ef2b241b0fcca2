/*
 * Holds one process-wide set of values that is copied out or swapped under a single mutex.
 */
#include "core/runtime/timings.hpp"

#include <mutex>
#include <utility>

namespace jyr_core::runtime {

namespace {

std::mutex& timings_mutex() {
  static std::mutex m;
  return m;
}

// Hands out a reference to shared state, so callers hold timings_mutex() while they use it.
Timings& current() {
  static Timings t;
  return t;
}

}  // namespace

Timings timings() {
  std::lock_guard g(timings_mutex());
  return current();
}

Timings set_timings(const Timings& t) {
  std::lock_guard g(timings_mutex());
  return std::exchange(current(), t);
}

}  // namespace jyr_core::runtime
