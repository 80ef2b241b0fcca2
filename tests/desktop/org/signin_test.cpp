// Signing in and out against the organisation test server, into the real store and keychain.

#include <gtest/gtest.h>

#include <atomic>

#include "core/engine/engine.hpp"
#include "core/engine/job.hpp"
#include "core/store/profiles.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/session.hpp"
#include "desktop/sessions/sessions.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::Json;

namespace {

// A backend that remembers being closed.
struct ClosingFs : jyr_test::MemoryFs {
  // Atomic, so a close() made on another thread can be read from the test's thread without a data
  // race.
  std::atomic<bool> closed{false};
  jyr_core::Result<void> close() override {
    // Set before the base class closes, so the call is recorded even when the base returns an
    // error.
    closed = true;
    return MemoryFs::close();
  }
};

class OrgSignIn : public jyr_test::OrgAppTest {
 protected:
  void SetUp() override {
    OrgAppTest::SetUp();
    // One site and one online computer. Their ids come back as profile ids with a prefix: s1
    // becomes org:s1 and c7 becomes device:c7, which is what expect_signed_in() looks for.
    server_->world({{"sites",
                     {{{"id", "s1"}, {"name", "Reports"}, {"host", "files.example.org"}, {"level", "upload"},
                       {"username", "reports"}, {"secret", "pw1"}}}},
                    {"remote", {{{"id", "c7"}, {"name", "Desk"}, {"online", true}}}}});
    use_server();
  }

  bool has_profile(const std::string& id) const {
    for (const auto& p : profiles())
      if (p.id == id) return true;
    return false;
  }

  // Shared end check for each way of signing in: token, profiles, status and events. It returns
  // void because ASSERT_TRUE needs that, and a fatal failure in here leaves this helper but not
  // the calling test.
  void expect_signed_in() {
    auto token = stored_token();
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->starts_with("tok_"));
    // Two copies of the token must agree, the stored one and the one held by the running app. An
    // empty held token fails here too, since the stored one is known to be set.
    EXPECT_EQ(held_token(), token);
    EXPECT_TRUE(has_profile("org:s1"));
    EXPECT_TRUE(has_profile("device:c7"));
    auto st = org::status(org());
    EXPECT_TRUE(st["signed_in"].get<bool>());
    EXPECT_EQ(st["user"]["email"], "ada@example.org");
    EXPECT_EQ(st["department"]["name"], "Research");
    // Comparing the whole dump also catches extra entries: the computer device:c7 has a profile
    // but must not get an access level.
    EXPECT_EQ(st["levels"].dump(), R"({"org:s1":"upload"})");
    EXPECT_TRUE(wait_event("sites"));
    EXPECT_TRUE(wait_event("session"));
  }
};

TEST_F(OrgSignIn, PasswordSignInStoresTheSessionAndTheSites) {
  // The email loses its blanks and tab on the way out, while the password keeps its leading space.
  // " secret" is not "secret", so this first attempt is refused.
  auto r = call("org_password_sign_in", {{"email", "  ada@example.org \t"}, {"password", " secret"}});
  EXPECT_FALSE(r.ok);  // the password is sent as typed, blanks included
  EXPECT_EQ(r.value["code"], "PERMISSION_DENIED") << r.text;
  auto sent = server_->requests("POST", "/auth/password");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["email"], "ada@example.org");
  EXPECT_EQ(sent[0]["body"]["password"], " secret");
  EXPECT_EQ(sent[0]["body"]["platform"], "linux");
  // Either some text ending in "(Linux)" or the bare word "Linux", so the test does not depend on
  // the name of the machine it runs on.
  EXPECT_TRUE(sent[0]["body"]["device_name"].get<std::string>().ends_with("(Linux)") ||
              sent[0]["body"]["device_name"] == "Linux");
  // The opening brace is at position 0, so the first key's quote is at 1. device_name sorts before
  // email, password and platform, so finding it there shows the sorting.
  EXPECT_EQ(sent[0]["body"].dump().find("\"device_name\""), 1u);  // keys in sorted order
  EXPECT_FALSE(stored_token());

  r = call("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  ASSERT_TRUE(r.ok) << r.text;
  // Success answers null, so the caller does not get the token from this command.
  EXPECT_TRUE(r.value.is_null());
  expect_signed_in();
  // The server's own device id: this computer never becomes a profile.
  EXPECT_FALSE(has_profile("device:dev-1"));
}

TEST_F(OrgSignIn, DeviceCodeSignIn) {
  auto start = call("org_device_start");
  ASSERT_TRUE(start.ok) << start.text;
  const std::string code = start.value["code"];
  // The server names a path, and the app puts its own server address in front of it.
  EXPECT_EQ(start.value["url"], server_->url() + "/device/" + code);

  // The blanks around the code must be removed before it goes into the request path. The count of
  // two further down proves it, because it looks for the exact path of the bare code.
  auto poll = call("org_device_poll", {{"code", " " + code + " "}});
  ASSERT_TRUE(poll.ok) << poll.text;
  EXPECT_EQ(poll.value, "pending");
  EXPECT_FALSE(stored_token());

  // The approval changes the server alone. The app learns of it with the next poll, which also
  // completes the sign-in.
  server_->approve_device(code, "ada@example.org");
  poll = call("org_device_poll", {{"code", code}});
  ASSERT_TRUE(poll.ok) << poll.text;
  EXPECT_EQ(poll.value, "done");
  expect_signed_in();
  EXPECT_EQ(server_->requests("GET", "/auth/device/" + code).size(), 2u);

  // A code yields a session once. After "done" the same code answers "expired", so a caller must
  // stop polling at "done".
  poll = call("org_device_poll", {{"code", code}});
  EXPECT_EQ(poll.value, "expired");
}

TEST_F(OrgSignIn, TheDeviceCodeAddressMustBeAPathOfTheServer) {
  // Four ways to miss the rule: a full address, an address without a scheme, a path without its
  // leading slash, and a slash followed by a backslash. Browsers read that last form like "//",
  // which would lead to another host.
  for (const char* url : {"https://elsewhere.example/approve", "//elsewhere.example/approve", "approve", "/\\evil"}) {
    SCOPED_TRACE(url);
    server_->script({{"method", "POST"}, {"path", "/auth/device"}, {"body", {{"code", "C"}, {"url", url}}}});
    auto r = call("org_device_start");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR") << r.text;
  }
  // The path rule applies to text. A url that is a number passes through unchanged, and the call
  // succeeds.
  server_->script({{"method", "POST"}, {"path", "/auth/device"}, {"body", {{"code", "C"}, {"url", 7}}}});
  auto r = call("org_device_start");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":"C","url":7})");
}

TEST_F(OrgSignIn, PollAnswersWithoutAStatusAreExpired) {
  // A missing status, a status that is not text and an answer that is not an object all count as
  // "expired". Text is handed on as it is, even when empty: {"status":""} gives "", not "expired".
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "expired"}, {Json{{"status", 3}}, "expired"}, {Json::array(), "expired"},
      {Json{{"status", ""}}, ""},  {Json{{"status", "done"}}, "done"}};
  for (const auto& [answer, status] : cases) {
    server_->script({{"path", "/auth/device/X"}, {"body", answer}});
    auto r = call("org_device_poll", {{"code", "X"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, status) << answer.dump();
  }
  EXPECT_FALSE(stored_token());  // "done" without a session signs nothing in
}

TEST_F(OrgSignIn, TestSignInAndRegistration) {
  auto bad = call("org_test_sign_in", {{"tulvexId", "nobody"}});
  EXPECT_FALSE(bad.ok);
  auto r = call("org_test_sign_in", {{"tulvexId", "tv-ada"}});
  ASSERT_TRUE(r.ok) << r.text;
  expect_signed_in();
  // Index 1, because the refused attempt for "nobody" was sent as well and sits at index 0. The
  // argument tulvexId travels as tulvex_id.
  EXPECT_EQ(server_->requests("POST", "/auth/test")[1]["body"]["tulvex_id"], "tv-ada");

  // Name and email are trimmed and the password is not, the same rule as for signing in.
  auto reg = call("org_register", {{"name", " Bea "}, {"email", " bea@example.org "}, {"password", " pw "}});
  ASSERT_TRUE(reg.ok) << reg.text;
  EXPECT_EQ(reg.value, "Bea");
  auto held = server_->state()["registrations"];
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].dump(), R"({"name":"Bea","email":"bea@example.org","password":" pw "})");
  // The scripted answer serves one request. Without a name in it, the command falls back to the
  // trimmed name that was sent, "Cy". The registration after that gets the server's own handling
  // and is refused for Ada's email.
  server_->script({{"path", "/auth/register"}, {"body", Json::object()}});
  reg = call("org_register", {{"name", " Cy "}, {"email", "cy@example.org"}, {"password", "x"}});
  EXPECT_EQ(reg.value, "Cy");
  reg = call("org_register", {{"name", "Ada"}, {"email", "ada@example.org"}, {"password", "x"}});
  EXPECT_FALSE(reg.ok);
}

TEST_F(OrgSignIn, AnswersWithoutATokenChangeNothing) {
  // A token that is a number counts as no token. Neither the store nor the running app may keep
  // anything from such an answer.
  server_->script({{"path", "/auth/password"}, {"body", {{"token", 5}}}});
  auto r = call("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "protocol error: the server sent no session token");
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(held_token());
}

TEST_F(OrgSignIn, SignOutForgetsTheSessionEvenWhenTheServerIsGone) {
  sign_in();
  save_site("mine");

  server_->script({{"path", "/auth/logout"}, {"status", 200}, {"delay_ms", 200}});
  {
    // server_url is shared state guarded by org().mu. The inner block releases the lock before
    // call(), which would otherwise run with the mutex held.
    std::lock_guard lk(org().mu);
    org().server_url = "http://127.0.0.1:1";  // gone
  }
  auto r = call("org_sign_out");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(held_token());
  // Signing out removes the managed profiles and leaves the user's own site, even though the
  // server could not be told.
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].id, "mine");
  EXPECT_EQ(org::status(org())["levels"].dump(), "{}");
}

TEST_F(OrgSignIn, SignOutTellsTheServer) {
  sign_in();
  // Copied before signing out, because the stored token is gone afterwards and the header check
  // needs it.
  auto token = *stored_token();
  auto r = call("org_sign_out");
  ASSERT_TRUE(r.ok);
  auto sent = server_->requests("POST", "/auth/logout");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["authorization"], "Bearer " + token);
  EXPECT_TRUE(server_->state()["tokens"].empty());
  // Signing in already raises a session event, so a single one would not prove that signing out
  // raised its own.
  EXPECT_TRUE(wait_event("session", 2));
}

// A lock-out (blocked account or ended session) leaves only the user's own sites and jobs.
class OrgLock : public OrgSignIn, public ::testing::WithParamInterface<const char*> {};

// Runs once for each reason. The two runs differ in what is changed on the server; the expected
// result is the same for both.
TEST_P(OrgLock, LeavesOnlyTheUsersOwnWork) {
  sign_in();
  save_site("mine");
  // An open session of each kind, and a queued transfer of each kind (the engine is not started).
  auto org_fs = std::make_shared<ClosingFs>();
  auto own_fs = std::make_shared<ClosingFs>();
  // The test keeps its own shared pointer to both backends, so the closed flags can still be read
  // after session "a" has been removed.
  state_->sessions->insert("a", {"/", std::string("org:s1"), org_fs});
  state_->sessions->insert("b", {"/", std::string("mine"), own_fs});
  auto add = call("queue_add", {{"items", Json::array({
                                              {{"profile_id", "org:s1"}, {"direction", "download"},
                                               {"local_path", (dir_ / "a.txt").string()}, {"remote_path", "/a.txt"},
                                               {"is_dir", false}, {"size", 3}},
                                              {{"profile_id", "mine"}, {"direction", "download"},
                                               {"local_path", (dir_ / "b.txt").string()}, {"remote_path", "/b.txt"},
                                               {"is_dir", false}, {"size", 3}},
                                          })}});
  ASSERT_TRUE(add.ok) << add.text;

  // GetParam() is a const char*, so it is wrapped in a std::string to compare the text and not the
  // pointers.
  if (std::string(GetParam()) == "blocked") {
    server_->world({{"users", {{{"id", "u1"}, {"name", "Ada Admin"}, {"email", "ada@example.org"}, {"password", "secret"},
                                {"department", {{"id", "d1"}, {"name", "Research"}}}, {"blocked", true}}}}});
  } else {
    server_->revoke();
  }
  // The app finds out about the lock-out through this refresh. Token, profiles, sessions and jobs
  // are checked straight after it, so the clean-up has to be finished when the call returns.
  auto r = call("org_refresh");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_FAILED") << r.text;

  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(held_token());
  ASSERT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles()[0].id, "mine");
  EXPECT_FALSE(state_->sessions->get("a"));
  EXPECT_TRUE(state_->sessions->get("b"));
  EXPECT_TRUE(org_fs->closed);
  EXPECT_FALSE(own_fs->closed);
  auto jobs = jyr_core::engine::list_jobs(*state_->store);
  ASSERT_TRUE(jobs);
  for (const auto& j : *jobs) {
    // Comparing two booleans checks both directions: the job of org:s1 must be cancelled, and the
    // job of "mine" must not be.
    EXPECT_EQ(j.state == jyr_core::engine::JobState::Cancelled, j.profile_id == "org:s1") << j.profile_id;
  }
  ASSERT_TRUE(wait_event("blocked"));
  auto st = org::status(org());
  // The lock-out stays visible in the status after the session is gone, which sets it apart from a
  // plain signed-out state.
  EXPECT_FALSE(st["blocked"].is_null());
  EXPECT_FALSE(st["signed_in"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Reasons, OrgLock, ::testing::Values("blocked", "ended"));

}  // namespace
