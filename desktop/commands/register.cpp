#include <nlohmann/json.hpp>

#include "core/records/settings.hpp"
#include "core/records/settings_json.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "desktop/commands/profiles.hpp"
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

void register_profile_commands(AppHandle& app) {
  using commands::Checked;
  auto& r = app.registry();
  r.add<>("list_profiles", [](AppHandle& a) {
    return with_state(a, [](AppState& s) { return commands::list_profiles(s, Json::object()); });
  });
  r.add<Checked<commands::SaveProfile>>("save_profile", [](AppHandle& a, Checked<commands::SaveProfile> req) {
    return with_state(a, [&](AppState& s) { return commands::save_profile(s, Json{{"req", std::move(req.raw)}}); });
  });
  r.add<std::string>("delete_profile", [](AppHandle& a, std::string id) {
    return with_state(a, [&](AppState& s) { return commands::delete_profile(s, Json{{"id", id}}); });
  });
  r.add<std::string>("duplicate_profile", [](AppHandle& a, std::string id) {
    return with_state(a, [&](AppState& s) { return commands::duplicate_profile(s, Json{{"id", id}}); });
  });
  r.add<std::string>("export_profiles", [](AppHandle& a, std::string path) {
    return with_state(a, [&](AppState& s) { return commands::export_profiles(s, Json{{"path", path}}); });
  });
  r.add<std::string>("import_profiles", [](AppHandle& a, std::string path) {
    return with_state(a, [&](AppState& s) { return commands::import_profiles(s, Json{{"path", path}}); });
  });
}

}  // namespace

void register_commands(AppHandle& app) {
  commands::register_shell_commands(app);
  register_profile_commands(app);
  register_settings_commands(app);
  commands::register_known_host_commands(app);
}

}  // namespace jyr_transfer_lib
