// Site sync between two computers through one folder on the sshd peer. Each computer has a data
// folder and a keychain of its own and reaches the folder through a site profile of its own;
// passes run through the `site_sync_now` command, as the settings screen calls it.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/secrets.hpp"
#include "core/sitesync/bundle.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "core/store/settings.hpp"
#include "desktop/sitesync/sitesync.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
using jyr_core::Profile;
using jyr_core::sitesync::Bundle;
namespace store = jyr_core::store;
namespace keys = jyr_core::secret_keys;

constexpr const char* kPassphrase = "seven horses at dawn";

// A keychain in memory that lets a test look at every call as it happens.
class WatchedKeychain final : public jyr_core::SecretStore {
 public:
  std::function<void(std::string_view op, std::string_view key)> hook;
  jyr_core::Result<std::optional<std::string>> get(std::string_view key) override {
    if (hook) hook("get", key);
    return inner_.get(key);
  }
  jyr_core::Result<void> set(std::string_view key, std::string_view secret) override {
    if (hook) hook("set", key);
    return inner_.set(key, secret);
  }
  jyr_core::Result<void> remove(std::string_view key) override {
    if (hook) hook("remove", key);
    return inner_.remove(key);
  }

 private:
  jyr_core::MemorySecretStore inner_;
};

// One of the user's computers.
struct Computer {
  jyr_test::SiteSessions sites;
  WatchedKeychain* keychain = nullptr;
  std::string holder;  // its profile of the site that holds the file
  std::mutex mu;
  std::vector<std::string> events;

  Computer() {
    auto watched = std::make_unique<WatchedKeychain>();
    keychain = watched.get();
    auto secrets = std::make_shared<jyr_core::Secrets>(std::move(watched));
    sites.state().secrets = secrets;
    sites.state().connector->secrets = secrets;
    sites.host().set_sink([this](std::string_view event, const Json&) {
      std::lock_guard lk(mu);
      events.emplace_back(event);
    });
  }
  const store::Store& db() { return *sites.state().store; }

  std::size_t count(const std::string& event) {
    std::lock_guard lk(mu);
    return std::count(events.begin(), events.end(), event);
  }
  jyr_test::CommandAnswer pass() { return jyr_test::call_command(sites.app(), "site_sync_now"); }

  void sync_to(const std::string& file, bool passwords = false) {
    auto s = store::load_settings(db());
    ASSERT_TRUE(s);
    s->site_sync = jyr_core::SiteSyncConfig{holder, file, passwords, std::nullopt};
    ASSERT_TRUE(store::save_settings(db(), *s));
    auto set = jyr_test::call_command(sites.app(), "site_sync_set_passphrase", {{"passphrase", kPassphrase}});
    ASSERT_TRUE(set.ok) << set.text;
  }

  void add(const std::string& id, const std::string& name, std::int64_t at) {
    Profile p;
    p.id = id;
    p.name = name;
    p.host = id + ".example.com";
    p.port = 22;
    p.username = "ann";
    ASSERT_TRUE(store::save_profile(db(), p, at));
  }
  void remove(const std::string& id, std::int64_t at) { ASSERT_TRUE(store::delete_profile_at(db(), id, at)); }

  // "id=name" of every profile but the sync sites, in id order.
  std::string sites_here() {
    auto rows = store::list_profile_rows(db());
    EXPECT_TRUE(rows);
    std::map<std::string, std::string> by_id;
    for (const auto& r : *rows)
      if (!r.id.starts_with("sync-")) by_id[r.id] = r.name;
    std::string out;
    for (const auto& [id, name] : by_id) out += (out.empty() ? "" : " ") + id + "=" + name;
    return out;
  }
  std::string secret(const std::string& key) {
    auto v = keychain->get(key);
    return v && *v ? **v : "";
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Bundle open_file(const std::string& path, const char* passphrase = kPassphrase) {
  const std::string bytes = read_file(path);
  auto b = Bundle::open(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), passphrase);
  EXPECT_TRUE(b) << b.error().display();
  return b ? *b : Bundle{};
}

// Writes a file as another computer would have sealed it, owned by the server's user.
void put_sealed(const std::string& path, const Bundle& b) {
  auto sealed = b.seal(kPassphrase);
  ASSERT_TRUE(sealed);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(sealed->data()), sealed->size());
}

std::string summary(const jyr_test::CommandAnswer& r) {
  if (!r.ok) return r.text;
  return fmt::format("{}/{}/{}", r.value["added_or_updated"].get<int>(), r.value["removed"].get<int>(),
                     r.value["total"].get<int>());
}

class SiteSyncOverSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = a.sites.open(jyr_test::SiteKind::Sftp, "sync-a");
    ASSERT_TRUE(site) << site.error();
    a.holder = "sync-a";
    folder = site->folder;
    file = folder + "/jyr-transfer-sites.dat";
    auto b_site = b.sites.site_profile(jyr_test::SiteKind::Sftp, "sync-b", folder);
    ASSERT_TRUE(b_site) << b_site.error();
    ASSERT_TRUE(store::save_profile(b.db(), *b_site, 1));
    b.holder = "sync-b";
    a.sync_to(file);
    b.sync_to(file);
  }

  // Sets up the file with the other computer's list as if it had synced before.
  Computer a, b;
  std::string folder, file;
};

TEST_F(SiteSyncOverSshd, AddedChangedAndDeletedSitesMeetOnBothComputersAndDeletionsTravel) {
  const std::int64_t t = store::unix_now() - 10'000;  // changes of the last few hours
  a.add("p-alpha", "Alpha", t);
  b.add("p-beta", "Beta", t);
  b.add("p-gamma", "Gamma", t);

  // The first pass finds no file and writes this computer's list.
  EXPECT_EQ(summary(a.pass()), "0/0/2");
  EXPECT_EQ(open_file(file).profiles.size(), 2u);
  EXPECT_EQ(summary(b.pass()), "2/0/5");
  EXPECT_EQ(summary(a.pass()), "3/0/5");
  EXPECT_EQ(a.sites_here(), "p-alpha=Alpha p-beta=Beta p-gamma=Gamma");
  EXPECT_EQ(b.sites_here(), a.sites_here());
  EXPECT_EQ(a.count("sites-changed"), 2u);

  // A change on one computer and a deletion on the other; then a change and a deletion of one site
  // in the same second: the deletion wins.
  a.add("p-alpha", "Alpha renamed", t + 100);
  b.remove("p-beta", t + 200);
  a.add("p-gamma", "Gamma edited", t + 300);
  b.remove("p-gamma", t + 300);
  EXPECT_EQ(summary(a.pass()), "0/0/5");
  EXPECT_EQ(summary(b.pass()), "1/0/3");
  EXPECT_EQ(summary(a.pass()), "0/2/3");
  EXPECT_EQ(a.sites_here(), "p-alpha=Alpha renamed");
  EXPECT_EQ(b.sites_here(), "p-alpha=Alpha renamed");
  const Bundle now = open_file(file);
  EXPECT_EQ(now.deleted, (std::map<std::string, std::int64_t>{{"p-beta", t + 200}, {"p-gamma", t + 300}}));
  auto tomb = store::list_tombstones(a.db());
  ASSERT_TRUE(tomb);
  EXPECT_EQ(tomb->size(), 2u);

  // The other computer deleted the site that holds the file: it stays here, uncounted, and the
  // file keeps only its deletion.
  b.remove("sync-a", store::unix_now() + 5);
  EXPECT_EQ(summary(b.pass()), "0/0/2");
  EXPECT_EQ(summary(a.pass()), "0/0/2");
  EXPECT_TRUE(store::get_profile(a.db(), "sync-a"));
  EXPECT_TRUE(open_file(file).deleted.contains("sync-a"));
  // No temporary file or moved-aside file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"jyr-transfer-sites.dat"});
}

TEST_F(SiteSyncOverSshd, PasswordsTravelInsideTheFileOnlyWhenAskedAndTheLocalOneWins) {
  a.add("p-alpha", "Alpha", 100);
  ASSERT_TRUE(a.keychain->set(keys::profile("p-alpha"), "alpha-pw"));
  ASSERT_TRUE(a.keychain->set(keys::jump("p-alpha"), "jump-pw"));
  // Without passwords nothing secret leaves this computer.
  EXPECT_EQ(summary(a.pass()), "0/0/2");
  EXPECT_FALSE(open_file(file).secrets);
  EXPECT_EQ(summary(b.pass()), "2/0/3");
  EXPECT_EQ(b.secret(keys::profile("p-alpha")), "");

  a.sync_to(file, true);
  b.sync_to(file, true);
  ASSERT_TRUE(b.keychain->set(keys::jump("p-alpha"), "b's own jump-pw"));
  EXPECT_EQ(summary(a.pass()), "1/0/3");
  auto secrets = open_file(file).secrets;
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->at(keys::profile("p-alpha")), "alpha-pw");
  EXPECT_EQ(secrets->at(keys::profile("sync-a")), a.secret(keys::profile("sync-a")));
  EXPECT_EQ(summary(b.pass()), "0/0/3");
  // A key only in the file comes here; one both have keeps this computer's value, which the file
  // then carries.
  EXPECT_EQ(b.secret(keys::profile("p-alpha")), "alpha-pw");
  EXPECT_EQ(b.secret(keys::jump("p-alpha")), "b's own jump-pw");
  EXPECT_EQ(a.secret(keys::jump("p-alpha")), "jump-pw");
  EXPECT_EQ(open_file(file).secrets->at(keys::jump("p-alpha")), "b's own jump-pw");

  // A deleted site's secrets leave the keychain here and the file.
  a.remove("p-alpha", store::unix_now());
  EXPECT_EQ(summary(a.pass()), "0/0/2");
  EXPECT_EQ(summary(b.pass()), "0/1/2");
  EXPECT_EQ(b.secret(keys::profile("p-alpha")), "");
  EXPECT_EQ(b.secret(keys::jump("p-alpha")), "");
  EXPECT_FALSE(open_file(file).secrets->contains(keys::profile("p-alpha")));

  // Switched off on one computer: its next file carries no secrets at all.
  b.sync_to(file, false);
  EXPECT_EQ(summary(b.pass()), "0/0/2");
  EXPECT_FALSE(open_file(file).secrets);
}

TEST_F(SiteSyncOverSshd, AWrongPassphraseOrADamagedFileIsRefusedAndChangesNothing) {
  a.add("p-alpha", "Alpha", 100);
  ASSERT_EQ(summary(a.pass()), "0/0/2");
  b.add("p-beta", "Beta", 100);
  const std::string good = read_file(file);

  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* code;
    const char* message;
  } cases[] = {
      {"another passphrase",
       [&] { ASSERT_TRUE(b.keychain->set(keys::kSiteSync, "a different passphrase")); },
       "AUTH_FAILED", "authentication failed: wrong sync passphrase, or the sync file was changed"},
      {"one byte changed", [&] {
         std::string bad = good;
         bad[bad.size() / 2] ^= 0x20;
         std::ofstream(file, std::ios::binary) << bad;
       },
       "AUTH_FAILED", "authentication failed: wrong sync passphrase, or the sync file was changed"},
      {"cut short", [&] { std::ofstream(file, std::ios::binary) << good.substr(0, 40); },
       "TRANSFER_INTEGRITY", "integrity check failed: the sync file is not a JYR Transfer site list"},
      {"another kind of file", [&] { std::ofstream(file, std::ios::binary) << "<html>" << std::string(100, ' '); },
       "TRANSFER_INTEGRITY", "integrity check failed: the sync file is not a JYR Transfer site list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary) << good;
    ASSERT_TRUE(b.keychain->set(keys::kSiteSync, kPassphrase));
    c.spoil();
    const std::string before = read_file(file);
    const std::size_t events = b.count("sites-changed");
    auto r = b.pass();
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], c.code) << r.text;
    EXPECT_EQ(r.value["message"], c.message) << r.text;
    EXPECT_EQ(read_file(file), before);
    EXPECT_EQ(b.sites_here(), "p-beta=Beta");
    EXPECT_EQ(b.count("sites-changed"), events);
    auto s = store::load_settings(b.db());
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->site_sync->last_sync);
  }
}

TEST_F(SiteSyncOverSshd, AYearOldFileForgetsItsOldDeletionsAndASiteTheyHeldBackReturns) {
  const std::int64_t now = store::unix_now();
  Bundle old;
  Profile kept;
  kept.id = "p-old";
  kept.name = "Old site";
  kept.host = "old.example.com";
  kept.port = 21;
  kept.username = "u";
  kept.protocol = jyr_core::Protocol::Ftp;
  old.profiles.push_back({kept, now - 400 * 86400});
  old.deleted = {{"p-old", now - 366 * 86400}, {"p-recent", now - 10 * 86400}, {"p-ancient", now - 700 * 86400}};
  put_sealed(file, old);
  a.add("p-recent", "Recent", now - 20 * 86400);

  EXPECT_EQ(summary(a.pass()), "1/1/2");
  EXPECT_EQ(a.sites_here(), "p-old=Old site");
  EXPECT_EQ(open_file(file).deleted, (std::map<std::string, std::int64_t>{{"p-recent", now - 10 * 86400}}));
}

TEST_F(SiteSyncOverSshd, OrganisationSitesAndTheUsersComputersNeverTravel) {
  Profile org;
  org.id = "org:42";
  org.name = "Department share";
  org.host = "files.example.org";
  org.port = 22;
  org.managed = true;
  ASSERT_TRUE(store::save_profile(a.db(), org, 100));
  Profile device = org;
  device.id = "device:laptop";
  device.name = "Laptop";
  device.protocol = jyr_core::Protocol::Device;
  ASSERT_TRUE(store::save_profile(a.db(), device, 100));
  ASSERT_TRUE(store::delete_profile_at(a.db(), "org:gone", store::unix_now()));
  ASSERT_TRUE(a.keychain->set(keys::profile("org:42"), "org secret"));
  a.sync_to(file, true);

  // A file that tries to bring an organisation site and to delete one here.
  Bundle planted;
  Profile fake = org;
  fake.id = "org:planted";
  planted.profiles.push_back({fake, store::unix_now()});
  planted.deleted = {{"org:42", store::unix_now() + 100}, {"device:laptop", store::unix_now() + 100}};
  planted.secrets = std::map<std::string, std::string>{{keys::profile("org:planted"), "x"}};
  put_sealed(file, planted);

  EXPECT_EQ(summary(a.pass()), "0/0/1");
  const Bundle written = open_file(file);
  ASSERT_EQ(written.profiles.size(), 1u);
  EXPECT_EQ(written.profiles[0].profile.id, "sync-a");
  EXPECT_TRUE(written.deleted.empty());
  EXPECT_FALSE(written.secrets->contains(keys::profile("org:42")));
  EXPECT_FALSE(written.secrets->contains(keys::profile("org:planted")));
  EXPECT_TRUE(store::get_profile(a.db(), "org:42"));
  EXPECT_TRUE(store::get_profile(a.db(), "device:laptop"));
  EXPECT_FALSE(store::get_profile(a.db(), "org:planted"));
  EXPECT_EQ(a.secret(keys::profile("org:planted")), "");
}

TEST_F(SiteSyncOverSshd, TheMergeIsStoredWholeOrNotAtAllAndSecretsFollowOnlyOnceItIs) {
  a.add("p-alpha", "Alpha", 100);
  a.sync_to(file, true);
  b.sync_to(file, true);
  ASSERT_TRUE(a.keychain->set(keys::profile("p-alpha"), "alpha-pw"));
  ASSERT_EQ(summary(a.pass()), "0/0/2");
  const std::string before = read_file(file);

  // When the file's secret is written here, the profiles are stored and the new file is in place.
  std::string seen;
  b.keychain->hook = [&](std::string_view op, std::string_view key) {
    if (op != "set" || key != keys::profile("p-alpha")) return;
    seen = fmt::format("stored {}, file {}", store::get_profile(b.db(), "p-alpha") ? "yes" : "no",
                       read_file(file) == before ? "old" : "new");
  };
  EXPECT_EQ(summary(b.pass()), "2/0/3");
  EXPECT_EQ(seen, "stored yes, file new");
  b.keychain->hook = nullptr;

  // A file with one site that cannot be stored: none of the others is stored either.
  Bundle mixed = open_file(file);
  Profile broken = mixed.profiles[0].profile;
  broken.id = "p-broken";
  broken.host = "";
  mixed.profiles.push_back({broken, store::unix_now()});
  Profile fine = broken;
  fine.id = "p-fine";
  fine.host = "fine.example.com";
  mixed.profiles.push_back({fine, store::unix_now()});
  put_sealed(file, mixed);
  const std::string planted = read_file(file);
  auto r = a.pass();
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["message"], "invalid input: host is required") << r.text;
  EXPECT_EQ(a.sites_here(), "p-alpha=Alpha");
  EXPECT_EQ(read_file(file), planted);
}

TEST_F(SiteSyncOverSshd, LastSyncGoesIntoTheSettingsAsTheUserLeftThemDuringThePass) {
  // The user saves other settings while the pass runs (it has read its own copy by then).
  a.keychain->hook = [&](std::string_view op, std::string_view key) {
    if (op != "get" || key != keys::kSiteSync) return;
    auto s = store::load_settings(a.db());
    ASSERT_TRUE(s);
    s->theme = jyr_core::Theme::Dark;
    s->max_concurrent = 7;
    ASSERT_TRUE(store::save_settings(a.db(), *s));
  };
  const std::int64_t start = store::unix_now();
  ASSERT_EQ(summary(a.pass()), "0/0/1");
  auto s = store::load_settings(a.db());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->theme, jyr_core::Theme::Dark);
  EXPECT_EQ(s->max_concurrent, 7u);
  ASSERT_TRUE(s->site_sync && s->site_sync->last_sync);
  EXPECT_GE(*s->site_sync->last_sync, start);

  // Switched off during the pass: it stays off.
  a.keychain->hook = [&](std::string_view op, std::string_view key) {
    if (op != "get" || key != keys::kSiteSync) return;
    auto off = store::load_settings(a.db());
    off->site_sync.reset();
    ASSERT_TRUE(store::save_settings(a.db(), *off));
  };
  ASSERT_TRUE(a.pass().ok);
  a.keychain->hook = nullptr;
  EXPECT_FALSE(store::load_settings(a.db())->site_sync);
}

TEST_F(SiteSyncOverSshd, PassesRunOneAtATimeAndTheTimerSkipsItsTurnWhileOneRuns) {
  // The first pass waits, once it has started, until the test lets it go on.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool go_on = false;
  a.keychain->hook = [&](std::string_view op, std::string_view key) {
    if (op != "get" || key != keys::kSiteSync) return;
    std::unique_lock lk(mu);
    ++started;
    cv.notify_all();
    if (started == 1) cv.wait(lk, [&] { return go_on; });
  };
  jyr_test::CommandAnswer first, second;
  std::thread one([&] { first = a.pass(); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return started == 1; });
  }
  std::thread two([&] { second = a.pass(); });
  // The timer's check finds a pass under way and ends without one of its own.
  jyr_transfer_lib::sitesync::background_check(a.sites.app());
  {
    std::unique_lock lk(mu);
    EXPECT_EQ(started, 2);  // the check read the passphrase, nothing more
    // The second pass has not begun: it waits for the first (given time to show otherwise).
    EXPECT_FALSE(cv.wait_for(lk, std::chrono::milliseconds(500), [&] { return started > 2; }));
    go_on = true;
    cv.notify_all();
  }
  one.join();
  two.join();
  a.keychain->hook = nullptr;
  EXPECT_EQ(summary(first), "0/0/1");
  EXPECT_EQ(summary(second), "0/0/1");
  EXPECT_EQ(started, 3);
}

}  // namespace
