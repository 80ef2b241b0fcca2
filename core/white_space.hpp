#pragma once

#include <string_view>

namespace jyr_core::text {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing white space. Bytes that are not valid UTF-8 count as
// ordinary characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Nothing left after trimming.
bool is_blank(std::string_view s);

// True when any character of the text is white space.
bool contains_white_space(std::string_view s);

}  // namespace jyr_core::text
