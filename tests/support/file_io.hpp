#pragma once

// A local file as the source of an upload and the sink of a download, for tests and benchmarks
// that drive a backend's upload and download directly.
//
//   jyr_test::FileReader source(path);       // size_hint() tells what is left
//   backend->upload("/x", 0, source, token);

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/fs/fs.hpp"

namespace jyr_test {

class FileReader final : public jyr_core::fs::ByteReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  jyr_core::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> size_hint() const override;

 private:
  int fd_;
  std::uint64_t size_ = 0, done_ = 0;
};

// Creates or truncates the file (0644).
class FileWriter final : public jyr_core::fs::ByteWriter {
 public:
  explicit FileWriter(const std::string& path);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  jyr_core::Result<void> write_all(std::span<const std::uint8_t> data) override;

 private:
  int fd_;
};

}  // namespace jyr_test
