#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

// minisign signatures (Ed25519, libsodium): the public key of the maker and the detached
// signature of an archive, in minisign's own text forms.
//
//   public key text   "untrusted comment: ...\n" + base64(algorithm "Ed", key id[8], key[32])
//   signature text    "untrusted comment: ...\n" + base64(algorithm, key id[8], signature[64]) + "\n"
//                     "trusted comment: ...\n" + base64(global signature[64])
//
// The algorithm "Ed" signs the file itself; "ED" signs its BLAKE2b-512 digest (prehashed, what
// minisign makes by default). The global signature covers the signature and the trusted comment,
// so a changed trusted comment fails too.
namespace jyr_transfer_lib::updates::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The two-line public-key text, or its one base64 line alone.
jyr_core::Result<PublicKey> parse_public_key(std::string_view text);
// The build's form: one line of base64 that encodes the two-line public-key text.
jyr_core::Result<PublicKey> parse_embedded_public_key(std::string_view base64_line);
jyr_core::Result<Signature> parse_signature(std::string_view text);

// Checks the signature of `data`; an Integrity error saying what does not match.
jyr_core::Result<void> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);
// The same for a file's content, read in pieces for a prehashed signature.
jyr_core::Result<void> verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file);

std::string key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace jyr_transfer_lib::updates::minisign
