// The live link and the presence reports of a signed-in program against the organisation test
// server: notices pushed down the link, reconnects, and the reports the server receives.

#include <gtest/gtest.h>

#include <thread>

#include "core/runtime/timings.hpp"
#include "desktop/org/live.hpp"
#include "desktop/org/presence.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::Json;
using jyr_core::engine::JobState;
using jyr_core::engine::TransferJob;
using namespace std::chrono_literals;

namespace {

using jyr_test::eventually;

// Runs the live link and the presence loop against the test server with waits of milliseconds, so
// that reconnects and resends happen within a test.
class OrgLive : public jyr_test::OrgAppTest {
 protected:
  // The base class sets up first; then the current timings are copied and just the waits these
  // tests depend on are shortened, leaving the others as they were.
  void SetUp() override {
    OrgAppTest::SetUp();
    auto t = jyr_core::runtime::timings();
    t.live_link_delay = 20ms;
    t.live_link_wait_max = 60ms;
    t.live_link_backoff_max = 200ms;
    t.presence_round = 20ms;
    t.presence_resend = 300ms;
    timings_.emplace(t);
  }
  // Counts attempts to open the link, refused ones included, so it can run ahead of the number of
  // links that were made.
  std::size_t upgrades() const { return server_->requests("GET", "/live").size(); }
  bool linked() const { return server_->state()["live"] == 1; }
  // Optional because the values are worked out in SetUp, after the fixture is constructed; it
  // keeps the shortened timings in force for the rest of the test.
  std::optional<jyr_core::runtime::ScopedTimings> timings_;
};

// Replacing the leading "http" by "ws" turns "https" into "wss" without a case of its own, and an
// "http" later in the host name stays. In the token, characters such as + / = & and the space are
// escaped, while letters, digits and - . _ ~ pass unchanged.
TEST(OrgLiveAddress, TheFirstHttpBecomesWsAndTheTokenIsEncoded) {
  EXPECT_EQ(org::ws_url("https://org.example.org/base"), "wss://org.example.org/base");
  EXPECT_EQ(org::ws_url("http://http.example.org"), "ws://http.example.org");
  EXPECT_EQ(org::ws_url("org.example.org"), "org.example.org");
  EXPECT_EQ(org::socket_address("https://o.example.org/t/x", "/api/v1/live", "a+b/c=d&e f"),
            "wss://o.example.org/t/x/api/v1/live?token=a%2Bb%2Fc%3Dd%26e%20f");
  EXPECT_EQ(org::socket_address("http://127.0.0.1:8", "/api/v1/remote/host", "tok_0-9._~"),
            "ws://127.0.0.1:8/api/v1/remote/host?token=tok_0-9._~");
}

// Input that is no JSON, no object, or has an unknown or non-text type reads as None instead of
// failing, so one odd frame need not end the link. Type names are case-sensitive, and a message
// notice without its message is None too.
TEST(OrgLiveNotice, EachNoticeIsReadAsItsTypeSays) {
  using K = org::Notice::Kind;
  struct Case {
    const char* text;
    K kind;
  };
  const Case cases[] = {
      {R"({"type":"sites_changed"})", K::SitesChanged},
      {R"({"type":"message","message":{"text":"hi"}})", K::Message},
      {R"({"type":"message"})", K::None},
      {R"({"type":"signed_out"})", K::SignedOut},
      {R"({"type":"blocked"})", K::Blocked},
      {R"({"type":"Blocked"})", K::None},
      {R"({"type":7})", K::None},
      {R"(["sites_changed"])", K::None},
      {"", K::None},
      {"sites_changed", K::None},
  };
  for (const auto& c : cases) EXPECT_EQ(org::read_notice(c.text).kind, c.kind) << c.text;
  EXPECT_EQ(org::read_notice(R"({"type":"blocked"})").reason, "your account has been blocked");
  // An empty reason is a reason and is kept; the default text replaces one that is absent or not a
  // string.
  EXPECT_EQ(org::read_notice(R"({"type":"blocked","reason":""})").reason, "");
  EXPECT_EQ(org::read_notice(R"({"type":"blocked","reason":3})").reason, "your account has been blocked");
  EXPECT_EQ(org::read_notice(R"({"type":"signed_out","device_id":"d"})").device_id, "d");
  EXPECT_EQ(org::read_notice(R"({"type":"signed_out","device_id":1})").device_id, std::nullopt);
  EXPECT_EQ(org::read_notice(R"({"type":"message","message":[1,"a"]})").message, Json::parse(R"([1,"a"])"));
}

TEST_F(OrgLive, NoticesReloadSitesDeliverMessagesAndLockTheProgramOut) {
  // The token holds characters that the address must encode.
  use_server();
  // Set before signing in, so that the token handed out already ends in these characters.
  server_->world({{"token_suffix", "+/="}});
  sign_in();
  ASSERT_TRUE(eventually([&] { return linked(); }));
  for (const auto& r : server_->requests("GET", "/live")) EXPECT_EQ(r["token_ok"], true);

  server_->control("POST", "/live/send", {{"notice", {{"type", "message"}, {"message", {{"text", "hi"}}}}}});
  ASSERT_TRUE(wait_event("message"));
  EXPECT_EQ(events().back(), (Json{{"message", {{"text", "hi"}}}, {"type", "message"}}));

  // A notice in a binary frame counts as well.
  const auto sites_before = server_->requests("GET", "/sites").size();
  server_->control("POST", "/live/send", {{"binary", "eyJ0eXBlIjoic2l0ZXNfY2hhbmdlZCJ9"}});  // {"type":"sites_changed"}
  // Compared with the count taken before the notice, because the list may have been fetched
  // earlier for other reasons.
  ASSERT_TRUE(eventually([&] { return server_->requests("GET", "/sites").size() > sites_before; }));

  // Another computer's sign-out is not ours.
  server_->control("POST", "/live/send", {{"notice", {{"type", "signed_out"}, {"device_id", "someone-else"}}}});
  server_->control("POST", "/live/send", {{"notice", {{"type", "blocked"}, {"reason", "blocked by Ada"}}}});
  ASSERT_TRUE(wait_event("blocked"));
  // The foreign sign-out was sent first on the same link. Had it locked the program, the event
  // would carry the sign-out text and not this reason.
  EXPECT_EQ(events().back(), (Json{{"reason", "blocked by Ada"}, {"type", "blocked"}}));
  EXPECT_FALSE(held_token());
  // Still the one upgrade from signing in: a locked program has dropped its token and does not
  // reconnect.
  EXPECT_EQ(server_->requests("GET", "/live").size(), 1u);
}

TEST_F(OrgLive, ASignedOutNoticeForThisComputerLocksIt) {
  use_server();
  sign_in();
  ASSERT_TRUE(eventually([&] { return linked(); }));
  std::string mine;
  {
    // The lock covers just the copy of the id. Held any longer, it could block the thread that has
    // to handle the notice below.
    std::lock_guard lk(org().mu);
    mine = org().device_id.value_or("");
  }
  server_->control("POST", "/live/send", {{"notice", {{"type", "signed_out"}, {"device_id", mine}}}});
  ASSERT_TRUE(wait_event("blocked"));
  EXPECT_EQ(events().back()["reason"], "this device was signed out by your department admin");
}

TEST_F(OrgLive, AClosedLinkIsOpenedAgainAfterAProbeAndAFailedProbeEndsIt) {
  use_server();
  sign_in();
  ASSERT_TRUE(eventually([&] { return linked(); }));
  const auto probes = server_->requests("GET", "/me").size();
  server_->control("POST", "/live/close");
  ASSERT_TRUE(eventually([&] { return upgrades() == 2 && linked(); }));
  EXPECT_GT(server_->requests("GET", "/me").size(), probes);

  // Refused upgrades are retried while the probe succeeds; a probe answered 404 ends the task.
  server_->control("POST", "/upgrade", {{"path", "/live"}, {"status", 500}, {"times", 2}});
  server_->control("POST", "/live/close");
  // Two upgrades so far, two refused with 500 and one that succeeds make 5.
  ASSERT_TRUE(eventually([&] { return upgrades() == 5 && linked(); }));
  const auto probes_before = server_->requests("GET", "/me").size();
  server_->script({{"method", "GET"}, {"path", "/me"}, {"status", 404}, {"times", 0}});
  server_->control("POST", "/live/close");
  ASSERT_TRUE(eventually([&] { return server_->requests("GET", "/me").size() > probes_before; }));
  std::this_thread::sleep_for(300ms);  // several waits of the link: no new attempt may come
  EXPECT_EQ(upgrades(), 5u);
  // Exactly one more probe: the 404 was taken as final and not tried again.
  EXPECT_EQ(server_->requests("GET", "/me").size(), probes_before + 1);
}

TEST(OrgPresence, TheReportHoldsOrganisationSessionsAndUnfinishedFileJobs) {
  // Each job gets bytes_done 7, so the expected report can state the value; the tests below change
  // the fields that matter to them.
  auto job = [](std::string profile, jyr_core::TransferDirection d, std::string local, std::string remote,
                JobState state = JobState::Active) {
    TransferJob j;
    j.profile_id = std::move(profile);
    j.direction = d;
    j.local_path = std::move(local);
    j.remote_path = std::move(remote);
    j.state = state;
    j.bytes_done = 7;
    return j;
  };
  using D = jyr_core::TransferDirection;
  std::vector<TransferJob> jobs = {
      job("org:s1", D::Upload, "/home/ada/docs/report.pdf", "/in/report.pdf"),
      job("org:s1", D::Download, "/home/ada/", "/", JobState::Conflict),
      job("own", D::Copy, "/dest/x.bin", "/src/x.bin", JobState::Queued),
      job("own", D::Upload, "/a", "/b"),
      job("org:s2", D::Download, "/l", "C:\\dir\\name.txt", JobState::Completed),
      job("org:s2", D::Download, "/l", "/f", JobState::Failed),
      job("org:s2", D::Download, "/l", "/f", JobState::Cancelled),
  };
  // A copy is reported for the site it writes to: the source profile "own" is ignored, the site
  // becomes "s3", and the path is local_path, which holds the destination. The upload of "own" has
  // no organisation site and is left out, as are finished jobs and folders.
  jobs[2].dest_profile_id = "org:s3";
  jobs[2].bytes_total = 99;
  TransferJob folder = job("org:s1", D::Upload, "/d", "/d");
  folder.is_dir = true;
  jobs.push_back(folder);
  // The missing profile and "own" are dropped and the "org:" prefix is removed. Two sessions on
  // one site stay two entries, giving ["s1","s1"].
  const std::vector<std::optional<std::string>> sessions = {"org:s1", std::nullopt, "own", "org:s1"};
  auto report = org::presence_report(sessions, jobs);
  EXPECT_EQ(report.dump(), Json::parse(R"({"connections":["s1","s1"],"transfers":[
    {"bytes_done":7,"bytes_total":null,"direction":"upload","name":"report.pdf","path":"/in/report.pdf","site_id":"s1","state":"active"},
    {"bytes_done":7,"bytes_total":null,"direction":"download","name":"/","path":"/","site_id":"s1","state":"conflict"},
    {"bytes_done":7,"bytes_total":99,"direction":"copy","name":"x.bin","path":"/dest/x.bin","site_id":"s3","state":"queued"}]})")
                               .dump());
  std::vector<TransferJob> many(60, job("org:s1", D::Download, "/l", "/r/f"));
  for (std::size_t i = 0; i < many.size(); ++i) many[i].bytes_done = i;
  auto capped = org::presence_report({}, many);
  ASSERT_EQ(capped["transfers"].size(), 50u);
  // bytes_done holds the index of each job, so 49 in the last place shows that the first 50 of the
  // 60 were kept, in order.
  EXPECT_EQ(capped["transfers"][49]["bytes_done"], 49);
  EXPECT_EQ(org::presence_report({}, {}).dump(), R"({"connections":[],"transfers":[]})");
}

TEST_F(OrgLive, PresenceIsSentWhenItChangesAndAgainWhenItIsOld) {
  use_server();
  sign_in();
  ASSERT_TRUE(eventually([&] { return server_->state()["presence"].size() >= 1; }));
  // The first report goes out although it is empty; having nothing to tell is still reported.
  EXPECT_EQ(server_->state()["presence"][0]["body"], Json::parse(R"({"connections":[],"transfers":[]})"));
  // Unchanged: sent again only once it is old (300 ms here); a change goes out at the next round.
  ASSERT_TRUE(eventually([&] { return server_->state()["presence"].size() >= 2; }));
  auto p = server_->state()["presence"];
  // The resend period is 300 ms; 250 leaves room for the jitter of arrival times while still
  // ruling out a resend at each 20 ms round.
  EXPECT_GE(p[1]["at"].get<std::int64_t>() - p[0]["at"].get<std::int64_t>(), 250);
  // The session has no file system, which is enough here because the report needs just its profile
  // id.
  state_->sessions->insert("sess-1", jyr_transfer_lib::Session{"/", std::string("org:site-9"), nullptr});
  ASSERT_TRUE(eventually([&] {
    auto all = server_->state()["presence"];
    return all.back()["body"]["connections"] == Json::array({"site-9"});
  }));
  // Emptying the registry is itself a change, so a report is due at the next round without waiting
  // for the resend period.
  state_->sessions->take_all();

  // A refused report ends the loop.
  server_->script({{"method", "PUT"}, {"path", "/presence"}, {"status", 403}, {"times", 0}});
  // The request log includes refused reports and the presence list does not, so a longer log means
  // that the refusal has happened.
  ASSERT_TRUE(eventually([&] { return server_->requests("PUT", "/presence").size() > server_->state()["presence"].size(); }));
  const auto tried = server_->requests("PUT", "/presence").size();
  std::this_thread::sleep_for(400ms);  // more than a resend period: nothing more may come
  EXPECT_EQ(server_->requests("PUT", "/presence").size(), tried);
}

}  // namespace
