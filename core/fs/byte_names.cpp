/*
 * Converts names between raw bytes and escaped UTF-8 text. One test, escape_at, decides what
 * counts as an escape for the encoder, the decoder and the separator check, so they must keep
 * sharing it or names stop surviving the round trip. The encoder walks the input once, copying
 * valid sequences whole and escaping other bytes one at a time.
 */
#include "core/fs/byte_names.hpp"

#include "core/text.hpp"

namespace jyr_core::fs {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when s[i] starts "\x" and two upper-case hex digits.
bool escape_at(std::string_view s, std::size_t i) {
  // The bound check comes first because four characters are read. Lower-case digits do not count,
  // so "\xe9" stays plain text.
  return i + 3 < s.size() && s[i] == '\\' && s[i + 1] == 'x' && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0;
}

void append_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

std::string text_from_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      // The four characters \xE9 in a raw name become \x5CxE9; decoding turns \x5C into a
      // backslash and then copies xE9 as it stands.
      if (c == '\\' && escape_at(bytes, i)) {
        append_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    auto seq = text::utf8_sequence_at(bytes, i);
    if (seq.well_formed()) {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    } else {
      append_escape(out, c);
      ++i;
    }
  }
  return out;
}

std::string bytes_from_text(std::string_view text) {
  if (!has_byte_escapes(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (escape_at(text, i)) {
      out += static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3]));
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool is_byte_escape_at(std::string_view text, std::size_t i) { return escape_at(text, i); }

// The index must be below text.size(); it is not checked here.
bool is_separator_at(std::string_view text, std::size_t i) {
  return text[i] == '/' || (text[i] == '\\' && !escape_at(text, i));
}

bool has_byte_escapes(std::string_view text) {
  for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 1))
    if (escape_at(text, i)) return true;
  return false;
}

}  // namespace jyr_core::fs
