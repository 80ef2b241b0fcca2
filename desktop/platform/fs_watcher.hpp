#pragma once

// A recursive watcher of local folders, on a thread of its own.
//
//   auto w = platform::make_fs_watcher([](platform::FsEventResult ev) { ... },   // on the watcher's thread
//                                      [](std::string_view name) { return name == ".git"; });
//   if (w) (*w)->watch_recursive("/home/me/site");    // the whole tree, minus excluded folders
//
// The callback runs on the watcher's thread and must not block: it holds up every later event.
// Destroying the watcher stops the thread (after a callback under way has returned); never
// destroy it from inside its own callback.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace jyr_transfer_lib::platform {

struct FsEvent {
  // Create: a file or folder appeared (also by a rename into place). Modify: contents or
  // metadata changed. Remove: it went (also by a rename away). Other: anything else.
  enum class Kind { Create, Modify, Remove, Access, Other };
  Kind kind = Kind::Other;
  // Full paths: the watched root as given, followed by the names below it.
  std::vector<std::filesystem::path> paths;
};

using FsEventResult = jyr_core::Result<FsEvent>;
using FsEventCallback = std::function<void(FsEventResult)>;
// True for a folder name whose tree is not watched (a watched root itself is always watched).
using FolderFilter = std::function<bool(std::string_view name)>;

class FsWatcher {
 public:
  virtual ~FsWatcher() = default;
  // Watches the folder and every folder below it, except below excluded folders and symbolic
  // links. A folder created later is watched as it appears, and what it already holds is
  // reported as created. When the system drops events (its queue overflowed), every tree is
  // scanned again: folders not yet watched are added and files changed since the last event
  // are reported as modified. Fails when the folder itself cannot be watched, and with Path
  // "path contains a NUL byte" for a path that holds a NUL.
  virtual jyr_core::Result<void> watch_recursive(const std::filesystem::path& root) = 0;
};

// The inotify watcher; fails when inotify or the thread cannot be had.
jyr_core::Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsEventCallback callback, FolderFilter excluded = {});

}  // namespace jyr_transfer_lib::platform
