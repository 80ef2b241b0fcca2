// The sealed site-list file as a hostile server may hand it over. Opening derives a key (tens of
// milliseconds, 19 MiB) before the payload is read, so the input goes to the two parts apart: the
// framing checks of Bundle::open for what is short or foreign (answered before any derivation),
// and the payload reader for everything, whose written form must read back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/sitesync/bundle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sitesync = jyr_core::sitesync;
  std::span<const std::uint8_t> bytes(data, size);
  if (size < sitesync::kMinFileBytes || std::memcmp(data, sitesync::kMagic.data(), sitesync::kMagic.size()) != 0) {
    if (sitesync::Bundle::open(bytes, "a passphrase").has_value()) __builtin_trap();
  }
  auto read = sitesync::Bundle::read_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  auto again = sitesync::Bundle::read_payload(read->payload());
  if (!again || again->payload() != read->payload()) __builtin_trap();
  return 0;
}
