/*
 * Runs LocalFs against real files in a temporary folder and checks the results with plain system
 * calls, so that a mistake in LocalFs cannot hide itself. Fixture tests build their files, links
 * and folders under the temporary folder, call fs_, then look at the returned value or error kind
 * and at what is left on disk. The path and text helpers are checked with tables and touch no
 * files. Transfers go through in-memory readers and writers, and a cancel token that a writer can
 * trip midway. Two tests depend on the rights of the user running them and skip themselves where
 * these do not fit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs/local.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using jyr_test::read_file;
using jyr_test::TempDir;
using jyr_test::write_file;
namespace stdfs = std::filesystem;

namespace {

class LocalFsTest : public ::testing::Test {
 protected:
  // Gives the path as a string, the form that both LocalFs and the C calls here take.
  std::string p(const std::string& name) const { return (dir_ / name).string(); }
  LocalFs fs_;
  TempDir dir_{"jyr-localfs"};
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A writer that can cancel a token once it has taken a number of writes.
class CancellingWriter : public ByteWriter {
 public:
  // The token is held as a copy, yet cancelling it must reach the transfer that was given the
  // test's own token; the midway download test depends on copies sharing their state.
  CancellingWriter(const runtime::CancelToken& t, int after) : token_(t), after_(after) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    // The data is stored before the count is checked, so the write that trips the token still
    // keeps its bytes. The equality fires once; an `after` larger than the number of writes gives
    // a writer that merely records.
    if (++writes_ == after_) token_.cancel();
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  Bytes bytes;
  int flushes = 0;

 private:
  runtime::CancelToken token_;
  int after_;
  int writes_ = 0;
};

// Uses lstat, so for a link it gives the link's own mode. The mask keeps the nine permission bits
// plus set-user-ID, set-group-ID and sticky, and drops the file type.
mode_t mode_of(const std::string& path) {
  struct ::stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Checks that the error is an I/O error before reading its kind, and prints the error's text if it
// is not.
IoKind io_kind(const CoreError& e) {
  EXPECT_TRUE(e.is(CoreError::Kind::Io)) << e.display();
  return e.io_error().kind;
}

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    // The value is copied because the pointer from getenv may no longer be good after a later
    // setenv. An unset variable leaves old_ empty, which is different from one set to an empty
    // text.
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset before must be unset again; setting it to an empty text would
    // change what home() answers.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Holds the pointer and not a copy, so the name must outlive the guard, as a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

TEST_F(LocalFsTest, FixedAnswers) {
  EXPECT_EQ(fs_.label(), "local");
  EXPECT_FALSE(fs_.writes_in_place());
  EXPECT_TRUE(fs_.is_alive());
  EXPECT_FALSE(fs_.has_shell());
  EXPECT_EQ(fs_.run("ls").error().text(), "this connection cannot run commands; use SFTP");
  EXPECT_EQ(fs_.open_terminal(80, 24).error().text(), "this connection has no terminal; use SFTP");
  EXPECT_TRUE(fs_.close());
}

TEST_F(LocalFsTest, HomeFromHomeThenUserProfile) {
  // Both guards stand before the first setenv, so the real values come back even when an assertion
  // leaves the test early.
  EnvGuard home("HOME"), profile("USERPROFILE");
  ::setenv("HOME", "/home/ann", 1);
  ::setenv("USERPROFILE", "/win/ann", 1);
  EXPECT_EQ(fs_.home().value(), "/home/ann");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(fs_.home().value(), "");  // set, even empty, wins
  ::unsetenv("HOME");
  EXPECT_EQ(fs_.home().value(), "/win/ann");
  ::unsetenv("USERPROFILE");
  // With both variables gone there is nothing to fall back on, and the answer is a path error
  // rather than an empty folder name.
  auto none = fs_.home();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CoreError::path("cannot determine home directory"));
}

TEST_F(LocalFsTest, StatOfFileFolderLinkAndMissing) {
  write_file(dir_ / "f.txt", "hello");
  ::chmod(p("f.txt").c_str(), 0640);
  ::utimensat(AT_FDCWD, p("f.txt").c_str(), std::array<timespec, 2>{{{1700000000, 999999999}, {1700000000, 999999999}}}.data(), 0);
  // The mode was set with chmod and not left to the umask, so 0640 reads as rw-r----- wherever the
  // test runs. Owner and group are expected to be absent.
  auto f = fs_.stat(p("f.txt")).value();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "f.txt");
  EXPECT_EQ(f->path, p("f.txt"));
  EXPECT_EQ(f->kind, EntryKind::File);
  EXPECT_EQ(f->size, 5u);
  EXPECT_EQ(f->modified, 1700000000);  // fraction dropped
  EXPECT_EQ(f->permissions, "rw-r-----");
  EXPECT_FALSE(f->hidden);
  EXPECT_FALSE(f->owner);
  EXPECT_FALSE(f->group);

  // A folder reports size 0, whatever size the system gives for the folder itself.
  auto d = fs_.stat(dir_.path().string() + "/").value();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, EntryKind::Dir);
  EXPECT_EQ(d->size, 0u);
  EXPECT_EQ(d->path, dir_.path().string() + "/");  // unchanged

  // The target does not exist, so stat can succeed only by looking at the link itself. Its size is
  // given as 0, although lstat would report 15, the length of the target text.
  ASSERT_EQ(::symlink("/nowhere/at/all", p("dangling").c_str()), 0);
  auto l = fs_.stat(p("dangling")).value();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, EntryKind::Symlink);
  EXPECT_EQ(l->size, 0u);

  // A missing path is a successful answer without an entry, so callers must check the result and
  // then the optional inside it.
  EXPECT_EQ(fs_.stat(p("missing")).value(), std::nullopt);

  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs_.stat(p("fifo")).value()->kind, EntryKind::Other);
}

// Unlike a missing name, a path that runs through a file is a real error and must not be reported
// as "nothing there".
TEST_F(LocalFsTest, StatThroughAFileIsAnError) {
  write_file(dir_ / "f", "x");
  auto r = fs_.stat(p("f") + "/below");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::NotADirectory);
  EXPECT_EQ(r.error().to_command_error().code, "STORAGE_IO");
}

TEST_F(LocalFsTest, PreEpochTimeIsAbsent) {
  write_file(dir_ / "old", "x");
  // The time is set 100 seconds before 1970, and such a time is left out instead of being given as
  // a negative number.
  std::array<timespec, 2> times{{{-100, 0}, {-100, 0}}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p("old").c_str(), times.data(), 0), 0);
  EXPECT_EQ(fs_.stat(p("old")).value()->modified, std::nullopt);
}

TEST_F(LocalFsTest, SetIdBitsAreNotShownAndChmodKeepsTwelveBits) {
  write_file(dir_ / "tool", "#!");
  ASSERT_EQ(::chmod(p("tool").c_str(), 04755), 0);
  // The set-user-ID bit is on, but the text shows a plain x for the owner and not an s.
  EXPECT_EQ(fs_.stat(p("tool")).value()->permissions, "rwxr-xr-x");
  // The mode carries a file type bit, as st_mode does: 0104755 cut to twelve bits is 04755, so the
  // extra 0100000 is dropped and set-user-ID survives.
  ASSERT_TRUE(fs_.chmod(p("tool"), 0104755));
  EXPECT_EQ(mode_of(p("tool")), 04755u);
  ASSERT_TRUE(fs_.chmod(p("tool"), 0600));
  EXPECT_EQ(fs_.stat(p("tool")).value()->permissions, "rw-------");
}

TEST_F(LocalFsTest, ChmodFollowsALink) {
  write_file(dir_ / "target", "x");
  ASSERT_EQ(::chmod(p("target").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(p("target").c_str(), p("link").c_str()), 0);
  ASSERT_TRUE(fs_.chmod(p("link"), 0600));
  // The mode is read from the target by its own path, which shows that the change went through the
  // link.
  EXPECT_EQ(mode_of(p("target")), 0600u);
}

TEST_F(LocalFsTest, ListShowsChildrenWithFullPathsAndNoDotEntries) {
  write_file(dir_ / "a.txt", "abc");
  write_file(dir_ / ".profile", "");
  stdfs::create_directory(dir_ / "sub");
  stdfs::create_directory(dir_ / "other");
  ASSERT_EQ(::symlink(p("other").c_str(), p("to-folder").c_str()), 0);

  // Listing with and without a trailing slash must give the same child paths, so no doubled slash
  // may appear in them.
  for (std::string base : {dir_.path().string(), dir_.path().string() + "/"}) {
    auto entries = fs_.list(base).value();
    std::map<std::string, Entry> by_name;
    for (const auto& e : entries) by_name[e.name] = e;
    // The five are two files, two folders and the link. The count comes before the lookups below
    // because operator[] on a map adds an empty entry for an absent name.
    ASSERT_EQ(by_name.size(), 5u);
    EXPECT_FALSE(by_name.count("."));
    EXPECT_FALSE(by_name.count(".."));
    EXPECT_EQ(by_name["a.txt"].path, p("a.txt"));
    EXPECT_EQ(by_name["a.txt"].size, 3u);
    EXPECT_TRUE(by_name[".profile"].hidden);
    EXPECT_EQ(by_name["sub"].kind, EntryKind::Dir);
    const Entry& link = by_name["to-folder"];
    EXPECT_EQ(link.kind, EntryKind::Symlink);
    EXPECT_EQ(link.size, 0u);
    EXPECT_EQ(link.permissions, "rwxrwxrwx");  // the link's own mode
  }
}

TEST_F(LocalFsTest, ListFollowsALinkGivenAsThePath) {
  write_file(dir_ / "real" / "x", "1");
  ASSERT_EQ(::symlink(p("real").c_str(), p("alias").c_str()), 0);
  auto entries = fs_.list(p("alias")).value();
  ASSERT_EQ(entries.size(), 1u);
  // The child is named below the path that was asked for, alias/x, and not below the folder the
  // link resolves to.
  EXPECT_EQ(entries[0].path, p("alias") + "/x");
}

TEST_F(LocalFsTest, ListErrorsCarryTheirKindAndCode) {
  write_file(dir_ / "f", "x");
  auto file = fs_.list(p("f"));
  ASSERT_FALSE(file);
  EXPECT_EQ(io_kind(file.error()), IoKind::NotADirectory);
  auto missing = fs_.list(p("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
  EXPECT_EQ(missing.error().to_command_error().code, "PATH_NOT_FOUND");
  // The text joins the system's message with the errno number; 2 is ENOENT.
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");
}

TEST_F(LocalFsTest, NamesThatAreNotUtf8AreShownReadablyAndStillNameTheirFile) {
  std::string raw = p("bad\xff" "name");
  write_file(raw, "x");
  auto entries = fs_.list(dir_.path().string()).value();
  ASSERT_EQ(entries.size(), 1u);
  // The byte ff is not valid UTF-8, so it is shown as the four characters \xFF. Unlike a
  // replacement character, this keeps the byte's value, and the shown path can be turned back into
  // the real one.
  EXPECT_EQ(entries[0].name, "bad\\xFFname");
  EXPECT_EQ(entries[0].path, p("bad\\xFFname"));
  EXPECT_EQ(serialize_entries(entries).find("\xff"), std::string::npos);
  // The listed path reaches the file with its own bytes.
  auto st = fs_.stat(entries[0].path);
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->name, "bad\\xFFname");
  EXPECT_EQ((*st)->size, 1u);
  // Escapes are read in a new name too: the file on disk gets the single byte e9, as the check
  // with the raw name shows.
  ASSERT_TRUE(fs_.rename(entries[0].path, p("caf\\xE9")));
  EXPECT_TRUE(std::filesystem::exists(p("caf\xe9")));
  ASSERT_TRUE(fs_.remove_file(p("caf\\xE9")));
  EXPECT_FALSE(std::filesystem::exists(p("caf\xe9")));
}

// Here the original bytes are lost, since a bad sequence becomes U+FFFD, ef bf bd. How many
// replacements come out depends on the damage: a sequence that merely ends too early gives one,
// while bytes that can never belong together give one apiece.
TEST(LocalLossyUtf8, ReplacesEachBadSequence) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(local::lossy_utf8(c.in), c.out);
}

// A trailing slash or "/." is skipped to find the name, so "/a/b/" gives b and "a/." gives a. A
// path ending in "..", or with no plain component such as "/", is returned whole.
TEST(LocalEntryName, LastPlainComponentOrTheWholePath) {
  struct {
    const char *path, *name;
  } cases[] = {
      {"/a/b", "b"}, {"/a/b/", "b"}, {"a//b", "b"}, {"a/.", "a"}, {"b", "b"},
      {"/", "/"},    {".", "."},     {"/a/..", "/a/.."}, {"", ""},  {"..", ".."},
  };
  struct ::stat st{};
  // The table is about names; the zeroed metadata just needs a valid type.
  st.st_mode = S_IFDIR | 0755;
  for (const auto& c : cases) EXPECT_EQ(local::entry_from_metadata(c.path, st).name, c.name) << c.path;
}

// An absolute name replaces the folder, as "/a" with "/b" gives "/b". A slash is added only where
// one is lacking, and nothing is tidied: dots and doubled slashes in the folder part stay as they
// are.
TEST(LocalPaths, JoinTable) {
  LocalFs fs;
  struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"/a/", "b", "/a/b"}, {"/a", "/b", "/b"}, {"", "b", "b"},
      {"/a", "b", "/a/b"},  {"/a/../c", "./d", "/a/../c/./d"}, {"a//", "b", "a//b"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs.join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// Works on the text alone, so "/a/.." gives "/a" and nothing is resolved. Going up from any of
// these rows ends at a path that is its own parent, such as "/", "//", "/." or the empty text, so
// a climbing loop can stop once the result equals its input.
TEST(LocalPaths, ParentTable) {
  LocalFs fs;
  struct {
    const char *path, *want;
  } cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a/b/", "a"}, {"/a/..", "/a"}, {"a", ""},  {"/", "/"},  {"", ""},
      {"//a", "/"},   {"/a//b//", "/a"}, {"a/./b", "a"}, {"./a", "."}, {".", ""}, {"/.", "/."}, {"//", "//"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs.parent(c.path), c.want) << "'" << c.path << "'";
}

TEST_F(LocalFsTest, MkdirCreatesOneFolderOnly) {
  ASSERT_TRUE(fs_.mkdir(p("new")));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "new"));
  // A folder that is already there is an error here, whereas ensure_dir accepts it.
  auto again = fs_.mkdir(p("new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(io_kind(again.error()), IoKind::AlreadyExists);
  // The parent x is missing and must not be created on the way.
  auto deep = fs_.mkdir(p("x/y"));
  ASSERT_FALSE(deep);
  EXPECT_EQ(io_kind(deep.error()), IoKind::NotFound);
  EXPECT_FALSE(stdfs::exists(dir_ / "x"));
}

TEST_F(LocalFsTest, RemoveFileRemoveDirAndRename) {
  // write_file also makes the folder d, which leaves it non-empty for the refusal below.
  write_file(dir_ / "d" / "f", "x");
  auto not_empty = fs_.remove_dir(p("d"));
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(io_kind(not_empty.error()), IoKind::DirectoryNotEmpty);
  EXPECT_FALSE(fs_.remove_file(p("d")));  // the system refuses a folder

  ASSERT_EQ(::symlink(p("d/f").c_str(), p("link").c_str()), 0);
  ASSERT_TRUE(fs_.remove_file(p("link")));
  EXPECT_TRUE(stdfs::exists(dir_ / "d" / "f"));  // the target stays

  write_file(dir_ / "g", "longer content");
  // After this the folder d is empty, which is what lets the later remove_dir succeed.
  ASSERT_TRUE(fs_.rename(p("d/f"), p("g")));  // replaces
  EXPECT_EQ(read_file(dir_ / "g"), "x");
  ASSERT_TRUE(fs_.remove_dir(p("d")));
  EXPECT_FALSE(stdfs::exists(dir_ / "d"));
  EXPECT_EQ(io_kind(fs_.rename(p("nothing"), p("g")).error()), IoKind::NotFound);
}

TEST_F(LocalFsTest, SyncFolderSyncsAFolderAndRefusesAnythingElse) {
  write_file(dir_ / "d" / "f", "x");
  EXPECT_TRUE(fs_.sync_folder(p("d")));
  EXPECT_TRUE(fs_.sync_folder(dir_.path().string()));
  EXPECT_EQ(io_kind(fs_.sync_folder(p("missing")).error()), IoKind::NotFound);
  EXPECT_FALSE(fs_.sync_folder(p("d/f")));  // a file is not a folder

  // Many at once, on two folders and a missing one: each call gets its own folder's answer.
  write_file(dir_ / "e" / "f", "x");
  // Nine threads, three to a folder, make 30 calls each and count wrong answers here. The counter
  // is atomic because several threads may add to it at once.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 9; ++t) {
    threads.emplace_back([&, t] {
      const std::string folder = t % 3 == 0 ? p("d") : t % 3 == 1 ? p("e") : p("missing");
      for (int i = 0; i < 30; ++i) {
        auto r = fs_.sync_folder(folder);
        // Threads with t % 3 equal to 2 ask for the missing folder and must fail with NotFound;
        // the rest must succeed. An answer handed to the wrong caller would show up in either
        // direction.
        if (bool(r) != (t % 3 != 2) || (!r && io_kind(r.error()) != IoKind::NotFound)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A refusal by the system must come out as a permission error that is not worth retrying.
TEST_F(LocalFsTest, PermissionFailureMapsToPermissionDenied) {
  // Refused even for the superuser.
  auto r = fs_.remove_file("/proc/version");
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::PermissionDenied);
  EXPECT_EQ(r.error().to_command_error().code, "PERMISSION_DENIED");
  EXPECT_FALSE(r.error().retryable());
}

TEST_F(LocalFsTest, UploadAtZeroCreatesOrReplacesAndSyncs) {
  // The old content is longer than the new, so a replacement that did not cut the file would leave
  // part of it behind.
  write_file(dir_ / "f", "a much longer old content");
  runtime::CancelToken token;
  std::string data = "new";
  SpanReader src({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ASSERT_EQ(fs_.upload(p("f"), 0, src, token).value(), 3u);
  EXPECT_EQ(read_file(dir_ / "f"), "new");

  // The umask belongs to the whole process and comes from whoever starts the tests, so it is fixed
  // for the create and put back straight after.
  mode_t old_mask = ::umask(022);
  SpanReader src2({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ASSERT_EQ(fs_.upload(p("created"), 0, src2, token).value(), 3u);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(p("created")), 0644u);
}

// The offset becomes the file's length before data is added. At offset 4, "0123456789" is cut to
// "0123" and ends as "0123XY". At offset 5, "ab" first grows by three zero bytes. The value
// returned counts the two bytes sent, not the file's size.
TEST_F(LocalFsTest, UploadResumeCutsOrExtendsToTheOffset) {
  runtime::CancelToken token;
  std::string tail = "XY";
  // An upload uses up its reader, so a fresh one is made for each. The reader looks into `tail`,
  // which must stay alive and unchanged meanwhile.
  auto reader = [&] { return SpanReader({reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()}); };

  write_file(dir_ / "f", "0123456789");
  auto r1 = reader();
  ASSERT_EQ(fs_.upload(p("f"), 4, r1, token).value(), 2u);
  EXPECT_EQ(read_file(dir_ / "f"), "0123XY");

  write_file(dir_ / "g", "ab");
  auto r2 = reader();
  ASSERT_EQ(fs_.upload(p("g"), 5, r2, token).value(), 2u);
  // The length is given because the text holds zero bytes, where a plain literal would end.
  EXPECT_EQ(read_file(dir_ / "g"), std::string("ab\0\0\0XY", 7));

  auto r3 = reader();
  // An upload that resumes needs the file to be there; it fails and creates nothing.
  auto missing = fs_.upload(p("missing"), 3, r3, token);
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
}

// Opening and cutting come before the first look at the token. A cancelled upload at 0 therefore
// still empties the file, and one at 3 cuts "old content" to "old", but in the first case the
// source keeps its four bytes unread.
TEST_F(LocalFsTest, UploadWithCancelledTokenPreparesTheFileThenFails) {
  runtime::CancelToken token;
  token.cancel();
  std::string data = "data";
  write_file(dir_ / "f", "old content");
  SpanReader r1({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  auto a = fs_.upload(p("f"), 0, r1, token);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(read_file(dir_ / "f"), "");
  EXPECT_EQ(r1.remaining(), 4u);

  write_file(dir_ / "g", "old content");
  SpanReader r2({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  auto b = fs_.upload(p("g"), 3, r2, token);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(read_file(dir_ / "g"), "old");
}

TEST_F(LocalFsTest, DownloadWholeResumedAndBeyondTheEnd) {
  // 614400 bytes is more than two writes of the 262144 bytes that the cancel test below sees in
  // one. The marked first and last bytes show whether either end is lost.
  std::string content(600 * 1024, 'q');
  content[0] = 'A';
  content.back() = 'Z';
  write_file(dir_ / "f", content);
  runtime::CancelToken token;

  BytesWriter whole;
  ASSERT_EQ(fs_.download(p("f"), 0, whole, token).value(), content.size());
  EXPECT_EQ(text_of(whole.bytes()), content);

  BytesWriter tail;
  ASSERT_EQ(fs_.download(p("f"), content.size() - 3, tail, token).value(), 3u);
  EXPECT_EQ(text_of(tail.bytes()), "qqZ");

  for (std::uint64_t off : {content.size(), content.size() + 100}) {
    // The limit of 1000 writes is never reached; this writer is used because it counts flushes.
    // Starting at or beyond the end is a success with nothing written, and the sink is still
    // flushed once.
    CancellingWriter past(token, 1000);
    ASSERT_EQ(fs_.download(p("f"), off, past, token).value(), 0u);
    EXPECT_EQ(past.flushes, 1);
  }

  BytesWriter none;
  EXPECT_EQ(io_kind(fs_.download(p("missing"), 0, none, token).error()), IoKind::NotFound);
}

TEST_F(LocalFsTest, DownloadCancelledMidwayKeepsWhatWasWritten) {
  write_file(dir_ / "f", std::string(1 << 20, 'x'));
  runtime::CancelToken token;
  // The token trips during the first write, so the download stops after one piece of 262144 bytes
  // out of 1048576. What was written stays with the sink, but a cancelled download does not flush
  // it.
  CancellingWriter sink(token, 1);
  auto r = fs_.download(p("f"), 0, sink, token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(sink.bytes.size(), 262144u);
  EXPECT_EQ(sink.flushes, 0);
}

// A range that runs past the end is cut short: 100 bytes from offset 8 of 10 give "89". One that
// starts past the end is empty and not an error.
TEST_F(LocalFsTest, ReadRange) {
  write_file(dir_ / "f", "0123456789");
  EXPECT_EQ(text_of(fs_.read_range(p("f"), 3, 4).value()), "3456");
  EXPECT_EQ(text_of(fs_.read_range(p("f"), 8, 100).value()), "89");
  EXPECT_TRUE(fs_.read_range(p("f"), 50, 4).value().empty());
  EXPECT_TRUE(fs_.read_range(p("f"), 0, 0).value().empty());
  // Zero bytes are asked for, yet a missing file is still reported.
  auto missing = fs_.read_range(p("missing"), 0, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
}

// A C call reads a path only up to the first NUL, so one let through would act on the file "a"
// instead. The last check makes sure that no such file was made.
TEST_F(LocalFsTest, PathWithNulIsRefusedByEveryOperation) {
  // The length 2 is needed to get the NUL into the string; without it the added text would be
  // empty.
  const std::string bad = p("a") + std::string("\0b", 2);
  runtime::CancelToken token;
  BytesWriter sink;
  SpanReader src({});
  std::vector<CoreError> errors;
  // A generic lambda, because the operations return different result types. A failed ASSERT in it
  // leaves the lambda and not the test, so the remaining operations are still tried.
  auto take = [&](auto r) {
    ASSERT_FALSE(r);
    errors.push_back(r.error());
  };
  take(fs_.list(bad));
  take(fs_.stat(bad));
  take(fs_.mkdir(bad));
  take(fs_.remove_file(bad));
  take(fs_.remove_dir(bad));
  // Both names are checked, so the bad one is given first as the source and then as the target.
  take(fs_.rename(bad, p("x")));
  take(fs_.rename(p("x"), bad));
  take(fs_.download(bad, 0, sink, token));
  take(fs_.read_range(bad, 0, 1));
  take(fs_.upload(bad, 0, src, token));
  take(fs_.chmod(bad, 0644));
  take(fs_.chown(bad, std::nullopt, std::nullopt));
  for (const auto& e : errors) {
    EXPECT_EQ(io_kind(e), IoKind::InvalidInput);
    EXPECT_EQ(e.display(), "I/O error: file name contained an unexpected NUL byte");
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
}

// With neither id given there is nothing to change, but the path is still looked up and a missing
// one reported.
TEST_F(LocalFsTest, ChownWithoutIdsSucceedsButNeedsThePath) {
  write_file(dir_ / "f", "x");
  EXPECT_TRUE(fs_.chown(p("f"), std::nullopt, std::nullopt));
  auto missing = fs_.chown(p("missing"), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(io_kind(missing.error()), IoKind::NotFound);
}

TEST_F(LocalFsTest, ChownChangesTheLinkItself) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs the superuser";
  write_file(dir_ / "target", "x");
  ASSERT_EQ(::symlink(p("target").c_str(), p("link").c_str()), 0);
  // An id that is not given stays as it was, so the link keeps group 0. The target must keep its
  // owner, the opposite of chmod, which goes through a link.
  ASSERT_TRUE(fs_.chown(p("link"), 4321u, std::nullopt));
  struct ::stat link_st, target_st;
  ::lstat(p("link").c_str(), &link_st);
  ::stat(p("target").c_str(), &target_st);
  EXPECT_EQ(link_st.st_uid, 4321u);
  EXPECT_EQ(link_st.st_gid, 0u);  // unchanged
  EXPECT_EQ(target_st.st_uid, 0u);
  ASSERT_TRUE(fs_.chown(p("target"), std::nullopt, 99u));
  ::stat(p("target").c_str(), &target_st);
  EXPECT_EQ(target_st.st_uid, 0u);
  EXPECT_EQ(target_st.st_gid, 99u);
}

// ---- the default tree operations on the local disk ----

TEST_F(LocalFsTest, EnsureDirCreatesTheChainAndRefusesNonFolders) {
  // Missing parents are made on the way, and a second call on the finished chain succeeds.
  ASSERT_TRUE(fs_.ensure_dir(p("a/b/c")));
  EXPECT_TRUE(stdfs::is_directory(dir_ / "a" / "b" / "c"));
  ASSERT_TRUE(fs_.ensure_dir(p("a/b/c")));

  write_file(dir_ / "file", "x");
  auto file = fs_.ensure_dir(p("file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "invalid path: " + p("file") + " exists and is not a directory");
  // Below a file, the stat itself fails and its error is returned.
  auto below = fs_.ensure_dir(p("file/sub"));
  ASSERT_FALSE(below);
  EXPECT_EQ(io_kind(below.error()), IoKind::NotADirectory);

  // The link leads to a folder and is refused all the same, because the check sees the link
  // itself.
  ASSERT_EQ(::symlink(p("a").c_str(), p("link-to-folder").c_str()), 0);
  auto link = fs_.ensure_dir(p("link-to-folder"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().display(), "invalid path: " + p("link-to-folder") + " exists and is not a directory");
}

TEST_F(LocalFsTest, RemoveAllRemovesTheTreeButNotWhatALinkPointsTo) {
  write_file(dir_ / "other" / "precious", "keep");
  write_file(dir_ / "tree" / "x" / "y" / "z", "1");
  write_file(dir_ / "tree" / "f", "2");
  // The link lies inside the tree and leads out of it, so following it would delete `precious`.
  ASSERT_EQ(::symlink(p("other").c_str(), p("tree/x/link").c_str()), 0);
  ASSERT_TRUE(fs_.remove_all(p("tree")));
  EXPECT_FALSE(stdfs::exists(dir_ / "tree"));
  EXPECT_EQ(read_file(dir_ / "other" / "precious"), "keep");
  // A path that is already gone counts as removed, so the call can be repeated.
  EXPECT_TRUE(fs_.remove_all(p("tree")));  // nothing there any more
  // A trailing slash does not lead through a link either: the link goes, its target stays.
  ASSERT_EQ(::symlink(p("other").c_str(), p("link").c_str()), 0);
  // To the system, slashes after a link's name mean the folder behind it, so they must not decide
  // what gets removed.
  ASSERT_TRUE(fs_.remove_all(p("link") + "//"));
  EXPECT_FALSE(stdfs::is_symlink(dir_ / "link"));
  EXPECT_EQ(read_file(dir_ / "other" / "precious"), "keep");
  write_file(dir_ / "single", "x");
  ASSERT_TRUE(fs_.remove_all(p("single")));
  EXPECT_FALSE(stdfs::exists(dir_ / "single"));
}

TEST_F(LocalFsTest, RemoveAllStopsAtTheFirstChildItCannotRemove) {
  write_file(dir_ / "tree" / "locked", "x");
  write_file(dir_ / "tree" / "other", "y");
  const std::string locked = p("tree/locked");
  // An immutable file cannot be removed even by the superuser; without that right, a
  // read-only folder serves the same end.
  bool immutable = false;
  // Inode flags are read and set through an open descriptor, for which read-only is enough.
  // Setting the flag fails without the needed privilege or where the file system lacks it;
  // `immutable` records which way it went.
  int fd = ::open(locked.c_str(), O_RDONLY);
  int flags = 0;
  if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    immutable = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (fd >= 0) ::close(fd);
  if (!immutable) {
    // The superuser is not held back by a read-only folder, so the fallback would prove nothing
    // there.
    if (::geteuid() == 0) GTEST_SKIP() << "no way to make a file unremovable here";
    ::chmod(p("tree").c_str(), 0555);
  }
  auto r = fs_.remove_all(p("tree"));
  // The flag is cleared before the assertions, since a failed ASSERT would leave the test with a
  // file that the temporary folder could not delete.
  if (immutable) {
    fd = ::open(locked.c_str(), O_RDONLY);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(io_kind(r.error()), IoKind::PermissionDenied);
  EXPECT_TRUE(stdfs::exists(dir_ / "tree"));
  // Nothing is said of the file `other`: the order in which a folder lists its children is not
  // fixed, so it may go before `locked` is reached.
  EXPECT_TRUE(stdfs::exists(dir_ / "tree" / "locked"));
}

TEST_F(LocalFsTest, LargeUploadAndResumeArriveWhole) {
  // Large enough for several write-back stretches.
  std::string data(20 * 1024 * 1024 + 123, '\0');
  // Neighbouring bytes differ by 16 or 17, starting 0, 16, 32, 49, so a stretch moved by a few
  // bytes shows up.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
  runtime::CancelToken token;
  SpanReader all({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  ASSERT_EQ(fs_.upload(p("big"), 0, all, token).value(), data.size());
  // Compared inside EXPECT_TRUE so that a failure does not print some 20 MB of data.
  EXPECT_TRUE(read_file(dir_ / "big") == data);

  // The offset, 9437191, is odd on purpose of the check: it falls on no block boundary. The
  // finished file is cut there and the other 11534452 bytes are sent again, which must rebuild the
  // same content.
  const std::size_t keep = 9 * 1024 * 1024 + 7;
  SpanReader rest({reinterpret_cast<const std::uint8_t*>(data.data()) + keep, data.size() - keep});
  ASSERT_EQ(fs_.upload(p("big"), keep, rest, token).value(), data.size() - keep);
  EXPECT_TRUE(read_file(dir_ / "big") == data);
}
