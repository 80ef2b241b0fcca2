/*
 * Lists, restores and purges the copies a site keeps, as commands that answer in JSON. Listing the
 * sites reads just the profile store; the other three commands go through open_site(), which
 * yields a backend paired with the site's versions and closes it on scope exit if the command made
 * the connection itself. Restore and purge check the access level before opening the site, and log
 * and record the action once it has succeeded.
 */
#include "desktop/safenet/safenet.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/store/profiles.hpp"
#include "core/unicode.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/access.hpp"
#include "desktop/sessions/sessions.hpp"

namespace jyr_transfer_lib::safenet {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Json;
using jyr_core::Result;
using jyr_core::fs::versions::Versions;

namespace {

// A path inside the versions folder (or the folder itself) with no "." or ".." segment.
bool names_kept_copies(std::string_view path, std::string_view folder) {
  // The character after the folder must be a slash, or a sibling with the same prefix would pass:
  // for folder "/v", "/v/a" is accepted and "/vx" is refused.
  if (path != folder && !(path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/')) {
    return false;
  }
  std::size_t start = 0;
  // The last segment has no slash after it, so its end is clamped to the path's size; start then
  // becomes size + 1 and ends the loop. "/v/.." yields "", "v" and "..", and is refused.
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

void record(AppState& state, std::string_view profile_id, std::string_view action, std::string_view path,
            std::string detail) {
  if (state.org) org::record_activity(*state.org, profile_id, action, path, std::move(detail));
}

Result<void> check_level(AppState& state, std::string_view profile_id, org::AccessLevel needed) {
  // Without an organisation state there are no levels to enforce, so the call passes.
  if (!state.org) return {};
  return org::check_access(*state.org, profile_id, needed);
}

}  // namespace

Result<std::string> kept_copy_path(std::string_view path) {
  // The empty test must come first, because front() on an empty view is undefined.
  if (path.empty() || path.front() != '/') return fail(CoreError::path("not a saved version"));
  return jyr_core::paths::normalize_remote(path);
}

OpenSite::OpenSite(std::shared_ptr<jyr_core::fs::FileSystem> fs, bool own, Versions versions)
    : fs_(std::move(fs)), own_(own), versions_(std::move(versions)) {}

// The source gives up ownership, so one connection is closed once, by the last object it was moved
// to.
OpenSite::OpenSite(OpenSite&& other) noexcept
    : fs_(std::move(other.fs_)), own_(std::exchange(other.own_, false)), versions_(std::move(other.versions_)) {}

OpenSite::~OpenSite() {
  // A borrowed session backend stays open for its session; a close error is dropped, as a
  // destructor cannot return it.
  if (own_ && fs_) (void)fs_->close();
}

Result<OpenSite> open_site(AppState& state, const std::string& profile_id) {
  auto profile = jyr_core::store::get_profile(*state.store, profile_id);
  if (!profile) return fail(profile.error());

  std::shared_ptr<jyr_core::fs::FileSystem> fs;
  bool own = false;
  std::string home;
  if (auto session = state.sessions ? state.sessions->find_live(profile_id) : std::nullopt) {
    fs = std::move(session->fs);
    home = std::move(session->home);
  } else {
    auto connected = jyr_core::connector::connect(*state.connector, *profile);
    if (!connected) return fail(connected.error());
    fs = std::move(*connected);
    own = true;
    // No OpenSite guards the new connection yet, so a failure here has to close it by hand.
    auto start = commands::start_folder(*fs, *profile);
    if (!start) {
      (void)fs->close();
      return fail(start.error());
    }
    home = std::move(*start);
  }
  auto versions = commands::site_versions(*fs, *profile, home);
  // Built before the keep_deleted_days test so that the early return there still closes an own
  // connection through the destructor. The versions are made first, since fs is moved from here.
  OpenSite site(std::move(fs), own, std::move(versions));
  if (profile->keep_deleted_days == 0) return fail(CoreError::invalid("JYR Safe Net is off for this site"));
  return site;
}

Result<Json> safe_net_sites(AppState& state) {
  auto profiles = jyr_core::store::list_profiles(*state.store);
  if (!profiles) return fail(profiles.error());
  struct Site {
    std::string key;
    // Points into the loaded profile list, which must outlive the sites and stay unchanged.
    const jyr_core::Profile* profile;
  };
  std::vector<Site> sites;
  for (const auto& p : *profiles)
    if (p.keep_deleted_days != 0) sites.push_back({jyr_core::unicode::to_lower(p.name), &p});
  // Names that differ only in case have equal keys, and the stable sort leaves them in the store's
  // order.
  std::stable_sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.key < b.key; });
  Json out = Json::array();
  for (const auto& s : sites) {
    Json site = Json::object();
    site["id"] = s.profile->id;
    site["name"] = s.profile->name;
    site["keep_days"] = s.profile->keep_deleted_days;
    out.push_back(std::move(site));
  }
  return out;
}

Result<Json> safe_net_list(AppState& state, std::string profile_id) {
  auto site = open_site(state, profile_id);
  if (!site) return fail(site.error());
  auto copies = site->versions().list_all(site->fs());
  if (!copies) return fail(copies.error());
  return jyr_core::fs::versions::serialize_kept(*copies);
}

Result<Json> safe_net_restore(AppState& state, std::string profile_id, std::string path) {
  if (auto allowed = check_level(state, profile_id, org::AccessLevel::Upload); !allowed) return fail(allowed.error());
  auto site = open_site(state, profile_id);
  if (!site) return fail(site.error());
  auto copy = kept_copy_path(path);
  if (!copy) return fail(copy.error());
  // The path that comes back is where the copy went, and it is what the log, the activity record
  // and the reply carry, not the path of the copy.
  auto restored = site->versions().restore(site->fs(), *copy);
  if (!restored) return fail(restored.error());
  JYR_INFO(kTarget, "JYR Safe Net: restored {}", *restored);
  record(state, profile_id, "restore", *restored, "from JYR Safe Net");
  return Json(*restored);
}

Result<Json> safe_net_purge(AppState& state, std::string profile_id, std::string path) {
  if (auto allowed = check_level(state, profile_id, org::AccessLevel::Full); !allowed) return fail(allowed.error());
  auto site = open_site(state, profile_id);
  if (!site) return fail(site.error());
  // A versions folder that is the site's root would let a purge take anything.
  auto folder = commands::normal_versions_folder(site->versions());
  if (!folder) return fail(folder.error());
  // The folder is accepted in either spelling, as the versions object holds it or in normal form.
  // The path reaches remove_all() as it was sent, so dot segments have to be refused here rather
  // than resolved.
  if (!names_kept_copies(path, site->versions().folder()) && !names_kept_copies(path, *folder)) {
    return fail(CoreError::path("not a kept copy"));
  }
  if (auto gone = site->fs().remove_all(path); !gone) return fail(gone.error());
  JYR_INFO(kTarget, "JYR Safe Net: permanently deleted {}", path);
  record(state, profile_id, "purge", path, "kept copy, for good");
  return Json(nullptr);
}

void register_safe_net_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("safe_net_sites", &safe_net_sites);
  r.add("safe_net_list", &safe_net_list);
  r.add("safe_net_restore", &safe_net_restore);
  r.add("safe_net_purge", &safe_net_purge);
}

}  // namespace jyr_transfer_lib::safenet
