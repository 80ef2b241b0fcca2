/*
 * Checks a store that moves a file or folder into a mirrored tree before it is deleted or
 * overwritten, and that can list, restore and tidy those copies. A copy's path says where it came
 * from: the mirrored folder gives the original place, and the name holds the original name, a time
 * in seconds and a reason, joined by '~'. keep writes such names, while restore, the listings and
 * tidy parse them back, and pass over or refuse what does not parse. The operations run on an
 * in-memory file system with a fixed time and injected faults; the last test repeats them on disk.
 */
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fs/local.hpp"
#include "core/fs/versions.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::CoreError;
using jyr_core::fs::EntryKind;
using jyr_core::fs::versions::CopyName;
using jyr_core::fs::versions::KeptCopy;
using jyr_core::fs::versions::parse_copy_name;
using jyr_core::fs::versions::Reason;
using jyr_core::fs::versions::relative_to;
using jyr_core::fs::versions::Versions;
using jyr_test::MemoryFs;
using Op = MemoryFs::Op;

// Expected paths below spell this value out as 1700000000, so the two must change together.
constexpr std::int64_t kNow = 1700000000;
constexpr const char* kV = "/srv/.jyr-versions";

// Puts a copy's path together without copy_name, so the expected names do not depend on the code
// under test.
std::string copy(const std::string& dir, const std::string& name, std::int64_t at, const char* reason) {
  return dir + "/" + name + "~" + std::to_string(at) + "~" + reason;
}

class VersionsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs.add_dir("/srv"); }

  // The lambda reads the fixture's now at each call, so the result must not outlive the fixture.
  // Tests may call this again for each step: the copies are in fs, so a later Versions finds what
  // an earlier one kept.
  Versions versions(std::uint32_t keep_days = 30) {
    return Versions::create(fs, "/srv", std::nullopt, keep_days, [this] { return now; });
  }

  // ASSERT_FALSE leaves only this helper, so the calling test goes on after a failure here. It
  // also keeps error() from being read on a result that holds a value.
  void expect_path_error(const jyr_core::Result<std::string>& r, const std::string& text) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(CoreError::Kind::Path)) << r.error().debug();
    EXPECT_EQ(r.error().text(), text);
  }

  MemoryFs fs;
  std::int64_t now = kNow;
};

// Slashes at the end are cut from both values. A root made only of slashes becomes empty, so that
// joining it with "/.jyr-versions" gives a single slash. A folder with nothing left after the cut
// counts as not given, and the default inside the root is used.
TEST_F(VersionsTest, CreateTrimsSlashesAndPicksTheFolder) {
  struct Case {
    const char* root;
    std::optional<std::string_view> folder;
    const char* want_root;
    const char* want_folder;
  } cases[] = {
      {"/", std::nullopt, "", "/.jyr-versions"},
      {"///", std::nullopt, "", "/.jyr-versions"},
      {"/home/ann/", "/backup/", "/home/ann", "/backup"},
      {"/srv", "///", "/srv", "/srv/.jyr-versions"},
      {"/srv//", "", "/srv", "/srv/.jyr-versions"},
  };
  for (const auto& c : cases) {
    auto v = Versions::create(fs, c.root, c.folder, 7);
    EXPECT_EQ(v.root(), c.want_root) << c.root;
    EXPECT_EQ(v.folder(), c.want_folder) << c.root;
    EXPECT_EQ(v.keep_days(), 7u);
  }
}

// A match must end at a slash, so "/srvx/a" is not below "/srv". The root itself gives no value,
// but "/" under an empty root gives an empty string, a case that keep has to refuse and list_dir
// has to take as the top folder.
TEST(VersionsNames, RelativeTo) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/srv", "/srv/a/b", "a/b"}, {"/srv", "/srv//a", "a"}, {"/srv", "/srv", std::nullopt},
      {"/srv", "/srv/", std::nullopt}, {"/srv", "/srvx/a", std::nullopt}, {"/srv", "/other", std::nullopt},
      {"", "/a/b", "a/b"},         {"", "//a", "a"},         {"", "/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_to(c.root, c.path), c.want) << c.root << " " << c.path;
}

// The name is cut at its last two '~', so the original may contain more of them:
// report~final.txt~1700000000~overwritten gives report~final.txt. The middle part must be a
// complete signed 64-bit number with at most one sign; 9223372036854775808 is one too large and is
// refused, not clamped. An empty original name and a reason in other letter case are refused too.
TEST(VersionsNames, ParseCopyName) {
  struct Case {
    const char* name;
    std::optional<CopyName> want;
  } cases[] = {
      {"report~final.txt~1700000000~overwritten", CopyName{"report~final.txt", 1700000000, Reason::Overwritten}},
      {"a~+5~deleted", CopyName{"a", 5, Reason::Deleted}},
      {"a~-5~deleted", CopyName{"a", -5, Reason::Deleted}},
      {"a~-9223372036854775808~deleted", CopyName{"a", INT64_MIN, Reason::Deleted}},
      {"a~9223372036854775807~deleted", CopyName{"a", INT64_MAX, Reason::Deleted}},
      {"a~9223372036854775808~deleted", std::nullopt},
      {"~1700000000~deleted", std::nullopt},
      {"a~~deleted", std::nullopt},
      {"a~+~deleted", std::nullopt},
      {"a~+-5~deleted", std::nullopt},
      {"a~12x~deleted", std::nullopt},
      {"a~ 12~deleted", std::nullopt},
      {"a~1~Deleted", std::nullopt},
      {"a~1~deleted~", std::nullopt},
      {"a~1~deleted~x", std::nullopt},  // only the last two '~' are tried
      {"plain.txt", std::nullopt},
      {"a~deleted", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_copy_name(c.name), c.want) << c.name;
  EXPECT_EQ(jyr_core::fs::versions::copy_name("b.txt", -3, Reason::Overwritten), "b.txt~-3~overwritten");
}

TEST_F(VersionsTest, KeepMovesTheItemIntoTheMirroredFolder) {
  fs.add_file("/srv/a/b.txt", "old");
  fs.clear_calls();
  auto kept = versions().keep(fs, "/srv/a/b.txt", Reason::Deleted);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, "/srv/.jyr-versions/a/b.txt~1700000000~deleted");
  // The order matters. keep climbs from the mirrored folder until stat finds one that exists, here
  // /srv, then creates the missing ones from the top down, as each needs its parent. The target
  // name is checked before the rename so that an earlier copy is not replaced. The source gets no
  // stat of its own.
  EXPECT_EQ(fs.call_texts(), (std::vector<std::string>{
                                 "stat /srv/.jyr-versions/a",
                                 "stat /srv/.jyr-versions",
                                 "stat /srv",
                                 "mkdir /srv/.jyr-versions",
                                 "mkdir /srv/.jyr-versions/a",
                                 "stat /srv/.jyr-versions/a/b.txt~1700000000~deleted",
                                 "rename /srv/a/b.txt /srv/.jyr-versions/a/b.txt~1700000000~deleted",
                             }));
  EXPECT_EQ(fs.content(*kept), "old");
  EXPECT_FALSE(fs.exists("/srv/a/b.txt"));

  // The same name in the same second moves on by one second, as often as needed.
  fs.add_file("/srv/a/b.txt", "newer");
  fs.add_file("/srv/.jyr-versions/a/b.txt~1700000001~deleted", "taken");
  auto again = versions().keep(fs, "/srv/a/b.txt", Reason::Deleted);
  ASSERT_TRUE(again);
  // 1700000000 is taken by the first copy and 1700000001 by the planted file. The time in a name
  // can therefore be later than the moment of keeping.
  EXPECT_EQ(*again, "/srv/.jyr-versions/a/b.txt~1700000002~deleted");
  EXPECT_EQ(fs.content(*again), "newer");
}

TEST_F(VersionsTest, KeepOfAnItemInTheRootAndOfAWholeFolder) {
  fs.add_file("/srv/top.txt", "t");
  fs.add_file("/srv/dir/inner/f", "f");
  auto v = versions();
  auto top = v.keep(fs, "/srv/top.txt", Reason::Overwritten);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "/srv/.jyr-versions/top.txt~1700000000~overwritten");
  // The slash at the end must go before the last part of the path is taken as the name. A folder
  // moves as one copy, and the items inside keep their plain names.
  auto dir = v.keep(fs, "/srv/dir/", Reason::Deleted);
  ASSERT_TRUE(dir) << dir.error().display();
  EXPECT_EQ(*dir, "/srv/.jyr-versions/dir~1700000000~deleted");
  EXPECT_EQ(fs.content("/srv/.jyr-versions/dir~1700000000~deleted/inner/f"), "f");
}

TEST_F(VersionsTest, KeepWithAnEmptyRoot) {
  fs.add_file("/x/y", "1");
  auto v = Versions::create(fs, "/", std::nullopt, 1, [this] { return now; });
  auto kept = v.keep(fs, "/x/y", Reason::Deleted);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "/.jyr-versions/x/y~1700000000~deleted");
  // Here "/" is the root itself, which cannot be moved into a folder below it.
  expect_path_error(v.keep(fs, "/", Reason::Deleted), "/ is outside the site's start folder");
}

TEST_F(VersionsTest, KeepRefusals) {
  auto v = versions();
  expect_path_error(v.keep(fs, "/srv", Reason::Deleted), "/srv is outside the site's start folder");
  expect_path_error(v.keep(fs, "/srvx/f", Reason::Deleted), "/srvx/f is outside the site's start folder");
  // Neither a copy nor the versions folder itself can be kept, so copies of copies do not arise.
  expect_path_error(v.keep(fs, "/srv/.jyr-versions/x~1~deleted", Reason::Deleted),
                    "that is already in the versions folder");
  expect_path_error(v.keep(fs, "/srv/.jyr-versions", Reason::Deleted), "that is already in the versions folder");
  // Refusals come before any folder is created, so the tree is still as SetUp left it.
  EXPECT_EQ(fs.paths(), std::vector<std::string>{"/srv"});
}

TEST_F(VersionsTest, KeepFailuresLeaveOnlyTheCreatedFolders) {
  fs.add_file("/srv/a/b.txt", "old");
  fs.fail_on(Op::Rename, "", CoreError::storage("disk full"));
  auto r = versions().keep(fs, "/srv/a/b.txt", Reason::Deleted);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::storage("disk full"));
  EXPECT_EQ(fs.content("/srv/a/b.txt"), "old");
  // The mirrored folder is made before the rename and is not removed when that fails; a later keep
  // finds it and uses it.
  EXPECT_EQ(fs.kind_of("/srv/.jyr-versions/a"), EntryKind::Dir);

  fs.clear_faults();
  auto missing = versions().keep(fs, "/srv/a/none", Reason::Deleted);
  ASSERT_FALSE(missing);
  // keep does not look for the source beforehand, so a missing one shows up as an error of the
  // move, after the target folder is ready.
  EXPECT_EQ(missing.error().io_error().kind, jyr_core::IoKind::NotFound);

  // Only a not-found answer means that the name is free. After another stat error keep must stop,
  // because a rename could then replace an existing copy.
  fs.fail_on(Op::Stat, "/srv/.jyr-versions/a/b.txt~1700000000~deleted", CoreError::connection("gone"));
  auto stat_failed = versions().keep(fs, "/srv/a/b.txt", Reason::Deleted);
  ASSERT_FALSE(stat_failed);
  EXPECT_EQ(stat_failed.error(), CoreError::connection("gone"));
}

TEST_F(VersionsTest, RestoreMovesTheCopyBack) {
  fs.add_file(copy("/srv/.jyr-versions/a", "b.txt", kNow, "deleted"), "old");
  // The path alone is enough to go back: its part below the versions folder gives a, and the
  // parsed name gives b.txt.
  auto r = versions().restore(fs, copy("/srv/.jyr-versions/a", "b.txt", kNow, "deleted"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "/srv/a/b.txt");
  EXPECT_EQ(fs.content("/srv/a/b.txt"), "old");
  EXPECT_FALSE(fs.exists(copy("/srv/.jyr-versions/a", "b.txt", kNow, "deleted")));

  fs.add_file(copy(kV, "top.txt", 5, "overwritten"), "top");
  auto top = versions().restore(fs, copy(kV, "top.txt", 5, "overwritten"));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, "/srv/top.txt");
}

TEST_F(VersionsTest, RestoreKeepsAFileThatIsInTheWayFirst) {
  const auto kept = copy("/srv/.jyr-versions/a", "b.txt", 1600000000, "deleted");
  fs.add_file(kept, "old");
  fs.add_file("/srv/a/b.txt", "current");
  // Two moves in a fixed order: the current file goes to the versions folder under the present
  // time, then the old copy takes its place. The other way round, "current" would be lost.
  auto r = versions().restore(fs, kept);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "/srv/a/b.txt");
  EXPECT_EQ(fs.content("/srv/a/b.txt"), "old");
  EXPECT_EQ(fs.content(copy("/srv/.jyr-versions/a", "b.txt", kNow, "overwritten")), "current");
}

TEST_F(VersionsTest, RestoreFailsWhenTheFileInTheWayCannotBeKept) {
  const auto kept = copy("/srv/.jyr-versions/a", "b.txt", 1600000000, "deleted");
  fs.add_file(kept, "old");
  fs.add_file("/srv/a/b.txt", "current");
  // Hits the move of the file in the way. As that is the first of the two moves, restore must stop
  // with both files where they were.
  fs.fail_on(Op::Rename, "/srv/a/b.txt", CoreError::storage("no room"));
  auto r = versions().restore(fs, kept);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::storage("no room"));
  EXPECT_EQ(fs.content(kept), "old");
  EXPECT_EQ(fs.content("/srv/a/b.txt"), "current");
}

// When one side is a folder and the other a file, restore does not replace anything but picks a
// free name beside the original. For files, " (restored)" goes before the last dot, so
// archive.tar.gz becomes archive.tar (restored).gz; the leading dot of .profile does not start an
// extension. If that name is in use as well, " (restored 2)" is next.
TEST_F(VersionsTest, RestoreBesideWhatCannotBeKept) {
  struct Case {
    const char* name;
    bool kept_is_dir;
    bool in_way_is_dir;
    const char* first;
    const char* second;
  } cases[] = {
      {"b.txt", false, true, "/srv/a/b (restored).txt", "/srv/a/b (restored 2).txt"},
      {".profile", false, true, "/srv/a/.profile (restored)", "/srv/a/.profile (restored 2)"},
      {"archive.tar.gz", false, true, "/srv/a/archive.tar (restored).gz", "/srv/a/archive.tar (restored 2).gz"},
      {"noext", false, true, "/srv/a/noext (restored)", "/srv/a/noext (restored 2)"},
      // A kept folder is never split at its dot, and never replaces a file either.
      {"photos.2023", true, false, "/srv/a/photos.2023 (restored)", "/srv/a/photos.2023 (restored 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs local;
    auto v = Versions::create(local, "/srv", std::nullopt, 30, [] { return kNow; });
    const std::string in_way = std::string("/srv/a/") + c.name;
    if (c.in_way_is_dir) {
      local.add_dir(in_way);
    } else {
      local.add_file(in_way, "x");
    }
    // The first restore moves the copy away, so the second round creates it again and then finds
    // the first name in use.
    for (const char* want : {c.first, c.second}) {
      const auto kept = copy("/srv/.jyr-versions/a", c.name, 1, "deleted");
      if (c.kept_is_dir) {
        local.add_dir(kept);
      } else {
        local.add_file(kept, "old");
      }
      auto r = v.restore(local, kept);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, want);
      EXPECT_FALSE(local.exists(kept));
    }
    EXPECT_TRUE(local.exists(in_way));
  }
}

TEST_F(VersionsTest, RestoreRefusals) {
  fs.add_dir("/srv/.jyr-versions/a");
  fs.add_file("/srv/a/x~1~deleted", "not kept");
  auto v = versions();
  // Each path fails for a different reason: it lies outside the versions folder although its name
  // parses, it has no copy name, it is the versions folder itself, it lies in a sibling that
  // shares only the prefix, or its reason is unknown.
  for (const char* p : {"/srv/a/x~1~deleted", "/srv/.jyr-versions/a", "/srv/.jyr-versions",
                        "/srv/.jyr-versionsx/x~1~deleted", "/srv/.jyr-versions/a/x~1~gone"}) {
    expect_path_error(v.restore(fs, p), "not a saved version");
  }
}

TEST_F(VersionsTest, ListDirFindsTheCopiesOfOneFolderNewestFirst) {
  fs.add_file(copy("/srv/.jyr-versions/a", "b.txt", 100, "deleted"), "12345");
  fs.add_file(copy("/srv/.jyr-versions/a", "c.txt", 300, "overwritten"), "1");
  fs.add_file(copy("/srv/.jyr-versions/a", "a.txt", 300, "deleted"), "1");
  fs.add_dir(copy("/srv/.jyr-versions/a", "d", 200, "deleted"));
  fs.add_file("/srv/.jyr-versions/a/stray.txt", "skip");
  // sub is not a copy, so it is not listed, and list_dir does not go below the one folder asked
  // for.
  fs.add_file(copy("/srv/.jyr-versions/a/sub", "deep", 999, "deleted"), "not entered");

  auto v = versions();
  for (const char* dir : {"/srv/a", "/srv/a/"}) {
    auto list = v.list_dir(fs, dir);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 4u);
    // a.txt and c.txt share the time 300, so their paths decide; d with 200 and b.txt with 100
    // follow.
    EXPECT_EQ((*list)[0], (KeptCopy{copy("/srv/.jyr-versions/a", "a.txt", 300, "deleted"), "/srv/a/a.txt", "a.txt",
                                    "deleted", 300, false, 1}));
    EXPECT_EQ((*list)[1].name, "c.txt");
    EXPECT_EQ((*list)[2].name, "d");
    EXPECT_TRUE((*list)[2].is_dir);
    EXPECT_EQ((*list)[3].original, "/srv/a/b.txt");
    EXPECT_EQ((*list)[3].size, 5u);
  }
}

TEST_F(VersionsTest, ListDirOfTheRootOutsideAndMissing) {
  fs.add_file(copy(kV, "top", 1, "deleted"), "");
  auto v = versions();
  auto root = v.list_dir(fs, "/srv");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), 1u);
  EXPECT_EQ((*root)[0].original, "/srv/top");

  // A folder without copies gives an empty list and not an error, even when it lies outside the
  // root.
  for (const char* dir : {"/elsewhere", "/", "/srvx", "/srv/never"}) {
    auto r = v.list_dir(fs, dir);
    ASSERT_TRUE(r) << dir;
    EXPECT_TRUE(r->empty()) << dir;
  }
  // A versions folder that is gone by the time it is listed holds no copies. The lost connection
  // below is different: it says nothing about what is there, so it must reach the caller.
  fs.fail_on(Op::List, "/srv/.jyr-versions", CoreError::not_found("gone"));
  EXPECT_TRUE(v.list_dir(fs, "/srv")->empty());
  fs.clear_faults();
  fs.fail_on(Op::List, "/srv/.jyr-versions", CoreError::connection("lost"));
  auto failed = v.list_dir(fs, "/srv");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::connection("lost"));
}

TEST_F(VersionsTest, ListDirWithAnEmptyRoot) {
  fs.add_file(copy("/.jyr-versions", "f", 1, "deleted"), "");
  fs.add_file(copy("/.jyr-versions/srv", "g", 2, "deleted"), "");
  auto v = Versions::create(fs, "/", std::nullopt, 1);
  // "/" maps to the versions folder itself, and the original has to come out as /f, not //f.
  auto top = v.list_dir(fs, "/");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 1u);
  EXPECT_EQ((*top)[0].original, "/f");
  auto srv = v.list_dir(fs, "/srv");
  ASSERT_TRUE(srv);
  ASSERT_EQ(srv->size(), 1u);
  EXPECT_EQ((*srv)[0].original, "/srv/g");
}

TEST_F(VersionsTest, ListAllWalksTheWholeTree) {
  fs.add_file(copy(kV, "z", 50, "deleted"), "");
  fs.add_file(copy("/srv/.jyr-versions/a/b", "x", 50, "deleted"), "");
  fs.add_file(copy("/srv/.jyr-versions/a", "y", 70, "overwritten"), "");
  fs.add_dir(copy("/srv/.jyr-versions/a", "kept-dir", 10, "deleted"));
  // This is content of a kept folder and not a copy, although its name parses. The walk must not
  // enter a folder that is itself a copy, or this would be listed as a fifth item.
  fs.add_file(copy("/srv/.jyr-versions/a", "kept-dir", 10, "deleted") + "/" + "inner~5~deleted", "");

  auto all = versions().list_all(fs);
  ASSERT_TRUE(all) << all.error().display();
  std::vector<std::string> originals;
  for (const auto& c : *all) originals.push_back(c.original);
  // Newest first; equal times by original.
  EXPECT_EQ(originals, (std::vector<std::string>{"/srv/a/y", "/srv/a/b/x", "/srv/z", "/srv/a/kept-dir"}));
}

TEST_F(VersionsTest, ListAllOfAMissingFolderAndErrors) {
  auto empty = versions().list_all(fs);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  fs.add_file(copy("/srv/.jyr-versions/a", "y", 70, "deleted"), "");
  // One unreadable folder fails the whole listing, since a caller could not tell a partial list
  // from a full one.
  fs.fail_on(Op::List, "/srv/.jyr-versions/a", CoreError::permission("no"));
  auto failed = versions().list_all(fs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::permission("no"));
}

TEST_F(VersionsTest, ListAllStopsAfterTheFolderThatPassedTheLimit) {
  std::vector<jyr_core::fs::Entry> many;
  // The limit takes effect between folders and not between entries: all 5001 copies of this folder
  // are returned, while sub, found in the same listing, is not read any more.
  for (int i = 0; i < 5001; ++i) {
    std::string name = "f" + std::to_string(i) + "~1~deleted";
    many.push_back({name, std::string(kV) + "/" + name, EntryKind::File, 0});
  }
  many.push_back({"sub", std::string(kV) + "/sub", EntryKind::Dir, 0});
  fs.set_listing(kV, many);
  fs.add_file(copy("/srv/.jyr-versions/sub", "never", 1, "deleted"), "");
  auto all = versions().list_all(fs);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5001u);
  for (const auto& t : fs.call_texts()) EXPECT_NE(t, "list /srv/.jyr-versions/sub");
}

TEST_F(VersionsTest, TidyRemovesCopiesOlderThanTheDaysToKeep) {
  // 30 days are 2592000 s, which puts the cutoff at 1697408000. Only earlier times are removed, so
  // a copy from exactly that second stays. A kept folder goes with everything in it and counts
  // once, hence 3: old, deep-old and folder.
  const std::int64_t cutoff = kNow - 30 * 86400;
  fs.add_file(copy(kV, "old", cutoff - 1, "deleted"), "");
  fs.add_file(copy(kV, "edge", cutoff, "deleted"), "");
  fs.add_file(copy("/srv/.jyr-versions/a/b/c", "deep-old", cutoff - 100, "overwritten"), "");
  fs.add_file(copy("/srv/.jyr-versions/a/b/c", "deep-new", kNow, "overwritten"), "");
  const auto kept_dir = copy("/srv/.jyr-versions/a", "folder", 1, "deleted");
  fs.add_file(kept_dir + "/inner~1~deleted", "");
  fs.add_file(kept_dir + "/more/x", "");
  // The name does not parse, so there is no time to judge it by and tidy leaves it alone.
  fs.add_file("/srv/.jyr-versions/notes.txt", "stays");

  auto removed = versions(30).tidy(fs);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 3u);
  EXPECT_FALSE(fs.exists(copy(kV, "old", cutoff - 1, "deleted")));
  EXPECT_TRUE(fs.exists(copy(kV, "edge", cutoff, "deleted")));
  EXPECT_FALSE(fs.exists(copy("/srv/.jyr-versions/a/b/c", "deep-old", cutoff - 100, "overwritten")));
  EXPECT_TRUE(fs.exists(copy("/srv/.jyr-versions/a/b/c", "deep-new", kNow, "overwritten")));
  EXPECT_FALSE(fs.exists(kept_dir));
  EXPECT_TRUE(fs.exists("/srv/.jyr-versions/notes.txt"));
}

TEST_F(VersionsTest, TidyWithZeroDaysOrNoFolderAndItsErrors) {
  fs.add_file(copy(kV, "ancient", 0, "deleted"), "");
  fs.clear_calls();
  // Zero days means that copies are kept for good, not that they expire at once. tidy returns
  // before it makes a call to the file system, even though this copy is dated 0.
  auto none = versions(0).tidy(fs);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(fs.call_texts().empty());

  MemoryFs empty;
  auto v = Versions::create(empty, "/srv", std::nullopt, 30, [] { return kNow; });
  auto zero = v.tidy(empty);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0u);

  // A removal that fails ends tidy with that error, and no count is returned.
  fs.fail_on(Op::RemoveFile, "", CoreError::permission("read-only"));
  auto failed = versions(30).tidy(fs);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), CoreError::permission("read-only"));
}

TEST_F(VersionsTest, WalksPassOverListedEntriesThatCannotBeChildren) {
  // A faulty server lists "..", "." and the folder itself inside the versions folder; a walk
  // that entered them would go round in circles or out of the versions folder.
  using jyr_core::fs::Entry;
  const std::string old_copy = copy(kV, "old", 1, "deleted");
  fs.add_file(old_copy, "");
  // The name parses and its time is long past, so tidy would delete this file if it ever walked
  // into /srv.
  fs.add_file("/srv/report~1~deleted", "the user's own file");
  // self~1~deleted has an old copy's name but the path of the versions folder, so removing it by
  // path would take all the copies along. The genuine copy stands last and shows that the walk
  // goes on past the entries it skips.
  fs.set_listing(kV, {Entry{"..", "/srv", EntryKind::Dir, 0}, Entry{".", std::string(kV) + "/.", EntryKind::Dir, 0},
                      Entry{"", std::string(kV) + "/", EntryKind::Dir, 0},
                      Entry{"self~1~deleted", kV, EntryKind::Dir, 0},
                      Entry{"old~1~deleted", old_copy, EntryKind::File, 0}});
  fs.set_listing("/srv", {Entry{"report~1~deleted", "/srv/report~1~deleted", EntryKind::File, 0}});

  auto all = versions().list_all(fs);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].path, old_copy);

  fs.clear_calls();
  auto removed = versions(30).tidy(fs);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs.exists(old_copy));
  EXPECT_TRUE(fs.exists("/srv/report~1~deleted"));
  EXPECT_TRUE(fs.exists(kV));
  for (const auto& t : fs.call_texts()) {
    EXPECT_NE(t, "list /srv");
    EXPECT_NE(t, "list /srv/.jyr-versions/.");
  }
}

TEST(KeptCopyJson, KeysInOrder) {
  KeptCopy c{"/v/a~-1~deleted", "/s/a", "a", "deleted", -1, true, 0};
  // Comparing the text fixes the order of the keys as well as their values, and a negative time
  // stays a plain number.
  EXPECT_EQ(c.serialize().dump(),
            R"({"path":"/v/a~-1~deleted","original":"/s/a","name":"a","action":"deleted","at":-1,"is_dir":true,"size":0})");
  // An empty list must give an empty array; a default-constructed json value would print null.
  EXPECT_EQ(jyr_core::fs::versions::serialize_kept({}).dump(), "[]");
  EXPECT_EQ(jyr_core::fs::versions::serialize_kept({c, c}).size(), 2u);
}

// The same operations on this computer's disk.
TEST(VersionsLocal, KeepListRestoreAndTidyOnDisk) {
  jyr_test::TempDir tmp("jyr-versions");
  jyr_core::fs::LocalFs disk;
  const std::string root = (tmp.path() / "site").string();
  jyr_test::write_file(tmp.path() / "site/docs/report.txt", "v1");
  // Captured by reference, so raising it further down moves the time that v sees.
  std::int64_t now = kNow;
  auto v = Versions::create(disk, root + "/", std::nullopt, 1, [&] { return now; });
  EXPECT_EQ(v.folder(), root + "/.jyr-versions");

  auto kept = v.keep(disk, root + "/docs/report.txt", Reason::Overwritten);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, root + "/.jyr-versions/docs/report.txt~1700000000~overwritten");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "site/docs/report.txt"));

  auto listed = v.list_dir(disk, root + "/docs");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].original, root + "/docs/report.txt");
  EXPECT_EQ((*listed)[0].size, 2u);

  jyr_test::write_file(tmp.path() / "site/docs/report.txt", "v2");
  // The copy of v1 still holds the name with 1700000000 while v2 is being kept, so v2 gets
  // 1700000001. Then v1 moves back, which leaves one copy.
  auto back = v.restore(disk, *kept);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(jyr_test::read_file(tmp.path() / "site/docs/report.txt"), "v1");

  auto all = v.list_all(disk);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);  // v2, kept as overwritten while restoring
  EXPECT_EQ((*all)[0].action, "overwritten");

  // With one day to keep, the cutoff becomes kNow + 2, and the copy of v2 at kNow + 1 is just
  // older. One second less would put it on the cutoff, where it stays.
  now += 86400 + 2;  // the copy made while restoring is a second later
  auto removed = v.tidy(disk);
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_EQ(*removed, 1u);
  EXPECT_TRUE(v.list_all(disk)->empty());
}

}  // namespace
