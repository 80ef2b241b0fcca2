/*
 * Turns file events below the watched folders into queued uploads. A restart loads the enabled
 * rules, drops all running watchers and gives each rule that can be watched a watcher, a channel
 * and a detached task. The watcher's callback only pushes paths into the channel; the task
 * collects them until no more arrive for a while, then builds the transfers and enqueues them
 * together. The callback owns the sending end, so dropping a watcher's handle is what ends its
 * task. Tasks hold the application state weakly and do not keep it alive.
 */
#include "desktop/sync/watch.hpp"

#include <sys/stat.h>

#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/engine/engine.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "core/sync/compare.hpp"
#include "core/text.hpp"
#include "desktop/org/access.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::watch {

namespace fs = std::filesystem;
using jyr_core::WatchRule;
using jyr_core::sync::NameFilter;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::watch";

// Guards only the pointer below. The caller copies the shared_ptr out and runs the service without
// this lock, so replacing the service during a restart does not destroy the one that is running.
std::mutex g_service_mutex;
std::shared_ptr<const WatcherService> g_service;

std::shared_ptr<const WatcherService> installed_service() {
  std::lock_guard lock(g_service_mutex);
  return g_service;
}

bool is_folder(const std::string& path) {
  // With an error code the test does not throw: a missing or unreadable path simply counts as no
  // folder.
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);  // follows a link
}

// The components of a path without empty and "." ones, so "/a/b/" and "/a/./b" compare as "/a/b".
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    // Iterating "/a/b/" gives "/", "a", "b" and an empty last element. ".." stays as it is and
    // links are not resolved, so the comparison is purely textual.
    if (c.empty() || c == ".") continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

void install_watcher_service(WatcherService service) {
  // An empty function is stored as a null pointer, which is what restart_watchers tests to fall
  // back to watch_folders.
  auto installed = service ? std::make_shared<const WatcherService>(std::move(service)) : nullptr;
  std::lock_guard lock(g_service_mutex);
  g_service = std::move(installed);
}

void restart_watchers(const AppHandle& app) {
  auto state = app.state();
  if (!state) return;
  std::vector<WatchRule> rules;
  // Unreadable settings stop every watcher and start none.
  if (auto settings = jyr_core::store::load_settings(*state->store)) {
    for (auto& rule : settings->watches)
      if (rule.enabled) rules.push_back(std::move(rule));
  }
  auto service = installed_service();
  // An exception from the service ends here as a log line, so a restart does not throw it at its
  // caller.
  try {
    if (service) {
      (*service)(app, rules);
    } else {
      watch_folders(app, rules);
    }
  } catch (const std::exception& e) {
    JYR_ERROR(kTarget, "auto-upload: restarting the watchers failed: {}", e.what());
  } catch (...) {
    JYR_ERROR(kTarget, "auto-upload: restarting the watchers failed");
  }
}

const std::vector<std::string>& default_excludes() {
  static const std::vector<std::string> patterns = {".git", ".svn",  ".hg", "node_modules", ".DS_Store",
                                                    "Thumbs.db", "*.swp", "*.swx", "*~", ".#*",
                                                    "*.tmp", "*.jyrpart", "4913"};
  return patterns;
}

std::optional<NameFilter> glob_to_regex(std::string_view pattern) {
  return jyr_core::sync::glob_to_regex(pattern, jyr_core::sync::BlankPattern::MatchesNothing);
}

std::vector<NameFilter> rule_filters(const WatchRule& rule) {
  auto filters = jyr_core::sync::compile_name_filters(default_excludes(), jyr_core::sync::BlankPattern::MatchesNothing);
  auto own = jyr_core::sync::compile_name_filters(rule.exclude, jyr_core::sync::BlankPattern::MatchesNothing);
  filters.insert(filters.end(), own.begin(), own.end());
  return filters;
}

void watch_folders(const AppHandle& app, const std::vector<WatchRule>& rules) {
  auto watchers = app.managed().get<Watchers>();
  if (!watchers) return;
  std::weak_ptr<AppState> state = app.state();
  std::lock_guard lk(watchers->mu);
  // Stops every watcher; their channels end, and with them the tasks.
  watchers->handles.clear();
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    auto filters = rule_filters(rule);
    // A rule stored before such paths were refused: the system would see the folder cut short.
    if (auto ok = jyr_core::paths::check_no_nul(rule.local_path); !ok) {
      JYR_WARN(kTarget, "auto-upload: {} cannot be watched: {}; skipped", rule.local_path, ok.error().display());
      continue;
    }
    if (!is_folder(rule.local_path)) {
      JYR_WARN(kTarget, "auto-upload: {} is not a folder; skipped", rule.local_path);
      continue;
    }
    // One channel per rule: the sender goes into the watcher's callback, the receiver into the
    // task. If a step below fails, both ends are destroyed with this iteration and no task was
    // started.
    auto [tx, rx] = jyr_core::runtime::channel<fs::path>();
    // The name test keeps its own copy of the filters, because the originals are moved into the
    // task further down.
    auto watcher = platform::make_fs_watcher(
        [tx = std::move(tx)](platform::FsEventResult event) mutable { on_fs_event(tx, std::move(event)); },
        // Nothing below an excluded folder is ever uploaded, so it is not watched either.
        [filters](std::string_view name) { return jyr_core::sync::any_matches(filters, name); });
    if (!watcher) {
      JYR_ERROR(kTarget, "auto-upload: cannot watch {}: {}", rule.local_path, watcher.error().display());
      continue;
    }
    fs::path root(rule.local_path);
    // Watching starts before the task does; paths reported in between wait in the channel.
    if (auto r = (*watcher)->watch_recursive(root); !r) {
      JYR_ERROR(kTarget, "auto-upload: cannot watch {}: {}", rule.local_path, r.error().display());
      continue;
    }
    JYR_INFO(kTarget, "auto-upload: watching {} → {}", rule.local_path, rule.remote_path);
    // The shared_ptr around the receiver keeps the lambda copyable even if the receiver can only
    // be moved. The body moves its captures out, so it can run only once.
    jyr_core::runtime::spawn("auto-upload", [state, rule, root, filters = std::move(filters), rx = std::make_shared<
                                                 jyr_core::runtime::Receiver<fs::path>>(std::move(rx))]() mutable {
      watch_task(state, std::move(rule), std::move(root), std::move(filters), std::move(*rx));
    }).detach();
    // Without this the watcher would be destroyed at the end of the iteration, the channel would
    // end and the new task would stop at once.
    watchers->handles.push_back(WatcherHandle{std::move(*watcher)});
  }
}

void on_fs_event(jyr_core::runtime::Sender<fs::path>& paths, platform::FsEventResult event) {
  if (!event) return;
  // Other kinds of event, such as a removal, go no further, so deleting a local file deletes
  // nothing on the site.
  if (event->kind != platform::FsEvent::Kind::Create && event->kind != platform::FsEvent::Kind::Modify) return;
  for (auto& p : event->paths) {
    // An ended channel drops the path.
    (void)paths.try_send(std::move(p));
  }
}

std::optional<jyr_core::engine::NewTransfer> upload_for(const WatchRule& rule, const fs::path& root,
                                                        const std::vector<NameFilter>& filters,
                                                        const fs::path& changed) {
  struct stat st {};
  // The path is examined when the batch is handled, not when the event came: a file that has
  // vanished since is skipped, and the size below is the one of this moment.
  if (::lstat(changed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  auto root_parts = components(root);
  auto parts = components(changed);
  if (parts.size() <= root_parts.size()) return std::nullopt;
  // Whole components are compared, not characters, so "/a/bc" does not count as lying below
  // "/a/b".
  for (std::size_t i = 0; i < root_parts.size(); ++i)
    if (parts[i] != root_parts[i]) return std::nullopt;

  std::string remote = rule.remote_path;
  // With root "/a/b" and remote path "/www", the changed file "/a/b/c/x.txt" has five components,
  // "/" included; the loop starts at index 3 and builds "/www/c/x.txt".
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    std::string name = parts[i].string();
    if (!jyr_core::text::is_valid_utf8(name)) return std::nullopt;
    // Every component below the root is tested, not just the file name, so "node_modules/x.js" is
    // left out because of its folder. The root's own components are not tested.
    if (jyr_core::sync::any_matches(filters, name)) return std::nullopt;
    if (!jyr_core::sync::check_entry_name(name)) return std::nullopt;
    // The slash is added only where it is missing: "/www" and "/www/" both lead to "/www/c", and
    // an empty remote path leads to "/c".
    if (remote.empty() || remote.back() != '/') remote += '/';
    remote += name;
  }

  jyr_core::engine::NewTransfer t;
  t.profile_id = rule.profile_id;
  t.local_path = changed.string();
  t.remote_path = std::move(remote);
  t.is_dir = false;
  t.direction = jyr_core::TransferDirection::Upload;
  t.conflict_policy = jyr_core::ConflictPolicy::Overwrite;
  t.priority = 1;
  t.size = static_cast<std::uint64_t>(st.st_size);
  return t;
}

namespace {

void handle_batch(const std::weak_ptr<AppState>& weak, const WatchRule& rule, const fs::path& root,
                  const std::vector<NameFilter>& filters, const std::unordered_set<std::string>& batch) {
  auto state = weak.lock();
  if (!state) return;
  // Keyed by the remote path, because two spellings of one file, such as "/a/b/x" and "/a/./b/x",
  // are separate entries in the batch but must give a single upload.
  std::unordered_map<std::string, jyr_core::engine::NewTransfer> uploads;
  for (const auto& path : batch) {
    if (auto t = upload_for(rule, root, filters, fs::path(path))) uploads.insert_or_assign(t->remote_path, std::move(*t));
  }
  if (uploads.empty()) return;
  if (state->org) {
    // All uploads of a rule go to the same profile, so one check covers the batch, and a refusal
    // drops all of it.
    if (auto allowed = org::check_access(*state->org, rule.profile_id, org::AccessLevel::Upload); !allowed) {
      JYR_WARN(kTarget, "auto-upload: {}", allowed.error().display());
      return;
    }
  }
  std::vector<jyr_core::engine::NewTransfer> requests;
  requests.reserve(uploads.size());
  for (auto& [remote, t] : uploads) requests.push_back(std::move(t));
  auto queued = state->engine->enqueue(requests);
  // A batch that could not be queued is not kept; its files are taken up again only when a new
  // event names them.
  if (!queued) {
    JYR_ERROR(kTarget, "auto-upload: could not queue uploads: {}", queued.error().display());
    return;
  }
  JYR_INFO(kTarget, "auto-upload: {} changed file(s) from {} queued", requests.size(), rule.local_path);
}

}  // namespace

void watch_task(std::weak_ptr<AppState> state, WatchRule rule, fs::path root, std::vector<NameFilter> filters,
                jyr_core::runtime::Receiver<fs::path> paths) {
  // A set, so a file saved several times within one batch is handled once.
  std::unordered_set<std::string> pending;
  for (;;) {
    // With nothing gathered there is no quiet period to measure, so the task sleeps without a time
    // limit until a path arrives.
    if (pending.empty()) {
      auto p = paths.recv();
      if (!p) return;  // the channel ended
      pending.insert(p->string());
      continue;
    }
    // Gathering: every path that arrives starts the quiet period again.
    if (auto p = paths.recv_for(jyr_core::runtime::timings().watch_quiet)) {
      pending.insert(p->string());
      continue;
    }
    // The timed receive comes back empty both when the time is up and when the channel has ended;
    // this test tells the two apart.
    if (paths.is_finished()) return;  // what is pending goes unhandled
    // Leaves the pending set empty, so the next round blocks again. Paths that arrive while the
    // batch is being handled wait in the channel and open the next batch.
    auto batch = std::exchange(pending, {});
    handle_batch(state, rule, root, filters, batch);
  }
}

}  // namespace jyr_transfer_lib::watch
