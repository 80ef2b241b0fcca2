#include "core/records/settings.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/records/json_text.hpp"

namespace jyr_core {

namespace {
constexpr std::array<std::string_view, 3> kThemeTexts{"system", "light", "dark"};
constexpr std::array<std::string_view, 2> kProviderTexts{"anthropic", "openai_compatible"};

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_list(const std::vector<std::string>& items) {
  Json j = Json::array();
  for (const auto& item : items) j.push_back(item);
  return j;
}

template <class T>
Json record_list(const std::vector<T>& items) {
  Json j = Json::array();
  for (const auto& item : items) j.push_back(to_json_value(item));
  return j;
}
}  // namespace

Settings Settings::defaults() {
  Settings s;
  s.limits_version = kCurrentLimitsVersion;
  return s;
}

std::string_view theme_text(Theme theme) { return kThemeTexts[static_cast<std::size_t>(theme)]; }
std::string_view ai_provider_text(AiProvider provider) { return kProviderTexts[static_cast<std::size_t>(provider)]; }

Json to_json_value(const AiConnection& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["provider"] = std::string(ai_provider_text(c.provider));
  j["baseUrl"] = c.base_url;
  j["model"] = c.model;
  return j;
}

Json to_json_value(const LimitSchedule& s) {
  Json j = Json::object();
  j["fromHour"] = s.from_hour;
  j["toHour"] = s.to_hour;
  return j;
}

Json to_json_value(const WatchRule& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["localPath"] = r.local_path;
  j["profileId"] = r.profile_id;
  j["remotePath"] = r.remote_path;
  j["enabled"] = r.enabled;
  j["exclude"] = text_list(r.exclude);
  return j;
}

Json to_json_value(const SiteSyncConfig& c) {
  Json j = Json::object();
  j["profileId"] = c.profile_id;
  j["path"] = c.path;
  j["includePasswords"] = c.include_passwords;
  j["lastSync"] = c.last_sync ? Json(*c.last_sync) : Json(nullptr);
  return j;
}

Json to_json_value(const SharedFolder& f) {
  Json j = Json::object();
  j["name"] = f.name;
  j["path"] = f.path;
  j["readOnly"] = f.read_only;
  return j;
}

Json to_json_value(const RemoteAccess& a) {
  Json j = Json::object();
  j["enabled"] = a.enabled;
  j["folders"] = record_list(a.folders);
  return j;
}

Json to_json_value(const Settings& s) {
  Json j = Json::object();
  j["maxConcurrent"] = s.max_concurrent;
  j["maxPerServer"] = s.max_per_server;
  j["maxAttempts"] = s.max_attempts;
  j["defaultConflictPolicy"] = serialize(s.default_conflict_policy);
  j["verifyByDefault"] = s.verify_by_default;
  j["showHidden"] = s.show_hidden;
  j["connectTimeoutSecs"] = s.connect_timeout_secs;
  j["theme"] = std::string(theme_text(s.theme));
  j["aiConnections"] = record_list(s.ai_connections);
  j["aiActive"] = optional_text(s.ai_active);
  j["hoverPreview"] = s.hover_preview;
  j["autoUpdate"] = s.auto_update;
  j["updateUrl"] = optional_text(s.update_url);
  j["limitsVersion"] = s.limits_version;
  j["uploadLimitKbps"] = s.upload_limit_kbps;
  j["downloadLimitKbps"] = s.download_limit_kbps;
  j["limitSchedule"] = s.limit_schedule ? to_json_value(*s.limit_schedule) : Json(nullptr);
  j["notify"] = s.notify;
  j["watches"] = record_list(s.watches);
  j["siteSync"] = s.site_sync ? to_json_value(*s.site_sync) : Json(nullptr);
  j["orgServerUrl"] = optional_text(s.org_server_url);
  j["remoteAccess"] = to_json_value(s.remote_access);
  return j;
}

Result<std::string> write_settings(const Settings& settings) { return write_compact(to_json_value(settings)); }

}  // namespace jyr_core
