// Against a real Secret Service: gnome-keyring-daemon on its own session bus, started by the CTest
// fixture "peer:keyring:start" (scripts/peers start keyring), which writes the bus address to
// build/peers/keyring.env. The program points GLib at that bus before anything touches GLib, and keeps
// it for its whole life.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/secrets.hpp"
#include "desktop/platform/keychain.hpp"

using jyr_core::CoreError;
using jyr_core::Secrets;
using jyr_transfer_lib::platform::KeychainStore;
namespace keys = jyr_core::secret_keys;

namespace {

std::string g_env_error;

std::string peers_dir() {
  if (const char* d = std::getenv("JYR_PEERS_DIR")) return d;
  return std::string(JYR_SOURCE_DIR) + "/build/peers";
}

class KeyringEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string path = peers_dir() + "/keyring.env";
    std::ifstream in(path);
    if (!in) {
      g_env_error = "no " + path + ": start the Secret Service first with `scripts/peers start keyring` "
                    "(CTest does it through the fixture peer:keyring:start)";
      return;
    }
    std::string line;
    bool have_bus = false;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq);
      std::string v = line.substr(eq + 1);
      if (k == "DBUS_SESSION_BUS_ADDRESS") have_bus = !v.empty();
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    if (!have_bus) g_env_error = path + " names no DBUS_SESSION_BUS_ADDRESS";
  }
};

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

// A service name of this process, so parallel test processes never share items.
std::string test_service() { return fmt::format("app.jyr.transfer.test.{}", ::getpid()); }

// The standard output of a shell command.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// secret-tool, an independent client of the same Secret Service.
std::string secret_tool_lookup(const std::string& service, const std::string& account) {
  return run(fmt::format("timeout 10 secret-tool lookup service '{}' account '{}' 2>/dev/null", service, account));
}

int secret_tool_store(const std::string& service, const std::string& account, const std::string& secret) {
  std::string cmd = fmt::format("printf '%s' '{}' | timeout 10 secret-tool store --label=test service '{}' account '{}'",
                                secret, service, account);
  return std::system(cmd.c_str());
}

int secret_tool_clear(const std::string& service, const std::string& account) {
  return std::system(fmt::format("timeout 10 secret-tool clear service '{}' account '{}'", service, account).c_str());
}

// gdbus, a third client: gives the one item of `service` and `from` the account `to` by setting
// its attributes, so that the item keeps its path and its secret.
bool move_to_account(const std::string& service, const std::string& from, const std::string& to) {
  const std::string found = run(fmt::format(
      "timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.SearchItems \"{{'service': '{}', 'account': '{}'}}\"",
      service, from));
  const auto begin = found.find("'/org/");
  if (begin == std::string::npos) return false;
  const std::string path = found.substr(begin + 1, found.find('\'', begin + 1) - begin - 1);
  return std::system(fmt::format("timeout 10 gdbus call --session --dest org.freedesktop.secrets --object-path '{}' "
                                 "--method org.freedesktop.DBus.Properties.Set org.freedesktop.Secret.Item Attributes "
                                 "\"<{{'service': '{}', 'account': '{}'}}>\" >/dev/null",
                                 path, service, to)
                         .c_str()) == 0;
}

#define REQUIRE_KEYRING() ASSERT_TRUE(g_env_error.empty()) << g_env_error

}  // namespace

TEST(Keychain, SetGetReplaceRemove) {
  REQUIRE_KEYRING();
  KeychainStore store(test_service());
  const std::string key = keys::profile("round-trip");

  auto missing = store.get(key);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(store.set(key, "first"));
  EXPECT_EQ(**store.get(key), "first");
  ASSERT_TRUE(store.set(key, "second"));
  EXPECT_EQ(**store.get(key), "second");

  ASSERT_TRUE(store.remove(key));
  EXPECT_FALSE(store.get(key)->has_value());
  EXPECT_TRUE(store.remove(key)) << "deleting a missing item succeeds";
}

TEST(Keychain, ItemsCarryServiceAndAccountAttributes) {
  REQUIRE_KEYRING();
  // The default service is the bundle identifier.
  KeychainStore store;
  EXPECT_EQ(store.service(), "app.jyr.transfer");
  const std::string key = keys::profile(fmt::format("attr-{}", ::getpid()));
  ASSERT_TRUE(store.set(key, "pw-\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(secret_tool_lookup("app.jyr.transfer", key), "pw-\xc3\xa9t\xc3\xa9");
  ASSERT_TRUE(store.remove(key));
  EXPECT_EQ(secret_tool_lookup("app.jyr.transfer", key), "");

  // And an item that another client wrote under the same attributes is ours to read.
  KeychainStore mine(test_service());
  ASSERT_EQ(secret_tool_store(test_service(), "org:session", "token-1"), 0);
  EXPECT_EQ(**mine.get(keys::kOrgSession), "token-1");
  ASSERT_TRUE(mine.remove(keys::kOrgSession));
}

TEST(Keychain, ItemsOfOneProfileAreUnrelatedAndServicesApart) {
  REQUIRE_KEYRING();
  KeychainStore store(test_service());
  KeychainStore other(test_service() + ".other");
  ASSERT_TRUE(store.set(keys::profile("p"), "a"));
  ASSERT_TRUE(store.set(keys::jump("p"), "b"));
  ASSERT_TRUE(store.set(keys::proxy("p"), "c"));
  ASSERT_TRUE(store.remove(keys::jump("p")));
  EXPECT_EQ(**store.get(keys::profile("p")), "a");
  EXPECT_FALSE(store.get(keys::jump("p"))->has_value());
  EXPECT_EQ(**store.get(keys::proxy("p")), "c");
  EXPECT_FALSE(other.get(keys::profile("p"))->has_value());
  ASSERT_TRUE(store.remove(keys::profile("p")));
  ASSERT_TRUE(store.remove(keys::proxy("p")));
}

TEST(Keychain, ConcurrentCallersEachGetTheirOwnItem) {
  REQUIRE_KEYRING();
  KeychainStore store(test_service());
  std::vector<std::thread> threads;
  std::vector<int> good(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      auto key = keys::ai(std::to_string(t));
      for (int i = 0; i < 3; ++i) {
        auto value = fmt::format("v{}-{}", t, i);
        if (!store.set(key, value)) continue;
        auto got = store.get(key);
        if (got && *got == value) ++good[t];
      }
      (void)store.remove(key);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(6, 3));
}

TEST(Keychain, SecretsLookupRuleOverTheRealKeychain) {
  REQUIRE_KEYRING();
  Secrets secrets(std::make_unique<KeychainStore>(test_service()));
  const std::string key = keys::profile("lookup");
  ASSERT_TRUE(secrets.keychain().set(key, "stored"));
  secrets.session_set(key, "this-run");
  EXPECT_EQ(**secrets.lookup(key), "this-run");
  EXPECT_EQ(secret_tool_lookup(test_service(), key), "stored") << "the session value never reaches the keychain";
  secrets.session_remove(key);
  EXPECT_EQ(**secrets.lookup(key), "stored");
  ASSERT_TRUE(secrets.keychain().remove(key));
}

// The site list asks once for all its keys: one search of the service's items answers which have
// one, with the same answers as a get() of each key.
TEST(Keychain, KeysWithItemsAnswersLikeOneGetPerKey) {
  REQUIRE_KEYRING();
  KeychainStore store(test_service());
  KeychainStore other(test_service() + ".other");
  ASSERT_TRUE(store.set(keys::profile("a"), "pw"));
  ASSERT_TRUE(store.set(keys::profile("empty"), ""));
  ASSERT_TRUE(store.set(keys::proxy("a"), "px"));
  ASSERT_TRUE(other.set(keys::profile("b"), "elsewhere"));
  const std::vector<std::string> asked = {keys::profile("a"), keys::profile("b"), keys::profile("empty"),
                                          keys::profile("none")};
  auto with = store.keys_with_items(asked);
  ASSERT_TRUE(with) << with.error().display();
  EXPECT_EQ(*with, (std::unordered_set<std::string>{keys::profile("a"), keys::profile("empty")}));
  for (const auto& key : asked) EXPECT_EQ(with->count(key) > 0, store.get(key)->has_value()) << key;
  for (const auto& key : {keys::profile("a"), keys::profile("empty"), keys::proxy("a")}) ASSERT_TRUE(store.remove(key));
  ASSERT_TRUE(other.remove(keys::profile("b")));
}

// A secret far larger than any password is refused before it goes out: the session bus would drop
// the connection, and GLib end the process with it.
TEST(Keychain, AHugeSecretIsRefusedBeforeItReachesTheBus) {
  REQUIRE_KEYRING();
  KeychainStore store(test_service());
  auto r = store.set(keys::profile("huge"), std::string(80 * 1024 * 1024, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::invalid("a secret may hold at most 65536 bytes"));
  EXPECT_FALSE(store.get(keys::profile("huge"))->has_value());
  ASSERT_TRUE(store.set(keys::profile("huge"), std::string(jyr_core::kMaxSecretBytes, 'x')));
  EXPECT_EQ((*store.get(keys::profile("huge")))->size(), jyr_core::kMaxSecretBytes);
  ASSERT_TRUE(store.remove(keys::profile("huge")));
}

// The search remembers which account each item path answered. A change that another client makes
// between two calls (an item deleted, added, replaced, or moved to another account under the same
// path) is seen by the second call, and by the ones after it.
TEST(Keychain, KeysWithItemsSeesWhatOtherClientsChangedSinceTheLastCall) {
  REQUIRE_KEYRING();
  const std::string a = keys::profile("a"), b = keys::profile("b"), c = keys::profile("c"), d = keys::profile("d");
  struct Case {
    const char* change;
    std::function<bool(const std::string& service)> make;
    std::unordered_set<std::string> after;
  };
  const std::vector<Case> cases = {
      {"deleted", [&](const std::string& s) { return secret_tool_clear(s, b) == 0; }, {a}},
      {"added", [&](const std::string& s) { return secret_tool_store(s, c, "new") == 0; }, {a, b, c}},
      {"secret replaced", [&](const std::string& s) { return secret_tool_store(s, a, "new") == 0; }, {a, b}},
      {"moved to another account", [&](const std::string& s) { return move_to_account(s, a, d); }, {b, d}},
      {"deleted and another added",
       [&](const std::string& s) { return secret_tool_clear(s, a) == 0 && secret_tool_store(s, c, "new") == 0; },
       {b, c}},
  };
  const std::vector<std::string> asked = {a, b, c, d};
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.change);
    const std::string service = fmt::format("{}.seen{}", test_service(), n++);
    KeychainStore store(service);
    ASSERT_TRUE(store.set(a, "pw"));
    ASSERT_TRUE(store.set(b, "pw"));
    auto before = store.keys_with_items(asked);
    ASSERT_TRUE(before) << before.error().display();
    EXPECT_EQ(*before, (std::unordered_set<std::string>{a, b}));

    ASSERT_TRUE(cs.make(service));
    for (int call = 0; call < 2; ++call) {
      auto after = store.keys_with_items(asked);
      ASSERT_TRUE(after) << after.error().display();
      EXPECT_EQ(*after, cs.after) << "call " << call;
      for (const auto& key : asked) EXPECT_EQ(after->count(key) > 0, store.get(key)->has_value()) << key;
    }
    for (const auto& key : asked) ASSERT_TRUE(store.remove(key));
  }
}

// At start the program lets the keychain read its items in the background. A listing asked for
// while those reads are out waits for them and gets every key; listings from several threads at
// once share their reads and each get the whole answer; a change made after the warm-up is seen.
TEST(Keychain, ListingsThatShareReadsEachGetTheWholeAnswer) {
  REQUIRE_KEYRING();
  const std::string service = test_service() + ".shared";
  std::vector<std::string> stored;
  for (int i = 0; i < 12; ++i) stored.push_back(keys::profile(fmt::format("s{}", i)));
  const std::string moved = keys::profile("moved");
  std::vector<std::string> asked = stored;
  asked.push_back(moved);
  const std::unordered_set<std::string> all(stored.begin(), stored.end());
  {
    KeychainStore writer(service);
    for (const auto& key : stored) ASSERT_TRUE(writer.set(key, "pw"));
  }

  KeychainStore store(service);
  store.warm_up();
  auto during = store.keys_with_items(asked);
  ASSERT_TRUE(during) << during.error().display();
  EXPECT_EQ(*during, all);

  KeychainStore fresh(service);
  std::vector<std::unordered_set<std::string>> answers(4);
  std::vector<std::thread> threads;
  for (auto& answer : answers)
    threads.emplace_back([&] {
      if (auto r = fresh.keys_with_items(asked)) answer = std::move(*r);
    });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, all);

  ASSERT_TRUE(move_to_account(service, stored[0], moved));
  store.warm_up();
  auto after = store.keys_with_items(asked);
  ASSERT_TRUE(after) << after.error().display();
  auto expected = all;
  expected.erase(stored[0]);
  expected.insert(moved);
  EXPECT_EQ(*after, expected);
  for (const auto& key : asked) ASSERT_TRUE(store.remove(key));
}
