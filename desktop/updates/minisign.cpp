/*
 * Turns minisign's text forms into fixed-size keys and signatures, and checks Ed25519 signatures
 * over a buffer or a file. Both public-key forms end in the same parser, which like the signature
 * parser works on trimmed, non-empty lines, so blank lines and CRLF endings make no difference.
 * Verification picks the signed message by the prehashed flag, either the content itself or its
 * 64-byte BLAKE2b digest, and hands it to one shared check. That check compares the key ids, then
 * the content signature, then the global signature, and stops at the first mismatch.
 */
#include "desktop/updates/minisign.hpp"

#include <sodium.h>

#include <fstream>
#include <vector>

#include <fmt/format.h>

namespace jyr_transfer_lib::updates::minisign {

using jyr_core::CoreError;

namespace {

// Line ends are cut at the back only, spaces and tabs at both ends. The result is a copy, so it
// does not depend on the viewed text living on.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// "a\r\n\nb" gives "a" and "b": the carriage return is trimmed off and the empty middle line
// dropped.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // With text ending in a newline, start reaches text.size(); substr is still valid there and
  // gives an empty line, which is dropped.
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Strict decoding: no characters are ignored, and with no end pointer given, libsodium fails
// unless the whole input was consumed. The old content of `out` is replaced, so callers can reuse
// one buffer.
bool decode64(std::string_view b64, std::vector<std::uint8_t>& out) {
  if (sodium_init() < 0) return false;
  // Room for the decoded bytes plus slack for the rounding: 56 characters get 45 bytes, of which a
  // 42-byte key uses 42. The resize below cuts it to the real length.
  out.assign(b64.size() * 3 / 4 + 3, 0);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.resize(len);
  return true;
}

CoreError bad(std::string what) { return CoreError::invalid(std::move(what)); }

// No space at the end here, because trimming would take it from a line whose comment is empty.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number in upper-case hex.
  std::string out;
  // Highest byte first: the bytes 01 02 ... 08 print as "0807060504030201".
  for (int i = 7; i >= 0; --i) out += fmt::format("{:02X}", id[std::size_t(i)]);
  return out;
}

jyr_core::Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().rfind(kUntrusted, 0) == 0) lines.erase(lines.begin());
  if (lines.size() != 1) return jyr_core::fail(bad("the update public key is not a minisign public key"));
  std::vector<std::uint8_t> raw;
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The size is tested before raw[0] and
  // raw[1] are read.
  if (!decode64(lines[0], raw) || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return jyr_core::fail(bad("the update public key is not a minisign Ed25519 public key"));
  PublicKey k;
  std::copy(raw.begin() + 2, raw.begin() + 10, k.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), k.key.begin());
  return k;
}

// Two layers of base64: the outer one gives the key text, whose key line parse_public_key decodes
// again.
jyr_core::Result<PublicKey> parse_embedded_public_key(std::string_view base64_line) {
  std::vector<std::uint8_t> raw;
  if (!decode64(trim(base64_line), raw)) return jyr_core::fail(bad("the update public key is not base64"));
  return parse_public_key(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

jyr_core::Result<Signature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The count is tested first, so the indexes into `lines` below exist.
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return jyr_core::fail(bad("the update signature is not a minisign signature"));
  Signature s;
  std::vector<std::uint8_t> raw;
  // 2 bytes of algorithm, 8 of key id and 64 of signature.
  if (!decode64(lines[1], raw) || raw.size() != 74)
    return jyr_core::fail(bad("the update signature is not a minisign signature"));
  if (raw[0] == 'E' && raw[1] == 'd') {
    s.prehashed = false;
  } else if (raw[0] == 'E' && raw[1] == 'D') {
    s.prehashed = true;
  } else {
    return jyr_core::fail(bad("the update signature uses an unknown algorithm"));
  }
  std::copy(raw.begin() + 2, raw.begin() + 10, s.key_id.begin());
  std::copy(raw.begin() + 10, raw.end(), s.signature.begin());
  s.trusted_comment = lines[2].substr(kTrusted.size());
  // `raw` is overwritten here, so the fields from the second line must have been copied out
  // before.
  if (!decode64(lines[3], raw) || raw.size() != 64)
    return jyr_core::fail(bad("the update signature's global signature is damaged"));
  std::copy(raw.begin(), raw.end(), s.global_signature.begin());
  return s;
}

namespace {

// `signed_bytes` is the message as the signature covers it; for a prehashed signature the caller
// passes the digest, not the content.
jyr_core::Result<void> check(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> signed_bytes) {
  if (sig.key_id != key.key_id)
    return jyr_core::fail(CoreError::integrity(fmt::format(
        "the update was signed with another key (key id {}, expected {})", key_id_text(sig.key_id),
        key_id_text(key.key_id))));
  if (crypto_sign_verify_detached(sig.signature.data(), signed_bytes.data(), signed_bytes.size(), key.key.data()) != 0)
    return jyr_core::fail(CoreError::integrity("the update signature does not match the downloaded archive"));
  // The global signature's message is the 64 signature bytes followed by the comment without its
  // prefix: a 20-character comment makes 84 bytes.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return jyr_core::fail(CoreError::integrity("the update signature's trusted comment does not match its signature"));
  return {};
}

}  // namespace

jyr_core::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (sodium_init() < 0) return jyr_core::fail(CoreError::integrity("libsodium could not start"));
  if (!sig.prehashed) return check(key, sig, data);
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
  return check(key, sig, digest);
}

jyr_core::Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  if (sodium_init() < 0) return jyr_core::fail(CoreError::integrity("libsodium could not start"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return jyr_core::fail(CoreError::invalid(fmt::format("cannot read {}", file.string())));
  if (!sig.prehashed) {
    // Ed25519 takes the message in one call here, so a signature that is not prehashed needs the
    // whole file in memory.
    std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return check(key, sig, all);
  }
  crypto_generichash_state st;
  // No key and the full 64-byte length, the same as the one-shot hash in `verify`; with other
  // settings the digests would differ.
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    auto n = in.gcount();
    // The last, short read sets the stream's fail state but still counts its bytes: a file of
    // 100000 bytes comes as 65536 and then 34464, and the loop ends after the second piece.
    if (n > 0) crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), std::size_t(n));
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&st, digest.data(), digest.size());
  return check(key, sig, digest);
}

}  // namespace jyr_transfer_lib::updates::minisign
