#pragma once

// Completion notices: one desktop notification that sums up a finished batch of transfers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine/engine.hpp"
#include "core/runtime/broadcast.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::notices {

// "{} bytes" under 1 KiB, else one decimal and "KB", "MB" or "GB" (powers of 1024).
std::string format_size(std::uint64_t bytes);

// The batch being counted; a notice is decided when a file job ends and nothing is left waiting.
class Batch {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };

  // Takes one event. When it ends the batch (a file job ended and `queue_busy` says nothing
  // else waits), answers the notice to show, if the batch deserves one; `notify` is the setting,
  // read only then.
  template <class Busy, class NotifyOn>
  std::optional<Notice> on_event(const jyr_core::engine::EngineEvent& ev, Busy&& queue_busy, NotifyOn&& notify) {
    if (!take(ev)) return std::nullopt;
    if (queue_busy()) return std::nullopt;
    return finish(notify());
  }

 private:
  // True when a file job ended with this event.
  bool take(const jyr_core::engine::EngineEvent& ev);
  std::optional<Notice> finish(bool notify);

  std::optional<std::chrono::steady_clock::time_point> start_;
  std::uint64_t completed_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t bytes_ = 0;
  std::string last_name_;
};

// The task: runs until the broadcast closes or the token (the engine's shutdown) is cancelled.
void run(AppHandle& app, jyr_core::runtime::BroadcastReceiver<jyr_core::engine::EngineEvent> events,
         jyr_core::runtime::CancelToken stop);

}  // namespace jyr_transfer_lib::notices
