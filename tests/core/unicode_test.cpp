#include <gtest/gtest.h>

#include <clocale>

#include "core/unicode.hpp"

using jyr_core::unicode::to_lower;

TEST(UnicodeLower, MapsAllScriptsWithTheRootLocale) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"Alpha", "alpha"},
      {"ÉMILE", "émile"},
      {"Zoë", "zoë"},
      {"ΟΔΟΣ", "οδο\xCF\x82"},  // final sigma
      {"ПРИВЕТ", "привет"},
      {"I", "i"},           // not the Turkish dotless ı, whatever the process locale
      {"İ", "i\xCC\x87"},  // full mapping: i followed by a combining dot above
  };
  std::setlocale(LC_ALL, "tr_TR.UTF-8");  // ignored when the locale is not installed
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  std::setlocale(LC_ALL, "C");
}
