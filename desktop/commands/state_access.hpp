#pragma once

#include "core/error.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::commands {

// Runs f(AppState&) once the setup has registered the state; before that the command is refused.
template <class F>
jyr_core::Result<jyr_core::Json> with_app_state(AppHandle& app, F&& f) {
  auto state = app.state();
  if (!state) return jyr_core::fail(jyr_core::CoreError::invalid("the application is still starting"));
  return f(*state);
}

}  // namespace jyr_transfer_lib::commands
