// Organisation sites and computers as managed profiles, the provider the connector asks, and the
// activity uploader, against the organisation test server.

#include <gtest/gtest.h>

#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "desktop/org/access.hpp"
#include "desktop/org/provider.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/sites.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::Json;
using jyr_core::Profile;

namespace {

// Connects to the test server but does not sign in, so a test can fill the server's world first or
// check the signed-out answers.
class OrgSites : public jyr_test::OrgAppTest {
 protected:
  void SetUp() override {
    OrgAppTest::SetUp();
    use_server();
  }

  // Looks the profile up afresh on each call, so a test can ask again after a refresh. An unknown
  // id gives nullopt.
  std::optional<Profile> profile(const std::string& id) const {
    for (const auto& p : profiles())
      if (p.id == id) return p;
    return std::nullopt;
  }
};

// Needs no server or app: these functions turn JSON into profiles and text into levels, so a plain
// TEST is enough.
TEST(OrgSiteProfiles, SiteElementsBecomeProfiles) {
  struct Case {
    Json site;
    const char* id;
    const char* name;
    jyr_core::Protocol protocol;
    std::uint16_t port;
    const char* level;
  };
  using P = jyr_core::Protocol;
  // Fields that are missing or of the wrong type fall back to defaults. A whole-number port is cut
  // to 16 bits when positive: 70000 - 65536 = 4464. The ports -1, "22" and 2.5 give the protocol's
  // default instead, such as 990 for ftps_implicit. "device" is not accepted as a site's protocol
  // and becomes SFTP. Levels are case-sensitive, so "Full" drops to read.
  const std::vector<Case> cases = {
      {Json::object(), "org:", "Site", P::Sftp, 22, "read"},
      {Json::array(), "org:", "Site", P::Sftp, 22, "read"},
      {{{"id", "a"}, {"name", ""}, {"port", 70000}}, "org:a", "Site", P::Sftp, 4464, "read"},
      {{{"id", 5}, {"protocol", "SFTP"}, {"port", -1}}, "org:", "Site", P::Sftp, 22, "read"},
      {{{"protocol", "device"}, {"port", "22"}}, "org:", "Site", P::Sftp, 22, "read"},
      {{{"protocol", "ftps_implicit"}, {"port", 2.5}, {"level", "Full"}}, "org:", "Site", P::FtpsImplicit, 990, "read"},
      {{{"protocol", "webdav"}, {"level", "full"}}, "org:", "Site", P::Webdav, 80, "full"},
      {{{"protocol", "s3"}, {"level", "upload"}, {"name", "B"}}, "org:", "B", P::S3, 443, "upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site.dump());
    auto [p, level] = org::site_profile(c.site, "Dept");
    EXPECT_EQ(p.id, c.id);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.protocol, c.protocol);
    EXPECT_EQ(p.port, c.port);
    EXPECT_EQ(org::level_wire_text(level), c.level);
    // The level is also written into the notes, and level_from_notes() reads it back from there.
    // The two texts must change together.
    EXPECT_EQ(p.notes, std::string("Department site, access: ") + c.level);
    EXPECT_TRUE(p.managed);
    EXPECT_EQ(p.folder, "Dept");
  }
  // keep_deleted_days is cut to 32 bits: 4294967297 is 2^32 + 1, which leaves 1. The empty
  // remote_path becomes null in the JSON below.
  auto [full, _] = org::site_profile({{"id", "x"}, {"host", "h"}, {"username", "u"}, {"remote_path", ""},
                                      {"region", "eu"}, {"keep_deleted_days", 4294967297LL}, {"versions_path", "/v"}},
                                     "");
  EXPECT_EQ(full.serialize_json(),
            R"({"id":"org:x","name":"Site","folder":"","protocol":"sftp","host":"h","port":22,"username":"u","auth":{"type":"password"},"remote_path":null,"local_path":null,"passive_mode":null,"favorite":false,"notes":"Department site, access: read","web_url":null,"web_root":null,"proxy":null,"jump":null,"region":"eu","managed":true,"keep_deleted_days":1,"versions_path":"/v"})");

  // Without a text id there is no computer at all, unlike a site, which still becomes a profile
  // with the bare id "org:".
  EXPECT_FALSE(org::device_profile(Json::object()));
  EXPECT_FALSE(org::device_profile({{"id", 3}}));
  // online must be a real boolean, so "yes" reads as offline. An empty name stays empty here,
  // where a site would be called "Site".
  auto d = org::device_profile({{"id", "c"}, {"name", ""}, {"online", "yes"}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->serialize_json(),
            R"({"id":"device:c","name":"","folder":"My computers","protocol":"device","host":"","port":443,"username":"","auth":{"type":"password"},"remote_path":null,"local_path":null,"passive_mode":null,"favorite":false,"notes":"Your computer: offline","web_url":null,"web_root":null,"proxy":null,"jump":null,"region":null,"managed":true,"keep_deleted_days":0,"versions_path":null})");

  // An empty department name is kept. The fallback "Department" is for a name that cannot be read,
  // because department is not an object or the answer is null.
  EXPECT_EQ(org::department_name({{"department", {{"name", ""}}}}), "");
  EXPECT_EQ(org::department_name({{"department", "Research"}}), "Department");
  EXPECT_EQ(org::department_name(nullptr), "Department");
  EXPECT_EQ(org::level_from_notes(std::string("Department site, access: full")), org::AccessLevel::Full);
  EXPECT_EQ(org::level_from_notes(std::string("Department site, access: upload")), org::AccessLevel::Upload);
  // The level in the notes must match exactly. Unknown text and missing notes both give Read, the
  // lowest level, so a damaged note cannot widen access.
  EXPECT_EQ(org::level_from_notes(std::string("Department site, access: Full")), org::AccessLevel::Read);
  EXPECT_EQ(org::level_from_notes(std::nullopt), org::AccessLevel::Read);
}

TEST_F(OrgSites, RefreshKeepsWhatTheServerListsAndDropsTheRest) {
  sign_in();
  // A managed profile the server never listed, one of each prefix.
  for (const char* id : {"org:gone", "device:gone", "odd"}) save_site(id, true);
  // None of the three profiles saved above is in these lists, so the refresh must remove them,
  // including "odd", which has neither prefix.
  server_->world({{"sites", {{{"id", "a"}, {"name", "Alpha"}, {"host", "h1"}, {"level", "full"}},
                             {{"id", "b"}, {"name", "Beta"}, {"host", "h2"}}}},
                  {"remote", {{{"id", "c1"}, {"name", "Desk"}, {"online", true}}, {{"id", "c2"}, {"name", ""}}}},
                  {"ai", {{{"id", "org-ai:1"}, {"name", "Helper"}}}}});
  auto r = call("org_refresh");
  ASSERT_TRUE(r.ok) << r.text;
  std::vector<std::string> ids;
  for (const auto& p : profiles()) ids.push_back(p.id);
  // c2 has an empty name: its save fails the store's check and it is left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"org:a", "org:b", "device:c1"}));
  EXPECT_EQ(profile("device:c1")->notes, "Your computer: online");
  auto st = org::status(org());
  // Beta came without a level and gets "read". Computers have no entry in the levels.
  EXPECT_EQ(st["levels"].dump(), R"({"org:a":"full","org:b":"read"})");
  EXPECT_EQ(st["ai"].dump(), R"([{"id":"org-ai:1","name":"Helper"}])");

  // /remote failing drops every computer; /ai failing empties the AI list; sites stay.
  server_->script({{"path", "/remote"}, {"status", 500}});
  server_->script({{"path", "/ai"}, {"status", 500}});
  r = call("org_refresh");
  // A failing /remote or /ai does not fail the refresh, unlike a bad site in the next test.
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(profile("device:c1"));
  EXPECT_TRUE(profile("org:a"));
  EXPECT_EQ(org::status(org())["ai"].dump(), "[]");
}

TEST_F(OrgSites, ASiteThatFailsItsChecksFailsTheRefresh) {
  sign_in();
  // The order matters: Alpha is valid and comes first, so it is already saved when the site
  // without a host is refused.
  server_->world({{"sites", {{{"id", "a"}, {"name", "Alpha"}, {"host", "h1"}}, {{"id", "b"}, {"name", "No host"}}}}});
  auto before = org::status(org());
  auto r = call("org_refresh");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT") << r.text;
  EXPECT_TRUE(profile("org:a"));  // saved before the failure
  // The levels are not replaced when the refresh fails half way, so they keep their earlier value
  // although org:a is already in the store.
  EXPECT_EQ(org::status(org())["levels"], before["levels"]);
}

TEST_F(OrgSites, CredentialsAreFetchedOnceAndAgainAfterARefresh) {
  server_->world({{"sites", {{{"id", "s"}, {"name", "S"}, {"host", "h"}, {"username", "shown"}, {"login", "real"},
                              {"secret", "pw"}, {"level", "upload"}}}}});
  // Asked before signing in, so the refusal comes from the missing session.
  auto none = org::site_credentials(org(), "org:s");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "authentication failed: sign in to your organisation to use this site");
  sign_in();
  EXPECT_EQ(org::site_credentials(org(), "mine").error().display(), "invalid input: not a department site");

  // The second round must be answered from the cache, which the single request counted below
  // confirms. The name returned is login, "real", and not the username "shown".
  for (int i = 0; i < 2; ++i) {
    auto c = org::site_credentials(org(), "org:s");
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->first, "real");
    EXPECT_EQ(c->second, "pw");
  }
  EXPECT_EQ(server_->requests("POST", "/sites/s/credentials").size(), 1u);
  // A refresh drops the cached credentials, so the next call asks the server a second time.
  ASSERT_TRUE(call("org_refresh").ok);
  ASSERT_TRUE(org::site_credentials(org(), "org:s"));
  EXPECT_EQ(server_->requests("POST", "/sites/s/credentials").size(), 2u);

  // A stale entry is fetched again; the answer's level replaces the stored one, none keeps it.
  auto t = jyr_core::runtime::timings();
  // With a lifetime of zero an entry is stale as soon as it is stored. Both calls below therefore
  // go to the server, which brings the count from two to four.
  t.org_credentials_ttl = std::chrono::milliseconds(0);
  jyr_core::runtime::ScopedTimings stale(t);
  server_->script({{"path", "/sites/s/credentials"}, {"body", {{"username", "u"}, {"secret", "p"}, {"level", "full"}}}});
  ASSERT_TRUE(org::site_credentials(org(), "org:s"));
  EXPECT_EQ(org::status(org())["levels"]["org:s"], "full");
  // A username that is not text gives an empty name, and the call still succeeds. The answer has
  // no level, so "full" from the answer before it stays.
  server_->script({{"path", "/sites/s/credentials"}, {"body", {{"username", 1}}}});
  auto c = org::site_credentials(org(), "org:s");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "");
  EXPECT_EQ(org::status(org())["levels"]["org:s"], "full");
  EXPECT_EQ(server_->requests("POST", "/sites/s/credentials").size(), 4u);
}

TEST_F(OrgSites, DeviceEndpoints) {
  EXPECT_EQ(org::device_endpoint(org(), "device:c").error().display(),
            "authentication failed: sign in to reach your computers");
  sign_in();
  EXPECT_EQ(org::device_endpoint(org(), "org:c").error().display(), "invalid input: not one of your computers");
  // The text after the prefix goes into the address as it is. Here it is empty, which gives the
  // double slash in "/remote//call". The id is not checked against the listed computers.
  auto e = org::device_endpoint(org(), "device:");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, server_->url() + "/api/v1/remote//call");
  EXPECT_EQ(e->second, *held_token());
}

// The access hooks get their levels from the refresh.
TEST_F(OrgSites, AccessLevelsRefuseWhatTheyMust) {
  server_->world({{"sites", {{{"id", "r"}, {"name", "R"}, {"host", "h"}, {"level", "read"}},
                             {{"id", "u"}, {"name", "U"}, {"host", "h"}, {"level", "upload"}},
                             {{"id", "f"}, {"name", "F"}, {"host", "h"}, {"level", "full"}}}}});
  sign_in();
  using L = org::AccessLevel;
  struct Case {
    const char* id;
    L needed;
    const char* refusal;
  };
  // Each level includes the ones below it: read, upload, full. A department site that is not in
  // the list is refused even for reading, while "mine" has no org: prefix and is allowed
  // everything. An empty refusal means access is granted.
  const std::vector<Case> cases = {
      {"org:r", L::Read, ""},
      {"org:r", L::Upload, "permission denied: your access to this site is read-only; ask your department admin for upload access"},
      {"org:u", L::Upload, ""},
      {"org:u", L::Full, "permission denied: your access to this site is upload; ask your department admin for full access"},
      {"org:f", L::Full, ""},
      {"org:x", L::Read, "permission denied: you no longer have access to this site"},
      {"mine", L::Full, ""},
  };
  for (const auto& c : cases) {
    auto ok = org::check_access(org(), c.id, c.needed);
    // Success is turned into an empty string, so one comparison covers both the allowed and the
    // refused cases.
    EXPECT_EQ(ok ? std::string() : ok.error().display(), c.refusal) << c.id;
  }
}

class OrgActivity : public OrgSites {
 protected:
  void SetUp() override {
    OrgSites::SetUp();
    auto t = jyr_core::runtime::timings();
    // Long enough for several entries recorded in a row to share one request, and short enough to
    // keep the tests quick.
    t.org_activity_delay = std::chrono::milliseconds(200);
    timings_.emplace(t);
    sign_in();
  }
  void TearDown() override {
    // The base class is torn down first, so the short delay stays in force until that has
    // finished.
    OrgSites::TearDown();
    timings_.reset();
  }

  std::size_t queued() {
    std::lock_guard lk(org().activity_mu);
    return org().activity.size();
  }
  bool idle() {
    // Idle means that no upload is pending, not that the queue is empty: after a 503 the uploader
    // is idle with the entry still queued.
    std::lock_guard lk(org().activity_mu);
    return !org().upload_pending;
  }
  // Waits until the uploader is done (at most 10 s).
  bool wait_idle() {
    // 1000 rounds of 10 ms make the 10 s. idle() takes the lock anew in each round, so the
    // uploader can get at its state in between.
    for (int i = 0; i < 1000 && !idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return idle();
  }

  std::optional<jyr_core::runtime::ScopedTimings> timings_;
};

TEST_F(OrgActivity, ABurstGoesOutInOneRequestInRecordingOrder) {
  for (const char* p : {"/a", "/b", "/c"}) org::record_activity(org(), "org:s", "upload", p, std::nullopt, 3u);
  // Not a department site, so it must not be recorded: four calls, three entries sent.
  org::record_activity(org(), "mine", "upload", "/x");
  ASSERT_TRUE(wait_idle());
  auto sent = server_->requests("POST", "/activity");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["body"].size(), 3u);
  EXPECT_EQ(sent[0]["body"][2]["path"], "/c");
  auto first = sent[0]["body"][0];
  // The time differs from run to run, so it is removed before the exact comparison. site_id is
  // "s", without the org: prefix.
  first.erase("at");
  EXPECT_EQ(first.dump(), R"({"action":"upload","detail":null,"digest":null,"path":"/a","site_id":"s","size":3})");
  EXPECT_EQ(queued(), 0u);
}

TEST_F(OrgActivity, EntriesStayQueuedWhileTheServerIsDown) {
  server_->script({{"method", "POST"}, {"path", "/activity"}, {"status", 503}});
  org::record_activity(org(), "org:s", "upload", "/old");
  ASSERT_TRUE(wait_idle());
  // After a server error the entry is kept, and the uploader stops instead of trying again by
  // itself. Recording the next entry starts it once more, and both go out together, the older one
  // first.
  EXPECT_EQ(queued(), 1u);
  org::record_activity(org(), "org:s", "delete", "/new");
  ASSERT_TRUE(wait_idle());
  auto sent = server_->requests("POST", "/activity");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(sent[1]["body"].size(), 2u);
  EXPECT_EQ(sent[1]["body"][0]["path"], "/old");
  EXPECT_EQ(sent[1]["body"][1]["path"], "/new");
  // Two and not three: the request answered with 503 left nothing on the server, so sending "/old"
  // again makes no duplicate.
  EXPECT_EQ(server_->state()["activity"].size(), 2u);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(OrgActivity, ARefusedBatchIsDroppedAndSignOutEmptiesTheQueue) {
  // A 400 means the server refuses the batch itself, so it is dropped, where the 503 in the test
  // before kept it for another try.
  server_->script({{"method", "POST"}, {"path", "/activity"}, {"status", 400}});
  org::record_activity(org(), "org:s", "upload", "/refused");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(queued(), 0u);

  org::record_activity(org(), "org:s", "upload", "/late");
  ASSERT_TRUE(call("org_sign_out").ok);
  ASSERT_TRUE(wait_idle());
  // The one request is the refused batch. "/late" was still waiting for the 200 ms delay when
  // signing out emptied the queue, so it was never sent.
  EXPECT_EQ(server_->requests("POST", "/activity").size(), 1u);
}

}  // namespace
