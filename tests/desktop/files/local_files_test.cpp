// The local file commands on this computer's disk, in temporary folders; the trash is the real
// freedesktop trash in a home trash of this program's own, or a stand-in that records or refuses.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/sinks.hpp"
#include "desktop/platform/trash.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/trash_home.hpp"

namespace {

namespace stdfs = std::filesystem;
using jyr_core::Json;
using jyr_test::read_file;
using jyr_test::write_file;

// The comma operator runs trash_sandbox() while this file's statics are initialised, drops its
// result and leaves true. SetUp asserts the constant, which ties every test of the fixture to that
// call.
const bool kTrashHome = (jyr_test::trash_sandbox(), true);

// A trash that records what it was given and answers a set failure.
class RecordingTrash : public jyr_transfer_lib::platform::Trash {
 public:
  // The call is recorded before the failure is looked at, so a refused call is in the record too.
  // The paths of one call stay together as one element: one call with three paths can be told from
  // three calls with one.
  tl::expected<void, std::string> move_to_trash(const std::vector<std::string>& paths) override {
    std::lock_guard g(mu);
    calls.push_back(paths);
    if (failure) return tl::unexpected(*failure);
    return {};
  }
  // Guards calls only inside move_to_trash; the tests read calls without it, after the command has
  // returned.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // While this is empty each call succeeds. A test sets it before it runs the command.
  std::optional<std::string> failure;
};

// Runs the commands through the app of a SiteSessions and checks their effect on disk directly
// with std::filesystem, so a wrong answer and a wrong effect are noticed separately.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kTrashHome); }

  // The default is an empty object rather than null, so a command without arguments still gets a
  // JSON object.
  jyr_test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return jyr_test::call_command(sites_.app(), name, std::move(args));
  }
  // Give a relative name: joining an absolute one with the / operator would drop dir_ and point
  // outside the scratch folder.
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  // Keeps the order of the answer, so a comparison with ElementsAre checks the order of the
  // listing too.
  std::vector<std::string> names_in(const Json& entries) const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
    return out;
  }

  jyr_test::SiteSessions sites_;
  // Initialised from sites_, which therefore has to stay declared above it: members are
  // initialised in declaration order.
  stdfs::path dir_ = sites_.scratch();
};

TEST_F(LocalFiles, RootsStartWithTheRootAndNameOnlyFoldersThatExist) {
  auto r = call("local_roots");
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(r.value.is_array());
  ASSERT_FALSE(r.value.empty());
  EXPECT_EQ(r.value[0], "/");
  for (const auto& root : r.value) EXPECT_TRUE(stdfs::is_directory(root.get<std::string>())) << root;
}

TEST_F(LocalFiles, HomeIsTheHomeVariable) {
  auto r = call("local_home");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, std::getenv("HOME"));
}

TEST_F(LocalFiles, ListingAnswersThePathAsGivenItsParentAndTheEntries) {
  write_file(dir_ / "sub" / "a.txt", "a");
  // The trailing slash is part of the test: it comes back unchanged in path, yet the parent is the
  // folder above sub and the entry's path has a single slash before a.txt.
  auto r = call("local_list", {{"path", at("sub") + "/"}});
  ASSERT_TRUE(r.ok) << r.text;
  // ElementsAre compares in order, so the order of the keys is fixed here as well as their names.
  // The expected order is not alphabetical, and sorted keys would fail.
  std::vector<std::string> keys;
  for (auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("path", "parent", "entries"));
  EXPECT_EQ(r.value["path"], at("sub") + "/");
  EXPECT_EQ(r.value["parent"], dir_.string());
  EXPECT_THAT(names_in(r.value["entries"]), testing::ElementsAre("a.txt"));
  EXPECT_EQ(r.value["entries"][0]["path"], at("sub") + "/a.txt");
}

TEST_F(LocalFiles, TheRootHasNoParentAndAFolderBelowItHasTheRoot) {
  auto root = call("local_list", {{"path", "/"}});
  ASSERT_TRUE(root.ok) << root.text;
  EXPECT_TRUE(root.value["parent"].is_null());
  // With the slash at the end ignored, the parent of /tmp/ is "/", not /tmp and not an empty
  // string.
  auto tmp = call("local_list", {{"path", "/tmp/"}});
  ASSERT_TRUE(tmp.ok) << tmp.text;
  EXPECT_EQ(tmp.value["parent"], "/");
}

// Every command that takes a path refuses a relative or empty one before touching anything.
TEST_F(LocalFiles, RelativeAndEmptyPathsAreRefusedByEveryCommand) {
  write_file(dir_ / "keep.txt", "k");
  struct Case {
    const char* command;
    Json args;
  };
  // An absolute path to a real file. Cases that pair it with a relative path show that one bad
  // path refuses the whole command, even when the good one comes first.
  const std::string keep = at("keep.txt");
  const std::vector<Case> cases = {
      {"local_list", {{"path", "relative/dir"}}},
      {"local_list", {{"path", ""}}},
      {"local_stat", {{"paths", {keep, "rel"}}}},
      {"local_mkdir", {{"path", "new"}}},
      {"local_rename", {{"from", keep}, {"to", "elsewhere.txt"}}},
      {"local_delete", {{"targets", {keep, "rel.txt"}}, {"permanent", true}}},
      {"local_delete", {{"targets", {keep, "rel.txt"}}, {"permanent", false}}},
      {"local_read_text", {{"path", "keep.txt"}}},
      {"local_write_text", {{"path", "keep.txt"}, {"content", "x"}}},
      {"local_set_attrs", {{"targets", {"keep.txt"}}, {"fileMode", 0600}, {"apply", "selected"}}},
  };
  // All cases share one folder and one keep.txt, so damage done by an early case is still visible
  // in the check after the loop.
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.ok) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.value["code"], "PATH_INVALID") << c.command << " " << r.text;
    EXPECT_THAT(r.value["message"].get<std::string>(), testing::EndsWith("is not an absolute path")) << r.text;
  }
  // Two cases tried to delete this file, one to rename it and one to overwrite it; unchanged
  // content shows that the refusal came before the valid paths were acted on.
  EXPECT_EQ(read_file(dir_ / "keep.txt"), "k");
}

TEST_F(LocalFiles, StatLeavesOutMissingPathsAndDescribesALinkItself) {
  stdfs::create_directories(dir_ / "folder");
  stdfs::create_directory_symlink(dir_ / "folder", dir_ / "link");
  // Three paths go in and two answers come out, in the order asked: the missing one leaves no gap
  // and no null, so an index in the answer need not match the index in the request.
  auto r = call("local_stat", {{"paths", {at("link"), at("missing"), at("folder")}}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value.size(), 2u) << r.text;
  EXPECT_EQ(r.value[0]["name"], "link");
  // The link points to a real folder, so a stat that followed it would answer "dir" here.
  EXPECT_EQ(r.value[0]["kind"], "symlink");
  EXPECT_EQ(r.value[1]["kind"], "dir");
}

TEST_F(LocalFiles, MkdirMakesOneFolderAndNoMissingParents) {
  ASSERT_TRUE(call("local_mkdir", {{"path", at("one")}}).ok);
  EXPECT_TRUE(stdfs::is_directory(dir_ / "one"));
  auto r = call("local_mkdir", {{"path", at("missing/two")}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PATH_NOT_FOUND") << r.text;
  // The failure must not leave the parent behind, as a recursive create that got halfway would.
  EXPECT_FALSE(stdfs::exists(dir_ / "missing"));
  auto again = call("local_mkdir", {{"path", at("one")}});
  EXPECT_FALSE(again.ok);
}

TEST_F(LocalFiles, RenameOntoAnExistingItemIsRefusedAndChangesNothing) {
  write_file(dir_ / "a.txt", "a");
  write_file(dir_ / "b.txt", "b");
  stdfs::create_directories(dir_ / "folder");
  // Both kinds of target are tried, because a plain POSIX rename treats them differently: it
  // silently replaces a file but fails on a folder.
  for (const char* to : {"b.txt", "folder"}) {
    auto r = call("local_rename", {{"from", at("a.txt")}, {"to", at(to)}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "INVALID_INPUT") << r.text;
    EXPECT_EQ(r.value["message"], "invalid input: " + at(to) + " already exists");
  }
  EXPECT_EQ(read_file(dir_ / "a.txt"), "a");
  EXPECT_EQ(read_file(dir_ / "b.txt"), "b");
}

TEST_F(LocalFiles, RenameReplacesADanglingLinkAndMovesAFolderWithItsContents) {
  write_file(dir_ / "file.txt", "f");
  // The target is never created, so a check that follows links finds nothing at "dangling",
  // although the name itself is taken.
  stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  auto r = call("local_rename", {{"from", at("file.txt")}, {"to", at("dangling")}});
  ASSERT_TRUE(r.ok) << r.text;
  // symlink_status does not follow links, so this holds only if the file itself now has the name
  // and the link is gone.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(dir_ / "dangling")));
  EXPECT_EQ(read_file(dir_ / "dangling"), "f");

  write_file(dir_ / "folder" / "inner.txt", "in");
  ASSERT_TRUE(call("local_rename", {{"from", at("folder")}, {"to", at("moved")}}).ok);
  EXPECT_EQ(read_file(dir_ / "moved" / "inner.txt"), "in");
  EXPECT_FALSE(stdfs::exists(dir_ / "folder"));
}

TEST_F(LocalFiles, PermanentDeleteOfALinkToAFolderRemovesTheLinkOnly) {
  write_file(dir_ / "folder" / "inner.txt", "in");
  stdfs::create_directory_symlink(dir_ / "folder", dir_ / "link");
  ASSERT_TRUE(call("local_delete", {{"targets", {at("link")}}, {"permanent", true}}).ok);
  // Looks at the link itself. A plain exists(path) follows it, and would also answer false if the
  // folder had been deleted and the link left dangling.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "link")));
  EXPECT_EQ(read_file(dir_ / "folder" / "inner.txt"), "in");
}

TEST_F(LocalFiles, PermanentDeleteStopsAtTheFirstFailureAndLeavesTheRestAlone) {
  write_file(dir_ / "first" / "f.txt", "1");
  write_file(dir_ / "plain.txt", "p");
  write_file(dir_ / "third.txt", "3");
  // The capture has to be in place before the command runs, or the records of the delete would be
  // missed.
  jyr_core::log::ScopedCapture capture;
  // Below a plain file nothing can be looked at: the second target fails with ENOTDIR.
  auto r = call("local_delete", {{"targets", {at("first"), at("plain.txt/x"), at("third.txt")}}, {"permanent", true}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "STORAGE_IO") << r.text;
  EXPECT_FALSE(stdfs::exists(dir_ / "first"));
  // The third target is valid and would have been deleted had the command gone on after the
  // failure.
  EXPECT_TRUE(stdfs::exists(dir_ / "third.txt"));
  std::vector<std::string> lines;
  for (const auto& rec : capture.records()) {
    // Keeps only the records of the commands' own log target, so that messages from elsewhere
    // cannot upset the exact comparison below.
    if (rec.target == "jyr_transfer_lib::commands") lines.push_back(rec.message);
  }
  // One line for the target that was deleted and none for the one that failed: the log tells how
  // far a stopped delete got.
  EXPECT_THAT(lines, testing::ElementsAre("local: permanently deleted " + at("first")));
}

TEST_F(LocalFiles, PermanentDeleteOfAMissingPathSucceedsAndIsLogged) {
  jyr_core::log::ScopedCapture capture;
  // A path that is already gone counts as deleted, unlike the target below a plain file in the
  // previous test, which is an error.
  ASSERT_TRUE(call("local_delete", {{"targets", {at("never-there")}}, {"permanent", true}}).ok);
  bool logged = false;
  for (const auto& rec : capture.records()) logged |= rec.message == "local: permanently deleted " + at("never-there");
  EXPECT_TRUE(logged);
}

TEST_F(LocalFiles, DeleteToTheTrashMovesEveryItemToTheHomeTrash) {
  // The real trash: the items lie beside the program's own home trash.
  auto items = jyr_test::trash_sandbox() / "local-delete";
  // These items lie under the sandbox and not under dir_, which is why the test removes their
  // folder itself at the end.
  write_file(items / "one.txt", "1");
  write_file(items / "two" / "inner.txt", "2");
  jyr_core::log::ScopedCapture capture;
  auto r = call("local_delete", {{"targets", {(items / "one.txt").string(), (items / "two").string()}},
                                 {"permanent", false}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(stdfs::exists(items / "one.txt"));
  EXPECT_FALSE(stdfs::exists(items / "two"));
  // The freedesktop trash keeps the item in files and a record of the same name plus .trashinfo in
  // info. The item keeps its plain name here, which needs a trash that holds no one.txt yet.
  EXPECT_EQ(read_file(jyr_test::home_trash() / "files" / "one.txt"), "1");
  EXPECT_TRUE(stdfs::exists(jyr_test::home_trash() / "info" / "two.trashinfo"));
  bool logged = false;
  // The number counts targets, not files: the folder two goes as one item together with its
  // inner.txt, which makes 2.
  for (const auto& rec : capture.records()) logged |= rec.message == "local: moved 2 item(s) to the trash";
  EXPECT_TRUE(logged);
  stdfs::remove_all(items);
}

TEST_F(LocalFiles, DeleteToTheTrashHandsAllTargetsOverInOneCallAndLogsOneLine) {
  // The test keeps its own shared pointer beside the one in the state, so it can read the calls
  // afterwards.
  auto trash = std::make_shared<RecordingTrash>();
  sites_.state().trash = trash;
  jyr_core::log::ScopedCapture capture;
  auto r = call("local_delete", {{"targets", {at("a"), at("b"), at("c")}}, {"permanent", false}});
  ASSERT_TRUE(r.ok) << r.text;
  // Has to be an ASSERT, since the next line indexes the first call.
  ASSERT_EQ(trash->calls.size(), 1u);
  EXPECT_THAT(trash->calls[0], testing::ElementsAre(at("a"), at("b"), at("c")));
  int lines = 0;
  for (const auto& rec : capture.records()) lines += rec.message == "local: moved 3 item(s) to the trash";
  EXPECT_EQ(lines, 1);
}

TEST_F(LocalFiles, ATrashFailureIsAStorageErrorWithThePlatformsText) {
  auto trash = std::make_shared<RecordingTrash>();
  trash->failure = "/x/y: Unable to find or create trash directory";
  sites_.state().trash = trash;
  auto r = call("local_delete", {{"targets", {at("a")}}, {"permanent", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "STORAGE_ERROR");
  // The text is built in three layers: the error kind's prefix, what the command was doing, and
  // the trash's own message unchanged.
  EXPECT_EQ(r.value["message"], "storage error: could not move to trash: /x/y: Unable to find or create trash directory");
}

TEST_F(LocalFiles, AMissingItemSentToTheRealTrashFailsAndMovesNothing) {
  write_file(dir_ / "stays.txt", "s");
  // The existing file comes first on purpose. It may stay only if the missing second target is
  // noticed before the first is moved.
  auto r = call("local_delete", {{"targets", {at("stays.txt"), at("gone.txt")}}, {"permanent", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "STORAGE_ERROR");
  // Only the start is compared, up to the path at fault; the wording after it is left open.
  EXPECT_THAT(r.value["message"].get<std::string>(),
              testing::StartsWith("storage error: could not move to trash: " + at("gone.txt")));
  EXPECT_TRUE(stdfs::exists(dir_ / "stays.txt"));
}

TEST_F(LocalFiles, TextIsWrittenReadBackAndAStaleSaveIsRefused) {
  // An explicit null for expectedModified must not stop the save, even though the file does not
  // exist yet.
  auto w = call("local_write_text", {{"path", at("notes.txt")}, {"content", "first"}, {"expectedModified", nullptr}});
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.value["size"], 5);
  auto r = call("local_read_text", {{"path", at("notes.txt")}});
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<std::string> keys;
  for (auto& [k, v] : r.value.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("path", "content", "size", "modified"));
  EXPECT_EQ(r.value["content"], "first");
  EXPECT_TRUE(r.value["modified"].is_number());

  // Someone else wrote the file meanwhile: the save that expected the old size is refused.
  write_file(dir_ / "notes.txt", "changed elsewhere");
  // The file was 5 bytes when read and is 17 now, so the expected size no longer fits. No
  // expectedModified is sent: the size alone is enough for the refusal.
  auto stale = call("local_write_text",
                    {{"path", at("notes.txt")}, {"content", "mine"}, {"expectedSize", r.value["size"]}});
  ASSERT_FALSE(stale.ok);
  EXPECT_THAT(stale.value["message"].get<std::string>(), testing::HasSubstr("changed on the server"));
  EXPECT_EQ(read_file(dir_ / "notes.txt"), "changed elsewhere");
}

TEST_F(LocalFiles, ABinaryFileIsNotOpenedAsText) {
  // The length is given because a string made from the literal alone would end at the zero byte
  // and hold just "a".
  write_file(dir_ / "bin.dat", std::string("a\0b", 3));
  auto r = call("local_read_text", {{"path", at("bin.dat")}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  EXPECT_THAT(r.value["message"].get<std::string>(), testing::HasSubstr("looks like a binary file"));
}

// Uses lstat, so a link would give its own mode. The mask drops the file type bits and keeps the
// permissions with setuid, setgid and sticky; st starts zeroed so that no stray stack content is
// returned.
std::uint32_t mode_of(const stdfs::path& p) {
  struct ::stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(LocalFiles, FilesOnlySetsTheFolderModeOnTheTargetAndTheFileModeOnFilesBelow) {
  write_file(dir_ / "top" / "a.txt", "a");
  write_file(dir_ / "top" / "sub" / "b.txt", "b");
  ::chmod((dir_ / "top" / "sub").c_str(), 0755);
  // Folder sub got 0755 explicitly above, so the last check does not depend on the umask. The
  // modes are octal literals and travel as plain JSON numbers: 0600 is sent as 384.
  auto r = call("local_set_attrs", {{"targets", {at("top")}},
                                    {"fileMode", 0600},
                                    {"dirMode", 0700},
                                    {"uid", nullptr},
                                    {"apply", "files_only"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, 3);  // the folder itself and two files
  EXPECT_EQ(mode_of(dir_ / "top"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "top" / "a.txt"), 0600u);
  EXPECT_EQ(mode_of(dir_ / "top" / "sub" / "b.txt"), 0600u);
  // Folder sub is walked to reach b.txt but neither changed nor counted; dirMode applies to the
  // target alone.
  EXPECT_EQ(mode_of(dir_ / "top" / "sub"), 0755u);
}

TEST_F(LocalFiles, AnUnknownScopeIsRefusedWithTheFourNames) {
  // The target does not exist either, yet the answer is about the scope and lists the accepted
  // names.
  auto r = call("local_set_attrs", {{"targets", {at("x")}}, {"apply", "everything"}});
  ASSERT_FALSE(r.ok);
  for (const char* name : {"selected", "all", "files_only", "folders_only"}) {
    EXPECT_THAT(r.text, testing::HasSubstr(name));
  }
}

}  // namespace
