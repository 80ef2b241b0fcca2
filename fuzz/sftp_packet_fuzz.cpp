// The SFTP reply and version decoders on arbitrary packet bodies, and the framer that cuts the
// server's byte stream into packets, fed whole and in pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/fs/sftp/wire.hpp"

namespace wire = jyr_core::fs::sftp::wire;

namespace {

// The bodies the framer cuts from `bytes` fed in pieces of `piece` bytes (0: all at once), and
// whether it failed.
std::pair<std::vector<std::vector<std::uint8_t>>, bool> frame(std::span<const std::uint8_t> bytes, std::size_t piece) {
  wire::Framer framer;
  std::vector<std::vector<std::uint8_t>> bodies;
  auto collect = [&](std::span<const std::uint8_t> body) {
    if (body.empty() || body.size() > wire::kMaxPacket) __builtin_trap();
    bodies.emplace_back(body.begin(), body.end());
    return true;
  };
  bool failed = false;
  if (piece == 0) piece = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (!framer.feed(bytes.subspan(at, std::min(piece, bytes.size() - at)), collect)) failed = true;
  }
  return {std::move(bodies), failed};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  auto reply = wire::decode_reply(body);
  if (reply) {
    if (auto* d = std::get_if<wire::Data>(&reply->body)) {
      if (d->bytes.size() > size) __builtin_trap();
    }
  }
  (void)wire::decode_version(body);
  // The same packets and the same end whatever pieces the stream comes in.
  if (size > 0) {
    const auto whole = frame(body.subspan(1), 0);
    const auto cut = frame(body.subspan(1), std::size_t{data[0]} % 17 + 1);
    if (whole != cut) __builtin_trap();
  }
  return 0;
}
