#include "desktop/org/sites.hpp"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

using jyr_core::Profile;
using jyr_core::Protocol;
using jyr_core::fail;

namespace {

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> non_empty_text(const Json& obj, const char* key) {
  auto t = text_of(obj, key);
  if (t && t->empty()) return std::nullopt;
  return t;
}

// A non-negative whole number (fractions and negatives count as absent).
std::optional<std::uint64_t> count_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

Protocol protocol_of(const std::optional<std::string>& text) {
  if (!text) return Protocol::Sftp;
  if (*text == "ftp") return Protocol::Ftp;
  if (*text == "ftps") return Protocol::Ftps;
  if (*text == "ftps_implicit") return Protocol::FtpsImplicit;
  if (*text == "s3") return Protocol::S3;
  if (*text == "webdav") return Protocol::Webdav;
  if (*text == "webdavs") return Protocol::Webdavs;
  return Protocol::Sftp;
}

std::uint16_t default_port(Protocol p) {
  switch (p) {
    case Protocol::Sftp: return 22;
    case Protocol::Ftp:
    case Protocol::Ftps: return 21;
    case Protocol::FtpsImplicit: return 990;
    case Protocol::S3:
    case Protocol::Webdavs: return 443;
    case Protocol::Webdav: return 80;
    case Protocol::Device: return 443;
  }
  return 22;
}

AccessLevel level_of(const std::optional<std::string>& text) {
  if (text == "upload") return AccessLevel::Upload;
  if (text == "full") return AccessLevel::Full;
  return AccessLevel::Read;
}

}  // namespace

std::string department_name(const Json& me) {
  const Json* dept = member(me, "department");
  if (!dept || !dept->is_object()) return "Department";
  return text_of(*dept, "name").value_or("Department");
}

std::pair<Profile, AccessLevel> site_profile(const Json& site, const std::string& department) {
  Profile p;
  p.id = "org:" + text_of(site, "id").value_or("");
  p.name = non_empty_text(site, "name").value_or("Site");
  p.folder = department;
  p.protocol = protocol_of(text_of(site, "protocol"));
  p.host = text_of(site, "host").value_or("");
  auto port = count_of(site, "port");
  p.port = port ? static_cast<std::uint16_t>(*port & 0xFFFF) : default_port(p.protocol);
  p.username = text_of(site, "username").value_or("");
  p.auth = jyr_core::auth_mode::Password{};
  p.remote_path = non_empty_text(site, "remote_path");
  p.region = non_empty_text(site, "region");
  auto days = count_of(site, "keep_deleted_days");
  p.keep_deleted_days = days ? static_cast<std::uint32_t>(*days & 0xFFFFFFFF) : 0;
  p.versions_path = non_empty_text(site, "versions_path");
  const AccessLevel level = level_of(text_of(site, "level"));
  p.notes = fmt::format("Department site, access: {}", level_wire_text(level));
  p.managed = true;
  return {std::move(p), level};
}

std::optional<Profile> device_profile(const Json& device) {
  if (!device.is_object() || device.empty()) return std::nullopt;
  auto id = text_of(device, "id");
  if (!id) return std::nullopt;
  Profile p;
  p.id = "device:" + *id;
  p.name = text_of(device, "name").value_or("My computer");
  p.folder = "My computers";
  p.protocol = Protocol::Device;
  p.port = 443;
  p.username = text_of(device, "machine").value_or("");
  p.auth = jyr_core::auth_mode::Password{};
  const Json* online = member(device, "online");
  const bool is_online = online && online->is_boolean() && online->get<bool>();
  p.notes = is_online ? "Your computer: online" : "Your computer: offline";
  p.managed = true;
  return p;
}

AccessLevel level_from_notes(const std::optional<std::string>& notes) {
  if (!notes) return AccessLevel::Read;
  std::string_view n = *notes;
  while (!n.empty() && std::isspace(static_cast<unsigned char>(n.back()))) n.remove_suffix(1);
  auto at = n.find_last_of(" \t\r\n");
  std::string_view word = at == std::string_view::npos ? n : n.substr(at + 1);
  if (word == "upload") return AccessLevel::Upload;
  if (word == "full") return AccessLevel::Full;
  return AccessLevel::Read;
}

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
    if (const Json* dev = member(*me, "device")) {
      if (auto id = text_of(*dev, "id")) state.device_id = std::move(*id);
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
