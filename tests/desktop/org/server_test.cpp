// The server address, the sign-in restore at start and the messages, against the organisation
// test server.

#include <gtest/gtest.h>

#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/org/messages.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/restore.hpp"
#include "desktop/org/server.hpp"
#include "desktop/org/session.hpp"
#include "tests/support/org_app.hpp"

namespace org = jyr_transfer_lib::org;
using jyr_core::Json;

namespace {

TEST(OrgServerAddress, TypedAddressesAreNormalised) {
  // "!" marks an address that must be refused. An empty text stands for "no address".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  files.example.org/// ", "https://files.example.org"},
      {"localhost:8080", "https://localhost:8080"},
      {"http://localhost:8080", "http://localhost:8080"},
      {"http://127.0.0.1/", "http://127.0.0.1"},
      {"http://10.0.2.2", "http://10.0.2.2"},
      {"HTTPS://x.example", "https://HTTPS://x.example"},
      {"https://x.example/base/", "https://x.example/base"},
      {"///", ""},
      {"   ", ""},
      {"http://localhost.example.org", "!"},
      {"http://10.0.2.20:80", "!"},
      {"http://example.org", "!"},
      {"http://localhostx", "!"},
  };
  for (const auto& [typed, want] : cases) {
    auto a = org::normalize_server_address(typed);
    // Both are C strings, so a bare == would compare pointers; the std::string makes it compare
    // the text.
    if (std::string(want) == "!") {
      ASSERT_FALSE(a) << typed;
      EXPECT_EQ(a.error().display(), "invalid input: the organisation server must use https://");
    } else {
      ASSERT_TRUE(a) << typed;
      // value_or lets an absent address and an empty one both match "".
      EXPECT_EQ(a->value_or(""), want) << typed;
    }
  }
}

// Also the base of the restore and message fixtures below, which share its look into the store.
class OrgServerCommand : public jyr_test::OrgAppTest {
 protected:
  // Reads the database, not the running state, so it shows what a restart would find. It uses
  // EXPECT because gtest's ASSERT macros can only be used in functions that return void.
  std::optional<std::string> stored_address() {
    auto s = jyr_core::store::load_settings(*state_->store);
    EXPECT_TRUE(s);
    return s ? s->org_server_url : std::nullopt;
  }
};

TEST_F(OrgServerCommand, SettingTheServerFetchesItsConfiguration) {
  // The added "/ " must be gone from the stored address, so the command normalises what was typed
  // before it keeps it.
  auto r = call("org_set_server", {{"url", server_->url() + "/ "}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["name"], "Test Organisation");
  EXPECT_EQ(stored_address(), server_->url());
  auto st = org::status(org());
  EXPECT_EQ(st["server_url"], server_->url());
  EXPECT_EQ(st["config"]["name"], "Test Organisation");

  // A configuration need not be an object: a JSON array is accepted and handed back as it is. This
  // call also moves the stored address to http_url(), while the failing calls below use url(), so
  // a failure that was stored by mistake would show.
  server_->script({{"path", "/config"}, {"body", Json::array()}});
  r = call("org_set_server", {{"url", server_->http_url()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value.dump(), "[]");

  server_->script({{"path", "/config"}, {"status", 404}});
  r = call("org_set_server", {{"url", server_->url()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "connection error: " + server_->url() + " is not a JYR server (answered 404 Not Found)");
  EXPECT_EQ(r.value["retryable"], true);
  // 599 has no standard reason phrase, so the message carries a placeholder where 404 has "Not
  // Found".
  server_->script({{"path", "/config"}, {"status", 599}});
  r = call("org_set_server", {{"url", server_->url()}});
  EXPECT_EQ(r.value["message"],
            "connection error: " + server_->url() + " is not a JYR server (answered 599 <unknown status code>)");
  // Here a body that cannot be parsed is a protocol error, unlike in org_request, which turns it
  // into null.
  server_->script({{"path", "/config"}, {"raw", "{oops"}});
  r = call("org_set_server", {{"url", server_->url()}});
  EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR") << r.text;
  EXPECT_EQ(stored_address(), server_->http_url());  // the failures changed nothing

  // Refused by the address rule, with the same text that normalize_server_address gives.
  r = call("org_set_server", {{"url", "http://example.org"}});
  EXPECT_EQ(r.value["message"], "invalid input: the organisation server must use https://");
  r = call("org_set_server", {{"url", "http://127.0.0.1:1"}});
  EXPECT_TRUE(r.value["message"].get<std::string>().starts_with("connection error: cannot reach http://127.0.0.1:1: "))
      << r.text;
  for (const auto& entry : server_->log()) EXPECT_TRUE(entry["authorization"].is_null());
}

TEST_F(OrgServerCommand, ClearingTheServerSignsOut) {
  use_server();
  sign_in();
  // A single space normalises to nothing, which the command takes as "remove the server".
  auto r = call("org_set_server", {{"url", " "}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_FALSE(stored_address());
  EXPECT_FALSE(stored_token());
  // The logout still has to reach the old server, so it must be sent while its address and token
  // are known.
  EXPECT_EQ(server_->requests("POST", "/auth/logout").size(), 1u);
  EXPECT_TRUE(org::status(org())["server_url"].is_null());
}

TEST_F(OrgServerCommand, SwitchingServerEndsTheSessionBeforeTheNewOneIsUsed) {
  use_server();
  sign_in();
  // Copied now because the switch drops it, and the search through the other server's log below
  // needs it.
  const auto token = *held_token();
  auto other = jyr_test::OrgServer::open();
  ASSERT_TRUE(other);
  auto r = call("org_set_server", {{"url", other->url()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(server_->requests("POST", "/auth/logout").size(), 1u);  // the old server was told
  // With no session this must fail. It is called so that a token left over from the old server
  // would show up in the new server's log.
  ASSERT_FALSE(call("org_refresh").ok);
  // Looks at whole entries, not just the header, so a token in a path, query or body would be
  // found as well.
  for (const auto& entry : other->log()) {
    EXPECT_EQ(entry.dump().find(token), std::string::npos) << entry.dump();
    EXPECT_TRUE(entry["authorization"].is_null());
  }
  // Setting the same server again keeps the session.
  use_server();
  sign_in();
  ASSERT_TRUE(call("org_set_server", {{"url", server_->url()}}).ok);
  EXPECT_TRUE(held_token());
}

class OrgRestore : public OrgServerCommand {
 protected:
  // The program starts again over the same database and keychain.
  void restart() {
    make_app();
    org::restore_at_start(state_->org, app_->app);
  }
  // The site is put on the server before the sign-in, so that signing in brings it along as
  // profile "org:s" with level "upload". Token, address and profile are then in place for
  // restart().
  void sign_in_and_keep() {
    use_server();
    server_->world({{"sites", {{{"id", "s"}, {"name", "S"}, {"host", "h"}, {"level", "upload"}}}}});
    sign_in();
  }
};

TEST_F(OrgRestore, AStoredSessionComesBack) {
  sign_in_and_keep();
  // Taken before the restart, to show that the same token comes back and no new sign-in took
  // place.
  const auto token = held_token();
  restart();
  EXPECT_EQ(held_token(), token);
  auto st = org::status(org());
  EXPECT_TRUE(st["signed_in"].get<bool>());
  EXPECT_EQ(st["config"]["name"], "Test Organisation");
  EXPECT_EQ(st["levels"].dump(), R"({"org:s":"upload"})");
  EXPECT_TRUE(wait_event("session"));
  EXPECT_TRUE(wait_event("sites"));
  std::lock_guard lk(org().tasks_mu);
  // The tasks exist only while a session is in use: they are there after a restored or offline
  // start and absent after a lock-out.
  EXPECT_TRUE(org().tasks.has_value());
}

// The server's refusal of the stored token counts as a lock-out: token and profiles are removed
// and blocked is set. Compare the offline case below, where a server that merely fails costs the
// user nothing.
TEST_F(OrgRestore, ARevokedSessionLocksOut) {
  sign_in_and_keep();
  server_->revoke();
  restart();
  EXPECT_FALSE(held_token());
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(profiles().empty());
  EXPECT_FALSE(org::status(org())["blocked"].is_null());
  std::lock_guard lk(org().tasks_mu);
  EXPECT_FALSE(org().tasks.has_value());
}

TEST_F(OrgRestore, OfflineTheLevelsComeFromTheProfiles) {
  sign_in_and_keep();
  // A profile whose text names no known level. Offline the level is read from the profile, and
  // "everything" falls back to "read", while "org:s" keeps its "upload".
  save_site("org:odd", true, "Department site, access: everything");
  server_->script({{"path", "*"}, {"status", 503}, {"times", 0}});
  restart();
  EXPECT_TRUE(held_token());
  EXPECT_EQ(org::status(org())["levels"].dump(), R"({"org:odd":"read","org:s":"upload"})");
  EXPECT_EQ(profiles().size(), 2u);
  {
    // In a block of its own, so the lock is released before the next restart().
    std::lock_guard lk(org().tasks_mu);
    EXPECT_TRUE(org().tasks.has_value());
  }
  // Nothing listening at all: the same.
  auto settings = jyr_core::store::load_settings(*state_->store);
  ASSERT_TRUE(settings);
  // Changed in the store, since that is where the next start takes the address from.
  settings->org_server_url = "http://127.0.0.1:1";
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, *settings));
  restart();
  EXPECT_TRUE(held_token());
  EXPECT_EQ(org::status(org())["levels"].dump(), R"({"org:odd":"read","org:s":"upload"})");
  std::lock_guard lk(org().tasks_mu);
  EXPECT_TRUE(org().tasks.has_value());
}

TEST_F(OrgRestore, AStoredPlainHttpAddressOfAnotherHostIsNotUsed) {
  sign_in_and_keep();
  auto settings = jyr_core::store::load_settings(*state_->store);
  ASSERT_TRUE(settings);
  // A stored address must pass the same rule as a typed one, and plain http to this host does not.
  // The start then goes on as if no server were set.
  settings->org_server_url = "http://org.example.net";
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, *settings));
  restart();
  EXPECT_TRUE(org::status(org())["server_url"].is_null());
  EXPECT_FALSE(held_token());
  // Stored without scheme or with a trailing "/": read as a typed address would be.
  settings->org_server_url = server_->url() + "/";
  ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, *settings));
  restart();
  EXPECT_EQ(org::status(org())["server_url"], server_->url());
  // Also shows that the refused start above left the stored token alone; otherwise there would be
  // nothing to restore here.
  EXPECT_TRUE(held_token());
}

class OrgMessages : public OrgServerCommand {};

TEST_F(OrgMessages, RequestsCarryWhatTheServerNeeds) {
  use_server();
  sign_in();
  server_->world({{"messages", {{{"id", 1}, {"body", "hello"}, {"at", 10}, {"read", false}}}}});
  // A null since sends no query at all, while 0 is a real value and is sent as "?since=0".
  // Negative numbers are passed on unchanged, so the server decides what they mean.
  auto inbox = call("org_messages", {{"since", nullptr}});
  ASSERT_TRUE(inbox.ok) << inbox.text;
  EXPECT_EQ(inbox.value["unread"], 1);
  ASSERT_TRUE(call("org_messages", {{"since", 0}}).ok);
  ASSERT_TRUE(call("org_messages", {{"since", -5}}).ok);
  auto sent = server_->requests("GET", "/messages");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["query"], "");
  EXPECT_EQ(sent[1]["query"], "?since=0");
  EXPECT_EQ(sent[2]["query"], "?since=-5");

  // An empty text is not held back here; it goes to the server like any other.
  auto msg = call("org_send_message", {{"body", ""}});
  ASSERT_TRUE(msg.ok) << msg.text;
  EXPECT_EQ(msg.value["from_user_id"], "u1");
  EXPECT_EQ(server_->requests("POST", "/messages")[0]["body"].dump(), R"({"body":""})");

  // An empty list is still posted, as the first entry of marks shows, and the command answers
  // null.
  auto read = call("org_mark_read", {{"ids", Json::array()}});
  ASSERT_TRUE(read.ok);
  EXPECT_TRUE(read.value.is_null());
  ASSERT_TRUE(call("org_mark_read", {{"ids", {1, 1002}}}).ok);
  auto marks = server_->requests("POST", "/messages/read");
  EXPECT_EQ(marks[0]["body"].dump(), R"({"ids":[]})");
  EXPECT_EQ(marks[1]["body"].dump(), R"({"ids":[1,1002]})");
}

TEST_F(OrgMessages, LastChangesOfAFolder) {
  use_server();
  sign_in();
  server_->world({{"last_changes", {{"s", {{{"path", "/a b/x.txt"}, {"user_name", "Ada"}, {"action", "upload"}, {"at", 5}}}}}}});
  // The part after "org:" is the site id the server knows, so "org:s" asks for site "s".
  auto r = call("org_last_changes", {{"profileId", "org:s"}, {"dir", "/a b"}});
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0]["user_name"], "Ada");
  // With nothing after "org:" the site id is empty, which gives the double slash in the path. In
  // the folder "+", "&" and "=" are escaped, so they cannot split the query, and the two UTF-8
  // bytes C3 84 become %C3%84. The characters / . - ~ _ stay as they are.
  ASSERT_TRUE(call("org_last_changes", {{"profileId", "org:"}, {"dir", "/x+&=\xC3\x84.-~_"}}).ok);
  auto sent = server_->log();
  EXPECT_EQ(sent.back()["path"], "/sites//last-changes");
  EXPECT_EQ(sent.back()["query"], "?dir=/x%2B%26%3D%C3%84.-~_");
  const auto before = server_->log().size();
  // Profiles that do not come from the organisation get an empty list without a request. "org" is
  // among them because it lacks the colon.
  for (const char* id : {"device:c", "mine", "org"}) {
    auto none = call("org_last_changes", {{"profileId", id}, {"dir", "/"}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.value.dump(), "[]");
  }
  EXPECT_EQ(server_->log().size(), before);
  // A space becomes %20, not "+".
  EXPECT_EQ(org::encode_folder("/a b"), "/a%20b");
}

TEST(OrgDeviceName, TheNameComesFromTheFirstSourceSet) {
  using S = org::NameSources;
  // The first source that is set decides, even if it is empty: in the second row "" wins over "h"
  // and leaves the bare "Linux". The curly apostrophe (bytes E2 80 99) becomes a plain one,
  // repeated ".local" endings are all cut, and an IPv4 or IPv6 address does not count as a name.
  const std::vector<std::pair<S, const char*>> cases = {
      {S{std::string("Office"), std::string("x"), {}, {}}, "Office (Linux)"},
      {S{{}, std::string(""), std::string("h"), {}}, "Linux"},
      {S{{}, {}, std::string("Bea\xE2\x80\x99s box"), {}}, "Bea's box (Linux)"},
      {S{{}, {}, {}, std::string("desk.local.local")}, "desk (Linux)"},
      {S{{}, {}, {}, std::string("192.168.1.4")}, "Linux"},
      {S{{}, {}, {}, std::string("::1")}, "Linux"},
      {S{}, "Linux"},
  };
  for (const auto& [sources, want] : cases) EXPECT_EQ(org::device_name(sources), want);
}

}  // namespace
