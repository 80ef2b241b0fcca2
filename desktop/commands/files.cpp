#include "desktop/commands/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <utility>

#include <date/date.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/fs/local.hpp"
#include "core/fs/versions.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/access.hpp"
#include "desktop/platform/trash.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;
using jyr_core::fs::FileSystem;
using jyr_core::fs::versions::Versions;
namespace paths = jyr_core::paths;
namespace textfile = jyr_core::textfile;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::commands";

// ---- shared ---------------------------------------------------------------------------------

// Applies the attribute request to each target in turn: `check` first, `done` after each
// success; the first failure ends it. Answers the number of items changed.
Result<std::uint64_t> apply_each(FileSystem& fs, const std::vector<std::string>& targets,
                                 const jyr_core::fs::AttrRequest& request,
                                 const std::function<Result<void>(std::string_view)>& check,
                                 const std::function<void(const std::string&)>& done) {
  std::uint64_t total = 0;
  for (const auto& t : targets) {
    if (auto ok = check(t); !ok) return jyr_core::fail(ok.error());
    auto changed = jyr_core::fs::apply_attrs(fs, t, request);
    if (!changed) return jyr_core::fail(changed.error());
    total += *changed;
    if (done) done(t);
  }
  return total;
}

// ---- this computer --------------------------------------------------------------------------

// A local path is taken as given once it is absolute (a NUL in it was refused with the arguments).
Result<void> check_local(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return jyr_core::fail(CoreError::path(fmt::format("{} is not an absolute path", path)));
  }
  return {};
}

Result<void> check_all_local(const std::vector<std::string>& paths_given) {
  for (const auto& p : paths_given) {
    if (auto ok = check_local(p); !ok) return ok;
  }
  return {};
}

bool is_folder_following_links(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_following_links(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The parent of a local folder as the pane shows it: none for the root (a path of slashes only).
std::optional<std::string> local_parent(std::string_view path) {
  if (path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  return jyr_core::fs::local::parent(path);
}

// ---- an open session ------------------------------------------------------------------------

// The session's backend and a path of its site in normal form.
struct SitePath {
  std::shared_ptr<FileSystem> fs;
  std::string path;
};

Result<SitePath> site_path(AppState& state, const std::string& session_id, std::string_view path) {
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto normal = paths::normalize_remote(path);
  if (!normal) return jyr_core::fail(normal.error());
  return SitePath{std::move(*fs), std::move(*normal)};
}

// The site's Safe Net with its versions folder in normal form. A versions folder that is the
// site's root would take in the whole site: every delete would count as one inside the versions
// folder and go for good, and a purge could remove anything, so such a folder is refused.
Result<std::optional<Versions>> usable_versions(AppState& state, const std::string& session_id,
                                                std::string* normal_folder) {
  auto versions = session_versions(state, session_id);
  if (!versions) return std::optional<Versions>();
  auto folder = paths::normalize_remote(versions->folder());
  if (!folder) return jyr_core::fail(folder.error());
  if (*folder == "/") {
    return jyr_core::fail(CoreError::invalid(
        fmt::format("the versions folder \"{}\" is the site's root folder; choose a folder below it",
                    versions->folder())));
  }
  if (normal_folder) *normal_folder = std::move(*folder);
  return versions;
}

// `path` is the folder itself or lies below it (both in normal form).
bool at_or_below(std::string_view path, std::string_view folder) {
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

void record(AppState& state, const std::optional<std::string>& profile_id, std::string_view action,
            std::string_view path, std::optional<std::string> detail, std::optional<std::uint64_t> size = std::nullopt) {
  if (!profile_id || !state.org) return;
  org::record_activity(*state.org, *profile_id, action, path, std::move(detail), size);
}

Result<std::optional<std::string>> guard(AppState& state, const std::string& session_id, org::AccessLevel level) {
  return session_access_guard(state, session_id, level);
}

// A kept copy's path as the Safe Net commands accept it: absolute, then in normal form, so that
// ".." can never lead from the versions folder back into the site.
Result<std::string> kept_copy_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return jyr_core::fail(CoreError::path("not a saved version"));
  return paths::normalize_remote(path);
}

}  // namespace

Json listing_json(const std::string& path, const std::optional<std::string>& parent, const std::vector<Entry>& entries) {
  Json j = Json::object();
  j["path"] = path;
  j["parent"] = parent ? Json(*parent) : Json(nullptr);
  j["entries"] = jyr_core::fs::entries_to_json(entries);
  return j;
}

Json text_file_json(const textfile::TextFile& file) {
  Json j = Json::object();
  j["path"] = file.path;
  j["content"] = file.content;
  j["size"] = file.size;
  j["modified"] = file.modified ? Json(*file.modified) : Json(nullptr);
  return j;
}

std::string attrs_change_text(const jyr_core::fs::AttrRequest& request) {
  std::vector<std::string> parts;
  if (request.file_mode) {
    parts.push_back(fmt::format("files {} ({:o})", jyr_core::fs::permission_text(*request.file_mode), *request.file_mode));
  }
  if (request.folder_mode) {
    parts.push_back(
        fmt::format("folders {} ({:o})", jyr_core::fs::permission_text(*request.folder_mode), *request.folder_mode));
  }
  if (request.uid) parts.push_back(fmt::format("owner {}", *request.uid));
  if (request.gid) parts.push_back(fmt::format("group {}", *request.gid));
  return fmt::format("{}", fmt::join(parts, ", "));
}

// ---- this computer --------------------------------------------------------------------------

Result<Json> local_roots(AppState&) {
  Json roots = Json::array({"/"});
  std::vector<std::string> media{"/media"};
  if (const char* user = std::getenv("USER"); user && *user) media.push_back(fmt::format("/run/media/{}", user));
  for (const auto& m : media) {
    if (is_folder_following_links(m)) roots.push_back(m);
  }
  return roots;
}

Result<Json> local_home(AppState&) {
  jyr_core::fs::LocalFs local;
  auto home = local.home();
  if (!home) return jyr_core::fail(home.error());
  return Json(*home);
}

Result<Json> local_list(AppState&, std::string path) {
  if (auto ok = check_local(path); !ok) return jyr_core::fail(ok.error());
  jyr_core::fs::LocalFs local;
  auto entries = local.list(path);
  if (!entries) return jyr_core::fail(entries.error());
  return listing_json(path, local_parent(path), *entries);
}

Result<Json> local_stat(AppState&, std::vector<std::string> paths_given) {
  jyr_core::fs::LocalFs local;
  std::vector<Entry> found;
  for (const auto& p : paths_given) {
    if (auto ok = check_local(p); !ok) return jyr_core::fail(ok.error());
    auto st = local.stat(p);
    if (!st) return jyr_core::fail(st.error());
    if (*st) found.push_back(std::move(**st));
  }
  return jyr_core::fs::entries_to_json(found);
}

Result<Json> local_mkdir(AppState&, std::string path) {
  if (auto ok = check_local(path); !ok) return jyr_core::fail(ok.error());
  jyr_core::fs::LocalFs local;
  if (auto made = local.mkdir(path); !made) return jyr_core::fail(made.error());
  return Json(nullptr);
}

Result<Json> local_rename(AppState&, std::string from, std::string to) {
  if (auto ok = check_local(from); !ok) return jyr_core::fail(ok.error());
  if (auto ok = check_local(to); !ok) return jyr_core::fail(ok.error());
  if (exists_following_links(to)) return jyr_core::fail(CoreError::invalid(fmt::format("{} already exists", to)));
  jyr_core::fs::LocalFs local;
  if (auto moved = local.rename(from, to); !moved) return jyr_core::fail(moved.error());
  return Json(nullptr);
}

Result<Json> local_delete(AppState& state, std::vector<std::string> targets, bool permanent) {
  if (auto ok = check_all_local(targets); !ok) return jyr_core::fail(ok.error());
  if (permanent) {
    jyr_core::fs::LocalFs local;
    for (const auto& t : targets) {
      if (auto gone = local.remove_all(t); !gone) return jyr_core::fail(gone.error());
      JYR_INFO(kTarget, "local: permanently deleted {}", t);
    }
    return Json(nullptr);
  }
  std::shared_ptr<platform::Trash> trash = state.trash ? state.trash : platform::system_trash();
  if (auto moved = trash->move_to_trash(targets); !moved) {
    return jyr_core::fail(CoreError::storage(fmt::format("could not move to trash: {}", moved.error())));
  }
  JYR_INFO(kTarget, "local: moved {} item(s) to the trash", targets.size());
  return Json(nullptr);
}

Result<Json> local_read_text(AppState&, std::string path) {
  if (auto ok = check_local(path); !ok) return jyr_core::fail(ok.error());
  jyr_core::fs::LocalFs local;
  auto file = textfile::read_for_edit(local, path);
  if (!file) return jyr_core::fail(file.error());
  return text_file_json(*file);
}

Result<Json> local_write_text(AppState&, std::string path, std::string content,
                              std::optional<std::int64_t> expected_modified,
                              std::optional<std::uint64_t> expected_size) {
  if (auto ok = check_local(path); !ok) return jyr_core::fail(ok.error());
  jyr_core::fs::LocalFs local;
  auto saved = textfile::write_checked(local, path, content, expected_modified, expected_size);
  if (!saved) return jyr_core::fail(saved.error());
  JYR_INFO(kTarget, "editor: saved {} ({} bytes)", path, saved->size);
  return text_file_json(*saved);
}

Result<Json> local_set_attrs(AppState&, std::vector<std::string> targets, std::optional<std::uint32_t> file_mode,
                             std::optional<std::uint32_t> dir_mode, std::optional<std::uint32_t> uid,
                             std::optional<std::uint32_t> gid, ApplyScope apply) {
  jyr_core::fs::LocalFs local;
  auto total = apply_each(local, targets, {file_mode, dir_mode, uid, gid, apply}, check_local, nullptr);
  if (!total) return jyr_core::fail(total.error());
  return Json(*total);
}

// ---- an open session ------------------------------------------------------------------------

Result<Json> remote_list(AppState& state, std::string session_id, std::string path) {
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  auto entries = at->fs->list(at->path);
  if (!entries) return jyr_core::fail(entries.error());
  std::optional<std::string> parent;
  if (at->path != "/") parent = paths::parent(at->path);
  return listing_json(at->path, parent, *entries);
}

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

Result<Json> remote_rename(AppState& state, std::string session_id, std::string from, std::string to) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto src = paths::normalize_remote(from);
  if (!src) return jyr_core::fail(src.error());
  auto dst = paths::normalize_remote(to);
  if (!dst) return jyr_core::fail(dst.error());

  auto there = (*fs)->stat(*dst);
  if (!there) return jyr_core::fail(there.error());
  if (*there) return jyr_core::fail(CoreError::invalid(fmt::format("{} already exists", *dst)));
  auto old = (*fs)->stat(*src);
  const char* kind = old && *old && (*old)->kind == EntryKind::Dir ? "folder" : "file";

  if (auto moved = (*fs)->rename(*src, *dst); !moved) return jyr_core::fail(moved.error());
  JYR_INFO(kTarget, "remote: renamed {} -> {}", *src, *dst);

  std::string old_parent = paths::parent(*src);
  std::string_view old_name = paths::file_name(*src);
  if (old_parent == paths::parent(*dst)) {
    record(state, *profile_id, "rename", *dst, fmt::format("{}, was {}", kind, old_name));
  } else if (old_name == paths::file_name(*dst)) {
    record(state, *profile_id, "move", *dst, fmt::format("{}, from {}", kind, old_parent));
  } else {
    record(state, *profile_id, "move", *dst, fmt::format("{}, from {}", kind, *src));
  }
  return Json(nullptr);
}

Result<Json> remote_delete(AppState& state, std::string session_id, std::vector<std::string> targets) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  std::string folder;
  auto versions = usable_versions(state, session_id, &folder);
  if (!versions) return jyr_core::fail(versions.error());

  for (const auto& t : targets) {
    auto target = paths::normalize_remote(t);
    if (!target) return jyr_core::fail(target.error());
    if (*target == "/") return jyr_core::fail(CoreError::path("refusing to delete the root folder"));
    auto st = (*fs)->stat(*target);
    const bool is_dir = st && *st && (*st)->kind == EntryKind::Dir;

    bool kept = false;
    if (*versions && !at_or_below(*target, folder)) {
      auto copy = (*versions)->keep(**fs, *target, jyr_core::fs::versions::Reason::Deleted);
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
  const jyr_core::fs::AttrRequest request{file_mode, dir_mode, uid, gid, apply};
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

Result<Json> remote_write_text(AppState& state, std::string session_id, std::string path, std::string content,
                               std::optional<std::int64_t> expected_modified,
                               std::optional<std::uint64_t> expected_size) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Upload);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto at = site_path(state, session_id, path);
  if (!at) return jyr_core::fail(at.error());
  auto before = at->fs->stat(at->path);
  const bool existed = before && *before;
  auto saved = textfile::write_checked(*at->fs, at->path, content, expected_modified, expected_size);
  if (!saved) return jyr_core::fail(saved.error());
  JYR_INFO(kTarget, "editor: saved {} ({} bytes)", at->path, saved->size);
  record(state, *profile_id, existed ? "edit" : "create_file", at->path, std::string("in the JYR Transfer editor"),
         saved->size);
  return text_file_json(*saved);
}

// ---- the session site's Safe Net ------------------------------------------------------------

Result<Json> remote_has_versions(AppState& state, std::string session_id) {
  return Json(session_versions(state, session_id).has_value());
}

Result<Json> remote_versions(AppState& state, std::string session_id, std::string dir) {
  auto versions = session_versions(state, session_id);
  if (!versions) return Json::array();
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto copies = versions->list_dir(**fs, dir);
  if (!copies) return jyr_core::fail(copies.error());
  return jyr_core::fs::versions::serialize_kept(*copies);
}

Result<Json> remote_restore(AppState& state, std::string session_id, std::string path) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Upload);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  auto versions = usable_versions(state, session_id, nullptr);
  if (!versions) return jyr_core::fail(versions.error());
  if (!*versions) return jyr_core::fail(CoreError::invalid("this site does not keep versions"));
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto copy = kept_copy_path(path);
  if (!copy) return jyr_core::fail(copy.error());
  auto restored = (*versions)->restore(**fs, *copy);
  if (!restored) return jyr_core::fail(restored.error());
  JYR_INFO(kTarget, "safety net: restored {}", *restored);
  record(state, *profile_id, "restore", *restored, restore_detail(path));
  return Json(*restored);
}

Result<Json> remote_purge_version(AppState& state, std::string session_id, std::string path) {
  auto profile_id = guard(state, session_id, org::AccessLevel::Full);
  if (!profile_id) return jyr_core::fail(profile_id.error());
  std::string folder;
  auto versions = usable_versions(state, session_id, &folder);
  if (!versions) return jyr_core::fail(versions.error());
  if (!*versions) return jyr_core::fail(CoreError::invalid("this site does not keep versions"));
  auto copy = kept_copy_path(path);
  if (!copy) return jyr_core::fail(copy.error());
  if (!at_or_below(*copy, folder)) return jyr_core::fail(CoreError::path("not a saved version"));
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  if (auto gone = (*fs)->remove_all(*copy); !gone) return jyr_core::fail(gone.error());
  JYR_INFO(kTarget, "safety net: permanently deleted {}", *copy);
  record(state, *profile_id, "purge", *copy, std::string("kept copy, for good"));
  return Json(nullptr);
}

std::string restore_detail(std::string_view kept_copy_path) {
  std::string_view name = paths::file_name(kept_copy_path);
  auto last = name.rfind('~');
  if (last == std::string_view::npos) return "from the safety net";
  std::string_view left = name.substr(0, last);
  auto mid = left.rfind('~');
  std::string_view number = mid == std::string_view::npos ? left : left.substr(mid + 1);
  std::string_view digits = number;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "from the safety net";
  }
  std::string_view signed_number = number.front() == '+' ? digits : number;
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(signed_number.data(), signed_number.data() + signed_number.size(), seconds);
  if (ec != std::errc() || end != signed_number.data() + signed_number.size()) return "from the safety net";

  // The years 1 to 9999; beyond them the time text stays empty.
  constexpr std::int64_t kFirst = -62135596800;  // 0001-01-01 00:00:00 UTC
  constexpr std::int64_t kLast = 253402300799;   // 9999-12-31 23:59:59 UTC
  std::string when;
  if (seconds >= kFirst && seconds <= kLast) {
    date::sys_seconds t{std::chrono::seconds(seconds)};
    when = date::format("%Y-%m-%d %H:%M", t);
  }
  return fmt::format("from the safety net (kept {})", when);
}

void register_file_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("local_roots", &local_roots);
  r.add("local_home", &local_home);
  r.add("local_list", &local_list);
  r.add("local_stat", &local_stat);
  r.add("local_mkdir", &local_mkdir);
  r.add("local_rename", &local_rename);
  r.add("local_delete", &local_delete);
  r.add("local_read_text", &local_read_text);
  r.add("local_write_text", &local_write_text);
  r.add("local_set_attrs", &local_set_attrs);
  r.add("remote_list", &remote_list);
  r.add("remote_mkdir", &remote_mkdir);
  r.add("remote_rename", &remote_rename);
  r.add("remote_delete", &remote_delete);
  r.add("remote_set_attrs", &remote_set_attrs);
  r.add("remote_read_text", &remote_read_text);
  r.add("remote_write_text", &remote_write_text);
  r.add("remote_has_versions", &remote_has_versions);
  r.add("remote_versions", &remote_versions);
  r.add("remote_restore", &remote_restore);
  r.add("remote_purge_version", &remote_purge_version);
}

}  // namespace jyr_transfer_lib::commands
