#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace jyr_transfer_lib {
class AppHandle;
struct AppState;
}  // namespace jyr_transfer_lib

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// The in-memory log, oldest first, as a JSON array of entries.
Result<Json> get_logs(AppState& state);
// Empties the in-memory log; numbering and the log file go on.
Result<Json> clear_logs(AppState& state);
// {version, platform, data_dir}; data_dir is empty when it cannot be determined.
Result<Json> app_info(AppState& state);
// Files shared to the program from outside: there never are any in this build.
Result<Json> take_shared_files(AppState& state);
// Hands the answers of a login prompt (none when missing or null) to the waiting login.
Result<Json> auth_prompt_answer(AppState& state, std::string id, std::optional<std::vector<std::string>> answers);

void register_shell_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
