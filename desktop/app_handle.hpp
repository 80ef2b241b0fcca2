#pragma once

#include <memory>
#include <utility>

#include "desktop/state.hpp"

namespace jyr_transfer_lib {

// The running application as commands and background services see it: the handle a command
// receives besides its JSON arguments, and which it may pass on to the services it calls.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

  AppState& state() const { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace jyr_transfer_lib
