#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "core/runtime/cancel.hpp"

namespace jyr_core::runtime {

// A wake-up signal with one stored permit. notify_one() hands the permit to a waiting thread
// if there is one, otherwise stores it (several notifies with nobody waiting store one permit).
// A wait takes the stored permit at once or waits for the next notify. Notifying never blocks
// for longer than a short lock.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();

  // Waits for a permit; true when one was taken, false when the token was cancelled first.
  bool wait(const CancelToken& token);
  // Same, giving up after `d`.
  bool wait_for(std::chrono::steady_clock::duration d, const CancelToken& token);
  bool wait_for(std::chrono::steady_clock::duration d);
  // Takes the stored permit if there is one.
  bool try_wait();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool notified = false;
  };
  bool wait_impl(const CancelToken* token, const std::chrono::steady_clock::time_point* deadline);

  std::mutex mu_;
  bool permit_ = false;
  std::list<Waiter*> waiters_;  // oldest first
};

}  // namespace jyr_core::runtime
