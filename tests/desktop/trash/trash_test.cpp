// The freedesktop trash through GIO, with the home trash in a temporary XDG_DATA_HOME.

#include <filesystem>
#include <fstream>
#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/platform/trash.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trash_home.hpp"

namespace {

namespace stdfs = std::filesystem;
using jyr_test::read_file;
using jyr_test::write_file;

// Evaluating the comma expression runs trash_sandbox() while the globals are initialized, ahead of
// the first fixture, and yields true whatever the call returns. The order matters because GLib
// works out the user data folder once and keeps the answer, so XDG_DATA_HOME has to be in place
// before the first GIO call.
const bool kTrashHome = (jyr_test::trash_sandbox(), true);

stdfs::path sandbox() { return jyr_test::trash_sandbox(); }
stdfs::path trash() { return jyr_test::home_trash(); }

class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTrashHome);
    stdfs::create_directories(items_);
  }
  // Only the source items go. What a test moved stays in the home trash for the tests after it, so
  // file names must differ between tests or GIO stores the later one under a changed name.
  void TearDown() override { stdfs::remove_all(items_); }

  // The running test's name gives each test its own folder. The fixture is constructed while its
  // test is current, so current_test_info() is not null here.
  stdfs::path items_ = sandbox() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::shared_ptr<jyr_transfer_lib::platform::Trash> trash_ = jyr_transfer_lib::platform::system_trash();
};

TEST_F(Trash, AFileAndAFolderGoToTheHomeTrashWithTheirInfoRecords) {
  write_file(items_ / "note.txt", "keep me");
  write_file(items_ / "folder" / "inner.txt", "inner");
  auto moved = trash_->move_to_trash({(items_ / "note.txt").string(), (items_ / "folder").string()});
  ASSERT_TRUE(moved) << moved.error();

  EXPECT_FALSE(stdfs::exists(items_ / "note.txt"));
  EXPECT_FALSE(stdfs::exists(items_ / "folder"));
  EXPECT_EQ(read_file(trash() / "files" / "note.txt"), "keep me");
  EXPECT_EQ(read_file(trash() / "files" / "folder" / "inner.txt"), "inner");
  for (const char* name : {"note.txt", "folder"}) {
    std::string info = read_file(trash() / "info" / (std::string(name) + ".trashinfo"));
    EXPECT_NE(info.find("[Trash Info]"), std::string::npos) << info;
    // The trash format stores Path= URL-escaped, so this plain comparison holds only while the
    // sandbox path and the test name contain no character that needs escaping.
    EXPECT_NE(info.find("Path=" + (items_ / name).string()), std::string::npos) << info;
    EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;
  }
}

TEST_F(Trash, AMissingItemMovesNothingAndIsNamedInTheError) {
  write_file(items_ / "first.txt", "1");
  auto missing = (items_ / "missing.txt").string();
  // The good item comes first on purpose: code that moved items one by one would already have
  // trashed it when it reached the missing one.
  auto moved = trash_->move_to_trash({(items_ / "first.txt").string(), missing});
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find(missing), std::string::npos) << moved.error();
  EXPECT_NE(moved.error().find("No such file"), std::string::npos) << moved.error();
  EXPECT_TRUE(stdfs::exists(items_ / "first.txt"));
}

TEST_F(Trash, ATrashThatCannotBeMadeIsReportedAndTheItemStays) {
  // A plain file where the trash folder belongs: GIO cannot make its folders.
  stdfs::path aside = sandbox() / "trash-aside";
  // Earlier tests may have filled the trash already, so it is set aside and not deleted.
  if (stdfs::exists(trash())) stdfs::rename(trash(), aside);
  write_file(trash(), "not a folder");
  write_file(items_ / "stays.txt", "here");
  auto moved = trash_->move_to_trash({(items_ / "stays.txt").string()});
  // The real trash is put back before the first assertion, because a failing ASSERT leaves the
  // test at once and the plain file would then break the tests that follow.
  stdfs::remove(trash());
  if (stdfs::exists(aside)) stdfs::rename(aside, trash());
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("stays.txt"), std::string::npos) << moved.error();
  EXPECT_TRUE(stdfs::exists(items_ / "stays.txt"));
}

TEST_F(Trash, TwoItemsOfOneNameBothKeepTheirContents) {
  write_file(items_ / "a" / "same.txt", "first");
  write_file(items_ / "b" / "same.txt", "second");
  ASSERT_TRUE(trash_->move_to_trash({(items_ / "a" / "same.txt").string()}));
  ASSERT_TRUE(trash_->move_to_trash({(items_ / "b" / "same.txt").string()}));
  std::vector<std::string> contents;
  for (const auto& e : stdfs::directory_iterator(trash() / "files")) {
    // The second item cannot also be called same.txt in the trash, so entries are matched by the
    // prefix "same" and compared by content, sorted because directory order is unspecified.
    if (e.path().filename().string().rfind("same", 0) == 0) contents.push_back(read_file(e.path()));
  }
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
