#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace jyr_core::runtime {

namespace detail {
struct TaskState;
}

// The handle of a spawned task. join() waits for the task to end; dropping the handle
// detaches the task, which runs on regardless.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&&) noexcept = default;
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() = default;

  // Waits until the task has ended and its function (with everything it captured) is destroyed.
  // A task must not join itself.
  void join();
  // Same, giving up after the time has passed; true when the task has ended.
  bool join_for(std::chrono::steady_clock::duration d);
  // True once the task has ended (also for an empty handle).
  bool is_finished() const;
  // Lets the task run on without a handle (what destroying the handle does too).
  void detach() { state_.reset(); }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend TaskHandle spawn(std::string name, std::function<void()> fn);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Runs `fn` on a thread of the process-wide pool. Idle threads are reused; when none is idle a
// new thread starts, so a task that waits for another task never starves it. Threads that stay
// idle for timings().task_idle_retire end. An exception that escapes `fn` is logged under
// "jyr_core::runtime" with the task's name and swallowed.
// When no thread is idle and the system refuses a new one, `fn` does not run at all: the failure
// is logged, `fn` and its captures are destroyed before spawn returns (so whoever waits on
// something they own sees it end), and the handle is empty (false, finished). Such a task is
// never left queued for a busy thread, which might be waiting for it; the next spawn tries to
// start a thread again.
TaskHandle spawn(std::string name, std::function<void()> fn);

// The set-up every pool thread runs once before its first task (and once more before its next
// task when a new set-up is installed). An exception from it is logged and swallowed.
void set_thread_init(std::function<void()> init);

// Counts of the pool's threads, for diagnostics and tests.
struct PoolStats {
  std::size_t threads = 0;  // threads alive
  std::size_t idle = 0;     // of these, waiting for work
};
PoolStats pool_stats();

}  // namespace jyr_core::runtime
