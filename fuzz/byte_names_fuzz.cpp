// The text form of names a server gives as bytes: every byte string comes back exactly, and its
// text is UTF-8; any text reads as bytes without fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/fs/byte_names.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jyr_core;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = fs::text_from_bytes(bytes);
  if (!text::is_valid_utf8(text)) __builtin_trap();
  if (fs::bytes_from_text(text) != bytes) __builtin_trap();
  (void)fs::bytes_from_text(bytes);
  (void)paths::file_name(text);
  (void)paths::file_name(bytes);
  return 0;
}
