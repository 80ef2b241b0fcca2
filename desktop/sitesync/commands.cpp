#include "desktop/sitesync/commands.hpp"

#include <nlohmann/json.hpp>

#include "core/secrets.hpp"
#include "core/sitesync/bundle.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::sitesync {

using jyr_core::fail;
using jyr_core::Json;
using jyr_core::Result;

// The passphrase is read and written through the keychain itself, never the map of secrets held
// for this run only, so that it is there after a restart.
Result<Json> site_sync_has_passphrase(AppState& state) {
  auto stored = state.secrets->keychain().get(jyr_core::secret_keys::kSiteSync);
  if (!stored) return fail(stored.error());
  return Json(stored->has_value());
}

Result<void> site_sync_set_passphrase(AppState& state, std::string passphrase) {
  if (auto ok = jyr_core::sitesync::check_passphrase(passphrase); !ok) return ok;
  if (auto ok = jyr_core::check_secret_size(passphrase); !ok) return ok;
  return state.secrets->keychain().set(jyr_core::secret_keys::kSiteSync, passphrase);
}

Result<SiteSyncSummary> site_sync_now(AppState& state) {
  auto summary = run(state);
  if (!summary) return fail(summary.error());
  if (state.app) (void)state.app->host().emit("sites-changed", Json(nullptr));
  return summary;
}

void register_site_sync_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("site_sync_has_passphrase", &site_sync_has_passphrase);
  r.add("site_sync_set_passphrase", &site_sync_set_passphrase);
  r.add("site_sync_now", &site_sync_now);
}

}  // namespace jyr_transfer_lib::sitesync
