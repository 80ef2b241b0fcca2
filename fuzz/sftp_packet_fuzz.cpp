// The SFTP reply and version decoders on arbitrary packet bodies.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/fs/sftp/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  auto reply = jyr_core::fs::sftp::wire::decode_reply(body);
  if (reply) {
    if (auto* d = std::get_if<jyr_core::fs::sftp::wire::Data>(&reply->body)) {
      if (d->bytes.size() > size) __builtin_trap();
    }
  }
  (void)jyr_core::fs::sftp::wire::decode_version(body);
  return 0;
}
