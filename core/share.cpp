#include "core/share.hpp"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs/local.hpp"
#include "core/paths.hpp"

namespace jyr_core::share {

namespace {

CoreError leaves() { return CoreError::permission("that path leaves the shared folders"); }

CoreError missing(const SharedFolder& folder) {
  return CoreError::not_found(fmt::format("the shared folder {} is missing on this computer", folder.name));
}


bool bad_component(std::string_view c) {
  constexpr std::string_view kBad("\0:\\", 3);
  return c == "." || c == ".." || c.find_first_of(kBad) != std::string_view::npos;
}

std::string join_components(std::span<const std::string_view> comps) {
  std::string out;
  for (auto c : comps) {
    if (!out.empty()) out.push_back('/');
    out.append(c);
  }
  return out;
}

// openat2 beneath `dirfd`: no ".." above it, no absolute link, no link whose target lies
// outside, no /proc magic link. Answers the descriptor or -errno.
int openat2_beneath(int dirfd, const std::string& relative, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* name = relative.empty() ? "." : relative.c_str();
  for (;;) {
    long fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != EINTR) return -errno;
  }
}

// Looks `rest` up beneath the folder `dirfd`; a place that does not exist yet is checked by
// its nearest existing ancestor. A way out is refused at once, whatever lies behind it.
Result<void> check_beneath(int dirfd, std::span<const std::string_view> rest) {
  for (std::size_t k = rest.size();; --k) {
    int fd = openat2_beneath(dirfd, join_components(rest.first(k)), O_PATH, 0);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    int err = -fd;
    if (err == EXDEV) return fail(leaves());
    // Without openat2 nothing can be checked safely.
    if (err == ENOSYS || err == E2BIG) return fail(CoreError::from_errno(err, "openat2"));
    if (k == 0) return fail(leaves());
  }
}

CoreError open_error(int err) {
  // EXDEV is the kernel's answer for every way out of the folder.
  if (err == EXDEV) return leaves();
  return CoreError::from_errno(err);
}

// The shared folder itself; its own path may be a link (the user chose it).
Result<UniqueFd> open_folder(const SharedFolder& folder) {
  if (folder.path.empty() || folder.path.find('\0') != std::string::npos) return fail(missing(folder));
  int fd = ::open(folder.path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return fail(missing(folder));
  return UniqueFd(fd);
}

// The components of a relative path below a shared folder, refused when they could step out.
Result<std::vector<std::string_view>> relative_components(std::string_view relative) {
  if (!relative.empty() && relative.front() == '/') return fail(leaves());
  auto comps = paths::components(relative);
  for (auto c : comps) {
    if (bad_component(c)) return fail(leaves());
  }
  return comps;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<Resolved> resolve(std::span<const SharedFolder> folders, std::string_view path) {
  if (path.empty() || path.front() != '/') return fail(CoreError::path("paths start with /"));
  auto comps = paths::components(path);
  if (comps.empty()) return Resolved{Root{}};
  for (auto c : comps) {
    if (bad_component(c)) return fail(leaves());
  }

  const SharedFolder* folder = nullptr;
  for (const auto& f : folders) {
    if (f.name == comps.front()) {
      folder = &f;
      break;
    }
  }
  if (!folder) return fail(CoreError::not_found(fmt::format("no shared folder called {}", comps.front())));

  std::span<const std::string_view> rest(comps.begin() + 1, comps.end());
  std::string local = folder->path;
  for (auto c : rest) local = fs::local::join(local, c);

  auto root = open_folder(*folder);
  if (!root) return fail(root.error());
  struct ::stat st;
  if (::fstat(root->get(), &st) != 0) return fail(missing(*folder));
  // A shared file has nothing beneath it: no place named below it can exist, so the climb
  // always ends at the file itself, which is the share. Only a folder is looked into.
  if (S_ISDIR(st.st_mode)) {
    if (auto inside = check_beneath(root->get(), rest); !inside) return fail(inside.error());
  }

  return Resolved{Target{std::move(local), *folder, comps.size() == 1, join_components(rest)}};
}

Result<Target> check_writable(std::span<const SharedFolder> folders, std::string_view path) {
  auto resolved = resolve(folders, path);
  if (!resolved) return fail(resolved.error());
  if (std::holds_alternative<Root>(*resolved)) {
    return fail(CoreError::permission("the list of shared folders cannot be changed from here"));
  }
  auto& target = std::get<Target>(*resolved);
  if (target.folder.read_only) {
    return fail(CoreError::permission(fmt::format("{} is shared read-only", target.folder.name)));
  }
  if (target.is_share) {
    return fail(CoreError::permission("a shared folder itself cannot be changed from here; work inside it"));
  }
  return std::move(target);
}

CoreError error_choose_file() { return CoreError::permission("choose a file inside a shared folder"); }

Result<UniqueFd> open_beneath(const SharedFolder& folder, std::string_view relative, int flags, mode_t mode) {
  auto comps = relative_components(relative);
  if (!comps) return fail(comps.error());
  if (comps->empty()) {
    // The share itself, a folder or a single shared file, by the path the user chose.
    if (folder.path.empty() || folder.path.find('\0') != std::string::npos) return fail(missing(folder));
    int fd = ::open(folder.path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) {
      int err = errno;
      return fail(err == ENOENT ? missing(folder) : open_error(err));
    }
    return UniqueFd(fd);
  }
  auto root = open_folder(folder);
  if (!root) return fail(root.error());
  int fd = openat2_beneath(root->get(), join_components(*comps), flags, mode);
  if (fd < 0) return fail(open_error(-fd));
  return UniqueFd(fd);
}

Result<UniqueFd> open_beneath(const Target& target, int flags, mode_t mode) {
  return open_beneath(target.folder, target.relative, flags, mode);
}

Result<ParentDir> open_parent_beneath(const SharedFolder& folder, std::string_view relative) {
  auto comps = relative_components(relative);
  if (!comps) return fail(comps.error());
  if (comps->empty()) return fail(leaves());
  auto root = open_folder(folder);
  if (!root) return fail(root.error());
  std::span<const std::string_view> all(*comps);
  int fd = openat2_beneath(root->get(), join_components(all.first(all.size() - 1)), O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return fail(open_error(-fd));
  return ParentDir{UniqueFd(fd), std::string(all.back())};
}

Result<ParentDir> open_parent_beneath(const Target& target) {
  return open_parent_beneath(target.folder, target.relative);
}

}  // namespace jyr_core::share
