// The proxy client through real proxies: microsocks (with and without a login) and tinyproxy
// (CONNECT with Basic authentication), to a scripted server that greets first.

#include <gtest/gtest.h>

#include "core/proxy.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::ProxyKind;
using jyr_core::proxy::ProxyParams;
using jyr_core::runtime::CancelToken;

ProxyParams from_env(const std::string& peer, const std::string& prefix, ProxyKind kind, bool login) {
  auto env = jyr_test::peer_env(peer);
  EXPECT_TRUE(env) << env.error();
  if (!env) return {};
  ProxyParams p{env->at(prefix + "_HOST"), static_cast<std::uint16_t>(std::stoi(env->at(prefix + "_PORT"))), kind,
                std::nullopt, std::nullopt};
  if (login) {
    p.username = env->at(prefix + "_USER");
    p.password = env->at(prefix + "_PASSWORD");
  }
  return p;
}

// A server that sends its banner at once and then echoes one line.
struct GreetingServer {
  jyr_test::ScriptedPeer peer{[](jyr_test::PeerConnection& c) {
    c.send("SSH-2.0-greeting\r\n");
    auto line = c.read_until("\n");
    c.send("echo " + line);
    c.hold();
  }};
};

void expect_tunnel(const ProxyParams& p) {
  GreetingServer server;
  auto s = jyr_core::proxy::connect_via_proxy(p, "127.0.0.1", server.peer.port(), 10s, CancelToken());
  ASSERT_TRUE(s) << s.error().display();
  std::string banner(18, '\0');
  ASSERT_TRUE((*s)->read_exact({reinterpret_cast<std::uint8_t*>(banner.data()), banner.size()}, CancelToken()));
  EXPECT_EQ(banner, "SSH-2.0-greeting\r\n");
  ASSERT_TRUE((*s)->write_text("hi\n", CancelToken()));
  std::string echo(8, '\0');
  ASSERT_TRUE((*s)->read_exact({reinterpret_cast<std::uint8_t*>(echo.data()), echo.size()}, CancelToken()));
  EXPECT_EQ(echo, "echo hi\n");
}

TEST(RealProxies, Socks5WithoutLoginTunnelsAndKeepsTheServersFirstBytes) {
  expect_tunnel(from_env("socks5", "SOCKS5", ProxyKind::Socks5, false));
}

TEST(RealProxies, Socks5WithLoginTunnels) { expect_tunnel(from_env("socks5-auth", "SOCKS5_AUTH", ProxyKind::Socks5, true)); }

TEST(RealProxies, Socks5RefusesAWrongPasswordAndAMissingLogin) {
  auto wrong = from_env("socks5-auth", "SOCKS5_AUTH", ProxyKind::Socks5, true);
  wrong.password = "wrong";
  auto s = jyr_core::proxy::connect_via_proxy(wrong, "127.0.0.1", 1, 10s, CancelToken());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Auth));
  EXPECT_EQ(s.error().text(), "the proxy rejected the user name or password");

  auto none = from_env("socks5-auth", "SOCKS5_AUTH", ProxyKind::Socks5, false);
  s = jyr_core::proxy::connect_via_proxy(none, "127.0.0.1", 1, 10s, CancelToken());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the proxy needs a login it was not given");
}

TEST(RealProxies, Socks5ReportsARefusedTarget) {
  std::uint16_t port;
  {
    auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->local_port();
  }
  auto s = jyr_core::proxy::connect_via_proxy(from_env("socks5", "SOCKS5", ProxyKind::Socks5, false), "127.0.0.1",
                                              port, 10s, CancelToken());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Connection));
  EXPECT_EQ(s.error().text().rfind("proxy: ", 0), 0u);
  EXPECT_NE(s.error().text().find(fmt::format("(127.0.0.1:{})", port)), std::string::npos) << s.error().text();
}

TEST(RealProxies, HttpConnectWithBasicAuthenticationTunnels) {
  expect_tunnel(from_env("tinyproxy", "TINYPROXY", ProxyKind::Http, true));
}

TEST(RealProxies, HttpConnectWithoutOrWithAWrongLoginIsRefused) {
  auto none = from_env("tinyproxy", "TINYPROXY", ProxyKind::Http, false);
  auto wrong = from_env("tinyproxy", "TINYPROXY", ProxyKind::Http, true);
  wrong.password = "wrong";
  for (const auto& p : {none, wrong}) {
    auto s = jyr_core::proxy::connect_via_proxy(p, "127.0.0.1", 22, 10s, CancelToken());
    ASSERT_FALSE(s);
    // Debian's tinyproxy 1.11 answers 401 where the standard says 407; only 407 is a login error.
    if (s.error().is(CoreError::Kind::Auth)) {
      EXPECT_EQ(s.error().text(), "the proxy needs a valid user name and password");
    } else {
      EXPECT_EQ(s.error().text(), "proxy: refused the connection: HTTP/1.0 401 Unauthorized");
    }
  }
}

}  // namespace
