/*
 * Takes 16 random bytes from OpenSSL, or from std::random_device when RAND_bytes does not report
 * success, fixes the version and variant bits, and prints the bytes as hex in groups of
 * 8-4-4-4-12. 122 of the 128 bits stay random.
 */
#include "core/ids.hpp"

#include <array>
#include <cstdint>
#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace jyr_core {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

}  // namespace jyr_core
