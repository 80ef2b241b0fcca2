#include "core/records/settings.hpp"

#include <nlohmann/json.hpp>

#include "core/records/settings_json.hpp"

namespace jyr_core {

Settings Settings::defaults() {
  Settings s;
  s.limits_version = kCurrentLimitsVersion;
  return s;
}

std::string_view theme_text(Theme theme) { return json::Describe<Theme>::names[static_cast<std::size_t>(theme)]; }
std::string_view ai_provider_text(AiProvider provider) {
  return json::Describe<AiProvider>::names[static_cast<std::size_t>(provider)];
}

Json to_json_value(const Settings& settings) { return json::write(settings); }
std::string write_settings(const Settings& settings) { return json::write_text(settings); }

Result<Settings> read_settings(std::string_view text) { return json::read<Settings>(text); }
Result<Settings> read_settings_value(const Json& value) { return json::read_value<Settings>(value); }

}  // namespace jyr_core
