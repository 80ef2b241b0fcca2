// The proxy client against a scripted proxy: the bytes it sends, and every reply it can get.

#include <gtest/gtest.h>

#include "core/proxy.hpp"
#include "tests/support/scripted_peer.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::ProxyKind;
using jyr_core::proxy::ProxyParams;
using jyr_core::runtime::CancelToken;
using jyr_test::PeerConnection;
using jyr_test::ScriptedPeer;

std::string b(std::initializer_list<int> bytes) {
  std::string s;
  for (int v : bytes) s.push_back(static_cast<char>(v));
  return s;
}

ProxyParams params(const ScriptedPeer& peer, ProxyKind kind, std::optional<std::string> user = std::nullopt,
                   std::optional<std::string> password = std::nullopt) {
  return ProxyParams{"127.0.0.1", peer.port(), kind, std::move(user), std::move(password)};
}

auto via(const ProxyParams& p, std::string_view host = "192.0.2.7", std::uint16_t port = 22) {
  return jyr_core::proxy::connect_via_proxy(p, host, port, 10s, CancelToken());
}

// What the stream holds after the proxy's reply: up to n bytes.
std::string rest(jyr_core::net::TcpStream& s, std::size_t n) {
  std::string out(n, '\0');
  auto r = s.read_exact({reinterpret_cast<std::uint8_t*>(out.data()), n}, CancelToken());
  EXPECT_TRUE(r) << r.error().display();
  return out;
}

// A SOCKS5 proxy that takes no login and connects: reply with an IPv4 bound address, then a
// banner from "the server".
void socks_ok(PeerConnection& c) {
  c.read(3);
  c.send(b({5, 0}));
  c.read(5);
  auto len = static_cast<unsigned char>(c.received().back());
  c.read(len + 2);
  c.send(b({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}) + "SSH-2.0-x\r\n");
  c.hold();
}

TEST(Socks5, ALiteralAddressTravelsAsADomainNameAndTheBannerStaysInTheStream) {
  ScriptedPeer peer(socks_ok);
  auto s = via(params(peer, ProxyKind::Socks5));
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(rest(**s, 11), "SSH-2.0-x\r\n");
  (*s)->shutdown();
  EXPECT_EQ(peer.received(), b({5, 1, 0}) + b({5, 1, 0, 3, 9}) + "192.0.2.7" + b({0, 22}));
}

TEST(Socks5, AnEmptyUserNameOffersNoLogin) {
  ScriptedPeer peer(socks_ok);
  auto s = via(params(peer, ProxyKind::Socks5, std::string(), std::string("pw")));
  ASSERT_TRUE(s) << s.error().display();
  (*s)->shutdown();
  EXPECT_EQ(peer.received().substr(0, 3), b({5, 1, 0}));
}

void socks_login_ok(PeerConnection& c) {
  c.read(4);
  c.send(b({5, 2}));
  c.read(2);
  c.read(static_cast<unsigned char>(c.received().back()) + 1);
  c.read(static_cast<unsigned char>(c.received().back()));
  c.send(b({1, 0}));
  c.read(5);
  c.read(static_cast<unsigned char>(c.received().back()) + 2);
  c.send(b({5, 0, 0, 4}) + std::string(16, '\0') + b({0, 22}));
  c.hold();
}

TEST(Socks5, ALoginIsOfferedAndSentAsTheRfcSays) {
  struct Case {
    std::optional<std::string> password;
    std::string sent;
  };
  for (const auto& c : {Case{std::string("pw"), b({1, 2}) + "me" + b({2}) + "pw"},
                        Case{std::nullopt, b({1, 2}) + "me" + b({0})}}) {
    ScriptedPeer peer(socks_login_ok);
    auto s = via(params(peer, ProxyKind::Socks5, std::string("me"), c.password), "h", 22);
    ASSERT_TRUE(s) << s.error().display();
    (*s)->shutdown();
    EXPECT_EQ(peer.received(), b({5, 2, 0, 2}) + c.sent + b({5, 1, 0, 3, 1}) + "h" + b({0, 22}));
  }
}

TEST(Socks5, AProxyThatChoosesTheLoginUnofferedGetsAnEmptyOne) {
  ScriptedPeer peer([](PeerConnection& c) {
    c.read(3);
    c.send(b({5, 2}));
    c.read(3);
    c.send(b({1, 0}));
    c.read(5 + 1 + 2);
    c.send(b({5, 0, 0, 3, 3}) + "abc" + b({0, 1}));
    c.hold();
  });
  auto s = via(params(peer, ProxyKind::Socks5), "h", 22);
  ASSERT_TRUE(s) << s.error().display();
  (*s)->shutdown();
  EXPECT_EQ(peer.received().substr(3, 3), b({1, 0, 0}));
}

TEST(Socks5, LoginFieldsOf255BytesAreSentAnd256FailBeforeAnyLoginByte) {
  {
    ScriptedPeer peer(socks_login_ok);
    auto s = via(params(peer, ProxyKind::Socks5, std::string(255, 'u'), std::string(255, 'p')), "h", 22);
    ASSERT_TRUE(s) << s.error().display();
  }
  for (auto [user, pass] : {std::pair{std::string(256, 'u'), std::string("p")},
                            std::pair{std::string("u"), std::string(256, 'p')}}) {
    ScriptedPeer peer([](PeerConnection& c) {
      c.read(4);
      c.send(b({5, 2}));
      c.hold();
    });
    auto s = via(params(peer, ProxyKind::Socks5, user, pass));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(CoreError::Kind::Connection));
    EXPECT_EQ(s.error().text(), "proxy: user name or password too long");
    peer.stop();
    EXPECT_EQ(peer.received(), b({5, 2, 0, 2}));
  }
}

TEST(Socks5, ATargetHostOf255BytesIsSentAnd256FailAfterTheNegotiation) {
  {
    ScriptedPeer peer(socks_ok);
    auto s = via(params(peer, ProxyKind::Socks5), std::string(255, 'h'), 22);
    ASSERT_TRUE(s) << s.error().display();
  }
  ScriptedPeer peer([](PeerConnection& c) {
    c.read(3);
    c.send(b({5, 0}));
    c.hold();
  });
  auto s = via(params(peer, ProxyKind::Socks5), std::string(256, 'h'), 22);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "proxy: host name too long");
  peer.stop();
  EXPECT_EQ(peer.received(), b({5, 1, 0}));
}

// A proxy that answers the greeting with `choice`.
auto choosing(std::string choice) {
  return [choice](PeerConnection& c) {
    c.read(3);
    c.send(choice);
    c.hold();
  };
}

TEST(Socks5, MethodAnswersThatEndTheNegotiation) {
  struct Case {
    std::string choice;
    CoreError::Kind kind;
    std::string text;
  };
  for (const auto& c : {Case{b({4, 0}), CoreError::Kind::Connection, "proxy: not a SOCKS5 proxy"},
                        Case{b({5, 1}), CoreError::Kind::Connection, "proxy: not a SOCKS5 proxy"},
                        Case{b({5, 3}), CoreError::Kind::Connection, "proxy: not a SOCKS5 proxy"},
                        Case{b({5, 0xFF}), CoreError::Kind::Auth, "the proxy needs a login it was not given"}}) {
    ScriptedPeer peer(choosing(c.choice));
    auto s = via(params(peer, ProxyKind::Socks5));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.kind) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST(Socks5, ARefusedLoginIsAnAuthErrorWhateverTheFirstReplyByte) {
  ScriptedPeer peer([](PeerConnection& c) {
    c.read(4);
    c.send(b({5, 2}));
    c.read(1 + 1 + 2 + 1 + 2);
    c.send(b({9, 1}));
    c.hold();
  });
  auto s = via(params(peer, ProxyKind::Socks5, std::string("me"), std::string("pw")));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Auth));
  EXPECT_EQ(s.error().text(), "the proxy rejected the user name or password");
  EXPECT_EQ(s.error().display(), "authentication failed: the proxy rejected the user name or password");
}

// A proxy that negotiates and answers CONNECT with the given reply bytes.
auto replying(std::string reply) {
  return [reply](PeerConnection& c) {
    c.read(3);
    c.send(b({5, 0}));
    c.read(5);
    c.read(static_cast<unsigned char>(c.received().back()) + 2);
    c.send(reply);
    c.hold();
  };
}

TEST(Socks5, EveryReplyCodeHasItsText) {
  struct Case {
    int code;
    const char* text;
  };
  for (auto c : {Case{1, "request failed"}, Case{2, "connection not allowed by the proxy's rules"},
                 Case{3, "network unreachable"}, Case{4, "host unreachable"}, Case{5, "connection refused"},
                 Case{6, "timed out"}, Case{7, "request failed"}, Case{8, "request failed"},
                 Case{0xFF, "request failed"}}) {
    ScriptedPeer peer(replying(b({5, c.code, 0, 1})));
    auto s = via(params(peer, ProxyKind::Socks5), "db.example", 5432);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(CoreError::Kind::Connection));
    EXPECT_EQ(s.error().text(), fmt::format("proxy: {} (db.example:5432)", c.text)) << c.code;
    EXPECT_EQ(s.error().to_command_error().code, "CONNECTION");
  }
}

TEST(Socks5, BoundAddressesOfEveryTypeAreSkippedAndAnUnknownTypeFails) {
  struct Case {
    std::string reply;
    bool ok;
  };
  for (const auto& c : {Case{b({5, 0, 0, 1}) + std::string(6, '\1'), true},
                        Case{b({5, 0, 0, 3, 4}) + "abcd" + b({0, 1}), true},
                        Case{b({5, 0, 0, 4}) + std::string(18, '\1'), true}, Case{b({5, 0, 0, 5}), false}}) {
    ScriptedPeer peer(replying(c.reply + "NEXT"));
    auto s = via(params(peer, ProxyKind::Socks5));
    if (c.ok) {
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(rest(**s, 4), "NEXT");
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "proxy: unexpected reply");
    }
  }
}

TEST(Socks5, AProxyThatClosesDuringTheGreetingGivesTheEarlyEndAsAnIoError) {
  ScriptedPeer peer([](PeerConnection& c) {
    c.read(3);
    c.close();
  });
  auto s = via(params(peer, ProxyKind::Socks5));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Io)) << s.error().display();
  EXPECT_EQ(s.error().io_error().kind, jyr_core::IoKind::UnexpectedEof);
}

// ---------------------------------------------------------------------------------------------
// HTTP CONNECT

auto http_replying(std::string reply) {
  return [reply](PeerConnection& c) {
    c.read_until("\r\n\r\n");
    c.send(reply);
    c.hold();
  };
}

TEST(HttpConnect, TheRequestTextIsExact) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string host;
    std::string sent;
  };
  for (const auto& c :
       {Case{std::nullopt, std::nullopt, "files.example", "CONNECT files.example:21 HTTP/1.1\r\nHost: files.example:21\r\n\r\n"},
        Case{std::string(), std::string("pw"), "h", "CONNECT h:21 HTTP/1.1\r\nHost: h:21\r\n\r\n"},
        Case{std::string("Aladdin"), std::string("open sesame"), "h",
             "CONNECT h:21 HTTP/1.1\r\nHost: h:21\r\nProxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
        Case{std::string("me"), std::nullopt, "h", "CONNECT h:21 HTTP/1.1\r\nHost: h:21\r\nProxy-Authorization: Basic bWU6\r\n\r\n"},
        Case{std::nullopt, std::nullopt, "::1", "CONNECT [::1]:21 HTTP/1.1\r\nHost: [::1]:21\r\n\r\n"}}) {
    ScriptedPeer peer(http_replying("HTTP/1.1 200 OK\r\n\r\n"));
    auto s = via(params(peer, ProxyKind::Http, c.user, c.password), c.host, 21);
    ASSERT_TRUE(s) << s.error().display();
    (*s)->shutdown();
    EXPECT_EQ(peer.received(), c.sent);
  }
}

TEST(HttpConnect, AnyReasonAndHeadersAfter200AreAcceptedAndTheServerBytesStay) {
  ScriptedPeer peer(http_replying("HTTP/1.0 200 Connection established\r\nProxy-Agent: x\r\n\r\n220 ftp ready\r\n"));
  auto s = via(params(peer, ProxyKind::Http), "h", 21);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(rest(**s, 15), "220 ftp ready\r\n");
}

TEST(HttpConnect, StatusLinesOtherThan200) {
  struct Case {
    std::string reply;
    CoreError::Kind kind;
    std::string text;
  };
  for (const auto& c :
       {Case{"HTTP/1.1 403 Forbidden\r\n\r\n", CoreError::Kind::Connection, "proxy: refused the connection: HTTP/1.1 403 Forbidden"},
        Case{"HTTP/1.1 2000 OK\r\n\r\n", CoreError::Kind::Connection, "proxy: refused the connection: HTTP/1.1 2000 OK"},
        Case{"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
             CoreError::Kind::Auth, "the proxy needs a valid user name and password"},
        Case{"  HTTP/1.1\t\t200  \r\n\r\n", CoreError::Kind::Connection, "", },
        Case{"\r\n\r\n", CoreError::Kind::Connection, "proxy: refused the connection: "}}) {
    ScriptedPeer peer(http_replying(c.reply));
    auto s = via(params(peer, ProxyKind::Http), "h", 21);
    if (c.text.empty()) {  // white space runs of any kind split the words
      EXPECT_TRUE(s) << c.reply;
      continue;
    }
    ASSERT_FALSE(s) << c.reply;
    EXPECT_EQ(s.error().kind(), c.kind);
    EXPECT_EQ(s.error().text(), c.text);
  }
}

TEST(HttpConnect, AReplyBlockMayEndExactlyAtTheLimitButNoLater) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: ";
  const std::size_t limit = 16'385;
  {
    std::string reply = head + std::string(limit - head.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(reply.size(), limit);
    ScriptedPeer peer(http_replying(reply + "Z"));
    auto s = via(params(peer, ProxyKind::Http), "h", 21);
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(rest(**s, 1), "Z");
  }
  {
    std::string reply = head + std::string(limit - head.size() - 3, 'a') + "\r\n\r\n";
    ScriptedPeer peer(http_replying(reply));
    auto s = via(params(peer, ProxyKind::Http), "h", 21);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "proxy: reply too long");
  }
}

TEST(HttpConnect, AProxyThatClosesBeforeTheBlankLineClosedTheConnection) {
  ScriptedPeer peer([](PeerConnection& c) {
    c.read_until("\r\n\r\n");
    c.send("HTTP/1.1 200 OK\r\n");
    c.close();
  });
  auto s = via(params(peer, ProxyKind::Http), "h", 21);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "proxy: closed the connection");
}

TEST(HttpConnect, AHostWithALineBreakOrSpaceIsRefusedAfterTheProxyConnectionStands) {
  for (std::string host : {"a b", "a\rb", "a\nb"}) {
    ScriptedPeer peer([](PeerConnection& c) { c.hold(); });
    auto s = via(params(peer, ProxyKind::Http), host, 21);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "proxy: invalid host name");
    // The connection stood before the refusal, though the peer may accept it only now: its
    // script ends when the client, having sent nothing, hangs up.
    EXPECT_EQ(peer.received(), "");
    EXPECT_EQ(peer.accepted(), 1);
  }
  // A tab is not refused.
  ScriptedPeer peer(http_replying("HTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_TRUE(via(params(peer, ProxyKind::Http), "a\tb", 21));
}

TEST(Proxy, AnUnreachableProxyFailsFirstWithCannotReach) {
  std::uint16_t port;
  {
    auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->local_port();
  }
  for (auto kind : {ProxyKind::Socks5, ProxyKind::Http}) {
    auto s = jyr_core::proxy::connect_via_proxy({"127.0.0.1", port, kind, {}, {}}, "a b", 21, 10s, CancelToken());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(CoreError::Kind::Connection));
    EXPECT_EQ(s.error().text().rfind(fmt::format("proxy: cannot reach 127.0.0.1:{}: ", port), 0), 0u)
        << s.error().text();
  }
}

TEST(Proxy, AProxyThatAcceptsAndNeverAnswersEndsAtTheCallersDeadline) {
  for (auto kind : {ProxyKind::Socks5, ProxyKind::Http}) {
    ScriptedPeer silent([](PeerConnection& c) { c.hold(); });
    auto s = jyr_core::proxy::connect_via_proxy({"127.0.0.1", silent.port(), kind, {}, {}}, "h", 22, 200ms,
                                                CancelToken());
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(CoreError::Kind::Io)) << s.error().display();
    EXPECT_EQ(s.error().io_error().kind, jyr_core::IoKind::TimedOut);
  }
}

TEST(Proxy, ACancelEndsTheExchange) {
  ScriptedPeer silent([](PeerConnection& c) { c.hold(); });
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto s = jyr_core::proxy::connect_via_proxy({"127.0.0.1", silent.port(), ProxyKind::Http, {}, {}}, "h", 22, 1h, token);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Cancelled));
}

TEST(Proxy, Base64IsTheStandardPaddedForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"", ""}, Case{"f", "Zg=="}, Case{"fo", "Zm8="}, Case{"foo", "Zm9v"}, Case{"foob", "Zm9vYg=="},
                 Case{"\xfb\xff", "+/8="}}) {
    EXPECT_EQ(jyr_core::proxy::base64(std::string_view(c.in)), c.out);
  }
}

}  // namespace
