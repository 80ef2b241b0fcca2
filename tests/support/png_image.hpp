#pragma once

// The pixels of a PNG picture (the window's screenshots), for tests that look at what was drawn:
//
//   auto shot = jyr_test::decode_png(bytes);            // 8-bit RGB or RGBA, not interlaced
//   ASSERT_TRUE(shot) << shot.error();
//   auto [r, g, b] = shot->at(x, y);
//   bool drawn = shot->has_ink(left, top, right, bottom);  // more than one colour in the box
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace jyr_test {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top to bottom

  std::array<std::uint8_t, 3> at(int x, int y) const;
  // Whether the box [left, right) x [top, bottom), clipped to the picture, holds pixels that differ
  // from its most common colour by more than `tolerance` in some channel: text or a line was drawn
  // there, not only a background.
  bool has_ink(int left, int top, int right, int bottom, int tolerance = 40) const;
};

tl::expected<Image, std::string> decode_png(const std::vector<std::uint8_t>& bytes);

}  // namespace jyr_test
