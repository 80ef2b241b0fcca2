/*
 * Checks the SHA-256 helpers and apply_attrs against known digests, a recording in-memory file
 * system and the real disk. The standard vectors pin hex_of, which then serves as the reference
 * for the sha256_file tests. The attribute tests run apply_attrs over a small tree and compare two
 * things: the number of items it reports and the order of the chmod and chown calls that MemoryFs
 * recorded. Errors and cancellation come from faults and tokens set just before the call under
 * test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include "core/fs/attrs.hpp"
#include "core/fs/digest.hpp"
#include "core/fs/local.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using jyr_test::MemoryFs;
using Strings = std::vector<std::string>;

namespace {

std::string hex_of(std::string_view text) {
  Sha256 h;
  h.update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  return sha256_hex(h);
}

// The calls that changed something, in order.
Strings changes(const MemoryFs& fs) {
  // A call that fails is kept as well: the walk test below finds the refused chmod of /a/f as the
  // last element.
  Strings out;
  for (const auto& c : fs.calls()) {
    if (c.op == MemoryFs::Op::Chmod || c.op == MemoryFs::Op::Chown) out.push_back(c.text());
  }
  return out;
}

}  // namespace

TEST(Sha256, StandardVectorsInLowerCaseHex) {
  EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256File, LocalFileEmptyFileAndLargeFile) {
  jyr_test::TempDir dir;
  LocalFs fs;
  runtime::CancelToken token;
  jyr_test::write_file(dir / "abc", "abc");
  jyr_test::write_file(dir / "empty", "");
  // 700 * 1024 + 13 gives 716813 bytes, so the length is no multiple of 1024 and the end of the
  // file is a partial block. The bytes follow i * 7 cut to eight bits, so a lost or swapped piece
  // is likely to alter the digest.
  std::string big(700 * 1024 + 13, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  jyr_test::write_file(dir / "big", big);
  EXPECT_EQ(sha256_file(fs, (dir / "abc").string(), token).value(), hex_of("abc"));
  EXPECT_EQ(sha256_file(fs, (dir / "empty").string(), token).value(), hex_of(""));
  EXPECT_EQ(sha256_file(fs, (dir / "big").string(), token).value(), hex_of(big));
}

TEST(Sha256File, DownloadErrorsAndCancellationPassUp) {
  MemoryFs fs;
  fs.add_file("/f", std::string(200000, 'x'));
  runtime::CancelToken token;
  EXPECT_EQ(sha256_file(fs, "/f", token).value(), hex_of(std::string(200000, 'x')));

  auto missing = sha256_file(fs, "/missing", token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().io_error().kind, IoKind::NotFound);

  // The fault strikes after 1000 of the 200000 bytes, so a digest of the part already read must
  // not be returned as a success.
  fs.fail_download_after(1000, CoreError::io(IoKind::ConnectionReset, "reset"));
  auto broken = sha256_file(fs, "/f", token);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().io_error().kind, IoKind::ConnectionReset);

  // Without this the reset fault would still be armed, and the next failure could come from it
  // instead of the token.
  fs.clear_faults();
  runtime::CancelToken cancelled;
  cancelled.cancel();
  auto c = sha256_file(fs, "/f", cancelled);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(CoreError::Kind::Cancelled));
}

TEST(ApplyScope, Texts) {
  for (auto s : {ApplyScope::Selected, ApplyScope::All, ApplyScope::FilesOnly, ApplyScope::FoldersOnly}) {
    EXPECT_EQ(apply_scope_from_text(apply_scope_text(s)), s);
  }
  EXPECT_EQ(apply_scope_text(ApplyScope::FilesOnly), "files_only");
  EXPECT_EQ(apply_scope_from_text("everything"), std::nullopt);
}

// The item is counted as handled although no mode in the request applies to a file, so the count
// is not a count of chmod calls.
TEST(ApplyAttrs, FileWithOnlyAFolderModeChangesNothingButCounts) {
  MemoryFs fs;
  fs.add_file("/f", "x");
  AttrRequest req;
  req.folder_mode = 0755;
  req.scope = ApplyScope::All;
  EXPECT_EQ(apply_attrs(fs, "/f", req).value(), 1u);
  EXPECT_TRUE(changes(fs).empty());
}

// a holds f and b; b holds g.
class ApplyAttrsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs.add_dir("/a");
    fs.add_file("/a/f", "1");
    fs.add_dir("/a/b");
    fs.add_file("/a/b/g", "2");
    fs.add_symlink("/a/link", "/elsewhere");
    // Both modes are set for all tests of this fixture, so the scope alone decides which items
    // change.
    req.file_mode = 0644;
    req.folder_mode = 0755;
  }
  MemoryFs fs;
  AttrRequest req;
};

TEST_F(ApplyAttrsTree, FilesOnlyChangesFilesAndSearchesFolders) {
  req.scope = ApplyScope::FilesOnly;
  // The three are /a, f and g. The starting folder takes the folder mode even under this scope,
  // while /a/b is walked through without being changed or counted.
  EXPECT_EQ(apply_attrs(fs, "/a", req).value(), 3u);
  // Depth first, last listed entry first (the list is in name order here: b, f, link).
  EXPECT_EQ(changes(fs), (Strings{"chmod /a 755", "chmod /a/f 644", "chmod /a/b/g 644"}));
}

TEST_F(ApplyAttrsTree, FoldersOnly) {
  req.scope = ApplyScope::FoldersOnly;
  EXPECT_EQ(apply_attrs(fs, "/a", req).value(), 2u);
  EXPECT_EQ(changes(fs), (Strings{"chmod /a 755", "chmod /a/b 755"}));
}

TEST_F(ApplyAttrsTree, AllWithOwnersNeverTouchesTheLink) {
  req.scope = ApplyScope::All;
  req.uid = 1000;
  EXPECT_EQ(apply_attrs(fs, "/a", req).value(), 4u);
  // For one item the mode comes before the owner. The dash stands where the request gives no
  // group.
  EXPECT_EQ(changes(fs), (Strings{"chmod /a 755", "chown /a 1000 -", "chmod /a/f 644", "chown /a/f 1000 -",
                                  "chmod /a/b 755", "chown /a/b 1000 -", "chmod /a/b/g 644", "chown /a/b/g 1000 -"}));
}

TEST_F(ApplyAttrsTree, SelectedDoesNotListTheFolder) {
  req.scope = ApplyScope::Selected;
  EXPECT_EQ(apply_attrs(fs, "/a", req).value(), 1u);
  // This compares the whole call log, not just the changes, so a listing of /a would show up here.
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /a", "chmod /a 755"}));
}

// A link met during the walk is skipped, but one named as the starting item takes file_mode and
// counts as one.
TEST_F(ApplyAttrsTree, SelectedLinkIsHandledAsAFile) {
  req.scope = ApplyScope::All;
  EXPECT_EQ(apply_attrs(fs, "/a/link", req).value(), 1u);
  EXPECT_EQ(changes(fs), (Strings{"chmod /a/link 644"}));
}

TEST_F(ApplyAttrsTree, MissingItemAndFirstErrorEndTheWalk) {
  auto missing = apply_attrs(fs, "/nope", req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "not found: /nope");

  req.scope = ApplyScope::All;
  // 0711 differs from the fixture's 0755, so the last check can tell that this walk set it.
  req.folder_mode = 0711;
  fs.fail_on(MemoryFs::Op::Chmod, "/a/f", CoreError::permission("no"));
  auto r = apply_attrs(fs, "/a", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "permission denied: no");
  EXPECT_EQ(changes(fs).back(), "chmod /a/f 644");  // nothing after the failure
  EXPECT_EQ(fs.mode("/a"), 0711u);                  // what was changed stays
}

TEST_F(ApplyAttrsTree, BackendWithoutAttributeChangesRefusesAtTheFirstItem) {
  fs.set_attrs_supported(false);
  req.scope = ApplyScope::All;
  auto r = apply_attrs(fs, "/a", req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "this connection cannot change permissions");
  // With both modes gone only the owner change is left to refuse, which brings out the second
  // message.
  req.file_mode.reset();
  req.folder_mode.reset();
  req.gid = 5;
  EXPECT_EQ(apply_attrs(fs, "/a", req).error().text(), "this connection cannot change owners");
}

TEST(ApplyAttrsLocal, ChangesModesOnDisk) {
  jyr_test::TempDir dir;
  jyr_test::write_file(dir / "a" / "f", "1");
  jyr_test::write_file(dir / "a" / "b" / "g", "2");
  LocalFs fs;
  AttrRequest req;
  req.file_mode = 0600;
  req.folder_mode = 0750;
  req.scope = ApplyScope::All;
  EXPECT_EQ(apply_attrs(fs, (dir / "a").string(), req).value(), 4u);
  auto mode = [](const std::filesystem::path& p) {
    struct ::stat st;
    ::lstat(p.c_str(), &st);
    // The mask drops the file type bits of st_mode and keeps the permission bits.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(dir / "a"), 0750u);
  EXPECT_EQ(mode(dir / "a" / "b"), 0750u);
  EXPECT_EQ(mode(dir / "a" / "f"), 0600u);
  EXPECT_EQ(mode(dir / "a" / "b" / "g"), 0600u);
}

TEST_F(ApplyAttrsTree, PassesOverListedEntriesThatCannotBeChildren) {
  const auto entry = jyr_test::listed_entry;
  // Following ".." would lead the walk to the root, and "." would lead it back into /a. Both are
  // passed over and not counted, which leaves /a and f.
  fs.set_listing("/a", {entry("..", "/", EntryKind::Dir), entry(".", "/a", EntryKind::Dir),
                        entry("f", "/a/f", EntryKind::File)});
  req.scope = ApplyScope::All;
  EXPECT_EQ(apply_attrs(fs, "/a", req).value(), 2u);
  EXPECT_EQ(changes(fs), (Strings{"chmod /a 755", "chmod /a/f 644"}));
}
