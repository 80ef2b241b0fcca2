#include "desktop/org/restore.hpp"

#include "core/log/log.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/server.hpp"
#include "desktop/org/session.hpp"
#include "desktop/org/sites.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

void restore_at_start(const std::shared_ptr<OrgState>& state, AppHandle& app) {
  attach_app(state, app);
  auto app_state = app.state();
  if (!app_state) return;
  const auto& store = *app_state->store;

  // The stored address passes the same rules as a typed one; there is no built-in default.
  std::optional<std::string> address;
  if (auto settings = jyr_core::store::load_settings(store); settings && settings->org_server_url) {
    auto normalised = normalize_server_address(*settings->org_server_url);
    if (normalised) {
      address = std::move(*normalised);
    } else {
      JYR_WARN(kLogTarget, "organisation server address not used: {}", normalised.error().display());
    }
  }
  {
    std::lock_guard lk(state->mu);
    state->server_url = address;
  }
  if (!address) return;

  auto secret = app_state->secrets->keychain().get(jyr_core::secret_keys::kOrgSession);
  if (!secret || !*secret) return;
  {
    std::lock_guard lk(state->mu);
    state->session_token = **secret;
  }

  if (auto config = org_request(*state, "GET", "/config")) {
    {
      std::lock_guard lk(state->mu);
      state->config = std::move(*config);
    }
    emit_event(*state, OrgEvent::session());
  }

  auto refreshed = refresh_sites(*state, store);
  if (refreshed) {
    start_tasks(*state);
    return;
  }
  if (refreshed.error().kind() == jyr_core::CoreError::Kind::Connection) {
    JYR_WARN(kLogTarget, "organisation server unreachable at start: {}", refreshed.error().display());
    std::map<std::string, AccessLevel, std::less<>> levels;
    if (auto profiles = jyr_core::store::list_profiles(store)) {
      for (const auto& p : *profiles) {
        if (p.managed) levels.insert_or_assign(p.id, level_from_notes(p.notes));
      }
    }
    {
      std::lock_guard lk(state->mu);
      state->levels = std::move(levels);
    }
    start_tasks(*state);
    return;
  }
  JYR_WARN(kLogTarget, "organisation sign-in not restored: {}", refreshed.error().display());
}

}  // namespace jyr_transfer_lib::org
