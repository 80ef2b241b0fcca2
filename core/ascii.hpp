#pragma once

// Byte-wise helpers for the ASCII parts of protocol texts (FTP replies and listings, HTTP
// headers and dates, S3 and WebDAV XML): letters other than A-Z, and every byte above 0x7f, are
// left alone. For user-facing text with Unicode case and white space, see core/unicode.hpp and
// core/white_space.hpp.
//
//   if (ascii::iequals(name, "content-length")) size = ascii::parse_unsigned(ascii::trim(value));

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace jyr_core::ascii {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Space, tab, CR, LF, form feed and vertical tab.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
inline char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The value of a hexadecimal digit (either case), -1 for any other byte.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text with A-Z lowered.
std::string to_lower(std::string_view s);
// Equal when A-Z are taken as a-z.
bool iequals(std::string_view a, std::string_view b);
// The text without is_space bytes at either end.
std::string_view trim(std::string_view s);

// An unsigned decimal number with an optional leading '+', as listings write sizes; none for any
// other text (a sign, a blank, a letter, nothing) and for a value above `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace jyr_core::ascii
