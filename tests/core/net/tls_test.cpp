/*
 * Runs the TLS client against a Python HTTPS peer, a plain-text listener and an in-process HTTPS
 * server, checking certificate verification, session resumption, cancellation and the two ways a
 * stream can end. Each connection is layered: a TCP stream is opened first, then moved into
 * tls_connect(), which takes it over. Trusted roots come from the SSL_CERT_FILE and SSL_CERT_DIR
 * environment variables, which are shared by the whole process, so the fixture sets them again
 * before each test. Tests about unclean ends connect by hand, because the fixture's open()
 * tolerates them.
 */
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/net/tcp.hpp"
#include "core/net/tls.hpp"
#include "core/runtime/sleep.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
using jyr_core::net::TlsOptions;
using jyr_core::net::TlsStream;
using jyr_core::runtime::CancelToken;

class Tls : public ::testing::Test {
 protected:
  // Reads the port and CA file of the HTTPS peer from its environment map. Overwriting
  // SSL_CERT_FILE and clearing SSL_CERT_DIR undoes what an earlier test in the same process may
  // have left there.
  void SetUp() override {
    auto env = jyr_test::peer_env("https");
    ASSERT_TRUE(env) << env.error();
    port_ = static_cast<std::uint16_t>(std::stoi(env->at("HTTPS_PORT")));
    ca_file_ = env->at("HTTPS_CA_FILE");
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
  }

  jyr_core::Result<std::unique_ptr<TlsStream>> open(TlsOptions opts) {
    auto tcp = jyr_core::net::tcp_connect("127.0.0.1", port_, 5s, CancelToken());
    if (!tcp) return jyr_core::fail(tcp.error());
    (*tcp)->set_timeout(10s);
    opts.allow_unclean_end = true;  // Python's file server closes without a close alert
    return jyr_core::net::tls_connect(std::move(*tcp), opts, CancelToken());
  }

  // One GET of hello.txt; the whole reply.
  static std::string get_hello(TlsStream& s) {
    // An HTTP/1.0 request without keep-alive makes the server close after the reply, so reading
    // until zero bytes collects head and body without parsing a length.
    EXPECT_TRUE(s.write_text("GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n", CancelToken()));
    std::string reply;
    std::array<std::uint8_t, 4096> buf{};
    for (;;) {
      auto n = s.read_some(buf, CancelToken());
      if (!n) {
        // Records the failure and leaves the loop; the caller still gets the part of the reply
        // that arrived.
        ADD_FAILURE() << n.error().display();
        break;
      }
      if (*n == 0) break;
      reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return reply;
  }

  std::uint16_t port_ = 0;
  std::string ca_file_;
};

TEST_F(Tls, AServerWhoseCertificateNamesTheHostIsReachedByNameAndByAddress) {
  // The upper-case name checks that host names compare without regard to case; the address checks
  // matching against an IP entry.
  for (const char* name : {"localhost", "127.0.0.1", "LOCALHOST"}) {
    auto s = open({.server_name = name});
    ASSERT_TRUE(s) << name << ": " << s.error().display();
    auto reply = get_hello(**s);
    EXPECT_NE(reply.find("hello over tls"), std::string::npos) << name;
    // This is a string comparison: "TLSv1.3" sorts after "TLSv1.2", so both pass, while "TLSv1.1"
    // would fail.
    EXPECT_GE((*s)->protocol_version(), std::string("TLSv1.2"));
  }
}

TEST_F(Tls, ACertificateForAnotherNameOrAddressIsRefused) {
  struct Case {
    const char* name;
    const char* reason;
  };
  // "local" is a leading part of "localhost" and must still be refused: a name has to match whole.
  // An address gets its own reason text, distinct from that of a host name.
  for (auto c : {Case{"example.com", "hostname mismatch"}, Case{"127.0.0.2", "IP address mismatch"},
                 Case{"local", "hostname mismatch"}}) {
    auto s = open({.server_name = c.name});
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().is(CoreError::Kind::Tls)) << s.error().display();
    EXPECT_EQ(s.error().text(), std::string("certificate verify failed: ") + c.reason) << c.name;
    EXPECT_EQ(s.error().to_command_error().code, "AUTH_TLS");
  }
}

TEST_F(Tls, ACertificateFromACaOutsideTheTrustedRootsIsRefused) {
  jyr_test::TempDir dir;
  auto empty = dir.path() / "no-roots.pem";
  // The temporary stream creates the file and closes it at the end of the statement, leaving a
  // roots file with no certificates in it.
  std::ofstream(empty) << "";
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  auto s = open({.server_name = "localhost"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Tls));
  // Only the prefix is checked, since the reason after it is worded by the TLS library.
  EXPECT_EQ(s.error().text().rfind("certificate verify failed: ", 0), 0u) << s.error().text();
  // The roots follow the environment: pointing back at the test CA works again.
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  EXPECT_TRUE(open({.server_name = "localhost"}));
}

TEST_F(Tls, APeerThatEndsWithoutACloseAlertIsAnUnexpectedEndUnlessAllowed) {
  auto tcp = jyr_core::net::tcp_connect("127.0.0.1", port_, 5s, CancelToken());
  ASSERT_TRUE(tcp);
  // Connects without open(), so allow_unclean_end keeps its default and the missing close alert
  // must surface as an error.
  auto s = jyr_core::net::tls_connect(std::move(*tcp), {.server_name = "localhost"}, CancelToken());
  ASSERT_TRUE(s) << s.error().display();
  ASSERT_TRUE((*s)->write_text("GET /hello.txt HTTP/1.0\r\n\r\n", CancelToken()));
  std::array<std::uint8_t, 4096> buf{};
  // Starts as a successful non-zero count so the loop makes its first read; it then ends on either
  // a zero count or an error.
  jyr_core::Result<std::size_t> n = std::size_t{1};
  while (n && *n > 0) n = (*s)->read_some(buf, CancelToken());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().io_error().kind, jyr_core::IoKind::UnexpectedEof);
}

TEST_F(Tls, AnEmptyServerNameIsRefusedBeforeAnyHandshake) {
  auto s = open({.server_name = ""});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Tls));
}

TEST_F(Tls, ASessionOfOneConnectionIsResumedByTheNext) {
  auto first = open({.server_name = "localhost"});
  ASSERT_TRUE(first) << first.error().display();
  get_hello(**first);  // under TLS 1.3 the session arrives with the first data
  // Taken only after the reply has been read. Asking straight after the handshake could find no
  // session yet under TLS 1.3.
  auto session = (*first)->session();
  ASSERT_TRUE(session);
  // The first connection offered no session, so it must report a full handshake; otherwise the
  // check on the second one would prove nothing.
  EXPECT_FALSE((*first)->session_reused());
  auto second = open({.server_name = "localhost", .resume = session});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_TRUE((*second)->session_reused());
  EXPECT_NE(get_hello(**second).find("hello over tls"), std::string::npos);
}

TEST_F(Tls, ACancelEndsABlockedTlsReadAtOnce) {
  auto s = open({.server_name = "localhost"});
  ASSERT_TRUE(s) << s.error().display();
  CancelToken token;
  std::thread canceller([&] {
    jyr_core::runtime::sleep_for(CancelToken(), 50ms);
    token.cancel();
  });
  std::array<std::uint8_t, 64> buf{};
  auto r = (*s)->read_some(buf, token);  // the server waits for a request and sends nothing
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled)) << r.error().display();
}

TEST_F(Tls, APlainServerFailsTheHandshakeWithATlsError) {
  // A listener that answers the client hello with plain text.
  auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::thread server([&] {
    auto c = (*l)->accept(5s, CancelToken());
    if (!c) return;
    (void)(*c)->write_text("220 plain FTP here\r\n", CancelToken());
    // Holds the connection open for a moment, so the client fails on the text it received rather
    // than on a socket closed at once.
    jyr_core::runtime::sleep_for(CancelToken(), 200ms);
  });
  auto tcp = jyr_core::net::tcp_connect("127.0.0.1", (*l)->local_port(), 5s, CancelToken());
  ASSERT_TRUE(tcp);
  auto s = jyr_core::net::tls_connect(std::move(*tcp), {.server_name = "localhost"}, CancelToken());
  server.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(CoreError::Kind::Tls)) << s.error().display();
}

// A read takes in every record that has already arrived, so the end of the stream, clean or
// not, can sit right behind the last bytes of one read: it must still be seen, by the next read.
TEST_F(Tls, TheEndRightBehindABulkBodyIsSeenAfterTheWholeBody) {
  // The in-process server uses a certificate from another environment map, so the trusted roots
  // are switched to that map's CA before connecting.
  auto ca = jyr_test::peer_env("ca");
  ASSERT_TRUE(ca) << ca.error();
  auto server = jyr_test::HttpsServer::start(ca->at("SERVER_CERT"), ca->at("SERVER_KEY"));
  ASSERT_TRUE(server) << server.error();
  ::setenv("SSL_CERT_FILE", ca->at("CA_FILE").c_str(), 1);
  std::string body(3'000'000, '\0');
  // A xorshift generator with a fixed non-zero start fills the body. It gives the same varied
  // bytes on each run, so a lost, repeated or reordered block shows up in the comparison, which a
  // constant fill would hide.
  unsigned x = 2463534242u;
  for (auto& c : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  (*server)->set("/whole", {.body = body, .send_length = false});
  (*server)->set("/cut", {.body = body, .send_length = false, .cut_after = 2'000'000});

  struct Case {
    const char* path;
    // Body bytes expected after the response head: 3,000,000 for "/whole" and 2,000,000 for
    // "/cut".
    std::size_t bytes;
    bool clean;  // the server sends its close alert after the body
  };
  for (auto c : {Case{"/whole", body.size(), true}, Case{"/cut", 2'000'000, false}}) {
    auto tcp = jyr_core::net::tcp_connect("127.0.0.1", static_cast<std::uint16_t>((*server)->port()), 5s, CancelToken());
    ASSERT_TRUE(tcp);
    (*tcp)->set_timeout(10s);
    auto s = jyr_core::net::tls_connect(std::move(*tcp), {.server_name = "localhost"}, CancelToken());
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE((*s)->write_text(fmt::format("GET {} HTTP/1.0\r\nHost: localhost\r\n\r\n", c.path), CancelToken()));
    std::string got;
    // At 256 KiB the buffer exceeds the 16 KiB a TLS record can carry, so one read has room for
    // many records.
    std::vector<std::uint8_t> buf(256 * 1024);
    // Declared outside the loop because its last value, zero or an error, tells how the stream
    // ended.
    jyr_core::Result<std::size_t> n = std::size_t{1};
    for (;;) {
      n = (*s)->read_some(buf, CancelToken());
      if (!n || *n == 0) break;
      got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.path;
    // The 4 skips the blank line that ends the head, "\r\n\r\n".
    std::string received = got.substr(head_end + 4);
    ASSERT_EQ(received.size(), c.bytes) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data. The
    // size was asserted first, so a short body is reported by its length.
    EXPECT_TRUE(received == body.substr(0, c.bytes)) << c.path;
    if (c.clean) {
      EXPECT_TRUE(n) << c.path << ": " << n.error().display();
    } else {
      ASSERT_FALSE(n) << c.path;
      EXPECT_EQ(n.error().io_error().kind, jyr_core::IoKind::UnexpectedEof) << n.error().display();
    }
    // The end stays the answer.
    auto again = (*s)->read_some(buf, CancelToken());
    // Compares only success or failure: after a clean end the next read must succeed again, after
    // a cut it must fail again.
    EXPECT_EQ(static_cast<bool>(again), static_cast<bool>(n)) << c.path;
  }
}

}  // namespace
