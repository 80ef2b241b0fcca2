#include "core/runtime/notify.hpp"

#include <utility>

#include "core/runtime/deadline.hpp"

namespace jyr_core::runtime {

void Notify::notify_one() {
  std::lock_guard g(mu_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->notified = true;
  w->cv.notify_one();
}

bool Notify::try_wait() {
  std::lock_guard g(mu_);
  return std::exchange(permit_, false);
}

bool Notify::wait(const CancelToken& token) { return wait_impl(&token, nullptr); }

bool Notify::wait_for(std::chrono::steady_clock::duration d, const CancelToken& token) {
  auto deadline = deadline_after(d);
  return wait_impl(&token, &deadline);
}

bool Notify::wait_for(std::chrono::steady_clock::duration d) {
  auto deadline = deadline_after(d);
  return wait_impl(nullptr, &deadline);
}

bool Notify::wait_impl(const CancelToken* token, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lk(mu_);
  if (std::exchange(permit_, false)) return true;
  if (token && token->is_cancelled()) return false;
  Waiter self;
  auto pos = waiters_.insert(waiters_.end(), &self);
  auto notified = [&] { return self.notified; };
  if (token && deadline) {
    token->wait_until_or_cancel(lk, self.cv, *deadline, notified);
  } else if (token) {
    token->wait_until_or_cancel(lk, self.cv, notified);
  } else {
    self.cv.wait_until(lk, *deadline, notified);
  }
  // A notify that reached this waiter is kept even if the wait ended for another reason;
  // otherwise the waiter leaves the queue and the permit goes to whoever is next.
  if (!self.notified) waiters_.erase(pos);
  return self.notified;
}

}  // namespace jyr_core::runtime
