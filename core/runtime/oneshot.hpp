#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/cancel.hpp"
#include "core/runtime/deadline.hpp"

namespace jyr_core::runtime {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_done = false;  // sent, or gone without a value
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value to the one receiver. Dropping it without sending ends the receiver's wait
// with no value.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      finish();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { finish(); }

  // Delivers the value; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    auto st = std::move(st_);
    if (!st) return false;
    std::lock_guard lk(st->mu);
    st->sender_done = true;
    st->cv.notify_all();
    if (st->receiver_gone) return false;
    st->value.emplace(std::move(value));
    return true;
  }

  // True when the receiver is gone (or this sender has sent).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  void finish() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lk(st->mu);
    st->sender_done = true;
    st->cv.notify_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

// Receives the one value. Every form gives nothing when the sender went away without a value;
// the waiting forms also give nothing when the token is cancelled or the time is up.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  std::optional<T> recv() {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return st_->sender_done; });
    return take();
  }
  std::optional<T> recv(const CancelToken& token) {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    token.wait_until_or_cancel(lk, st_->cv, [&] { return st_->sender_done; });
    return take();
  }
  std::optional<T> recv_for(std::chrono::steady_clock::duration d, const CancelToken& token = CancelToken()) {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    token.wait_until_or_cancel(lk, st_->cv, deadline_after(d), [&] { return st_->sender_done; });
    return take();
  }
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return take();
  }

  // True once the sender has sent or gone away (a value may still wait to be taken).
  bool is_ready() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->sender_done;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  std::optional<T> take() {
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }
  void release() {
    auto st = std::move(st_);
    if (!st) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(st->mu);
    st->receiver_gone = true;
    dropped = std::move(st->value);
    st->value.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
using Oneshot = std::pair<OneshotSender<T>, OneshotReceiver<T>>;

// A new one-value channel.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace jyr_core::runtime
