#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/profile.hpp"

namespace {

using namespace jyr_core;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* kMinimal =
    R"({"id":"p1","name":"Site","protocol":"sftp","host":"example.com","port":22,"username":"bob","auth":{"type":"password"}})";

Profile full() {
  Profile p;
  p.id = "p1";
  p.name = "Site \"quoted\" \\ ü\n";
  p.folder = "Work";
  p.protocol = Protocol::FtpsImplicit;
  p.host = "example.com";
  p.port = 990;
  p.username = "bob";
  p.auth = auth_mode::KeyFile{"/home/bob/.ssh/id"};
  p.remote_path = "/srv";
  p.local_path = "/home/bob";
  p.passive_mode = false;
  p.favorite = true;
  p.notes = "n\u0001";
  p.web_url = "https://example.com";
  p.web_root = "/srv/www";
  p.proxy = ProxyConfig{ProxyKind::Http, "proxy.local", 3128, std::nullopt};
  p.jump = JumpHost{"jump.local", 2222, "jim", auth_mode::Agent{}};
  p.region = "eu-west-1";
  p.managed = true;
  p.keep_deleted_days = 4294967295u;
  p.versions_path = "/srv/.versions";
  return p;
}

TEST(ProfileJson, RoundTripThroughBothReaders) {
  for (const Profile& p : {full(), *Profile::parse_json(kMinimal)}) {
    std::string text = p.serialize_json();
    auto back = Profile::parse_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_EQ(*back, p);
    auto from_value = Profile::from_json_value(p.to_json());
    ASSERT_TRUE(from_value.has_value()) << from_value.error().display();
    EXPECT_EQ(*from_value, p);
  }
}

TEST(ProfileJson, WrittenForm) {
  Profile p = *Profile::parse_json(kMinimal);
  EXPECT_EQ(p.serialize_json(),
            R"({"id":"p1","name":"Site","folder":null,"protocol":"sftp","host":"example.com","port":22,)"
            R"("username":"bob","auth":{"type":"password"},"remote_path":null,"local_path":null,"passive_mode":null,)"
            R"("favorite":false,"notes":null,"web_url":null,"web_root":null,"proxy":null,"jump":null,"region":null,)"
            R"("managed":false,"keep_deleted_days":0,"versions_path":null})");
  std::string f = full().serialize_json();
  EXPECT_THAT(f, HasSubstr(R"("auth":{"type":"key_file","path":"/home/bob/.ssh/id"})"));
  EXPECT_THAT(f, HasSubstr(R"("proxy":{"kind":"http","host":"proxy.local","port":3128,"username":null})"));
  EXPECT_THAT(f, HasSubstr(R"("jump":{"host":"jump.local","port":2222,"username":"jim","auth":{"type":"agent"}})"));
  EXPECT_THAT(f, HasSubstr(R"("name":"Site \"quoted\" \\ ü\n")"));
  EXPECT_THAT(f, HasSubstr(R"("notes":"n\u0001")"));
}

TEST(ProfileJson, DefaultsOfTheOptionalMembers) {
  auto p = Profile::parse_json(kMinimal);
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_FALSE(p->favorite);
  EXPECT_FALSE(p->managed);
  EXPECT_EQ(p->keep_deleted_days, 0u);
  EXPECT_FALSE(p->folder || p->remote_path || p->local_path || p->passive_mode || p->notes || p->web_url ||
               p->web_root || p->proxy || p->jump || p->region || p->versions_path);
}

// Reads kMinimal with one member changed (a null value removes it), added or the text edited.
Result<Profile> read_with(const std::string& key, const Json& value) {
  Json j = Json::parse(kMinimal);
  if (value.is_discarded())
    j.erase(key);
  else
    j[key] = value;
  return Profile::parse_json(j.dump());
}

const Json kRemove = Json(Json::value_t::discarded);

TEST(ProfileJson, AcceptedVariations) {
  struct Case {
    const char* key;
    Json value;
  } cases[] = {
      {"passive_mode", nullptr},
      {"passive_mode", true},
      {"folder", nullptr},
      {"favorite", kRemove},
      {"has_secret", true},           // the list reply's extra member
      {"Name", "ignored"},             // keys are case-sensitive
      {"port", 0},                     // validation refuses it, reading does not
      {"protocol", {{"webdavs", nullptr}}},
      {"auth", {{"path", "/x"}, {"type", "password"}}},
      {"auth", {{"path", "/k"}, {"extra", 1}, {"type", "key_file"}}},
      {"proxy", {{"kind", "socks5"}, {"host", "h"}, {"port", 1}}},
      {"keep_deleted_days", 4294967295u},
  };
  for (const auto& c : cases) {
    auto r = read_with(c.key, c.value);
    EXPECT_TRUE(r.has_value()) << c.key << "=" << c.value.dump() << ": " << (r ? "" : r.error().display());
  }
  EXPECT_EQ(read_with("auth", {{"path", "/x"}, {"type", "password"}})->auth, AuthMode(auth_mode::Password{}));
  EXPECT_EQ(read_with("protocol", {{"webdavs", nullptr}})->protocol, Protocol::Webdavs);
  EXPECT_EQ(read_with("passive_mode", true)->passive_mode, std::optional<bool>(true));
  EXPECT_EQ(Profile::parse_json(std::string(kMinimal) + " \n\t\r ")->id, "p1");
}

TEST(ProfileJson, StrictReadingErrors) {
  struct Case {
    const char* key;
    Json value;
    const char* message;  // the reader's message, before its position
  } cases[] = {
      {"host", kRemove, "missing field `host`"},
      {"id", kRemove, "missing field `id`"},
      {"favorite", nullptr, "invalid type: null, expected a boolean"},
      {"managed", nullptr, "invalid type: null, expected a boolean"},
      {"keep_deleted_days", nullptr, "invalid type: null, expected u32"},
      {"keep_deleted_days", 4294967296u, "invalid value: integer `4294967296`, expected u32"},
      {"port", 65536, "invalid value: integer `65536`, expected u16"},
      {"port", -1, "invalid value: integer `-1`, expected u16"},
      {"port", 22.5, "invalid type: floating point `22.5`, expected u16"},
      {"name", 5, "invalid type: integer `5`, expected a string"},
      {"protocol", "SFTP",
       "unknown variant `SFTP`, expected one of `sftp`, `ftp`, `ftps`, `ftps_implicit`, `s3`, `webdavs`, `webdav`, "
       "`device`"},
      {"auth", {{"type", "key_file"}}, "missing field `path`"},
      {"auth", {{"path", "/k"}}, "missing field `type`"},
      {"auth", {{"type", "token"}},
       "unknown variant `token`, expected one of `password`, `key_file`, `ask`, `anonymous`, `agent`"},
      {"jump", {{"host", "j"}, {"port", 22}, {"auth", {{"type", "agent"}}}}, "missing field `username`"},
      {"proxy", {{"kind", "socks4"}, {"host", "h"}, {"port", 1}}, "unknown variant `socks4`, expected `socks5` or `http`"},
  };
  for (const auto& c : cases) {
    auto r = read_with(c.key, c.value);
    ASSERT_FALSE(r.has_value()) << c.key << "=" << c.value.dump();
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Database);
    EXPECT_THAT(r.error().text(), StartsWith(std::string(c.message) + " at line 1 column ")) << c.key;
    // The value reader gives the same message without a position.
    Json j = Json::parse(kMinimal);
    if (c.value.is_discarded())
      j.erase(c.key);
    else
      j[c.key] = c.value;
    auto v = Profile::from_json_value(j);
    ASSERT_FALSE(v.has_value()) << c.key;
    EXPECT_EQ(v.error().text(), c.message);
  }
}

TEST(ProfileJson, TextLevelErrors) {
  // A key given twice.
  auto dup = Profile::parse_json(R"({"id":"a","id":"b","name":"n"})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().text(), StartsWith("duplicate field `id` at line 1 column "));
  // Anything after the value.
  EXPECT_FALSE(Profile::parse_json(std::string(kMinimal) + " {}").has_value());
  EXPECT_FALSE(Profile::parse_json(std::string(kMinimal) + "x").has_value());
  // A row cut off: the message names line 1 and the column of the end.
  std::string cut = std::string(kMinimal).substr(0, 40);
  auto r = Profile::parse_json(cut);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr(" at line 1 column 40"));
  EXPECT_EQ(r.error().to_command_error().code, "INTERNAL_DB");
  // The missing key's position on the second line of a multi-line text.
  auto two = Profile::parse_json("{\"id\":\"p1\",\n\"name\":\"x\"}");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().text(), "missing field `protocol` at line 2 column 11");
}

TEST(ProfileJson, ArrayForm) {
  auto eight = Profile::parse_json(R"(["p1","Site",null,"sftp","h",22,"bob",{"type":"ask"}])");
  ASSERT_TRUE(eight.has_value()) << eight.error().display();
  EXPECT_EQ(eight->auth, AuthMode(auth_mode::Ask{}));
  EXPECT_FALSE(eight->favorite);
  auto seven = Profile::parse_json(R"(["p1","Site",null,"sftp","h",22,"bob"])");
  ASSERT_FALSE(seven.has_value());
  EXPECT_THAT(seven.error().text(), StartsWith("invalid length 7, expected struct Profile with 21 elements"));
  Json arr = Json::parse(full().serialize_json());
  Json values = Json::array();
  for (auto& [k, v] : arr.items()) values.push_back(v);
  auto all = Profile::from_json_value(values);
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_EQ(*all, full());
  values.push_back(1);
  EXPECT_FALSE(Profile::from_json_value(values).has_value()) << "more than 21 values";
}

}  // namespace
