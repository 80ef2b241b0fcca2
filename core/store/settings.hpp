#pragma once

#include "core/error.hpp"
#include "core/records/settings.hpp"

namespace jyr_core::store {

class Store;

// The current settings, read afresh from the row "app" of `settings`: the defaults when there is
// no row or its text does not read (the text is then kept in `meta` under
// "settings_unreadable_backup" and a warning is logged), with the limits migration applied to a
// stored record of limits version 0. Fails with Database when the query fails or the value is not
// text.
Result<Settings> load_settings(const Store& store);

// Checks the transfer limits and stores the whole record as the row "app"; moves the store's
// settings_generation on.
Result<void> save_settings(const Store& store, const Settings& settings);

// The key in `meta` that holds the last unreadable settings text.
inline constexpr const char* kSettingsBackupKey = "settings_unreadable_backup";

}  // namespace jyr_core::store
