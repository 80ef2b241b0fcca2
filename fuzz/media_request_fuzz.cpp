// The loopback media server's reading of what a local client sends: request heads under their
// bounds, Range values against a file size, and percent-encoded media keys.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/media/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace media = jyr_transfer_lib::media;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  media::HeadLimits small{64, 8, 8, 512};
  for (const auto& limits : {media::HeadLimits{}, small}) {
    auto r = media::read_head(bytes, limits);
    if (r.outcome == media::HeadOutcome::Complete && r.consumed > bytes.size()) __builtin_trap();
  }
  std::uint64_t file_size = size ? data[0] * 1000003ull + size : 0;
  for (std::uint64_t s : {file_size, std::uint64_t{1}, ~std::uint64_t{0}}) {
    if (auto range = media::parse_range(bytes, s)) {
      if (range->first > range->second || range->second >= s || range->second - range->first > media::kRangeLimit)
        __builtin_trap();
    }
  }
  auto decoded = media::percent_decode(bytes);
  if (decoded.size() > bytes.size()) __builtin_trap();
  (void)media::mime_type(decoded);
  return 0;
}
