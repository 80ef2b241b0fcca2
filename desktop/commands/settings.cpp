/*
 * Reads and stores the settings record for the page, and passes a stored change on to the parts
 * that run by it. A save is compared with the record still in the store and then written; the
 * watcher restart and the remote-access wake-up come after a successful write, so a failed one
 * triggers neither.
 */
#include "desktop/commands/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/store/settings.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/sync/watch.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::fail;

bool same_watches(const std::vector<jyr_core::WatchRule>& a, const std::vector<jyr_core::WatchRule>& b) {
  return a == b;
}

Result<Json> get_settings(AppState& state) {
  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  return jyr_core::to_json_value(*settings);
}

Result<Json> save_settings(AppState& state, jyr_core::Settings settings) {
  // A previous record that cannot be loaded counts as changed watches; its error goes no further.
  auto previous = jyr_core::store::load_settings(*state.store);
  // Needs the old record, which is why the load has to come before the save below overwrites it.
  const bool watches_changed = !previous || !same_watches(previous->watches, settings.watches);

  if (auto saved = jyr_core::store::save_settings(*state.store, settings); !saved) return fail(saved.error());

  if (watches_changed && state.app) watch::restart_watchers(*state.app);
  remote_host::reconcile_wakeup().notify_one();
  return Json(nullptr);
}

void register_settings_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("get_settings", &get_settings);
  r.add("save_settings", &save_settings);
}

}  // namespace jyr_transfer_lib::commands
