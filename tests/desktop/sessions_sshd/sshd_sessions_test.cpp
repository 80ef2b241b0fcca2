// Sessions against a real OpenSSH server: the cases every protocol shares, and what only SSH
// sites do: the host-key round trip of a first connect, and a route through a SOCKS proxy.

#include <gtest/gtest.h>

#include "tests/support/peer_session_cases.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

// Runs the shared cases once more, with the SFTP site as their only parameter.
INSTANTIATE_TEST_SUITE_P(Sftp, PeerSessions, testing::Values(sites::sftp()), site_name);

// Fixes the site to SFTP, so the cases below can be plain TEST_F tests that still use the shared
// fixture's helpers.
class SshdSessions : public SiteSessions {
 protected:
  SshdSessions() : SiteSessions(sites::sftp()) {}
};

TEST_F(SshdSessions, AFirstConnectOffersTheKeyOfTheHostThenConnectsInTheStoredFolder) {
  // The folder is stored in a roundabout form on purpose: root + "/./x/.." has to come back below
  // as plain root, so "home" is the resolved path and not the stored text.
  save(0, [&](jyr_core::Profile& p) { p.remote_path = env("SSHD_ROOT") + "/./x/.."; });
  auto r = call("connect", {{"profileId", "site"}, {"secret", password()}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "AUTH_HOSTKEY_UNKNOWN") << r.text;
  EXPECT_EQ(r.value["host"], "127.0.0.1");
  EXPECT_EQ(r.value["port"], port());
  // The server may present either of its two keys, depending on the algorithm agreed on, so both
  // fingerprints are accepted.
  const auto offered = r.value["fingerprint"].get<std::string>();
  EXPECT_TRUE(offered == env("SSHD_HOSTKEY_ED25519") || offered == env("SSHD_HOSTKEY_ECDSA")) << offered;
  // A connect refused over the host key must leave no session behind.
  EXPECT_EQ(state_->sessions->size(), 0u);

  r = connect_site();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["home"], env("SSHD_ROOT"));
  EXPECT_EQ(r.value["label"], fmt::format("sftp://{}@127.0.0.1:{}", env("SSHD_USER"), port()));
  auto fs = session_backend(r.value["session_id"].get<std::string>());
  ASSERT_TRUE(fs);
  EXPECT_TRUE(fs->list(env("SSHD_ROOT")));
  EXPECT_TRUE(call("disconnect", {{"sessionId", r.value["session_id"]}}).ok);
  // The backend was fetched before the disconnect and is still held here, so this shows that the
  // connection itself ended, not just that the session was dropped.
  EXPECT_FALSE(fs->is_alive());
}

TEST_F(SshdSessions, ASessionThroughTheSocksProxyWorks) {
  auto socks = jyr_test::peer_env("socks5");
  ASSERT_TRUE(socks) << socks.error();
  save(0, [&](jyr_core::Profile& p) {
    p.proxy = jyr_core::ProxyConfig{jyr_core::ProxyKind::Socks5, socks->at("SOCKS5_HOST"),
                                    static_cast<std::uint16_t>(std::stoi(socks->at("SOCKS5_PORT"))), std::nullopt};
  });
  auto r = connect_site({{"secret", password()}});
  ASSERT_TRUE(r.ok) << r.text;
  auto fs = session_backend(r.value["session_id"].get<std::string>());
  ASSERT_TRUE(fs);
  auto folder = work_folder(*fs);
  // Writing and then reading back sends file data both ways over the proxied session, which a
  // successful connect alone would not prove.
  ASSERT_TRUE(put_text(*fs, fs->join(folder, "via-proxy.txt"), "through the tunnel"));
  EXPECT_EQ(get_text(*fs, fs->join(folder, "via-proxy.txt")), "through the tunnel");
}

}  // namespace jyr_test
