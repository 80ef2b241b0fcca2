#pragma once

#include <string_view>

namespace jyr_core::text {

// Nothing is left after trimming Unicode white space (White_Space property) at both ends.
bool is_blank(std::string_view s);

// True when any character of the UTF-8 text is Unicode white space. Bytes that are not valid
// UTF-8 count as ordinary characters.
bool contains_white_space(std::string_view s);

}  // namespace jyr_core::text
