/*
 * Implements the AI commands and registers them by name: chatting, testing a connection, listing
 * its models, and storing or checking API keys. A chat names its connection by id, which is looked
 * up either in the organisation's list or in the saved settings. Testing and listing instead
 * receive the connection as it stands in the editor, so they go through editor_key, which decides
 * whether a stored key may be used with it. Keys come from the caller, the session or the
 * keychain, in that order. Settings are loaded afresh by the calls that need them.
 */
#include "desktop/ai/commands.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/secrets.hpp"
#include "core/store/settings.hpp"
#include "core/text.hpp"
#include "desktop/ai/model_call.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::ai {

using jyr_core::CoreError;
using jyr_core::fail;

namespace {

constexpr std::string_view kTestSystem = "You are a connection test. Answer in one word.";
constexpr std::string_view kTestQuestion = "Reply with the single word: connected";

// Whether the stored key of the connection's id may go where the connection points: the saved
// connection of that id has the same provider and base address.
Result<bool> stored_key_applies(AppState& state, const AiConnection& connection) {
  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  for (const auto& saved : settings->ai_connections) {
    if (saved.id != connection.id) continue;
    // Both addresses are normalised by trim_base_url first, so differences it removes do not count
    // as a move. An edited address or provider gives false, which keeps the saved key from being
    // sent to a place it was not saved for.
    return saved.provider == connection.provider && trim_base_url(saved.base_url) == trim_base_url(connection.base_url);
  }
  // A connection that has not been saved yet has no entry, so no stored key applies to it.
  return false;
}

// The key of an edited connection (ai_test, ai_list_models): the typed one, else the stored one
// while the connection still points where it was saved for.
Result<std::optional<std::string>> editor_key(AppState& state, const AiConnection& connection,
                                              const std::optional<std::string>& given) {
  // A typed key needs no check against the saved connection, because the user supplied it for this
  // one. Blank input counts as not typed.
  if (given && !jyr_core::text::trim_unicode(*given).empty()) return resolve_key(state, connection, given);
  auto applies = stored_key_applies(state, connection);
  if (!applies) return fail(applies.error());
  // When the stored key does not apply, the result is a success holding no key, and the caller
  // decides whether it can go on without one.
  return resolve_key(state, connection, std::nullopt, *applies);
}

// The connection an "org-ai:" id names, built from the organisation's AI list, with the session
// token as its key; none unless signed in to a server that offers it.
std::optional<std::pair<AiConnection, std::string>> org_connection(AppState& state, std::string_view rest) {
  if (!state.org) return std::nullopt;
  // The lock covers the whole search, and the result is made of copies, so ai_chat makes its
  // network call after the lock is released.
  std::lock_guard g(state.org->mu);
  if (!state.org->server_url || !state.org->session_token) return std::nullopt;
  for (const auto& entry : state.org->ai) {
    // Entries are loose JSON: one that is no object, or whose id is missing or not a string, is
    // passed over rather than failing the search.
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || id->get<std::string>() != rest) continue;
    // Gives an empty string for a missing or non-string field, where a plain get would throw.
    auto text = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string server = *state.org->server_url;
    while (!server.empty() && server.back() == '/') server.pop_back();
    AiConnection c;
    c.id = std::string(rest);
    c.name = text("name");
    auto provider = entry.find("provider");
    // A missing or unknown provider falls back to the OpenAI-compatible protocol.
    c.provider = provider != entry.end() && provider->is_string() && provider->get<std::string>() == "anthropic"
                     ? jyr_core::AiProvider::Anthropic
                     : jyr_core::AiProvider::OpenaiCompatible;
    // Requests go to the organisation's server, not to the provider itself, which is why the
    // session token serves as the key. Trailing slashes were stripped above, so "host//" and id
    // "x" give "host/api/v1/ai/x".
    c.base_url = fmt::format("{}/api/v1/ai/{}", server, c.id);
    c.model = text("model");
    return std::make_pair(std::move(c), *state.org->session_token);
  }
  return std::nullopt;
}

}  // namespace

// Finding no key is a success with an empty optional; an error is left for a keychain lookup that
// failed.
Result<std::optional<std::string>> resolve_key(AppState& state, const AiConnection& connection,
                                               const std::optional<std::string>& given, bool stored_applies) {
  if (given) {
    std::string_view trimmed = jyr_core::text::trim_unicode(*given);
    if (!trimmed.empty()) return std::optional<std::string>(std::string(trimmed));
  }
  if (!stored_applies) return std::optional<std::string>();
  const std::string name = jyr_core::secret_keys::ai(connection.id);
  // A key held for the session wins over the keychain entry of the same name.
  if (auto held = state.secrets->session_get(name)) return held;
  return state.secrets->keychain().get(name);
}

Result<ChatReply> ai_chat(AppState& state, std::string connection_id, std::string system, std::vector<ChatMsg> messages,
                          std::vector<ToolDef> tools) {
  if (connection_id.starts_with(kOrgPrefix)) {
    // The prefix is cut off because the organisation's entries carry bare ids.
    auto offered = org_connection(state, std::string_view(connection_id).substr(kOrgPrefix.size()));
    if (!offered) return fail(CoreError::not_found("that AI assistant is no longer offered"));
    return chat(offered->first, offered->second, system, messages, tools);
  }
  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  auto it = std::find_if(settings->ai_connections.begin(), settings->ai_connections.end(),
                         [&](const AiConnection& c) { return c.id == connection_id; });
  if (it == settings->ai_connections.end()) return fail(CoreError::not_found("that AI connection no longer exists"));
  AiConnection connection = *it;
  auto key = resolve_key(state, connection, std::nullopt);
  if (!key) return fail(key.error());
  // Anthropic connections need a key, so this stops before any request. An OpenAI-compatible
  // endpoint may work without one, and the empty optional is passed on.
  if (!*key && connection.provider == jyr_core::AiProvider::Anthropic)
    return fail(CoreError::invalid(fmt::format("add an API key for {} in Settings > AI connections", connection.name)));
  return chat(connection, *key, system, messages, tools);
}

Result<Json> ai_test(AppState& state, AiConnection connection, std::optional<std::string> key) {
  auto resolved = editor_key(state, connection, key);
  if (!resolved) return fail(resolved.error());
  // Sends one user message and no tools; any successful reply passes the test, since the answer's
  // wording is not compared with the question.
  std::vector<ChatMsg> messages{ChatMsg{"user", {TextBlock{std::string(kTestQuestion)}}, std::nullopt}};
  auto reply = chat(connection, *resolved, kTestSystem, messages, {});
  if (!reply) return fail(reply.error());
  JYR_INFO("jyr_transfer_lib::commands", "ai: test of {} succeeded ({})", connection.name, reply->model);
  std::string text;
  for (const auto& b : reply->blocks)
    if (const auto* t = std::get_if<TextBlock>(&b)) text += t->text;
  // Prefers the model name reported in the reply and falls back to the configured one when that is
  // empty.
  const std::string& model = reply->model.empty() ? connection.model : reply->model;
  return Json(fmt::format("{} answered: {}", model, jyr_core::text::trim_unicode(text)));
}

Result<Json> ai_list_models(AppState& state, AiConnection connection, std::optional<std::string> key) {
  auto resolved = editor_key(state, connection, key);
  if (!resolved) return fail(resolved.error());
  const std::string base = trim_base_url(connection.base_url);
  http::Request request{"GET", ""};
  if (connection.provider == jyr_core::AiProvider::Anthropic) {
    if (!*resolved) return fail(CoreError::invalid(fmt::format("add an API key for {}", connection.name)));
    request.url = fmt::format("{}/v1/models?limit=100", base);
    request = with_api_key(std::move(request), **resolved);
    request.headers.push_back({"anthropic-version", std::string(kAnthropicVersion)});
  } else {
    request.url = fmt::format("{}/models", base);
    // Without a key the request goes out with no Authorization header instead of an empty bearer
    // token.
    if (*resolved && !(*resolved)->empty())
      request.headers.push_back({"Authorization", fmt::format("Bearer {}", **resolved), true});
  }
  auto client = http_client();
  if (!client) return fail(client.error());
  warn_plain_http(connection, base);
  auto body = send_checked(*client, std::move(request), connection.name, resolved->value_or(""));
  if (!body) return fail(body.error());
  return Json(model_ids(*body));
}

Result<Json> ai_keys_present(AppState& state) {
  auto settings = jyr_core::store::load_settings(*state.store);
  if (!settings) return fail(settings.error());
  std::vector<std::string> names;
  for (const auto& c : settings->ai_connections) names.push_back(jyr_core::secret_keys::ai(c.id));
  auto present = state.secrets->keychain().keys_with_items(names);
  Json out = Json::array();
  // A failed keychain query is answered with an empty list, not an error, so the caller cannot
  // tell it from having no keys.
  if (!present) return out;
  // Walks the settings again to return connection ids in their saved order, not the keychain names
  // used for the query.
  for (const auto& c : settings->ai_connections)
    if (present->contains(jyr_core::secret_keys::ai(c.id))) out.push_back(c.id);
  return out;
}

Result<void> ai_set_key(AppState& state, std::string id, std::optional<std::string> key) {
  const std::string name = jyr_core::secret_keys::ai(id);
  // An absent key and one of nothing but white space both become an empty view, which removes the
  // stored entry. The view points into key, which lives until the function returns.
  std::string_view trimmed = key ? jyr_core::text::trim_unicode(*key) : std::string_view{};
  if (trimmed.empty()) return state.secrets->keychain().remove(name);
  // The size is checked after trimming, on exactly the text that will be stored.
  if (auto ok = jyr_core::check_secret_size(trimmed); !ok) return ok;
  return state.secrets->keychain().set(name, trimmed);
}

// The strings are the names these handlers are registered under, so renaming one also means
// changing whatever calls it.
void register_ai_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("ai_chat", &ai_chat);
  r.add("ai_test", &ai_test);
  r.add("ai_list_models", &ai_list_models);
  r.add("ai_keys_present", &ai_keys_present);
  r.add("ai_set_key", &ai_set_key);
}

}  // namespace jyr_transfer_lib::ai
