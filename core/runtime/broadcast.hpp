#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/runtime/cancel.hpp"
#include "core/runtime/deadline.hpp"

namespace jyr_core::runtime {

// A receiver fell so far behind that values it had not seen were dropped: `missed` of them.
// It goes on with the oldest value still kept.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// The broadcast has ended and this receiver has seen everything that was sent.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};
// Nothing new yet: the wait was cancelled, timed out, or try_recv found nothing.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

template <class T>
using BroadcastResult = std::variant<T, Lagged, Closed, Empty>;

namespace detail {
template <class T>
struct BroadcastState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> ring;
  std::size_t capacity = 1;
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 0;
  bool closed = false;
};
}  // namespace detail

// One subscription: sees the values sent after it subscribed, in order.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // The next value, Lagged, or Closed; waits for one.
  BroadcastResult<T> recv() {
    if (!st_) return Closed{};
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] { return ready(); });
    return take();
  }
  // Same; Empty when the token is cancelled first.
  BroadcastResult<T> recv(const CancelToken& token) {
    if (!st_) return Closed{};
    std::unique_lock lk(st_->mu);
    token.wait_until_or_cancel(lk, st_->cv, [&] { return ready(); });
    return take();
  }
  // Same; Empty when nothing came within `d` or the token is cancelled first.
  BroadcastResult<T> recv_for(std::chrono::steady_clock::duration d, const CancelToken& token = CancelToken()) {
    if (!st_) return Closed{};
    std::unique_lock lk(st_->mu);
    token.wait_until_or_cancel(lk, st_->cv, deadline_after(d), [&] { return ready(); });
    return take();
  }
  // Without waiting.
  BroadcastResult<T> try_recv() {
    if (!st_) return Closed{};
    std::lock_guard lk(st_->mu);
    return take();
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, std::uint64_t next)
      : st_(std::move(st)), next_(next) {}

  bool ready() const { return next_ < st_->tail || st_->closed; }

  BroadcastResult<T> take() {
    if (next_ < st_->head) {
      std::uint64_t missed = st_->head - next_;
      next_ = st_->head;
      return Lagged{missed};
    }
    if (next_ < st_->tail) {
      BroadcastResult<T> r(std::in_place_index<0>, st_->ring[next_ - st_->head]);
      ++next_;
      return r;
    }
    if (st_->closed) return Closed{};
    return Empty{};
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
};

// The sending side of a broadcast that keeps the last `capacity` values for its receivers.
// Sending never blocks: a full ring drops its oldest value, and receivers that had not seen it
// get Lagged. Copies share the broadcast; close() or dropping the last copy ends it, and
// receivers see Closed after the values they have not seen yet.
template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>()) {
    st_->capacity = capacity == 0 ? 1 : capacity;
    st_->senders = 1;
  }
  Broadcast(const Broadcast& o) : st_(o.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  Broadcast& operator=(const Broadcast& o) {
    Broadcast copy(o);
    std::swap(st_, copy.st_);
    return *this;
  }
  // No move: a moved-from broadcast would have nothing to send to.
  ~Broadcast() {
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) {
      st_->closed = true;
      st_->cv.notify_all();
    }
  }

  // Hands the value to every receiver; false when the broadcast is closed.
  bool send(T value) {
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(st_->mu);
    if (st_->closed) return false;
    if (st_->ring.size() == st_->capacity) {
      dropped.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
      ++st_->head;
    }
    st_->ring.push_back(std::move(value));
    ++st_->tail;
    st_->cv.notify_all();
    return true;
  }

  void close() {
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }

  // A receiver of the values sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    return BroadcastReceiver<T>(st_, st_->tail);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

}  // namespace jyr_core::runtime
