#pragma once

// The JYR Safe Net browser's commands: the sites that keep copies of what the program overwrote or
// deleted there, all copies of one site, putting a copy back, deleting copies for good. They work
// on a profile id: a live session of that site lends its backend, else the command connects the
// site itself and closes the connection when it ends.
//
// Replies: `safe_net_sites` [{"id", "name", "keep_days"}] by name without regard to case;
// `safe_net_list` [KeptCopy] newest first; `safe_net_restore` the path the copy went back to;
// `safe_net_purge` null.

#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/versions.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::safenet {

inline constexpr const char* kTarget = "jyr_transfer_lib::safenet";

// A site opened for its Safe Net: the backend (a live session's, or one of its own that is closed
// when this goes) and the site's Safe Net.
class OpenSite {
 public:
  OpenSite(std::shared_ptr<jyr_core::fs::FileSystem> fs, bool own, jyr_core::fs::versions::Versions versions);
  OpenSite(OpenSite&&) noexcept;
  OpenSite& operator=(OpenSite&&) = delete;
  ~OpenSite();

  jyr_core::fs::FileSystem& fs() { return *fs_; }
  const jyr_core::fs::versions::Versions& versions() const { return versions_; }

 private:
  std::shared_ptr<jyr_core::fs::FileSystem> fs_;
  bool own_ = false;
  jyr_core::fs::versions::Versions versions_;
};

// The profile (its NotFound), a backend for it (a live session's, else a new connection with the
// connector's error), then Invalid "JYR Safe Net is off for this site" when it keeps nothing (the
// site is connected first), and its Safe Net.
jyr_core::Result<OpenSite> open_site(AppState& state, const std::string& profile_id);

jyr_core::Result<jyr_core::Json> safe_net_sites(AppState& state);
jyr_core::Result<jyr_core::Json> safe_net_list(AppState& state, std::string profile_id);
// Needs upload access on an organisation site.
jyr_core::Result<jyr_core::Json> safe_net_restore(AppState& state, std::string profile_id, std::string path);
// Needs full access on an organisation site. `path` is a copy in the versions folder or the folder
// itself (every copy of the site); anything else is Path "not a kept copy".
jyr_core::Result<jyr_core::Json> safe_net_purge(AppState& state, std::string profile_id, std::string path);

// The path of a kept copy as restoring takes it: absolute, then in normal form, so that ".." can
// never lead from the versions folder back into the site (Path "not a saved version" otherwise).
jyr_core::Result<std::string> kept_copy_path(std::string_view path);

void register_safe_net_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::safenet
