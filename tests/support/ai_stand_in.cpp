#include "tests/support/ai_stand_in.hpp"

#include "core/fs/http/client.hpp"
#include "tests/support/peers.hpp"

namespace jyr_test {

namespace http = jyr_core::http;
using Json = nlohmann::ordered_json;

namespace {

tl::expected<std::string, std::string> exchange(const std::string& method, const std::string& url, const std::string& body) {
  auto client = http::build_client(std::chrono::seconds(5));
  if (!client) return tl::unexpected(client.error().display());
  http::Request req{method, url};
  req.headers.push_back({"content-type", "application/json"});
  if (!body.empty()) req.body = http::Body::text(body);
  auto resp = client->send(std::move(req));
  if (!resp) return tl::unexpected(resp.error().description);
  auto text = resp->read_text();
  if (!text) return tl::unexpected(text.error().description);
  // The body is read before the status is judged, so that the error text can quote it. Any status
  // but 200 is a failure, 204 included.
  if (resp->status() != 200) return tl::unexpected("HTTP " + std::to_string(resp->status()) + ": " + *text);
  return *text;
}

}  // namespace

tl::expected<AiStandIn, std::string> AiStandIn::open() {
  auto env = peer_env("ai");
  if (!env) return tl::unexpected(env.error());
  AiStandIn s;
  s.anthropic_ = env->count("AI_ANTHROPIC_URL") ? env->at("AI_ANTHROPIC_URL") : "";
  s.openai_ = env->count("AI_OPENAI_URL") ? env->at("AI_OPENAI_URL") : "";
  if (s.anthropic_.empty() || s.openai_.empty()) return tl::unexpected(std::string("ai.env names no stand-in addresses"));
  return s;
}

std::string AiStandIn::base(const std::string& provider, const std::string& scope) const {
  // Only the exact name "anthropic" picks the first address; any other name falls to the second.
  return (provider == "anthropic" ? anthropic_ : openai_) + "/t/" + scope;
}

bool AiStandIn::script(const std::string& base, const Json& script) const {
  return exchange("POST", base + "/__script", script.dump()).has_value();
}

Json AiStandIn::requests(const std::string& base) const {
  auto text = exchange("GET", base + "/__requests", "");
  // A failed exchange looks the same as a scope without requests. A reply that is no JSON gives a
  // discarded value, not an exception.
  if (!text) return Json::array();
  return Json::parse(*text, nullptr, false);
}

}  // namespace jyr_test
