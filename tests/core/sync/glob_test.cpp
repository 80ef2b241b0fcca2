// The one name-pattern helper of the folder sync's exclude lists and the watched folders' rules.

#include <gtest/gtest.h>

#include "core/sync/glob.hpp"

namespace {

using jyr_core::sync::BlankPattern;
using jyr_core::sync::glob_expression;
using jyr_core::sync::glob_to_regex;

// name is a std::string because it may hold bytes that are no valid text, such as FF FE.
struct GlobCase {
  const char* pattern;
  std::string name;
  bool matches;
};

class GlobMatches : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatches, WholeNameWithoutRegardToCase) {
  const auto& c = GetParam();
  // The blank mode concerns blank patterns only, so both modes must give the same answer for every
  // row of the table.
  for (auto blank : {BlankPattern::Ignored, BlankPattern::MatchesNothing}) {
    auto filter = glob_to_regex(c.pattern, blank);
    ASSERT_TRUE(filter) << c.pattern;
    EXPECT_EQ(filter->matches(c.name), c.matches) << "pattern " << c.pattern << " name " << c.name;
  }
}

// Only * and ? are special. Brackets, braces, +, |, ^, $ and the backslash stand for themselves,
// so "[abc]" matches the name "[abc]" and not "a". The pattern must cover the whole name: "build"
// matches neither "builder" nor "rebuild". Blanks around a pattern are trimmed, and case is
// ignored beyond ASCII too.
INSTANTIATE_TEST_SUITE_P(
    Table, GlobMatches,
    ::testing::Values(GlobCase{"*.tmp", "notes.TMP", true}, GlobCase{"*.tmp", "notes.tmp.bak", false},
                      GlobCase{"*.TMP", "notes.tmp", true}, GlobCase{"?", "a", true}, GlobCase{"?", "ab", false},
                      GlobCase{"?", "", false}, GlobCase{"a.b", "axb", false}, GlobCase{"a.b", "A.B", true},
                      GlobCase{"build", "BUILD", true}, GlobCase{"build", "builder", false},
                      GlobCase{"build", "rebuild", false}, GlobCase{"4913", "4913", true},
                      GlobCase{"4913", "49134", false}, GlobCase{"*~", "notes.txt~", true},
                      GlobCase{"*~", "notes.txt", false}, GlobCase{".#*", ".#notes.txt", true},
                      GlobCase{".#*", "x.#notes", false}, GlobCase{"*.swp", "notes.txt.swp", true},
                      GlobCase{"[abc]", "[abc]", true}, GlobCase{"[abc]", "a", false},
                      GlobCase{"(x)+", "(x)+", true}, GlobCase{"(x)+", "xx", false}, GlobCase{"^$", "^$", true},
                      GlobCase{"a|b", "a", false}, GlobCase{"a\\d", "a\\d", true}, GlobCase{"a\\d", "a1", false},
                      GlobCase{"{1,2}", "{1,2}", true}, GlobCase{"*", "anything at all", true},
                      GlobCase{"**a", "bba", true}, GlobCase{"  *.log\t", "x.log", true},
                      GlobCase{"\xC3\x84RGER*", "\xC3\xA4rger.txt", true},   // Ärger / ärger
                      GlobCase{"*.tmp", "\xFF\xFE.tmp", true},               // a name that is no UTF-8
                      GlobCase{"a", "a\n", false},                            // "$" only at the very end
                      GlobCase{"a/b", "b", false}, GlobCase{"a/b", "a", false}));

TEST(GlobExpression, StarsDotsAndPunctuation) {
  EXPECT_EQ(glob_expression("*.tmp"), "(?i)^.*\\.tmp$");
  EXPECT_EQ(glob_expression("a?b"), "(?i)^a.b$");
  // A run of stars becomes a single ".*", which means the same and leaves less to backtrack over.
  EXPECT_EQ(glob_expression("***x"), "(?i)^.*x$");
  // Punctuation is escaped even where the regex would not need it, as with the underscore.
  EXPECT_EQ(glob_expression(" node_modules "), "(?i)^node\\_modules$");
  EXPECT_EQ(glob_expression(""), "(?i)^$");
}

TEST(GlobBlank, SyncRulesIgnoreItAndWatchRulesKeepAFilterThatMatchesNoName) {
  for (const char* blank : {"", "   ", "\t\n", "\xE2\x80\x83"}) {  // U+2003 EM SPACE
    EXPECT_FALSE(glob_to_regex(blank, BlankPattern::Ignored)) << '"' << blank << '"';
    // The two modes differ in the result: none at all for Ignored, or a real filter whose
    // expression fits only the empty name.
    auto kept = glob_to_regex(blank, BlankPattern::MatchesNothing);
    ASSERT_TRUE(kept) << '"' << blank << '"';
    EXPECT_EQ(kept->expression(), "(?i)^$");
    for (const char* name : {"a", " ", ".git", "x.tmp"}) EXPECT_FALSE(kept->matches(name)) << name;
  }
}

TEST(GlobCompile, APatternThatIsNoUtf8GivesNone) {
  // Broken UTF-8 gives no filter in either mode, so unlike a blank it never takes a place in a
  // watch list.
  EXPECT_FALSE(glob_to_regex("\xFF*", BlankPattern::Ignored));
  EXPECT_FALSE(glob_to_regex("\xFF*", BlankPattern::MatchesNothing));
}

TEST(GlobLists, PatternsThatGiveNoFilterAreLeftOut) {
  auto sync_filters = jyr_core::sync::compile_name_filters({"*.tmp", " ", "\xFF", ".git"}, BlankPattern::Ignored);
  // Of the four patterns "*.tmp" and ".git" remain. The watch list below has three, as it also
  // keeps the filter made from the blank.
  ASSERT_EQ(sync_filters.size(), 2u);
  auto watch_filters =
      jyr_core::sync::compile_name_filters({"*.tmp", " ", "\xFF", ".git"}, BlankPattern::MatchesNothing);
  ASSERT_EQ(watch_filters.size(), 3u);
  EXPECT_TRUE(jyr_core::sync::any_matches(sync_filters, ".GIT"));
  EXPECT_TRUE(jyr_core::sync::any_matches(watch_filters, "a.tmp"));
  EXPECT_FALSE(jyr_core::sync::any_matches(watch_filters, "a.txt"));
}

TEST(GlobLimits, APatternOfManyStarsEndsOnALongNameAndLeavesItOut) {
  // Backtracking over this would take very long; the match limit ends it, and a name that
  // cannot be tested counts as matched (left out, never worked on).
  auto filter = glob_to_regex("*a*a*a*a*a*a*a*a*a*a*a*a*b", BlankPattern::Ignored);
  ASSERT_TRUE(filter);
  // The name has no "b" at its end, so it cannot truly match, and the stars can share out the 250
  // letters in a vast number of ways before that is proved. The true below therefore comes from
  // the limit.
  const std::string name = "b" + std::string(250, 'a');
  EXPECT_TRUE(filter->matches(name));
  // A short name is settled at once, which shows that the filter does not simply answer true to
  // everything.
  EXPECT_FALSE(filter->matches("c"));
}

}  // namespace
