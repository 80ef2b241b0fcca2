/*
 * Checks the remote path helpers for file name, parent and normal form. The first two work on the
 * text as given, while normalisation resolves dots and repeated slashes and is the one that can
 * fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/paths.hpp"

namespace paths = jyr_core::paths;

TEST(Paths, Table) {
  struct Case {
    std::string input;
    std::string file_name;
    std::string parent;
    std::string normalized;
  };
  // For "/a/./b/../c/" the parent is the raw text "/a/./b/..", but the normal form is "/a/c". A
  // ".." at the root stays there, so "/../../x" becomes "/x". Backslashes separate names for
  // file_name() only: "/a\b/" gives "b", yet its normal form keeps the backslash.
  const Case cases[] = {
      {"", "", "/", "/"},
      {"/", "", "/", "/"},
      {"///", "", "/", "/"},
      {"/docs", "docs", "/", "/docs"},
      {"/docs/", "docs", "/", "/docs"},
      {"/docs/a.txt", "a.txt", "/docs", "/docs/a.txt"},
      {"/docs/sub///", "sub", "/docs", "/docs/sub"},
      {"docs", "docs", "/", "/docs"},
      {"docs/a", "a", "docs", "/docs/a"},
      {"//docs//a", "a", "//docs/", "/docs/a"},
      {"/a/./b/../c/", "c", "/a/./b/..", "/a/c"},
      {"/../../x", "x", "/../..", "/x"},
      {"..", "..", "/", "/"},
      {"/a/...", "...", "/a", "/a/..."},
      {"/a/.hidden", ".hidden", "/a", "/a/.hidden"},
      {"C:\\dir\\file.txt", "file.txt", "/", "/C:\\dir\\file.txt"},
      {"/a\\b/", "b", "/", "/a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    EXPECT_EQ(paths::file_name(c.input), c.file_name);
    EXPECT_EQ(paths::parent(c.input), c.parent);
    auto n = paths::normalize_remote(c.input);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.normalized);
    // Normalising is idempotent, and the parent of a normal path is normal again.
    auto again = paths::normalize_remote(*n);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *n);
    EXPECT_EQ(paths::normalize_remote(paths::parent(*n)).value(), paths::parent(*n));
  }
}

TEST(Paths, FileNameIsAViewIntoItsArgument) {
  const std::string p = "/docs/a.txt";
  auto name = paths::file_name(p);
  // Offset 6 is the length of "/docs/". The view points into p, so it is valid only as long as p
  // is.
  EXPECT_EQ(name.data(), p.data() + 6);
}

TEST(Paths, NulByteFailsOnlyNormalisation) {
  using namespace std::string_literals;
  // The s suffix keeps the full length; a plain literal would be cut at its first NUL and hide the
  // case.
  for (const std::string& p : {"\0"s, "/docs/ok\0/x"s, "/a/b\0"s}) {
    auto n = paths::normalize_remote(p);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(jyr_core::CoreError::Kind::Path));
    auto ce = n.error().to_command_error();
    EXPECT_EQ(ce.code, "PATH_INVALID");
    EXPECT_EQ(ce.message, "invalid path: path contains a NUL byte");
  }
  const std::string with_nul = "/docs/a\0b"s;
  EXPECT_EQ(paths::file_name(with_nul), "a\0b"s);
  EXPECT_EQ(paths::parent(with_nul), "/docs");
}
