// Drives the jyr-call harness end to end: the real start-up on a fresh data folder, the real
// dispatcher, a real SQLite file and the real Secret Service (a keyring in a private session bus).
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/piped_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kPassword = "e2e-Pa55-word-7c1";

struct CallResult {
  int status = -1;
  std::string out;
};

// The keyring's environment, written by `scripts/peers start keyring`.
std::map<std::string, std::string> keyring_env() {
  std::map<std::string, std::string> env;
  std::ifstream in(fs::path(JYR_E2E_PEERS_DIR) / "keyring.env");
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Runs a program with the keyring's bus, collecting its standard output.
CallResult run(std::vector<std::string> argv) {
  auto kenv = keyring_env();
  EXPECT_TRUE(kenv.count("DBUS_SESSION_BUS_ADDRESS")) << "keyring peer not started (scripts/peers start keyring)";
  auto [status, out] = jyr_test::finish_process(jyr_test::start_process(argv, kenv, {"JYR_LOG="}));
  return CallResult{status, std::move(out)};
}

class JyrCall : public ::testing::Test {
 protected:
  CallResult call(const std::string& cmd, const Json& args = Json::object()) {
    return run({JYR_CALL_PATH, "--data-dir", data.string(), cmd, args.dump()});
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto r = call(cmd, args);
    EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
    try {
      return Json::parse(r.out);
    } catch (const std::exception&) {
      ADD_FAILURE() << cmd << " printed no JSON: " << r.out;
      return Json();
    }
  }
  std::string keychain(const std::string& account) {
    auto r = run({"secret-tool", "lookup", "service", "app.jyr.transfer", "account", account});
    if (r.status != 0) return "";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  jyr_test::TempDir tmp{"jyr-e2e"};
  fs::path data = tmp / "app.jyr.transfer";
};

Json site(const std::string& name) {
  return Json{{"id", ""},           {"name", name}, {"folder", nullptr},   {"protocol", "sftp"},
              {"host", "example.com"}, {"port", 22}, {"username", "bob"}, {"auth", {{"type", "password"}}}};
}

Json save_req(const Json& profile, const Json& secret, bool remember) {
  return Json{{"req",
               {{"profile", profile},
                {"secret", secret},
                {"remember", remember},
                {"proxy_secret", nullptr},
                {"jump_secret", nullptr}}}};
}

}  // namespace

TEST_F(JyrCall, StartsOnTheGivenFolderAndAnswersByName) {
  auto info = ok("app_info");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["data_dir"], data.string());
  EXPECT_TRUE(fs::exists(data / "jyr-transfer.db"));
  auto log = jyr_test::read_file(data / "logs" / "jyr-transfer.log");
  EXPECT_THAT(log, testing::HasSubstr("info  jyr_transfer_lib JYR Transfer 0.3.7 starting on linux ("));

  auto unknown = call("no_such_command");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(Json::parse(unknown.out), "Command no_such_command not found");

  auto missing = call("delete_profile");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Json::parse(missing.out), "command delete_profile missing required key id");

  auto not_there = call("delete_profile", Json{{"id", "no-such-profile"}});
  EXPECT_EQ(not_there.status, 1);
  EXPECT_EQ(Json::parse(not_there.out)["code"], "PATH_NOT_FOUND");
}

TEST_F(JyrCall, ProfilesAndSettingsLiveInTheDatabaseAndTheKeyring) {
  auto saved = ok("save_profile", save_req(site("Work"), kPassword, true));
  const std::string id = saved.value("id", "");
  ASSERT_EQ(id.size(), 36u) << saved.dump();
  EXPECT_EQ(keychain("profile:" + id), kPassword);

  auto list = ok("list_profiles");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(list[0]["has_secret"], true);

  auto copy = ok("duplicate_profile", Json{{"id", id}});
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(ok("list_profiles").size(), 2u);

  auto settings = ok("get_settings");
  ASSERT_TRUE(settings.is_object());
  settings["maxConcurrent"] = 3;
  EXPECT_TRUE(ok("save_settings", Json{{"settings", settings}}).is_null());
  EXPECT_EQ(ok("get_settings")["maxConcurrent"], 3);

  const fs::path exported = tmp / "sites.json";
  ok("export_profiles", Json{{"path", exported.string()}});
  auto file = Json::parse(jyr_test::read_file(exported));
  EXPECT_EQ(file["format"], "jyr-transfer-profiles");
  EXPECT_EQ(file["profiles"].size(), 2u);

  EXPECT_TRUE(ok("delete_profile", Json{{"id", id}}).is_null());
  EXPECT_EQ(keychain("profile:" + id), "");
  EXPECT_EQ(ok("list_profiles").size(), 1u);

  // The password never reached the database, the export or the log.
  for (const auto& p : {data / "jyr-transfer.db", data / "jyr-transfer.db-wal", exported,
                        data / "logs" / "jyr-transfer.log"}) {
    if (!fs::exists(p)) continue;
    EXPECT_EQ(jyr_test::read_file(p).find(kPassword), std::string::npos) << p;
  }
}

TEST_F(JyrCall, ScriptModePrintsEveryReplyAndEventInOrder) {
  const fs::path script = tmp / "script.jsonl";
  jyr_test::write_file(script,
                       "{\"cmd\":\"list_profiles\"}\n"
                       "\n"
                       "{\"cmd\":\"save_profile\",\"args\":" + save_req(site("Scripted"), nullptr, false).dump() + "}\n"
                       "{\"cmd\":\"nope\",\"args\":{}}\n"
                       "{\"cmd\":\"get_logs\"}\n");
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Json> replies;
  std::size_t log_events = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = Json::parse(line);
    if (j.contains("event")) {
      if (j["event"] == "log") ++log_events;
    } else {
      replies.push_back(j);
    }
  }
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["cmd"], "list_profiles");
  EXPECT_EQ(replies[0]["result"], Json::array());
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(replies[1]["result"]["name"], "Scripted");
  EXPECT_EQ(replies[2]["ok"], false);
  EXPECT_EQ(replies[2]["error"], "Command nope not found");
  EXPECT_EQ(replies[3]["cmd"], "get_logs");
  EXPECT_GE(replies[3]["result"].size(), 1u);
  EXPECT_GE(log_events, 1u) << "the start-up line reaches the page as a log event";
}

TEST_F(JyrCall, ScriptLinesThatAreNoRequestAreReportedAndTheScriptGoesOn) {
  const fs::path script = tmp / "bad.jsonl";
  jyr_test::write_file(script,
                       "[1,2]\n"
                       "{\"cmd\":5}\n"
                       "{\"args\":{}}\n"
                       "not json\n"
                       "{\"cmd\":\"app_info\"}\n");
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  EXPECT_EQ(r.status, 2) << r.out;
  std::vector<Json> replies;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = Json::parse(line);
    if (!j.contains("event")) replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 5u) << r.out;
  const std::pair<int, const char*> refused[] = {
      {1, "not an object"}, {2, "\"cmd\" must be a text"}, {3, "\"cmd\" must be a text"}, {4, "not JSON"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i]["line"], refused[i].first);
    EXPECT_EQ(replies[i]["ok"], false);
    EXPECT_EQ(replies[i]["error"], refused[i].second);
  }
  EXPECT_EQ(replies[4]["cmd"], "app_info");
  EXPECT_EQ(replies[4]["ok"], true);
}

// An argument nested far beyond the reader's limit is answered with the recursion-limit error, in
// both modes; neither the harness nor the program runs out of stack on it.
TEST_F(JyrCall, DeeplyNestedArgumentsAreRefusedAndTheHarnessLives) {
  auto req = [](std::size_t depth) {
    return R"({"req":{"profile":{"id":"","name":"n","zzz":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  // One argument on the command line may hold at most 128 KiB.
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "save_profile", req(50000)});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("invalid args `req` for command `save_profile`: recursion limit exceeded at line 1"));

  const fs::path script = tmp / "deep.jsonl";
  jyr_test::write_file(script, R"({"cmd":"save_profile","args":)" + req(100000) + "}\n{\"cmd\":\"list_profiles\"}\n");
  auto s = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  EXPECT_EQ(s.status, 0) << s.out;
  std::vector<Json> replies;
  std::istringstream lines(s.out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = Json::parse(line);
    if (!j.contains("event")) replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 2u) << s.out;
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_THAT(replies[0]["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `req` for command `save_profile`: recursion limit exceeded at line 1"));
  EXPECT_EQ(replies[1]["result"], Json::array());
}
