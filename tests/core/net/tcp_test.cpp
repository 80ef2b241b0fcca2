/*
 * Exercises the TCP listener, connect and stream calls over loopback sockets: data both ways, end
 * of stream, refusals, timeouts and cancels. Most tests start from a connected pair of streams in
 * one process, leave one end silent and check how the other end's call finishes. Results are
 * tested for success before their value or error is looked at. Where a call must be interrupted, a
 * second thread cancels the shared token while the test thread is blocked, and is joined before
 * the outcome is checked.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <thread>

#include <gtest/gtest.h>

#include "core/net/tcp.hpp"
#include "core/runtime/sleep.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::IoKind;
using jyr_core::net::TcpListener;
using jyr_core::net::TcpStream;
using jyr_core::runtime::CancelToken;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A loopback listener and one connection to it, both ends at hand.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<TcpStream> client;
  std::unique_ptr<TcpStream> server;
};

// Connecting before accepting works on a single thread because the kernel completes the handshake
// into the listener's backlog. Port 0 lets the system pick a free port, read back through
// local_port(). The checks are EXPECT rather than ASSERT because a fatal assertion can only return
// from a void function.
Pair connected_pair() {
  Pair p;
  auto l = TcpListener::bind("127.0.0.1", 0);
  EXPECT_TRUE(l) << l.error().display();
  p.listener = std::move(*l);
  auto c = jyr_core::net::tcp_connect("127.0.0.1", p.listener->local_port(), 5s, CancelToken());
  EXPECT_TRUE(c) << c.error().display();
  p.client = std::move(*c);
  auto s = p.listener->accept(5s, CancelToken());
  EXPECT_TRUE(s) << s.error().display();
  p.server = std::move(*s);
  return p;
}

TEST(Tcp, BytesGoBothWaysAndAPeerCloseReadsAsTheEnd) {
  auto p = connected_pair();
  ASSERT_TRUE(p.client->write_text("ping", CancelToken()));
  std::array<std::uint8_t, 4> buf{};
  ASSERT_TRUE(p.server->read_exact(buf, CancelToken()));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping");
  ASSERT_TRUE(p.server->write_all(bytes("pong"), CancelToken()));
  ASSERT_TRUE(p.client->read_exact(buf, CancelToken()));
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "pong");
  // Destroying the server stream closes its socket; with nothing left unread, the client sees a
  // successful read of zero bytes, not an error.
  p.server.reset();
  auto n = p.client->read_some(buf, CancelToken());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // rfind with start 0 can only match at the start, so this is a prefix test; the port after the
  // colon varies from run to run.
  EXPECT_EQ(p.client->peer_address().rfind("127.0.0.1:", 0), 0u);
}

TEST(Tcp, ReadExactFailsWithUnexpectedEofWhenThePeerStopsShort) {
  auto p = connected_pair();
  ASSERT_TRUE(p.server->write_text("ab", CancelToken()));
  // Two of the four wanted bytes arrive before the end. read_exact() must report that as an error,
  // whereas read_some() reports an end as zero bytes.
  p.server.reset();
  std::array<std::uint8_t, 4> buf{};
  auto r = p.client->read_exact(buf, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::UnexpectedEof);
}

TEST(Tcp, ConnectSwitchesNoDelayOn) {
  auto p = connected_pair();
  // Both ends are checked because one socket comes from connect and the other from accept.
  for (auto* s : {p.client.get(), p.server.get()}) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(s->native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
  }
}

TEST(Tcp, ARefusedConnectNamesThePlaceAndIsConnectionRefused) {
  std::uint16_t port;
  {
    // The listener lives only in this inner scope. Once it is destroyed, the port it held has
    // nobody listening, so a connect to it is refused.
    auto l = TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->local_port();
  }
  auto c = jyr_core::net::tcp_connect("127.0.0.1", port, 5s, CancelToken());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().io_error().kind, IoKind::ConnectionRefused);
  EXPECT_NE(c.error().display().find("127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST(Tcp, ACancelEndsABlockedReadAtOnce) {
  auto p = connected_pair();
  CancelToken token;
  std::thread canceller([&] {
    // The delay gives the main thread time to block in the read. It runs on a fresh token, so the
    // cancel below cannot cut it short.
    jyr_core::runtime::sleep_for(CancelToken(), 50ms);
    token.cancel();
  });
  std::array<std::uint8_t, 16> buf{};
  auto r = p.client->read_some(buf, token);  // the server never writes
  // Joined before the assertions: a fatal one returns from the test, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(jyr_core::CoreError::Kind::Cancelled));
}

TEST(Tcp, ACancelledTokenEndsAWriteThatTheQueueFilled) {
  auto p = connected_pair();
  CancelToken token;
  std::thread canceller([&] {
    jyr_core::runtime::sleep_for(CancelToken(), 50ms);
    token.cancel();
  });
  // 64 << 20 is 67,108,864 bytes. The server end never reads, so the write must stall partway and
  // wait.
  std::vector<std::uint8_t> big(64 << 20, 'x');  // far more than the socket buffers hold
  auto r = p.client->write_all(big, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(jyr_core::CoreError::Kind::Cancelled));
}

TEST(Tcp, ASilentPeerEndsAReadWithTimedOutAfterTheIdleTimeOut) {
  auto p = connected_pair();
  // Set on the stream rather than passed to the read, so later reads on the same stream are bound
  // by it too.
  p.client->set_timeout(50ms);
  std::array<std::uint8_t, 16> buf{};
  auto r = p.client->read_some(buf, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::TimedOut);
  EXPECT_TRUE(r.error().retryable());
}

TEST(Tcp, APassedDeadlineEndsAReadWithTimedOut) {
  auto p = connected_pair();
  // A deadline is a fixed point on the steady clock, unlike the duration given to set_timeout().
  p.client->set_deadline(std::chrono::steady_clock::now() + 30ms);
  std::array<std::uint8_t, 16> buf{};
  auto r = p.client->read_some(buf, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::TimedOut);
}

TEST(Tcp, AcceptWithoutAConnectionTimesOutOrEndsOnCancel) {
  auto l = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  auto r = (*l)->accept(30ms, CancelToken());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::TimedOut);

  CancelToken token;
  std::thread canceller([&] {
    jyr_core::runtime::sleep_for(CancelToken(), 30ms);
    token.cancel();
  });
  // An hour is far beyond the 30 ms cancel, so only the token can plausibly end this wait.
  auto c = (*l)->accept(std::chrono::hours(1), token);
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(jyr_core::CoreError::Kind::Cancelled));
  // The listener still works after a cancelled wait.
  auto again = (*l)->accept(30ms, CancelToken());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().io_error().kind, IoKind::TimedOut);
}

TEST(Tcp, AConnectThatGetsNoAnswerFailsWithTimedOutAtItsDeadline) {
  // A listener whose accept queue is full drops further connection requests, so a connect to it
  // waits; the deadline must end that wait.
  auto l = TcpListener::bind("127.0.0.1", 0, 0);
  ASSERT_TRUE(l);
  auto port = (*l)->local_port();
  // Keeps the client ends open while the queue fills.
  std::vector<std::unique_ptr<TcpStream>> filling;
  std::optional<jyr_core::CoreError> last;
  // Stops at the first failure. With 16 tries of at most 200 ms each, the loop waits about 3.2 s
  // in the worst case.
  for (int i = 0; i < 16 && !last; ++i) {
    auto c = jyr_core::net::tcp_connect("127.0.0.1", port, 200ms, CancelToken());
    if (c) {
      filling.push_back(std::move(*c));
    } else {
      last = c.error();
    }
  }
  ASSERT_TRUE(last) << "the accept queue never filled";
  EXPECT_EQ(last->io_error().kind, IoKind::TimedOut) << last->display();
  EXPECT_NE(last->display().find("timed out"), std::string::npos);
}

TEST(Tcp, HostTextsAndLiterals) {
  // A bare IPv6 address gains brackets so its colons stay apart from the port; one already
  // bracketed does not get a second pair.
  EXPECT_EQ(jyr_core::net::host_port_text("::1", 22), "[::1]:22");
  EXPECT_EQ(jyr_core::net::host_port_text("[::1]", 22), "[::1]:22");
  EXPECT_EQ(jyr_core::net::host_port_text("example.com", 21), "example.com:21");
  EXPECT_TRUE(jyr_core::net::is_ip_literal("192.0.2.7"));
  EXPECT_TRUE(jyr_core::net::is_ip_literal("[2001:db8::1]"));
  EXPECT_FALSE(jyr_core::net::is_ip_literal("localhost"));
}

TEST(Tcp, LocalhostResolvesAndConnects) {
  auto l = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  // The name may also resolve to ::1, where this listener does not listen; the local address shows
  // that the IPv4 one was used.
  auto c = jyr_core::net::tcp_connect("localhost", (*l)->local_port(), 5s, CancelToken());
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ((*c)->local_ip(), "127.0.0.1");
}

}  // namespace
