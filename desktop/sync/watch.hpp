#pragma once

// Watched folders ("auto-upload"): every file created or changed below a rule's local folder is
// queued as an upload to the same place below the rule's folder on its site, in batches closed
// after a quiet period (Timings::watch_quiet, 700 ms).
//
//   app.managed().manage(std::make_shared<watch::Watchers>());   // at start-up, empty
//   watch::restart_watchers(app);                               // at start-up and when the rules change

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/job.hpp"
#include "core/records/settings.hpp"
#include "core/runtime/channel.hpp"
#include "core/sync/glob.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/platform/fs_watcher.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::watch {

// One watched rule: owns the folder watcher, whose callback holds the sending end of the rule's
// path channel. Dropping it stops the watcher and ends the channel, which ends the rule's task.
struct WatcherHandle {
  std::unique_ptr<platform::FsWatcher> watcher;
};

// The managed state: the handles of the rules being watched, in the order of the rules. Only
// the watcher service changes it, holding the lock for the whole restart.
struct Watchers {
  std::mutex mu;
  std::vector<WatcherHandle> handles;
};

// The folder-watch service: stops and drops every running watcher, then starts one for each of
// the given rules (all enabled), logging and skipping a rule whose folder cannot be watched.
using WatcherService = std::function<void(const AppHandle& app, const std::vector<jyr_core::WatchRule>& rules)>;

// Replaces the service that `restart_watchers` hands the rules to (tests); an empty function puts
// the folder watching of `watch_folders` back.
void install_watcher_service(WatcherService service);

// Brings the folder watchers in line with the stored settings: loads them from the store (a
// failed load counts as no rules, and is not reported) and hands the enabled rules to the
// service. Does nothing before AppState is registered. Reports nothing to its caller.
void restart_watchers(const AppHandle& app);

// The service itself: under the lock of the app's Watchers (nothing happens without them),
// drops every handle, then watches each rule's folder recursively and starts its task.
void watch_folders(const AppHandle& app, const std::vector<jyr_core::WatchRule>& rules);

// The thirteen patterns every rule leaves out before its own: ".git", ".svn", ".hg",
// "node_modules", ".DS_Store", "Thumbs.db", "*.swp", "*.swx", "*~", ".#*", "*.tmp", "*.jyrpart", "4913".
const std::vector<std::string>& default_excludes();

// One pattern as a name filter (a blank pattern matches no name); none when it does not compile.
std::optional<jyr_core::sync::NameFilter> glob_to_regex(std::string_view pattern);
// The rule's filters: the defaults, then its own patterns, leaving out those that do not compile.
std::vector<jyr_core::sync::NameFilter> rule_filters(const jyr_core::WatchRule& rule);

// The watcher's callback: the paths of create and modify events go into the channel, in order;
// errors and other kinds are dropped. Never blocks.
void on_fs_event(jyr_core::runtime::Sender<std::filesystem::path>& paths, platform::FsEventResult event);

// The upload of one changed path, or none when it is to be skipped: not a regular file (links
// are not followed), outside the root, a component that is not UTF-8, matched by a filter or
// refused as an entry name.
std::optional<jyr_core::engine::NewTransfer> upload_for(const jyr_core::WatchRule& rule,
                                                        const std::filesystem::path& root,
                                                        const std::vector<jyr_core::sync::NameFilter>& filters,
                                                        const std::filesystem::path& changed);

// The rule's task: gathers paths until the channel has been quiet for the quiet period, then
// queues the batch's uploads in one call; ends when the channel ends. Reaches the store, the
// organisation state and the engine through the state while it lives (a batch is dropped once
// it is gone).
void watch_task(std::weak_ptr<AppState> state, jyr_core::WatchRule rule, std::filesystem::path root,
                std::vector<jyr_core::sync::NameFilter> filters,
                jyr_core::runtime::Receiver<std::filesystem::path> paths);

}  // namespace jyr_transfer_lib::watch
