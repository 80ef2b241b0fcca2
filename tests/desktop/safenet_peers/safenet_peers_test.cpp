// The Safe Net browser against real sites: files and folders deleted through the file commands
// are listed by the browser, which connects the site itself once no session is open, restored
// byte for byte, and deleted for good. SFTP (sshd) and S3 (s3rver).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connector/connector.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
using jyr_test::SiteKind;

// Each test runs once per site kind listed at the end, with its own set of sites.
class SafeNetOnSites : public ::testing::TestWithParam<SiteKind> {
 protected:
  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    return jyr_test::call_command(sites_.app(), name, std::move(args));
  }
  jyr_test::SiteSessions sites_;
};

TEST_P(SafeNetOnSites, DeletedFilesAreListedRestoredByteForByteAndPurgedWithoutAnOpenSession) {
  // The days to keep must be set before the delete below; with zero the site would keep no copies.
  auto site = sites_.open(GetParam(), "site", [](jyr_core::Profile& p) { p.keep_deleted_days = 30; });
  ASSERT_TRUE(site) << site.error();
  std::string binary;
  // 768 bytes, each byte value three times, so NUL, CR and LF are included and any text conversion
  // on the way would change the content.
  for (int i = 0; i < 3 * 256; ++i) binary.push_back(static_cast<char>(i % 256));
  const std::string file = site->folder + "/report.bin";
  ASSERT_TRUE(jyr_test::put_file(*site->fs, file, binary));
  ASSERT_TRUE(site->fs->ensure_dir(site->folder + "/photos"));
  ASSERT_TRUE(jyr_test::put_file(*site->fs, site->folder + "/photos/beach.jpg", "jpeg bytes"));
  auto deleted = call("remote_delete", {{"sessionId", site->session_id},
                                        {"targets", {file, site->folder + "/photos"}}});
  ASSERT_TRUE(deleted.ok) << deleted.text;

  // The browser works without the panes' session: it connects the site on its own.
  ASSERT_TRUE(call("disconnect", {{"sessionId", site->session_id}}).ok);
  // A connection of the test's own, since the session that lent site->fs is closed. The reference
  // below is good only while checker lives.
  auto checker = jyr_core::connector::connect_by_id(*sites_.state().connector, "site");
  ASSERT_TRUE(checker) << checker.error().display();
  auto& fs = **checker;
  auto sites = call("safe_net_sites", Json::object());
  ASSERT_TRUE(sites.ok) << sites.text;
  // The name is copied from the answer, so this line checks the id, the days, the field order and
  // that no other site is listed.
  EXPECT_EQ(sites.value.dump(), R"([{"id":"site","name":")" + sites.value[0]["name"].get<std::string>() +
                                    R"(","keep_days":30}])");
  auto list = call("safe_net_list", {{"profileId", "site"}});
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value.size(), 2u) << list.value.dump();
  // Looked up by name because both copies come from one delete call, so their order in the list is
  // not relied on.
  std::map<std::string, Json> by_name;
  for (const auto& c : list.value) by_name[c["name"].get<std::string>()] = c;
  ASSERT_TRUE(by_name.contains("report.bin") && by_name.contains("photos")) << list.value.dump();
  EXPECT_EQ(by_name["report.bin"]["original"], file);
  EXPECT_EQ(by_name["report.bin"]["size"], binary.size());
  EXPECT_EQ(by_name["report.bin"]["action"], "deleted");
  EXPECT_EQ(by_name["photos"]["original"], site->folder + "/photos");

  auto restored = call("safe_net_restore", {{"profileId", "site"}, {"path", by_name["report.bin"]["path"]}});
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.value, file);
  EXPECT_EQ(jyr_test::file_content(fs, file), binary);

  auto purged = call("safe_net_purge", {{"profileId", "site"}, {"path", by_name["photos"]["path"]}});
  ASSERT_TRUE(purged.ok) << purged.text;
  list = call("safe_net_list", {{"profileId", "site"}});
  ASSERT_TRUE(list.ok) << list.text;
  // Empty because the purge removed the folder and the restore moved its copy out instead of
  // duplicating it.
  EXPECT_EQ(list.value, Json::array());
  // Asks for a file inside the purged folder, to show that the contents went too. The call itself
  // must succeed, and its empty result means that nothing is there.
  auto gone = fs.stat(by_name["photos"]["path"].get<std::string>() + "/beach.jpg");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  (void)fs.close();
}

// The last argument names each run after its site kind instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Sites, SafeNetOnSites, testing::Values(SiteKind::Sftp, SiteKind::S3),
                         [](const auto& info) { return jyr_test::site_kind_name(info.param); });

}  // namespace
