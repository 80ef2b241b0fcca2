#pragma once

#include <functional>
#include <vector>

#include "core/records/settings.hpp"
#include "desktop/app_handle.hpp"

namespace jyr_transfer_lib::watch {

// The folder-watch service: stops and drops every running watcher, then starts one for each of
// the given rules (all enabled), logging and skipping a rule whose folder cannot be watched.
using WatcherService = std::function<void(const AppHandle& app, const std::vector<jyr_core::WatchRule>& rules)>;

// Installs the service that `restart_watchers` hands the rules to, replacing any installed one;
// an empty function removes it. Until a service is installed there are no watchers to restart.
void install_watcher_service(WatcherService service);

// Brings the folder watchers in line with the stored settings: loads them from the store (a
// failed load counts as no rules) and hands the enabled rules to the installed service.
// Reports nothing to its caller.
void restart_watchers(const AppHandle& app);

}  // namespace jyr_transfer_lib::watch
