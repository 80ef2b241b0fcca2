#pragma once

// What the file commands of this folder share: the session's backend and site path, the site's
// usable Safe Net, the access guard and the activity record. Internal to desktop/commands.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/attrs.hpp"
#include "core/fs/fs.hpp"
#include "core/fs/versions.hpp"
#include "desktop/org/state.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::commands::detail {

inline constexpr const char* kTarget = "jyr_transfer_lib::commands";

// Applies the attribute request to each target in turn: `check` first, `done` after each
// success; the first failure ends it. Answers the number of items changed.
jyr_core::Result<std::uint64_t> apply_each(jyr_core::fs::FileSystem& fs, const std::vector<std::string>& targets,
                                           const jyr_core::fs::AttrRequest& request,
                                           const std::function<jyr_core::Result<void>(std::string_view)>& check,
                                           const std::function<void(const std::string&)>& done);

// The session's backend and a path of its site in normal form.
struct SitePath {
  std::shared_ptr<jyr_core::fs::FileSystem> fs;
  std::string path;
};
jyr_core::Result<SitePath> site_path(AppState& state, const std::string& session_id, std::string_view path);

// The site's Safe Net with its versions folder in normal form. A versions folder that is the
// site's root would take in the whole site: every delete would count as one inside the versions
// folder and go for good, and a purge could remove anything, so such a folder is refused.
jyr_core::Result<std::optional<jyr_core::fs::versions::Versions>> usable_versions(AppState& state,
                                                                                 const std::string& session_id,
                                                                                 std::string* normal_folder);

// `path` is the folder itself or lies below it (both in normal form).
bool at_or_below(std::string_view path, std::string_view folder);

// The organisation activity of a change on an organisation site (nothing for the user's own sites).
void record(AppState& state, const std::optional<std::string>& profile_id, std::string_view action,
            std::string_view path, std::optional<std::string> detail, std::optional<std::uint64_t> size = std::nullopt);

// The member's access check for the session's site: the organisation profile id, none for the user's own sites.
jyr_core::Result<std::optional<std::string>> guard(AppState& state, const std::string& session_id,
                                                   org::AccessLevel level);

}  // namespace jyr_transfer_lib::commands::detail
