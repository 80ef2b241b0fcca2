// The session token goes to the organisation server in the Authorization header and nowhere else:
// not into a log line at any level, an error text or an event, whatever the server sends back.

#include <gtest/gtest.h>

#include "core/log/sinks.hpp"
#include "core/runtime/timings.hpp"
#include "desktop/org/access.hpp"
#include "desktop/org/provider.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/restore.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::Json;

namespace {

class OrgToken : public jyr_test::OrgAppTest {};

TEST_F(OrgToken, NeverInALogLineAnErrorOrAnEvent) {
  auto t = jyr_core::runtime::timings();
  t.org_activity_delay = std::chrono::milliseconds(50);
  jyr_core::runtime::ScopedTimings quick(t);
  jyr_core::log::ScopedCapture capture;
  use_server();
  sign_in();
  const std::string token = *held_token();
  std::vector<std::string> texts;

  // Server texts that echo the token: an error status, a failed activity upload, an ended session.
  server_->script({{"path", "/me"}, {"status", 500}, {"body", {{"message", "no " + token}}}});
  auto r = call("org_refresh");
  texts.push_back(r.text);
  server_->script({{"path", "/activity"}, {"status", 503}, {"body", {{"message", token}}}});
  org::record_activity(org(), "org:s", "upload", "/a");
  for (int i = 0; i < 500 && server_->requests("POST", "/activity").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A restart while the server is down, then one that finds the session ended.
  server_->script({{"path", "*"}, {"status", 502}, {"body", {{"message", "down " + token}}}, {"times", 2}});
  make_app();
  org::restore_at_start(state_->org, app_->app);
  server_->script({{"path", "/me"}, {"status", 401}, {"body", {{"message", "ended " + token}}}});
  r = call("org_refresh");
  texts.push_back(r.text);
  ASSERT_TRUE(wait_event("blocked"));

  for (const auto& text : texts) EXPECT_EQ(text.find(token), std::string::npos) << text;
  for (const auto& e : events()) EXPECT_EQ(e.dump().find(token), std::string::npos) << e.dump();
  auto records = capture.records();
  EXPECT_FALSE(records.empty());
  for (const auto& rec : records) EXPECT_EQ(rec.message.find(token), std::string::npos) << rec.message;
  // It did reach the server, in the header only.
  auto sent = server_->requests("GET", "/me");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0]["authorization"], "Bearer " + token);
}

}  // namespace
