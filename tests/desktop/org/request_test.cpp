// The request layer against the organisation test server: what each answer of the server becomes.

#include <gtest/gtest.h>

#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "desktop/org/request.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::CoreError;
using jyr_core::Json;

namespace {

// Adds nothing of its own: server_, org(), events(), call() and the other helpers come from
// OrgAppTest.
class OrgRequests : public jyr_test::OrgAppTest {};

struct Case {
  const char* name;
  // Decides how a 401 is read: with a token held it means the session has ended (Auth), without
  // one it is a plain refusal (Permission).
  bool with_token;
  // Holds only status and body; the loop adds method and path before the answer is scripted.
  Json answer;  // the scripted answer of GET /ping
  CoreError::Kind kind;
  const char* text;  // the error's display text
  // True when the answer must end the session: blocked is set, the token is dropped and exactly
  // one event goes out. False means none of the three happens.
  bool locks;
};

// Two things lock: a 401 while a token is held, and the code BLOCKED, which counts under 403 and
// 409 alike. A 409 without that code is an ordinary connection error that shows the status and the
// server's message. A message that is not text, such as 42, is treated as missing, so the text
// ends after "500: ".
TEST_F(OrgRequests, EachAnswerOfTheServerMapsToItsError) {
  use_server();
  // The order of the rows matters: the checks after the loop read the first row as one sent
  // without a token and the third as one sent with it.
  const std::vector<Case> cases = {
      {"400", false, {{"status", 400}, {"body", {{"message", "the name is missing"}}}}, CoreError::Kind::Invalid,
       "invalid input: the name is missing", false},
      {"400 without message", false, {{"status", 400}}, CoreError::Kind::Invalid, "invalid input: bad request", false},
      {"401 with a token", true, {{"status", 401}, {"body", {{"message", "expired"}}}}, CoreError::Kind::Auth,
       "authentication failed: expired", true},
      {"401 with a token, no message", true, {{"status", 401}}, CoreError::Kind::Auth, "authentication failed: sign in again",
       true},
      {"401 without a token", false, {{"status", 401}}, CoreError::Kind::Permission, "permission denied: not allowed", false},
      {"403", true, {{"status", 403}, {"body", {{"message", "admins only"}}}}, CoreError::Kind::Permission,
       "permission denied: admins only", false},
      {"403 blocked", true, {{"status", 403}, {"body", {{"code", "BLOCKED"}, {"message", "blocked by Ada"}}}},
       CoreError::Kind::Auth, "authentication failed: blocked by Ada", true},
      {"409 blocked without message", true, {{"status", 409}, {"body", {{"code", "BLOCKED"}}}}, CoreError::Kind::Auth,
       "authentication failed: your account has been blocked", true},
      {"404", true, {{"status", 404}}, CoreError::Kind::NotFound, "not found: not found", false},
      {"409", true, {{"status", 409}, {"body", {{"message", "taken"}}}}, CoreError::Kind::Connection,
       "connection error: the organisation server answered 409: taken", false},
      {"429", true, {{"status", 429}, {"body", {{"message", "slow down"}}}}, CoreError::Kind::Connection,
       "connection error: the organisation server answered 429: slow down", false},
      {"500 with a message that is no text", true, {{"status", 500}, {"body", {{"message", 42}}}},
       CoreError::Kind::Connection, "connection error: the organisation server answered 500: ", false},
      {"503 maintenance", true, {{"status", 503}, {"body", {{"message", "maintenance"}}}}, CoreError::Kind::Connection,
       "connection error: the organisation server answered 503: maintenance", false},
      {"503 empty", true, {{"status", 503}}, CoreError::Kind::Connection,
       "connection error: the organisation server answered 503: ", false},
      {"502 not JSON", true, {{"status", 502}, {"raw", "<html>bad gateway</html>"}}, CoreError::Kind::Connection,
       "connection error: the organisation server answered 502: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Each row starts from a known state, because a locking row before it leaves blocked set and
      // the token gone. The lock ends with this block, before the request is made.
      std::lock_guard lk(org().mu);
      org().session_token = c.with_token ? std::optional<std::string>("tok-case") : std::nullopt;
      org().blocked.reset();
    }
    Json answer = c.answer;
    answer["method"] = "GET";
    answer["path"] = "/ping";
    server_->script(answer);
    // Events pile up over the rows, so only the growth since this point belongs to the current
    // one.
    const auto before = events().size();
    auto r = org::org_request(org(), "GET", "/ping");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().display(), c.text);
    std::lock_guard lk(org().mu);
    EXPECT_EQ(org().blocked.has_value(), c.locks);
    // The token survives only if the row had one and did not lock. For "403" that is true &&
    // !false, so it is kept; for "401 with a token" it is true && !true, so it must be gone.
    EXPECT_EQ(org().session_token.has_value(), c.with_token && !c.locks);
    EXPECT_EQ(events().size() - before, c.locks ? 1u : 0u);
  }
  auto sent = server_->requests("GET", "/ping");
  // One request per row: no answer, not even 429 or 503, is tried again by the request layer. The
  // assertion also guards the indexing below.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[2]["authorization"], "Bearer tok-case");
  EXPECT_TRUE(sent[0]["authorization"].is_null());
}

TEST_F(OrgRequests, SuccessfulAnswersGiveTheirBodyOrNull) {
  use_server();
  server_->script({{"path", "/a"}, {"status", 200}, {"body", {{"x", 1}}}});
  server_->script({{"path", "/b"}, {"status", 204}});
  // A body that cannot be parsed is no error under a 200: the caller gets null, just as for the
  // empty 204.
  server_->script({{"path", "/c"}, {"status", 200}, {"raw", "not json"}});
  auto a = org::org_request(org(), "GET", "/a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), R"({"x":1})");
  auto b = org::org_request(org(), "GET", "/b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_null());
  auto c = org::org_request(org(), "POST", "/c", Json{{"k", "v"}});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->is_null());
  auto sent = server_->requests("POST", "/c");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["content_type"], "application/json");
  EXPECT_EQ(sent[0]["user_agent"], "JYR-Transfer/0.3.7");
  EXPECT_EQ(sent[0]["body"].dump(), R"({"k":"v"})");
}

// use_server() is left out on purpose, so no address is set and the request fails as invalid
// input, not as a connection error.
TEST_F(OrgRequests, WithoutServerNothingIsSent) {
  auto r = org::org_request(org(), "GET", "/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: no organisation server is set");
}

TEST_F(OrgRequests, ASilentServerEndsInTheWholeRequestTimeOut) {
  auto t = jyr_core::runtime::timings();
  t.org_request_timeout = std::chrono::milliseconds(300);
  jyr_core::runtime::ScopedTimings shorter(t);
  use_server();
  // The delay of 20000 ms is far beyond the 300 ms limit set above, so the answer cannot arrive
  // first.
  server_->script({{"path", "/slow"}, {"status", 200}, {"body", Json::object()}, {"delay_ms", 20000}});
  auto r = org::org_request(org(), "GET", "/slow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Connection);
  // Only the beginning is compared; the detail after the colon is left open.
  EXPECT_TRUE(r.error().display().starts_with("connection error: cannot reach the organisation server: "))
      << r.error().display();
}

TEST_F(OrgRequests, WhenTheApplicationGoesARequestInFlightEnds) {
  auto t = jyr_core::runtime::timings();
  // Ten minutes is as long as the scripted delay of 600000 ms and well past the 60 seconds allowed
  // for the join, so neither the time-out nor the answer can end the request in time. Only
  // detach_app can.
  t.org_request_timeout = std::chrono::minutes(10);
  jyr_core::runtime::ScopedTimings longer(t);
  use_server();
  server_->script({{"path", "/slow"}, {"status", 200}, {"delay_ms", 600000}});
  // Written by the task and read here only after the join has succeeded. The optional tells "the
  // request never returned" apart from "it returned an error".
  std::optional<jyr_core::Result<Json>> answer;
  auto task = jyr_core::runtime::spawn("slow", [&] { answer = org::org_request(org(), "GET", "/slow"); });
  // Waits up to 1000 times 10 ms, about 10 seconds, until the server has seen the request.
  // Detaching earlier could hit a request that has not yet been sent.
  for (int i = 0; i < 1000 && server_->requests("GET", "/slow").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  org::detach_app(org());
  ASSERT_TRUE(task.join_for(std::chrono::seconds(60)));
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().kind(), CoreError::Kind::Connection);
}

TEST_F(OrgRequests, AnUnreachableServerIsAConnectionError) {
  {
    std::lock_guard lk(org().mu);
    // Relies on nothing listening on port 1 of this machine, so the connection fails without any
    // outside network.
    org().server_url = "http://127.0.0.1:1";
  }
  auto r = org::org_request(org(), "GET", "/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Connection);
  EXPECT_TRUE(r.error().display().starts_with("connection error: cannot reach the organisation server: "));
}

TEST_F(OrgRequests, TheTokenNeverShowsInAnErrorOrEvent) {
  use_server();
  const std::string token = "tok_secret_0123456789";
  {
    std::lock_guard lk(org().mu);
    org().session_token = token;
  }
  // The server's message normally becomes part of the error text, so a server that repeats the
  // token in it would carry it to the display.
  server_->script({{"path", "/echo"}, {"status", 500}, {"body", {{"message", "bad token " + token}}}});
  auto r = org::org_request(org(), "GET", "/echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find(token), std::string::npos) << r.error().display();
  // A 401 with a token held also locks, which takes the message a second way out: into the
  // "blocked" event.
  server_->script({{"path", "/echo"}, {"status", 401}, {"body", {{"message", "ended: " + token}}}});
  r = org::org_request(org(), "GET", "/echo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display().find(token), std::string::npos);
  // Without this wait the loop below could run before the event is there and pass without having
  // checked it.
  ASSERT_TRUE(wait_event("blocked"));
  for (const auto& e : events()) EXPECT_EQ(e.dump().find(token), std::string::npos) << e.dump();
}

TEST_F(OrgRequests, StatusWithoutServerOrSession) {
  // Compares the whole text, so the set of keys and their order are fixed too. Unset values are
  // null, but levels is an empty object and ai an empty array.
  EXPECT_EQ(org::status(org()).dump(),
            R"({"server_url":null,"config":null,"signed_in":false,"user":null,"department":null,"blocked":null,"levels":{},"ai":[]})");
  {
    std::lock_guard lk(org().mu);
    // A token and an address alone are not a session: signed_in stays false and there is no
    // snapshot.
    org().session_token = "t";
    org().server_url = "https://x";
  }
  EXPECT_FALSE(org::status(org())["signed_in"].get<bool>());
  EXPECT_FALSE(org::session_snapshot(org()));
  auto r = call("org_status");
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["server_url"], "https://x");
}

}  // namespace
