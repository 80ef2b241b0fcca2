#pragma once

// How a conflict policy reads and writes as JSON: its text, or {"text":null} on input.

#include <array>
#include <string_view>

#include "core/json/json.hpp"
#include "core/records/conflict_policy.hpp"

namespace jyr_core::json {

template <>
struct Describe<ConflictPolicy> {
  static constexpr std::array names{std::string_view{"ask"}, std::string_view{"overwrite"}, std::string_view{"skip"},
                                    std::string_view{"rename"}, std::string_view{"overwrite_if_newer"}};
};

}  // namespace jyr_core::json
