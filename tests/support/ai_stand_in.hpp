#pragma once

// The AI service stand-ins of the "ai" peer (scripts/peers.d/ai.sh), for tests: each test takes a
// scope of its own, scripts the answers there and reads what the program sent.
//
//   auto ai = jyr_test::AiStandIn::open();           // from ai.env, or a text saying what is missing
//   auto base = ai->base("anthropic", "golden-1");   // http://127.0.0.1:PORT/t/golden-1
//   ai->script(base, {{"steps", Json::array({{{"text", "Hello"}}})}});
//   ... point an AI connection at `base` ...
//   Json sent = ai->requests(base);                   // [{"path","headers","body","check",...}]

#include <string>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace jyr_test {

class AiStandIn {
 public:
  static tl::expected<AiStandIn, std::string> open();

  // The base address of a scope on the "anthropic" or "openai" stand-in.
  std::string base(const std::string& provider, const std::string& scope) const;
  // Posts a script to the scope of that base (see tests/peers/node/ai/server.mts); false when the
  // stand-in did not take it.
  bool script(const std::string& base, const nlohmann::ordered_json& script) const;
  // The requests the scope has received so far, with what it answered.
  nlohmann::ordered_json requests(const std::string& base) const;

 private:
  std::string anthropic_;
  std::string openai_;
};

}  // namespace jyr_test
