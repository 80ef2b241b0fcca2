#include "desktop/shell/logging.hpp"


#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "core/log/log.hpp"
#include "core/log/store.hpp"
#include "core/runtime/task.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::logging {

LogForwarder::LogForwarder(platform::Host& host, std::chrono::milliseconds interval)
    : host_(host), interval_(interval) {
  thread_ = std::thread([this] { loop(); });
}

LogForwarder::~LogForwarder() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void LogForwarder::push(const jyr_core::log::LogEntry& entry) {
  std::lock_guard lk(mu_);
  const bool was_empty = pending_.empty();
  pending_.insert_or_assign(entry.seq, entry);
  if (was_empty) cv_.notify_all();
}

void LogForwarder::flush() { send(true); }

void LogForwarder::send(bool everything) {
  // Taking a batch and sending it is one step under the send lock, so a batch taken later can
  // never go out before one taken earlier. Lock order: send_mu_, then mu_ (only for the taking).
  std::lock_guard send_lk(send_mu_);
  std::vector<jyr_core::log::LogEntry> batch;
  {
    std::lock_guard lk(mu_);
    batch.reserve(pending_.size());
    while (!pending_.empty()) {
      auto first = pending_.begin();
      if (!everything && next_ != 0 && first->first > next_ && held_for_ != next_) {
        // A number is missing: its entry is on its way from another thread. The rest waits one interval.
        held_for_ = next_;
        break;
      }
      next_ = std::max(next_, first->first + 1);
      batch.push_back(std::move(first->second));
      pending_.erase(first);
    }
  }
  // A failed send is ignored: the entry stays in the ring for get_logs.
  for (const auto& entry : batch) host_.emit("log", entry.to_json());
}

void LogForwarder::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
    if (stop_) break;
    // Let the interval fill, then send what came in it as one batch.
    cv_.wait_for(lk, interval_, [&] { return stop_; });
    lk.unlock();
    send(false);
    lk.lock();
  }
}

namespace {

void libssh_log(int priority, const char* function, const char* buffer, void*) {
  const auto level = libssh_level(priority);
  if (!jyr_core::log::enabled(level, "libssh")) return;
  std::string msg = buffer ? buffer : "";
  if (function && *function && msg.find(function) == std::string::npos) msg = std::string(function) + ": " + msg;
  jyr_core::log::emit(level, "libssh", std::move(msg));
}

void install_on_this_thread() {
  // The protocol lines are debug detail, which is asked for only when it would be kept.
  ssh_set_log_level(jyr_core::log::enabled(jyr_core::log::Level::Debug, "libssh") ? SSH_LOG_PROTOCOL
                                                                                  : SSH_LOG_WARNING);
  ssh_set_log_callback(libssh_log);
}

}  // namespace

jyr_core::log::Level libssh_level(int priority) {
  return priority <= SSH_LOG_WARNING ? jyr_core::log::Level::Warn : jyr_core::log::Level::Debug;
}

void forward_libssh_log() {
  install_on_this_thread();
  jyr_core::runtime::set_thread_init(install_on_this_thread);
}

}  // namespace jyr_transfer_lib::logging
