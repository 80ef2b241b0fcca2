/*
 * Checks how secret keys are spelled, how the in-memory store behaves, and how Secrets layers a
 * per-run session map over a keychain backend. A lookup answers from the session map first and
 * falls through to the backend, whose "no item" and error results come back unchanged. Store reads
 * have two levels: the outer result says whether the call worked, the inner optional whether an
 * item exists. That is why the tests dereference twice with ** to reach the text.
 */
#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/failing_secret_store.hpp"

using jyr_core::CoreError;
using jyr_core::MemorySecretStore;
using jyr_core::Secrets;
using jyr_test::FailingSecretStore;
namespace keys = jyr_core::secret_keys;

// These texts are the names items are stored under, so changing one would leave secrets saved
// under the old text unfound.
TEST(SecretKeys, Texts) {
  EXPECT_EQ(keys::profile("p1"), "profile:p1");
  EXPECT_EQ(keys::jump("p1"), "jump:p1");
  EXPECT_EQ(keys::proxy("p1"), "proxy:p1");
  EXPECT_EQ(keys::ai("c1"), "ai:c1");
  EXPECT_EQ(keys::kSiteSync, "site-sync");
  EXPECT_EQ(keys::kOrgSession, "org:session");
}

TEST(MemorySecretStore, MissingItemIsNoneAndDeleteOfMissingSucceeds) {
  MemorySecretStore s;
  auto got = s.get("profile:x");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
  EXPECT_TRUE(s.remove("profile:x"));
  ASSERT_TRUE(s.set("profile:x", "pw"));
  // A second set on the same key overwrites, so the read below gives "pw2" and not "pw".
  ASSERT_TRUE(s.set("profile:x", "pw2"));
  EXPECT_EQ(**s.get("profile:x"), "pw2");
}

TEST(MemorySecretStore, ItemsOfOneProfileAreUnrelated) {
  MemorySecretStore s;
  ASSERT_TRUE(s.set(keys::profile("p"), "a"));
  ASSERT_TRUE(s.set(keys::jump("p"), "b"));
  ASSERT_TRUE(s.set(keys::proxy("p"), "c"));
  ASSERT_TRUE(s.remove(keys::jump("p")));
  EXPECT_EQ(**s.get(keys::profile("p")), "a");
  EXPECT_FALSE(s.get(keys::jump("p"))->has_value());
  EXPECT_EQ(**s.get(keys::proxy("p")), "c");
}

TEST(Secrets, SessionValueWinsUntilRemoved) {
  auto backend = std::make_unique<MemorySecretStore>();
  ASSERT_TRUE(backend->set("profile:p", "from-keychain"));
  Secrets secrets(std::move(backend));
  secrets.session_set("profile:p", "from-session");
  EXPECT_EQ(**secrets.lookup("profile:p"), "from-session");
  // The keychain itself is not changed by the session map.
  EXPECT_EQ(**secrets.keychain().get("profile:p"), "from-keychain");
  secrets.session_remove("profile:p");
  EXPECT_EQ(**secrets.lookup("profile:p"), "from-keychain");
  secrets.session_remove("profile:p");  // removing again is fine
}

TEST(Secrets, SecondSessionSetReplacesTheFirst) {
  Secrets secrets(std::make_unique<MemorySecretStore>());
  secrets.session_set("profile:p", "one");
  secrets.session_set("profile:p", "two");
  EXPECT_EQ(secrets.session_get("profile:p"), "two");
}

TEST(Secrets, OnlySitePasswordsAreHeldForTheRun) {
  Secrets secrets(std::make_unique<MemorySecretStore>());
  // Every key here lacks the full "profile:" prefix; "profil:p" is one letter short, which shows
  // that a near match is ignored too. session_set drops such keys without reporting anything.
  for (std::string key : {keys::jump("p"), keys::proxy("p"), keys::ai("c"), std::string(keys::kSiteSync),
                          std::string(keys::kOrgSession), std::string("profil:p")}) {
    secrets.session_set(key, "s");
    EXPECT_FALSE(secrets.session_get(key).has_value()) << key;
  }
  secrets.session_set(keys::profile("p"), "s");
  EXPECT_EQ(secrets.session_get(keys::profile("p")), "s");
}

TEST(Secrets, SessionSecretIsInvisibleToTheKeychain) {
  Secrets secrets(std::make_unique<MemorySecretStore>());
  secrets.session_set("profile:p", "s");
  EXPECT_FALSE(secrets.keychain().get("profile:p")->has_value());
  // A new service (the next run) has an empty session map.
  Secrets next(std::make_unique<MemorySecretStore>());
  EXPECT_FALSE(next.lookup("profile:p")->has_value());
}

TEST(Secrets, LookupPassesKeychainNoneAndErrorsThrough) {
  auto backend = std::make_unique<FailingSecretStore>();
  // Secrets takes ownership of the store in the next line, so this raw pointer is the test's way
  // to flip flags and read counters; it is valid only while secrets lives.
  auto* failing = backend.get();
  Secrets secrets(std::move(backend));
  EXPECT_FALSE(secrets.lookup("profile:p")->has_value());

  failing->fail_get = true;
  auto r = secrets.lookup("profile:p");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Secret));
  auto ce = r.error().to_command_error();
  EXPECT_EQ(ce.code, "SECRET_STORE");
  EXPECT_EQ(ce.message, "secret store error: keychain unavailable");

  // A session value answers without asking the failing keychain.
  int calls = failing->get_calls;
  // fail_get is still on here, so a lookup that reached the backend would fail as well as raise
  // the count.
  secrets.session_set("profile:p", "held");
  EXPECT_EQ(**secrets.lookup("profile:p"), "held");
  EXPECT_EQ(failing->get_calls, calls);
}

TEST(FailingSecretStore, FailsOnlyTheFlaggedOperations) {
  FailingSecretStore s;
  ASSERT_TRUE(s.set("k", "v"));
  s.fail_set = true;
  EXPECT_FALSE(s.set("k", "w"));
  EXPECT_EQ(**s.get("k"), "v");  // the failed set changed nothing
  s.fail_remove = true;
  EXPECT_FALSE(s.remove("k"));
  EXPECT_EQ(**s.get("k"), "v");
  s.fail_all(false);
  EXPECT_TRUE(s.remove("k"));
  // Failed calls count too: one set stored "v" and one was refused, and likewise one remove was
  // refused and one succeeded.
  EXPECT_EQ(s.set_calls, 2);
  EXPECT_EQ(s.remove_calls, 2);
}

TEST(Secrets, SessionMapIsSafeAcrossThreads) {
  Secrets secrets(std::make_unique<MemorySecretStore>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The modulo leaves seven keys for all four threads, so they collide constantly: thread 0
        // starts at key 0 and thread 1 at 500 % 7 = 3.
        auto key = keys::profile(std::to_string((t * 500 + i) % 7));
        secrets.session_set(key, "v");
        (void)secrets.lookup(key);
        // Another thread may remove a key between this thread's set and lookup, so the looked-up
        // value is not checked.
        if (i % 3 == 0) secrets.session_remove(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  SUCCEED();
}
