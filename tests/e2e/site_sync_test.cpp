// Site sync between two computers as the program runs them: jyr-call on two data folders, each
// with a Secret Service of its own (the keyring and keyring-b peers), both keeping their site list
// in one folder on the sshd peer. Then the program is killed (SIGKILL) at moments spread over a
// pass: the local list and the file on the site are each as before the pass or as after it.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sitesync/bundle.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/piped_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using jyr_core::sitesync::Bundle;

constexpr const char* kPassphrase = jyr_test::kKeyringSyncPassphrase;

// One of the user's computers: a data folder and the session bus of its own keyring.
struct Computer {
  fs::path data;
  std::string bus;

  std::pair<int, std::string> call(const std::string& cmd, const Json& args = Json::object()) const {
    return jyr_test::finish_process(start(cmd, args));
  }
  jyr_test::Process start(const std::string& cmd, const Json& args = Json::object()) const {
    return jyr_test::start_process({JYR_CALL_PATH, "--data-dir", data.string(), cmd, args.dump()},
                                   {{"DBUS_SESSION_BUS_ADDRESS", bus}}, {"JYR_LOG="});
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) const { return jyr_test::json_reply(call(cmd, args), cmd); }
  // A secret of this computer's keyring, as another program reads it.
  std::string keyring(const std::string& account) const {
    auto [status, out] = jyr_test::finish_process(jyr_test::start_process(
        {"secret-tool", "lookup", "service", "app.jyr.transfer", "account", account}, {{"DBUS_SESSION_BUS_ADDRESS", bus}}));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return status == 0 ? out : "";
  }
  // The names of its sites, sorted and joined by "|".
  std::string names() const {
    std::set<std::string> names;
    for (const auto& p : ok("list_profiles")) names.insert(p["name"].get<std::string>());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : "|") + n;
    return out;
  }
  std::string save(const std::string& name, const std::map<std::string, std::string>& sshd, const std::string& root,
                   const std::string& secret) const {
    Json profile = {{"id", ""},           {"name", name}, {"protocol", "sftp"}, {"host", sshd.at("SSHD_HOST")},
                    {"port", std::stoi(sshd.at("SSHD_PORT"))}, {"username", sshd.at("SSHD_USER")},
                    {"auth", {{"type", "password"}}}, {"remote_path", root}};
    auto saved = ok("save_profile", {{"req", {{"profile", profile}, {"secret", secret.empty() ? Json(nullptr) : Json(secret)},
                                              {"remember", !secret.empty()}, {"proxy_secret", nullptr}, {"jump_secret", nullptr}}}});
    return saved.value("id", "");
  }
};

class SiteSyncBetweenComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = jyr_test::peer_env("sshd");
    ASSERT_TRUE(env) << env.error();
    sshd = *env;
    for (const char* peer : {"keyring", "keyring-b"}) {
      auto k = jyr_test::peer_env(peer);
      ASSERT_TRUE(k) << k.error();
      buses.push_back(k->at("DBUS_SESSION_BUS_ADDRESS"));
    }
    folder = fs::path(sshd.at("SSHD_ROOT")) / ("sitesync-" + tmp.path().filename().string());
    fs::create_directories(folder);
    struct passwd* pw = ::getpwnam(sshd.at("SSHD_USER").c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
    file = folder / "jyr-transfer-sites.dat";
    a = Computer{tmp / "a" / "app.jyr.transfer", buses[0]};
    b = Computer{tmp / "b" / "app.jyr.transfer", buses[1]};
    for (Computer* c : {&a, &b}) set_up(*c, c == &a ? "File server (desk)" : "File server (laptop)");
  }
  void TearDown() override { fs::remove_all(folder); }

  // Trusts the server, saves a site for the folder with its password remembered, and points site
  // sync at the file with passwords included.
  void set_up(Computer& c, const std::string& site_name) {
    for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}, std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}})
      c.ok("trust_host_key", {{"host", sshd.at("SSHD_HOST")}, {"port", std::stoi(sshd.at("SSHD_PORT"))}, {"algorithm", algorithm},
                              {"fingerprint", sshd.at(key)}});
    const std::string id = c.save(site_name, sshd, folder.string(), sshd.at("SSHD_PASSWORD"));
    ASSERT_EQ(id.size(), 36u);
    Json settings = c.ok("get_settings");
    settings["siteSync"] = {{"profileId", id}, {"path", file.string()}, {"includePasswords", true}, {"lastSync", nullptr}};
    c.ok("save_settings", {{"settings", settings}});
    c.ok("site_sync_set_passphrase", {{"passphrase", kPassphrase}});
    EXPECT_EQ(c.ok("site_sync_has_passphrase"), true);
    holders.push_back(id);
  }

  std::string summary(const Json& s) {
    if (!s.is_object() || !s.contains("total")) return s.dump();
    return fmt::format("{}/{}/{}", s["added_or_updated"].get<int>(), s["removed"].get<int>(), s["total"].get<int>());
  }
  Bundle open_file() {
    const std::string bytes = jyr_test::read_file(file);
    auto b = Bundle::open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), kPassphrase);
    EXPECT_TRUE(b) << b.error().display();
    return b ? *b : Bundle{};
  }

  jyr_test::TempDir tmp{"jyr-sitesync-e2e"};
  std::map<std::string, std::string> sshd;
  std::vector<std::string> buses;
  fs::path folder, file;
  Computer a, b;
  std::vector<std::string> holders;
};

TEST_F(SiteSyncBetweenComputers, TwoComputersWithAKeyringEachShareSitesAndPasswordsThroughTheFile) {
  const std::string alpha = a.save("Alpha", sshd, "/srv/alpha", "alpha-password");
  EXPECT_EQ(summary(a.ok("site_sync_now")), "0/0/2");
  EXPECT_EQ(summary(b.ok("site_sync_now")), "2/0/3");
  EXPECT_EQ(b.names(), "Alpha|File server (desk)|File server (laptop)");
  // The password came through the sealed file into the other computer's own keyring.
  EXPECT_EQ(b.keyring("profile:" + alpha), "alpha-password");
  EXPECT_EQ(a.keyring("profile:" + alpha), "alpha-password");
  EXPECT_EQ(summary(a.ok("site_sync_now")), "1/0/3");
  EXPECT_EQ(a.names(), b.names());
  // The file holds no readable trace of the list or the passwords.
  const std::string raw = jyr_test::read_file(file);
  EXPECT_EQ(raw.find("Alpha"), std::string::npos);
  EXPECT_EQ(raw.find("alpha-password"), std::string::npos);
  EXPECT_TRUE(open_file().secrets->contains("profile:" + alpha));

  // A deletion on one computer reaches the other, with its password.
  b.ok("delete_profile", {{"id", alpha}});
  EXPECT_EQ(summary(b.ok("site_sync_now")), "0/0/2");
  EXPECT_EQ(summary(a.ok("site_sync_now")), "0/1/2");
  EXPECT_EQ(a.names(), "File server (desk)|File server (laptop)");
  EXPECT_EQ(a.keyring("profile:" + alpha), "");
  auto settings = a.ok("get_settings");
  EXPECT_TRUE(settings["siteSync"]["lastSync"].is_number()) << settings.dump();
}

TEST_F(SiteSyncBetweenComputers, AKilledPassLeavesTheListAndTheFileEachBeforeOrAfterNeverHalf) {
  // The file already holds this computer's sites; the other one then deleted Alpha and added
  // Beta, so that A's next pass changes both its list and the file.
  a.save("Alpha", sshd, "/srv/alpha", "");
  a.save("Gamma", sshd, "/srv/gamma", "");
  ASSERT_EQ(summary(a.ok("site_sync_now")), "0/0/3");
  ASSERT_EQ(summary(b.ok("site_sync_now")), "3/0/4");
  for (const auto& p : b.ok("list_profiles"))
    if (p["name"] == "Alpha") b.ok("delete_profile", {{"id", p["id"]}});
  b.save("Beta", sshd, "/srv/beta", "");
  ASSERT_EQ(summary(b.ok("site_sync_now")), "0/0/4");

  const std::string before_list = a.names();
  const std::string after_list = "Beta|File server (desk)|File server (laptop)|Gamma";
  const std::string before_file = jyr_test::read_file(file);
  const fs::path saved = tmp / "a-before";
  fs::copy(a.data, saved, fs::copy_options::recursive);
  auto put_back = [&] {
    fs::remove_all(a.data);
    fs::copy(saved, a.data, fs::copy_options::recursive);
    jyr_test::write_file(file, before_file);
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path() != file) fs::remove_all(e.path());
  };

  // How long a whole pass takes here, start-up included.
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(summary(a.ok("site_sync_now")), "2/1/4");
  const auto whole = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(a.names(), after_list);

  std::map<std::string, int> outcomes;
  for (int step = 0; step < 10; ++step) {
    put_back();
    ASSERT_EQ(a.names(), before_list);
    auto p = a.start("site_sync_now");
    std::this_thread::sleep_for(whole * step / 10);
    ::kill(p.pid, SIGKILL);
    (void)jyr_test::finish_process(p);

    const std::string list = a.names();
    EXPECT_TRUE(list == before_list || list == after_list) << "step " << step << ": " << list;
    const std::string now = jyr_test::read_file(file);
    std::string file_state = "before";
    if (now != before_file) {
      Bundle opened = open_file();  // whole and sealed, or this fails
      std::set<std::string> names;
      for (const auto& s : opened.profiles) names.insert(s.profile.name);
      EXPECT_EQ(names, (std::set<std::string>{"Beta", "File server (desk)", "File server (laptop)", "Gamma"})) << step;
      file_state = "after";
    }
    ++outcomes[fmt::format("list {}, file {}", list == before_list ? "before" : "after", file_state)];
  }
  for (const auto& [what, n] : outcomes) std::printf("killed during a pass: %s: %d times\n", what.c_str(), n);

  // After a kill the next pass completes the work.
  put_back();
  ASSERT_EQ(summary(a.ok("site_sync_now")), "2/1/4");
  EXPECT_EQ(a.names(), after_list);
}

}  // namespace
