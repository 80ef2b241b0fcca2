#include "core/runtime/task.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "core/runtime/deadline.hpp"
#include "core/runtime/timings.hpp"

namespace jyr_core::runtime {

namespace detail {

struct TaskState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void finish() {
    std::lock_guard g(mu);
    done = true;
    cv.notify_all();
  }
};

}  // namespace detail

namespace {

struct Job {
  std::string name;
  std::function<void()> fn;
  std::shared_ptr<detail::TaskState> state;
};

class Pool {
 public:
  // Hands the job to an idle thread or to a new thread of its own. When no thread is idle and
  // none can be started, the job is not queued: a queued job waits for a busy thread to come
  // free, and the busy threads may all be waiting for it. It is left in `job` instead and the
  // caller learns of the failure (false).
  bool submit(Job& job) {
    std::unique_lock lk(mu_);
    // Every queued job needs an idle thread of its own that will look at the queue before it
    // sleeps or retires; without one, a new thread takes the job directly.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(job));
      cv_.notify_one();
      return true;
    }
    auto holder = std::make_shared<Job>(std::move(job));
    ++threads_;
    try {
      std::thread([this, holder] { worker(std::move(*holder)); }).detach();
      return true;
    } catch (const std::exception& e) {
      --threads_;
      lk.unlock();
      job = std::move(*holder);
      JYR_ERROR("jyr_core::runtime", "cannot start a thread for task {}: {}", job.name, e.what());
      return false;
    }
  }

  void set_init(std::function<void()> init) {
    std::lock_guard g(mu_);
    init_ = std::make_shared<const std::function<void()>>(std::move(init));
    init_generation_.fetch_add(1, std::memory_order_release);
  }

  PoolStats stats() {
    std::lock_guard g(mu_);
    return {threads_, idle_};
  }

 private:
  void worker(Job job) {
    std::uint64_t applied = 0;
    std::unique_lock lk(mu_);
    for (;;) {
      lk.unlock();
      run_init(applied);
      run(job);
      auto state = std::move(job.state);
      job = {};
      lk.lock();
      // Counted idle before the joiner wakes, so a task spawned right after a join reuses this thread.
      ++idle_;
      if (state) state->finish();
      state.reset();
      auto retire = deadline_after(timings().task_idle_retire);
      bool got = cv_.wait_until(lk, retire, [&] { return !queue_.empty(); });
      --idle_;
      if (!got) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    --threads_;
  }

  void run_init(std::uint64_t& applied) {
    auto gen = init_generation_.load(std::memory_order_acquire);
    if (gen == applied) return;
    std::shared_ptr<const std::function<void()>> init;
    {
      std::lock_guard g(mu_);
      init = init_;
      gen = init_generation_.load(std::memory_order_relaxed);
    }
    applied = gen;
    if (!init || !*init) return;
    try {
      (*init)();
    } catch (const std::exception& e) {
      JYR_ERROR("jyr_core::runtime", "thread set-up failed: {}", e.what());
    } catch (...) {
      JYR_ERROR("jyr_core::runtime", "thread set-up failed: unknown exception");
    }
  }

  static void run(Job& job) {
    try {
      job.fn();
    } catch (const std::exception& e) {
      JYR_ERROR("jyr_core::runtime", "task {} failed: {}", job.name, e.what());
    } catch (...) {
      JYR_ERROR("jyr_core::runtime", "task {} failed: unknown exception", job.name);
    }
    // The captures go now, on the task's thread, before a joiner is let go.
    try {
      job.fn = nullptr;
    } catch (...) {
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::shared_ptr<const std::function<void()>> init_;
  std::atomic<std::uint64_t> init_generation_{0};
};

// Never destroyed: detached pool threads may still run while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void TaskHandle::join() {
  if (!state_) return;
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

bool TaskHandle::join_for(std::chrono::steady_clock::duration d) {
  if (!state_) return true;
  auto deadline = deadline_after(d);
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->done; });
}

bool TaskHandle::is_finished() const {
  if (!state_) return true;
  std::lock_guard g(state_->mu);
  return state_->done;
}

TaskHandle spawn(std::string name, std::function<void()> fn) {
  auto state = std::make_shared<detail::TaskState>();
  Job job{std::move(name), std::move(fn), state};
  if (!pool().submit(job)) {
    // Not started: the function and its captures go here, on the caller's thread.
    job = {};
    return TaskHandle();
  }
  return TaskHandle(std::move(state));
}

void set_thread_init(std::function<void()> init) { pool().set_init(std::move(init)); }

PoolStats pool_stats() { return pool().stats(); }

}  // namespace jyr_core::runtime
