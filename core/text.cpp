/*
 * Walks UTF-8 byte strings for trimming, validation, repair and log escaping. The walkers rest on
 * utf8_sequence_at, which judges one sequence and reports both the length its lead byte asks for
 * and how many bytes really fit. Trimming adds decode_at on top to get the code point it tests for
 * white space. The trim functions return views into the caller's bytes, so those bytes must
 * outlive the result, while lossy_utf8 and escape_controls build new strings.
 */
#include "core/text.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

namespace jyr_core::text {

bool is_unicode_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

namespace {

// The cast matters where char is signed: 0xC3 would otherwise read as a negative number and fail
// the range tests.
unsigned char byte(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }
bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Decodes the well-formed sequence at i; returns its length, or 0 when it is not one.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  Utf8Sequence seq = utf8_sequence_at(s, i);
  if (!seq.well_formed()) return 0;
  // Indexed by sequence length, this keeps the payload bits of the lead byte. For C3 A9 the lead
  // gives 3, and 3 << 6 | 0x29 is U+00E9.
  static constexpr unsigned char kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  c = byte(s, i) & kLeadBits[seq.length];
  for (std::size_t k = 1; k < seq.length; ++k) c = (c << 6) | (byte(s, i + k) & 0x3f);
  return seq.length;
}

}  // namespace

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    std::size_t len = decode_at(s, i, c);
    // An ill-formed byte ends the trim just as a visible character does, so it stays in the
    // result.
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
    // The decoded length must cover everything stepped back over. In a space followed by a stray
    // 0x80, start lands on the space, which decodes to 1 byte while 2 were spanned, so nothing is
    // cut.
    if (len != end - start || !is_unicode_white_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  // Reading past the end counts as a mismatch, so a sequence cut off by the end of the text
  // reports fewer valid bytes than its length.
  auto cont = [&](std::size_t at, unsigned char lo = 0x80, unsigned char hi = 0xbf) {
    return at < s.size() && byte(s, at) >= lo && byte(s, at) <= hi;
  };
  unsigned char c = byte(s, i);
  if (c < 0x80) return {1, 1};
  // C0 and C1 could only begin overlong forms, so they fall through to {0, 0}, as do stray
  // continuation bytes and F5 and above.
  if (c >= 0xc2 && c <= 0xdf) return {2, 1 + std::size_t{cont(i + 1)}};
  if (c >= 0xe0 && c <= 0xef) {
    unsigned char lo = c == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
    unsigned char hi = c == 0xed ? 0x9f : 0xbf;  // no surrogates
    if (!cont(i + 1, lo, hi)) return {3, 1};
    // Example: E2 82 at the end of the text gives {3, 2}, and E2 82 AC gives {3, 3}.
    return {3, 2 + std::size_t{cont(i + 2)}};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    unsigned char lo = c == 0xf0 ? 0x90 : 0x80;  // no overlong forms
    unsigned char hi = c == 0xf4 ? 0x8f : 0xbf;  // nothing above U+10FFFF
    if (!cont(i + 1, lo, hi)) return {4, 1};
    if (!cont(i + 2)) return {4, 2};
    return {4, 3 + std::size_t{cont(i + 3)}};
  }
  return {0, 0};
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (byte(bytes, i) < 0x80) {  // most text is ASCII: no call per byte
      ++i;
      continue;
    }
    Utf8Sequence seq = utf8_sequence_at(bytes, i);
    if (!seq.well_formed()) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t run = 0;  // start of the well-formed bytes not yet copied
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (byte(bytes, i) < 0x80) {  // most text is ASCII: no call per byte
      ++i;
      continue;
    }
    Utf8Sequence seq = utf8_sequence_at(bytes, i);
    if (seq.well_formed()) {
      i += seq.length;
      continue;
    }
    // Flushes the good bytes gathered since the last replacement; the run may be empty when bad
    // sequences follow each other.
    out.append(bytes.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    // A bad lead byte has valid == 0 and must still advance by one, or the loop would never end.
    // E2 82 41 skips two bytes, giving one U+FFFD and then "A".
    i += seq.valid == 0 ? 1 : seq.valid;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    // Just one byte is copied here, so a control character right after a broken lead byte is still
    // seen and escaped on the next pass.
    if (!seq.well_formed()) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Stays 0 for four-byte sequences: the code points escaped below need at most three bytes, so
    // longer ones match no test and are copied unchanged.
    char32_t cp = 0;
    if (seq.length == 2) {
      cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    } else if (seq.length == 3) {
      cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6 |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(text, i, seq.length);
    }
    i += seq.length;
  }
  return out;
}

}  // namespace jyr_core::text
