/*
 * Runs one scripted server inside the hostile peer for as long as the object lives. The
 * constructor finds the peer's control address, posts the kind of server wanted and keeps the
 * returned id and port. Every later operation is a POST to that instance's URL, and the destructor
 * deletes it. All of them go through control(), which turns transport failures and refusals into
 * exceptions, so a broken peer stops the test at the call that met it.
 */
#include "tests/support/hostile_instance.hpp"

#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/fs/byte_names.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

namespace http = jyr_core::http;
using jyr_core::Json;

namespace {

// The answer of one control request; throws on a transport failure or a refusal.
Json control(const http::Client& client, const std::string& method, const std::string& url, const Json& body) {
  http::Request req{method, url};
  // A null body sends neither content nor its header, as the DELETE in the destructor needs.
  if (!body.is_null()) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = http::Body::text(body.dump());
  }
  auto resp = client.send(std::move(req));
  if (!resp) throw std::runtime_error("hostile peer " + url + ": " + resp.error().description);
  // Read before the status is checked, so that a refusal's exception can quote the peer's
  // explanation.
  auto text = resp->read_text();
  if (!text) throw std::runtime_error("hostile peer " + url + ": " + text.error().description);
  if (resp->status() >= 300)
    throw std::runtime_error("hostile peer " + url + " answered " + std::to_string(resp->status()) + ": " + *text);
  // An empty answer becomes {} because parsing empty text would throw.
  return text->empty() ? Json::object() : Json::parse(*text);
}

}  // namespace

std::string wire(std::string_view bytes) { return jyr_core::fs::text_from_bytes(bytes); }
std::string unwire(const Json& text) { return jyr_core::fs::bytes_from_text(text.get<std::string>()); }

HostileInstance::HostileInstance(const std::string& kind) {
  auto env = peer_env("hostile");
  if (!env) throw std::runtime_error(env.error());
  auto client = http::build_client(std::chrono::seconds(10));
  if (!client) throw std::runtime_error(client.error().display());
  client_ = std::move(*client);
  const std::string base = env->at("HOSTILE_URL") + "/instances";
  // The test's name goes into the peer's log beside the instance's.
  std::string test;
  // The info is null outside a running test; the name then goes out empty.
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
    test = std::string(info->test_suite_name()) + "." + info->name();
  Json made = control(client_, "POST", base, Json{{"kind", kind}, {"test", test}});
  // With id 7 this ends in "/instances/7", the address call() and the destructor use.
  url_ = base + "/" + std::to_string(made.at("id").get<int>());
  port_ = made.at("port").get<std::uint16_t>();
}

HostileInstance::~HostileInstance() {
  // An exception leaving a destructor would end the whole test program, so it stops here.
  try {
    control(client_, "DELETE", url_, nullptr);
  } catch (const std::exception&) {
    // The peer went first; its instance went with it.
  }
}

Json HostileInstance::call(const std::string& op, Json args) const {
  args["op"] = op;
  return control(client_, "POST", url_, args);
}

std::vector<std::string> HostileInstance::request_lines() const {
  std::vector<std::string> out;
  const Json got = call("requests");
  for (const auto& r : got.at("requests")) out.push_back(unwire(r.at("line")));
  return out;
}

std::optional<std::string> HostileInstance::read(const std::string& path) const {
  Json got = call("read", {{"path", wire(path)}});
  // Null content means nothing to read, which differs from an empty file.
  if (got.at("content").is_null()) return std::nullopt;
  return unwire(got.at("content"));
}

}  // namespace jyr_test
