/*
 * Turns the dispatcher's callback-style reply into a plain return value. The call functions all
 * end in call_command_text(), which hands the dispatcher a WaitingReply and blocks on it until
 * resolve() or reject() fills in the answer.
 */
#include "tests/support/command_call.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/commands/dispatch.hpp"

namespace jyr_test {

namespace {

class WaitingReply : public jyr_transfer_lib::commands::Reply {
 public:
  void resolve(std::string t) override { set(true, std::move(t)); }
  void reject(std::string t) override { set(false, std::move(t)); }

  CommandAnswer wait() {
    std::unique_lock lk(mu_);
    // The predicate covers a reply that came before the wait began as well as spurious wake-ups.
    // After 10 s without a reply the default answer is returned, with answered and ok both false.
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return answer_.answered; });
    return answer_;
  }

 private:
  void set(bool ok, std::string t) {
    std::lock_guard lk(mu_);
    answer_.answered = true;
    answer_.ok = ok;
    answer_.value = jyr_core::Json::parse(t, nullptr, false);
    // A text that is no JSON is stored as null, the same value as the JSON text "null";
    // answer_.text tells the two apart.
    if (answer_.value.is_discarded()) answer_.value = nullptr;
    answer_.text = std::move(t);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  CommandAnswer answer_;
};

}  // namespace

CommandAnswer call_command(jyr_transfer_lib::AppHandle& app, const std::string& name, jyr_core::Json args) {
  return call_command_text(app, name, args.dump());
}

CommandAnswer call_command_text(jyr_transfer_lib::AppHandle& app, const std::string& name, std::string args_text,
                                const std::string& window) {
  // Ownership is shared with the invocation, so a reply that comes after the wait has timed out
  // still finds a live object.
  auto reply = std::make_shared<WaitingReply>();
  jyr_transfer_lib::commands::Invocation inv;
  inv.name = name;
  inv.args = std::move(args_text);
  inv.reply = reply;
  inv.window = window;
  app.invoke(std::move(inv));
  return reply->wait();
}

CommandAnswer call_command_from(jyr_transfer_lib::AppHandle& app, const std::string& window, const std::string& name,
                                jyr_core::Json args) {
  return call_command_text(app, name, args.dump(), window);
}

std::vector<std::string> field_of_each(const jyr_core::Json& list, const char* key) {
  std::vector<std::string> out;
  // For [{"id":"a"},{"id":7}] and the key "id" this gives "a" and "7". Each element must have the
  // key, because a const lookup cannot add a missing one.
  for (const auto& e : list) out.push_back(e[key].is_string() ? e[key].get<std::string>() : e[key].dump());
  return out;
}

}  // namespace jyr_test
