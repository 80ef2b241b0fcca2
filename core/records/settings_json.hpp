#pragma once

// How the settings record and its parts read and write as JSON.

#include <array>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/records/conflict_policy_json.hpp"
#include "core/records/settings.hpp"

namespace jyr_core::json {

template <>
struct Describe<Theme> {
  static constexpr auto names = names_of("system", "light", "dark");
};

template <>
struct Describe<AiProvider> {
  static constexpr auto names = names_of("anthropic", "openai_compatible");
};

template <>
struct Describe<AiConnection> {
  static constexpr std::string_view name = "AiConnection";
  static constexpr auto fields = std::tuple{
      field("id", &AiConnection::id),
      field("name", &AiConnection::name),
      field("provider", &AiConnection::provider),
      field("baseUrl", &AiConnection::base_url),
      field("model", &AiConnection::model),
  };
};

template <>
struct Describe<LimitSchedule> {
  static constexpr std::string_view name = "LimitSchedule";
  static constexpr auto fields = std::tuple{
      field("fromHour", &LimitSchedule::from_hour),
      field("toHour", &LimitSchedule::to_hour),
  };
};

template <>
struct Describe<WatchRule> {
  static constexpr std::string_view name = "WatchRule";
  static constexpr auto fields = std::tuple{
      field("id", &WatchRule::id),
      path_field("localPath", &WatchRule::local_path),
      field("profileId", &WatchRule::profile_id),
      path_field("remotePath", &WatchRule::remote_path),
      field("enabled", &WatchRule::enabled, defaulted),
      field("exclude", &WatchRule::exclude, defaulted),
  };
};

template <>
struct Describe<SiteSyncConfig> {
  static constexpr std::string_view name = "SiteSyncConfig";
  static constexpr auto fields = std::tuple{
      field("profileId", &SiteSyncConfig::profile_id),
      path_field("path", &SiteSyncConfig::path),
      field("includePasswords", &SiteSyncConfig::include_passwords, defaulted),
      field("lastSync", &SiteSyncConfig::last_sync, optional),
  };
};

template <>
struct Describe<SharedFolder> {
  static constexpr std::string_view name = "SharedFolder";
  static constexpr auto fields = std::tuple{
      field("name", &SharedFolder::name),
      path_field("path", &SharedFolder::path),
      field("readOnly", &SharedFolder::read_only, defaulted),
  };
};

template <>
struct Describe<RemoteAccess> {
  static constexpr std::string_view name = "RemoteAccess";
  static constexpr auto fields = std::tuple{
      field("enabled", &RemoteAccess::enabled, defaulted),
      field("folders", &RemoteAccess::folders, defaulted),
  };
};

template <>
struct Describe<Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr auto fields = std::tuple{
      field("maxConcurrent", &Settings::max_concurrent, defaulted),
      field("maxPerServer", &Settings::max_per_server, defaulted),
      field("maxAttempts", &Settings::max_attempts, defaulted),
      field("defaultConflictPolicy", &Settings::default_conflict_policy, defaulted),
      field("verifyByDefault", &Settings::verify_by_default, defaulted),
      field("showHidden", &Settings::show_hidden, defaulted),
      field("connectTimeoutSecs", &Settings::connect_timeout_secs, defaulted),
      field("theme", &Settings::theme, defaulted),
      field("aiConnections", &Settings::ai_connections, defaulted),
      field("aiActive", &Settings::ai_active, optional),
      field("hoverPreview", &Settings::hover_preview, defaulted),
      field("autoUpdate", &Settings::auto_update, defaulted),
      field("updateUrl", &Settings::update_url, optional),
      field("limitsVersion", &Settings::limits_version, defaulted),
      field("uploadLimitKbps", &Settings::upload_limit_kbps, defaulted),
      field("downloadLimitKbps", &Settings::download_limit_kbps, defaulted),
      field("limitSchedule", &Settings::limit_schedule, optional),
      field("notify", &Settings::notify, defaulted),
      field("watches", &Settings::watches, defaulted),
      field("siteSync", &Settings::site_sync, optional),
      field("orgServerUrl", &Settings::org_server_url, optional),
      field("remoteAccess", &Settings::remote_access, defaulted),
  };
};

}  // namespace jyr_core::json
