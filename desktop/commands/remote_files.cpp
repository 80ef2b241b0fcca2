// The file commands of an open session's pane (remote_*).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/files_detail.hpp"
#include "desktop/commands/sessions.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fs::EntryKind;
using namespace detail;
namespace paths = jyr_core::paths;
namespace textfile = jyr_core::textfile;

// site_path settles both the session's file system and the path to use on it, so one error check
// covers a closed session and a refused path.
Result<Json> remote_list(AppState& state, std::string session_id, std::string path) {
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  auto entries = at->fs->list(at->path);
  if (!entries) return jyr_core::fail(entries.error());
  std::optional<std::string> parent;
  // The root folder has no parent, so the field stays empty there; "/var/www" gives "/var".
  if (at->path != "/") parent = paths::parent(at->path);
  return listing_json(at->path, parent, *entries);
}

// Needs only the Upload level, while rename and delete need Full. The access check also yields the
// profile id that the activity record is written under, and nothing is recorded unless the folder
// was made.
Result<Json> remote_mkdir(AppState& state, std::string session_id, std::string path) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Upload);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  if (auto made = at->fs->mkdir(at->path); !made) return jyr_core::fail(made.error());
  JYR_INFO(kTarget, "remote: created folder {}", at->path);
  record(state, *profile_id, "create_folder", at->path, std::nullopt);
  return Json(nullptr);
}

// Both ends are checked before the server is asked to change anything. The access check comes
// before session_fs because session_fs may reconnect a dropped session, which a refused user
// should not trigger.
Result<Json> remote_rename(AppState& state, std::string session_id, std::string from, std::string to) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto src = paths::normalize_remote(from);
  if (!src) return jyr_core::fail(src.error());
  auto dst = paths::normalize_remote(to);
  if (!dst) return jyr_core::fail(dst.error());

  // stat has three outcomes: an error, which stops the rename because the target's state is
  // unknown; an entry, which is refused so that nothing is overwritten; and empty, the one case
  // that goes on.
  auto there = (*fs)->stat(*dst);
  if (!there) return jyr_core::fail(there.error());
  if (*there) return jyr_core::fail(CoreError::invalid(fmt::format("{} already exists", *dst)));
  // Read before the rename, since the old path is gone afterwards. It serves only the wording of
  // the record: a failed or empty stat counts as "file" and leaves it to the rename to report the
  // real error.
  auto old = (*fs)->stat(*src);
  const char* kind = old && *old && (*old)->kind == EntryKind::Dir ? "folder" : "file";

  if (auto moved = (*fs)->rename(*src, *dst); !moved) return jyr_core::fail(moved.error());
  JYR_INFO(kTarget, "remote: renamed {} -> {}", *src, *dst);

  std::string old_parent = paths::parent(*src);
  // A view rather than a copy, so src has to stay alive and unchanged until the record is written.
  std::string_view old_name = paths::file_name(*src);
  // Same parent means a rename: /a/x.txt to /a/y.txt records "file, was x.txt". Same name in
  // another folder is a move: /a/x.txt to /b/x.txt records "file, from /a". When both change, the
  // full old path is recorded.
  if (old_parent == paths::parent(*dst)) {
    record(state, *profile_id, "rename", *dst, fmt::format("{}, was {}", kind, old_name));
  } else if (old_name == paths::file_name(*dst)) {
    record(state, *profile_id, "move", *dst, fmt::format("{}, from {}", kind, old_parent));
  } else {
    record(state, *profile_id, "move", *dst, fmt::format("{}, from {}", kind, *src));
  }
  return Json(nullptr);
}

// Works through the targets in order and stops at the first error; targets before it are already
// deleted and recorded.
Result<Json> remote_delete(AppState& state, std::string session_id, std::vector<std::string> targets) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  std::string folder;
  // An error here ends the command before anything is removed. An empty value is no error: it
  // means no copies are kept, and the deletions below are permanent.
  auto versions = usable_versions(state, session_id, &folder);
  if (!versions) return jyr_core::fail(versions.error());

  for (const auto& t : targets) {
    auto target = paths::normalize_remote(t);
    if (!target) return jyr_core::fail(target.error());
    // Compared after normalising, so the test sees the same path that the removal would use.
    if (*target == "/") return jyr_core::fail(CoreError::path("refusing to delete the root folder"));
    auto st = (*fs)->stat(*target);
    const bool is_dir = st && *st && (*st)->kind == EntryKind::Dir;

    bool kept = false;
    // A target inside the versions folder is itself a kept copy or holds some, so it is removed
    // for good instead of being kept again.
    if (*versions && !at_or_below(*target, folder)) {
      auto copy = (*versions)->keep(**fs, *target, jyr_core::fs::versions::Reason::Deleted);
      // A failed keep returns at once and does not fall through to the permanent removal.
      if (!copy) return jyr_core::fail(copy.error());
      JYR_INFO(kTarget, "remote: deleted {} (kept as {})", *target, *copy);
      kept = true;
    } else {
      if (auto gone = (*fs)->remove_all(*target); !gone) return jyr_core::fail(gone.error());
      JYR_INFO(kTarget, "remote: permanently deleted {}", *target);
    }
    record(state, *profile_id, is_dir ? "delete_folder" : "delete", *target,
           std::string(kept ? "kept in JYR Safe Net" : "permanently"));
  }
  return Json(nullptr);
}

Result<Json> remote_set_attrs(AppState& state, std::string session_id, std::vector<std::string> targets,
                              std::optional<std::uint32_t> file_mode, std::optional<std::uint32_t> dir_mode,
                              std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid, ApplyScope apply) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  // Filled by position: swapping two neighbours of the same type, such as uid and gid, would still
  // compile.
  const jyr_core::fs::AttrRequest request{file_mode, dir_mode, uid, gid, apply};
  // The callback writes one record for each path it is handed, while the total returned here goes
  // to the log and the reply.
  auto total = apply_each(**fs, targets, request, paths::check_no_nul, [&](const std::string& t) {
    record(state, *profile_id, "permissions", t, attrs_change_text(request));
  });
  if (!total) return jyr_core::fail(total.error());
  JYR_INFO(kTarget, "remote: changed attributes of {} item(s) on {}", *total, (*fs)->label());
  return Json(*total);
}

Result<Json> remote_read_text(AppState& state, std::string session_id, std::string path) {
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  auto file = textfile::read_for_edit(*at->fs, at->path);
  if (!file) return jyr_core::fail(file.error());
  return text_file_json(*file);
}

// The expected time and size are what the caller last knew of the file; both may be missing, and
// write_checked receives them as given.
Result<Json> remote_write_text(AppState& state, std::string session_id, std::string path, std::string content,
                               std::optional<std::int64_t> expected_modified,
                               std::optional<std::uint64_t> expected_size) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Upload);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  // Must run before the write, after which the file exists either way. The answer only picks
  // "edit" or "create_file" for the record; a failed stat counts as a new file and does not stop
  // the save.
  auto before = at->fs->stat(at->path);
  const bool existed = before && *before;
  auto saved = textfile::write_checked(*at->fs, at->path, content, expected_modified, expected_size);
  if (!saved) return jyr_core::fail(saved.error());
  JYR_INFO(kTarget, "editor: saved {} ({} bytes)", at->path, saved->size);
  record(state, *profile_id, existed ? "edit" : "create_file", at->path, std::string("in the JYR Transfer editor"),
         saved->size);
  // Built from the result of the write, in the form remote_read_text returns.
  return text_file_json(*saved);
}

}  // namespace jyr_transfer_lib::commands
