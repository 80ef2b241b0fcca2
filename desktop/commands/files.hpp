#pragma once

// The file commands of the two panes: this computer's files (local_*), the files of an open
// session (remote_*), and the session site's Safe Net (remote_has_versions, remote_versions,
// remote_restore, remote_purge_version).
//
// Replies shared by both sides:
//   Listing   {"path", "parent" (null for "/"), "entries": [Entry...]}
//   TextFile  {"path", "content", "size", "modified" (null when unknown)}
// A local path must be absolute ("{} is not an absolute path") and is used as given; a remote
// path is normalised (paths::normalize_remote) before use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fs/attrs.hpp"
#include "core/json/json.hpp"
#include "core/textfile.hpp"
#include "desktop/state.hpp"

template <>
struct jyr_core::json::Describe<jyr_core::fs::ApplyScope> {
  static constexpr auto names = names_of("selected", "all", "files_only", "folders_only");
};

namespace jyr_transfer_lib {
class AppHandle;
}

namespace jyr_transfer_lib::commands {

using jyr_core::Json;
using jyr_core::Result;
using jyr_core::fs::ApplyScope;

// The reply {"path", "parent", "entries"} of a listing, written as its text entry by entry
// (raw_json_reply): a large folder is never held as one JSON document.
Json listing_json(const std::string& path, const std::optional<std::string>& parent,
                  const std::vector<jyr_core::fs::Entry>& entries);
// {"path", "content", "size", "modified"}.
Json text_file_json(const jyr_core::textfile::TextFile& file);
// The activity detail of an attribute change: "files rw-r--r-- (644), folders ..., owner 0,
// group 20", each part only when its value is given.
std::string attrs_change_text(const jyr_core::fs::AttrRequest& request);

// ---- this computer ----
// "/" and the folders of removable media that exist ("/media", "/run/media/$USER").
Result<Json> local_roots(AppState& state);
Result<Json> local_home(AppState& state);
Result<Json> local_list(AppState& state, std::string path);
// The entries of the paths that exist, in the given order.
Result<Json> local_stat(AppState& state, std::vector<std::string> paths);
Result<Json> local_mkdir(AppState& state, std::string path);
// Refuses a `to` that exists (links followed): Invalid "{} already exists".
Result<Json> local_rename(AppState& state, std::string from, std::string to);
// Every target is checked before anything goes; permanent: removed one by one, else all handed
// to the trash in one call (Storage "could not move to trash: {}").
Result<Json> local_delete(AppState& state, std::vector<std::string> targets, bool permanent);
Result<Json> local_read_text(AppState& state, std::string path);
Result<Json> local_write_text(AppState& state, std::string path, std::string content,
                              std::optional<std::int64_t> expected_modified,
                              std::optional<std::uint64_t> expected_size);
// The number of items changed.
Result<Json> local_set_attrs(AppState& state, std::vector<std::string> targets, std::optional<std::uint32_t> file_mode,
                             std::optional<std::uint32_t> dir_mode, std::optional<std::uint32_t> uid,
                             std::optional<std::uint32_t> gid, ApplyScope apply);

// ---- an open session ----
Result<Json> remote_list(AppState& state, std::string session_id, std::string path);
Result<Json> remote_mkdir(AppState& state, std::string session_id, std::string path);
// Refuses a `to` that exists: Invalid "{} already exists".
Result<Json> remote_rename(AppState& state, std::string session_id, std::string from, std::string to);
// Each target in turn: kept in the Safe Net when the site keeps versions (and the target is not
// in its versions folder), else removed for good. "/" is refused.
Result<Json> remote_delete(AppState& state, std::string session_id, std::vector<std::string> targets);
Result<Json> remote_set_attrs(AppState& state, std::string session_id, std::vector<std::string> targets,
                              std::optional<std::uint32_t> file_mode, std::optional<std::uint32_t> dir_mode,
                              std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid, ApplyScope apply);
Result<Json> remote_read_text(AppState& state, std::string session_id, std::string path);
Result<Json> remote_write_text(AppState& state, std::string session_id, std::string path, std::string content,
                               std::optional<std::int64_t> expected_modified,
                               std::optional<std::uint64_t> expected_size);

// ---- the session site's Safe Net ----
Result<Json> remote_has_versions(AppState& state, std::string session_id);
// [KeptCopy...] kept from the folder `dir`, newest first; [] when nothing applies.
Result<Json> remote_versions(AppState& state, std::string session_id, std::string dir);
// The path the copy went back to.
Result<Json> remote_restore(AppState& state, std::string session_id, std::string path);
Result<Json> remote_purge_version(AppState& state, std::string session_id, std::string path);

// The activity detail of a restore: "from the safety net (kept {%Y-%m-%d %H:%M UTC})" when the
// copy's name carries its seconds, else "from the safety net".
std::string restore_detail(std::string_view kept_copy_path);

void register_file_commands(AppHandle& app);

}  // namespace jyr_transfer_lib::commands
