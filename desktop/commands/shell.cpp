/*
 * Answers small page requests that need no session: the log, facts about the program and the
 * answers to login prompts. What a command needs comes from the AppState, and a missing log store
 * or application handle gives an empty or null reply, not an error.
 */
#include "desktop/commands/shell.hpp"

#include <nlohmann/json.hpp>

#include "core/log/store.hpp"
#include "core/version.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/shell/prompter.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::commands {

Result<Json> get_logs(AppState& state) {
  Json out = Json::array();
  if (state.logs)
    for (const auto& e : state.logs->get_logs()) out.push_back(e.to_json());
  return out;
}

Result<Json> clear_logs(AppState& state) {
  if (state.logs) state.logs->clear();
  return Json(nullptr);
}

Result<Json> app_info(AppState& state) {
  std::string data_dir;
  // Both layers are tested: d is empty without an application handle, *d is false when the host
  // cannot name the folder.
  if (auto d = state.app ? std::optional(state.app->host().app_data_dir()) : std::nullopt; d && *d) {
    // Invalid UTF-8 in the folder name is replaced, never refused.
    data_dir = Json((*d)->string()).dump(-1, ' ', false, Json::error_handler_t::replace);
    // The dump is a quoted, escaped JSON text; parsing it gives back the plain string, without the
    // quotes.
    data_dir = Json::parse(data_dir).get<std::string>();
  }
  Json out = Json::object();
  out["version"] = jyr_core::kVersion;
  out["platform"] = "linux";
  out["data_dir"] = data_dir;
  return out;
}

Result<Json> take_shared_files(AppState&) { return Json::array(); }

Result<Json> auth_prompt_answer(AppState& state, std::string id, std::optional<std::vector<std::string>> answers) {
  if (auto pending = state.app ? state.app->prompts() : nullptr) prompter::answer(*pending, id, std::move(answers));
  return Json(nullptr);
}

void register_shell_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("get_logs", &get_logs);
  r.add("clear_logs", &clear_logs);
  r.add("app_info", &app_info);
  r.add("take_shared_files", &take_shared_files);
  r.add("auth_prompt_answer", &auth_prompt_answer);
}

}  // namespace jyr_transfer_lib::commands
