#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace jyr_core::runtime {

class CancelToken;

// Keeps a cancel callback registered; destroying it unregisters the callback
// (and waits for it to finish if it is running on another thread). Because of that wait, never
// destroy a registration while holding a lock that its callback takes.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept;
  CancelRegistration& operator=(CancelRegistration&&) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void reset();

 private:
  friend class CancelToken;
  struct State;
  CancelRegistration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

// A shared cancellation flag. Copies share the flag; cancel happens once.
// A child token is cancelled when its parent is (but not the other way round).
class CancelToken {
 public:
  CancelToken();
  // Copies share the flag. There is deliberately no move: a moved-from token would have no
  // flag at all, so moving copies instead and both tokens stay usable.
  CancelToken(const CancelToken&) = default;
  CancelToken& operator=(const CancelToken&) = default;

  // Cancels this token and its children and runs the registered callbacks on this thread.
  // Do not call it while holding a lock that one of the callbacks takes.
  void cancel() const;
  bool is_cancelled() const;

  // A new token that is cancelled together with this one, and with this one's ancestors: the
  // links hold as long as the child lives, even once this token and those in between are dropped.
  CancelToken child() const;

  // Runs `fn` once when the token is cancelled: at once (on this thread) if it already is,
  // otherwise on the thread that cancels. The callback must not block for long. An exception
  // that escapes it is logged and swallowed.
  [[nodiscard]] CancelRegistration on_cancel(std::function<void()> fn) const;

  // Callbacks registered and not run yet (a child that is still linked counts as one), for
  // diagnostics and tests.
  std::size_t callback_count() const;

  // Waits until cancelled or until the time has passed; true when cancelled.
  // duration::max() waits for the cancel alone.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // Waits until cancelled.
  void wait() const;

  // Waits on `cv` (with `lock` held on entry and exit) until `pred()` holds or the token is cancelled.
  // True when pred() holds on return, under the lock; false only when the token is cancelled and
  // pred() does not hold. The token wakes the wait itself; `cv` must be notified by whoever changes
  // the predicate. The lock is released while the wake-up is registered and unregistered, like
  // during the wait itself, so pred() is checked again once the wake-up is released: another
  // thread may have taken what the wait was woken for.
  template <class Pred>
  bool wait_until_or_cancel(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) const {
    for (;;) {
      if (pred()) return true;
      if (is_cancelled()) return false;
      auto reg = register_wake(lock, cv);
      cv.wait(lock, [&] { return pred() || is_cancelled(); });
      release_wake(lock, reg);
    }
  }

  // Same, with a deadline: false also when the deadline has passed and pred() does not hold.
  template <class Pred>
  bool wait_until_or_cancel(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            std::chrono::steady_clock::time_point deadline, Pred pred) const {
    for (;;) {
      if (pred()) return true;
      if (is_cancelled() || std::chrono::steady_clock::now() >= deadline) return false;
      auto reg = register_wake(lock, cv);
      cv.wait_until(lock, deadline, [&] { return pred() || is_cancelled(); });
      release_wake(lock, reg);
    }
  }

  // Registers a wake-up of `cv` on cancel. The lock is released while registering, so a
  // token that is already cancelled can run the callback at once without deadlocking.
  // The callback takes the lock's mutex: release the registration with release_wake (or with
  // the lock released), never by destroying it while the lock is held.
  CancelRegistration register_wake(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) const {
    std::mutex* m = lock.mutex();
    lock.unlock();
    auto reg = on_cancel([m, &cv] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lock.lock();
    return reg;
  }

  // Unregisters a wake-up made by register_wake. The lock is released meanwhile: a cancel running
  // the wake-up on another thread needs the mutex to finish, and unregistering waits for it.
  static void release_wake(std::unique_lock<std::mutex>& lock, CancelRegistration& reg) {
    lock.unlock();
    reg.reset();
    lock.lock();
  }

  friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace jyr_core::runtime
