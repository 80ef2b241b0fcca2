/*
 * Makes a key pair and signs files by running the minisign program through the shell, then hands
 * the text of the files it wrote back as strings. The constructor creates the key files that
 * embedded() and sign() read later. A command that fails becomes a gtest failure, and the test
 * runs on.
 */
#include "tests/support/release_key.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace jyr_test {

namespace {

int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

}  // namespace

std::string base64(const std::string& s) {
  // The length macro counts the closing NUL too: 3 bytes need 4 characters plus 1, so the string
  // starts at 5 and the resize below cuts it to 4.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

ReleaseKey::ReleaseKey(const std::filesystem::path& dir, const std::string& name)
    : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
  EXPECT_EQ(quiet("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
}

std::string ReleaseKey::embedded() const { return base64(read_file(pub)); }

std::string ReleaseKey::sign(const std::filesystem::path& file, bool legacy) const {
  std::filesystem::path sig = file.string() + ".minisig";
  // With an old signature gone, a failed signing cannot pass off its text as the new one.
  std::filesystem::remove(sig);
  EXPECT_EQ(quiet("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -m " + file.string() +
                  " -x " + sig.string() + " -t 'jyr-transfer test release'"),
            0);
  return read_file(sig);
}

}  // namespace jyr_test
