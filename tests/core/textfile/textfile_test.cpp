/*
 * Tests opening a small text file for editing and saving it back only if it has not changed in
 * between. Reading goes through a stat, a size limit, a download and then checks of the content;
 * saving goes through a stat, a comparison with the time and size seen at opening, an upload and a
 * second stat. Most tests use an in-memory backend that records calls and can be told to fail or
 * to report false sizes, which shows what was refused before any data moved. The last test repeats
 * the main path on the real disk.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fs/local.hpp"
#include "core/textfile.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::CoreError;
using jyr_core::Result;
using jyr_core::textfile::is_utf8;
using jyr_core::textfile::kEditLimit;
using jyr_core::textfile::read_for_edit;
using jyr_core::textfile::TextFile;
using jyr_core::textfile::write_checked;
using jyr_test::MemoryFs;
using Op = MemoryFs::Op;

// The time, in seconds, at which the fixture's clock stands while files are added; the tests
// express later changes as offsets from it.
constexpr std::int64_t kOpened = 1700000000;

// Notes how much a download handed over and whether its token was cancelled.
class WatchedFs : public MemoryFs {
 public:
  std::uint64_t handed_over = 0;
  bool token_cancelled = false;

  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteWriter& sink,
                                 const jyr_core::runtime::CancelToken& cancel) override {
    // Sits between the backend and the caller's sink and passes data and errors through unchanged,
    // so the code under test behaves as if it were not there.
    struct Counting : jyr_core::fs::ByteWriter {
      jyr_core::fs::ByteWriter& inner;
      std::uint64_t n = 0;
      explicit Counting(jyr_core::fs::ByteWriter& w) : inner(w) {}
      Result<void> write_all(std::span<const std::uint8_t> d) override {
        auto r = inner.write_all(d);
        // Only bytes the sink accepted are counted; a chunk it refuses does not add to the total.
        if (r) n += d.size();
        return r;
      }
    } counting(sink);
    auto r = MemoryFs::download(path, offset, counting, cancel);
    handed_over = counting.n;
    // Read after the download has returned, since the reader may cancel the token while data is
    // still arriving.
    token_cancelled = cancel.is_cancelled();
    return r;
  }
};

// An ASSERT that fails in here leaves only this helper; the calling test goes on.
void expect_invalid(const Result<TextFile>& r, const std::string& text) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Invalid)) << r.error().debug();
  EXPECT_EQ(r.error().text(), text);
}

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs.set_now(kOpened); }
  WatchedFs fs;
};

TEST_F(TextFileTest, ReadsTextByteForByte) {
  // A byte order mark, a CRLF line end, and characters of three and four bytes. All must survive,
  // or saving an untouched file would change it. The expected size counts bytes, not characters.
  const std::string text = "\xEF\xBB\xBFline one\r\nline two \xE2\x82\xAC \xF0\x9F\x98\x80\n";
  fs.add_file("/notes.txt", text);
  auto r = read_for_edit(fs, "/notes.txt");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (TextFile{"/notes.txt", text, text.size(), kOpened}));
}

TEST_F(TextFileTest, EmptyFileOpens) {
  fs.add_file("/empty", "");
  auto r = read_for_edit(fs, "/empty");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "");
  EXPECT_EQ(r->size, 0u);
}

TEST_F(TextFileTest, LimitIsInclusive) {
  fs.add_file("/exact", std::string(kEditLimit, 'a'));
  auto exact = read_for_edit(fs, "/exact");
  ASSERT_TRUE(exact) << exact.error().display();
  EXPECT_EQ(exact->size, kEditLimit);

  fs.add_file("/over", std::string(kEditLimit + 1, 'a'));
  // Forgets the calls made for /exact, so the list below holds those for /over alone.
  fs.clear_calls();
  expect_invalid(read_for_edit(fs, "/over"), "/over is too large to edit here (5 MB limit). Download it instead.");
  EXPECT_EQ(fs.call_texts(), std::vector<std::string>{"stat /over"});  // refused before any data moved
}

TEST_F(TextFileTest, AFileThatGrewIsRefusedWithoutReadingItWhole) {
  fs.add_file("/log", std::string(3 * kEditLimit, 'a'));
  // The reported 100 bytes pass the size check, while the download really offers three times the
  // limit. So the limit has to be enforced again while the data arrives.
  fs.report_size("/log", 100);  // what the stat said before the file grew
  expect_invalid(read_for_edit(fs, "/log"), "/log grew past the edit limit while reading");
  EXPECT_LE(fs.handed_over, kEditLimit);
  // Refusing the data is not enough: the cancelled token tells the backend to stop sending the
  // rest.
  EXPECT_TRUE(fs.token_cancelled);
}

// Rows with a zero byte pass their length explicitly, because a string built from a plain literal
// would end at that byte. The valid row holds U+10FFFF, U+D7FF and U+0080: the highest code point,
// the last before the surrogates, and the first that needs two bytes.
TEST_F(TextFileTest, ContentChecks) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: opens
  } cases[] = {
      {std::string("text\0", 5), "/f looks like a binary file and can't be edited as text"},
      {std::string("\xFF\0", 2), "/f looks like a binary file and can't be edited as text"},  // the 0 test comes first
      {"caf\xE9", "/f is not UTF-8 text and can't be edited safely"},  // Latin-1
      {"\xC0\xAF", "/f is not UTF-8 text and can't be edited safely"},  // overlong
      {"\xED\xA0\x80", "/f is not UTF-8 text and can't be edited safely"},  // surrogate
      {"\xF4\x90\x80\x80", "/f is not UTF-8 text and can't be edited safely"},  // above U+10FFFF
      {"ends \xE2\x82", "/f is not UTF-8 text and can't be edited safely"},  // cut short
      {"\x80", "/f is not UTF-8 text and can't be edited safely"},  // lone continuation
      {"\xF4\x8F\xBF\xBF \xED\x9F\xBF \xC2\x80", nullptr},  // edges of the valid ranges
  };
  for (const auto& c : cases) {
    // The trace prints the bytes of the current case, as the messages for /f alone would not tell
    // the rows apart.
    SCOPED_TRACE(c.bytes);
    fs.add_file("/f", c.bytes);
    auto r = read_for_edit(fs, "/f");
    if (c.error) {
      expect_invalid(r, c.error);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->content, c.bytes);
    }
  }
  EXPECT_TRUE(is_utf8(""));
}

TEST_F(TextFileTest, OnlyPlainFilesAndFailuresPassUp) {
  fs.add_dir("/dir");
  fs.add_symlink("/link", "/dir");
  expect_invalid(read_for_edit(fs, "/dir"), "/dir is not a file");
  expect_invalid(read_for_edit(fs, "/link"), "/link is not a file");
  // Saving has the same rule as reading, and it holds even though no expected time or size is
  // given.
  expect_invalid(write_checked(fs, "/dir", "x", std::nullopt, std::nullopt), "/dir is not a file");

  auto missing = read_for_edit(fs, "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), CoreError::not_found("/nothing"));

  fs.add_file("/f", "abc");
  // The final 1 limits the fault to one call, so the next read gets past the stat and meets the
  // download fault instead.
  fs.fail_on(Op::Stat, "/f", CoreError::connection("lost"), 1);
  EXPECT_EQ(read_for_edit(fs, "/f").error(), CoreError::connection("lost"));
  fs.fail_on(Op::Download, "/f", CoreError::permission("denied"), 1);
  EXPECT_EQ(read_for_edit(fs, "/f").error(), CoreError::permission("denied"));
}

TEST_F(TextFileTest, WriteAnswersTheNewState) {
  fs.add_file("/f", "old text");
  fs.set_now(kOpened + 60);
  // The expected size 8 is the length of "old text", so both values match and the save goes ahead.
  auto r = write_checked(fs, "/f", "new text!", kOpened, 8);
  ASSERT_TRUE(r) << r.error().display();
  // The answer leaves the content empty, as the caller already has it. Size and time come from the
  // state after the save, ready to be the expected values of the next one.
  EXPECT_EQ(*r, (TextFile{"/f", "", 9, kOpened + 60}));
  EXPECT_EQ(fs.content("/f"), "new text!");
}

TEST_F(TextFileTest, WriteRefusesAFileChangedSinceItWasOpened) {
  fs.set_now(kOpened + 5);
  fs.add_file("/f", "their text");
  const std::string changed =
      "/f was changed on the server after you opened it. Reload it, or save again to overwrite.";
  // A value that is given must match and one that is absent is not checked. "their text" has 10
  // bytes, so a size of 10 passes with or without a time, while 3 fails even though the time is
  // right.
  struct Case {
    std::optional<std::int64_t> modified;
    std::optional<std::uint64_t> size;
    bool refused;
  } cases[] = {
      {kOpened, std::nullopt, true},       // five seconds older than the server's
      {kOpened + 5, 3, true},              // same time, other size
      {std::nullopt, 99, true},
      {std::nullopt, 10, false},           // no time, matching size
      {kOpened + 5, 10, false},
      {std::nullopt, std::nullopt, false}, // the user chose to overwrite
  };
  for (const auto& c : cases) {
    // Put back in each round, because an accepted save leaves "mine" behind.
    fs.add_file("/f", "their text");
    fs.clear_calls();
    auto r = write_checked(fs, "/f", "mine", c.modified, c.size);
    if (c.refused) {
      expect_invalid(r, changed);
      EXPECT_EQ(fs.content("/f"), "their text");
      // The stat is the only call: the refusal comes before the upload, so the other person's text
      // is never touched.
      EXPECT_EQ(fs.call_texts(), std::vector<std::string>{"stat /f"});
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(fs.content("/f"), "mine");
    }
  }
}

TEST_F(TextFileTest, WriteCreatesAMissingFileWhateverIsExpected) {
  // The expected time and size belong to a file that is no longer there. With nothing to overwrite
  // they are not compared, so a file deleted meanwhile can still be saved.
  auto r = write_checked(fs, "/new.txt", "hello", kOpened - 1000, 12345);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->size, 5u);
  EXPECT_EQ(fs.content("/new.txt"), "hello");
}

TEST_F(TextFileTest, WriteChecksWhatTheServerReportsAfterwards) {
  fs.add_file("/f", "x");
  // The false size holds for the stat after the upload too: 5 bytes were sent and 3 are reported.
  // No size is expected beforehand, so the first stat does not refuse the save.
  fs.report_size("/f", 3);
  auto r = write_checked(fs, "/f", "hello", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Integrity));
  EXPECT_EQ(r.error().text(), "saved 5 bytes but the server reports 3; the file may be incomplete");
  EXPECT_EQ(fs.content("/f"), "hello");  // stays as uploaded
}

TEST_F(TextFileTest, WriteOfAFileThatVanishesAfterSaving) {
  // Saving stats the path before and after the upload. The flag lets the hook skip the first stat
  // and remove the file just before the second; it is cleared first, so the removal happens once.
  bool uploaded = false;
  fs.before_call([&](const MemoryFs::Call& call) {
    if (call.op == Op::Upload) uploaded = true;
    if (call.op == Op::Stat && uploaded) {
      uploaded = false;
      ASSERT_TRUE(fs.remove_file(call.path));
    }
  });
  auto r = write_checked(fs, "/gone", "data", std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::transfer("/gone disappeared after saving"));
}

TEST_F(TextFileTest, WriteFailuresPassUp) {
  fs.add_file("/f", "x");
  fs.fail_on(Op::Upload, "/f", CoreError::storage("quota"), 1);
  EXPECT_EQ(write_checked(fs, "/f", "y", std::nullopt, std::nullopt).error(), CoreError::storage("quota"));
  // The upload fault was used up by the save above, so this one fails at its first stat.
  fs.fail_on(Op::Stat, "/f", CoreError::connection("lost"), 1);
  EXPECT_EQ(write_checked(fs, "/f", "y", std::nullopt, std::nullopt).error(), CoreError::connection("lost"));
}

TEST(TextFileLocal, ReadEditAndDetectAChangeOnDisk) {
  jyr_test::TempDir tmp("jyr-textfile");
  jyr_core::fs::LocalFs disk;
  const auto file = tmp.path() / "a.conf";
  jyr_test::write_file(file, "key = 1\n");
  // Moves the file an hour into the past, so the time after the save clearly differs from the one
  // seen at opening.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));

  auto opened = read_for_edit(disk, file.string());
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->content, "key = 1\n");
  ASSERT_TRUE(opened->modified);

  auto saved = write_checked(disk, file.string(), "key = 2\n", opened->modified, opened->size);
  ASSERT_TRUE(saved) << saved.error().display();
  EXPECT_EQ(saved->size, 8u);
  EXPECT_EQ(jyr_test::read_file(file), "key = 2\n");

  // Someone else writes the file; the stale expected time is refused.
  jyr_test::write_file(file, "key = 3\n");
  // The new text is 8 bytes long like the saved one, so the size cannot give the change away.
  // Setting the time an hour ahead makes it differ even if both writes fall within the same
  // second.
  std::filesystem::last_write_time(file, std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
  auto stale = write_checked(disk, file.string(), "key = 4\n", saved->modified, saved->size);
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().text().find("changed on the server"), std::string::npos);
  EXPECT_EQ(jyr_test::read_file(file), "key = 3\n");

  // One byte over the limit on a real file, where the size comes from the file system and not from
  // a prepared answer.
  jyr_test::write_file(tmp.path() / "big", std::string(kEditLimit + 1, 'x'));
  auto big = read_for_edit(disk, (tmp.path() / "big").string());
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(CoreError::Kind::Invalid));
}

}  // namespace
