// The rules of the remote and Safe Net commands that do not depend on the backend, on sessions
// over an in-memory site: which copies are listed and in what order, which paths a restore or a
// purge accepts, the refusals that protect a site, organisation access and activity records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/profiles.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
using jyr_test::MemoryFs;
using jyr_transfer_lib::org::AccessLevel;

// Each test gets its own site state and its own in-memory file system. A test seeds fs_ directly,
// opens a session with open(), runs commands by name through call(), and then checks both the
// answer and what is left in fs_. Because the session shares the same fs_ object, whatever a
// command changes is visible to the test at once.
class SessionRules : public ::testing::Test {
 protected:
  // A session of profile `id` over the in-memory site, starting in `home`.
  void open(const std::string& id = "site", std::string home = "/site", std::uint32_t keep_days = 30,
            std::optional<std::string> versions_path = std::nullopt) {
    // The profile only supplies settings here: how many days deleted files are kept, and where.
    // The session inserted below works on fs_, whatever the profile's kind is.
    auto made = sites_.site_profile(jyr_test::SiteKind::Local, id, home);
    ASSERT_TRUE(made) << made.error();
    jyr_core::Profile p = std::move(*made);
    // With 0 days a delete is permanent. With the default of 30 it becomes a move into the
    // versions folder, which brings in further rules about which paths may be deleted.
    p.keep_deleted_days = keep_days;
    p.versions_path = std::move(versions_path);
    ASSERT_TRUE(jyr_core::store::save_profile(*sites_.state().store, p, 1));
    fs_->add_dir(home);
    // The key "s1" is also the default session of call(), so a test needs to name a session only
    // when it wants one that is not open.
    sites_.state().sessions->insert("s1", jyr_transfer_lib::Session{home, id, fs_});
  }
  // Signs in to the organisation with this level on the site "org:site".
  void org_member(AccessLevel level) {
    // The level is stored under the profile id "org:site", so it applies to a session only if
    // open() was given that same id. The token is what makes the state count as signed in.
    auto& org = *sites_.state().org;
    std::lock_guard g(org.mu);
    org.levels["org:site"] = level;
    org.session_token = "token";
  }
  // Turns each record into one line of action, path, detail and size, so that a test can compare
  // the whole history in order. A null detail becomes "-" and a null size is left out: a new
  // folder gives "create_folder /site/new -", a three-byte file ends in "[3]".
  std::vector<std::string> activity() {
    auto& org = *sites_.state().org;
    std::lock_guard g(org.activity_mu);
    std::vector<std::string> out;
    for (const auto& a : org.activity) {
      out.push_back(fmt::format("{} {} {}{}", a["action"].get<std::string>(), a["path"].get<std::string>(),
                                a["detail"].is_null() ? "-" : a["detail"].get<std::string>(),
                                a["size"].is_null() ? "" : fmt::format(" [{}]", a["size"].get<std::uint64_t>())));
    }
    return out;
  }
  // The session id is written into the arguments last, so it replaces any given there. Empty
  // arguments work too: a null Json turns into an object when the key is set.
  jyr_test::CommandAnswer call(const std::string& name, Json args, std::string session = "s1") {
    args["sessionId"] = std::move(session);
    return jyr_test::call_command(sites_.app(), name, std::move(args));
  }

  jyr_test::SiteSessions sites_;
  std::shared_ptr<MemoryFs> fs_ = std::make_shared<MemoryFs>();
};

TEST_F(SessionRules, VersionsOfAFolderBelowTheStartFolderComeFromItsMirrorInTheVersionsFolder) {
  open("site", "/home/u");
  fs_->add_file("/home/u/.jyr-versions/top.txt~100~deleted", "t");
  fs_->add_file("/home/u/.jyr-versions/docs/inner.txt~200~deleted", "i");
  // Trailing slashes must not change the mirror path; a plain text comparison with the start
  // folder would treat these three as different folders.
  for (const char* dir : {"/home/u", "/home/u/", "/home/u///"}) {
    auto r = call("remote_versions", {{"dir", dir}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_THAT(jyr_test::field_of_each(r.value, "name"), testing::ElementsAre("top.txt")) << dir;
  }
  auto docs = call("remote_versions", {{"dir", "/home/u/docs"}});
  EXPECT_THAT(jyr_test::field_of_each(docs.value, "name"), testing::ElementsAre("inner.txt"));
  EXPECT_THAT(jyr_test::field_of_each(docs.value, "original"), testing::ElementsAre("/home/u/docs/inner.txt"));
  // Forgets the calls made so far, so that the loop below judges only the request for /etc. A
  // folder outside the start folder has no mirror, and the answer is an empty list given without
  // listing anything on the site.
  fs_->clear_calls();
  auto outside = call("remote_versions", {{"dir", "/etc"}});
  ASSERT_TRUE(outside.ok);
  EXPECT_TRUE(outside.value.empty());
  for (const auto& c : fs_->call_texts()) EXPECT_THAT(c, testing::Not(testing::StartsWith("list"))) << c;
}

// The root already ends in a slash, which makes it the edge case for joining and cutting paths.
// The copy /.jyr-versions/docs/b.txt~2~deleted must map back to /docs/b.txt, with neither a
// doubled nor a lost slash.
TEST_F(SessionRules, WithTheRootAsStartFolderTheVersionsFolderIsBelowTheRoot) {
  open("site", "/");
  fs_->add_file("/.jyr-versions/a.txt~1~deleted", "a");
  fs_->add_file("/.jyr-versions/docs/b.txt~2~deleted", "b");
  EXPECT_THAT(jyr_test::field_of_each(call("remote_versions", {{"dir", "/"}}).value, "original"), testing::ElementsAre("/a.txt"));
  EXPECT_THAT(jyr_test::field_of_each(call("remote_versions", {{"dir", "/docs"}}).value, "original"),
              testing::ElementsAre("/docs/b.txt"));
}

TEST_F(SessionRules, OnlyKeptCopyNamesAreListedNewestFirstThenByName) {
  open();
  // A kept copy is named name~seconds~action. The first three fail one part each: "b" is no
  // number, "moved" is no known action, and the name before "~12" is empty. Of the rest,
  // report.txt has the highest time, a.txt and b.txt tie at 5 and fall back to name order although
  // b.txt was added first, and z at 4 comes last.
  for (const char* name : {"a~b~deleted", "a~12~moved", "~12~deleted", "b.txt~5~deleted", "a.txt~5~deleted",
                           "report.txt~1700000000~overwritten", "z~4~deleted"}) {
    fs_->add_file(std::string("/site/.jyr-versions/") + name, "x");
  }
  // A plain folder inside the versions folder is part of the mirror and not a kept copy, so it
  // must not appear in the list.
  fs_->add_dir("/site/.jyr-versions/docs");
  auto r = call("remote_versions", {{"dir", "/site"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(jyr_test::field_of_each(r.value, "name"), testing::ElementsAre("report.txt", "a.txt", "b.txt", "z"));
  EXPECT_EQ(r.value[0]["at"], 1700000000);
  EXPECT_EQ(r.value[0]["action"], "overwritten");
}

// The path begins with the versions folder as text but leads out of it through "..". The file on
// the site even has the name of a kept copy, so the name check alone would let the restore
// through; only the check of the path can refuse it.
TEST_F(SessionRules, ARestoreOrPurgeThroughDotDotNeverReachesTheSite) {
  open();
  fs_->add_file("/site/public_html/index.html~1~deleted", "live page");
  fs_->add_file("/site/public_html/index.html", "live");
  const std::string escape = "/site/.jyr-versions/../public_html";
  auto restore = call("remote_restore", {{"path", escape + "/index.html~1~deleted"}});
  ASSERT_FALSE(restore.ok);
  EXPECT_EQ(restore.value["message"], "invalid path: not a saved version");
  auto purge = call("remote_purge_version", {{"path", escape}});
  ASSERT_FALSE(purge.ok);
  EXPECT_EQ(purge.value["code"], "PATH_INVALID");
  EXPECT_EQ(purge.value["message"], "invalid path: not a saved version");
  // The refusal must come before any change, so both files are compared by content and not just
  // looked up.
  EXPECT_EQ(fs_->content("/site/public_html/index.html"), "live");
  EXPECT_EQ(fs_->content("/site/public_html/index.html~1~deleted"), "live page");
}

TEST_F(SessionRules, PurgeTakesTheVersionsFolderAndWhatLiesBelowItOnly) {
  open();
  fs_->add_file("/site/.jyr-versions/a.txt~1~deleted", "a");
  fs_->add_file("/site/.jyr-versionsX/b.txt~1~deleted", "b");
  // The three fail in different ways: a sibling folder that merely shares the prefix, a path
  // without its leading slash, and a path that starts inside the versions folder and leaves it
  // through "..".
  for (const char* refused : {"/site/.jyr-versionsX/b.txt~1~deleted", "site/.jyr-versions/a.txt~1~deleted",
                              "/site/.jyr-versions/../.jyr-versionsX"}) {
    auto r = call("remote_purge_version", {{"path", refused}});
    ASSERT_FALSE(r.ok) << refused;
    EXPECT_EQ(r.value["message"], "invalid path: not a saved version") << refused;
  }
  EXPECT_TRUE(fs_->exists("/site/.jyr-versionsX/b.txt~1~deleted"));
  // The versions folder itself is a valid target, which empties the whole safety net in one call.
  auto whole = call("remote_purge_version", {{"path", "/site/.jyr-versions"}});
  ASSERT_TRUE(whole.ok) << whole.text;
  EXPECT_FALSE(fs_->exists("/site/.jyr-versions"));
}

// A versions folder that is the root in disguise would turn every delete into a permanent one
// and let a purge remove anything: the commands that change the site refuse it.
TEST_F(SessionRules, AVersionsFolderThatIsTheRootIsRefused) {
  // "/." differs from "/" as text but names the same folder, so a comparison of the raw setting
  // would miss it.
  open("site", "/site", 30, "/.");
  fs_->add_file("/site/a.txt", "a");
  // Without the refusal, /site/a.txt would count as lying inside the versions folder, and the
  // purge would delete a live file.
  for (auto [command, args] : {std::pair<const char*, Json>{"remote_delete", {{"targets", {"/site/a.txt"}}}},
                               std::pair<const char*, Json>{"remote_purge_version", {{"path", "/site/a.txt"}}},
                               std::pair<const char*, Json>{"remote_restore", {{"path", "/site/a.txt~1~deleted"}}}}) {
    auto r = call(command, args);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(r.value["code"], "INVALID_INPUT") << command << " " << r.text;
    EXPECT_THAT(r.value["message"].get<std::string>(), testing::HasSubstr("root folder")) << r.text;
  }
  EXPECT_EQ(fs_->content("/site/a.txt"), "a");
}

// Questions about an unknown session get a quiet empty answer, false or an empty list, while
// commands that would change something fail with a message.
TEST_F(SessionRules, WithoutAnOpenSessionTheSafeNetIsNotThere) {
  EXPECT_EQ(call("remote_has_versions", {}, "nope").value, false);
  EXPECT_EQ(call("remote_versions", {{"dir", "/"}}, "nope").value, Json::array());
  for (const char* command : {"remote_restore", "remote_purge_version"}) {
    auto r = call(command, {{"path", "/x"}}, "nope");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["message"], "invalid input: this site does not keep versions") << command;
  }
}

// Targets are handled in order and nothing is rolled back: /a is already gone when "/" is refused,
// and /b is never reached. Keeping is off (0 days) because /a and /b lie outside the start folder
// and would otherwise be refused for that reason.
TEST_F(SessionRules, ADeleteListStopsAtTheRootAndLeavesLaterTargetsAlone) {
  open("site", "/site", 0);
  fs_->add_file("/a", "a");
  fs_->add_file("/b", "b");
  auto r = call("remote_delete", {{"targets", {"/a", "/", "/b"}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "invalid path: refusing to delete the root folder");
  EXPECT_FALSE(fs_->exists("/a"));
  EXPECT_TRUE(fs_->exists("/b"));
}

// Here keeping is on, so the delete would have to move the file into the mirror, and a path
// outside the start folder has no place there. The file stays instead of being deleted for good.
TEST_F(SessionRules, AKeepOutsideTheStartFolderIsRefused) {
  open();
  fs_->add_file("/elsewhere.txt", "e");
  auto r = call("remote_delete", {{"targets", {"/elsewhere.txt"}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "invalid path: /elsewhere.txt is outside the site's start folder");
  EXPECT_TRUE(fs_->exists("/elsewhere.txt"));
}

TEST_F(SessionRules, RestoreDetailsCarryTheKeptTimeInUtc) {
  struct Case {
    const char* path;
    const char* detail;
  };
  // The time is the part before the last "~". Signs are accepted, so -1 is one second before 1970
  // and +60 one minute after it. 253402300799 is the last second of the year 9999. The largest
  // 64-bit value still parses but gives no date, hence "(kept )"; twenty nines do not fit, and the
  // bracket is dropped. "12~deleted" has no file name, yet its time is still read.
  for (const auto& c : std::vector<Case>{
           {"/v/report.txt~1700000000~deleted", "from the safety net (kept 2023-11-14 22:13)"},
           {"/v/a~-1~deleted", "from the safety net (kept 1969-12-31 23:59)"},
           {"/v/a~+60~deleted", "from the safety net (kept 1970-01-01 00:01)"},
           {"/v/a~253402300799~deleted", "from the safety net (kept 9999-12-31 23:59)"},
           {"/v/a~-62135596800~deleted", "from the safety net (kept 0001-01-01 00:00)"},
           {"/v/a~9223372036854775807~deleted", "from the safety net (kept )"},
           {"/v/a~99999999999999999999~deleted", "from the safety net"},
           {"/v/a~b~deleted", "from the safety net"},
           {"/v/plain.txt", "from the safety net"},
           {"/v/12~deleted", "from the safety net (kept 1970-01-01 00:00)"},
       }) {
    EXPECT_EQ(jyr_transfer_lib::commands::restore_detail(c.path), c.detail) << c.path;
  }
}

// Runs one command after the other on an organisation site and compares the complete history at
// the end. The steps build on each other: later renames use the paths made by earlier ones, so
// their order matters.
TEST_F(SessionRules, OrganisationSitesRecordWhatEachCommandChanged) {
  org_member(AccessLevel::Full);
  open("org:site", "/site", 30);
  fs_->add_file("/site/a/x", "x");
  fs_->add_dir("/site/b");
  fs_->add_dir("/site/dir");
  // Three renames cover three wordings. A new folder with the same name is a move "from" the old
  // folder, a change of both folder and name is a move from the full old path, and a new name in
  // the same folder is a rename that gives the old name.
  ASSERT_TRUE(call("remote_rename", {{"from", "/site/a/x"}, {"to", "/site/b/x"}}).ok);
  ASSERT_TRUE(call("remote_rename", {{"from", "/site/b/x"}, {"to", "/site/a/y"}}).ok);
  ASSERT_TRUE(call("remote_rename", {{"from", "/site/a/y"}, {"to", "/site/a/z"}}).ok);
  ASSERT_TRUE(call("remote_rename", {{"from", "/site/dir"}, {"to", "/site/dir2"}}).ok);
  // The source does not exist, so the command fails; the list below has no entry for it, since
  // only changes that happened are recorded.
  ASSERT_TRUE(call("remote_rename", {{"from", "/site/gone"}, {"to", "/site/gone2"}}).ok == false);
  ASSERT_TRUE(call("remote_mkdir", {{"path", "/site/new"}}).ok);
  // The first write creates the file and the second finds it there, which is the difference
  // between create_file and edit. The sizes 3 and 4 are the bytes of the new content.
  ASSERT_TRUE(call("remote_write_text", {{"path", "/site/t.txt"}, {"content", "abc"}}).ok);
  ASSERT_TRUE(call("remote_write_text", {{"path", "/site/t.txt"}, {"content", "abcd"}}).ok);
  ASSERT_TRUE(call("remote_delete", {{"targets", {"/site/dir2"}}}).ok);
  fs_->set_attrs_supported(true);
  // 0644 is an octal literal, so the Json carries the number 420, and the record shows it as
  // permission bits again.
  ASSERT_TRUE(
      call("remote_set_attrs", {{"targets", {"/site/t.txt"}}, {"fileMode", 0644}, {"gid", 20}, {"apply", "selected"}})
          .ok);
  ASSERT_TRUE(call("remote_set_attrs", {{"targets", {"/site/t.txt"}}, {"uid", 0}, {"apply", "selected"}}).ok);
  auto kept = call("remote_versions", {{"dir", "/site"}});
  // The one copy is the deleted folder dir2; overwriting t.txt in the editor left none behind.
  ASSERT_EQ(kept.value.size(), 1u) << kept.text;
  auto restored = call("remote_restore", {{"path", kept.value[0]["path"]}});
  ASSERT_TRUE(restored.ok) << restored.text;
  // The versions folder cannot be kept inside itself, so deleting it is permanent even with
  // keeping switched on, and the record says so.
  ASSERT_TRUE(call("remote_delete", {{"targets", {"/site/.jyr-versions"}}}).ok);

  auto at = kept.value[0]["at"].get<std::int64_t>();
  // The match is exact in number and order, so an extra record fails the test as well. Only the
  // restore is compared by its beginning, because its text contains the time of this run.
  EXPECT_THAT(activity(), testing::ElementsAre(
                              "move /site/b/x file, from /site/a",              //
                              "move /site/a/y file, from /site/b/x",            //
                              "rename /site/a/z file, was y",                   //
                              "rename /site/dir2 folder, was dir",              //
                              "create_folder /site/new -",                      //
                              "create_file /site/t.txt in the JYR Transfer editor [3]",  //
                              "edit /site/t.txt in the JYR Transfer editor [4]",         //
                              "delete_folder /site/dir2 kept in JYR Safe Net",  //
                              "permissions /site/t.txt files rw-r--r-- (644), group 20",  //
                              "permissions /site/t.txt owner 0",                //
                              testing::StartsWith(fmt::format("restore /site/dir2 from the safety net (kept ")),
                              "delete_folder /site/.jyr-versions permanently"));
  (void)at;
}

TEST_F(SessionRules, AnOrganisationLevelBelowTheCommandsNeedIsRefusedBeforeAnythingChanges) {
  org_member(AccessLevel::Read);
  open("org:site", "/site", 30);
  fs_->add_file("/site/a.txt", "a");
  auto mk = call("remote_mkdir", {{"path", "/site/new"}});
  ASSERT_FALSE(mk.ok);
  EXPECT_EQ(mk.value["code"], "PERMISSION_DENIED");
  EXPECT_EQ(mk.value["message"],
            "permission denied: your access to this site is read-only; ask your department admin for upload access");
  auto del = call("remote_delete", {{"targets", {"/site/a.txt"}}});
  EXPECT_THAT(del.value["message"].get<std::string>(), testing::HasSubstr("for full access"));
  // No versions folder exists in this test, yet the answer is about permission: the level is
  // checked before the path is looked up.
  auto purge = call("remote_purge_version", {{"path", "/site/.jyr-versions"}});
  EXPECT_EQ(purge.value["code"], "PERMISSION_DENIED");
  EXPECT_FALSE(fs_->exists("/site/new"));
  EXPECT_TRUE(fs_->exists("/site/a.txt"));
  // Reading needs no level.
  EXPECT_TRUE(call("remote_list", {{"path", "/site"}}).ok);
  EXPECT_TRUE(call("remote_read_text", {{"path", "/site/a.txt"}}).ok);
  // Neither the refused commands nor the two reads leave a record.
  EXPECT_TRUE(activity().empty());
}

TEST_F(SessionRules, SitesOutsideTheOrganisationRecordNothing) {
  {
    // Signed in, but with no level for any site. The inner scope releases the lock before the
    // commands run.
    auto& org = *sites_.state().org;
    std::lock_guard g(org.mu);
    org.session_token = "token";
  }
  open("site", "/site", 0);
  ASSERT_TRUE(call("remote_mkdir", {{"path", "/site/new"}}).ok);
  ASSERT_TRUE(call("remote_delete", {{"targets", {"/site/new"}}}).ok);
  EXPECT_TRUE(activity().empty());
}

// The fields are file mode, folder mode, owner and group. An absent value is left out, while owner
// 0 is a real value and is named. For 04755 the letters show only the nine permission bits, and
// the leading 4 appears in the octal number alone.
TEST_F(SessionRules, AttributeChangeTextsNameOnlyTheValuesGiven) {
  using jyr_core::fs::AttrRequest;
  EXPECT_EQ(jyr_transfer_lib::commands::attrs_change_text(AttrRequest{0644, std::nullopt, std::nullopt, 20}),
            "files rw-r--r-- (644), group 20");
  EXPECT_EQ(jyr_transfer_lib::commands::attrs_change_text(AttrRequest{std::nullopt, 04755, 0, std::nullopt}),
            "folders rwxr-xr-x (4755), owner 0");
  EXPECT_EQ(jyr_transfer_lib::commands::attrs_change_text(AttrRequest{}), "");
}

}  // namespace
