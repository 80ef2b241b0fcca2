// The file commands of this computer's pane (local_*).
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/commands/files_detail.hpp"
#include "core/fs/byte_names.hpp"
#include "core/fs/local.hpp"
#include "desktop/platform/trash.hpp"

namespace jyr_transfer_lib::commands {

using jyr_core::CoreError;
using jyr_core::fs::Entry;
using detail::kTarget;
namespace textfile = jyr_core::textfile;

namespace {

// A local path is taken as given once it is absolute (a NUL in it was refused with the arguments).
Result<void> check_local(std::string_view path) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') {
    return jyr_core::fail(CoreError::path(fmt::format("{} is not an absolute path", path)));
  }
  return {};
}

// Stops at the first path that is not absolute and answers its error; an empty list passes.
Result<void> check_all_local(const std::vector<std::string>& paths_given) {
  for (const auto& p : paths_given) {
    if (auto ok = check_local(p); !ok) return ok;
  }
  return {};
}

// The paths are the local file system's text form (fs::bytes_from_text gives the bytes).
bool is_folder_following_links(const std::string& path) {
  // stat follows links, so a link to a folder counts as a folder. A failed call, as for a missing
  // path, reads as false.
  struct ::stat st {};
  return ::stat(jyr_core::fs::bytes_from_text(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_following_links(const std::string& path) {
  struct ::stat st {};
  return ::stat(jyr_core::fs::bytes_from_text(path).c_str(), &st) == 0;
}

// The parent of a local folder as the pane shows it: none for the root (a path of slashes only).
std::optional<std::string> local_parent(std::string_view path) {
  // "/" and "//" hold nothing but slashes and so have no parent, while in "/home" the search stops
  // at the h and the path goes on to the file system's own parent rule.
  if (path.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  return jyr_core::fs::local::parent(path);
}

}  // namespace

Result<Json> local_roots(AppState&) {
  Json roots = Json::array({"/"});
  std::vector<std::string> media{"/media"};
  // With USER unset or empty no second candidate is added, as "/run/media/" without a name is no
  // user's folder. For USER=ann it is "/run/media/ann".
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
  // The reply repeats the path as the caller gave it, and the parent is worked out from that same
  // text.
  return listing_json(path, local_parent(path), *entries);
}

Result<Json> local_stat(AppState&, std::vector<std::string> paths_given) {
  jyr_core::fs::LocalFs local;
  std::vector<Entry> found;
  for (const auto& p : paths_given) {
    if (auto ok = check_local(p); !ok) return jyr_core::fail(ok.error());
    auto st = local.stat(p);
    if (!st) return jyr_core::fail(st.error());
    // The result has two layers: an error ends the command, while an empty value means that
    // nothing is there and the path is passed over. Three paths with the second one missing give
    // two entries, so a caller must match them by path and not by position.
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
  // Tested before the move because a POSIX rename replaces an existing file without asking. An
  // existing path renamed to itself is refused here as well.
  if (exists_following_links(to)) return jyr_core::fail(CoreError::invalid(fmt::format("{} already exists", to)));
  jyr_core::fs::LocalFs local;
  if (auto moved = local.rename(from, to); !moved) return jyr_core::fail(moved.error());
  return Json(nullptr);
}

Result<Json> local_delete(AppState& state, std::vector<std::string> targets, bool permanent) {
  // The whole list is tested first: for {"/tmp/a", "b"} the command fails on "b" while "/tmp/a" is
  // still there.
  if (auto ok = check_all_local(targets); !ok) return jyr_core::fail(ok.error());
  if (permanent) {
    jyr_core::fs::LocalFs local;
    for (const auto& t : targets) {
      // The first failure ends the loop. Targets before it are already gone and logged one by one,
      // those after it are untouched.
      if (auto gone = local.remove_all(t); !gone) return jyr_core::fail(gone.error());
      JYR_INFO(kTarget, "local: permanently deleted {}", t);
    }
    return Json(nullptr);
  }
  // A trash set in the state takes the place of the system's. The shared pointer held here keeps
  // it alive for the length of the call.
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
  // Both expected values go on to the checked write, which decides whether the file may be
  // replaced.
  auto saved = textfile::write_checked(local, path, content, expected_modified, expected_size);
  if (!saved) return jyr_core::fail(saved.error());
  JYR_INFO(kTarget, "editor: saved {} ({} bytes)", path, saved->size);
  // The reply comes from what the write answered and not from the request, so the caller gets the
  // size and time that it can hand back as the expected values of its next save.
  return text_file_json(*saved);
}

Result<Json> local_set_attrs(AppState&, std::vector<std::string> targets, std::optional<std::uint32_t> file_mode,
                             std::optional<std::uint32_t> dir_mode, std::optional<std::uint32_t> uid,
                             std::optional<std::uint32_t> gid, ApplyScope apply) {
  jyr_core::fs::LocalFs local;
  // The request is filled by position, and the first four values have the same type, so a swapped
  // pair would still compile. check_local runs just before each target is changed; a bad path late
  // in the list therefore leaves earlier targets changed. No callback is given, as nothing is
  // recorded for local changes.
  auto total = detail::apply_each(local, targets, {file_mode, dir_mode, uid, gid, apply}, check_local, nullptr);
  if (!total) return jyr_core::fail(total.error());
  return Json(*total);
}

}  // namespace jyr_transfer_lib::commands
