#pragma once

// Group commit: writes that several threads make at about the same time share one transaction.
//
// A thread that finds no commit running takes every write queued so far, its own included, and
// runs them in one write transaction (Store::with_transaction), each inside a savepoint of its
// own; the others wait and learn their results when that commit ends. One failing write is rolled
// back to its savepoint and leaves the others in place; a failed commit fails them all. A write
// runs on the store's connection while the store's mutex is held, so it must not call the store
// itself.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "core/store/store.hpp"

namespace jyr_core::store {

class GroupCommit {
 public:
  using Write = std::function<Result<void>(Connection&)>;

  // Runs the write in the next shared transaction and gives its result once that has committed.
  Result<void> run(const Store& store, const Write& write);

 private:
  // A queued write. Its thread sleeps on its own condition until the write is done or the thread
  // is handed the next commit, so each wake-up is for one thread only. (A condition variable
  // sleeps in the kernel at once; an atomic wait spins and yields first, which costs CPU on a
  // busy machine and wakes no sooner.)
  struct Pending {
    enum : int { kWaiting, kDone, kLeads };
    const Write* write = nullptr;
    Result<void> result{};
    std::mutex mu;
    std::condition_variable cv;
    int state = kWaiting;  // guarded by mu

    void set(int to) {
      {
        std::lock_guard lk(mu);
        state = to;
      }
      cv.notify_one();
    }
    int wait() {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return state != kWaiting; });
      return state;
    }
  };
  static void commit(const Store& store, const std::vector<std::shared_ptr<Pending>>& batch);

  std::mutex mu_;
  std::vector<std::shared_ptr<Pending>> queue_;
  bool committing_ = false;
};

}  // namespace jyr_core::store
