#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::runtime {

namespace detail {
struct BytePipeState;
}

using Bytes = std::vector<std::uint8_t>;

class BytePipeReader;

// The writing end of a byte pipe: hands whole buffers to the reader, at most `max_bytes`
// buffered at a time. The end of data is said with close(); a failure with fail(error).
// Dropping the writer without either is a failure too, so a reader never takes a cut-off
// stream for a complete one.
class BytePipeWriter {
 public:
  BytePipeWriter() = default;
  BytePipeWriter(BytePipeWriter&&) noexcept = default;
  BytePipeWriter& operator=(BytePipeWriter&& o) noexcept;
  BytePipeWriter(const BytePipeWriter&) = delete;
  BytePipeWriter& operator=(const BytePipeWriter&) = delete;
  ~BytePipeWriter();

  // Queues one buffer, waiting while the pipe holds too many bytes (a buffer larger than the
  // bound goes through once the pipe is empty). Fails with BrokenPipe when the reader is gone or
  // the pipe was ended, and with Cancelled when the token is cancelled first. Empty buffers are
  // accepted and dropped.
  Result<void> write(Bytes chunk, const CancelToken& token);

  // Ends the data: the reader gets what is buffered, then the end. No effect once ended.
  void close();
  // Ends with a failure: the reader gets what is buffered, then `error`. No effect once ended.
  void fail(CoreError error);

  // True when the reader is gone.
  bool is_closed() const;

 private:
  friend std::pair<BytePipeWriter, BytePipeReader> byte_pipe(std::size_t max_bytes);
  explicit BytePipeWriter(std::shared_ptr<detail::BytePipeState> st) : st_(std::move(st)) {}
  void end(std::optional<CoreError> error);
  std::shared_ptr<detail::BytePipeState> st_;
};

// The reading end of a byte pipe. Dropping it makes the writer's writes fail.
class BytePipeReader {
 public:
  BytePipeReader() = default;
  BytePipeReader(BytePipeReader&&) noexcept = default;
  BytePipeReader& operator=(BytePipeReader&& o) noexcept;
  BytePipeReader(const BytePipeReader&) = delete;
  BytePipeReader& operator=(const BytePipeReader&) = delete;
  ~BytePipeReader();

  // The next buffer (never empty); nothing at the end of data; the writer's error when it
  // failed; Cancelled when the token is cancelled first.
  Result<std::optional<Bytes>> read(const CancelToken& token);

 private:
  friend std::pair<BytePipeWriter, BytePipeReader> byte_pipe(std::size_t max_bytes);
  explicit BytePipeReader(std::shared_ptr<detail::BytePipeState> st) : st_(std::move(st)) {}
  void release();
  std::shared_ptr<detail::BytePipeState> st_;
};

using BytePipe = std::pair<BytePipeWriter, BytePipeReader>;

// A new pipe holding at most `max_bytes` (at least one byte) between its two ends.
std::pair<BytePipeWriter, BytePipeReader> byte_pipe(std::size_t max_bytes);

}  // namespace jyr_core::runtime
