#pragma once

#include <string_view>

namespace jyr_core::text {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The UTF-8 text without Unicode white space (White_Space property) at either end. A byte
// that does not start a valid UTF-8 sequence counts as a non-space character.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

}  // namespace jyr_core::text
