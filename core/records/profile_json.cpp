#include "core/records/profile_json.hpp"

#include <nlohmann/json.hpp>

namespace jyr_core {

Result<Profile> Profile::parse_json(std::string_view text) { return json::read<Profile>(text); }

Result<Profile> Profile::from_json_value(const Json& value) { return json::read_value<Profile>(value); }

Json Profile::to_json() const { return json::write(*this); }

std::string Profile::serialize_json() const { return json::write_text(*this); }

}  // namespace jyr_core
