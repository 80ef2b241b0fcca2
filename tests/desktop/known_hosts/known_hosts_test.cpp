/*
 * Runs the host key commands against a store in a temporary directory and checks what they leave
 * behind. Writes mostly go through the registered command handlers, while results are read back
 * through StoreKnownHosts or the connector functions on the same store, so both sides work on one
 * table. Together the tests fix how host, port, algorithm and fingerprint lead to trusted, unknown
 * or mismatch. Each test gets its own fixture, so no key carries over to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connector/known_hosts.hpp"
#include "core/log/sinks.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

using jyr_core::Json;
using jyr_core::connector::KnownHostVerdict;
using jyr_core::connector::StoreKnownHosts;
using namespace jyr_transfer_lib;

class KnownHosts : public ::testing::Test {
 protected:
  // The order matters: the store has to be in the state before the app and its commands are used.
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a missing store.
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    app_ = std::make_unique<jyr_test::TestApp>(state_);
    commands::register_known_host_commands(app_->app);
  }

  jyr_test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return jyr_test::call_command(app_->app, name, std::move(args));
  }

  // A fatal assertion in this helper ends only the helper, not the calling test. Success is
  // answered with JSON null.
  void trust(const std::string& host, int port, const std::string& alg, const std::string& fp) {
    auto r = call("trust_host_key", {{"host", host}, {"port", port}, {"algorithm", alg}, {"fingerprint", fp}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, Json(nullptr));
  }

  // Builds a new StoreKnownHosts for each check, so the verdict has to come from the store and not
  // from an object kept since an earlier call.
  KnownHostVerdict check(const std::string& host, std::uint16_t port, const std::string& alg, const std::string& fp) {
    return StoreKnownHosts(state_->store).check(host, port, alg, fp);
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the app and
  // the state that holds the open store.
  jyr_test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<jyr_test::TestApp> app_;
};

TEST_F(KnownHosts, AHostTrustedInCapitalsIsTrustedInLowerCaseOnTheSamePortOnly) {
  // Capturing has to begin before the key is trusted, or the log record checked at the end would
  // be missed.
  jyr_core::log::ScopedCapture capture;
  trust("Files.Example.COM", 22, "ssh-ed25519", "SHA256:aaa");
  EXPECT_EQ(check("files.example.com", 22, "ssh-ed25519", "SHA256:aaa"), KnownHostVerdict::trusted());
  EXPECT_EQ(check("FILES.example.com", 22, "ssh-ed25519", "SHA256:aaa"), KnownHostVerdict::trusted());
  // A different port gives unknown rather than mismatch, because a key is tied to host and port
  // together.
  EXPECT_EQ(check("files.example.com", 2222, "ssh-ed25519", "SHA256:aaa"), KnownHostVerdict::unknown());

  auto list = call("list_known_hosts");
  ASSERT_TRUE(list.ok) << list.text;
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["host"], "files.example.com");
  std::vector<std::string> keys;
  for (auto& [k, v] : list.value[0].items()) keys.push_back(k);
  // ElementsAre checks the order of the fields as well as their names.
  EXPECT_THAT(keys, testing::ElementsAre("host", "port", "algorithm", "fingerprint", "added_at"));
  EXPECT_EQ(list.value[0]["port"], 22);

  bool logged = false;
  for (const auto& r : capture.records()) {
    if (r.target == "jyr_transfer_lib::commands" && r.level == jyr_core::log::Level::Info) {
      // The log keeps the host as it was typed, although the stored row has it in lower case.
      EXPECT_EQ(r.message, "host key: trusted ssh-ed25519 SHA256:aaa for Files.Example.COM:22");
      logged = true;
    }
  }
  // Without this flag the loop would pass even if no matching record had been written.
  EXPECT_TRUE(logged);
}

TEST_F(KnownHosts, AnotherAlgorithmIsUnknownAndAnotherFingerprintOfTheSameIsAMismatch) {
  trust("h", 22, "ssh-ed25519", "SHA256:old");
  EXPECT_EQ(check("h", 22, "ecdsa-sha2-nistp256", "SHA256:new"), KnownHostVerdict::unknown());
  // A mismatch needs a stored key of the same algorithm, and the verdict carries the stored
  // fingerprint, not the one offered.
  EXPECT_EQ(check("h", 22, "ssh-ed25519", "SHA256:new"), KnownHostVerdict::mismatch("SHA256:old"));
  // Fingerprints compare byte for byte.
  EXPECT_EQ(check("h", 22, "ssh-ed25519", "sha256:old"), KnownHostVerdict::mismatch("SHA256:old"));
}

TEST_F(KnownHosts, TheTrustedKeysOfAHostAndPortAreListedForTheHandshake) {
  trust("Host", 22, "ssh-ed25519", "SHA256:a");
  trust("host", 22, "ecdsa-sha2-nistp256", "SHA256:b");
  trust("host", 2222, "ssh-rsa", "SHA256:c");
  auto keys = StoreKnownHosts(state_->store).trusted("HOST", 22);
  // Sorting keeps the comparison independent of the order in which the keys are returned.
  std::sort(keys.begin(), keys.end());
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(keys, (std::vector<Pair>{{"ecdsa-sha2-nistp256", "SHA256:b"}, {"ssh-ed25519", "SHA256:a"}}));
  EXPECT_TRUE(StoreKnownHosts(state_->store).trusted("other", 22).empty());
}

TEST_F(KnownHosts, TrustingAgainReplacesTheKeyOfThatAlgorithmOnlyAndRenewsItsTime) {
  // Seeded through the connector because it accepts a time; the low value 100 makes the renewal by
  // the command below visible.
  ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "h", 22, "ssh-ed25519", "SHA256:one", 100));
  ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "h", 22, "ssh-rsa", "SHA256:rsa", 100));
  trust("h", 22, "ssh-ed25519", "SHA256:two");
  auto rows = jyr_core::connector::list_known_hosts(*state_->store);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    if (r.algorithm == "ssh-ed25519") {
      EXPECT_EQ(r.fingerprint, "SHA256:two");
      EXPECT_GT(r.added_at, 100);
    } else {
      EXPECT_EQ(r.fingerprint, "SHA256:rsa");
      // The ssh-rsa row keeps its old time, which shows that the update touched one algorithm
      // only.
      EXPECT_EQ(r.added_at, 100);
    }
  }
  EXPECT_EQ(check("h", 22, "ssh-ed25519", "SHA256:one"), KnownHostVerdict::mismatch("SHA256:two"));
}

// A host that now shows a key of another type: the person keeps the old key beside the new one,
// or replaces it; other ports of the host are never touched.
TEST_F(KnownHosts, TrustingWithReplaceDropsTheOtherTypesOfThatHostAndPortOnly) {
  ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "h", 22, "ecdsa-sha2-nistp256", "SHA256:ec", 100));
  ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "h", 2222, "ecdsa-sha2-nistp256", "SHA256:ec2", 100));
  auto kept = call("trust_host_key", {{"host", "H"}, {"port", 22}, {"algorithm", "ssh-ed25519"}, {"fingerprint", "SHA256:ed"},
                                      {"replace", false}});
  ASSERT_TRUE(kept.ok) << kept.text;
  // With replace set to false the older key type stays trusted beside the new one.
  EXPECT_EQ(check("h", 22, "ecdsa-sha2-nistp256", "SHA256:ec"), KnownHostVerdict::trusted());
  auto replaced = call("trust_host_key", {{"host", "H"}, {"port", 22}, {"algorithm", "ssh-ed25519"},
                                          {"fingerprint", "SHA256:ed2"}, {"replace", true}});
  ASSERT_TRUE(replaced.ok) << replaced.text;
  EXPECT_EQ(check("h", 22, "ssh-ed25519", "SHA256:ed2"), KnownHostVerdict::trusted());
  // The dropped type is now unknown, not a mismatch, since no key of that algorithm is left to
  // compare with.
  EXPECT_EQ(check("h", 22, "ecdsa-sha2-nistp256", "SHA256:ec"), KnownHostVerdict::unknown());
  EXPECT_EQ(check("h", 2222, "ecdsa-sha2-nistp256", "SHA256:ec2"), KnownHostVerdict::trusted());
}

TEST_F(KnownHosts, ForgettingRemovesEveryAlgorithmOfThatPortAndAnUnknownHostIsFine) {
  trust("h", 22, "ssh-ed25519", "a");
  trust("h", 22, "ssh-rsa", "b");
  trust("h", 2222, "ssh-rsa", "c");
  // The capital "H" has to match the rows stored as "h", and both algorithms on port 22 go in one
  // call.
  auto r = call("forget_host", {{"host", "H"}, {"port", 22}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value, Json(nullptr));
  auto rows = jyr_core::connector::list_known_hosts(*state_->store);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].port, 2222);
  // Forgetting a host that was never stored succeeds and changes nothing.
  r = call("forget_host", {{"host", "nobody"}, {"port", 1}});
  EXPECT_TRUE(r.ok) << r.text;
}

TEST_F(KnownHosts, AnEmptyTableListsAsAnEmptyArrayInHostAndPortOrder) {
  auto r = call("list_known_hosts");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value, Json::array());
  // Added out of order on purpose: sorting by host and then port puts a:22 before a:2222 before
  // b:22, so the fingerprints come back as 3, 2, 1.
  trust("b", 22, "x", "1");
  trust("a", 2222, "x", "2");
  trust("a", 22, "x", "3");
  r = call("list_known_hosts");
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0]["fingerprint"], "3");
  EXPECT_EQ(r.value[1]["fingerprint"], "2");
  EXPECT_EQ(r.value[2]["fingerprint"], "1");
}

TEST_F(KnownHosts, APortOutsideSixteenBitsIsRefusedBeforeTheHandler) {
  // 70000 is above 65535, the largest 16-bit port. The call has to fail without leaving a row, for
  // instance one under a port cut down to 16 bits.
  auto r = call("trust_host_key", {{"host", "h"}, {"port", 70000}, {"algorithm", "a"}, {"fingerprint", "f"}});
  EXPECT_FALSE(r.ok);
  auto rows = jyr_core::connector::list_known_hosts(*state_->store);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(KnownHosts, ABrokenDatabaseNeverTrustsAKeyAndLogsTheFailure) {
  trust("h", 22, "ssh-ed25519", "a");
  // Dropping the table makes later queries fail while the store itself stays open.
  ASSERT_TRUE(state_->store->with_conn([](jyr_core::store::Connection& c) { return c.execute_batch("DROP TABLE known_hosts"); }));
  jyr_core::log::ScopedCapture capture;
  // This very key was trusted a moment ago, but a failed lookup has to give unknown, never
  // trusted.
  EXPECT_EQ(check("h", 22, "ssh-ed25519", "a"), KnownHostVerdict::unknown());
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].target, "jyr_core::connector");
  EXPECT_EQ(records[0].level, jyr_core::log::Level::Error);
  EXPECT_THAT(records[0].message, testing::StartsWith("known hosts lookup failed: database error: "));

  auto r = call("trust_host_key", {{"host", "h"}, {"port", 22}, {"algorithm", "a"}, {"fingerprint", "f"}});
  EXPECT_FALSE(r.ok);
  // A failed write is reported to the caller with an error code, unlike the lookup, which only
  // logs its failure.
  EXPECT_EQ(r.value["code"], "INTERNAL_DB");
}

}  // namespace
