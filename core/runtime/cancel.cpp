#include "core/runtime/cancel.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/runtime/deadline.hpp"

namespace jyr_core::runtime {

namespace {

void run_callback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    JYR_ERROR("jyr_core::runtime", "cancel callback failed: {}", e.what());
  } catch (...) {
    JYR_ERROR("jyr_core::runtime", "cancel callback failed: unknown exception");
  }
}

}  // namespace

struct CancelToken::State : std::enable_shared_from_this<CancelToken::State> {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // The callback running right now on the cancelling thread, so that unregistering can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  std::condition_variable done_cv;
  // A child keeps its parent's state, so that the links up to the root stay while any descendant
  // lives, whichever tokens in between are dropped. The parent only holds a weak link back, so a
  // child that goes away unregisters from its parent (the link goes first, while the parent's
  // state is surely alive).
  std::shared_ptr<State> parent;
  CancelRegistration parent_link;
};

struct CancelRegistration::State {
  std::weak_ptr<CancelToken::State> token;
};

CancelRegistration::CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (!state_ || id_ == 0) {
    state_.reset();
    return;
  }
  if (auto tok = state_->token.lock()) {
    std::unique_lock lk(tok->mu);
    tok->callbacks.erase(id_);
    // If the callback is running on another thread, wait until it has returned.
    if (tok->running_id == id_ && tok->running_thread != std::this_thread::get_id()) {
      tok->done_cv.wait(lk, [&] { return tok->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  // A callback may drop the last copy of this token (and `this` with it): keep the state here.
  std::shared_ptr<State> st = state_;
  std::unique_lock lk(st->mu);
  if (st->cancelled.exchange(true)) return;
  st->cv.notify_all();
  // Callbacks run in registration order, outside the lock, one at a time.
  while (!st->callbacks.empty()) {
    auto it = st->callbacks.begin();
    auto id = it->first;
    auto fn = std::move(it->second);
    st->callbacks.erase(it);
    st->running_id = id;
    st->running_thread = std::this_thread::get_id();
    lk.unlock();
    run_callback(fn);
    // The callback's captures go before unregistering may return.
    fn = nullptr;
    lk.lock();
    st->running_id = 0;
    st->done_cv.notify_all();
  }
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

CancelToken CancelToken::child() const {
  CancelToken c;
  c.state_->parent = state_;
  std::weak_ptr<State> weak_child = c.state_;
  c.state_->parent_link = on_cancel([weak_child] {
    if (auto s = weak_child.lock()) CancelToken(s).cancel();
  });
  return c;
}

CancelRegistration CancelToken::on_cancel(std::function<void()> fn) const {
  std::unique_lock lk(state_->mu);
  if (state_->cancelled.load()) {
    lk.unlock();
    run_callback(fn);
    return {};
  }
  auto id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  auto rs = std::make_shared<CancelRegistration::State>();
  rs->token = state_;
  return CancelRegistration(std::move(rs), id);
}

std::size_t CancelToken::callback_count() const {
  std::lock_guard g(state_->mu);
  return state_->callbacks.size();
}

bool CancelToken::wait_for(std::chrono::steady_clock::duration d) const {
  auto deadline = deadline_after(d);
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->cancelled.load(); });
}

void CancelToken::wait() const {
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->cancelled.load(); });
}

}  // namespace jyr_core::runtime
