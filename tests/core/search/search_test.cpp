// The walk of a search and its tests of names, kinds, sizes and times, over an in-memory site.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/search.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;
using jyr_test::MemoryFs;
namespace search = jyr_core::search;

// Only for patterns that must compile, since it takes the value out of the result unconditionally;
// the invalid pattern below calls build itself.
search::NameMatcher matcher(const std::string& pattern) {
  auto m = search::NameMatcher::build(pattern);
  EXPECT_TRUE(m) << m.error().display();
  return std::move(*m);
}

// Without * or ? a pattern matches anywhere in the name; with one it must cover the whole name, so
// a?c refuses abcd. Case is ignored beyond ASCII too, other regex characters stand for themselves,
// and surrounding spaces are trimmed, which makes a blank pattern match everything.
TEST(SearchNames, PatternsMatchAsTheUserMeansThem) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"report", "Q3-REPORT.pdf", true},
           {"report", "old report", true},
           {"report", "repo", false},
           {"*.txt", "A.TXT", true},
           {"*.txt", "a.txt.bak", false},
           {"a?c", "abc", true},
           {"a?c", "ABC", true},
           {"a?c", "ac", false},
           {"a?c", "abcd", false},
           {"a+b", "xa+by", true},
           {"a+b", "aab", false},
           {"(unbalanced", "an (unbalanced) name", true},
           {"[x]", "[x]", true},
           {"[x]", "x", false},
           {"\\d", "\\d", true},
           {"\\d", "5", false},
           {"*.", "file.", true},
           {"   ", "anything", true},
           {"  notes  ", "my notes.txt", true},
           {"ÄRGER", "ärger.txt", true},
           {"*", "", true},
       }) {
    EXPECT_EQ(matcher(c.pattern).matches(c.name), c.match) << c.pattern << " / " << c.name;
  }
}

TEST(SearchNames, ExpressionsAreTheGlobOrTheEscapedText) {
  EXPECT_EQ(search::pattern_expression(""), "");
  EXPECT_EQ(search::pattern_expression("a.b"), "(?i)a\\.b");
  // The * becomes .* and the ? becomes a single dot, the literal dot is escaped, and ^ and $ make
  // it cover the whole name. Plain text, as above, is only escaped and stays unanchored.
  EXPECT_EQ(search::pattern_expression("*.t?t"), "(?i)^.*\\.t.t$");
}

TEST(SearchNames, APatternThatCannotCompileIsAnInvalidSearchPattern) {
  // The byte 0xff cannot occur in valid UTF-8, so the expression does not compile.
  auto m = search::NameMatcher::build("bad \xff byte");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), jyr_core::CoreError::Kind::Invalid);
  EXPECT_THAT(m.error().display(), testing::StartsWith("invalid input: search pattern: "));
}

Entry entry(const char* name, EntryKind kind, std::uint64_t size = 0, std::optional<std::int64_t> modified = 100) {
  Entry e;
  e.name = name;
  e.path = std::string("/") + name;
  e.kind = kind;
  e.size = size;
  e.modified = modified;
  return e;
}

TEST(SearchTests, SizesAndTimesAreInclusiveAndSizesTakeOnlyFiles) {
  // An empty pattern matches each name, so only kind, size and time decide the cases.
  auto any = matcher("");
  struct Case {
    const char* what;
    search::Query query;
    Entry entry;
    bool result;
  };
  search::Query min0;
  // A bound of 0 is not the same as no bound: once set, it limits results to files, so the
  // zero-sized folder, link and other entry are left out.
  min0.min_size = 0;
  search::Query range;
  range.min_size = 10;
  range.max_size = 20;
  search::Query after;
  // An entry without a time fails as soon as a time bound is set.
  after.modified_after = 100;
  search::Query window;
  window.modified_after = 50;
  window.modified_before = 100;
  search::Query dirs;
  dirs.kind = EntryKind::Dir;
  for (const auto& c : std::vector<Case>{
           {"min 0 takes a file", min0, entry("f", EntryKind::File, 0), true},
           {"min 0 leaves a folder", min0, entry("d", EntryKind::Dir), false},
           {"min 0 leaves a link", min0, entry("l", EntryKind::Symlink), false},
           {"min 0 leaves other", min0, entry("o", EntryKind::Other), false},
           {"exactly min", range, entry("f", EntryKind::File, 10), true},
           {"exactly max", range, entry("f", EntryKind::File, 20), true},
           {"above max", range, entry("f", EntryKind::File, 21), false},
           {"below min", range, entry("f", EntryKind::File, 9), false},
           {"time equal to after", after, entry("f", EntryKind::File, 1, 100), true},
           {"no time", after, entry("f", EntryKind::File, 1, std::nullopt), false},
           {"time equal to before", window, entry("f", EntryKind::File, 1, 100), true},
           {"time after before", window, entry("f", EntryKind::File, 1, 101), false},
           {"kind dir takes a folder", dirs, entry("d", EntryKind::Dir), true},
           {"kind dir leaves a file", dirs, entry("f", EntryKind::File), false},
       }) {
    EXPECT_EQ(search::is_result(c.query, any, c.entry), c.result) << c.what;
  }
}

TEST(SearchTests, SkippedFolderNamesIgnoreAsciiCaseOnly) {
  std::vector<std::string> skip{"node_modules", "Ärger"};
  EXPECT_TRUE(search::is_skipped_dir(skip, "Node_Modules"));
  EXPECT_TRUE(search::is_skipped_dir(skip, "NODE_MODULES"));
  EXPECT_FALSE(search::is_skipped_dir(skip, "node_module"));
  EXPECT_TRUE(search::is_skipped_dir(skip, "Ärger"));
  EXPECT_FALSE(search::is_skipped_dir(skip, "äRGER"));  // not ASCII: exact bytes
}

// The batches of a walk, as "current: name name ... (scanned)".
struct Walked {
  std::vector<std::string> batches;
  search::WalkEnd end;
};

// Runs a search and keeps one line of text for each batch. after_batch is called from inside the
// walk's callback, before the next folder is listed, so a test can cancel at an exact point. A
// default query has an empty pattern, which matches any name.
Walked walk(MemoryFs& fs, const std::string& place, const search::Query& query,
            const jyr_core::runtime::CancelToken& token = {}, std::function<void()> after_batch = {}) {
  Walked w;
  auto m = matcher(query.name);
  w.end = search::walk(fs, place, query, m, token, [&](search::Batch&& b) {
    std::string text = b.current + ":";
    for (const auto& e : b.found) text += " " + e.name;
    w.batches.push_back(fmt::format("{} ({})", text, b.folders_scanned));
    if (after_batch) after_batch();
  });
  return w;
}

TEST(SearchWalk, FoldersGoDepthFirstInPathOrderAndHiddenOrSkippedOnesStayClosed) {
  MemoryFs fs;
  fs.add_file("/r/b/x.txt", "x");
  fs.add_file("/r/a/z/deep.txt", "d");
  fs.add_file("/r/a/top.txt", "t");
  fs.add_file("/r/.hidden/secret.txt", "s");
  fs.add_file("/r/Node_Modules/dep.txt", "d");
  fs.add_dir("/r/c");
  // Following the link would list /r/a a second time.
  fs.add_symlink("/r/link", "/r/a");
  search::Query q;
  q.skip_dirs = {"node_modules"};
  auto w = walk(fs, "/r", q);
  // With path order and depth first, /r/a/z comes before /r/b, and the number in brackets counts
  // the folders listed so far. The first batch holds several names, so only its prefix is matched
  // here and its content below.
  EXPECT_THAT(w.batches, testing::ElementsAre(testing::StartsWith("/r:"), "/r/a: top.txt z (2)", "/r/a/z: deep.txt (3)",
                                              "/r/b: x.txt (4)", "/r/c: (5)"));
  // The skipped folder and the link are results, never entered; the hidden folder is neither.
  EXPECT_THAT(w.batches[0], testing::HasSubstr("Node_Modules"));
  EXPECT_THAT(w.batches[0], testing::HasSubstr("link"));
  EXPECT_THAT(w.batches[0], testing::Not(testing::HasSubstr(".hidden")));
  EXPECT_TRUE(w.end.errors.empty());
  EXPECT_FALSE(w.end.cancelled);

  q.include_hidden = true;
  auto all = walk(fs, "/r", q);
  // The dot sorts before the letters, so .hidden is the second folder scanned.
  EXPECT_THAT(all.batches, testing::Contains("/r/.hidden: secret.txt (2)"));
}

TEST(SearchWalk, AnEmptyFolderGivesOneEmptyBatch) {
  MemoryFs fs;
  fs.add_dir("/empty");
  auto w = walk(fs, "/empty", {});
  EXPECT_THAT(w.batches, testing::ElementsAre("/empty: (1)"));
  EXPECT_TRUE(w.end.errors.empty());
  EXPECT_FALSE(w.end.error);
}

TEST(SearchWalk, APlaceThatCannotBeListedEndsTheWalkWithItsError) {
  MemoryFs fs;
  auto w = walk(fs, "/missing", {});
  EXPECT_TRUE(w.batches.empty());
  // A failure of the starting place goes into error and ends the walk; errors collects those of
  // folders below it and stays empty.
  ASSERT_TRUE(w.end.error);
  EXPECT_TRUE(w.end.errors.empty());
}

TEST(SearchWalk, AFolderThatCannotBeListedIsReportedAndTheWalkGoesOn) {
  MemoryFs fs;
  fs.add_file("/r/bad/x", "x");
  fs.add_file("/r/good/y", "y");
  fs.fail_on(MemoryFs::Op::List, "/r/bad", jyr_core::CoreError::permission("/r/bad"));
  auto w = walk(fs, "/r", {});
  EXPECT_THAT(w.end.errors, testing::ElementsAre("/r/bad: permission denied: /r/bad"));
  // The failed folder gives no batch and is not counted, so good is number 2 and not 3.
  EXPECT_THAT(w.batches, testing::ElementsAre("/r: bad good (1)", "/r/good: y (2)"));
}

// A hostile or broken server's names never become results or paths to walk into.
TEST(SearchWalk, UnsafeNamesAndPathsThatLeadOutAreDropped) {
  MemoryFs fs;
  fs.add_dir("/r");
  fs.add_dir("/etc");
  fs.add_file("/etc/passwd", "root");
  // Name and path are given separately, because some entries pair a harmless name with a
  // misleading path.
  auto make = [](std::string name, std::string path, EntryKind kind) {
    Entry e;
    e.name = std::move(name);
    e.path = std::move(path);
    e.kind = kind;
    return e;
  };
  // The bad names hold a slash, a backslash or a line break, or are empty, . or .. themselves.
  // self has a fair name, but its path is the listed folder, which would make the walk loop; it is
  // dropped even as a result.
  fs.set_listing("/r", {
                           make("ok.txt", "/r/ok.txt", EntryKind::File),
                           make("../etc", "/r/../etc", EntryKind::Dir),
                           make("a/b", "/r/a/b", EntryKind::File),
                           make("back\\slash", "/r/back\\slash", EntryKind::File),
                           make("line\nbreak", "/r/line\nbreak", EntryKind::File),
                           make("", "/r/", EntryKind::Dir),
                           make(".", "/r/.", EntryKind::Dir),
                           make("..", "/r/..", EntryKind::Dir),
                           make("self", "/r", EntryKind::Dir),
                           make("etc", "/etc", EntryKind::Dir),
                       });
  // /etc exists with a file in it, so entering it would show as a second batch.
  auto w = walk(fs, "/r", {});
  // "etc" is a fair name and is reported, but its path lies outside the folder: never entered.
  EXPECT_THAT(w.batches, testing::ElementsAre("/r: ok.txt etc (1)"));
}

TEST(SearchWalk, TheResultCapEndsTheWalkAfterTheFolderWhereItIsReached) {
  MemoryFs fs;
  for (int i = 0; i < 3000; ++i) fs.add_file(fmt::format("/r/a/{:04}", i), "");
  for (int i = 0; i < 3000; ++i) fs.add_file(fmt::format("/r/b/{:04}", i), "");
  fs.add_file("/r/c/never.txt", "");
  search::Query files;
  files.kind = EntryKind::File;
  std::vector<std::size_t> sizes;
  auto m = matcher("");
  auto end = search::walk(fs, "/r", files, m, {}, [&](search::Batch&& b) { sizes.push_back(b.found.size()); });
  // /r holds only folders, which the kind filter leaves out but the walk still enters: 0 results.
  // /r/a gives 3000, and /r/b is cut at 2000 when the total reaches the limit of 5000, so /r/c is
  // never listed.
  EXPECT_THAT(sizes, testing::ElementsAre(0u, 3000u, 2000u));
  EXPECT_EQ(end.found, search::kResultLimit);
  EXPECT_FALSE(end.cancelled);
}

TEST(SearchWalk, ACancelEndsTheWalkAfterTheFolderUnderWayAndDropsTheErrors) {
  MemoryFs fs;
  fs.add_file("/r/a/1", "");
  fs.add_file("/r/b/2", "");
  fs.add_dir("/r/0bad");  // listed (and failing) before the cancel
  fs.fail_on(MemoryFs::Op::List, "/r/0bad", jyr_core::CoreError::permission("/r/0bad"));
  jyr_core::runtime::CancelToken token;
  int batches = 0;
  auto w = walk(fs, "/r", {}, token, [&] {
    // The first batch is /r; 0bad sorts ahead of a and fails without a batch, so the second is
    // /r/a. Cancelling there keeps /r/b from being listed, and the error already collected for
    // 0bad is discarded.
    if (++batches == 2) token.cancel();
  });
  EXPECT_EQ(w.batches.size(), 2u);
  EXPECT_TRUE(w.end.cancelled);
  EXPECT_TRUE(w.end.errors.empty());
}

}  // namespace
