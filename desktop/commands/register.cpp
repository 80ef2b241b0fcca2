#include <nlohmann/json.hpp>

#include "core/records/settings.hpp"
#include "core/records/settings_json.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/settings.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {

using jyr_core::Json;
using jyr_core::Result;

namespace {

// Commands run only once the setup has registered AppState; the state is looked up per call.
template <class F>
Result<Json> with_state(AppHandle& app, F&& f) {
  auto state = app.state();
  if (!state) return jyr_core::fail(jyr_core::CoreError::invalid("the application is still starting"));
  return f(*state);
}

void register_settings_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add<>("get_settings", [](AppHandle& a) {
    return with_state(a, [](AppState& s) { return commands::get_settings(s, Json::object()); });
  });
  r.add<jyr_core::Settings>("save_settings", [](AppHandle& a, jyr_core::Settings settings) {
    return with_state(a, [&](AppState& s) {
      return commands::save_settings(a, s, Json{{"settings", jyr_core::to_json_value(settings)}});
    });
  });
}

}  // namespace

void register_commands(AppHandle& app) {
  commands::register_shell_commands(app);
  register_settings_commands(app);
}

}  // namespace jyr_transfer_lib
