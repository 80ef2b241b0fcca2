/*
 * Sets up a tenant on the org peer and drives it with small JSON requests. open() works out the
 * tenant's name, its control base and its addresses; the calls that change or read the tenant then
 * all go through control(), which turns a transport error or a status of 300 and up into a test
 * failure.
 */
#include "tests/support/org_server.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/peers.hpp"

namespace jyr_test {

namespace http = jyr_core::http;
using jyr_core::Json;

tl::expected<OrgServer, std::string> OrgServer::open(bool https) {
  auto env = peer_env("org");
  if (!env) return tl::unexpected(env.error());
  ::setenv("SSL_CERT_FILE", env->at("ORG_CA_FILE").c_str(), 1);
  auto client = http::build_client(std::chrono::seconds(10));
  if (!client) return tl::unexpected(client.error().display());

  // Tells apart several servers opened by one process, as the pid does for processes running the
  // same test.
  static std::atomic<int> counter{0};
  std::string name = "t";
  // Null when no test is running, as in a suite's set-up; the name then starts with "t".
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
    name = fmt::format("{}.{}", info->test_suite_name(), info->name());
    // Parameterized names contain slashes, which would split the URL path: "Ftp/Peers.Lists/0"
    // becomes "Ftp_Peers.Lists_0", then "Ftp_Peers.Lists_0-4242-0" with pid 4242.
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') c = '_';
  }
  name = fmt::format("{}-{}-{}", name, ::getpid(), counter++);

  OrgServer s;
  s.client_ = std::move(*client);
  s.control_ = fmt::format("{}/t/{}/_test", env->at("ORG_HTTP_URL"), name);
  const std::string secure = fmt::format("{}/t/{}", env->at("ORG_HTTPS_URL"), name);
  const std::string plain = fmt::format("{}/t/{}", env->at("ORG_HTTP_URL"), name);
  s.url_ = https ? secure : plain;
  s.http_url_ = plain;
  return s;
}

Json OrgServer::control(const std::string& method, const std::string& path, const Json& body) const {
  http::Request req{method, control_ + path};
  // Null means no body at all, while an empty object is still sent as "{}".
  if (!body.is_null()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = http::Body::text(body.dump());
  }
  auto resp = client_.send(std::move(req));
  if (!resp) {
    ADD_FAILURE() << "org server control " << path << ": " << resp.error().description;
    return nullptr;
  }
  auto text = resp->read_text();
  if (!text) return nullptr;
  // Parses without exceptions: an empty or non-JSON reply is discarded and returned as null.
  auto value = Json::parse(*text, nullptr, false);
  if (resp->status() >= 300) ADD_FAILURE() << "org server control " << path << " answered " << resp->status() << " " << *text;
  return value.is_discarded() ? Json(nullptr) : value;
}

void OrgServer::world(const Json& patch) const { control("POST", "/world", patch); }
void OrgServer::generate(int sites, int computers) const {
  control("POST", "/generate", Json{{"sites", sites}, {"computers", computers}});
}
void OrgServer::script(const Json& answer) const { control("POST", "/script", answer); }
void OrgServer::clear_scripts() const { control("DELETE", "/script"); }
Json OrgServer::log() const { return control("GET", "/log"); }
void OrgServer::clear_log() const { control("DELETE", "/log"); }
Json OrgServer::state() const { return control("GET", "/state"); }
void OrgServer::approve_device(const std::string& code, const std::string& email) const {
  control("POST", "/device/approve", Json{{"code", code}, {"email", email}});
}
void OrgServer::revoke(const std::string& token) const {
  // An empty token leaves the member out instead of sending "".
  control("POST", "/revoke", token.empty() ? Json::object() : Json{{"token", token}});
}

Json OrgServer::requests(const std::string& method, const std::string& path) const {
  Json out = Json::array();
  // A null log has nothing to iterate, so the result is then an empty array.
  for (const auto& r : log()) {
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r);
  }
  return out;
}

}  // namespace jyr_test
