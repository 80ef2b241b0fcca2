/*
 * Checks saving, listing, deleting and duplicating profiles, and the decoding of a save request.
 * Most tests call the command functions through the fixture and then look at the three places a
 * save can reach: the profile rows, the keychain and the session map. Failures are provoked by
 * switches on the keychain or by rows written past the profile checks. The call counters of the
 * keychain show where a command stopped before touching it.
 */
#include <set>

#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "profiles_fixture.hpp"

namespace {

using namespace profiles_test;
using jyr_core::CoreError;
namespace cmd = jyr_transfer_lib::commands;
namespace store = jyr_core::store;

// Accepts the lower-case form with 36 characters in groups of 8, 4, 4, 4 and 12, which puts the
// dashes at 8, 13, 18 and 23.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth and
  // holds the variant, whose top bits 10 leave the digits 8, 9, a and b.
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

using SaveProfiles = ProfilesFixture;

TEST_F(SaveProfiles, BlankIdGetsNewUuidAndSavingAgainUpdatesTheRow) {
  // An id of nothing but white space counts as blank, just like an empty one.
  Json saved = save_ok(save_args(profile_json(" \t ")));
  std::string id = saved["id"];
  EXPECT_TRUE(is_uuid_v4(id)) << id;

  Json again = profile_json(id, "Renamed");
  // Saving under the id just given must not make another; the single row below confirms the
  // update.
  EXPECT_EQ(save_ok(save_args(again))["id"], id);
  Json list = list_ok();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Renamed");
  EXPECT_EQ(list[0]["has_secret"], false);

  // The reply is the profile record: 21 members in declaration order.
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  // Vectors compare in order, so a member that moves fails this as well as one that is missing.
  // "has_secret" is absent here, as it belongs to the list reply.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "folder", "protocol", "host", "port", "username", "auth",
                                            "remote_path", "local_path", "passive_mode", "favorite", "notes",
                                            "web_url", "web_root", "proxy", "jump", "region", "managed",
                                            "keep_deleted_days", "versions_path"}));
}

TEST_F(SaveProfiles, IdIsKeptUntrimmedHostAndUserAreTrimmed) {
  // Not blank, so it is kept with its spaces, and the lookup below needs the very same text.
  Json p = profile_json(" my-id ");
  // The host ends in a no-break space, which trimming must remove along with ordinary spaces.
  p["host"] = "  example.com\u00a0";
  p["username"] = "\tbob ";
  Json saved = save_ok(save_args(p));
  EXPECT_EQ(saved["id"], " my-id ");
  EXPECT_EQ(saved["host"], "example.com");
  EXPECT_EQ(saved["username"], "bob");
  auto stored = store::get_profile(*state.store, " my-id ");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->host, "example.com");

  // Trimming works on the ends alone; a space within the host is refused.
  p["host"] = "exa mple.com";
  auto r = save(save_args(p));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_command_error().code, "INVALID_INPUT");
  EXPECT_EQ(r.error().text(), "host must be a hostname or IP address, without spaces or slashes");
}

TEST_F(SaveProfiles, InvalidProfileTouchesNeitherStoreNorKeychain) {
  Json p = profile_json("p1");
  p["port"] = 0;
  // A password with `remember` set would normally reach the keychain, so the zero count below
  // shows that validation comes first.
  auto r = save(save_args(p, "pw", true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::invalid("port must be between 1 and 65535"));
  EXPECT_EQ(list_ok().size(), 0u);
  EXPECT_EQ(keychain->set_calls + keychain->remove_calls, 0);
}

// Follows one keychain item through a series of saves of the same profile. Each step starts from
// what the last one left, so the order of the blocks matters.
TEST_F(SaveProfiles, SiteSecretRules) {
  const std::string key = "profile:p1";
  save_ok(save_args(profile_json("p1"), "first", true));
  EXPECT_EQ(keychain_item(key), "first");
  EXPECT_EQ(list_ok()[0]["has_secret"], true);

  save_ok(save_args(profile_json("p1"), "", true));  // empty secret: the stored one stays
  save_ok(save_args(profile_json("p1"), nullptr, false));
  EXPECT_EQ(keychain_item(key), "first");

  // A new password that is not to be remembered replaces the old one: the keychain item goes and
  // the value lives in the session map.
  save_ok(save_args(profile_json("p1"), "for-this-run", false));
  EXPECT_EQ(keychain_item(key), std::nullopt);
  EXPECT_EQ(state.secrets->session_get(key), "for-this-run");
  EXPECT_EQ(list_ok()[0]["has_secret"], false) << "the session map is not consulted";

  // Puts an item back so that the switch to "agent" has something to remove. For both login types
  // the secret sent along must not be stored.
  save_ok(save_args(profile_json("p1"), "again", true));
  for (const char* type : {"agent", "ask"}) {
    Json p = profile_json("p1");
    p["auth"] = {{"type", type}};
    save_ok(save_args(p, "ignored", true));
    EXPECT_EQ(keychain_item(key), std::nullopt) << type;
  }
}

// The passphrase shares the "profile:" key with passwords, so a site has one secret whichever of
// the two logins it uses.
TEST_F(SaveProfiles, KeyFilePassphraseIsTheSiteSecret) {
  Json p = profile_json("p1");
  p["auth"] = {{"type", "key_file"}, {"path", "/home/bob/.ssh/id_ed25519"}};
  save_ok(save_args(p, "passphrase", true));
  EXPECT_EQ(keychain_item("profile:p1"), "passphrase");
}

// Walks the two extra secrets through storing, keeping, dropping because the login needs none, and
// dropping because the host is gone.
TEST_F(SaveProfiles, ProxyAndJumpSecretsAlwaysGoToTheKeychain) {
  Json p = profile_json("p1");
  p["proxy"] = {{"kind", "socks5"}, {"host", "proxy.local"}, {"port", 1080}, {"username", "pu"}};
  p["jump"] = {{"host", "jump.local"}, {"port", 22}, {"username", "ju"}, {"auth", {{"type", "password"}}}};
  // `remember` is false here and the secrets are still expected in the keychain, unlike the site's
  // own secret.
  save_ok(save_args(p, nullptr, false, "proxy-pw", "jump-pw"));
  EXPECT_EQ(keychain_item("proxy:p1"), "proxy-pw") << "remember plays no part";
  EXPECT_EQ(keychain_item("jump:p1"), "jump-pw");
  EXPECT_EQ(state.secrets->session_get("proxy:p1"), std::nullopt);

  save_ok(save_args(p, nullptr, false, "", nullptr));  // nothing given: both stay
  EXPECT_EQ(keychain_item("proxy:p1"), "proxy-pw");
  EXPECT_EQ(keychain_item("jump:p1"), "jump-pw");

  // Neither side can use a password now. The stored items must go even though the request brings
  // secrets for them.
  p["proxy"]["username"] = nullptr;
  p["jump"]["auth"] = {{"type", "agent"}};
  save_ok(save_args(p, nullptr, false, "proxy-pw", "jump-pw"));
  EXPECT_EQ(keychain_item("proxy:p1"), std::nullopt) << "proxy without user name";
  EXPECT_EQ(keychain_item("jump:p1"), std::nullopt) << "jump host with agent login";

  p["proxy"]["username"] = "pu";
  p["jump"]["auth"] = {{"type", "password"}};
  // Stores both items again; otherwise the removal below would have nothing to remove and would
  // prove nothing.
  save_ok(save_args(p, nullptr, false, "proxy-pw", "jump-pw"));
  p["proxy"] = nullptr;
  p["jump"] = nullptr;
  save_ok(save_args(p));
  EXPECT_EQ(keychain_item("proxy:p1"), std::nullopt) << "removed proxy";
  EXPECT_EQ(keychain_item("jump:p1"), std::nullopt) << "removed jump host";
}

// The save reports an error although the profile itself is stored. A caller can't take a
// SECRET_STORE error to mean that no row was written.
TEST_F(SaveProfiles, KeychainFailureKeepsTheRowAndReportsSecretStore) {
  keychain->fail_set = true;
  auto r = save(save_args(profile_json("p1"), "pw", true));
  ASSERT_FALSE(r.has_value());
  auto ce = r.error().to_command_error();
  EXPECT_EQ(ce.code, "SECRET_STORE");
  EXPECT_EQ(ce.message, "secret store error: keychain unavailable");
  EXPECT_EQ(list_ok().size(), 1u);
}

// The tombstone left by a delete must go when a profile with that id is saved again, so that one
// id is not both present and marked as deleted.
TEST_F(SaveProfiles, SavingClearsTheTombstone) {
  save_ok(save_args(profile_json("p1")));
  ASSERT_TRUE(cmd::delete_profile(state, "p1").has_value());
  EXPECT_EQ(store::list_tombstones(*state.store)->size(), 1u);
  save_ok(save_args(profile_json("p1")));
  EXPECT_EQ(store::list_tombstones(*state.store)->size(), 0u);
}

// Arguments are read from the text the page sent, before the handler runs: a key given twice is
// refused, whatever value came last.
TEST_F(SaveProfiles, UnreadableArgumentsAreRefusedBeforeTheHandlerRuns) {
  // The serialized profile is put into the argument texts, and its length enters the expected
  // columns.
  const std::string p = profile_json("p1").dump();
  // The columns add up from the pieces of text. `{"req":{` is 8 characters and `"profile":` is 10,
  // with 1 more for the comma or brace after the profile, giving 8 + 11. A repeated "profile" key
  // adds 9 and ends at its closing quote. For the repeated "req" the closing brace adds 1 and the
  // key 5. In the last case the text simply ends after the brace that closes the request, at 8 +
  // 11 plus the profile.
  const struct {
    std::string args;
    std::string text;
  } cases[] = {
      {"{}", "command save_profile missing required key req"},
      {R"({"req":{}})", "invalid args `req` for command `save_profile`: missing field `profile` at line 1 column 9"},
      {R"({"req":{"profile":1}})",
       "invalid args `req` for command `save_profile`: invalid type: integer `1`, expected struct Profile at line 1 "
       "column 19"},
      {R"({"req":{"profile":)" + p + R"(,"profile":)" + p + "}}",
       "invalid args `req` for command `save_profile`: duplicate field `profile` at line 1 column " +
           std::to_string(8 + 11 + p.size() + 9)},
      {R"({"req":{"profile":)" + p + R"(},"req":{"profile":)" + p + "}}",
       "invalid args `req` for command `save_profile`: duplicate field `req` at line 1 column " +
           std::to_string(8 + 11 + p.size() + 1 + 5)},
      {R"({"req":{"profile":)" + p + "}", "invalid args for command `save_profile`: EOF while parsing an object at line 1 column " +
           std::to_string(8 + 11 + p.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = call("save_profile", c.args);
    EXPECT_FALSE(a.ok);
    // The answer to unreadable arguments is a bare string, not an object with a code and a
    // message.
    EXPECT_EQ(a.value, c.text);
  }
  // No case may have got as far as the keychain or the store, including those that contain a
  // complete valid profile.
  EXPECT_EQ(keychain->set_calls + keychain->remove_calls, 0);
  EXPECT_EQ(list_ok().size(), 0u);
}

using ListProfiles = ProfilesFixture;

TEST_F(ListProfiles, NameOrderAndKeychainFailureReadsAsNoSecret) {
  // Saved with "b" first, so the order of saving can't pass for the order by name.
  for (const char* name : {"b", "A", "a"}) save_ok(save_args(profile_json(std::string("id-") + name, name), "pw", true));
  Json list = list_ok();
  ASSERT_EQ(list.size(), 3u);
  // "A" and "a" may come in either order, as case does not count in sorting. A set compares the
  // two without fixing which is first.
  std::set<std::string> first_two{list[0]["name"], list[1]["name"]};
  EXPECT_EQ(first_two, (std::set<std::string>{"A", "a"}));
  EXPECT_EQ(list[2]["name"], "b");
  EXPECT_EQ(list[0]["has_secret"], true);
  // "has_secret" comes last, after the 21 members of the record.
  EXPECT_EQ(std::prev(list[0].end()).key(), "has_secret");

  // A keychain that can't be read must not make the list fail: the profiles still come, each
  // marked as having no secret.
  keychain->fail_get = true;
  list = list_ok();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& p : list) EXPECT_EQ(p["has_secret"], false);
}

// One unreadable row fails the whole list instead of being skipped, whereas an empty store gives
// an empty array.
TEST_F(ListProfiles, EmptyStoreAndUnreadableRow) {
  EXPECT_EQ(list_ok(), Json::array());
  // Writes the row directly with JSON that breaks off after the first key, which saving a profile
  // could not produce.
  ASSERT_TRUE(store::upsert_profile_json(*state.store, "bad", "Bad", "{\"id\":", 1).has_value());
  auto r = cmd::list_profiles(state);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_command_error().code, "INTERNAL_DB");
}

// Profiles are read from their `data` column alone: a row whose other columns hold what another
// tool or a damaged file left there still lists, duplicates and deletes.
TEST_F(ListProfiles, RowsWithOddOtherColumnsStillListDuplicateAndDelete) {
  const std::string data = profile_json("odd", "Odd").dump();
  // SQLite lets a column hold a value of another type, so the row gets a blob as its name, a text
  // as its creation time and a fraction as its update time. The bound `data` is the one sound
  // column besides the id.
  auto inserted = state.store->with_conn([&](jyr_core::store::Connection& c) {
    return c.execute("INSERT INTO profiles(id, name, data, created_at, updated_at) VALUES ('odd', x'00ff', ?1, 'yesterday', 1.5)",
                     data);
  });
  ASSERT_TRUE(inserted) << inserted.error().display();
  Json list = list_ok();
  ASSERT_EQ(list.size(), 1u);
  // The name comes from the JSON; the blob in the name column plays no part.
  EXPECT_EQ(list[0]["name"], "Odd");
  auto copy = cmd::duplicate_profile(state, "odd");
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ((*copy)["name"], "Odd (copy)");
  auto deleted = cmd::delete_profile(state, "odd");
  ASSERT_TRUE(deleted) << deleted.error().display();
  // The copy is what remains, which shows that the delete hit the odd row alone.
  ASSERT_EQ(list_ok().size(), 1u);
  EXPECT_EQ(list_ok()[0]["name"], "Odd (copy)");
}

using DeleteProfiles = ProfilesFixture;

TEST_F(DeleteProfiles, RemovesSecretsRowAndRecordsTombstone) {
  Json p = profile_json("p1");
  p["proxy"] = {{"kind", "http"}, {"host", "proxy.local"}, {"port", 3128}, {"username", "pu"}};
  save_ok(save_args(p, "pw", true, "proxy-pw"));
  // Set behind the command's back: this profile has no jump host. Deleting must clear the three
  // keys without asking which of them the profile would use.
  ASSERT_TRUE(keychain->set("jump:p1", "jump-pw").has_value());
  // The session map needs its own check, because a password can be there as well as in the
  // keychain.
  state.secrets->session_set("profile:p1", "session-pw");

  auto r = cmd::delete_profile(state, "p1");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Success is answered with null, not with the deleted record.
  EXPECT_EQ(*r, Json(nullptr));
  for (const char* key : {"profile:p1", "proxy:p1", "jump:p1"}) EXPECT_EQ(keychain_item(key), std::nullopt) << key;
  EXPECT_EQ(state.secrets->session_get("profile:p1"), std::nullopt);
  EXPECT_EQ(list_ok().size(), 0u);
  auto tombs = store::list_tombstones(*state.store);
  ASSERT_EQ(tombs->size(), 1u);
  EXPECT_EQ((*tombs)[0].id, "p1");
}

// The id is checked before any removal is tried, so a wrong id can't cost a keychain item and
// leaves no tombstone.
TEST_F(DeleteProfiles, UnknownIdIsNotFoundAndTouchesNoKeychainItem) {
  auto r = cmd::delete_profile(state, "nope");
  ASSERT_FALSE(r.has_value());
  auto ce = r.error().to_command_error();
  EXPECT_EQ(ce.code, "PATH_NOT_FOUND");
  EXPECT_EQ(ce.message, "not found: profile nope");
  EXPECT_EQ(keychain->remove_calls, 0);
  EXPECT_EQ(store::list_tombstones(*state.store)->size(), 0u);
}

TEST_F(DeleteProfiles, ProfileWithoutSecretsAndUnreadableRowCanBeDeleted) {
  save_ok(save_args(profile_json("plain")));
  // Having no keychain items to remove is not an error.
  EXPECT_TRUE(cmd::delete_profile(state, "plain").has_value());

  ASSERT_TRUE(store::upsert_profile_json(*state.store, "bad", "Bad", "{\"id\":", 1).has_value());
  // Deleting goes by the id and must not need the record to parse; otherwise a damaged row could
  // never be removed and the list would keep failing.
  auto r = cmd::delete_profile(state, "bad");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(list_ok().size(), 0u) << "the unreadable row is gone, so the list reads again";
}

// Secrets are removed before the row. When that fails the profile stays listed, so the delete can
// be tried again. The failure counts even for this profile, which was saved without a secret.
TEST_F(DeleteProfiles, KeychainFailureLeavesTheRow) {
  save_ok(save_args(profile_json("p1")));
  keychain->fail_remove = true;
  auto r = cmd::delete_profile(state, "p1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_command_error().code, "SECRET_STORE");
  EXPECT_EQ(list_ok().size(), 1u);
}

using DuplicateProfiles = ProfilesFixture;

TEST_F(DuplicateProfiles, CopyHasNewIdNameSuffixAndNoSecret) {
  Json p = profile_json("p1", "Site");
  p["notes"] = "n";
  p["favorite"] = true;
  save_ok(save_args(p, "pw", true));
  auto copy = cmd::duplicate_profile(state, "p1");
  ASSERT_TRUE(copy.has_value()) << copy.error().display();
  EXPECT_TRUE(is_uuid_v4((*copy)["id"]));
  EXPECT_EQ((*copy)["name"], "Site (copy)");
  EXPECT_EQ((*copy)["notes"], "n");
  EXPECT_EQ((*copy)["favorite"], true);
  // The suffix is added to whatever name the source has, so a copy of a copy carries it twice.
  auto copy2 = cmd::duplicate_profile(state, (*copy)["id"]);
  ASSERT_TRUE(copy2.has_value());
  EXPECT_EQ((*copy2)["name"], "Site (copy) (copy)");

  Json list = list_ok();
  ASSERT_EQ(list.size(), 3u);
  // The right side is true for "p1" alone: the original keeps its secret and neither copy has one.
  for (const auto& e : list) EXPECT_EQ(e["has_secret"], e["id"] == "p1") << e.dump();

  auto missing = cmd::duplicate_profile(state, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_command_error().code, "PATH_NOT_FOUND");
}

}  // namespace

namespace {

using profiles_test::ProfilesFixture;
namespace cmd2 = jyr_transfer_lib::commands;

// Decodes from a parsed value, where the fixture's `save` decodes from text. The messages expected
// below therefore carry no line or column.
jyr_core::Result<cmd2::SaveProfile> read_request(const Json& value) {
  auto r = jyr_core::json::decode_value<cmd2::SaveProfile>(value);
  if (!r) return jyr_core::fail(jyr_core::CoreError::invalid(r.error().text()));
  return std::move(*r);
}

// A request may be an object with named members or an array in the order profile, secret,
// remember, proxy secret, jump secret.
TEST(SaveProfileRequest, ObjectAndArrayForms) {
  Json profile = ProfilesFixture::profile_json("p1");
  // The members come in another order and "other" is unknown; neither may matter. A null secret
  // and a missing proxy secret both read as no value.
  auto obj = read_request(
      Json{{"jump_secret", "j"}, {"profile", profile}, {"remember", true}, {"secret", nullptr}, {"other", 1}});
  ASSERT_TRUE(obj.has_value()) << obj.error().display();
  EXPECT_EQ(obj->profile.id, "p1");
  EXPECT_EQ(obj->secret, std::nullopt);
  EXPECT_TRUE(obj->remember);
  EXPECT_EQ(obj->proxy_secret, std::nullopt);
  EXPECT_EQ(obj->jump_secret, "j");

  auto only_profile = read_request(Json{{"profile", profile}});
  ASSERT_TRUE(only_profile.has_value()) << only_profile.error().display();
  EXPECT_FALSE(only_profile->remember);

  // In the array form the profile and the secret must be there, and what follows may be left off.
  // One element is refused below, and so are six.
  auto two = read_request(Json::array({profile, "pw"}));
  ASSERT_TRUE(two.has_value()) << two.error().display();
  EXPECT_EQ(two->secret, "pw");
  EXPECT_FALSE(two->remember);
  EXPECT_EQ(two->jump_secret, std::nullopt);

  struct Bad {
    Json value;
    const char* message;
  } bad[] = {
      {Json::object(), "missing field `profile`"},
      {Json::array({profile}), "invalid length 1, expected struct SaveProfile with 5 elements"},
      {Json::array({profile, nullptr, false, nullptr, nullptr, 1}), "invalid length 6, expected fewer elements in array"},
      {Json{{"profile", profile}, {"remember", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"profile", profile}, {"secret", 5}}, "invalid type: integer `5`, expected a string"},
  };
  // The whole error is compared, so both its kind and its text must match.
  for (const auto& b : bad) {
    auto r = read_request(b.value);
    ASSERT_FALSE(r.has_value()) << b.value.dump();
    EXPECT_EQ(r.error(), jyr_core::CoreError::invalid(b.message)) << b.value.dump();
  }
}

}  // namespace

namespace {

using profiles_test::ProfilesFixture;

// A secret far beyond any password would make the session bus drop the connection, and GLib end
// the process with it: it is refused before the row or any keychain item is touched.
TEST_F(ProfilesFixture, HugeSecretsAreRefusedBeforeAnythingIsStored) {
  // One byte over the limit, the smallest size that must be refused.
  const std::string huge(jyr_core::kMaxSecretBytes + 1, 'x');
  struct Case {
    const char* what;
    Json args;
  } cases[] = {
      {"site secret", save_args(profile_json("p1"), huge, true)},
      {"site secret for this run", save_args(profile_json("p1"), huge, false)},
      {"proxy secret", save_args(profile_json("p1"), nullptr, false, huge)},
      {"jump secret", save_args(profile_json("p1"), nullptr, false, nullptr, huge)},
  };
  // The cases cover each way a secret comes in, including the session password, which would not
  // touch the keychain at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = save(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), jyr_core::CoreError::invalid("a secret may hold at most 65536 bytes"));
  }
  EXPECT_EQ(keychain->set_calls + keychain->remove_calls, 0);
  EXPECT_EQ(list_ok().size(), 0u);
  // Guards the second case: a refused password for this run must not linger in the session map
  // either.
  EXPECT_EQ(state.secrets->session_get("profile:p1"), std::nullopt);

  // Exactly the limit is still accepted and stored at full length, so the bound is inclusive.
  save_ok(save_args(profile_json("p1"), std::string(jyr_core::kMaxSecretBytes, 'x'), true));
  EXPECT_EQ(keychain_item("profile:p1")->size(), jyr_core::kMaxSecretBytes);
}

}  // namespace
