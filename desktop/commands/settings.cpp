#include "desktop/commands/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/store/settings.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/remote_host.hpp"
#include "desktop/watch.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fail;

namespace {

CoreError invalid_argument(std::string_view key, std::string_view command, std::string_view why) {
  return CoreError::invalid(invalid_args_text(command, key, why));
}

}  // namespace

bool same_watches(const std::vector<jyr_core::WatchRule>& a, const std::vector<jyr_core::WatchRule>& b) {
  return a == b;
}

Result<Json> get_settings(AppState& state, const Json&) {
  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  return jyr_core::to_json_value(*settings);
}

Result<Json> save_settings(const AppHandle& app, AppState& state, const Json& args) {
  constexpr std::string_view kCommand = "save_settings";
  const auto arg = args.is_object() ? args.find("settings") : args.end();
  if (!args.is_object() || arg == args.end())
    return fail(invalid_argument("settings", kCommand, missing_key_text(kCommand, "settings")));
  auto settings = jyr_core::read_settings_value(*arg);
  if (!settings) return fail(invalid_argument("settings", kCommand, settings.error().text()));

  // A previous record that cannot be loaded counts as changed watches; its error goes no further.
  auto previous = jyr_core::store::load_settings(*state.store);
  const bool watches_changed = !previous || !same_watches(previous->watches, settings->watches);

  if (auto saved = jyr_core::store::save_settings(*state.store, *settings); !saved) return fail(saved.error());

  if (watches_changed) watch::restart_watchers(app);
  remote_host::reconcile_wakeup().notify_one();
  return Json(nullptr);
}

}  // namespace jyr_transfer_lib::commands
