/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, from buffers or from a whole file. For
 * a file, the backend's download pushes the bytes into a small writer that updates the hash, so
 * they are hashed in the order they are written. The digest is taken only once the download has
 * succeeded.
 */
#include "core/fs/digest.hpp"

#include <new>

#include <openssl/evp.h>

namespace jyr_core::fs {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // This also runs when the Sha256 constructor throws, since impl_ is complete by then;
  // EVP_MD_CTX_free accepts null.
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() = default;
// A moved-from object holds a null impl_, so it may only be destroyed or assigned to.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

std::string sha256_hex(Sha256& state) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto digest = state.finish();
  std::string out;
  out.reserve(64);
  for (auto b : digest) {
    // The high half comes first: the byte 0xAF gives "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

// Takes every buffer whole and feeds it to the hash, in the order written.
class HashingWriter final : public ByteWriter {
 public:
  explicit HashingWriter(Sha256& h) : h_(h) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    h_.update(data);
    return {};
  }

 private:
  Sha256& h_;
};

}  // namespace

Result<std::string> sha256_file(FileSystem& fs, std::string_view path, const runtime::CancelToken& cancel,
                                std::optional<std::uint64_t> size) {
  Sha256 hash;
  HashingWriter sink(hash);
  std::optional<BoundedWriter> bounded;
  // The size is an upper limit only; a shorter file still gives a digest. The bounded writer keeps
  // a reference to sink, which must outlive it.
  if (size) bounded.emplace(sink, *size, BoundedWriter::server_message(*size, path));
  auto n = fs.download(path, 0, bounded ? static_cast<ByteWriter&>(*bounded) : sink, cancel);
  if (!n) return fail(std::move(n.error()));
  return sha256_hex(hash);
}

}  // namespace jyr_core::fs
