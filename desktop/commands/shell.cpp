#include "desktop/commands/shell.hpp"

#include <nlohmann/json.hpp>

#include "core/log/store.hpp"
#include "core/version.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/host.hpp"
#include "desktop/prompter.hpp"

namespace jyr_transfer_lib::commands {

Result<Json> get_logs(AppHandle& app) {
  Json out = Json::array();
  for (const auto& e : app.logs()->get_logs()) out.push_back(e.to_json());
  return out;
}

Result<Json> clear_logs(AppHandle& app) {
  app.logs()->clear();
  return Json(nullptr);
}

Result<Json> app_info(AppHandle& app) {
  std::string data_dir;
  if (auto d = app.host().app_data_dir()) {
    // Invalid UTF-8 in the folder name is replaced, never refused.
    data_dir = Json(d->string()).dump(-1, ' ', false, Json::error_handler_t::replace);
    data_dir = Json::parse(data_dir).get<std::string>();
  }
  Json out = Json::object();
  out["version"] = jyr_core::kVersion;
  out["platform"] = "linux";
  out["data_dir"] = data_dir;
  return out;
}

Result<Json> take_shared_files(AppHandle&) { return Json::array(); }

Result<Json> auth_prompt_answer(AppHandle& app, std::string id, std::optional<std::vector<std::string>> answers) {
  if (auto pending = app.prompts()) prompter::answer(*pending, id, std::move(answers));
  return Json(nullptr);
}

void register_shell_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add<>("get_logs", [](AppHandle& a) { return get_logs(a); });
  r.add<>("clear_logs", [](AppHandle& a) { return clear_logs(a); });
  r.add<>("app_info", [](AppHandle& a) { return app_info(a); });
  r.add<>("take_shared_files", [](AppHandle& a) { return take_shared_files(a); });
  r.add<std::string, std::optional<std::vector<std::string>>>(
      "auth_prompt_answer", [](AppHandle& a, std::string id, std::optional<std::vector<std::string>> answers) {
        return auth_prompt_answer(a, std::move(id), std::move(answers));
      });
}

}  // namespace jyr_transfer_lib::commands
