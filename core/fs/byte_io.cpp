/*
 * Implements the memory reader, the memory writer and a writer that enforces a byte limit. The
 * reader copies from a moving position, while the limiter forwards to a borrowed writer and lowers
 * its allowance as it goes. Errors of that writer pass through unchanged.
 */
#include "core/fs/byte_io.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace jyr_core::fs {

Result<std::size_t> SpanReader::read(std::span<std::uint8_t> buf) {
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<void> BytesWriter::write_all(std::span<const std::uint8_t> data) {
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return {};
}

Result<void> BoundedWriter::write_all(std::span<const std::uint8_t> data) {
  if (data.size() <= left_) {
    left_ -= data.size();
    return inner_.write_all(data);
  }
  // With 3 left and 5 bytes offered, 3 are forwarded and the call then fails; later non-empty
  // writes forward nothing.
  if (left_ > 0) {
    if (auto r = inner_.write_all(data.first(static_cast<std::size_t>(left_))); !r) return r;
    left_ = 0;
  }
  return fail(CoreError::protocol(message_));
}

std::string BoundedWriter::server_message(std::uint64_t limit, std::string_view path) {
  return fmt::format("the server sent more than the {} bytes of {}", limit, path);
}

}  // namespace jyr_core::fs
