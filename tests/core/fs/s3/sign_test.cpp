#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/fs/s3/s3.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using s3::RequestDesc;

namespace {

// 2013-05-24T00:00:00Z, the day of the service's published examples.
const auto kExampleDay = std::chrono::system_clock::from_time_t(1369353600);
const char* kExampleKey = "AKIAIOSFODNN7EXAMPLE";
const char* kExampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

s3::S3Fs make_fs(std::string host, bool virtual_host, std::string scheme = "https", std::string region = "us-east-1") {
  s3::S3Fs::Fields f;
  f.host = std::move(host);
  f.region = std::move(region);
  f.access_key = kExampleKey;
  f.secret_key = kExampleSecret;
  f.scheme = std::move(scheme);
  f.virtual_host = virtual_host;
  return s3::S3Fs(std::move(f));
}

std::optional<std::string> header(const http::Request& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (h.name == name) return h.value;
  return std::nullopt;
}

TEST(UriEncode, KeepsUnreservedBytesAndEncodesTheRestInUpperCase) {
  EXPECT_EQ(s3::uri_encode("a b/\xc3\xbc.txt", true), "a%20b/%C3%BC.txt");
  EXPECT_EQ(s3::uri_encode("a b/\xc3\xbc.txt", false), "a%20b%2F%C3%BC.txt");
  EXPECT_EQ(s3::uri_encode("AZaz09-._~", false), "AZaz09-._~");
  EXPECT_EQ(s3::uri_encode("+&=?#%", true), "%2B%26%3D%3F%23%25");
  EXPECT_EQ(s3::uri_encode("", true), "");
}

// The service's own published signature examples.
TEST(SignedRequest, MatchesThePublishedExampleSignatures) {
  auto fs = make_fs("s3.amazonaws.com", true);
  RequestDesc lifecycle{"GET", "examplebucket", "", {{"lifecycle", ""}}};
  auto a = s3::signed_request(fs, lifecycle, kExampleDay);
  EXPECT_EQ(a.url, "https://examplebucket.s3.amazonaws.com/?lifecycle=");
  EXPECT_EQ(header(a, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");
  RequestDesc listing{"GET", "examplebucket", "", {{"prefix", "J"}, {"max-keys", "2"}}};
  auto b = s3::signed_request(fs, listing, kExampleDay);
  EXPECT_EQ(b.url, "https://examplebucket.s3.amazonaws.com/?max-keys=2&prefix=J");
  EXPECT_EQ(header(b, "authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

struct AddressCase {
  const char* host;
  bool virtual_host;
  const char* bucket;
  const char* key;
  const char* url;
};

class Addressing : public testing::TestWithParam<AddressCase> {};

TEST_P(Addressing, PutsBucketAndKeyWhereTheStyleWantsThem) {
  const auto& c = GetParam();
  auto fs = make_fs(c.host, c.virtual_host);
  auto r = s3::signed_request(fs, {"GET", c.bucket, c.key}, kExampleDay);
  EXPECT_EQ(r.url, c.url);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, Addressing,
    testing::Values(AddressCase{"minio.local:9000", false, "", "ignored/key", "https://minio.local:9000/"},
                    AddressCase{"minio.local:9000", false, "b", "", "https://minio.local:9000/b"},
                    AddressCase{"minio.local:9000", false, "b", "a/b", "https://minio.local:9000/b/a/b"},
                    AddressCase{"minio.local:9000", false, "b", "a b/\xc3\xbc.txt",
                                "https://minio.local:9000/b/a%20b/%C3%BC.txt"},
                    AddressCase{"s3.amazonaws.com", true, "my.bucket", "k", "https://s3.amazonaws.com/my.bucket/k"},
                    AddressCase{"s3.amazonaws.com", true, "plain", "", "https://plain.s3.amazonaws.com/"},
                    AddressCase{"s3.amazonaws.com", true, "plain", "x/y", "https://plain.s3.amazonaws.com/x/y"}));

TEST(SignedRequest, PayloadHashGoesByTheMethodText) {
  auto fs = make_fs("h", false);
  for (const char* m : {"GET", "HEAD", "DELETE"})
    EXPECT_EQ(header(s3::signed_request(fs, {m, "b", "k"}, kExampleDay), "x-amz-content-sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
        << m;
  for (const char* m : {"PUT", "POST", "get"})
    EXPECT_EQ(header(s3::signed_request(fs, {m, "b", "k"}, kExampleDay), "x-amz-content-sha256"), "UNSIGNED-PAYLOAD")
        << m;
}

TEST(SignedRequest, OnlyLowerCaseAmzHeadersAreSignedButAllAreSentInOrder) {
  auto fs = make_fs("h", false);
  RequestDesc d{"PUT", "b", "k", {}, {{"range", "bytes=0-1"}, {"x-amz-copy-source", "/b/src"}, {"X-Amz-Meta", "v"}}};
  auto r = s3::signed_request(fs, d, kExampleDay);
  auto auth = header(r, "authorization").value();
  EXPECT_NE(auth.find("SignedHeaders=host;x-amz-content-sha256;x-amz-copy-source;x-amz-date,"), std::string::npos);
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-amz-date", "x-amz-content-sha256", "x-amz-copy-source",
                                             "range", "X-Amz-Meta"}));
}

TEST(SignedRequest, QueryValuesAreEncodedAndEmptyValuesKeepTheirEquals) {
  auto fs = make_fs("h", false);
  auto r = s3::signed_request(fs, {"GET", "b", "", {{"prefix", "dir/"}, {"uploads", ""}, {"delimiter", "/"}}},
                              kExampleDay);
  EXPECT_EQ(r.url, "https://h/b?delimiter=%2F&prefix=dir%2F&uploads=");
}

// botocore signs the same requests at the same clock; it sees only the headers we sign.
TEST(SignedRequest, AgreesWithBotocore) {
  std::vector<std::pair<s3::S3Fs, RequestDesc>> cases;
  cases.emplace_back(make_fs("127.0.0.1:9000", false, "https", "eu-west-1"),
                     RequestDesc{"GET", "bucket", "", {{"list-type", "2"}, {"prefix", "a b/"}, {"delimiter", "/"}}});
  cases.emplace_back(make_fs("s3.amazonaws.com", true), RequestDesc{"PUT", "bucket", "dir/\xc3\xa9t\xc3\xa9 (1).txt"});
  cases.emplace_back(make_fs("s3.amazonaws.com", true), RequestDesc{"HEAD", "dotted.bucket", "k~y"});
  cases.emplace_back(make_fs("storage.example:8443", false),
                     RequestDesc{"PUT", "b", "dst", {}, {{"x-amz-copy-source", "/b/src%20file"}}});
  cases.emplace_back(make_fs("storage.example", false),
                     RequestDesc{"POST", "b", "big.bin", {{"uploadId", "abc/def+=="}, {"partNumber", "7"}}});
  cases.emplace_back(make_fs("storage.example", false), RequestDesc{"DELETE", "b", "x", {{"uploadId", "u"}}});
  cases.emplace_back(make_fs("storage.example", false), RequestDesc{"GET", "", ""});

  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& [fs, d] : cases) {
    auto r = s3::signed_request(fs, d, kExampleDay);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& h : r.headers)
      if (h.name.rfind("x-amz-", 0) == 0 && h.name != "x-amz-date" && h.name != "x-amz-content-sha256")
        headers.push_back({h.name, h.value});
    input.push_back({{"method", d.method},
                     {"url", r.url},
                     {"headers", headers},
                     {"access", kExampleKey},
                     {"secret", kExampleSecret},
                     {"region", fs.fields().region},
                     {"payload", header(r, "x-amz-content-sha256").value()},
                     {"time", "20130524T000000Z"}});
    ours.push_back(header(r, "authorization").value());
  }
  jyr_test::TempDir dir;
  jyr_test::write_file(dir / "requests.json", input.dump());
  std::string cmd = "python3 " + std::string(JYR_SOURCE_DIR) + "/tests/core/fs/s3/sigv4_oracle.py " +
                    (dir / "requests.json").string();
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0) << out;
  std::vector<std::string> theirs;
  std::size_t pos = 0;
  while (pos < out.size()) {
    std::size_t nl = out.find('\n', pos);
    theirs.push_back(out.substr(pos, nl - pos));
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  ASSERT_EQ(theirs.size(), ours.size()) << out;
  for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i]) << "case " << i;
}

}  // namespace
