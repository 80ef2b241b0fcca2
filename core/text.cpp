#include "core/text.hpp"

#include <unicode/uchar.h>

namespace jyr_core::text {

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

namespace {

unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Decodes the well-formed sequence at i; returns its length, or 0 when it is not one.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  unsigned char b0 = byte(s, i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (!continuation(byte(s, i + k))) return 0;
    c = (c << 6) | (byte(s, i + k) & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(s, i, c);
    if (len == 0 || !is_unicode_white_space(c)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Start of the last sequence: back over at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && continuation(byte(s, start))) --start;
    char32_t c = 0;
    std::size_t len = decode_at(s, start, c);
    if (len != end - start || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

}  // namespace jyr_core::text
