#include "desktop/platform/fs_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/runtime/task.hpp"

namespace jyr_transfer_lib::platform {

namespace fs = std::filesystem;
using jyr_core::CoreError;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::watch";

constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

FsEvent::Kind kind_of(std::uint32_t mask) {
  if (mask & (IN_CREATE | IN_MOVED_TO)) return FsEvent::Kind::Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB)) return FsEvent::Kind::Modify;
  if (mask & (IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF)) return FsEvent::Kind::Remove;
  if (mask & (IN_ACCESS | IN_CLOSE_NOWRITE | IN_OPEN)) return FsEvent::Kind::Access;
  return FsEvent::Kind::Other;
}

class InotifyWatcher final : public FsWatcher {
 public:
  InotifyWatcher(int ifd, int efd, FsEventCallback callback, FolderFilter excluded)
      : ifd_(ifd), efd_(efd), callback_(std::move(callback)), excluded_(std::move(excluded)) {}

  ~InotifyWatcher() override {
    std::uint64_t one = 1;
    (void)!::write(efd_, &one, sizeof one);
    thread_.join();
    ::close(ifd_);
    ::close(efd_);
  }

  jyr_core::Result<void> start() {
    thread_ = jyr_core::runtime::spawn("folder watcher", [this] { run(); });
    if (!thread_) return jyr_core::fail(CoreError::io(jyr_core::IoKind::Other, "the watcher thread did not start"));
    return {};
  }

  jyr_core::Result<void> watch_recursive(const fs::path& root) override {
    // The system would read such a root only up to the NUL ("/\0x" as "/"), while the names
    // below it keep the NUL: the walk would go round the cut-off folder for ever.
    if (auto ok = jyr_core::paths::check_no_nul(root.native()); !ok) return ok;
    std::lock_guard lk(mu_);
    if (roots_.empty()) caught_up_ = fs::file_time_type::clock::now();
    if (auto r = add_tree(root, true, nullptr); !r) return r;
    roots_.push_back(root);
    return {};
  }

 private:
  // Watches `dir` and the folders below it; with `files`, collects the regular files found.
  // Only the root's own failure is an error: a folder that went or cannot be read is passed over.
  // Called with mu_ held.
  jyr_core::Result<void> add_tree(const fs::path& dir, bool is_root, std::vector<fs::path>* files) {
    std::vector<fs::path> pending{dir};
    bool first = true;
    while (!pending.empty()) {
      fs::path folder = std::move(pending.back());
      pending.pop_back();
      // A root given as a link to a folder is followed; links found below it are not.
      std::uint32_t mask = kMask | ((first && is_root) ? 0u : static_cast<std::uint32_t>(IN_DONT_FOLLOW));
      int wd = ::inotify_add_watch(ifd_, folder.c_str(), mask);
      if (wd < 0) {
        if (first && is_root) return jyr_core::fail(CoreError::from_errno(errno));
        JYR_DEBUG(kTarget, "auto-upload: not watching {}: {}", folder.string(), std::strerror(errno));
        first = false;
        continue;
      }
      first = false;
      dirs_[wd] = folder;
      std::error_code ec;
      for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        auto status = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_directory(status)) {
          if (!excluded(it->path().filename().string())) pending.push_back(it->path());
        } else if (files && fs::is_regular_file(status)) {
          files->push_back(it->path());
        }
      }
    }
    return {};
  }

  bool excluded(std::string_view name) const { return excluded_ && excluded_(name); }

  void report(FsEvent::Kind kind, std::vector<fs::path> paths) {
    if (paths.empty()) return;
    callback_(FsEvent{kind, std::move(paths)});
  }

  // After lost events: every tree again, reporting files changed since the read before the loss.
  void rescan_all(fs::file_time_type since) {
    std::vector<fs::path> files;
    {
      std::lock_guard lk(mu_);
      for (const auto& root : roots_) (void)add_tree(root, true, &files);
    }
    std::vector<fs::path> changed;
    for (auto& f : files) {
      std::error_code ec;
      auto t = fs::last_write_time(f, ec);
      if (!ec && t >= since) changed.push_back(std::move(f));
    }
    JYR_DEBUG(kTarget, "auto-upload: events were lost; {} changed file(s) found again", changed.size());
    report(FsEvent::Kind::Modify, std::move(changed));
  }

  void handle(const struct inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // Everything up to the last time the queue was empty was seen; allow for coarse file times.
      fs::file_time_type since;
      {
        std::lock_guard lk(mu_);
        since = caught_up_;
      }
      rescan_all(since - std::chrono::seconds(2));
      return;
    }
    fs::path dir;
    {
      std::lock_guard lk(mu_);
      auto it = dirs_.find(ev.wd);
      if (it == dirs_.end()) return;
      if (ev.mask & IN_IGNORED) {
        dirs_.erase(it);
        return;
      }
      dir = it->second;
    }
    std::string name = ev.len ? std::string(ev.name) : std::string();
    fs::path full = name.empty() ? dir : dir / name;
    const auto kind = kind_of(ev.mask);
    if ((ev.mask & IN_ISDIR) && kind == FsEvent::Kind::Create && !excluded(name)) {
      // A new folder (or one moved in): watch it, then report what it already holds, which
      // arrived before its watch did.
      std::vector<fs::path> files;
      {
        std::lock_guard lk(mu_);
        (void)add_tree(full, false, &files);
      }
      report(kind, {full});
      report(FsEvent::Kind::Create, std::move(files));
      return;
    }
    report(kind, {std::move(full)});
  }

  void run() {
    alignas(struct inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ifd_, POLLIN, 0}, {efd_, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        callback_(jyr_core::fail(CoreError::from_errno(errno, "poll")));
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Reads until the queue is empty: from that moment on nothing earlier can be lost.
      for (;;) {
        ssize_t got = ::read(ifd_, buf, sizeof buf);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) {
            std::lock_guard lk(mu_);
            caught_up_ = fs::file_time_type::clock::now();
            break;
          }
          callback_(jyr_core::fail(CoreError::from_errno(errno, "inotify")));
          return;
        }
        for (char* p = buf; p < buf + got;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
          handle(*ev);
          p += sizeof(struct inotify_event) + ev->len;
        }
      }
    }
  }

  int ifd_;
  int efd_;
  FsEventCallback callback_;
  FolderFilter excluded_;
  std::mutex mu_;  // dirs_, roots_, caught_up_
  std::unordered_map<int, fs::path> dirs_;
  std::vector<fs::path> roots_;
  // The last moment the system's queue was found empty.
  fs::file_time_type caught_up_ = fs::file_time_type::clock::now();
  jyr_core::runtime::TaskHandle thread_;
};

}  // namespace

jyr_core::Result<std::unique_ptr<FsWatcher>> make_fs_watcher(FsEventCallback callback, FolderFilter excluded) {
  int ifd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ifd < 0) return jyr_core::fail(CoreError::from_errno(errno, "inotify"));
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int err = errno;
    ::close(ifd);
    return jyr_core::fail(CoreError::from_errno(err, "eventfd"));
  }
  auto watcher = std::make_unique<InotifyWatcher>(ifd, efd, std::move(callback), std::move(excluded));
  if (auto r = watcher->start(); !r) return jyr_core::fail(r.error());
  return std::unique_ptr<FsWatcher>(std::move(watcher));
}

}  // namespace jyr_transfer_lib::platform
