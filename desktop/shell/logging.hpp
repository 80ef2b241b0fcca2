#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log/log.hpp"
#include "core/log/store.hpp"

namespace jyr_transfer_lib::platform {
class Host;
}

namespace jyr_transfer_lib::logging {

// Sends every kept log entry to the page as its own "log" event, in `seq` order, and drops none.
// The logging threads only queue their entries; the forwarder's thread sends what came within one
// interval together, so a burst of debug logging costs the logging threads one queue insertion each.
// Two threads may queue their entries in the opposite order of their numbers: each batch goes out
// in number order, and a missing number holds the later entries back for one interval at most (an
// entry logged just before the forwarder was attached never comes).
class LogForwarder {
 public:
  explicit LogForwarder(platform::Host& host, std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  // Called by the log store for every kept entry, on the thread that logged it.
  void push(const jyr_core::log::LogEntry& entry);
  // Sends everything waiting now, in number order, without waiting for missing numbers (at exit,
  // before an event that must follow the entries logged before it, and in tests).
  void flush();

 private:
  void send(bool everything);
  void loop();

  platform::Host& host_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, jyr_core::log::LogEntry> pending_;  // by seq
  std::uint64_t next_ = 0;        // the number due next; 0 before the first entry went out
  std::uint64_t held_for_ = 0;    // a missing number that has already held one batch back
  bool stop_ = false;
  // Held while a batch is taken from pending_ and sent; taken before mu_, never while waiting on cv_.
  std::mutex send_mu_;
  std::thread thread_;
};

// Forwards libssh's own log into the program's log under the target "libssh", on this thread and
// on every runtime thread that starts later.
void forward_libssh_log();

// The level of a libssh log line: its warnings (and rare events, the same level) are warnings;
// its protocol, packet and function traces are debug detail, which the log filter leaves out for
// libssh, so that the chatter of every connection stays out of the log panel.
jyr_core::log::Level libssh_level(int priority);

}  // namespace jyr_transfer_lib::logging
