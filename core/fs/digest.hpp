#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs {

// A SHA-256 hash state (FIPS 180-4), started with the standard initial values.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // Finishes the hash; the state is spent afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Finishes the hash and formats it: 64 lower-case hexadecimal characters.
std::string sha256_hex(Sha256& state);

// The SHA-256 digest text of a whole file, read through the backend's download into a hashing
// sink (the file is never held). Any download error, cancellation included, is returned as is.
// With a size, a server that sends more than that fails the digest (BoundedWriter).
Result<std::string> sha256_file(FileSystem& fs, std::string_view path, const runtime::CancelToken& cancel,
                                std::optional<std::uint64_t> size = std::nullopt);

}  // namespace jyr_core::fs
