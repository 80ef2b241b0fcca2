/*
 * Binds the local and remote file commands to their handlers and holds helpers for sessions,
 * attribute changes and replies. The session helpers pass a failed lookup or a bad path on as an
 * error before any file is touched. Listings leave as finished JSON text, while a text file's
 * content leaves as a Json object that is serialised when the call is settled. Registration
 * depends on the command manifest, and a mismatch there ends the program.
 */
#include "desktop/commands/files.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/files_detail.hpp"
#include "desktop/commands/sessions.hpp"
#include "desktop/org/access.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fs::Entry;
using jyr_core::fs::FileSystem;
using jyr_core::fs::versions::Versions;
namespace paths = jyr_core::paths;
namespace textfile = jyr_core::textfile;

namespace detail {

// Each target is checked, changed, counted and reported before the next one is looked at. The
// first failure returns at once and nothing is rolled back: if the second of three targets is
// refused, the first stays changed, `done` has run for it alone, and its count is lost with the
// error.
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

// The session is looked up first, so its error wins when the path is bad as well.
Result<SitePath> site_path(AppState& state, const std::string& session_id, std::string_view path) {
  auto fs = session_fs(state, session_id);
  if (!fs) return jyr_core::fail(fs.error());
  auto normal = paths::normalize_remote(path);
  if (!normal) return jyr_core::fail(normal.error());
  return SitePath{std::move(*fs), std::move(*normal)};
}

// Has three outcomes, so callers test both layers: an error when the versions folder is refused, a
// success holding nothing when the session has no versions, and a success holding them.
// `normal_folder` may be null and is written only in the last case.
Result<std::optional<Versions>> usable_versions(AppState& state, const std::string& session_id,
                                                std::string* normal_folder) {
  auto versions = session_versions(state, session_id);
  if (!versions) return std::optional<Versions>();
  auto folder = normal_versions_folder(*versions);
  if (!folder) return jyr_core::fail(folder.error());
  if (normal_folder) *normal_folder = std::move(*folder);
  return versions;
}

bool at_or_below(std::string_view path, std::string_view folder) {
  // The character after the prefix must be a slash, since a prefix alone would match siblings. For
  // folder "/a/b", path[4] is '/' in "/a/b/c", which matches, but 'c' in "/a/bc", which does not.
  // The folder is expected without a trailing slash.
  return path == folder || (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

void record(AppState& state, const std::optional<std::string>& profile_id, std::string_view action,
            std::string_view path, std::optional<std::string> detail, std::optional<std::uint64_t> size) {
  // Without a profile or an organisation state there is nowhere to record to, so the call does
  // nothing.
  if (!profile_id || !state.org) return;
  org::record_activity(*state.org, *profile_id, action, path, std::move(detail), size);
}

Result<std::optional<std::string>> guard(AppState& state, const std::string& session_id, org::AccessLevel level) {
  return session_access_guard(state, session_id, level);
}

}  // namespace detail

Json listing_json(const std::string& path, const std::optional<std::string>& parent, const std::vector<Entry>& entries) {
  // Written as text, entry by entry: a folder of half a million entries never becomes one document.
  auto text_of = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
  // Both paths go through the JSON writer, which escapes quotes and replaces bytes that are not
  // UTF-8. For "/a" without a parent the head is {"path":"/a","parent":null,"entries": and the
  // entries and the closing brace follow. settle sends these bytes unparsed, so the text must be
  // complete JSON here.
  const std::string head = "{\"path\":" + text_of(Json(path)) +
                           ",\"parent\":" + (parent ? text_of(Json(*parent)) : "null") + ",\"entries\":";
  std::vector<std::uint8_t> out(head.begin(), head.end());
  jyr_core::fs::append_entries_json(out, entries);
  out.push_back('}');
  return raw_json_reply(std::move(out));
}

Json text_file_json(const textfile::TextFile& file) {
  Json j = Json::object();
  j["path"] = file.path;
  j["content"] = file.content;
  j["size"] = file.size;
  // An unknown time is written as null, so the key is present in every reply.
  j["modified"] = file.modified ? Json(*file.modified) : Json(nullptr);
  return j;
}

// Lists just the parts that are set, so an empty request gives an empty text. Presence is tested,
// not the value, so uid 0 still gives "owner 0". Modes are shown in octal: a file mode of 420
// appears as 644.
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

// Each name must be in the manifest with as many argument keys as the handler has parameters after
// the state, or the program aborts here. Keys and parameters pair up by position, so swapping two
// parameters of the same type passes that check yet swaps their values.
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
