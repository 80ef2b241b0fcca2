// Planning the compared rows and carrying them out: deletions first (Trash, Safe Net or removal),
// then one batch for the engine; and the refusals that must leave both sides untouched.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/versions.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "core/sync/compare.hpp"
#include "desktop/sync/sync.hpp"
#include "tests/desktop/sync/sync_fixture.hpp"

namespace {

using jyr_core::CoreError;
using jyr_core::Endpoint;
using jyr_core::SyncMode;
using jyr_core::TransferDirection;
using jyr_core::sync::DiffItem;
using jyr_core::sync::DiffStatus;
using jyr_core::sync::Side;
using jyr_core::sync::SyncAction;
using jyr_test::MemoryFs;
namespace sync = jyr_transfer_lib::sync;
namespace stdfs = std::filesystem;

// ---- the plan ----

struct PlanRow {
  // What the compare found for an entry; the expected actions below depend on it together with the
  // mode and the delete flag.
  DiffStatus status;
  // One expected action per combination of mode and delete flag. Both has a single column because
  // the flag must not change its plan, so the loop checks that value for both settings.
  SyncAction ltr, ltr_delete, rtl, rtl_delete, both;
};

TEST(PlanActions, EveryStatusDirectionAndDeleteFlagFollowsTheTable) {
  using S = DiffStatus;
  using A = SyncAction;
  const PlanRow table[] = {
      {S::Same, A::Skip, A::Skip, A::Skip, A::Skip, A::Skip},
      {S::LeftOnly, A::CopyRight, A::CopyRight, A::Skip, A::DeleteLeft, A::CopyRight},
      {S::RightOnly, A::Skip, A::DeleteRight, A::CopyLeft, A::CopyLeft, A::CopyLeft},
      {S::LeftNewer, A::CopyRight, A::CopyRight, A::Skip, A::CopyLeft, A::CopyRight},
      {S::RightNewer, A::Skip, A::CopyRight, A::CopyLeft, A::CopyLeft, A::CopyLeft},
      {S::Different, A::CopyRight, A::CopyRight, A::CopyLeft, A::CopyLeft, A::Skip},
      {S::TypeMismatch, A::Skip, A::CopyRight, A::Skip, A::CopyLeft, A::Skip},
  };
  for (const auto& row : table) {
    struct Column {
      SyncMode mode;
      bool del;
      SyncAction want;
    };
    for (const auto& c : {Column{SyncMode::LeftToRight, false, row.ltr}, Column{SyncMode::LeftToRight, true, row.ltr_delete},
                          Column{SyncMode::RightToLeft, false, row.rtl}, Column{SyncMode::RightToLeft, true, row.rtl_delete},
                          Column{SyncMode::Both, false, row.both}, Column{SyncMode::Both, true, row.both}}) {
      // The row starts with DeleteLeft, so a cell that expects Skip passes only if plan_actions
      // really wrote Skip over it.
      std::vector<DiffItem> rows{DiffItem{"x", row.status, std::nullopt, std::nullopt, SyncAction::DeleteLeft}};
      sync::plan_actions(rows, c.mode, c.del);
      EXPECT_EQ(rows[0].action, c.want) << jyr_core::sync::diff_status_text(row.status) << " "
                                        << jyr_core::sync_mode_text(c.mode) << " delete " << c.del;
    }
  }
}

TEST(JoinRelative, ComponentsAreCheckedAndEmptyOnesSkipped) {
  MemoryFs fs;
  // The doubled and the trailing slash give empty components, which are dropped: "a", "", "b", ""
  // become a and b below /base.
  EXPECT_EQ(*sync::join_relative(fs, "/base", "a//b/"), "/base/a/b");
  // With no component to add the base comes back unchanged, its trailing slash included.
  EXPECT_EQ(*sync::join_relative(fs, "/base/", ""), "/base/");
  // One bad component refuses the whole path, wherever it stands. "a/../b" is refused although it
  // would stay below /base, and a backslash counts as bad even though this file system separates
  // with "/".
  for (const char* bad : {"a/../b", "..", "./a", "a\\b"}) {
    auto r = sync::join_relative(fs, "/base", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().is(CoreError::Kind::Path)) << bad;
  }
}

TEST(TransferForItem, DirectionAndPathsFollowWhereTheSidesAre) {
  MemoryFs fs;
  const Endpoint here{std::nullopt, "/home/me"};
  const Endpoint a{"a", "/srv"};
  const Endpoint b{"b", "/bak"};
  // The first endpoint is the source and the second the target. A missing profile id marks this
  // computer, so local to site is an upload, and the job's profile is that of the site.
  auto up = sync::transfer_for_item(here, fs, a, fs, "d/f", false, 7);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->direction, TransferDirection::Upload);
  EXPECT_EQ(up->profile_id, "a");
  EXPECT_EQ(up->local_path, "/home/me/d/f");
  EXPECT_EQ(up->remote_path, "/srv/d/f");
  EXPECT_EQ(up->size, 7u);
  EXPECT_EQ(up->conflict_policy, jyr_core::ConflictPolicy::Overwrite);
  EXPECT_FALSE(up->verify);
  EXPECT_FALSE(up->priority);
  // Source and target are swapped here, which makes a download, yet local_path still names this
  // computer's side and remote_path the site's.
  auto down = sync::transfer_for_item(a, fs, here, fs, "d", true, 4096);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->direction, TransferDirection::Download);
  EXPECT_EQ(down->local_path, "/home/me/d");
  EXPECT_EQ(down->remote_path, "/srv/d");
  EXPECT_TRUE(down->is_dir);
  // The 4096 passed in is dropped for a folder, because a folder's own size says nothing about the
  // bytes to transfer.
  EXPECT_FALSE(down->size);
  auto copy = sync::transfer_for_item(a, fs, b, fs, "f", false, 1);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->direction, TransferDirection::Copy);
  EXPECT_EQ(copy->profile_id, "a");
  EXPECT_EQ(copy->dest_profile_id, "b");
  // Between two sites nothing lies on this computer, so local_path carries the path on the
  // destination site, while remote_path and profile_id describe the source.
  EXPECT_EQ(copy->local_path, "/bak/f");
  EXPECT_EQ(copy->remote_path, "/srv/f");
  auto local = sync::transfer_for_item(here, fs, here, fs, "f", false, 1);
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().display(), "invalid input: sync between two folders on this computer is not supported");
}

// ---- applying ----

class Apply : public jyr_test::SyncFixture {
 protected:
  // A file as a compare would report it: not a folder, the given size, and a fixed time of 100. It
  // creates nothing on disk or server, so tests that need the real entry add it themselves.
  Side file(std::uint64_t size = 1) { return Side{false, size, 100}; }
  Side dir() { return Side{true, 0, 100}; }
  // Builds a row with the action already chosen, so these tests drive apply_items without
  // plan_actions. A side given as nullopt means the entry was absent there when compared.
  DiffItem row(std::string rel, SyncAction action, std::optional<Side> l, std::optional<Side> r,
               DiffStatus status = DiffStatus::Different) {
    return DiffItem{std::move(rel), status, l, r, action};
  }
  Endpoint here(const std::string& rel) { return Endpoint{std::nullopt, local(rel)}; }
  Endpoint site(const std::string& id, const std::string& path) { return Endpoint{id, path}; }
  // Counts the Close calls in the server's log. Tests use it to check that apply_items gives back
  // each connection once, on failure too.
  int closes(const std::string& id) {
    int n = 0;
    for (const auto& c : server(id)->calls()) n += c.op == MemoryFs::Op::Close;
    return n;
  }
};

// The row inside the folder comes before the folder's own row, so the result must not depend on
// the parent being listed first. One deletion is counted, not two, and the base folder /r stays.
TEST_F(Apply, MirrorDeletesAFolderOnlyOnTheTargetOnceAndIgnoresTheRowsInsideIt) {
  server("s1")->add_file("/r/old/a.txt", "a");
  server("s1")->add_file("/r/old/b.txt", "b");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                               {row("old/a.txt", SyncAction::DeleteRight, std::nullopt, file()),
                                row("old", SyncAction::DeleteRight, std::nullopt, dir(), DiffStatus::RightOnly)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->deleted, 1u);
  EXPECT_EQ(out->queued, 0u);
  EXPECT_TRUE(out->errors.empty());
  EXPECT_FALSE(server("s1")->exists("/r/old"));
  EXPECT_TRUE(server("s1")->exists("/r"));
  EXPECT_EQ(closes("s1"), 1);
}

// Rows inside the folder stand both before and after it, and both are covered by the folder's job.
// Queuing them as well would transfer the same files twice.
TEST_F(Apply, AFolderCopyIsOneRequestAndTheRowsInsideItAreIgnored) {
  jyr_test::write_file(local("l/d/a"), "a");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                               {row("d/a", SyncAction::CopyRight, file(), std::nullopt),
                                row("d", SyncAction::CopyRight, dir(), std::nullopt, DiffStatus::LeftOnly),
                                row("d/b", SyncAction::CopyRight, file(), std::nullopt)});
  ASSERT_TRUE(out) << out.error().display();
  // The target folder /r was not created on the server, and the copy is still accepted: a missing
  // target is no obstacle to queuing.
  EXPECT_EQ(out->queued, 1u);
  auto queued = jobs();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].is_dir);
  EXPECT_EQ(queued[0].direction, TransferDirection::Upload);
  EXPECT_EQ(queued[0].local_path, local("l/d"));
  EXPECT_EQ(queued[0].remote_path, "/r/d");
}

// A folder cannot be created where a file has its name, so the file must go before the job is
// queued. The single row therefore counts once in deleted and once in queued.
TEST_F(Apply, AFolderCopiedOverAFileDeletesTheFileFirst) {
  server("s1")->add_file("/r/d", "a file");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                               {row("d", SyncAction::CopyRight, dir(), file(), DiffStatus::TypeMismatch)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->deleted, 1u);
  EXPECT_EQ(out->queued, 1u);
  EXPECT_FALSE(server("s1")->exists("/r/d"));
  EXPECT_TRUE(jobs().at(0).is_dir);
}

// The opposite case is not symmetrical: making room for the file would mean removing a whole
// folder and what it holds. That row is reported with its target path, and the next row is still
// queued.
TEST_F(Apply, AFileCopiedOverAFolderIsAnErrorOfThatItemAndQueuesNothing) {
  server("s1")->add_file("/r/d/keep", "k");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                               {row("d", SyncAction::CopyRight, file(), dir(), DiffStatus::TypeMismatch),
                                row("e", SyncAction::CopyRight, file(), std::nullopt, DiffStatus::LeftOnly)});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->queued, 1u);
  EXPECT_EQ(out->deleted, 0u);
  EXPECT_THAT(out->errors,
              ::testing::ElementsAre("/r/d: invalid input: a folder of that name is in the way of the file"));
  EXPECT_TRUE(server("s1")->exists("/r/d/keep"));
  ASSERT_EQ(jobs().size(), 1u);
  EXPECT_EQ(jobs()[0].remote_path, "/r/e");
}

TEST_F(Apply, TwoFoldersOnThisComputerWithACopyAreRefusedBeforeAnyDeletion) {
  jyr_test::write_file(local("r/extra"), "x");
  auto out = sync::apply_items(*state_, here("l"), here("r"),
                               {row("a", SyncAction::DeleteRight, std::nullopt, file()),
                                row("b", SyncAction::CopyRight, file(), std::nullopt)});
  // The unsupported pair fails the call as a whole; it is not listed as an error of the copy row
  // beside a deletion that went through.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "invalid input: sync between two folders on this computer is not supported");
  EXPECT_TRUE(stdfs::exists(local("r/extra")));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(Apply, OnlySkippedRowsChangeNothingButStillOpenAndCloseBothSides) {
  server("s1")->add_file("/r/a", "a");
  auto out = sync::apply_items(*state_, site("s2", "/"), site("s1", "/r"),
                               {row("a", SyncAction::Skip, file(), file())});
  ASSERT_TRUE(out);
  // The exact text pins the key names and their order, and that errors is an empty array, not null
  // or left out.
  EXPECT_EQ(out->to_json().dump(), R"({"queued":0,"deleted":0,"errors":[]})");
  EXPECT_EQ(closes("s1"), 1);
  EXPECT_EQ(closes("s2"), 1);
  EXPECT_TRUE(server("s1")->exists("/r/a"));
  // An empty list is handled like a list of skipped rows: a successful outcome with zero counts.
  auto empty = sync::apply_items(*state_, here("l"), site("s1", "/r"), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json().dump(), R"({"queued":0,"deleted":0,"errors":[]})");
}

TEST_F(Apply, ASiteThatKeepsDeletedFilesGetsThemInItsSafeNetAndOneThatDoesNotLosesThem) {
  // Saves s1 again over the profile from SetUp, now keeping deleted files for 30 days. s2 stays at
  // 0 days, which means plain removal.
  save_site("s1", 30);
  server("s1")->add_file("/r/gone.txt", "g");
  server("s2")->add_file("/r/gone.txt", "g");
  auto kept = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                                {row("gone.txt", SyncAction::DeleteRight, std::nullopt, file())});
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(kept->deleted, 1u);
  EXPECT_FALSE(server("s1")->exists("/r/gone.txt"));
  bool in_safe_net = false;
  for (const auto& p : server("s1")->paths()) {
    // The part between the two "~" is not fixed, so only the start and the end of the kept file's
    // name are checked.
    if (p.starts_with("/r/.jyr-versions/gone.txt~") && p.ends_with("~deleted")) in_safe_net = true;
  }
  EXPECT_TRUE(in_safe_net) << ::testing::PrintToString(server("s1")->paths());

  auto removed = sync::apply_items(*state_, here("l"), site("s2", "/r"),
                                   {row("gone.txt", SyncAction::DeleteRight, std::nullopt, file())});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->deleted, 1u);
  // Only the folder itself is left: the file is gone and no .jyr-versions folder was made for a
  // site that keeps nothing.
  EXPECT_THAT(server("s2")->paths(), ::testing::ElementsAre("/r"));
}

TEST_F(Apply, ADeletionThatCannotKeepItsSafeNetCopyIsAnErrorAndNothingIsRemoved) {
  // The site keeps deleted files below /site; a folder outside it cannot be kept there.
  save_site("s1", 30, "/site");
  server("s1")->add_file("/elsewhere/f", "f");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/elsewhere"),
                               {row("f", SyncAction::DeleteRight, std::nullopt, file())});
  ASSERT_TRUE(out) << out.error().display();
  // The failure belongs to the item, so the call itself succeeds. Falling back to plain removal
  // would lose a file the site's settings promise to keep.
  EXPECT_EQ(out->deleted, 0u);
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_THAT(out->errors[0], ::testing::StartsWith("/elsewhere/f: "));
  EXPECT_THAT(out->errors[0], ::testing::HasSubstr("outside the site's start folder"));
  EXPECT_TRUE(server("s1")->exists("/elsewhere/f"));
}

TEST_F(Apply, ASiteWhoseSettingsVanishedBeforeTheDeletionIsNotDeletedOn) {
  save_site("s1", 30);
  server("s1")->add_file("/r/f", "f");
  server("s2")->add_dir("/src");
  // The profile goes while the other side's folder is looked at, just before the deletions.
  server("s2")->before_call([this](const MemoryFs::Call& c) {
    if (c.op == MemoryFs::Op::Stat) (void)jyr_core::store::delete_profile(*state_->store, "s1");
  });
  auto out = sync::apply_items(*state_, site("s2", "/src"), site("s1", "/r"),
                               {row("f", SyncAction::DeleteRight, std::nullopt, file())});
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->deleted, 0u);
  // Without the profile it is unknown whether deleted files are to be kept, so the entry is left
  // in place and reported.
  EXPECT_THAT(out->errors, ::testing::ElementsAre("/r/f: not found: profile s1"));
  EXPECT_TRUE(server("s1")->exists("/r/f"));
}

TEST_F(Apply, AFailedTrashMoveIsRecordedAndNotCounted) {
  jyr_test::write_file(local("l/there"), "t");
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                               {row("missing", SyncAction::DeleteLeft, file(), std::nullopt),
                                row("there", SyncAction::DeleteLeft, file(), std::nullopt)});
  // For a deletion on the left, the right side is the source that justifies it. As /r does not
  // exist yet, the whole call fails and "there" stays for the second try.
  ASSERT_FALSE(out) << "the right folder is missing";
  server("s1")->add_dir("/r");
  out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                          {row("missing", SyncAction::DeleteLeft, file(), std::nullopt),
                           row("there", SyncAction::DeleteLeft, file(), std::nullopt)});
  ASSERT_TRUE(out) << out.error().display();
  // The row that fails comes first, and the one after it is still carried out.
  EXPECT_EQ(out->deleted, 1u);
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_THAT(out->errors[0], ::testing::StartsWith(local("l/missing") + ": storage error: could not move to trash: "));
  EXPECT_FALSE(stdfs::exists(local("l/there")));
  bool trashed = false;
  // Looks for the name at any depth, so the check does not depend on how the Trash arranges its
  // folders.
  for (const auto& e : stdfs::recursive_directory_iterator(jyr_test::home_trash()))
    trashed = trashed || e.path().filename() == "there";
  EXPECT_TRUE(trashed) << "the file went to the Trash";
}

TEST_F(Apply, AMirrorWhoseSourceFolderIsMissingFailsAndDeletesNothing) {
  // Right to left with delete extra: the right side is the source. Compared against a missing
  // right folder, every left entry is "left only" and planned for deletion.
  jyr_test::write_file(local("l/precious.txt"), "p");
  jyr_test::write_file(local("l/photos/1.jpg"), "p");
  auto left = std::make_shared<jyr_core::fs::LocalFs>();
  auto rows = jyr_core::sync::compare_trees(left, local("l"), server("s1"), "/gone", {}, {});
  ASSERT_TRUE(rows) << rows.error().display();
  sync::plan_actions(*rows, SyncMode::RightToLeft, true);
  // Two files and one folder give just two rows, so the photos folder and the picture in it are
  // not both listed.
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) EXPECT_EQ(r.action, SyncAction::DeleteLeft);
  // The rows are valid in themselves, so apply_items has to look at the source folder again and
  // cannot rely on the compare having seen it.
  auto out = sync::apply_items(*state_, here("l"), site("s1", "/gone"), *rows);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "not found: folder /gone");
  EXPECT_TRUE(stdfs::exists(local("l/precious.txt")));
  EXPECT_TRUE(stdfs::exists(local("l/photos/1.jpg")));
  // A source that is a file is no folder either.
  server("s1")->add_file("/afile", "x");
  auto file_source = sync::apply_items(*state_, here("l"), site("s1", "/afile"), *rows);
  ASSERT_FALSE(file_source);
  EXPECT_EQ(file_source.error().display(), "not found: folder /afile");
  EXPECT_TRUE(stdfs::exists(local("l/precious.txt")));
  // One close for each refused apply. compare_trees was handed the server directly and adds none.
  EXPECT_EQ(closes("s1"), 2);
}

TEST_F(Apply, RowsWithoutAComponentOrWithAnUnsafeOneAreRefusedBeforeAnythingChanges) {
  server("s1")->add_file("/r/keep", "k");
  // The first three have no component and would name the base folder itself, so deleting them
  // would remove all of /r. The others hold "..", "." or a backslash.
  for (const char* rel : {"", "/", "//", "a/../..", "..", "x/./y", "a\\b"}) {
    auto out = sync::apply_items(*state_, here("l"), site("s1", "/r"),
                                 {row("keep", SyncAction::DeleteRight, std::nullopt, file()),
                                  row(rel, SyncAction::DeleteRight, std::nullopt, dir())});
    ASSERT_FALSE(out) << '"' << rel << '"';
    EXPECT_TRUE(out.error().is(CoreError::Kind::Path)) << rel << ": " << out.error().display();
  }
  EXPECT_TRUE(server("s1")->exists("/r/keep"));
  EXPECT_TRUE(server("s1")->exists("/r"));
}

TEST_F(Apply, AnAccessRefusalEndsTheApplyBeforeAnythingChanges) {
  save_site("org:s1");
  server("org:s1")->add_file("/r/f", "f");
  {
    // The access levels are guarded by this mutex. The inner block ends before apply_items is
    // called, so the lock is not held during the call.
    std::lock_guard g(state_->org->mu);
    state_->org->levels["org:s1"] = jyr_transfer_lib::org::AccessLevel::Upload;
  }
  jyr_test::write_file(local("l/up"), "u");
  // The Upload level does not cover the deletion, and that one row ends the whole call, so the
  // upload beside it is not queued either.
  auto out = sync::apply_items(*state_, here("l"), site("org:s1", "/r"),
                               {row("f", SyncAction::DeleteRight, std::nullopt, file()),
                                row("up", SyncAction::CopyRight, file(), std::nullopt)});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().is(CoreError::Kind::Permission)) << out.error().display();
  EXPECT_TRUE(server("org:s1")->exists("/r/f"));
  EXPECT_TRUE(jobs().empty());
}

TEST_F(Apply, AnEndpointThatCannotBeOpenedClosesTheOtherSide) {
  auto out = sync::apply_items(*state_, site("s1", "/"), site("nope", "/"), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "not found: profile nope");
  // s1 was already open when the unknown profile failed, so the early return has to close it as
  // well.
  EXPECT_EQ(closes("s1"), 1);
}

}  // namespace
