#pragma once

// Helpers that keep every wait of the run-time tests bounded.

#include <chrono>
#include <thread>

#include "core/runtime/cancel.hpp"

namespace jyr_test {

using namespace std::chrono_literals;

// The longest any single wait of a test may take before the test counts it as hung.
inline constexpr auto kHang = std::chrono::seconds(10);

// Polls `pred` until it holds or `limit` has passed; returns pred().
template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kHang) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A token that cancels itself after `limit`, so a blocking call under test cannot hang the suite.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::steady_clock::duration limit = kHang)
      : thread_([this, limit] {
          if (!stop_.wait_for(limit)) token_.cancel();
        }) {}
  ~Watchdog() {
    stop_.cancel();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  const jyr_core::runtime::CancelToken& token() const { return token_; }

 private:
  jyr_core::runtime::CancelToken token_;
  jyr_core::runtime::CancelToken stop_;
  std::thread thread_;
};

}  // namespace jyr_test
