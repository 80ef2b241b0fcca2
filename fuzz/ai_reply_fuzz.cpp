// What an AI service answers, read as the model call reads it: the body as JSON (null when it is
// none), the reply of either provider, the model list, an error's detail; and the same bytes as the
// chat records a page sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "desktop/ai/model_call.hpp"

namespace ai = jyr_transfer_lib::ai;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = jyr_core::json::decode_document(text);
  jyr_core::Json body = doc ? std::move(*doc) : jyr_core::Json(nullptr);
  (void)jyr_core::json::write_text(ai::anthropic_reply(body));
  if (auto r = ai::openai_reply(body)) (void)jyr_core::json::write_text(*r);
  (void)ai::model_ids(body);
  (void)ai::error_detail(body, text);
  if (auto msgs = jyr_core::json::decode<std::vector<ai::ChatMsg>>(text)) {
    (void)ai::build_request({"c", "n", jyr_core::AiProvider::Anthropic, "https://api.anthropic.com", "claude-opus-5"}, "k", "s", *msgs, {});
    (void)ai::build_request({"c", "n", jyr_core::AiProvider::OpenaiCompatible, "http://127.0.0.1", "m"}, std::nullopt, "s", *msgs, {});
  }
  return 0;
}
