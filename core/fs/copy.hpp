#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs {

// The chunk of every stream copy: 256 KiB.
inline constexpr std::size_t kCopyChunk = 262144;
// The largest length a ranged read accepts: 64 MiB.
inline constexpr std::uint64_t kMaxReadLength = 64ull * 1024 * 1024;

// Copies `reader` into `writer` in chunks of kCopyChunk until the reader ends; each chunk is
// written as it was read. The token is looked at before every read and every write, so a token
// cancelled before the call fails it with Cancelled before anything is read. Read and write
// failures are returned unchanged. Answers the bytes written (= the bytes read).
Result<std::uint64_t> copy_stream(ByteReader& reader, ByteWriter& writer, const runtime::CancelToken& cancel);

// copy_stream, then a flush of the writer (not raced with the token). A failed copy is returned
// unchanged and the writer is then not flushed.
Result<std::uint64_t> copy_and_flush(ByteReader& reader, ByteWriter& writer, const runtime::CancelToken& cancel);

// Reads at most `len` bytes: until `len` are in or the reader ends. The buffer grows as data
// arrives (nothing is reserved up front); a length above kMaxReadLength is refused with
// CoreError Invalid.
Result<Bytes> read_up_to(ByteReader& reader, std::uint64_t len);

// The check read_up_to makes, for backends that want to refuse before they open anything.
Result<void> check_read_length(std::uint64_t len);

}  // namespace jyr_core::fs
