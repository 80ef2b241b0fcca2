#pragma once

#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records/settings.hpp"
#include "core/records/settings_json.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;

// `get_settings`: the stored settings record in its written form, or the defaults.
Result<Json> get_settings(AppState& state);

// `save_settings` ("settings": the whole record): stores it, restarts the folder watchers when
// the `watches` list changed (or the previous record could not be loaded), and raises the
// remote-access wake-up after every successful save. Replies null.
Result<Json> save_settings(AppState& state, jyr_core::Settings settings);

// True when both lists hold equal rules in the same order (texts compared byte for byte).
bool same_watches(const std::vector<jyr_core::WatchRule>& a, const std::vector<jyr_core::WatchRule>& b);

void register_settings_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
