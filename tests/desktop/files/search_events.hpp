#pragma once

// The "search" events a headless host receives, and a wait for one search's "done".

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/platform/headless_host.hpp"

namespace jyr_test {

class SearchEvents {
 public:
  explicit SearchEvents(jyr_transfer_lib::platform::HeadlessHost& host) {
    host.set_sink([this](std::string_view event, const jyr_core::Json& payload) {
      if (event != "search") return;
      std::unique_lock lk(mu_);
      events_.push_back(payload);
      cv_.notify_all();
      // The search's own thread sends the events: holding it here holds the walk.
      if (hold_ && payload["type"] == "batch") {
        hold_ = false;
        cv_.wait_for(lk, std::chrono::seconds(60), [&] { return released_; });
      }
    });
  }

  // The first batch sent after this call holds its search until release().
  void hold_next_batch() {
    std::lock_guard g(mu_);
    hold_ = true;
    released_ = false;
  }
  void release() {
    std::lock_guard g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // The events of that search up to and including its "done" (waiting at most a minute for it);
  // an empty list when it never came.
  std::vector<jyr_core::Json> until_done(const std::string& id) {
    std::unique_lock lk(mu_);
    bool done = cv_.wait_for(lk, std::chrono::seconds(60), [&] { return done_of(id) != nullptr; });
    if (!done) return {};
    std::vector<jyr_core::Json> out;
    for (const auto& e : events_) {
      if (e["id"] == id) out.push_back(e);
    }
    return out;
  }

  // Waits until the search has sent at least one batch.
  bool first_batch(const std::string& id) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const auto& e : events_) {
        if (e["id"] == id) return true;
      }
      return false;
    });
  }

 private:
  const jyr_core::Json* done_of(const std::string& id) const {
    for (const auto& e : events_) {
      if (e["id"] == id && e["type"] == "done") return &e;
    }
    return nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<jyr_core::Json> events_;
  bool hold_ = false;
  bool released_ = false;
};

}  // namespace jyr_test
