/*
 * Carries one chat exchange to an Anthropic or OpenAI-style service and back. chat runs the path:
 * build_request picks the wire format by provider, send_checked posts it and turns failures into
 * CoreError values, and anthropic_reply or openai_reply reads the parsed body into a ChatReply.
 * The readers take a missing or mistyped member as absent and fill in a default; only an OpenAI
 * body without a first choice is an error. The one thing remembered between calls is the set of
 * base addresses already warned about, guarded by a mutex.
 */
#include "desktop/ai/model_call.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/runtime/timings.hpp"
#include "core/text.hpp"

namespace jyr_transfer_lib::ai {

using jyr_core::CoreError;
using jyr_core::fail;

namespace {

constexpr std::string_view kTarget = "jyr_transfer_lib::ai";
constexpr std::string_view kMask = "[REDACTED]";

// Invalid UTF-8 inside a string is written as U+FFFD; the library's default handler would throw
// here instead.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The member of an object, or null when the value is no object or lacks it.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A JSON pointer step as a reader of JSON pointers takes it: a key of an object, or the index
// of an array when the step is a number.
const Json* step(const Json* value, std::string_view key) {
  if (!value) return nullptr;
  if (value->is_object()) return member(*value, key);
  // Array steps are digits without a leading zero: "0" and "12" are indexes, "01" and "-" give
  // null.
  if (value->is_array() && !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (key.size() == 1 || key[0] != '0')) {
    // Nine digits at most keep stoul from overflowing, even where unsigned long has 32 bits.
    if (key.size() > 9) return nullptr;
    std::size_t i = std::stoul(std::string(key));
    return i < value->size() ? &(*value)[i] : nullptr;
  }
  return nullptr;
}

// Accepts null, so the result of member or step can be passed in unchecked. Other JSON types are
// not converted: a number gives nullopt.
std::optional<std::string> text_at(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // An ill-formed sequence counts as one character and advances at least one byte, so the loop
    // ends on any input.
    auto seq = jyr_core::text::utf8_sequence_at(text, i);
    i += std::max<std::size_t>(1, seq.well_formed() ? seq.length : std::max<std::size_t>(1, seq.valid));
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

// Masks the key in text meant for an error message. The length check also covers the empty key,
// which would match at every position. The search resumes behind the inserted mask; otherwise a
// key such as "REDACTED" would be found inside the mask again and the loop would not end.
std::string scrub(std::string text, std::string_view key) {
  if (key.size() < 4) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kMask.size()))
    text.replace(at, key.size(), kMask);
  return text;
}

Json text_item(const std::string& text) { return Json{{"text", text}, {"type", "text"}}; }

Json anthropic_messages(const std::vector<ChatMsg>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    // anthropic_blocks keeps only text and tool_use items, so raw is what carries the other
    // content back to the service. The blocks of such a turn are not read.
    if (m.role == kAssistantRole && m.raw) {
      out.push_back(Json{{"content", *m.raw}, {"role", "assistant"}});
      continue;
    }
    Json content = Json::array();
    for (const auto& b : m.blocks) {
      std::visit(
          [&](const auto& block) {
            using B = std::decay_t<decltype(block)>;
            if constexpr (std::is_same_v<B, TextBlock>) {
              content.push_back(text_item(block.text));
            } else if constexpr (std::is_same_v<B, ToolCallBlock>) {
              content.push_back(Json{{"id", block.id}, {"input", block.input}, {"name", block.name}, {"type", "tool_use"}});
            } else {
              // The remaining alternative is ToolResultBlock. A new alternative in Block would
              // land in this branch too and needs its own case.
              content.push_back(Json{{"content", block.content},
                                     {"is_error", block.is_error},
                                     {"tool_use_id", block.id},
                                     {"type", "tool_result"}});
            }
          },
          b);
    }
    out.push_back(Json{{"content", std::move(content)}, {"role", m.role}});
  }
  return out;
}

bool fallback_applies(std::string_view base, std::string_view model) {
  if (base.size() < kAnthropicDefaultBase.size() || !base.starts_with(kAnthropicDefaultBase)) return false;
  return std::find(kFallbackModels.begin(), kFallbackModels.end(), model) != kFallbackModels.end();
}

WireRequest anthropic_request(std::string_view base, const std::string& model, const std::string& key,
                              std::string_view system, const std::vector<ChatMsg>& messages,
                              const std::vector<ToolDef>& tools) {
  WireRequest req;
  req.url = fmt::format("{}/v1/messages", base);
  // One decision drives both the beta header and the "fallbacks" member, so neither is sent
  // without the other.
  const bool fallback = fallback_applies(base, model);
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"x-api-key", key, true});
  req.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  if (fallback) req.headers.push_back({"anthropic-beta", std::string(kAnthropicFallbackBeta)});
  Json body = Json::object();
  if (fallback) body["fallbacks"] = "default";
  body["max_tokens"] = kAnthropicMaxTokens;
  body["messages"] = anthropic_messages(messages);
  body["model"] = model;
  body["system"] = std::string(system);
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools)
      list.push_back(Json{{"description", t.description}, {"input_schema", t.parameters}, {"name", t.name}});
    body["tools"] = std::move(list);
  }
  req.body = std::move(body);
  return req;
}

// One ChatMsg can become several wire messages, because each tool result needs a message of its
// own. A user turn with results for "a" and "b" and the text "go" becomes tool a, tool b, user
// "go". Results come before the text since they have to follow the assistant turn that made the
// calls. Any role other than "assistant" is sent as user.
Json openai_messages(std::string_view system, const std::vector<ChatMsg>& messages) {
  Json out = Json::array();
  out.push_back(Json{{"content", std::string(system)}, {"role", "system"}});
  for (const auto& m : messages) {
    std::string joined;
    // Kept apart from joined.empty() because an empty text block counts too: "" and "b" join to a
    // newline and "b", and a lone "" still sends an empty user message.
    bool any_text = false;
    for (const auto& b : m.blocks) {
      if (const auto* t = std::get_if<TextBlock>(&b)) {
        if (any_text) joined += '\n';
        joined += t->text;
        any_text = true;
      }
    }
    if (m.role == kAssistantRole) {
      Json entry = Json::object();
      // A turn that holds only tool calls has null content in this format.
      entry["content"] = joined.empty() ? Json(nullptr) : Json(joined);
      entry["role"] = "assistant";
      Json calls = openai_tool_calls(m.blocks);
      if (!calls.empty()) entry["tool_calls"] = std::move(calls);
      out.push_back(std::move(entry));
      continue;
    }
    for (const auto& b : m.blocks) {
      if (const auto* r = std::get_if<ToolResultBlock>(&b)) {
        // This format has no error flag, so a failed tool is marked in its text: "no such file" is
        // sent as "Error: no such file".
        out.push_back(Json{{"content", r->is_error ? fmt::format("Error: {}", r->content) : r->content},
                           {"role", "tool"},
                           {"tool_call_id", r->id}});
      }
    }
    if (any_text) out.push_back(Json{{"content", joined}, {"role", "user"}});
  }
  return out;
}

WireRequest openai_request(std::string_view base, const std::string& model, const std::optional<std::string>& key,
                           std::string_view system, const std::vector<ChatMsg>& messages,
                           const std::vector<ToolDef>& tools) {
  WireRequest req;
  req.url = fmt::format("{}/chat/completions", base);
  req.headers.push_back({"content-type", "application/json"});
  // Without a key the header is left out, so a service that asks for none can still be used.
  if (key && !key->empty()) req.headers.push_back({"Authorization", fmt::format("Bearer {}", *key), true});
  Json body = Json::object();
  body["messages"] = openai_messages(system, messages);
  body["model"] = model;
  if (!tools.empty()) {
    Json list = Json::array();
    for (const auto& t : tools)
      list.push_back(Json{{"function", Json{{"description", t.description}, {"name", t.name}, {"parameters", t.parameters}}},
                          {"type", "function"}});
    body["tools"] = std::move(list);
  }
  req.body = std::move(body);
  return req;
}

// The host of an http(s) address, lower-cased, without user information, port and brackets.
std::string host_of(std::string_view rest) {
  // The argument is the address after its scheme. With no delimiter found, the whole rest is the
  // authority.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last @ counts, so an @ inside the user information does not end up in the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    // The colons inside brackets belong to an IPv6 address, not to a port: "[::1]:8080" has its
    // closing bracket at 4 and gives "::1".
    auto close = authority.find(']');
    host = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  std::string lower(host);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

bool loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace

std::string trim_base_url(std::string_view base) {
  std::string_view t = jyr_core::text::trim_unicode(base);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  return std::string(t);
}

bool is_plain_remote_http(std::string_view base) {
  std::string_view t = jyr_core::text::trim_unicode(base);
  constexpr std::string_view scheme = "http://";
  if (t.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(t[i])) != scheme[i]) return false;
  return !loopback_host(host_of(t.substr(scheme.size())));
}

// Warns once per base address in a run; connections that share an address share the one warning.
void warn_plain_http(const AiConnection& connection, std::string_view base) {
  if (!is_plain_remote_http(base)) return;
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  {
    // The lock covers only the set; the log line is written after its release.
    std::lock_guard g(mu);
    if (!warned.insert(std::string(base)).second) return;
  }
  JYR_WARN(kTarget, "ai: {} is reached over plain http ({}); its key and what the assistant sends travel unencrypted",
           connection.name, base);
}

http::Request with_api_key(http::Request request, std::string_view key) {
  request.headers.push_back({"x-api-key", std::string(key), true});
  return request;
}

// The arguments travel as a string holding JSON text, not as a nested object; openai_reply decodes
// the same form on the way back.
Json openai_tool_calls(const std::vector<Block>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) {
    if (const auto* c = std::get_if<ToolCallBlock>(&b)) {
      out.push_back(Json{{"function", Json{{"arguments", dump(c->input)}, {"name", c->name}}},
                         {"id", c->id},
                         {"type", "function"}});
    }
  }
  return out;
}

// Items of other types are skipped here and survive only in the reply's raw. A missing id, name or
// text becomes an empty string, a missing input an empty object.
std::vector<Block> anthropic_blocks(const Json& items) {
  std::vector<Block> out;
  if (!items.is_array()) return out;
  for (const auto& item : items) {
    auto type = text_at(member(item, "type"));
    if (type == "text") {
      out.push_back(TextBlock{text_at(member(item, "text")).value_or("")});
    } else if (type == "tool_use") {
      const Json* input = member(item, "input");
      out.push_back(ToolCallBlock{text_at(member(item, "id")).value_or(""), text_at(member(item, "name")).value_or(""),
                                  input ? *input : Json::object()});
    }
  }
  return out;
}

// Checks what can fail without a connection: a blank model for either provider, and a missing key
// for Anthropic only.
Result<WireRequest> build_request(const AiConnection& connection, const std::optional<std::string>& key,
                                  std::string_view system, const std::vector<ChatMsg>& messages,
                                  const std::vector<ToolDef>& tools) {
  std::string model(jyr_core::text::trim_unicode(connection.model));
  if (model.empty()) return fail(CoreError::invalid("choose a model for this AI connection in Settings"));
  const std::string base = trim_base_url(connection.base_url);
  if (connection.provider == jyr_core::AiProvider::Anthropic) {
    if (!key || key->empty()) return fail(CoreError::invalid(fmt::format("add an API key for {}", connection.name)));
    return anthropic_request(base, model, *key, system, messages, tools);
  }
  return openai_request(base, model, key, system, messages, tools);
}

ChatReply anthropic_reply(const Json& body) {
  ChatReply reply;
  std::string stop_reason = "end_turn";
  Json content = Json::array();
  if (body.is_object()) {
    reply.model = text_at(member(body, "model")).value_or("");
    stop_reason = text_at(member(body, "stop_reason")).value_or("end_turn");
    if (const Json* c = member(body, "content")) content = *c;
  }
  // Decided before the content is read: the explanation becomes the only block and raw stays null,
  // so any content the service sent along is dropped.
  if (stop_reason == "refusal") {
    auto explanation = text_at(step(member(body, "stop_details"), "explanation"));
    reply.blocks.push_back(TextBlock{explanation.value_or("Claude declined this request.")});
    reply.stop = "refusal";
    reply.raw = nullptr;
    return reply;
  }
  reply.blocks = anthropic_blocks(content);
  // The move empties content, so the blocks have to be read first.
  reply.raw = std::move(content);
  // Every other reason, "stop_sequence" for one, counts as a normal end.
  reply.stop = stop_reason == "max_tokens" ? "max_tokens" : stop_reason == "tool_use" ? "tool" : "end";
  return reply;
}

Result<ChatReply> openai_reply(const Json& body) {
  ChatReply reply;
  reply.raw = nullptr;
  reply.model = text_at(member(body, "model")).value_or("");
  // Only the first choice is read. A missing or empty "choices" array, or a body that is null,
  // ends in the error below.
  const Json* choice = step(member(body, "choices"), "0");
  if (!choice) return fail(CoreError::protocol("the AI service returned no answer"));
  const Json* message = member(*choice, "message");
  if (message && message->is_object()) {
    if (auto content = text_at(member(*message, "content")); content && !content->empty())
      reply.blocks.push_back(TextBlock{*content});
    if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const auto& call : *calls) {
        const Json* function = member(call, "function");
        // Absent arguments count as "{}", and text that does not decode becomes an empty object;
        // the call itself is kept with its id and name.
        std::string arguments = text_at(step(function, "arguments")).value_or("{}");
        auto input = jyr_core::json::decode_document(arguments);
        reply.blocks.push_back(ToolCallBlock{text_at(member(call, "id")).value_or(""),
                                             text_at(step(function, "name")).value_or(""),
                                             input ? std::move(*input) : Json::object()});
      }
    }
  }
  const bool any_call = std::any_of(reply.blocks.begin(), reply.blocks.end(),
                                    [](const Block& b) { return std::holds_alternative<ToolCallBlock>(b); });
  auto finish = text_at(member(*choice, "finish_reason"));
  // Calls outrank finish_reason: a service that reports "stop" alongside a call still yields
  // "tool".
  if (any_call) {
    reply.stop = "tool";
  } else if (finish == "content_filter") {
    reply.stop = "refusal";
  } else if (finish == "length") {
    reply.stop = "max_tokens";
  } else {
    reply.stop = "end";
  }
  return reply;
}

// Tries error.message, then message, then error as plain text: {"error":"bad key"} fails the first
// two and gives "bad key". A body with none of these, or no JSON at all, is quoted from its start.
std::string error_detail(const Json& value, std::string_view text) {
  std::optional<std::string> detail = text_at(step(member(value, "error"), "message"));
  if (!detail) detail = text_at(member(value, "message"));
  if (!detail) detail = text_at(member(value, "error"));
  return detail ? *detail : first_chars(text, kDetailChars);
}

std::vector<std::string> model_ids(const Json& body) {
  std::vector<std::string> ids;
  if (!body.is_object()) return ids;
  auto data = body.find("data");
  if (data == body.end() || !data->is_array()) return ids;
  for (const auto& item : *data) {
    if (!item.is_object()) continue;
    auto id = item.find("id");
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  // The order is by bytes, so upper case sorts before lower case; duplicates stay.
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

// Sets only the connect timeout; send_checked adds the limit for the whole request.
Result<http::Client> http_client() {
  return http::build_client(jyr_core::runtime::timings().ai_connect_timeout);
}

// The name and key serve the error texts only; authentication must already be in the request's
// headers. A 2xx body that is not JSON comes back as null rather than as an error.
Result<Json> send_checked(const http::Client& client, http::Request request, std::string_view name,
                          std::string_view key) {
  // A limit the caller has set wins over the default.
  if (!request.total_timeout) request.total_timeout = jyr_core::runtime::timings().ai_request_timeout;
  auto resp = client.send(std::move(request));
  if (!resp) {
    const auto& e = resp.error();
    if (e.cause) return fail(*e.cause);  // the request carries no token and no streamed body
    if (e.is_timeout()) return fail(CoreError::connection(fmt::format("{} did not answer in time", name)));
    if (e.is_connect())
      return fail(CoreError::connection(scrub(fmt::format("could not reach {}: {}", name, e.description), key)));
    return fail(CoreError::connection(scrub(fmt::format("{}: {}", name, e.description), key)));
  }
  const int status = resp->status();
  // Asking for one byte more than allowed tells an answer of exactly kMaxAnswerBytes, which is
  // accepted, from a longer one.
  auto text = resp->read_text(kMaxAnswerBytes + 1);
  if (!text) return fail(CoreError::connection(scrub(text.error().description, key)));
  if (text->size() > kMaxAnswerBytes)
    return fail(CoreError::protocol(fmt::format("{} sent an answer larger than {} MiB", name, kMaxAnswerBytes >> 20)));
  auto parsed = jyr_core::json::decode_document(*text);
  Json value = parsed ? std::move(*parsed) : Json(nullptr);
  if (status >= 200 && status < 300) return value;

  std::string d = scrub(error_detail(value, *text), key);
  // The status picks the error kind: 401 and 403 are auth, 404 is invalid input, 429 is a
  // connection error, and the rest, such as 500, are protocol errors that show the number.
  if (status == 401 || status == 403) return fail(CoreError::auth(fmt::format("{} rejected the API key: {}", name, d)));
  if (status == 404)
    return fail(CoreError::invalid(fmt::format("{}: not found ({}). Check the base URL and model name.", name, d)));
  if (status == 429) return fail(CoreError::connection(fmt::format("{} is rate limiting requests: {}", name, d)));
  return fail(CoreError::protocol(fmt::format("{} returned HTTP {}: {}", name, status, d)));
}

Result<ChatReply> chat(const AiConnection& connection, const std::optional<std::string>& key, std::string_view system,
                       const std::vector<ChatMsg>& messages, const std::vector<ToolDef>& tools) {
  // Comes first, so a missing model or key returns before any warning is logged or client built.
  auto wire = build_request(connection, key, system, messages, tools);
  if (!wire) return fail(wire.error());
  warn_plain_http(connection, trim_base_url(connection.base_url));
  auto client = http_client();
  if (!client) return fail(client.error());
  http::Request request{"POST", std::move(wire->url)};
  request.headers = std::move(wire->headers);
  request.body = http::Body::text(dump(wire->body));
  // No key becomes an empty string, which scrub ignores. The temporary lives until this statement
  // ends, as long as send_checked needs its view.
  auto body = send_checked(*client, std::move(request), connection.name, key.value_or(""));
  if (!body) return fail(body.error());
  if (connection.provider == jyr_core::AiProvider::Anthropic) return anthropic_reply(*body);
  return openai_reply(*body);
}

}  // namespace jyr_transfer_lib::ai
