#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace jyr_core::text {

// True for the code points of the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// The UTF-8 text without Unicode white space (White_Space property) at either end. A byte
// that does not start a valid UTF-8 sequence counts as a non-space character.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

// The UTF-8 sequence that starts at a byte. `length` is the length its lead byte asks for (0
// when the byte cannot start a sequence); `valid` is how many of its bytes, lead byte first,
// are a valid beginning of a well-formed sequence (0 when the lead byte is bad). Overlong
// forms, surrogates and values above U+10FFFF are not well-formed.
struct Utf8Sequence {
  std::size_t length = 0;
  std::size_t valid = 0;
  bool well_formed() const { return length != 0 && valid == length; }
};
// The sequence starting at s[i]; i < s.size().
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text: each ill-formed sequence (the longest valid beginning of one, or a
// single byte that cannot start one) is replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text with every control character written as an escape, so that one log record stays one
// line and cannot move a terminal's cursor or ring its bell: LF, CR and TAB as "\\n", "\\r" and
// "\\t", the other C0 controls, DEL, the C1 controls (U+0085 among them) and the line and paragraph
// separators U+2028 and U+2029 as "\\u{hex}". Everything else, bytes that are no UTF-8 included,
// stays as it is.
std::string escape_controls(std::string_view text);

}  // namespace jyr_core::text
