// The Secret Service backend against a keyring that is locked or stalled. The program starts a
// Secret Service of its own (scripts/peers in a private folder), so locking it disturbs no other
// test, and points GLib at that bus before anything touches GLib.

#include <libsecret/secret.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/secrets.hpp"
#include "desktop/platform/keychain.hpp"
#include "tests/support/temp_dir.hpp"

using jyr_core::CoreError;
using jyr_transfer_lib::platform::KeychainStore;
namespace keys = jyr_core::secret_keys;

namespace {

std::string g_env_error;
std::filesystem::path g_peers_dir;

class OwnKeyring : public ::testing::Environment {
 public:
  void SetUp() override {
    g_peers_dir = dir_.path();
    std::string start = fmt::format("JYR_PEERS_DIR='{}' '{}/scripts/peers' start keyring >/dev/null", dir_.path().string(),
                                    JYR_SOURCE_DIR);
    if (std::system(start.c_str()) != 0) {
      g_env_error = "scripts/peers could not start a keyring";
      return;
    }
    std::ifstream in(dir_ / "keyring.env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) g_env_error = "the keyring named no session bus";
  }
  void TearDown() override {
    std::string stop = fmt::format("JYR_PEERS_DIR='{}' '{}/scripts/peers' stop keyring >/dev/null", dir_.path().string(),
                                   JYR_SOURCE_DIR);
    (void)std::system(stop.c_str());
  }

 private:
  jyr_test::TempDir dir_;
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new OwnKeyring);

constexpr const char* kService = "app.jyr.transfer.locked-test";

bool lock_every_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!service) {
    if (err) g_error_free(err);
    return false;
  }
  GList* collections = secret_service_get_collections(service);
  gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &err);
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  if (err) g_error_free(err);
  return locked > 0;
}

// Items of the service in any state, locked ones included, as secret-tool, an independent
// client of the same Secret Service, lists them.
std::size_t items_of(const std::string& account) {
  std::string cmd = fmt::format("timeout 10 secret-tool search --all service '{}' account '{}' 2>&1", kService, account);
  std::size_t n = 0;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, p))
      if (line[0] == '[') ++n;
    ::pclose(p);
  }
  return n;
}

}  // namespace

// A locked item is neither "no secret" nor deleted: both calls fail, and the item stays. Keys that
// have no item at all still read as none and delete as done.
TEST(LockedKeychain, LockedItemsAreErrorsNotAbsent) {
  ASSERT_TRUE(g_env_error.empty()) << g_env_error;
  KeychainStore store(kService);
  const std::string key = keys::profile("locked");
  ASSERT_TRUE(store.set(key, "pw"));
  auto listed = store.keys_with_items(std::vector<std::string>{key});
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->count(key), 1u);
  ASSERT_TRUE(lock_every_collection());

  // The listing knew the item before; locked, it counts as none, as its get() fails.
  auto relisted = store.keys_with_items(std::vector<std::string>{key});
  ASSERT_TRUE(relisted) << relisted.error().display();
  EXPECT_EQ(relisted->count(key), 0u);
  auto got = store.get(key);
  ASSERT_FALSE(got.has_value()) << "a locked secret must not read as no secret";
  EXPECT_TRUE(got.error().is(CoreError::Kind::Secret)) << got.error().display();
  auto removed = store.remove(key);
  ASSERT_FALSE(removed.has_value()) << "a delete that leaves the secret behind must not succeed";
  EXPECT_TRUE(removed.error().is(CoreError::Kind::Secret)) << removed.error().display();
  EXPECT_EQ(items_of(key), 1u);

  const std::string none = keys::profile("never-saved");
  auto missing = store.get(none);
  ASSERT_TRUE(missing.has_value()) << missing.error().display();
  EXPECT_FALSE(missing->has_value());
  EXPECT_TRUE(store.remove(none).has_value());
}

// A Secret Service that stopped answering and then answers again gets the full deadline back.
TEST(StalledKeychain, AnswersAgainAfterAStall) {
  ASSERT_TRUE(g_env_error.empty()) << g_env_error;
  KeychainStore store(kService, std::chrono::milliseconds(1000));
  const std::string key = keys::profile("stalled");
  ASSERT_TRUE(store.set(key, "pw"));

  std::ifstream pid_file(g_peers_dir / "keyring.pid");
  long group = 0;
  ASSERT_TRUE(pid_file >> group);
  ASSERT_EQ(::kill(static_cast<pid_t>(-group), SIGSTOP), 0);
  auto stalled = store.get(key);
  auto probed = store.get(key);
  ASSERT_EQ(::kill(static_cast<pid_t>(-group), SIGCONT), 0);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error(), CoreError::secret("the Secret Service did not answer within 1000 ms"));
  ASSERT_FALSE(probed.has_value());
  EXPECT_EQ(probed.error(), CoreError::secret("the Secret Service did not answer within 250 ms"));

  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) answered = store.get(key).has_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(**store.get(key), "pw");
  ASSERT_TRUE(store.remove(key));
}
