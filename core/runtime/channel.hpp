#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime/cancel.hpp"
#include "core/runtime/deadline.hpp"

namespace jyr_core::runtime {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  bool full() const { return capacity != 0 && queue.size() >= capacity; }
};
}  // namespace detail

template <class T>
class Receiver;

// The sending end of a channel. Copies are further senders; when the last sender goes away
// (or one calls close()), the receiver sees the end once the queue is drained.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { attach(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { detach(); }

  // Queues a value, waiting for room on a bounded channel. False when the channel is closed,
  // the receiver is gone or the token was cancelled; the value is then dropped.
  bool send(T value, const CancelToken* token = nullptr) {
    if (!st_) return false;
    std::unique_lock lk(st_->mu);
    auto ready = [&] { return st_->closed || !st_->receiver_alive || !st_->full(); };
    if (token) {
      // True means ready() holds now, under the lock; false comes only with a cancel.
      bool woken = token->wait_until_or_cancel(lk, st_->writable, ready);
      if (!woken || token->is_cancelled()) {
        // This sender may have been the one woken for the room that is now free: hand the
        // wake-up on, or another waiting sender would sleep next to free room.
        if (!st_->full()) st_->writable.notify_one();
        return false;
      }
    } else {
      st_->writable.wait(lk, ready);
    }
    if (st_->closed || !st_->receiver_alive) return false;
    st_->queue.push_back(std::move(value));
    st_->readable.notify_one();
    return true;
  }

  // Queues a value only if there is room now.
  bool try_send(T value) {
    if (!st_) return false;
    std::lock_guard lk(st_->mu);
    if (st_->closed || !st_->receiver_alive || st_->full()) return false;
    st_->queue.push_back(std::move(value));
    st_->readable.notify_one();
    return true;
  }

  // Ends the channel for everyone: the receiver drains what is queued, then sees the end.
  void close() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->readable.notify_all();
    st_->writable.notify_all();
  }

  // True when nothing can be sent any more (closed, or the receiver is gone).
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->closed || !st_->receiver_alive;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    // The last reference may go with this sender: the state (and its mutex) must outlive the lock.
    auto st = std::move(st_);
    std::lock_guard lk(st->mu);
    if (--st->senders == 0) st->readable.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end of a channel (one per channel). Dropping it makes further sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // The next value; nothing once the channel has ended and is drained, or when the token was cancelled.
  std::optional<T> recv(const CancelToken* token = nullptr) {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    auto ready = [&] { return !st_->queue.empty() || ended(); };
    if (token) {
      token->wait_until_or_cancel(lk, st_->readable, ready);
      if (st_->queue.empty()) return std::nullopt;
    } else {
      st_->readable.wait(lk, ready);
    }
    return pop();
  }

  // Like recv, but gives up after the time has passed.
  std::optional<T> recv_for(std::chrono::steady_clock::duration d, const CancelToken* token = nullptr) {
    if (!st_) return std::nullopt;
    std::unique_lock lk(st_->mu);
    auto ready = [&] { return !st_->queue.empty() || ended(); };
    auto deadline = deadline_after(d);
    if (token) {
      token->wait_until_or_cancel(lk, st_->readable, deadline, ready);
    } else {
      st_->readable.wait_until(lk, deadline, ready);
    }
    return pop();
  }

  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lk(st_->mu);
    return pop();
  }

  // True once the channel has ended and nothing is left to receive.
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->queue.empty() && ended();
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  bool ended() const { return st_->closed || st_->senders == 0; }
  std::optional<T> pop() {
    if (st_->queue.empty()) return std::nullopt;
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    st_->writable.notify_one();
    return v;
  }
  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->queue);
      st_->writable.notify_all();
    }
    // The queued values are destroyed outside the lock: a value may own a sender of this channel.
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A new channel; capacity 0 makes it unbounded.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity = 0) {
  auto st = std::make_shared<detail::ChannelState<T>>();
  st->capacity = capacity;
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace jyr_core::runtime
