// The checked send of the model call against scripted HTTP servers on this computer: the error
// table, the time-outs against a listener that never answers, and keys kept out of error texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "core/log/sinks.hpp"
#include "core/net/tcp.hpp"
#include "core/runtime/timings.hpp"
#include "desktop/ai/model_call.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/scripted_peer.hpp"

namespace ai = jyr_transfer_lib::ai;
using jyr_core::AiConnection;
using jyr_core::AiProvider;
using jyr_core::Json;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using namespace std::chrono_literals;

namespace {

AiConnection connection(const std::string& base, AiProvider provider = AiProvider::OpenaiCompatible) {
  return AiConnection{"c1", "Stand-in", provider, base, "model-1"};
}

std::vector<ai::ChatMsg> question() { return {ai::ChatMsg{"user", {ai::TextBlock{"hi"}}, std::nullopt}}; }

// Folds a result into one string, so that a single comparison covers the text and whether a retry
// is offered. A call that succeeds by mistake shows up as "ok: " with the reply written out.
std::string outcome(const jyr_core::Result<ai::ChatReply>& r) {
  if (r) return "ok: " + jyr_core::json::write_text(*r);
  return r.error().display() + (r.error().retryable() ? " (retryable)" : "");
}

// `body` is a std::string because two of the rows send text that is put together at run time.
struct ErrorCase {
  const char* what;
  int status;
  std::string body;
  const char* content_type;
  std::string expected;
};

TEST(ModelCallErrors, EachStatusBecomesItsErrorNamingTheConnection) {
  // The markup up to and including `<body>` is 70 characters long, so the first 300 characters are
  // that markup and 230 of the 400 x's.
  const std::string html = "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head><body>" + std::string(400, 'x') + "</body></html>";
  // 299 one-byte letters and one two-byte letter make 300 characters in 301 bytes, hence the
  // substr(0, 301) in the expected text. A cut after 300 bytes would split the letter and leave
  // invalid UTF-8.
  const std::string long_plain = std::string(299, 'a') + "\xC3\xA9" + "tail";  // the 300th character is two bytes
  // The rows show where the detail is taken from: `error.message`, a top-level `message`, or
  // `error` itself when it is a string, and otherwise the start of the body as it came. Of these
  // statuses only 429 is marked retryable; 500, 502 and 503 are not.
  const ErrorCase cases[] = {
      {"401 with error.message", 401, R"({"error":{"message":"bad key","type":"authentication_error"}})", "application/json",
       "authentication failed: Stand-in rejected the API key: bad key"},
      {"403 with message", 403, R"({"message":"no access to this model"})", "application/json",
       "authentication failed: Stand-in rejected the API key: no access to this model"},
      {"404 model with error as text", 404, R"({"error":"model model-1 not found"})", "application/json",
       "invalid input: Stand-in: not found (model model-1 not found). Check the base URL and model name."},
      {"429", 429, R"({"error":{"message":"slow down"}})", "application/json",
       "connection error: Stand-in is rate limiting requests: slow down (retryable)"},
      {"500 plain text", 500, "internal trouble", "text/plain", "protocol error: Stand-in returned HTTP 500: internal trouble"},
      {"a body that is no JSON", 400, "oops {", "application/json", "protocol error: Stand-in returned HTTP 400: oops {"},
      {"error.message of wrong type falls to the body", 500, R"({"error":{"message":5}})", "application/json",
       R"(protocol error: Stand-in returned HTTP 500: {"error":{"message":5}})"},
      {"an HTML error page: its first 300 characters", 502, html, "text/html",
       "protocol error: Stand-in returned HTTP 502: " + html.substr(0, 300)},
      {"300 characters, not bytes", 503, long_plain, "text/plain",
       "protocol error: Stand-in returned HTTP 503: " + long_plain.substr(0, 301)},
      {"a 2xx answer that is no JSON", 200, "<html>ok</html>", "text/html", "protocol error: the AI service returned no answer"},
  };
  for (const auto& c : cases) {
    // Each row gets its own server. The handler holds `c` by reference, and the server is gone at
    // the end of the pass, before `c` moves to the next row.
    jyr_test::HttpServer server([&](const HttpExchange&) { return HttpReply::text(c.status, c.body, c.content_type); });
    // No key is passed, and the request still goes out: an OpenAI-compatible connection may lack
    // one, unlike an Anthropic connection.
    auto r = ai::chat(connection(server.url("/v1")), std::nullopt, "sys", question(), {});
    EXPECT_EQ(outcome(r), c.expected) << c.what;
  }
}

TEST(ModelCallErrors, AKeyThatTheServiceEchoesIsMaskedInTheErrorText) {
  const std::string key = "sk-stand-in-0123456789abcdef";
  // The handler puts the received `x-api-key` header into its message. If the key were not sent,
  // the text would end after "x-api-key" with no mask, so the comparison below also proves that
  // the header arrived.
  jyr_test::HttpServer server([&](const HttpExchange& ex) {
    return HttpReply::text(401, R"({"error":{"message":"invalid x-api-key )" + ex.header("x-api-key").value_or("") + R"("}})",
                           "application/json");
  });
  auto r = ai::chat(connection(server.url(), AiProvider::Anthropic), key, "sys", question(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "authentication failed: Stand-in rejected the API key: invalid x-api-key [REDACTED]");
  // The error has a second way out, the form handed over at the command boundary, so the key is
  // looked for there as well.
  EXPECT_EQ(r.error().to_command_error().message.find(key), std::string::npos);
}

TEST(ModelCallErrors, ARefusedConnectionCouldNotBeReached) {
  std::uint16_t port = 0;
  {
    // Port 0 lets the system pick a free port. The listener goes out of scope with this block, so
    // that nobody listens on the port when the call is made.
    auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->local_port();
  }
  auto r = ai::chat(connection("http://127.0.0.1:" + std::to_string(port)), std::nullopt, "sys", question(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("connection error: could not reach Stand-in: ")) << r.error().display();
  EXPECT_TRUE(r.error().retryable());
}

TEST(ModelCallTimeouts, AServiceThatTakesTheRequestAndNeverAnswersRunsOutOfTime) {
  jyr_core::runtime::Timings t;
  // The shorter limit holds while `fast` is in scope, so the test waits 300 ms and not the usual
  // time.
  t.ai_request_timeout = 300ms;
  jyr_core::runtime::ScopedTimings fast(t);
  // The peer reads up to the blank line that ends the request's headers and then keeps the
  // connection open. The call therefore meets neither a refusal nor a close, only silence.
  jyr_test::ScriptedPeer peer([](jyr_test::PeerConnection& c) {
    c.read_until("\r\n\r\n");
    c.hold();
  });
  auto r = ai::chat(connection("http://127.0.0.1:" + std::to_string(peer.port())), std::nullopt, "sys", question(), {});
  // Stopped only after the call has returned, so that the connection stays held for the whole
  // wait.
  peer.stop();
  EXPECT_EQ(outcome(r), "connection error: Stand-in did not answer in time (retryable)");
}

TEST(ModelCallTimeouts, AListenerThatNeverAcceptsRunsOutOfConnectTime) {
  jyr_core::runtime::Timings t;
  t.ai_connect_timeout = 200ms;
  // Both time-outs end in the same text. With ten minutes for the request, the 200 ms limit on
  // connecting is the one that has to end this call.
  t.ai_request_timeout = 600s;
  jyr_core::runtime::ScopedTimings fast(t);
  // A listener with no room in its queue drops the handshakes that come after the first ones.
  auto l = jyr_core::net::TcpListener::bind("127.0.0.1", 0, 0);
  ASSERT_TRUE(l);
  // These sockets take up the listener's queue, which nothing here ever empties by accepting. They
  // must stay open until the call has returned, or room could come free for its handshake.
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, so connect() returns at once and the kernel carries on with the handshake; a
    // blocking connect could hang the test itself once the queue is full.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((*l)->local_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  auto r = ai::chat(connection("http://127.0.0.1:" + std::to_string((*l)->local_port())), std::nullopt, "sys", question(), {});
  for (int fd : fillers) ::close(fd);
  EXPECT_EQ(outcome(r), "connection error: Stand-in did not answer in time (retryable)");
}

TEST(ModelCallChecks, NothingIsSentForABlankModelOrAnAnthropicConnectionWithoutKey) {
  // The server would answer any request with 200, so a call that was sent by mistake shows in its
  // outcome and in the list of requests.
  jyr_test::HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "{}", "application/json"); });
  auto blank = connection(server.url());
  // Spaces alone count as no model. A key is passed in this call, so the model is the only thing
  // left to complain about.
  blank.model = "   ";
  EXPECT_EQ(outcome(ai::chat(blank, "k", "sys", question(), {})),
            "invalid input: choose a model for this AI connection in Settings");
  // An empty key is treated like an absent one: this call and the next expect the same error.
  EXPECT_EQ(outcome(ai::chat(connection(server.url(), AiProvider::Anthropic), std::string(), "sys", question(), {})),
            "invalid input: add an API key for Stand-in");
  EXPECT_EQ(outcome(ai::chat(connection(server.url(), AiProvider::Anthropic), std::nullopt, "sys", question(), {})),
            "invalid input: add an API key for Stand-in");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelCallChecks, PlainHttpIsRemoteUnlessItStaysOnThisComputer) {
  // Spaces around the address, an upper-case scheme and a user name before the host do not change
  // the answer. Every 127.x.x.x address is this computer, but "127.0.0.1.example.org" is a name
  // that merely begins like one, so comparing the start of the host is not enough.
  const std::pair<const char*, bool> cases[] = {
      {"http://ai.example.org/v1", true}, {" HTTP://10.0.0.5:8080 ", true},  {"http://user@host.lan", true},
      {"http://localhost:11434/v1", false}, {"http://127.0.0.1:1234", false}, {"http://127.9.9.9", false},
      {"http://[::1]:8080/v1", false},      {"https://ai.example.org", false}, {"http://127.0.0.1.example.org", true},
  };
  for (const auto& [base, remote] : cases) EXPECT_EQ(ai::is_plain_remote_http(base), remote) << base;
}

TEST(ModelCallChecks, PlainHttpToAnotherComputerIsLoggedOnceAsAWarning) {
  // Has to exist before the first call, since it collects what is logged while it is in scope.
  jyr_core::log::ScopedCapture logs;
  AiConnection c{"c", "Office AI", AiProvider::OpenaiCompatible, "http://ai.office.example/v1", "m"};
  // Of the four calls only this one may log: the second repeats it, the third stays on this
  // computer and the fourth is encrypted.
  ai::warn_plain_http(c, "http://ai.office.example/v1");
  ai::warn_plain_http(c, "http://ai.office.example/v1");
  ai::warn_plain_http(c, "http://localhost:11434/v1");
  ai::warn_plain_http(c, "https://ai.office.example/v1");
  std::vector<std::string> warned;
  for (const auto& r : logs.records())
    if (r.level == jyr_core::log::Level::Warn && r.target == "jyr_transfer_lib::ai") warned.push_back(r.message);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "ai: Office AI is reached over plain http (http://ai.office.example/v1); its key and what the assistant sends travel unencrypted");
}

}  // namespace
