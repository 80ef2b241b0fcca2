#pragma once

// How a conflict policy reads and writes as JSON: its text, or {"text":null} on input.

#include <array>
#include <string_view>

#include "core/json/json.hpp"
#include "core/records/conflict_policy.hpp"

namespace jyr_core::json {

template <>
struct Describe<ConflictPolicy> {
  static constexpr auto names = names_of("ask", "overwrite", "skip", "rename", "overwrite_if_newer");
};

}  // namespace jyr_core::json
