#pragma once

// Standard Base64 (RFC 4648: the alphabet with "+" and "/", "=" padding).
//
//   std::string text = base64::encode(bytes);
//   auto back = base64::decode(text);   // none for anything that is not such a text

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jyr_core::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view text);

// The bytes of a padded text: a length that is a multiple of 4, only the alphabet, and "=" only
// as the last one or two characters. None for anything else (blanks and line ends included).
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace jyr_core::base64
