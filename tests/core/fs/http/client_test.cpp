/*
 * Drives the HTTP client against local servers whose handlers choose each reply: whole, slow,
 * stalled, cut short or dropped. A request passes through send(), which gives a reply or an error;
 * the body is read in a second step, so a failure can show at either stage, and classify_error
 * turns a transport error into the CoreError that is compared. What the server recorded, its
 * requests and its connections, is the other half of many checks. Timings and certificate
 * variables are set before the client is built, and tests about pooled connections keep one client
 * for all their requests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/fs/http/http.hpp"
#include "core/runtime/timings.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/scripted_peer.hpp"

using namespace jyr_core;
using namespace std::chrono_literals;
namespace http = jyr_core::fs::http;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;
using jyr_test::HttpServer;

namespace {

// A new client for each call, with a pool of its own. Tests that write client().send(...) read the
// reply after this temporary client is gone, so a reply has to keep alive what it needs.
http::Client client() {
  auto c = http::build_client(5s);
  EXPECT_TRUE(c.has_value());
  return *c;
}

std::string text_of(const fs::Bytes& b) { return std::string(b.begin(), b.end()); }

// Hands out `total` bytes in pieces of `piece`, then fails when `fail_at` bytes were given.
class PieceReader : public fs::ByteReader {
 public:
  // Without fail_at the reader never fails and ends after total bytes.
  PieceReader(std::size_t total, std::size_t piece, std::optional<std::size_t> fail_at = {})
      : total_(total), piece_(piece), fail_at_(fail_at) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Checked before a piece is handed out, so the limit can be passed by part of a piece. With
    // pieces of 65,536 and a limit of 1,000,000, fifteen full pieces give 983,040, the sixteenth
    // gives 1,048,576, and the next call fails.
    if (fail_at_ && pos_ >= *fail_at_) return fail(CoreError::io(IoKind::Other, "disk went away"));
    // At the end total_ - pos_ is 0, so the read returns 0, which marks the end of the stream.
    std::size_t n = std::min({buf.size(), piece_, total_ - pos_});
    // The letter depends on the position in the whole stream, not in the piece, so the result
    // equals pattern(total) however it was cut up.
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>('a' + (pos_ + i) % 26);
    pos_ += n;
    return n;
  }

 private:
  std::size_t total_, piece_, pos_ = 0;
  std::optional<std::size_t> fail_at_;
};

// The text a PieceReader of the same length hands out; a lost, repeated or swapped piece nearly
// always breaks the run of letters.
std::string pattern(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(HttpClient, SendsTheUserAgentAndNoExpectHeader) {
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "ok"); });
  auto c = client();
  http::Request req{"PUT", server.url("/f"), {{"content-type", "text/plain"}}, http::Body::text(std::string(100000, 'x'))};
  auto resp = c.send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().description;
  EXPECT_EQ(resp->status(), 200);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("user-agent"), "JYR-Transfer/0.3.7");
  // libcurl can by itself send "Expect: 100-continue" with a large body and wait for the server's
  // consent, so its absence has to be checked with a body of some size.
  EXPECT_EQ(got[0].header("expect"), std::nullopt);
  EXPECT_EQ(got[0].header("content-length"), "100000");
  EXPECT_EQ(got[0].body.size(), 100000u);
}

TEST(HttpClient, ARedirectIsAnsweredNotFollowed) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/moved") {
      auto r = HttpReply::empty(307);
      r.headers.emplace_back("Location", "/elsewhere");
      return r;
    }
    return HttpReply::text(200, "followed");
  });
  auto resp = client().send({"GET", server.url("/moved")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 307);
  // The target comes back just as the server wrote it, still relative; resolving it is left to the
  // caller.
  EXPECT_EQ(resp->header("location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AStreamOfUnknownLengthArrivesWholeAndInOrder) {
  HttpServer server([](const HttpExchange& ex) { return HttpReply::text(201, std::to_string(ex.body.size())); });
  // The size is no multiple of the piece: 428 pieces of 7,000 make 2,996,000 bytes and 4,001 are
  // left for the last.
  PieceReader reader(3'000'001, 7000);
  auto resp = client().send({"PUT", server.url("/big"), {}, http::Body::stream(reader)});
  ASSERT_TRUE(resp) << resp.error().description;
  EXPECT_EQ(resp->status(), 201);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  // Without a known length there is no Content-Length to send, so HTTP/1.1 has to mark the end of
  // the body with chunks.
  EXPECT_TRUE(got[0].chunked);
  EXPECT_EQ(got[0].body, pattern(3'000'001));
}

TEST(HttpClient, AFailingBodyReaderEndsTheRequestWithItsOwnError) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(200); });
  PieceReader reader(10'000'000, 65536, 1'000'000);
  // The length promises ten million bytes but the reader gives up after about one million, so the
  // error arises in the middle of the upload.
  auto resp = client().send({"PUT", server.url("/f"), {}, http::Body::stream(reader, 10'000'000)});
  ASSERT_FALSE(resp);
  // The reader's own error has to come through, not the general one libcurl reports for an aborted
  // transfer.
  EXPECT_EQ(http::classify_error(resp.error()), CoreError::io(IoKind::Other, "disk went away"));
}

TEST(HttpClient, ALargeBodyIsCopiedPieceByPieceAndCounted) {
  std::string body = pattern(20'000'000);
  HttpServer server([&](const HttpExchange&) { return HttpReply::text(200, body, "application/octet-stream"); });
  auto resp = client().send({"GET", server.url("/big")});
  ASSERT_TRUE(resp);
  fs::BytesWriter sink;
  runtime::CancelToken token;
  // copy_body takes the reply by move, so resp must not be used afterwards; the bytes written are
  // counted in n.
  auto n = http::copy_body(std::move(*resp), sink, token);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, body.size());
  EXPECT_TRUE(text_of(sink.bytes()) == body);
}

TEST(HttpClient, AnEmptyBodyCopiesZeroBytesAndFlushes) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(200); });
  // This sink takes any write and counts the flushes. A writer that buffers relies on the flush to
  // finish its work, even when no byte was written.
  struct FlushCounter : fs::ByteWriter {
    int flushes = 0;
    Result<void> write_all(std::span<const std::uint8_t>) override { return {}; }
    Result<void> flush() override {
      ++flushes;
      return {};
    }
  } sink;
  auto resp = client().send({"GET", server.url("/empty")});
  ASSERT_TRUE(resp);
  auto n = http::copy_body(std::move(*resp), sink, runtime::CancelToken());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(sink.flushes, 1);
}

TEST(HttpClient, ABodyCutShortIsAConnectionErrorNotAShortSuccess) {
  HttpServer server([](const HttpExchange&) {
    auto r = HttpReply::text(200, pattern(100000));
    r.cut_after = 5000;
    return r;
  });
  auto resp = client().send({"GET", server.url("/cut")});
  // The headers arrive whole, so send() succeeds; the missing bytes can show only while the body
  // is copied.
  ASSERT_TRUE(resp);
  fs::BytesWriter sink;
  auto n = http::copy_body(std::move(*resp), sink, runtime::CancelToken());
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Connection)) << n.error().display();
}

TEST(HttpClient, ASilentServerEndsWithTheTimeOutError) {
  // A copy of the current timings with one value changed; the scoped object puts it in force for
  // this test alone, and it has to exist before the client is built.
  runtime::Timings t = runtime::timings();
  t.http_read_timeout = 1s;
  runtime::ScopedTimings scoped(t);
  HttpServer server([](const HttpExchange&) {
    HttpReply r;
    r.stall = true;
    return r;
  });
  auto resp = client().send({"GET", server.url("/silent")});
  // No header ever comes, so here the time-out ends send() itself and not the reading of a body.
  ASSERT_FALSE(resp);
  EXPECT_EQ(http::classify_error(resp.error()), CoreError::connection("the server did not answer in time"));
}

TEST(HttpClient, ASlowBodyThatKeepsComingIsNeverCutOff) {
  runtime::Timings t = runtime::timings();
  t.http_read_timeout = 1s;
  runtime::ScopedTimings scoped(t);
  HttpServer server([](const HttpExchange&) {
    auto r = HttpReply::text(200, pattern(4000));
    // Five pieces of 800 bytes, each of which has to start the time-out again.
    r.drip_pieces = 5;
    r.drip_ms = 500;  // 2.5 s in all, more than the read time-out, never silent for as long
    return r;
  });
  auto resp = client().send({"GET", server.url("/slow")});
  ASSERT_TRUE(resp);
  auto body = resp->read_bytes();
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(body->size(), 4000u);
}

// The read time-out was a low-speed limit (1 byte a second on average over the time-out): a
// download that kept sending, one small piece at a time, was cut off; one that stopped was not
// told from it. It is an idle timer that every piece starts again.
TEST(HttpClient, TheReadTimeOutEndsOnlyAReplyThatStopsNotOneThatSendsSlowly) {
  runtime::Timings t = runtime::timings();
  t.http_read_timeout = 3s;
  runtime::ScopedTimings scoped(t);
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/stops") {
      auto r = HttpReply::text(200, "never");
      // The headers are sent and then nothing more: send() succeeds and the time-out has to strike
      // in read_bytes.
      r.hang_after_headers = true;
      return r;
    }
    auto r = HttpReply::text(200, "abc");
    r.drip_pieces = 3;  // one byte every 2 s: half a byte a second, never silent for 3 s
    r.drip_ms = 2000;
    return r;
  });
  auto slow = client().send({"GET", server.url("/slow")});
  ASSERT_TRUE(slow) << slow.error().description;
  auto body = slow->read_bytes();
  ASSERT_TRUE(body) << body.error().description;
  EXPECT_EQ(std::string(body->begin(), body->end()), "abc");

  auto stops = client().send({"GET", server.url("/stops")});
  ASSERT_TRUE(stops) << stops.error().description;
  auto rest = stops->read_bytes();
  ASSERT_FALSE(rest);
  EXPECT_EQ(http::classify_error(rest.error()), CoreError::connection("the server did not answer in time"));
}

TEST(HttpClient, CancellingWhileTheCopyWaitsEndsItAtOnce) {
  HttpServer server([](const HttpExchange&) {
    auto r = HttpReply::empty(200);
    // The promised length makes the client wait for a body that does not come; an empty reply
    // without it would simply end.
    r.headers.emplace_back("Content-Length", "1000000");
    r.hang_after_headers = true;
    return r;
  });
  auto resp = client().send({"GET", server.url("/hang")});
  ASSERT_TRUE(resp);
  runtime::CancelToken token;
  std::thread canceller([&] {
    // The delay gives the main thread time to be inside the copy, so that a waiting call is
    // cancelled and not one about to start.
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  fs::BytesWriter sink;
  auto n = http::copy_body(std::move(*resp), sink, token);
  // Joined before the first ASSERT, because leaving the test with a joinable thread would end the
  // whole program.
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Cancelled));
}

TEST(HttpClient, ACancelledRequestTokenEndsAWaitForTheReply) {
  HttpServer server([](const HttpExchange&) {
    HttpReply r;
    r.stall = true;
    return r;
  });
  runtime::CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  http::Request req{"GET", server.url("/silent")};
  // The request holds a copy of the token while the thread cancels the original, so copies have to
  // share one state.
  req.cancel = token;
  auto resp = client().send(std::move(req));
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(http::classify_error(resp.error()).is(CoreError::Kind::Cancelled));
}

TEST(HttpClient, ReadingUpToALimitStopsThereWithoutFetchingTheRest) {
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, pattern(30'000'000)); });
  auto resp = client().send({"GET", server.url("/huge")});
  ASSERT_TRUE(resp);
  // Reaching the limit is a success with exactly 100 bytes, not an error about a body that is too
  // long.
  auto head = resp->read_bytes(100);
  ASSERT_TRUE(head);
  EXPECT_EQ(text_of(*head), pattern(100));
}

TEST(HttpClient, ConnectionsAreReusedFromThePool) {
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "x"); });
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto resp = c.send({"GET", server.url("/again")});
    ASSERT_TRUE(resp);
    // The body is read to its end before the next request, because a connection goes back to the
    // pool only when its reply is finished.
    ASSERT_TRUE(resp->read_bytes());
  }
  EXPECT_EQ(server.connections(), 1u);
}

// A server may close an idle keep-alive connection just as the next request goes out on it;
// libcurl then sends the request again on a new connection, and its body must start over.
TEST(HttpClient, ARequestOnAPooledConnectionTheServerDroppedGoesAgainWholeOnANewOne) {
  // Atomic because the handler runs on the server's side while the test waits in its own thread.
  std::atomic<int> seen{0};
  HttpServer server([&](const HttpExchange& ex) {
    // The path is tested first, so "/first" does not raise the count; the first "/dav" is dropped
    // and the repeated one is answered.
    if (ex.path() == "/dav" && seen++ == 0) {
      HttpReply dropped;
      dropped.drop = true;
      return dropped;
    }
    return HttpReply::text(207, ex.body);
  });
  auto c = client();
  // Leaves an idle connection in the pool, without which the next request would open a new one and
  // the drop would mean something else.
  ASSERT_TRUE(c.send({"GET", server.url("/first")})->read_bytes());
  http::Request req{"PROPFIND", server.url("/dav")};
  req.body = http::Body::text("<propfind/>");
  auto resp = c.send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().description;
  EXPECT_EQ(resp->status(), 207);
  EXPECT_EQ(text_of(*resp->read_bytes()), "<propfind/>");
  // The first connection carried "/first" and the dropped "/dav", the second the repeat: three
  // requests on two connections.
  EXPECT_EQ(server.connections(), 2u);
  auto seen_requests = server.requests();
  ASSERT_EQ(seen_requests.size(), 3u);
  EXPECT_EQ(seen_requests[1].body, "<propfind/>");
  EXPECT_EQ(seen_requests[2].body, "<propfind/>");
}

// When the server has closed the pooled connection by the time the request's body goes out, the
// body's write fails ("Send failure: Broken pipe"); the request goes again, whole, on a new one.
TEST(HttpClient, ABodyWhoseWriteFailsOnADroppedPooledConnectionGoesAgainWholeOnANewOne) {
  // 4 MiB, so that the client is likely to be still writing when the peer closes the connection.
  const std::string body(4 << 20, 'b');
  std::string again;
  int connection = 0;
  jyr_test::ScriptedPeer peer(
      [&](jyr_test::PeerConnection& c) {
        // The counter is raised as it is tested: the first connection sees 0 and takes this
        // branch, the second sees 1 and gets the repeated request.
        if (connection++ == 0) {
          c.read_until("\r\n\r\n");
          c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
          // The next request's head, then the connection ends under its body.
          c.read_until("\r\n\r\n");
          c.close();
          return;
        }
        c.read_until("\r\n\r\n");
        // Reads as many bytes as the full body has, so a repeat that began in the middle would not
        // match.
        again = c.read(body.size());
        c.send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
      },
      2);
  const std::string url = fmt::format("http://127.0.0.1:{}/", peer.port());
  auto c = client();
  ASSERT_TRUE(c.send({"GET", url + "first"})->read_bytes());
  http::Request req{"PUT", url + "file"};
  req.body = http::Body::text(body);
  auto resp = c.send(std::move(req));
  ASSERT_TRUE(resp) << resp.error().description;
  EXPECT_EQ(resp->status(), 201);
  // The peer's script writes connection and again, so it is stopped before the test reads them.
  peer.stop();
  EXPECT_EQ(connection, 2);
  EXPECT_EQ(again.size(), body.size());
  EXPECT_EQ(again, body);
}

// A streamed body that has gone out cannot be read again: the request fails, it is never
// completed with a part of the body.
TEST(HttpClient, AStreamedBodyOnADroppedPooledConnectionFailsRatherThanGoingOutShort) {
  HttpServer server([&](const HttpExchange& ex) {
    HttpReply r = HttpReply::text(201, "");
    // Only the PUT is dropped; the GET before it is answered and leaves its connection in the
    // pool.
    r.drop = ex.method == "PUT";
    return r;
  });
  auto c = client();
  ASSERT_TRUE(c.send({"GET", server.url("/first")})->read_bytes());
  PieceReader reader(100'000, 10'000);
  http::Request req{"PUT", server.url("/file")};
  req.body = http::Body::stream(reader, 100'000);
  auto resp = c.send(std::move(req));
  // Written as a branch and not as an ASSERT, so that the check of the recorded requests below
  // runs in either case.
  if (resp) {
    ADD_FAILURE() << "a PUT the server dropped was answered " << resp->status();
  } else {
    EXPECT_TRUE(http::classify_error(resp.error()).is(CoreError::Kind::Connection)) << resp.error().description;
  }
  // A PUT the server recorded must have brought all 100,000 bytes. If none was recorded the loop
  // has nothing to object to.
  for (const auto& r : server.requests()) {
    if (r.method == "PUT") {
      EXPECT_EQ(r.body.size(), 100'000u);
    }
  }
}

TEST(HttpClient, AConnectionIdleForTheIdleTimeIsClosed) {
  runtime::Timings t = runtime::timings();
  t.http_pool_idle = 1s;
  runtime::ScopedTimings scoped(t);
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "x"); });
  auto c = client();
  ASSERT_TRUE(c.send({"GET", server.url("/one")})->read_bytes());
  // Well over the idle time of one second, so the second request must not find the first
  // connection in the pool.
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(c.send({"GET", server.url("/two")})->read_bytes());
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClient, ParallelRequestsOnOneClientAllComplete) {
  HttpServer server([](const HttpExchange& ex) { return HttpReply::text(200, ex.path()); });
  auto c = client();
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread can write its own slot
  // without a lock.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop changes i while the threads run.
    threads.emplace_back([&, i] {
      auto resp = c.send({"GET", server.url("/p" + std::to_string(i))});
      if (resp) {
        // A failed request leaves its slot empty, and the comparison after the join reports it.
        if (auto t = resp->read_text()) got[i] = *t;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "/p" + std::to_string(i));
}

TEST(HttpClient, AHeaderValueWithALineBreakIsRefusedAndNothingIsSent) {
  HttpServer server([](const HttpExchange&) { return HttpReply::empty(200); });
  // A carriage return and line feed would end this header, and the rest would go out as a header
  // of its own.
  auto resp = client().send({"GET", server.url("/"), {{"x-amz-meta", "a\r\nInjected: yes"}}});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(http::classify_error(resp.error()).is(CoreError::Kind::Connection));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, ARefusedConnectionIsAConnectionError) {
  int port;
  {
    // This server exists just to obtain a port number; it is gone at the end of the block, so
    // nothing should be listening there when the request is made.
    HttpServer gone([](const HttpExchange&) { return HttpReply::empty(200); });
    port = gone.port();
  }
  auto resp = client().send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/"});
  ASSERT_FALSE(resp);
  // is_connect marks a failure to reach the server at all; classified, it has the same kind as a
  // connection lost later.
  EXPECT_TRUE(resp.error().is_connect());
  EXPECT_TRUE(http::classify_error(resp.error()).is(CoreError::Kind::Connection));
}

TEST(HttpClient, TextIsDecodedByTheCharsetOfTheReply) {
  HttpServer server([](const HttpExchange& ex) {
    if (ex.path() == "/latin1") return HttpReply::text(200, "caf\xe9", "text/plain; charset=ISO-8859-1");
    return HttpReply::text(200, "bad \xff byte", "text/plain");
  });
  auto c = client();
  auto a = c.send({"GET", server.url("/latin1")});
  ASSERT_TRUE(a);
  // The byte E9 is an e with an acute accent in ISO-8859-1, and the same letter takes the two
  // bytes C3 A9 in UTF-8.
  EXPECT_EQ(a->read_text().value(), "caf\xc3\xa9");
  auto b = c.send({"GET", server.url("/utf8")});
  ASSERT_TRUE(b);
  // With no charset given the text is read as UTF-8. FF cannot occur there, so it becomes the
  // replacement character, bytes EF BF BD, and the text around it is kept.
  EXPECT_EQ(b->read_text().value(), "bad \xef\xbf\xbd byte");
}

// An environment variable for the length of a test; the client reads SSL_CERT_FILE and
// SSL_CERT_DIR when it is built.
class ScopedEnv {
 public:
  // The name is kept as a pointer, so it has to outlive the object, as a string literal does.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied at once, because setenv may make the pointer from getenv invalid.
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again, not left as an empty string, which a
    // reader could take for a value.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClientTls, TheTestCaNamedBySslCertFileIsTrusted) {
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "secure"); }, jyr_test::test_ca_server_files());
  // Set before client() is called, since the roots are read when the client is built; the server
  // has its own files from its constructor.
  ScopedEnv file("SSL_CERT_FILE", jyr_test::test_ca_file());
  auto resp = client().send({"GET", server.url("/")});
  ASSERT_TRUE(resp) << resp.error().description;
  EXPECT_EQ(resp->read_text().value(), "secure");
}

TEST(HttpClientTls, AnUntrustedCertificateIsATlsErrorAndNothingIsSent) {
  HttpServer server([](const HttpExchange&) { return HttpReply::text(200, "secure"); }, jyr_test::test_ca_server_files());
  ScopedEnv file("SSL_CERT_FILE", "/nonexistent/roots.pem");
  // Both variables point nowhere, because OpenSSL can find roots in a folder as well as in a file,
  // and either could hold one that fits.
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  auto resp = client().send({"GET", server.url("/")});
  ASSERT_FALSE(resp);
  auto err = http::classify_error(resp.error());
  EXPECT_TRUE(err.is(CoreError::Kind::Tls)) << err.display();
  // The handshake fails before the request is written, so neither its path nor its headers reach
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
