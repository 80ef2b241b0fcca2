#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jyr_core::fs {

using Bytes = std::vector<std::uint8_t>;

// The sink of a download and of every stream copy. One writer is used by one thread at a
// time (the caller lends it exclusively for the length of a call).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Takes all of `data` or fails; a writer never takes part of a buffer and reports success.
  virtual Result<void> write_all(std::span<const std::uint8_t> data) = 0;
  // Pushes buffered bytes on towards their destination. Does not close the writer.
  virtual Result<void> flush() { return {}; }
};

// The source of an upload and of every stream copy. Lent exclusively for one call.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at most buf.size() bytes into buf and answers how many; 0 means the end (for a
  // non-empty buf). Blocks until at least one byte, the end or a failure.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
  // The bytes still to come, when the reader knows them (a file of known length); none otherwise.
  // A backend may use it to refuse a source it cannot take before it sends anything.
  virtual std::optional<std::uint64_t> size_hint() const { return std::nullopt; }
};

// A reader over bytes held in memory (borrowed; they must outlive the reader).
class SpanReader final : public ByteReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> data) : data_(data) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::optional<std::uint64_t> size_hint() const override { return remaining(); }
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// A writer that appends everything to a byte vector in memory.
class BytesWriter final : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> data) override;
  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Passes bytes on to another writer up to a limit: a download never writes past the size that
// its stat or its request gave. Bytes beyond the limit are not written; the write that brings
// them fails with CoreError Protocol and the message given (what the sender did).
class BoundedWriter final : public ByteWriter {
 public:
  BoundedWriter(ByteWriter& inner, std::uint64_t limit, std::string message)
      : inner_(inner), left_(limit), message_(std::move(message)) {}
  // The message for a server's file: "the server sent more than the {limit} bytes of {path}".
  static std::string server_message(std::uint64_t limit, std::string_view path);
  Result<void> write_all(std::span<const std::uint8_t> data) override;
  Result<void> flush() override { return inner_.flush(); }

 private:
  ByteWriter& inner_;
  std::uint64_t left_;
  std::string message_;
};

}  // namespace jyr_core::fs
