#include "desktop/org/sites.hpp"

#include <set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::Profile;
using jyr_core::fail;

jyr_core::Result<void> refresh_sites(OrgState& state, const jyr_core::store::Store& store) {
  auto me = org_request(state, "GET", "/me");
  if (!me) return fail(me.error());
  auto sites = org_request(state, "GET", "/sites");
  if (!sites) return fail(sites.error());
  const std::string department = department_name(*me);

  std::vector<Json> site_list;
  if (sites->is_array()) site_list.assign(sites->begin(), sites->end());

  // Every site is saved in one transaction; the first that fails its checks ends the refresh
  // with the sites before it saved.
  std::map<std::string, AccessLevel, std::less<>> levels;
  std::set<std::string, std::less<>> kept;
  std::vector<Profile> profiles;
  std::vector<AccessLevel> site_levels;
  profiles.reserve(site_list.size());
  for (const auto& site : site_list) {
    auto [profile, level] = site_profile(site, department);
    profiles.push_back(std::move(profile));
    site_levels.push_back(level);
  }
  if (auto ok = jyr_core::store::save_profiles(store, profiles, now_seconds()); !ok) return fail(ok.error());
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    levels.insert_or_assign(profiles[i].id, site_levels[i]);
    kept.insert(profiles[i].id);
  }

  std::optional<std::string> this_computer;
  {
    std::lock_guard lk(state.mu);
    if (me->is_object() && me->contains("device") && (*me)["device"].is_object()) {
      const auto& dev = (*me)["device"];
      if (auto id = dev.find("id"); id != dev.end() && id->is_string()) state.device_id = id->get<std::string>();
    }
    this_computer = state.device_id;
  }

  auto remote = org_request(state, "GET", "/remote");
  std::vector<Profile> computers;
  if (remote && remote->is_array()) {
    for (const auto& d : *remote) {
      auto profile = device_profile(d);
      if (!profile) continue;
      if (this_computer && profile->id == "device:" + *this_computer) continue;
      computers.push_back(std::move(*profile));
    }
  }
  for (const auto& c : computers) {
    if (auto ok = jyr_core::store::save_profile(store, c, now_seconds()); !ok) {
      JYR_WARN(kLogTarget, "remote access: could not list {}: {}", c.name, ok.error().display());
      continue;
    }
    kept.insert(c.id);
  }

  auto listed = jyr_core::store::list_profiles(store);
  if (!listed) return fail(listed.error());
  for (const auto& p : *listed) {
    if (!p.managed || kept.contains(p.id)) continue;
    if (auto ok = jyr_core::store::delete_profile(store, p.id); !ok) return fail(ok.error());
  }

  std::vector<Json> ai;
  if (auto answer = org_request(state, "GET", "/ai"); answer && answer->is_array()) ai.assign(answer->begin(), answer->end());

  {
    std::lock_guard lk(state.mu);
    state.user = std::move(*me);
    state.sites = std::move(site_list);
    state.levels = std::move(levels);
    state.blocked.reset();
    state.ai = std::move(ai);
  }
  {
    std::lock_guard lk(state.creds_mu);
    state.creds.clear();
  }
  emit_event(state, OrgEvent::sites());
  return {};
}

jyr_core::Result<void> org_refresh(AppState& state) { return refresh_sites(*state.org, *state.store); }

}  // namespace jyr_transfer_lib::org
