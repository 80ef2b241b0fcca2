/*
 * Pins Base64 coding to known pairs, strict refusals and a large round trip.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/base64.hpp"

namespace base64 = jyr_core::base64;

TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  struct Case {
    const char* plain;
    const char* coded;
  };
  const Case cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(std::string_view(c.plain)), c.coded);
    auto back = base64::decode(c.coded);
    ASSERT_TRUE(back) << c.coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
}

TEST(Base64, RefusesEverythingThatIsNotAPaddedText) {
  // Decoding is strict: missing or surplus padding, white space, the URL-safe "-" and "_", and
  // anything after the padding all fail.
  for (const char* bad : {"Zg", "Zg=", "Zm9v\n", " Zm9v", "Zm9-", "Zm9_", "Z===", "=Zm9", "Zg==Zg==", "Zm=v", "Zm9v===="}) {
    EXPECT_FALSE(base64::decode(bad)) << bad;
  }
}

TEST(Base64, LongInputsRoundTripAcrossTheEncodersPieces) {
  // This is 6291463 bytes, one more than a multiple of 3, so the last group needs padding. The
  // coded size is 6291465 / 3 * 4 = 8388620.
  std::vector<std::uint8_t> bytes((3u << 20) * 2 + 7);
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  auto coded = base64::encode(bytes);
  EXPECT_EQ(coded.size(), (bytes.size() + 2) / 3 * 4);
  auto back = base64::decode(coded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}
