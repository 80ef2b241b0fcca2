/*
 * Checks that number parsing, case folding and trimming work on ASCII bytes alone, so other UTF-8
 * text passes unchanged or is refused as a number.
 */
#include <gtest/gtest.h>

#include "core/ascii.hpp"

namespace {

using jyr_core::ascii::parse_unsigned;

TEST(AsciiNumbers, ASizeOfAnyOtherFormOrAboveTheLimitIsNoNumber) {
  struct Case {
    const char* text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  // The limit is inclusive: 99 passes with a maximum of 99 and 100 does not. 18446744073709551616
  // is one above UINT64_MAX and must be refused, not wrap to 0.
  const Case cases[] = {
      {"0", UINT64_MAX, 0},
      {"+42", UINT64_MAX, 42},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99", 99, 99},
      {"100", 99, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
      {"١", UINT64_MAX, std::nullopt},  // an Arabic-Indic digit is no ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text, c.max), c.want) << '"' << c.text << '"';
}

TEST(AsciiText, CaseAndBlanksAreTheAsciiOnesOnly) {
  using namespace jyr_core::ascii;
  EXPECT_EQ(to_lower("Content-LENGTH \xC3\x84"), "content-length \xC3\x84");
  EXPECT_TRUE(iequals("ETag", "etag"));
  // A shared prefix is not enough; the lengths must match too.
  EXPECT_FALSE(iequals("etag", "etags"));
  EXPECT_EQ(trim(" \t\r\n\f\vx y\v "), "x y");
  EXPECT_EQ(trim("\xC2\xA0x"), "\xC2\xA0x");  // a no-break space is not ASCII white space
}

}  // namespace
