#include <nlohmann/json.hpp>

#include "core/records/profile.hpp"

namespace jyr_core {

// Provisional: replaced by the description for the strict record reader.
Result<Profile> Profile::parse_json(std::string_view) { return fail(CoreError::database("reader unavailable")); }
Result<Profile> Profile::from_json_value(const Json&) { return fail(CoreError::database("reader unavailable")); }

}  // namespace jyr_core
