#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"

namespace jyr_test {

// The answer of one command call made through the real dispatcher.
struct CommandAnswer {
  bool ok = false;
  std::string text;  // the reply's JSON text
  jyr_core::Json value() const { return jyr_core::Json::parse(text); }
};

class WaitingReply : public jyr_transfer_lib::commands::Reply {
 public:
  void resolve(std::string t) override { set(true, std::move(t)); }
  void reject(std::string t) override { set(false, std::move(t)); }
  CommandAnswer wait() {
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return count_ > 0; })) << "no answer";
    return answer_;
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  void set(bool ok, std::string t) {
    std::lock_guard lk(mu_);
    ++count_;
    answer_ = {ok, std::move(t)};
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  CommandAnswer answer_;
};

// Calls `name` with the argument text as the page sends it, and waits for the answer.
inline CommandAnswer call_command(jyr_transfer_lib::AppHandle& app, std::string name, std::string args_text) {
  auto reply = std::make_shared<WaitingReply>();
  app.invoke(jyr_transfer_lib::commands::Invocation{std::move(name), std::move(args_text), reply});
  return reply->wait();
}

inline CommandAnswer call_command(jyr_transfer_lib::AppHandle& app, std::string name, const char* args_text) {
  return call_command(app, std::move(name), std::string(args_text));
}

// The same with the text of a JSON value.
inline CommandAnswer call_command(jyr_transfer_lib::AppHandle& app, std::string name, const jyr_core::Json& args) {
  return call_command(app, std::move(name), args.dump());
}

}  // namespace jyr_test
