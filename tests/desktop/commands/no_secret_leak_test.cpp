/*
 * Drives the profile commands with eight known secret texts while logging at trace level, then
 * searches the bytes they left behind for each text. Saving, listing, duplicating, exporting,
 * importing and deleting run between installing the sinks and restoring the previous logging. What
 * they produced is then gathered as pairs of a place name and its bytes. Two positive checks on
 * the log come before the search, because an empty log would pass it without proving anything.
 */
#include <filesystem>

#include "core/log/filter.hpp"
#include "core/log/logger.hpp"
#include "core/log/sinks.hpp"
#include "core/log/store.hpp"
#include "profiles_fixture.hpp"

namespace {

using namespace profiles_test;
namespace cmd = jyr_transfer_lib::commands;
namespace fs = std::filesystem;
namespace log = jyr_core::log;

class NoSecretLeaks : public ProfilesFixture {};

// Every secret a user gives the site manager stays in the secret store: none reaches the database
// file (with its write-ahead log), an export file, a reply or the log.
TEST_F(NoSecretLeaks, SecretsReachNeitherDatabaseNorExportNorLog) {
  // The passwords the user types, and those that site-manager exports carry (plain and base64).
  const std::vector<std::string> secrets = {"Kp9-remembered-site-pw", "Zq4-session-only-pw", "Xr2-proxy-pw",
                                            "Wm7-jump-pw",            "s3cr3t-sftp-pass",    "czNjcjN0LXNmdHAtcGFzcw",
                                            "plain-old-secret",       "another-old-secret"};
  // One sink keeps records in memory and the other writes the log file, so both forms of the log
  // are searched later.
  auto capture = std::make_shared<log::CaptureSink>();
  auto log_store = std::make_shared<log::LogStore>();
  log_store->set_file(log::LogFile::open_append(dir / "logs" / "jyr-transfer.log"));
  auto previous = log::install(*log::Filter::parse("trace"), {capture, log_store});

  std::vector<Json> replies;
  Json p = profile_json("", "Remembered");
  p["proxy"] = {{"kind", "socks5"}, {"host", "proxy.local"}, {"port", 1080}, {"username", "pu"}};
  p["jump"] = {{"host", "jump.local"}, {"port", 22}, {"username", "ju"}, {"auth", {{"type", "password"}}}};
  replies.push_back(save_ok(save_args(p, secrets[0], true, secrets[2], secrets[3])));
  Json q = profile_json("", "Session only");
  // With `remember` false this password goes to the session map instead of the keychain.
  replies.push_back(save_ok(save_args(q, secrets[1], false)));
  replies.push_back(list_ok());
  auto copy = cmd::duplicate_profile(state, replies[0]["id"]);
  ASSERT_TRUE(copy.has_value());
  replies.push_back(*copy);
  const fs::path exported = dir / "sites.json";
  ASSERT_TRUE(cmd::export_profiles(state, exported.string()).has_value());
  ASSERT_TRUE(cmd::import_profiles(state, exported.string()).has_value());
  const std::string fixtures = std::string(JYR_SOURCE_DIR) + "/tests/desktop/import/";
  for (const char* xml : {"sitemanager_current.xml", "sitemanager_old.xml"}) {
    auto imported = cmd::import_profiles(state, fixtures + xml);
    ASSERT_TRUE(imported.has_value()) << imported.error().display();
  }
  replies.push_back(list_ok());
  ASSERT_TRUE(cmd::delete_profile(state, replies[1]["id"]).has_value());
  log::restore(previous);

  // The secrets did go where they belong.
  EXPECT_EQ(keychain_item("profile:" + replies[0]["id"].get<std::string>()), secrets[0]);
  EXPECT_EQ(keychain_item("proxy:" + replies[0]["id"].get<std::string>()), secrets[2]);

  std::vector<std::pair<std::string, std::string>> places;
  // The store is still open here, so a write-ahead log lying beside the database is read as well.
  for (const auto& e : fs::directory_iterator(dir / "data"))
    places.emplace_back(e.path().filename().string(), jyr_test::read_file(e.path()));
  ASSERT_GE(places.size(), 1u);
  places.emplace_back("export file", jyr_test::read_file(exported));
  places.emplace_back("log file", jyr_test::read_file(dir / "logs" / "jyr-transfer.log"));
  std::string captured;
  for (const auto& r : capture->records()) captured += r.target + " " + r.message + "\n";
  places.emplace_back("captured log", captured);
  std::string all_replies;
  for (const auto& r : replies) all_replies += r.dump();
  places.emplace_back("replies", all_replies);

  EXPECT_NE(captured.find("site manager: saved profile \"Remembered\""), std::string::npos) << captured;
  // Counted from the end: replies are at size - 1, the captured log at size - 2, the log file at
  // size - 3. The three exported profiles are "Remembered", "Session only" and the copy, since the
  // imports come after the export.
  EXPECT_NE(places[places.size() - 3].second.find("site manager: exported 3 profile(s)"), std::string::npos);
  for (const auto& [where, bytes] : places)
    for (const auto& s : secrets) EXPECT_EQ(bytes.find(s), std::string::npos) << s << " found in " << where;
}

}  // namespace
