/*
 * Decodes a PNG into plain RGB rows and answers questions about its pixels. decode_png walks the
 * chunks for the header and the compressed data, inflates that data in one go, then undoes each
 * row's filter with the help of the row above. The Image it returns stands alone, and has_ink
 * looks for drawing by comparing pixels with the commonest colour.
 */
#include "tests/support/png_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>

namespace jyr_test {

namespace {

// PNG stores numbers with the high byte first: 00 00 01 00 is 256.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Picks whichever of left, above and upper left is nearest to a + b - c. Ties go to a, then b, as
// the format demands. For 10, 20, 15 the estimate is 15, so c wins.
int paeth(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::array<std::uint8_t, 3> Image::at(int x, int y) const {
  // x and y must lie inside the picture. In one 10 pixels wide, (2, 1) starts at byte (10 + 2) * 3
  // = 36.
  const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

bool Image::has_ink(int left, int top, int right, int bottom, int tolerance) const {
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, width);
  bottom = std::min(bottom, height);
  // An empty box has no ink; leaving here also means `counts` has an entry when the maximum is
  // taken.
  if (left >= right || top >= bottom) return false;
  std::map<std::array<std::uint8_t, 3>, int> counts;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) ++counts[at(x, y)];
  auto common = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
  for (const auto& [c, n] : counts) {
    // One channel of one pixel is enough. Against 255 with a tolerance of 40, 215 still counts as
    // background and 214 is ink.
    for (int k = 0; k < 3; ++k)
      if (std::abs(int(c[k]) - int(common[k])) > tolerance) return true;
  }
  return false;
}

tl::expected<Image, std::string> decode_png(const std::vector<std::uint8_t>& bytes) {
  static const std::uint8_t kMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kMagic, 8) != 0) return tl::unexpected(std::string("not a PNG"));
  Image img;
  int channels = 0;
  std::vector<std::uint8_t> packed;
  // A chunk is length, type, data and checksum, 12 bytes besides the data: a 13-byte IHDR at 8
  // puts the next chunk at 33.
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t len = be32(&bytes[at]);
    if (at + 12 + len > bytes.size()) return tl::unexpected(std::string("cut PNG chunk"));
    const std::string type(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    const std::uint8_t* data = &bytes[at + 8];
    if (type == "IHDR") {
      if (len < 13) return tl::unexpected(std::string("short IHDR"));
      img.width = int(be32(data));
      img.height = int(be32(data + 4));
      const int depth = data[8], colour = data[9], interlace = data[12];
      if (depth != 8 || interlace != 0 || (colour != 2 && colour != 6))
        return tl::unexpected("unsupported PNG: depth " + std::to_string(depth) + ", colour type " + std::to_string(colour));
      // Stays 0 until a header is seen, which the check after the loop relies on.
      channels = colour == 6 ? 4 : 3;
    } else if (type == "IDAT") {
      // The IDAT chunks are pieces of one zlib stream, cut anywhere, so they are joined before
      // inflating.
      packed.insert(packed.end(), data, data + len);
    } else if (type == "IEND") {
      break;
    }
    at += 12 + len;
  }
  if (channels == 0 || img.width <= 0 || img.height <= 0) return tl::unexpected(std::string("PNG without a header"));
  const std::size_t stride = std::size_t(img.width) * std::size_t(channels);
  // Each row carries one filter byte in front: 10 RGBA pixels take 41 bytes.
  std::vector<std::uint8_t> raw((stride + 1) * std::size_t(img.height));
  uLongf raw_len = uLongf(raw.size());
  if (uncompress(raw.data(), &raw_len, packed.data(), uLong(packed.size())) != Z_OK || raw_len != raw.size())
    return tl::unexpected(std::string("PNG data does not inflate"));
  // The format treats the row above the first one as zeros.
  std::vector<std::uint8_t> prev(stride, 0), cur(stride);
  img.rgb.resize(std::size_t(img.width) * std::size_t(img.height) * 3);
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* line = &raw[std::size_t(y) * (stride + 1)];
    const int filter = line[0];
    for (std::size_t i = 0; i < stride; ++i) {
      const int x = line[1 + i];
      // `a` and `c` lie one whole pixel back, not one byte, and are 0 for the row's first pixel.
      // They come from rows already restored.
      const int a = i >= std::size_t(channels) ? cur[i - channels] : 0, b = prev[i],
                c = i >= std::size_t(channels) ? prev[i - channels] : 0;
      int v = x;
      switch (filter) {
        case 1: v = x + a; break;
        case 2: v = x + b; break;
        case 3: v = x + (a + b) / 2; break;
        case 4: v = x + paeth(a, b, c); break;
        default: break;
      }
      // Filter sums wrap at 256: 250 + 10 is stored as 4.
      cur[i] = std::uint8_t(v);
    }
    // Copies three bytes per pixel, which leaves out the alpha of RGBA.
    for (int x = 0; x < img.width; ++x)
      std::memcpy(&img.rgb[(std::size_t(y) * std::size_t(img.width) + std::size_t(x)) * 3], &cur[std::size_t(x) * std::size_t(channels)], 3);
    std::swap(prev, cur);
  }
  return img;
}

}  // namespace jyr_test
