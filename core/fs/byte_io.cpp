#include "core/fs/byte_io.hpp"

#include <algorithm>
#include <cstring>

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

}  // namespace jyr_core::fs
