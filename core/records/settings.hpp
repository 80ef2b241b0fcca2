#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records/conflict_policy.hpp"

namespace jyr_core {

using Json = nlohmann::ordered_json;

// Colour scheme of the user interface.
enum class Theme { System, Light, Dark };

// The service interface an AI connection speaks.
enum class AiProvider { Anthropic, OpenaiCompatible };

struct AiConnection {
  std::string id;
  std::string name;
  AiProvider provider = AiProvider::Anthropic;
  std::string base_url;
  std::string model;

  friend bool operator==(const AiConnection&, const AiConnection&) = default;
};

// The local hours in which the speed limits apply: from `from_hour` up to (not including)
// `to_hour`, wrapping past midnight when `from_hour` is the greater; equal hours mean all day.
struct LimitSchedule {
  std::uint8_t from_hour = 0;
  std::uint8_t to_hour = 0;

  friend bool operator==(const LimitSchedule&, const LimitSchedule&) = default;
};

// A watched local folder whose changed files are uploaded to a folder of a site.
struct WatchRule {
  std::string id;
  std::string local_path;
  std::string profile_id;
  std::string remote_path;
  bool enabled = true;
  std::vector<std::string> exclude;

  friend bool operator==(const WatchRule&, const WatchRule&) = default;
};

// Where the sealed site-list file lives.
struct SiteSyncConfig {
  std::string profile_id;
  std::string path;
  bool include_passwords = false;
  std::optional<std::int64_t> last_sync;

  friend bool operator==(const SiteSyncConfig&, const SiteSyncConfig&) = default;
};

struct SharedFolder {
  std::string name;
  std::string path;
  bool read_only = false;

  friend bool operator==(const SharedFolder&, const SharedFolder&) = default;
};

// What this computer offers to the user's other computers.
struct RemoteAccess {
  bool enabled = false;
  std::vector<SharedFolder> folders;

  friend bool operator==(const RemoteAccess&, const RemoteAccess&) = default;
};

// The one application settings record. The member initialisers are the values of keys missing
// from a stored text (so `limits_version` is 0 here); `Settings::defaults()` is the record used
// when nothing usable is stored.
struct Settings {
  std::uint64_t max_concurrent = 10;
  std::uint64_t max_per_server = 6;
  std::uint32_t max_attempts = 5;
  ConflictPolicy default_conflict_policy = ConflictPolicy::Ask;
  bool verify_by_default = false;
  bool show_hidden = false;
  std::uint64_t connect_timeout_secs = 20;
  Theme theme = Theme::System;
  std::vector<AiConnection> ai_connections;
  std::optional<std::string> ai_active;
  bool hover_preview = true;
  bool auto_update = true;
  std::optional<std::string> update_url;
  std::uint32_t limits_version = 0;
  std::uint64_t upload_limit_kbps = 0;
  std::uint64_t download_limit_kbps = 0;
  std::optional<LimitSchedule> limit_schedule;
  bool notify = true;
  std::vector<WatchRule> watches;
  std::optional<SiteSyncConfig> site_sync;
  std::optional<std::string> org_server_url;
  RemoteAccess remote_access;

  // The record given when no settings are stored or the stored text is unreadable: the values of
  // missing keys, with the limits migration already applied (`limits_version` 1).
  static Settings defaults();

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The limits version that loaded records are brought to.
inline constexpr std::uint32_t kCurrentLimitsVersion = 1;

// Texts: "system", "light", "dark"; "anthropic", "openai_compatible".
std::string_view theme_text(Theme theme);
std::string_view ai_provider_text(AiProvider provider);

// The written form (core/records/settings_json.hpp describes it): camelCase keys, every key
// present in declared order, absent optional values as null, enumerations as their texts. The
// text is compact: the stored row and the `get_settings` reply.
Json to_json_value(const Settings& settings);
std::string write_settings(const Settings& settings);

// Reads the record strictly from JSON text (the stored row) or from an already parsed value
// (the command argument): unknown keys skipped at every level, duplicate keys refused, missing
// keys given their defaults or refused when required, wrong types and unknown enumeration texts
// refused. A refusal is Database with the JSON reader's text.
Result<Settings> read_settings(std::string_view text);
Result<Settings> read_settings_value(const Json& value);

}  // namespace jyr_core
