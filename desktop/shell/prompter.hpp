#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/prompter.hpp"
#include "core/runtime/channel.hpp"

namespace jyr_transfer_lib::platform {
class Host;
}

namespace jyr_transfer_lib::prompter {

using Answers = std::optional<std::vector<std::string>>;

// Prompts waiting for the page's answer, by prompt id. The mutex is held only to insert or remove.
class PendingPrompts {
 public:
  void insert(const std::string& id, jyr_core::runtime::Sender<Answers> tx);
  std::optional<jyr_core::runtime::Sender<Answers>> take(const std::string& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, jyr_core::runtime::Sender<Answers>> map_;
};

// The application's prompter: sends "auth-prompt" to the page and waits for auth_prompt_answer.
class AppPrompter : public jyr_core::Prompter {
 public:
  AppPrompter(platform::Host& host, std::shared_ptr<PendingPrompts> pending,
              std::chrono::milliseconds timeout = std::chrono::seconds(240));

  Answers ask(const std::string& server, const std::string& name, const std::string& instructions,
              const std::vector<jyr_core::PromptQuestion>& prompts, const jyr_core::runtime::CancelToken& cancel) override;

  const std::shared_ptr<PendingPrompts>& pending() const { return pending_; }

 private:
  platform::Host& host_;
  std::shared_ptr<PendingPrompts> pending_;
  std::chrono::milliseconds timeout_;
};

// The body of auth_prompt_answer: hands the answers (or none) to the prompt with that id, if it waits.
void answer(PendingPrompts& pending, const std::string& id, Answers answers);

}  // namespace jyr_transfer_lib::prompter
