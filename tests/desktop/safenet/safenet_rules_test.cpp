// The Safe Net browser's commands on sites over an in-memory backend lent by a live session: which
// sites are listed, the order of the copies, what a purge and a restore accept, organisation
// access and the activity they record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/profiles.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
using jyr_test::MemoryFs;
using jyr_transfer_lib::org::AccessLevel;
using testing::ElementsAre;

// All sites of a test share one in-memory file system. Their live sessions lend it to the
// commands, so a test can place files in it directly and look at the result afterwards.
class SafeNetBrowserRules : public ::testing::Test {
 protected:
  // Profile `id` named `name`, with a live session over the in-memory site starting in `home`.
  void site(const std::string& id, const std::string& name, std::uint32_t keep_days = 30,
            std::optional<std::string> versions_path = std::nullopt, const std::string& home = "/site") {
    auto made = sites_.site_profile(jyr_test::SiteKind::Local, id, home);
    ASSERT_TRUE(made) << made.error();
    made->name = name;
    // Zero days means that the site keeps no copies, which turns the Safe Net off for it.
    made->keep_deleted_days = keep_days;
    made->versions_path = std::move(versions_path);
    ASSERT_TRUE(jyr_core::store::save_profile(*sites_.state().store, *made, 1));
    fs_->add_dir(home);
    // With this session in place the commands find a file system under the profile's id and need
    // no connection of their own.
    sites_.state().sessions->insert("session-" + id, jyr_transfer_lib::Session{home, id, fs_});
  }
  // Calling it again for the same id replaces the level, which lets one test go through the access
  // levels in turn.
  void org_member(const std::string& id, AccessLevel level) {
    auto& org = *sites_.state().org;
    std::lock_guard g(org.mu);
    org.levels[id] = level;
    org.session_token = "token";
  }
  // The activity list has its own mutex, separate from the one that guards the levels and the
  // token.
  std::vector<std::string> activity() {
    auto& org = *sites_.state().org;
    std::lock_guard g(org.activity_mu);
    std::vector<std::string> out;
    for (const auto& a : org.activity)
      out.push_back(fmt::format("{} {} {}", a["action"].get<std::string>(), a["path"].get<std::string>(),
                                a["detail"].get<std::string>()));
    return out;
  }
  jyr_test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return jyr_test::call_command(sites_.app(), name, std::move(args));
  }

  jyr_test::SiteSessions sites_;
  std::shared_ptr<MemoryFs> fs_ = std::make_shared<MemoryFs>();
};

// Lower-cased, "Alpha" comes before "alpha 2" and "beta". "Émile" goes last because its first
// letter lies beyond the ASCII range, after "z". Site s4 keeps nothing and is left out.
TEST_F(SafeNetBrowserRules, OnlySitesThatKeepCopiesAreListedByTheirLowerCasedNames) {
  site("s1", "beta");
  site("s2", "Émile");
  site("s3", "zed");
  site("s4", "off", 0);
  site("s5", "Alpha", 7);
  site("s6", "alpha 2");
  auto r = call("safe_net_sites");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_THAT(jyr_test::field_of_each(r.value, "name"), ElementsAre("Alpha", "alpha 2", "beta", "zed", "Émile"));
  EXPECT_EQ(r.value[0].dump(), R"({"id":"s5","name":"Alpha","keep_days":7})");
}

TEST_F(SafeNetBrowserRules, EveryCopyOfTheSiteIsListedNewestFirstAndAKeptFolderOnce) {
  site("s1", "Site");
  EXPECT_EQ(call("safe_net_list", {{"profileId", "s1"}}).value, Json::array());  // no versions folder yet
  // A kept copy is named after the original, then "~time~action". The folders above it, such as
  // docs/deep, repeat its place on the site.
  fs_->add_file("/site/.jyr-versions/b.txt~100~deleted", "b");
  fs_->add_file("/site/.jyr-versions/a.txt~100~overwritten", "aa");
  fs_->add_file("/site/.jyr-versions/docs/deep/c.txt~300~deleted", "c");
  // The folder itself is the kept copy. The file inside carries a valid suffix too, yet it must
  // not be listed a second time.
  fs_->add_file("/site/.jyr-versions/photos~200~deleted/inside.jpg~50~deleted", "p");
  fs_->add_file("/site/.jyr-versions/notes.txt", "not a kept copy");
  auto r = call("safe_net_list", {{"profileId", "s1"}});
  ASSERT_TRUE(r.ok) << r.text;
  // Sorted by the time in the name: 300, 200, then the two at 100, where a.txt precedes b.txt
  // although it was added later.
  EXPECT_THAT(jyr_test::field_of_each(r.value, "original"),
              ElementsAre("/site/docs/deep/c.txt", "/site/photos", "/site/a.txt", "/site/b.txt"));
  EXPECT_THAT(jyr_test::field_of_each(r.value, "is_dir"), ElementsAre("false", "true", "false", "false"));
  // The original path is the copy's path without the versions folder and the suffix. The size 2 is
  // the content "aa".
  EXPECT_EQ(r.value[2].dump(),
            R"({"path":"/site/.jyr-versions/a.txt~100~overwritten","original":"/site/a.txt","name":"a.txt",)"
            R"("action":"overwritten","at":100,"is_dir":false,"size":2})");
}

TEST_F(SafeNetBrowserRules, ASiteThatKeepsNothingIsRefusedOnceConnectedAndAMissingOneIsNotFound) {
  site("off", "Off", 0);
  auto r = call("safe_net_list", {{"profileId", "off"}});
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  EXPECT_EQ(r.value["message"], "invalid input: JYR Safe Net is off for this site");
  // Without a live session the site is connected first: its connection error comes before.
  fs_->set_alive(false);
  r = call("safe_net_list", {{"profileId", "off"}});
  EXPECT_NE(r.value["code"], "INVALID_INPUT") << r.text;
  r = call("safe_net_list", {{"profileId", "nobody"}});
  EXPECT_EQ(r.value["code"], "PATH_NOT_FOUND") << r.text;
}

TEST_F(SafeNetBrowserRules, APurgeTakesACopyOrTheWholeVersionsFolderAndNothingElse) {
  site("s1", "Site");
  fs_->add_file("/site/keep.txt", "k");
  fs_->add_file("/site/.jyr-versions/a.txt~100~deleted", "a");
  fs_->add_file("/site/.jyr-versions/b.txt~100~deleted", "b");
  fs_->add_file("/site/.jyr-versions-old/x.txt~1~deleted", "x");
  // The first path only shares its beginning with the versions folder, so a plain prefix test
  // would accept it. The next two hold ".." and ".", refused even where the path would end at a
  // real copy. The rest are a live file, the site's folder and an empty path.
  for (const char* refused : {"/site/.jyr-versions-old/x.txt~1~deleted", "/site/.jyr-versions/../keep.txt",
                              "/site/.jyr-versions/./a.txt~100~deleted", "/site/keep.txt", "/site", ""}) {
    auto r = call("safe_net_purge", {{"profileId", "s1"}, {"path", refused}});
    EXPECT_EQ(r.value["code"], "PATH_INVALID") << refused << ": " << r.text;
    EXPECT_EQ(r.value["message"], "invalid path: not a kept copy") << refused;
  }
  EXPECT_TRUE(fs_->exists("/site/keep.txt"));
  EXPECT_TRUE(fs_->exists("/site/.jyr-versions-old/x.txt~1~deleted"));

  auto one = call("safe_net_purge", {{"profileId", "s1"}, {"path", "/site/.jyr-versions/a.txt~100~deleted"}});
  ASSERT_TRUE(one.ok) << one.text;
  EXPECT_EQ(one.value, nullptr);
  EXPECT_FALSE(fs_->exists("/site/.jyr-versions/a.txt~100~deleted"));
  // The versions folder itself is accepted as well and takes the remaining b.txt copy with it.
  auto all = call("safe_net_purge", {{"profileId", "s1"}, {"path", "/site/.jyr-versions"}});
  ASSERT_TRUE(all.ok) << all.text;
  EXPECT_FALSE(fs_->exists("/site/.jyr-versions"));
  EXPECT_TRUE(fs_->exists("/site/keep.txt"));
}

// The configured folder "/site/.." resolves to "/". The path below begins with it as text and
// resolves to the live file /site/keep.txt, so a comparison with the configured folder alone would
// let it through. The code is INVALID_INPUT here, not the PATH_INVALID of a path that is no kept
// copy.
TEST_F(SafeNetBrowserRules, AVersionsFolderThatIsTheSiteRootCannotBePurged) {
  site("s1", "Site", 30, "/site/..");
  fs_->add_file("/site/keep.txt", "k");
  auto r = call("safe_net_purge", {{"profileId", "s1"}, {"path", "/site/../site/keep.txt"}});
  EXPECT_EQ(r.value["code"], "INVALID_INPUT") << r.text;
  EXPECT_TRUE(fs_->exists("/site/keep.txt"));
}

TEST_F(SafeNetBrowserRules, ARestorePutsTheCopyBackAndAPathLeadingOutOfTheVersionsFolderIsRefused) {
  site("s1", "Site");
  fs_->add_file("/site/.jyr-versions/docs/a.txt~100~deleted", "old a");
  fs_->add_file("/site/outside.txt~100~deleted", "o");
  // One path climbs out of the versions folder, one is relative, and one lies inside but lacks the
  // "~time~action" ending.
  for (const char* refused : {"/site/.jyr-versions/../outside.txt~100~deleted", "docs/a.txt~100~deleted",
                              "/site/.jyr-versions/docs/a.txt"}) {
    auto r = call("safe_net_restore", {{"profileId", "s1"}, {"path", refused}});
    EXPECT_EQ(r.value["code"], "PATH_INVALID") << refused << ": " << r.text;
  }
  auto r = call("safe_net_restore", {{"profileId", "s1"}, {"path", "/site/.jyr-versions/docs/a.txt~100~deleted"}});
  ASSERT_TRUE(r.ok) << r.text;
  // The answer is the path the file was restored to, with its docs folder made again.
  EXPECT_EQ(r.value, "/site/docs/a.txt");
  EXPECT_EQ(fs_->content("/site/docs/a.txt"), "old a");
  EXPECT_TRUE(activity().empty());  // the user's own site: nothing reported
}

TEST_F(SafeNetBrowserRules, OrganisationSitesNeedUploadToRestoreAndFullAccessToPurgeAndReportBoth) {
  site("org:site", "Department");
  fs_->add_file("/site/.jyr-versions/a.txt~100~deleted", "a");
  fs_->add_file("/site/.jyr-versions/b.txt~100~deleted", "b");
  // Restore and purge work on different copies, so the success of one does not take away the file
  // the other needs. The refused calls leave both copies in place, and the same requests are sent
  // again at the next level.
  const Json restore = {{"profileId", "org:site"}, {"path", "/site/.jyr-versions/a.txt~100~deleted"}};
  const Json purge = {{"profileId", "org:site"}, {"path", "/site/.jyr-versions/b.txt~100~deleted"}};

  org_member("org:site", AccessLevel::Read);
  EXPECT_TRUE(call("safe_net_list", {{"profileId", "org:site"}}).ok);
  auto r = call("safe_net_restore", restore);
  EXPECT_EQ(r.value["code"], "PERMISSION_DENIED");
  EXPECT_EQ(r.value["message"],
            "permission denied: your access to this site is read-only; ask your department admin for upload access");
  EXPECT_EQ(call("safe_net_purge", purge).value["code"], "PERMISSION_DENIED");

  // Upload access is enough to put a copy back, but not to delete one for good.
  org_member("org:site", AccessLevel::Upload);
  EXPECT_TRUE(call("safe_net_restore", restore).ok);
  r = call("safe_net_purge", purge);
  EXPECT_EQ(r.value["message"],
            "permission denied: your access to this site is upload; ask your department admin for full access");

  org_member("org:site", AccessLevel::Full);
  EXPECT_TRUE(call("safe_net_purge", purge).ok);
  // Exactly two entries: neither the listing nor the three refused calls left one. The restore is
  // recorded under the original path, the purge under the path of the copy.
  EXPECT_THAT(activity(), ElementsAre("restore /site/a.txt from JYR Safe Net",
                                      "purge /site/.jyr-versions/b.txt~100~deleted kept copy, for good"));
}

}  // namespace
