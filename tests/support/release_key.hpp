#pragma once

// A minisign key pair made for a test (Debian's minisign, no password), to sign release archives
// the way the maker does and to give a program the matching key in the build's form.
//
//   jyr_test::ReleaseKey key{dir, "maker"};
//   std::string sig = key.sign(archive);        // the text of archive.minisig
//   config.public_key = key.embedded();         // one base64 line of the public-key file
#include <filesystem>
#include <string>

namespace jyr_test {

// The base64 form (standard alphabet, padded) of some bytes.
std::string base64(const std::string& bytes);

struct ReleaseKey {
  ReleaseKey(const std::filesystem::path& dir, const std::string& name);
  // The build's form of the key: one base64 line of the public-key text.
  std::string embedded() const;
  // The signature text of a file; `legacy` makes the plain (not prehashed) kind.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const;

  std::filesystem::path pub, sec;
};

}  // namespace jyr_test
