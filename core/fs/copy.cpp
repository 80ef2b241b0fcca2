#include "core/fs/copy.hpp"

#include <algorithm>
#include <memory>

namespace jyr_core::fs {

Result<std::uint64_t> copy_stream(ByteReader& reader, ByteWriter& writer, const runtime::CancelToken& cancel) {
  // One buffer per copy, reused for every chunk; left uninitialised, since only what a read put
  // in it is ever written (zeroing 256 KiB costs more than copying a small file).
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCopyChunk);
  std::span<std::uint8_t> chunk(buf.get(), kCopyChunk);
  std::uint64_t count = 0;
  for (;;) {
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    auto n = reader.read(chunk);
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) return count;
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    if (auto w = writer.write_all(chunk.first(*n)); !w) return fail(std::move(w.error()));
    count += *n;
  }
}

Result<std::uint64_t> copy_and_flush(ByteReader& reader, ByteWriter& writer, const runtime::CancelToken& cancel) {
  auto count = copy_stream(reader, writer, cancel);
  if (!count) return count;
  if (auto f = writer.flush(); !f) return fail(std::move(f.error()));
  return count;
}

Result<void> check_read_length(std::uint64_t len) {
  if (len > kMaxReadLength) return fail(CoreError::invalid("a ranged read may ask for at most 64 MiB"));
  return {};
}

Result<Bytes> read_up_to(ByteReader& reader, std::uint64_t len) {
  if (auto ok = check_read_length(len); !ok) return fail(std::move(ok.error()));
  const std::size_t want = static_cast<std::size_t>(len);
  Bytes out;
  std::size_t filled = 0;
  // Grow by doubling from a modest first step, never beyond what was asked for, so a short
  // object costs no more memory than its length.
  std::size_t step = std::min<std::size_t>(want, 64 * 1024);
  while (filled < want) {
    if (out.size() == filled) out.resize(std::min(want, std::max(filled * 2, filled + step)));
    auto n = reader.read(std::span<std::uint8_t>(out.data() + filled, out.size() - filled));
    if (!n) return fail(std::move(n.error()));
    if (*n == 0) break;
    filled += *n;
  }
  out.resize(filled);
  out.shrink_to_fit();
  return out;
}

}  // namespace jyr_core::fs
