/*
 * Counts a terminal's waiting output bytes under one lock and calls the wake function when a
 * release takes the count from the limit or above to below it.
 */
#include "core/fs/terminal.hpp"

#include <algorithm>
#include <utility>

namespace jyr_core::fs {

void TerminalBacklog::add(std::size_t bytes) {
  std::lock_guard lk(mu_);
  waiting_ += bytes;
  peak_ = std::max(peak_, waiting_);
}

void TerminalBacklog::release(std::size_t bytes) {
  // Copied under the lock and called after it, so the wake function may call this backlog without
  // deadlock.
  std::function<void()> wake;
  {
    std::lock_guard lk(mu_);
    const bool was_full = waiting_ >= limit_;
    // Releasing too much stops at zero instead of wrapping.
    waiting_ -= std::min(bytes, waiting_);
    if (was_full && waiting_ < limit_) wake = wake_;
  }
  if (wake) wake();
}

bool TerminalBacklog::full() const {
  std::lock_guard lk(mu_);
  return waiting_ >= limit_;
}

std::size_t TerminalBacklog::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

std::size_t TerminalBacklog::peak() const {
  std::lock_guard lk(mu_);
  return peak_;
}

void TerminalBacklog::on_room(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
}

}  // namespace jyr_core::fs
