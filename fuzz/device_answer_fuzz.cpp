// The readers of what the organisation server relays back from another computer: the first byte
// picks the status of the answer, the rest is its body.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/fs/device/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace device = jyr_core::fs::device;
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 401, 403, 404, 500, 502, 503, 504};
  const int status = kStatuses[data[0] % 8];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)device::status_error(status, body, "tok");
  if (auto j = device::decode_answer(body)) (void)device::home_of(*j);
  (void)device::list_of(body);
  (void)device::stat_of(body);
  (void)jyr_core::base64::decode(body);
  return 0;
}
