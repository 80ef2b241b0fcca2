#pragma once

#include <string>
#include <string_view>

namespace jyr_core::unicode {

// Full Unicode lower-case mapping of a UTF-8 text with the root locale (never the process
// locale), for all scripts. Ill-formed sequences become U+FFFD.
std::string to_lower(std::string_view utf8);

}  // namespace jyr_core::unicode
