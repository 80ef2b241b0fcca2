// Folder comparison over the in-memory backend: roots, the file rule, filters, order, faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/sync/compare.hpp"
#include "core/sync/diff_json.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

using jyr_core::CompareBy;
using jyr_core::CompareOptions;
using jyr_core::CoreError;
using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;
using jyr_core::sync::compare_trees;
using jyr_core::sync::DiffItem;
using jyr_core::sync::DiffStatus;
using jyr_core::sync::Side;
using jyr_test::MemoryFs;
using Op = MemoryFs::Op;

// Gives each test two separate in-memory backends with empty roots /l and /r, so a test adds only
// the entries it is about. Both are shared pointers because compare_trees takes its backends that
// way, and the test keeps its own hold to read the recorded calls afterwards.
class Compare : public ::testing::Test {
 protected:
  void SetUp() override {
    left_->add_dir("/l");
    right_->add_dir("/r");
  }

  // Passes the fixture's token on, so a test that cancels token_ beforehand affects this run.
  jyr_core::Result<std::vector<DiffItem>> run(const CompareOptions& options = {}) {
    return compare_trees(left_, "/l", right_, "/r", options, token_);
  }

  // "rel_path status" for each row.
  std::vector<std::string> summary(const std::vector<DiffItem>& rows) {
    // The rows keep the order in which compare_trees returned them; nothing is sorted here, so
    // ElementsAre checks the order too.
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.rel_path + " " + std::string(jyr_core::sync::diff_status_text(r.status)));
    return out;
  }

  std::shared_ptr<MemoryFs> left_ = std::make_shared<MemoryFs>();
  std::shared_ptr<MemoryFs> right_ = std::make_shared<MemoryFs>();
  jyr_core::runtime::CancelToken token_;
};

TEST_F(Compare, MissingOrFileLeftRootIsNotFoundAndNothingIsListed) {
  auto none = compare_trees(left_, "/nope", right_, "/r", {}, token_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(CoreError::Kind::NotFound));
  EXPECT_EQ(none.error().display(), "not found: folder /nope");
  left_->add_file("/f", "x");
  auto file = compare_trees(left_, "/f", right_, "/r", {}, token_);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().display(), "not found: folder /f");
  // The recorded calls cover both attempts above. A bad left root must be found by stat alone,
  // before either side is listed.
  for (const auto& c : left_->calls()) EXPECT_NE(c.op, Op::List) << c.text();
  for (const auto& c : right_->calls()) EXPECT_NE(c.op, Op::List) << c.text();
}

TEST_F(Compare, MissingOrFileRightRootMakesEveryTopLevelLeftEntryLeftOnly) {
  left_->add_file("/l/a.txt", "a");
  left_->add_file("/l/sub/b.txt", "b");
  // A right root that is missing or is a file counts as an empty folder, unlike a bad left root,
  // which is an error. sub gives one row and b.txt none, since a folder found on one side only is
  // not entered.
  for (const char* root : {"/missing", "/afile"}) {
    right_->add_file("/afile", "x");
    auto rows = compare_trees(left_, "/l", right_, root, {}, token_);
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_THAT(summary(*rows), ::testing::ElementsAre("a.txt left_only", "sub left_only")) << root;
  }
}

TEST_F(Compare, StatErrorOfEitherRootIsReturnedUnchanged) {
  right_->fail_on(Op::Stat, "/r", CoreError::connection("gone"));
  // A failed stat is not taken for a missing root. Treating it as one would report the whole left
  // tree as left_only just because the connection dropped.
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::connection("gone"));
  left_->fail_on(Op::Stat, "/l", CoreError::protocol("bad"));
  auto l = run();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), CoreError::protocol("bad"));
}

// One row of the decision table: how to compare, the tolerance in seconds, time and content of
// both files, and the status that must come out. File sizes follow from the contents.
struct FileCase {
  const char* name;
  CompareBy by;
  std::int64_t tolerance;
  // nullopt stands for a backend that reports no modification time.
  std::optional<std::int64_t> left_time, right_time;
  std::string left_content, right_content;
  DiffStatus expected;
};

class FileRule : public ::testing::TestWithParam<FileCase> {};

// A backend whose one file reports the time the case gives (none included).
void put(MemoryFs& fs, const std::string& content, std::optional<std::int64_t> time) {
  fs.add_dir("/d");
  // The clock is set before the file is added because the file takes its time from it.
  fs.set_now(time.value_or(0));
  fs.add_file("/d/f", content);
  if (!time) {
    // add_file cannot make an entry without a time, so the folder's listing is replaced by a
    // hand-built one whose fifth value, the time, is empty.
    Entry e{"f", "/d/f", EntryKind::File, content.size(), std::nullopt, std::nullopt, false, std::nullopt,
            std::nullopt};
    fs.set_listing("/d", {e});
  }
}

TEST_P(FileRule, StatusFollowsTheTable) {
  const auto& c = GetParam();
  auto left = std::make_shared<MemoryFs>();
  auto right = std::make_shared<MemoryFs>();
  put(*left, c.left_content, c.left_time);
  put(*right, c.right_content, c.right_time);
  CompareOptions options;
  options.compare_by = c.by;
  options.tolerance_secs = c.tolerance;
  auto rows = compare_trees(left, "/d", right, "/d", options, {});
  ASSERT_TRUE(rows) << rows.error().display();
  // The size is checked with ASSERT because the next line reads the first row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].status, c.expected) << c.name;
}

const std::int64_t kDay = 86400;

// The tolerance is inclusive: with 61, times 100 and 161 are the same, while 162 makes the right
// newer. A size difference takes its direction from times that lie beyond the tolerance, and is
// plain Different when they are within it or one is missing. Size ignores times while sizes agree,
// so "x" and "y" a day apart are Same. In the last case the distance from INT64_MIN to INT64_MAX
// does not fit a signed 64-bit integer, so a plain subtraction would overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, FileRule,
    ::testing::Values(
        FileCase{"61 apart within 61", CompareBy::SizeTime, 61, 100, 161, "x", "x", DiffStatus::Same},
        FileCase{"62 apart beyond 61", CompareBy::SizeTime, 61, 100, 162, "x", "x", DiffStatus::RightNewer},
        FileCase{"left later", CompareBy::SizeTime, 2, 200, 100, "x", "x", DiffStatus::LeftNewer},
        FileCase{"equal sizes, no right time", CompareBy::SizeTime, 2, 100, std::nullopt, "x", "y", DiffStatus::Same},
        FileCase{"sizes differ, no left time", CompareBy::SizeTime, 2, std::nullopt, 100, "x", "yy",
                 DiffStatus::Different},
        FileCase{"sizes differ, times within", CompareBy::SizeTime, 2, 100, 101, "x", "yy", DiffStatus::Different},
        FileCase{"sizes differ, right newer", CompareBy::SizeTime, 2, 100, 900, "x", "yy", DiffStatus::RightNewer},
        FileCase{"size: a day apart", CompareBy::Size, 2, 100, 100 + kDay, "x", "y", DiffStatus::Same},
        FileCase{"size: sizes differ", CompareBy::Size, 2, 100, 100 + kDay, "x", "yy", DiffStatus::RightNewer},
        FileCase{"checksum: same bytes, a day apart", CompareBy::Checksum, 2, 100, 100 + kDay, "abc", "abc",
                 DiffStatus::Same},
        FileCase{"checksum: other bytes, same time", CompareBy::Checksum, 2, 100, 100, "abc", "abd",
                 DiffStatus::Different},
        FileCase{"checksum: other bytes, left newer", CompareBy::Checksum, 2, 900, 100, "abc", "abd",
                 DiffStatus::LeftNewer},
        FileCase{"extreme times do not overflow", CompareBy::SizeTime, 2, INT64_MIN, INT64_MAX, "x", "x",
                 DiffStatus::RightNewer}));

TEST_F(Compare, ChecksumReadsOnlyFilesOfEqualSize) {
  left_->add_file("/l/a", "abc");
  // Three bytes against four: the sizes already prove the files differ, so hashing them would only
  // cost a transfer.
  right_->add_file("/r/a", "abcd");
  CompareOptions options;
  options.compare_by = CompareBy::Checksum;
  ASSERT_TRUE(run(options));
  for (const auto& c : left_->calls()) EXPECT_NE(c.op, Op::Download) << c.text();
}

TEST_F(Compare, ChecksumErrorEndsTheComparisonAndTheLeftErrorWins) {
  left_->add_file("/l/a", "abc");
  right_->add_file("/r/a", "abc");
  CompareOptions options;
  options.compare_by = CompareBy::Checksum;
  right_->fail_on(Op::Download, "/r/a", CoreError::connection("right read"));
  // A file that cannot be read has no known status, so the run fails instead of giving a row that
  // might later steer a sync.
  auto r = run(options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::connection("right read"));
  left_->fail_on(Op::Download, "/l/a", CoreError::connection("left read"));
  auto both = run(options);
  ASSERT_FALSE(both);
  // With a fault set on each side the answer is fixed as the left one, so the reported error does
  // not vary.
  EXPECT_EQ(both.error(), CoreError::connection("left read"));
}

TEST_F(Compare, FileAgainstFolderIsOneTypeMismatchRowWithNothingBelow) {
  left_->add_file("/l/x/inner.txt", "a");
  right_->add_file("/r/x", "file");
  auto rows = run();
  ASSERT_TRUE(rows);
  // inner.txt gets no row, because the right side has a file where its folder would be. The one
  // row still carries both sides, so a caller can tell which of them is the folder.
  ASSERT_THAT(summary(*rows), ::testing::ElementsAre("x type_mismatch"));
  EXPECT_TRUE((*rows)[0].left->is_dir);
  EXPECT_FALSE((*rows)[0].right->is_dir);
}

TEST_F(Compare, TwoFoldersOfOneNameGiveASameRowAndTheirContents) {
  left_->add_file("/l/d/a", "1");
  left_->add_file("/l/d/e/deep", "1");
  right_->add_file("/r/d/a", "1");
  right_->add_file("/r/d/b", "2");
  right_->add_dir("/r/d/e");
  auto rows = run();
  ASSERT_TRUE(rows);
  // A folder present on both sides is same even though its contents differ; the differences show
  // only in the rows below it. e is entered too, as its right side exists but is empty, and so
  // deep is left_only.
  EXPECT_THAT(summary(*rows),
              ::testing::ElementsAre("d same", "d/a same", "d/b right_only", "d/e same", "d/e/deep left_only"));
}

TEST_F(Compare, FolderOnOneSideOnlyIsOneRowAndNotListed) {
  left_->add_file("/l/only/a", "1");
  auto rows = run();
  ASSERT_TRUE(rows);
  EXPECT_THAT(summary(*rows), ::testing::ElementsAre("only left_only"));
  // The single row is decided from the parent's listing, so a large one-sided tree costs no
  // further calls.
  for (const auto& c : left_->calls()) EXPECT_NE(c.text(), "list /l/only");
}

TEST_F(Compare, ExcludePatternsIgnoreCaseNeverSeeSlashesAndBlanksAreIgnored) {
  left_->add_file("/l/notes.tmp", "1");
  left_->add_file("/l/Build/x", "1");
  left_->add_file("/l/keep.txt", "1");
  left_->add_file("/l/sub/keep.txt", "1");
  right_->add_file("/r/sub/keep.txt", "1");
  CompareOptions options;
  // "*.TMP" drops notes.tmp, and " build " is trimmed and drops the folder Build with all it
  // holds. "sub/keep.txt" matches nothing, since patterns are tested against single names, never
  // paths. The last two are blank and must not exclude anything.
  options.exclude = {"*.TMP", " build ", "sub/keep.txt", "   ", ""};
  auto rows = run(options);
  ASSERT_TRUE(rows);
  EXPECT_THAT(summary(*rows), ::testing::ElementsAre("keep.txt left_only", "sub same", "sub/keep.txt same"));
}

TEST_F(Compare, HiddenEntriesOnlyWithIncludeHiddenAndLinksNever) {
  left_->add_file("/l/.hidden", "1");
  left_->add_file("/l/shown", "1");
  left_->add_symlink("/l/link", "/l/shown");
  auto without = run();
  ASSERT_TRUE(without);
  EXPECT_THAT(summary(*without), ::testing::ElementsAre("shown left_only"));
  CompareOptions options;
  // The second run differs from the first only by .hidden: the option does not bring in the link.
  options.include_hidden = true;
  auto with = run(options);
  ASSERT_TRUE(with);
  EXPECT_THAT(summary(*with), ::testing::ElementsAre(".hidden left_only", "shown left_only"));
}

TEST_F(Compare, RowsFollowTheBytesOfTheRelativePath) {
  left_->add_file("/l/a/x", "1");
  left_->add_file("/l/a.txt", "1");
  left_->add_file("/l/a b", "1");
  left_->add_file("/l/B", "1");
  right_->add_file("/r/a/x", "1");
  auto rows = run();
  ASSERT_TRUE(rows);
  // The order is that of the bytes: "B" (0x42) comes before "a" (0x61), and after "a" follow the
  // space (0x20), the dot (0x2E) and the slash (0x2F). So a/x comes after a.txt, not directly
  // after its folder a. A plain walk that writes children right behind their folder would not give
  // this order.
  EXPECT_THAT(summary(*rows), ::testing::ElementsAre("B left_only", "a same", "a b left_only", "a.txt left_only",
                                                     "a/x same"));
}

TEST_F(Compare, HostileNamesInAListingAreDroppedAndTheRestCompared) {
  auto file = [](std::string name) {
    return Entry{name, "/r/" + name, EntryKind::File, 1, 100, std::nullopt, false, std::nullopt, std::nullopt};
  };
  // The listing is set by hand to deliver names that no ordinary file has. Such a name would
  // become part of a path, where ".." or a backslash can lead out of the folder. Dropping them
  // must not fail the run, so ok still gets its row.
  right_->set_listing("/r", {file(".."), file("a\\b"), file(""), file("."), file("ok")});
  auto rows = run();
  ASSERT_TRUE(rows) << rows.error().display();
  EXPECT_THAT(summary(*rows), ::testing::ElementsAre("ok right_only"));
}

TEST_F(Compare, ListingErrorBelowTheRootsEndsTheComparisonUnchanged) {
  left_->add_file("/l/d/a", "1");
  right_->add_file("/r/d/a", "1");
  // The fault sits one level down, so the roots have already been listed when it strikes. No
  // partial list is returned: the missing rows could be taken for missing files.
  right_->fail_on(Op::List, "/r/d", CoreError::io(jyr_core::IoKind::PermissionDenied, "denied"));
  auto rows = run();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(CoreError::Kind::Io));
}

TEST_F(Compare, ACancelledTokenEndsBeforeTheFirstListing) {
  // Cancelled before the run starts, so the token has to be looked at before work begins, not only
  // between folders.
  token_.cancel();
  auto rows = run();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is(CoreError::Kind::Cancelled));
}

TEST(DiffItemJson, WritesKeysInOrderAndReadsTheSpecifiedForms) {
  // An absent side is written as null, not left out, and the whole text is compared, so key order
  // counts as part of the format.
  DiffItem item{"a/b", DiffStatus::LeftNewer, Side{false, 3, 100}, std::nullopt,
                jyr_core::sync::SyncAction::CopyRight};
  EXPECT_EQ(jyr_core::sync::diff_items_to_json({item}).dump(),
            R"([{"rel_path":"a/b","status":"left_newer","left":{"is_dir":false,"size":3,"modified":100},)"
            R"("right":null,"action":"copy_right"}])");

  using jyr_core::json::read;
  // Reading is looser than writing: keys may come in any order, and a missing left or modified
  // reads as empty.
  auto any_order = read<DiffItem>(R"({"action":"skip","right":{"size":1,"is_dir":true},"status":"same","rel_path":"x"})");
  ASSERT_TRUE(any_order) << any_order.error().display();
  EXPECT_EQ(any_order->right, (Side{true, 1, std::nullopt}));
  EXPECT_FALSE(any_order->left);
  // The array form has no keys, so the values are taken by position in the order in which the
  // object form is written.
  auto array = read<DiffItem>(R"(["x","different",null,{"is_dir":false,"size":2,"modified":null},"copy_left"])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->action, jyr_core::sync::SyncAction::CopyLeft);

  // left, right and modified may be absent, but action, and size inside a given side, may not. A
  // repeated key is refused rather than letting one of the values win, and unknown status or
  // action words are named in the message.
  struct Refused {
    const char* text;
    const char* message;
  };
  for (const auto& r : {Refused{R"({"rel_path":"x","status":"same"})", "missing field `action`"},
                        Refused{R"({"rel_path":"x","status":"same","action":"skip","left":{"is_dir":true}})",
                                "missing field `size`"},
                        Refused{R"({"rel_path":"x","rel_path":"y","status":"same","action":"skip"})",
                                "duplicate field `rel_path`"},
                        Refused{R"({"rel_path":"x","status":"older","action":"skip"})", "older"},
                        Refused{R"({"rel_path":"x","status":"same","action":"move"})", "move"}}) {
    auto got = read<DiffItem>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_THAT(got.error().display(), ::testing::HasSubstr(r.message)) << r.text;
  }
}

}  // namespace
