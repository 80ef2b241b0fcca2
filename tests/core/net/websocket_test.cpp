// The WebSocket client against the organisation test server's sockets (over TLS with the test CA
// and over plain TCP).

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "core/net/websocket.hpp"
#include "tests/support/org_server.hpp"

namespace net = jyr_core::net;
using jyr_core::Json;
using Clock = std::chrono::steady_clock;

namespace {

// Percent-encodes everything but letters, digits and "-_.~", so "+/=" becomes "%2B%2F%3D".
// Iterating as unsigned char matters: a negative char would be undefined for std::isalnum and
// would not format as two hex digits.
std::string url_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Gives each test its own server with one open session. Addresses are built from that session's
// token, so connects through address() are authorised.
class WebSocketLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = jyr_test::OrgServer::open();
    ASSERT_TRUE(s) << s.error();
    server_.emplace(std::move(*s));
    // Tokens with characters that an address must encode.
    server_->world({{"token_suffix", "+/="}});
    // Opened after world(), so that the token is issued with the suffix already configured.
    std::tie(token_, device_) = server_->open_session("Bench");
    ASSERT_FALSE(token_.empty());
  }

  std::string ws_base(bool tls = true) const {
    const std::string& http = tls ? server_->url() : server_->http_url();
    return (tls ? "wss" : "ws") + http.substr(http.find("://"));
  }
  std::string address(const std::string& path, bool tls = true) const {
    return ws_base(tls) + "/api/v1" + path + "?token=" + url_encoded(token_);
  }

  // The 20 second limit turns a frame that never comes into a failed check instead of a hung run.
  static net::WsEvent next(net::WebSocket& ws) {
    return ws.next(Clock::now() + std::chrono::seconds(20), jyr_core::runtime::CancelToken());
  }

  // Optional because the server can only be opened in SetUp(), where a failure can be reported.
  std::optional<jyr_test::OrgServer> server_;
  std::string token_;
  std::string device_;
};

TEST(WsUrl, AddressesAreSplitIntoTheirParts) {
  struct Case {
    const char* url;
    std::optional<net::WsUrl> parts;
  };
  // The accepted rows fix the defaults: port 443 for wss and 80 for ws, path "/" when there is
  // none, also before a bare query ("?x=1" gives "/?x=1"). The fragment is dropped, percent
  // escapes stay as written, and IPv6 brackets are removed from the host. The refused rows cover
  // another scheme, user info, an empty host, broken brackets, and ports that are empty, not
  // numeric, 0 or above 65535.
  const Case cases[] = {
      {"wss://org.example.org/api/v1/live?token=a%2Bb", net::WsUrl{true, "org.example.org", 443, "/api/v1/live?token=a%2Bb"}},
      {"ws://127.0.0.1:8080", net::WsUrl{false, "127.0.0.1", 8080, "/"}},
      {"WS://h?x=1#frag", net::WsUrl{false, "h", 80, "/?x=1"}},
      {"wss://[::1]:9/p", net::WsUrl{true, "::1", 9, "/p"}},
      {"https://org.example.org/", std::nullopt},
      {"wss://user:pw@org.example.org/", std::nullopt},
      {"wss://:443/", std::nullopt},
      {"wss://h:0/", std::nullopt},
      {"wss://h:65536/", std::nullopt},
      {"wss://h:12a/", std::nullopt},
      {"wss://h:/", std::nullopt},
      {"wss://[::1/", std::nullopt},
      {"wss://[::1]x/", std::nullopt},
      {"org.example.org", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::parse_ws_url(c.url), c.parts) << c.url;
}

TEST_F(WebSocketLink, FramesOfEveryKindArriveInOrderAndTheServersCloseEndsTheLink) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = net::WebSocket::connect(address("/live", tls), {});
    ASSERT_TRUE(ws) << ws.error().text;
    // The server knows the link once it is counted.
    while (server_->state()["live"] != 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // All three commands are issued before the first next(), so the frames must be kept in order
    // until they are read.
    server_->control("POST", "/live/send", {{"notice", {{"type", "sites_changed"}}}});
    server_->control("POST", "/live/send", {{"binary", "AAEC"}});
    server_->control("POST", "/live/close", {{"reason", "bye"}});
    auto first = next(**ws);
    ASSERT_EQ(first.kind, net::WsEvent::Kind::Frame);
    EXPECT_EQ(first.frame.kind, net::WsFrame::Kind::Text);
    EXPECT_EQ(first.frame.data, R"({"type":"sites_changed"})");
    auto second = next(**ws);
    ASSERT_EQ(second.kind, net::WsEvent::Kind::Frame);
    EXPECT_EQ(second.frame.kind, net::WsFrame::Kind::Binary);
    // The length 3 is needed because the data begins with a NUL, where a plain literal would end
    // at once.
    EXPECT_EQ(second.frame.data, std::string("\0\1\2", 3));
    auto close = next(**ws);
    ASSERT_EQ(close.kind, net::WsEvent::Kind::Frame);
    EXPECT_EQ(close.frame.kind, net::WsFrame::Kind::Close);
    EXPECT_EQ(close.frame.data, "bye");
    // The close frame is delivered first, with its reason; only the following call reports the
    // link as closed, and sending then fails.
    EXPECT_EQ(next(**ws).kind, net::WsEvent::Kind::Closed);
    EXPECT_FALSE((*ws)->send_text("late"));
    while (server_->state()["live"] != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(WebSocketLink, ARefusedUpgradeReportsItsStatusAndNoErrorHoldsTheAddress) {
  auto bad = net::WebSocket::connect(ws_base() + "/api/v1/live?token=tok_wrong", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 401);
  // Tells the server to answer upgrades on this path with 403, so a valid token is refused for a
  // reason other than authentication.
  server_->control("POST", "/upgrade", {{"path", "/remote/host"}, {"status", 403}});
  auto refused = net::WebSocket::connect(address("/remote/host"), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  // The address carries the token in its query, so an error text quoting the address would expose
  // it.
  EXPECT_EQ(refused.error().text.find("tok_"), std::string::npos) << refused.error().text;
  // Nothing listens on port 1.
  auto nobody = net::WebSocket::connect("ws://127.0.0.1:1/api/v1/live?token=" + token_, {});
  ASSERT_FALSE(nobody);
  // No HTTP response was received, so there is no status to report, unlike the refusals above.
  EXPECT_FALSE(nobody.error().status);
  EXPECT_EQ(nobody.error().text.find("tok_"), std::string::npos) << nobody.error().text;
  EXPECT_FALSE(net::WebSocket::connect("https://localhost/", {}));
}

TEST_F(WebSocketLink, SentMessagesReachTheServerAndPingsAreAnsweredByTheSocket) {
  // Set before connecting, so that the link starts with a ping interval of 20 ms and a ping
  // arrives soon.
  server_->control("POST", "/remote/config", {{"control_ping_ms", 20}});
  auto ws = net::WebSocket::connect(address("/remote/host"), {});
  ASSERT_TRUE(ws) << ws.error().text;
  // A false result means success here, the reverse of send_text() and send_binary(), which return
  // true when the message was taken.
  EXPECT_FALSE((*ws)->send_text_wait(R"({"type":"hello","name":"Bench","machine":"m-1","folders":[]})", {}));
  // The server's control pings reach next() as frames too.
  auto ping = next(**ws);
  ASSERT_EQ(ping.kind, net::WsEvent::Kind::Frame);
  EXPECT_EQ(ping.frame.kind, net::WsFrame::Kind::Ping);
  Json hosts;
  // Polls until the server lists the host and has recorded its hello, since sending and recording
  // happen on different sides.
  do {
    hosts = server_->state()["hosts"];
  } while (hosts.empty() || hosts[0]["hello"].is_null());
  EXPECT_EQ(hosts[0]["device"], device_);
  EXPECT_EQ(hosts[0]["hello"]["machine"], "m-1");
  // A binary message leaves as one.
  std::string reply(8, '\0');
  // The first 8 bytes are a big-endian id whose last byte is 9. With "abc" after it, the server
  // must record id 9 and 3 payload bytes.
  reply[7] = 9;
  reply += "abc";
  EXPECT_TRUE((*ws)->send_binary(reply));
  while (server_->state()["hosts"][0]["stray"].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server_->state()["hosts"][0]["stray"][0], (Json{{"binary_id", 9}, {"bytes", 3}}));
  (*ws)->close();
  EXPECT_FALSE((*ws)->send_text("after the close"));
}

TEST_F(WebSocketLink, ADeadlineAndACancelEndTheWaitForTheNextFrame) {
  auto ws = net::WebSocket::connect(address("/live"), {});
  ASSERT_TRUE(ws) << ws.error().text;
  EXPECT_EQ((*ws)->next(Clock::now() + std::chrono::milliseconds(50), {}).kind, net::WsEvent::Kind::Timeout);
  jyr_core::runtime::CancelToken cancel;
  // The cancel has no delay, so it may come before next() starts or while it waits; both must give
  // Cancelled.
  std::thread stopper([&] { cancel.cancel(); });
  // With the deadline at the largest time point, only the token is left to end the wait.
  EXPECT_EQ((*ws)->next(Clock::time_point::max(), cancel).kind, net::WsEvent::Kind::Cancelled);
  stopper.join();
  // A cancelled connect does not start.
  EXPECT_TRUE(net::WebSocket::connect(address("/live"), cancel).error().cancelled);
}

}  // namespace
