/*
 * Hands the enabled watch rules from the stored settings to a replaceable service kept in one
 * process-wide slot. The mutex guards just the slot: restart_watchers works on its own shared
 * pointer, so a service replaced in the middle of a run lives until that run ends.
 */
#include "desktop/watch.hpp"

#include <memory>
#include <mutex>

#include "core/log/log.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::watch {

namespace {
std::mutex g_service_mutex;
std::shared_ptr<const WatcherService> g_service;

std::shared_ptr<const WatcherService> installed_service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}
}  // namespace

void install_watcher_service(WatcherService service) {
  // An empty function is stored as a null pointer, the one case restart_watchers tests for before
  // it calls.
  auto installed = service ? std::make_shared<const WatcherService>(std::move(service)) : nullptr;
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(installed);
}

void restart_watchers(const AppHandle& app) {
  // Still empty after a failed load, and the service is called all the same, so watchers already
  // running are dropped.
  std::vector<jyr_core::WatchRule> rules;
  auto state = app.state();
  if (!state) return;
  if (auto settings = jyr_core::store::load_settings(*state->store)) {
    for (auto& rule : settings->watches)
      if (rule.enabled) rules.push_back(std::move(rule));
  } else {
    JYR_WARN("jyr_transfer_lib::watch", "watch: settings could not be loaded, no folders watched: {}",
             settings.error().display());
  }
  auto service = installed_service();
  if (!service) {
    JYR_DEBUG("jyr_transfer_lib::watch", "watch: no watcher service, {} rule(s) not started", rules.size());
    return;
  }
  try {
    (*service)(app, rules);
  } catch (const std::exception& e) {
    JYR_ERROR("jyr_transfer_lib::watch", "watch: restarting the watchers failed: {}", e.what());
  } catch (...) {
    JYR_ERROR("jyr_transfer_lib::watch", "watch: restarting the watchers failed");
  }
}

}  // namespace jyr_transfer_lib::watch
