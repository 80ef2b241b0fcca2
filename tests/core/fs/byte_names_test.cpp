#include <gtest/gtest.h>

#include <random>

#include "core/fs/byte_names.hpp"
#include "core/text.hpp"

namespace {

using jyr_core::fs::bytes_from_text;
using jyr_core::fs::has_byte_escapes;
using jyr_core::fs::text_from_bytes;

TEST(ByteNames, BytesThatAreNotUtf8BecomeReadableEscapesAndComeBack) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},                 // UTF-8 stays
      {"caf\xE9.txt", "caf\\xE9.txt"},                        // Latin-1 é
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xE2\x82", "\\xE2\\x82"},                             // a cut three-byte sequence
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                    // a surrogate is no UTF-8
      {"a\\b", "a\\b"},                                       // a backslash stays
      {"a\\x41", "a\\x5Cx41"},                                // unless it would read as an escape
      {"a\\xe9", "a\\xe9"},                                   // lower-case hex is no escape
      {"a\\x4", "a\\x4"},
      {"\\\xE9", "\\\\xE9"},
      {"\\x\xE9", "\\x\\xE9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text_from_bytes(c.bytes), c.text);
    EXPECT_EQ(bytes_from_text(c.text), c.bytes);
    EXPECT_TRUE(jyr_core::text::is_valid_utf8(c.text));
    EXPECT_EQ(has_byte_escapes(c.text), c.text != c.bytes);
  }
}

TEST(ByteNames, EveryByteStringRoundTrips) {
  std::mt19937 rng(24);
  const std::string alphabet = std::string("\\xX0AF9e/.", 10) + "\xC3\xA9\xE9\xFF\x80";
  for (int i = 0; i < 20000; ++i) {
    std::string bytes;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) {
      if (rng() % 3 == 0) {
        bytes += static_cast<char>(rng() % 256);
      } else {
        bytes += alphabet[rng() % alphabet.size()];
      }
    }
    const std::string text = text_from_bytes(bytes);
    ASSERT_TRUE(jyr_core::text::is_valid_utf8(text)) << text;
    ASSERT_EQ(bytes_from_text(text), bytes) << text;
    ASSERT_EQ(text_from_bytes(bytes_from_text(text)), text);
  }
}

}  // namespace
