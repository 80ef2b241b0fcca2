#pragma once

// The organisation test server (scripts/peers start org, tests/peers/node/org-server.js) as a test
// sees it: a tenant of its own, so tests running side by side never meet, with its world, its
// scripted answers and the log of what the program sent.
//
//   auto server = jyr_test::OrgServer::open();          // https with the test CA (SSL_CERT_FILE set)
//   ASSERT_TRUE(server) << server.error();
//   server->script({{"method", "GET"}, {"path", "/me"}, {"status", 500}});
//   ... point the program at server->url() ...
//   auto sent = server->requests("POST", "/activity");   // the logged requests, oldest first

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "core/fs/http/client.hpp"

namespace jyr_test {

class OrgServer {
 public:
  // A new tenant on the org peer, reached over https (the test CA becomes SSL_CERT_FILE of the
  // process) or over plain http on 127.0.0.1.
  static tl::expected<OrgServer, std::string> open(bool https = true);

  // The address the program is given: scheme, host, port and the tenant's path, no trailing "/".
  const std::string& url() const { return url_; }
  // The same tenant over the other scheme.
  const std::string& http_url() const { return http_url_; }

  // Merges members into the tenant's world (users, sites, remote, ai, config, messages, ...).
  void world(const jyr_core::Json& patch) const;
  // Many sites and computers at once.
  void generate(int sites, int computers) const;
  // Replaces the next matching request's answer: {method, path, status, body | raw, delay_ms, times}.
  void script(const jyr_core::Json& answer) const;
  void clear_scripts() const;
  // Every logged request: {method, path, query, authorization, body, ...}.
  jyr_core::Json log() const;
  // The logged requests of one method and API path.
  jyr_core::Json requests(const std::string& method, const std::string& path) const;
  void clear_log() const;
  // What the server holds: activity, registrations, messages, device_codes, tokens.
  jyr_core::Json state() const;
  // The user confirms the device code in the browser.
  void approve_device(const std::string& code, const std::string& email) const;
  // The server ends the session of a token (every session when empty).
  void revoke(const std::string& token = {}) const;

  // One control call; fails the test on a transport error.
  jyr_core::Json control(const std::string& method, const std::string& path, const jyr_core::Json& body = nullptr) const;

 private:
  jyr_core::http::Client client_;
  std::string control_;  // base of the control routes (plain http)
  std::string url_;
  std::string http_url_;
};

}  // namespace jyr_test
