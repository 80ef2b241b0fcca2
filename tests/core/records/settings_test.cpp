#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/records/settings.hpp"

using namespace jyr_core;
using ::testing::HasSubstr;

namespace {

constexpr const char* kDefaultText =
    R"({"maxConcurrent":10,"maxPerServer":6,"maxAttempts":5,"defaultConflictPolicy":"ask","verifyByDefault":false,)"
    R"("showHidden":false,"connectTimeoutSecs":20,"theme":"system","aiConnections":[],"aiActive":null,)"
    R"("hoverPreview":true,"autoUpdate":true,"updateUrl":null,"limitsVersion":1,"uploadLimitKbps":0,)"
    R"("downloadLimitKbps":0,"limitSchedule":null,"notify":true,"watches":[],"siteSync":null,"orgServerUrl":null,)"
    R"("remoteAccess":{"enabled":false,"folders":[]}})";

Settings full_settings() {
  Settings s;
  s.max_concurrent = 100;
  s.max_per_server = 1;
  s.max_attempts = 4294967295u;
  s.default_conflict_policy = ConflictPolicy::OverwriteIfNewer;
  s.verify_by_default = true;
  s.show_hidden = true;
  s.connect_timeout_secs = 18446744073709551615ull;
  s.theme = Theme::Dark;
  s.ai_connections = {{"a1", "Claude", AiProvider::Anthropic, "https://api.example.com", "model-x"},
                      {"a2", "Lokal", AiProvider::OpenaiCompatible, "http://127.0.0.1:11434/v1", "llama"}};
  s.ai_active = "a2";
  s.hover_preview = false;
  s.auto_update = false;
  s.update_url = "https://updates.example.com/manifest.json";
  s.limits_version = 1;
  s.upload_limit_kbps = 512;
  s.download_limit_kbps = 2048;
  s.limit_schedule = LimitSchedule{22, 6};
  s.notify = false;
  s.watches = {{"w1", "/home/zoë/Sites", "p-1", "/var/www", false, {"*.swp", "node_modules"}}};
  s.site_sync = SiteSyncConfig{"p-2", "/sync/sites.jyrsync", true, -1};
  s.org_server_url = "https://org.example.com";
  s.remote_access = RemoteAccess{true, {{"Docs", "/home/zoë/Docs", true}, {"Media", "/srv/media", false}}};
  return s;
}

}  // namespace

TEST(SettingsRecord, DefaultRecordIsWrittenWithEveryKeyInOrder) {
  const std::string text = write_settings(Settings::defaults());
  EXPECT_EQ(text, kDefaultText);
  auto read = read_settings(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, Settings::defaults());
}

TEST(SettingsRecord, FullRecordRoundTripsByteForByte) {
  const std::string text = write_settings(full_settings());
  auto read = read_settings(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, full_settings());
  EXPECT_EQ(write_settings(*read), text);
  EXPECT_THAT(text, HasSubstr(R"("limitSchedule":{"fromHour":22,"toHour":6})"));
  EXPECT_THAT(text, HasSubstr(R"("siteSync":{"profileId":"p-2","path":"/sync/sites.jyrsync","includePasswords":true,"lastSync":-1})"));
  EXPECT_THAT(text, HasSubstr(R"({"id":"w1","localPath":"/home/zoë/Sites","profileId":"p-1","remotePath":"/var/www","enabled":false,"exclude":["*.swp","node_modules"]})"));
  EXPECT_THAT(text, HasSubstr(R"({"id":"a2","name":"Lokal","provider":"openai_compatible","baseUrl":"http://127.0.0.1:11434/v1","model":"llama"})"));
  EXPECT_THAT(text, HasSubstr(R"("remoteAccess":{"enabled":true,"folders":[{"name":"Docs","path":"/home/zoë/Docs","readOnly":true},)"));
  auto from_value = read_settings_value(Json::parse(text));
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, full_settings());
}

TEST(SettingsRecord, EmptyObjectGivesEveryMissingValue) {
  auto read = read_settings(std::string_view("{}"));
  ASSERT_TRUE(read) << read.error().text();
  Settings expected;  // the values of missing keys
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->limits_version, 0u);
  EXPECT_EQ(read->max_concurrent, 10u);
  EXPECT_EQ(read->max_per_server, 6u);
  EXPECT_EQ(read->max_attempts, 5u);
  EXPECT_EQ(read->connect_timeout_secs, 20u);
  EXPECT_TRUE(read->hover_preview);
  EXPECT_TRUE(read->auto_update);
  EXPECT_TRUE(read->notify);
  EXPECT_EQ(read->theme, Theme::System);
  EXPECT_EQ(read->default_conflict_policy, ConflictPolicy::Ask);
  EXPECT_EQ(read->remote_access, RemoteAccess{});
}

TEST(SettingsRecord, PartsTakeTheirDefaults) {
  auto read = read_settings(std::string_view(
      R"({"watches":[{"id":"w","localPath":"/l","profileId":"p","remotePath":"/r"}],)"
      R"("siteSync":{"profileId":"p","path":"/s"},"remoteAccess":{},)"
      R"("aiActive":null,"limitSchedule":{"toHour":6,"fromHour":22}})"));
  ASSERT_TRUE(read) << read.error().text();
  ASSERT_EQ(read->watches.size(), 1u);
  EXPECT_TRUE(read->watches[0].enabled);
  EXPECT_TRUE(read->watches[0].exclude.empty());
  EXPECT_EQ(read->site_sync, (SiteSyncConfig{"p", "/s", false, std::nullopt}));
  EXPECT_EQ(read->remote_access, RemoteAccess{});
  EXPECT_EQ(read->ai_active, std::nullopt);
  EXPECT_EQ(read->limit_schedule, (LimitSchedule{22, 6}));

  auto folder = read_settings(std::string_view(R"({"remoteAccess":{"folders":[{"path":"/p","name":"n"}]}})"));
  ASSERT_TRUE(folder) << folder.error().text();
  EXPECT_EQ(folder->remote_access.folders, (std::vector<SharedFolder>{{"n", "/p", false}}));
}

TEST(SettingsRecord, UnknownKeysAreSkippedAtEveryLevel) {
  auto plain = read_settings(std::string_view(
      R"({"theme":"light","watches":[{"id":"w","localPath":"/l","profileId":"p","remotePath":"/r"}],)"
      R"("remoteAccess":{"enabled":true,"folders":[{"name":"n","path":"/p"}]}})"));
  auto extra = read_settings(std::string_view(
      R"({"later":{"x":[1,{"y":null}]},"theme":"light","watches":[{"id":"w","new":true,"localPath":"/l","profileId":"p","remotePath":"/r"}],)"
      R"("remoteAccess":{"enabled":true,"more":"x","folders":[{"name":"n","path":"/p","z":-1.5e3}]}})"));
  ASSERT_TRUE(plain) << plain.error().text();
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(*plain, *extra);
}

TEST(SettingsRecord, StrictReadingRefusesTheWholeRecord) {
  struct Case {
    const char* text;
    const char* message;  // a part of the reader's text
  };
  const Case cases[] = {
      {R"({"theme":"blue"})", "unknown variant `blue`"},
      {R"({"theme":null})", "line 1 column 10"},
      {R"({"defaultConflictPolicy":"Ask"})", "unknown variant `Ask`"},
      {R"({"aiConnections":[{"id":"a","name":"n","provider":"openai","baseUrl":"u","model":"m"}]})", "unknown variant `openai`"},
      {R"({"aiConnections":[{"id":"a","name":"n","provider":"anthropic","baseUrl":"u"}]})", "missing field `model`"},
      {R"({"watches":[{"id":"w","localPath":"/l","profileId":"p"}]})", "missing field `remotePath`"},
      {R"({"watches":[{"id":"w","profileId":"p","remotePath":"/r"}]})", "missing field `localPath`"},
      {R"({"siteSync":{"path":"/s"}})", "missing field `profileId`"},
      {R"({"limitSchedule":{"fromHour":1}})", "missing field `toHour`"},
      {R"({"remoteAccess":{"folders":[{"name":"n"}]}})", "missing field `path`"},
      {R"({"maxConcurrent":-1})", "-1"},
      {R"({"maxAttempts":4294967296})", "4294967296"},
      {R"({"limitSchedule":{"fromHour":256,"toHour":0}})", "256"},
      {R"({"maxConcurrent":null})", "invalid type: null, expected u64"},
      {R"({"notify":1})", "expected a boolean"},
      {R"({"watches":{}})", "expected a sequence"},
      {R"({"remoteAccess":null})", "expected struct RemoteAccess"},
      {R"({"theme":"dark","theme":"light"})", "duplicate field `theme`"},
      {R"({"remoteAccess":{"enabled":true,"enabled":false}})", "duplicate field `enabled`"},
      {R"({} x)", "line 1"},
      {R"({"maxConcurrent":1)", "line 1"},
      {R"("settings")", "struct Settings"},
  };
  for (const auto& c : cases) {
    auto read = read_settings(std::string_view(c.text));
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().is(CoreError::Kind::Database));
    EXPECT_THAT(read.error().text(), HasSubstr(c.message)) << c.text;
  }
}

TEST(SettingsRecord, ArrayFormGivesValuesByPositionWithDefaultsAtTheEnd) {
  auto read = read_settings(std::string_view(R"([12,3,7,"skip",true])"));
  ASSERT_TRUE(read) << read.error().text();
  Settings expected;
  expected.max_concurrent = 12;
  expected.max_per_server = 3;
  expected.max_attempts = 7;
  expected.default_conflict_policy = ConflictPolicy::Skip;
  expected.verify_by_default = true;
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read_settings(write_settings(expected)), expected);  // written back as an object
  EXPECT_FALSE(read_settings(std::string_view(R"([12,3,"x"])")));
}

TEST(SettingsRecord, EnumObjectFormReadsLikeThePlainText) {
  auto read = read_settings(std::string_view(R"({"theme":{"dark":null},"defaultConflictPolicy":{"skip":null}})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->theme, Theme::Dark);
  EXPECT_EQ(read->default_conflict_policy, ConflictPolicy::Skip);
}

TEST(SettingsRecord, WatchRulesCompareMemberByMember) {
  const WatchRule base{"w", "/l", "p", "/r", true, {"a", "b"}};
  EXPECT_EQ(base, base);
  for (auto change : std::vector<void (*)(WatchRule&)>{
           [](WatchRule& r) { r.id = "x"; }, [](WatchRule& r) { r.local_path = "/L"; },
           [](WatchRule& r) { r.profile_id = "q"; }, [](WatchRule& r) { r.remote_path = "/r/"; },
           [](WatchRule& r) { r.enabled = false; }, [](WatchRule& r) { r.exclude = {"a"}; },
           [](WatchRule& r) { r.exclude = {"b", "a"}; }}) {
    WatchRule other = base;
    change(other);
    EXPECT_NE(base, other);
  }
}
