// The SFTP client alone, against OpenSSH's sftp-server over two pipes.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/sftp/sftp_fs.hpp"
#include "tests/support/local_sftp_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace sftp = jyr_core::fs::sftp;
using jyr_core::CoreError;
using jyr_core::fs::EntryKind;

namespace {

// Members are destroyed in reverse order, so the client goes first, then the server, and the
// directory last. Server and test see the same local files, which lets a test prepare or check
// through std::filesystem what the client does over SFTP.
struct LocalSftp : ::testing::Test {
  jyr_test::TempDir dir{"jyr-sftp"};
  jyr_test::LocalSftpServer server;
  std::shared_ptr<sftp::SftpFs> fs;
  jyr_core::runtime::CancelToken cancel;

  // A failed ASSERT here keeps the test body from running, so the tests may use fs without
  // checking it for null.
  void SetUp() override {
    ASSERT_TRUE(server.started());
    auto r = sftp::over_stream(server.read_fd(), server.write_fd(), "local-sftp");
    ASSERT_TRUE(r) << r.error().display();
    fs = *r;
  }
  std::string p(const std::string& name) const { return (dir.path() / name).string(); }
};

// Test data that shows misplaced blocks. The product alone repeats every 256 bytes; the shifted
// part changes it every 512, so byte 0 is 0 but byte 512 is 0 ^ 1 = 1. The whole pattern repeats
// after 128 KiB, and blocks swapped at that distance would go unnoticed.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  return v;
}

TEST_F(LocalSftp, UploadThenDownloadKeepsEveryByteAcrossManyPipelinedRequests) {
  // The 17 extra bytes keep the size off a round boundary, so a short last piece is covered too.
  auto data = pattern(3 * 1024 * 1024 + 17);
  jyr_core::fs::SpanReader in(data);
  auto up = fs->upload(p("big.bin"), 0, in, cancel);
  ASSERT_TRUE(up) << up.error().display();
  EXPECT_EQ(*up, data.size());
  jyr_core::fs::BytesWriter out;
  auto down = fs->download(p("big.bin"), 0, out, cancel);
  ASSERT_TRUE(down) << down.error().display();
  EXPECT_EQ(out.bytes(), data);
}

TEST_F(LocalSftp, DownloadFromAnOffsetAndPastTheEnd) {
  auto data = pattern(100000);
  jyr_core::fs::SpanReader in(data);
  ASSERT_TRUE(fs->upload(p("f"), 0, in, cancel));
  jyr_core::fs::BytesWriter out;
  // 100000 - 99000 leaves 1000 bytes. The returned count is what this call moved, not the position
  // in the file.
  auto n = fs->download(p("f"), 99000, out, cancel);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1000u);
  EXPECT_TRUE(std::equal(out.bytes().begin(), out.bytes().end(), data.begin() + 99000));
  jyr_core::fs::BytesWriter none;
  // An offset beyond the end is a success with zero bytes, not an error.
  auto past = fs->download(p("f"), 200000, none, cancel);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);
}

TEST_F(LocalSftp, ReadRangeStopsAtTheEnd) {
  auto data = pattern(50);
  jyr_core::fs::SpanReader in(data);
  ASSERT_TRUE(fs->upload(p("small"), 0, in, cancel));
  // The request covers 10 to 110, but the file ends at 50, so 40 bytes come back.
  auto r = fs->read_range(p("small"), 10, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 40u);
  EXPECT_TRUE(std::equal(r->begin(), r->end(), data.begin() + 10));
}

TEST_F(LocalSftp, ResumedUploadKeepsTheBytesBeforeTheOffset) {
  std::vector<std::uint8_t> first(1000, 'a'), rest(500, 'b');
  jyr_core::fs::SpanReader a(first);
  ASSERT_TRUE(fs->upload(p("r"), 0, a, cancel));
  jyr_core::fs::SpanReader b(rest);
  // Writing 500 bytes at 600 replaces the last 400 a's and extends the file to 1100 bytes. Had the
  // second upload truncated the file on opening, the first 600 bytes would be lost.
  ASSERT_TRUE(fs->upload(p("r"), 600, b, cancel));
  auto all = jyr_test::read_file(dir / "r");
  EXPECT_EQ(all, std::string(600, 'a') + std::string(500, 'b'));
  jyr_core::fs::SpanReader c(rest);
  // An offset above zero needs an existing file: there is nothing to resume, so the result is
  // NotFound.
  auto missing = fs->upload(p("nope"), 10, c, cancel);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(CoreError::Kind::NotFound)) << missing.error().display();
}

TEST_F(LocalSftp, ListStatAndTheEntryMapping) {
  jyr_test::write_file(dir / "a.txt", "hello");
  std::filesystem::create_directory(dir / "sub");
  std::filesystem::create_symlink("a.txt", dir / "link");
  // Sets the mode explicitly, because the umask of the test run would otherwise decide what
  // write_file leaves behind.
  std::filesystem::permissions(dir / "a.txt", std::filesystem::perms(0644));
  auto entries = fs->list(dir.path().string());
  ASSERT_TRUE(entries) << entries.error().display();
  std::map<std::string, jyr_core::fs::Entry> by;
  for (auto& e : *entries) by[e.name] = e;
  // The count has to be checked before the lookups below, since by[...] inserts a default entry
  // for a missing name. Exactly three also means that "." and ".." were left out.
  ASSERT_EQ(by.size(), 3u);
  EXPECT_EQ(by["a.txt"].kind, EntryKind::File);
  EXPECT_EQ(by["a.txt"].size, 5u);
  EXPECT_EQ(by["a.txt"].permissions, "rw-r--r--");
  EXPECT_EQ(by["a.txt"].path, p("a.txt"));
  EXPECT_EQ(by["sub"].kind, EntryKind::Dir);
  // A directory reports size 0, whatever size the file system gives for it.
  EXPECT_EQ(by["sub"].size, 0u);
  EXPECT_EQ(by["link"].kind, EntryKind::Symlink);
  // stat does not follow the link: it describes the link itself, under its own name.
  auto st = fs->stat(p("link"));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->kind, EntryKind::Symlink);
  EXPECT_EQ((*st)->name, "link");
  auto missing = fs->stat(p("missing"));
  // A missing path is a successful call with an empty optional. Callers must check both levels, as
  // the double test above does.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

// A line feed or carriage return is legal in a local file name, so such files can really exist.
// Listing leaves them out and still succeeds for the rest.
TEST_F(LocalSftp, NamesThatCannotBePathsAreDroppedFromListings) {
  jyr_test::write_file(dir / "good", "1");
  jyr_test::write_file(dir / "bad\nname", "2");
  jyr_test::write_file(dir / "bad\rname", "3");
  auto entries = fs->list(dir.path().string());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().name, "good");
}

TEST_F(LocalSftp, RenameReplacesAnExistingTargetThroughPosixRename) {
  jyr_test::write_file(dir / "from", "new");
  jyr_test::write_file(dir / "to", "old");
  // The plain SFTP version 3 rename fails when the target exists. Without this extension the test
  // would exercise a different path, so its presence is asserted first.
  ASSERT_TRUE(fs->client().has_extension("posix-rename@openssh.com"));
  auto r = fs->rename(p("from"), p("to"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(jyr_test::read_file(dir / "to"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "from"));
}

TEST_F(LocalSftp, MkdirRemoveAndTheirErrors) {
  ASSERT_TRUE(fs->mkdir(p("d")));
  // Creating an existing directory is an error of the general Storage kind; there is no silent
  // success.
  auto again = fs->mkdir(p("d"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(CoreError::Kind::Storage)) << again.error().display();
  jyr_test::write_file(dir / "d" / "x", "1");
  // The directory still holds x, so removal must fail. It is not recursive, and succeeds once the
  // file is gone.
  EXPECT_FALSE(fs->remove_dir(p("d")));
  ASSERT_TRUE(fs->remove_file(p("d/x")));
  ASSERT_TRUE(fs->remove_dir(p("d")));
  auto gone = fs->remove_file(p("d/x"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(gone.error().text(), "No such file");
}

TEST_F(LocalSftp, ChmodDropsTheFileTypeBits) {
  jyr_test::write_file(dir / "m", "x");
  // 0100755 is the regular file type bit plus 0755. A caller may pass a full mode as it came from
  // a stat; the permission part is what takes effect.
  ASSERT_TRUE(fs->chmod(p("m"), 0100755));
  auto st = fs->stat(p("m"));
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->permissions, "rwxr-xr-x");
}

TEST_F(LocalSftp, CancelledUploadStopsWithCancelled) {
  auto data = pattern(1024 * 1024);
  jyr_core::fs::SpanReader in(data);
  // Cancelled before the upload starts, so the outcome does not depend on timing. The error must
  // be Cancelled, so that callers can tell it from a failed transfer.
  cancel.cancel();
  auto r = fs->upload(p("c"), 0, in, cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
}

// Requests from eight threads interleave on one connection, so each reply has to find its own
// caller. The sizes differ by thread (200000 to 200007), which makes mixed-up replies show as a
// wrong length or content.
TEST_F(LocalSftp, ManyThreadsShareOneSession) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. A failure returns early instead
    // of asserting, so that thread does not count in ok.
    threads.emplace_back([&, t] {
      jyr_core::runtime::CancelToken c;
      auto data = pattern(200000 + t);
      for (int i = 0; i < 5; ++i) {
        std::string name = p("t" + std::to_string(t) + "_" + std::to_string(i));
        jyr_core::fs::SpanReader in(data);
        if (!fs->upload(name, 0, in, c)) return;
        jyr_core::fs::BytesWriter out;
        if (!fs->download(name, 0, out, c) || out.bytes() != data) return;
      }
      ++ok;
    });
  }
  // All threads must be joined before ok is read and before the locals they use by reference go
  // away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(LocalSftp, AServerThatGoesAwayFailsRequestsWithConnection) {
  auto fs2 = fs;
  // Drops the fixture's reference, leaving fs2 as the holder that closes the session. A request
  // after that fails with Connection rather than waiting, and a second close still succeeds.
  fs.reset();
  fs2->close();
  auto r = fs2->home();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Connection)) << r.error().display();
  EXPECT_FALSE(fs2->is_alive());
  EXPECT_TRUE(fs2->close());
}

TEST(SftpNames, UnsafeListingNamesAreRefused) {
  // The length 3 is needed for the name with a NUL inside; without it the string would end at the
  // NUL and become the valid name "a".
  std::vector<std::string> bad{"", ".", "..", "a/b", std::string("a\0b", 3), "a\rb", "a\nb"};
  for (const auto& n : bad) EXPECT_FALSE(sftp::is_safe_name(n));
  // A backslash is an ordinary character here, and three dots are a name, unlike "." and "..".
  std::vector<std::string> good{"a", ".hidden", "...", "a b", "a\\b"};
  for (const auto& n : good) EXPECT_TRUE(sftp::is_safe_name(n));
}

TEST(SftpEntry, AttributesMapToEntries) {
  jyr_core::fs::sftp::wire::Attrs a;
  // With no attributes set, the kind is Other and the permissions stay empty instead of showing a
  // made-up mode.
  auto other = sftp::entry_from_attrs("x", "/x", a);
  EXPECT_EQ(other.kind, EntryKind::Other);
  EXPECT_FALSE(other.permissions);
  // 040755 is the directory type bit plus 0755. The 4096 bytes must become 0, and the numeric uid
  // is used as the owner text. No gid was set, so the group stays empty.
  a.permissions = 040755;
  a.size = 4096;
  a.uid = 1000;
  auto d = sftp::entry_from_attrs(".d", "/.d", a);
  EXPECT_EQ(d.kind, EntryKind::Dir);
  EXPECT_EQ(d.size, 0u);
  EXPECT_TRUE(d.hidden);
  EXPECT_EQ(d.owner, "1000");
  EXPECT_FALSE(d.group);
  // A regular file with the setuid bit: the text shows the nine plain permission bits, so it is
  // "rwxr-xr-x" and not "rws" for the owner.
  a.permissions = 0104755;
  EXPECT_EQ(sftp::entry_from_attrs("f", "/f", a).permissions, "rwxr-xr-x");
}

}  // namespace
