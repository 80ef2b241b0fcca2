// What a server did, said as such: error texts and kinds for replies that are no fault of the
// connection (a header line without end, a key of a megabyte, a redirect, a refused AUTH TLS).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/http/http.hpp"
#include "tests/support/hostile_http.hpp"

namespace {

using jyr_core::CoreError;
using jyr_test::HttpExchange;
using jyr_test::HttpReply;

TEST(HostileReplies, Probe) {
  jyr_test::HostileS3 s3;
  s3.add_file("data/a.txt", "abc");
  s3.set_override([](const HttpExchange& ex) -> std::optional<HttpReply> {
    if (ex.method == "HEAD") {
      HttpReply r = HttpReply::empty(200);
      r.headers.emplace_back("X-Long", std::string(2 * 1024 * 1024, 'a'));
      return r;
    }
    if (ex.method == "GET" && ex.path() == "/b/data/redirect.txt") {
      HttpReply r = HttpReply::empty(307);
      r.headers.emplace_back("Location", "http://127.0.0.2:1/elsewhere");
      return r;
    }
    return std::nullopt;
  });
  auto fs = s3.fs();
  auto st = fs->stat("/b/data/a.txt");
  std::printf("HEAD long header: %s\n", st ? "ok" : st.error().display().c_str());
  auto big = fs->stat("/b/" + std::string(1024 * 1024, 'k'));
  std::printf("1MB key: %s\n", big ? "ok" : big.error().display().c_str());
  auto red = fs->read_range("/b/data/redirect.txt", 0, 10);
  std::printf("307: %s\n", red ? "ok" : red.error().display().c_str());
}

}  // namespace
