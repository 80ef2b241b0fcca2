/*
 * Wraps POSIX file descriptors as a byte source that tells what is left and a byte sink that
 * writes whole spans, each object owning its descriptor until destruction.
 */
#include "tests/support/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace jyr_test {

using jyr_core::CoreError;
using jyr_core::fail;

FileReader::FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (fd_ >= 0) {
    // Seeking to the end yields the size; without the seek back, the first read would find end of
    // file.
    size_ = static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
    ::lseek(fd_, 0, SEEK_SET);
  }
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

jyr_core::Result<std::size_t> FileReader::read(std::span<std::uint8_t> buf) {
  ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return fail(CoreError::from_errno(errno, "read"));
  // Keeps size_hint() current: a 10-byte file after a read of 4 has 6 left.
  done_ += static_cast<std::uint64_t>(n);
  return static_cast<std::size_t>(n);
}

std::optional<std::uint64_t> FileReader::size_hint() const { return size_ - done_; }

FileWriter::FileWriter(const std::string& path)
    : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

jyr_core::Result<void> FileWriter::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) return fail(CoreError::from_errno(errno, "write"));
    // write() may take only part: of 10 bytes with 6 taken, the next pass offers the last 4.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace jyr_test
