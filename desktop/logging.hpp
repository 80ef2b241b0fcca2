#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

namespace jyr_core::log {
class LogStore;
struct LogEntry;
}  // namespace jyr_core::log

namespace jyr_transfer_lib::platform {
class Host;
}

namespace jyr_transfer_lib::logging {

// Sends kept log entries to the page as "log" events, in batches: entries that arrive within one
// interval go out together, and when more than `max_batch` arrive in one interval only the newest
// `max_batch` are sent (the page can read the rest with get_logs), so debug logging cannot flood it.
class LogForwarder {
 public:
  LogForwarder(platform::Host& host, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
               std::size_t max_batch = 500);
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Called by the log store for every kept entry, on the thread that logged it.
  void push(const jyr_core::log::LogEntry& entry);
  // Sends whatever is waiting now (used at exit and by tests).
  void flush();
  // How many entries were left out because a batch overflowed.
  std::size_t dropped() const;

 private:
  void loop();

  platform::Host& host_;
  std::chrono::milliseconds interval_;
  std::size_t max_batch_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<nlohmann::ordered_json> pending_;
  std::size_t dropped_ = 0;
  bool stop_ = false;
  // Held while a batch is taken from pending_ and sent; taken before mu_, never while waiting on cv_.
  std::mutex send_mu_;
  std::thread thread_;
};

// Forwards libssh's own log into the program's log under the target "libssh", on this thread and
// on every runtime thread that starts later.
void forward_libssh_log();

}  // namespace jyr_transfer_lib::logging
