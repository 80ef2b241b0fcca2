#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "core/error.hpp"

// Maps the paths another computer sends to the remote-access host onto local paths inside the
// folders the user shares. The other side sees one tree: "/" lists the shared folders, "/name"
// is a shared folder, further components are places inside it.
//
// Symbolic links never lead out of a shared folder: every lookup below a shared folder runs
// beneath the folder's descriptor (openat2 with RESOLVE_BENEATH), so a link to outside, an
// absolute link, a dangling link to outside and ".." through a link are refused. A check is not
// a promise for later, though: a link may be swapped between resolve and use, so callers that
// touch the disk open through open_beneath / open_parent_beneath, which repeat the walk at the
// moment of use and hand back a descriptor.
namespace jyr_core::share {

// One shared folder of the remote-access settings.
struct SharedFolder {
  std::string name;  // the name shown to the other computer (exact, case-sensitive)
  std::string path;  // the local folder
  bool read_only = false;

  friend bool operator==(const SharedFolder&, const SharedFolder&) = default;
};

// The list of shared folders itself ("/", or only slashes).
struct Root {
  friend bool operator==(const Root&, const Root&) = default;
};

// A place in a shared folder.
struct Target {
  std::string local;     // the folder's path with the remaining components appended
  SharedFolder folder;   // the shared folder the path is in
  bool is_share = false; // the path names the shared folder itself
  std::string relative;  // the components below the folder joined with "/" ("" for the folder)

  friend bool operator==(const Target&, const Target&) = default;
};

using Resolved = std::variant<Root, Target>;

// Maps a path of the shared tree. Touches the disk only to look the place up beneath its folder
// (no link is followed out of it); the nearest existing ancestor is checked for places that do
// not exist yet. A share whose path is a file has nothing beneath it: the file itself and any
// place named below it (which climbs back to the file) are accepted. Errors: Path "paths start
// with /"; Permission "that path leaves the shared folders"; NotFound "no shared folder called
// {}"; NotFound "the shared folder {} is missing on this computer".
Result<Resolved> resolve(std::span<const SharedFolder> folders, std::string_view path);

// resolve plus the rules for changes: never the root ("the list of shared folders cannot be
// changed from here"), never a read-only share ("{} is shared read-only"), never a shared folder
// itself ("a shared folder itself cannot be changed from here; work inside it").
Result<Target> check_writable(std::span<const SharedFolder> folders, std::string_view path);

// Permission "choose a file inside a shared folder", for operations that need a file.
CoreError error_choose_file();

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Opens `relative` (components below the shared folder joined with "/", "" for the folder
// itself) with open(2) `flags` and `mode`, resolved beneath the folder so that no link leads
// out of it at the moment of the open. O_CLOEXEC is always added. A final component that is a
// link is followed only when its target lies beneath the folder, so O_CREAT through a dangling
// link to outside is refused too. Errors: Permission "that path leaves the shared folders" for
// a way out (and for "", ".", ".." or NUL components or a leading "/"); NotFound "the shared
// folder {} is missing on this computer"; other failures as Io with the system's kind.
Result<UniqueFd> open_beneath(const SharedFolder& folder, std::string_view relative, int flags, mode_t mode = 0);
Result<UniqueFd> open_beneath(const Target& target, int flags, mode_t mode = 0);

// The folder that holds `relative`, opened beneath the shared folder (O_PATH | O_DIRECTORY),
// and the last component, for the *at calls that must not follow it (mkdirat, unlinkat,
// renameat, fchmodat with AT_SYMLINK_NOFOLLOW, ...). `relative` must name something inside
// the folder; "" gives Permission "that path leaves the shared folders".
struct ParentDir {
  UniqueFd dir;
  std::string name;
};
Result<ParentDir> open_parent_beneath(const SharedFolder& folder, std::string_view relative);
Result<ParentDir> open_parent_beneath(const Target& target);

}  // namespace jyr_core::share
