// Keep-alives: a server that stops answering ends the connection after the unanswered probes.
#include <gtest/gtest.h>

#include <thread>

#include "core/fs/sftp/sftp_fs.hpp"
#include "tests/support/delay_relay.hpp"
#include "tests/support/peers.hpp"

namespace sftp = jyr_core::fs::sftp;
using jyr_core::CoreError;

namespace {

// Accepts whatever host key the server shows, so this test needs no stored keys.
class TrustAll final : public sftp::KnownHostsLookup {
 public:
  sftp::KnownHostVerdict check(std::string_view, std::uint16_t, std::string_view, std::string_view) const override {
    return sftp::KnownHostVerdict::trusted();
  }
};

// set_ssh_timings hands back the values it replaces, and the destructor puts them back. This also
// happens when an ASSERT leaves the test early, so the short timings do not leak into other tests.
struct ScopedSshTimings {
  sftp::SshTimings previous;
  explicit ScopedSshTimings(sftp::SshTimings t) : previous(sftp::set_ssh_timings(t)) {}
  ~ScopedSshTimings() { sftp::set_ssh_timings(previous); }
};

TEST(SshKeepAlive, ThreeUnansweredKeepAlivesEndTheConnection) {
  auto env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(env) << env.error();
  // Set before connecting: a probe interval of 200 ms and a limit of 3.
  ScopedSshTimings fast({std::chrono::milliseconds(200), 3});
  jyr_test::DelayRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(env->at("SSHD_PORT"))),
                             std::chrono::milliseconds(0));
  sftp::ConnectParams c;
  c.host = "127.0.0.1";
  c.port = relay.port();
  c.user = env->at("SSHD_USER");
  c.login = sftp::ssh_login::Password{env->at("SSHD_PASSWORD")};
  c.known = std::make_shared<TrustAll>();
  auto fs = sftp::connect(c);
  ASSERT_TRUE(fs) << fs.error().display();
  // An idle but answering server keeps the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // 1500 ms is about seven intervals, more than the limit of three, so answered probes must not
  // add up.
  EXPECT_TRUE((*fs)->is_alive());
  ASSERT_TRUE((*fs)->home());
  relay.pause(true);
  // Waits at most 300 x 100 ms = 30 s, but stops as soon as the client notices. The generous bound
  // keeps a slow machine from failing the test.
  for (int i = 0; i < 300 && (*fs)->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE((*fs)->is_alive());
  auto r = (*fs)->home();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Connection)) << r.error().display();
}

}  // namespace
