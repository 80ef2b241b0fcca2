#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/cancel.hpp"

namespace jyr_core {

// One question of a keyboard-interactive login; `echo` is true when the answer may be shown.
struct PromptQuestion {
  std::string prompt;
  bool echo = false;
};

// Asks the user the questions a server puts during a login. The connection code holds it;
// the application's implementation shows the questions in the page and waits for the answers.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // The answers in question order, or nothing (cancelled, timed out, nobody to ask). Never fails.
  // A cancel of `cancel` (the connect was given up) ends the wait at once with nothing.
  virtual std::optional<std::vector<std::string>> ask(const std::string& server, const std::string& name,
                                                      const std::string& instructions,
                                                      const std::vector<PromptQuestion>& prompts,
                                                      const runtime::CancelToken& cancel) = 0;
};

}  // namespace jyr_core
