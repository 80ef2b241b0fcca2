/*
 * Checks the generated identifiers and the Unicode text helpers against fixed rules. Identifiers
 * differ from call to call, so the test looks at the form of 64 of them and at their being
 * distinct, while trimming and UTF-8 checking run over tables of input and expected result. The
 * strict check and the lossy conversion are tied together: for each table entry, the conversion
 * must leave the text unchanged exactly when the check accepts it.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace {

TEST(Ids, UuidV4IsLowerCaseHyphenatedWithVersionAndVariant) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = jyr_core::ids::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version digit.
    EXPECT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group; its top two bits are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

struct TrimCase {
  std::string input;
  std::string expected;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(jyr_core::text::trim_unicode(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Trim,
    ::testing::Values(TrimCase{"", ""}, TrimCase{" \t\r\n\v\f", ""}, TrimCase{"  a b  ", "a b"},
                      TrimCase{"\u00a0host\u3000", "host"},                  // no-break and ideographic space
                      TrimCase{"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205fx", "x"},
                      TrimCase{"\ufeffx\ufeff", "\ufeffx\ufeff"},            // BOM is not white space
                      TrimCase{"\u200bx\u200b", "\u200bx\u200b"},            // nor is zero width space
                      TrimCase{"\u180ex", "\u180ex"},                        // nor the Mongolian vowel separator
                      TrimCase{" \xff ", "\xff"},                             // bytes that are no UTF-8 stay
                      TrimCase{"\xe2\x80 ", "\xe2\x80"},                      // a cut sequence stays too
                      TrimCase{"é ", "é"}));

TEST(Utf8, StrictCheckAtTheBoundaries) {
  struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain \xC2\x80 \xDF\xBF", true},
      {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true},  // U+0800, U+D7FF, U+E000
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},       // U+10000, U+10FFFF
      {"\xC1\xBF", false},                                  // overlong two-byte
      {"\xE0\x9F\xBF", false},                             // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},                         // overlong four-byte
      {"\xED\xA0\x80", false},                             // surrogate
      {"\xF4\x90\x80\x80", false},                         // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"a\xE2\x82", false},                                 // cut at the end
  };
  for (const auto& c : cases) {
    // Names the failing bytes, as the loop runs all cases in one test.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(jyr_core::text::is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(jyr_core::text::lossy_utf8(c.bytes) == c.bytes, c.valid);
  }
}

TEST(Utf8, LossyReplacesTheLongestValidBeginningOnce) {
  const std::string r = "\xEF\xBF\xBD";
  // F0 9F 98 begins a valid four-byte sequence, so the three bytes become one U+FFFD and x is
  // kept.
  EXPECT_EQ(jyr_core::text::lossy_utf8("\xF0\x9F\x98x"), r + "x");
  // 80 cannot follow E0, whose second byte must be A0 to BF, so each byte is replaced alone.
  EXPECT_EQ(jyr_core::text::lossy_utf8("\xE0\x80"), r + r);
  // F4 allows at most 8F next, so 90 ends the sequence at once and three marks result.
  EXPECT_EQ(jyr_core::text::lossy_utf8("\xF4\x90\x80"), r + r + r);
}

}  // namespace
