#pragma once

// The AI commands: which connection and which key a call uses. The request itself belongs to the
// model call (desktop/ai/model_call.hpp).
//
//   ai_chat {connectionId, system, messages, tools}  one model call -> ChatReply
//   ai_test {connection, key}                        a one-word test call -> "{model} answered: {text}"
//   ai_list_models {connection, key}                 the model ids a service lists, sorted
//   ai_keys_present {}                               ids of saved connections with a stored key
//   ai_set_key {id, key}                             stores a key under "ai:{id}", or removes it
//
// An id that begins with "org-ai:" names a connection that the organisation server relays; the
// key is then the organisation session token. A stored key goes only to the provider and base
// address of the connection it was saved for: ai_test and ai_list_models take the connection as
// the editor holds it, and an edited address gets the stored key only while it is unchanged.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records/settings.hpp"
#include "core/records/settings_json.hpp"
#include "desktop/ai/records.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::ai {

using jyr_core::AiConnection;

inline constexpr std::string_view kOrgPrefix = "org-ai:";

Result<ChatReply> ai_chat(AppState& state, std::string connection_id, std::string system, std::vector<ChatMsg> messages,
                          std::vector<ToolDef> tools);
Result<Json> ai_test(AppState& state, AiConnection connection, std::optional<std::string> key);
Result<Json> ai_list_models(AppState& state, AiConnection connection, std::optional<std::string> key);
Result<Json> ai_keys_present(AppState& state);
Result<void> ai_set_key(AppState& state, std::string id, std::optional<std::string> key);

// The key of a call: a given key that is not blank (trimmed); else, when `stored_applies`, the
// value held for "ai:{id}" this run, else the keychain's; else none. A keychain failure is the
// error.
Result<std::optional<std::string>> resolve_key(AppState& state, const AiConnection& connection,
                                               const std::optional<std::string>& given, bool stored_applies = true);

void register_ai_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::ai
