#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace jyr_core {

using Json = nlohmann::ordered_json;

// What a transfer does when its destination file already exists. The order of the values is the
// order in which an unknown-value error lists their texts.
enum class ConflictPolicy { Ask, Overwrite, Skip, Rename, OverwriteIfNewer };

// "ask", "overwrite", "skip", "rename", "overwrite_if_newer".
std::string_view conflict_policy_text(ConflictPolicy policy);
// The value of one of those texts (byte for byte); none for any other text.
std::optional<ConflictPolicy> conflict_policy_from_text(std::string_view text);

// The JSON form of a value: a string holding its text (the only form ever written).
Json serialize(ConflictPolicy policy);

// Reads a value from a parsed JSON value or from JSON text, by one rule: a string holding one of
// the texts, or an object whose single member is named by one and holds null. A refusal is
// Database with the JSON reader's text.
Result<ConflictPolicy> deserialize_conflict_policy(const Json& value);
Result<ConflictPolicy> deserialize_conflict_policy_text(std::string_view text);

}  // namespace jyr_core
