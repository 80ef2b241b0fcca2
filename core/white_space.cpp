#include "core/white_space.hpp"

#include <cstddef>

#include "core/text.hpp"

namespace jyr_core::text {

bool is_blank(std::string_view s) { return trim_unicode_start(s).empty(); }

bool contains_white_space(std::string_view s) {
  // Every white-space character is at most three bytes long and all of them are valid sequences,
  // so trying each position with trim_unicode_start finds them.
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // inside a sequence
    if (trim_unicode_start(s.substr(i, 3)).size() != s.substr(i, 3).size()) return true;
  }
  return false;
}

}  // namespace jyr_core::text
