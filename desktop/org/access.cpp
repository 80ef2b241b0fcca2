/*
 * Decides whether the member's level allows an operation on a site, and queues entries about what
 * was done there. Both check_transfer_access overloads reduce a transfer to one or two
 * check_access calls, which look the site up in the levels that OrgState guards with mu.
 * record_activity makes no access check of its own: it appends a JSON entry under activity_mu and
 * then calls the stored uploader start.
 */
#include "desktop/org/access.hpp"

#include <ctime>

#include <fmt/format.h>

namespace jyr_transfer_lib::org {

using jyr_core::CoreError;

namespace {
bool is_org_site(std::string_view id) { return id.size() >= 4 && id.substr(0, 4) == "org:"; }
}  // namespace

std::string_view level_text(AccessLevel level) {
  switch (level) {
    case AccessLevel::Read: return "read-only";
    case AccessLevel::Upload: return "upload";
    case AccessLevel::Full: return "full";
  }
  return "read-only";
}

// Without a stored level, only an id that starts with "org:" is refused; other ids pass, so
// personal profiles are not restricted here. The level is copied out under the lock and judged
// after it.
jyr_core::Result<void> check_access(OrgState& state, std::string_view profile_id, AccessLevel needed) {
  std::optional<AccessLevel> level;
  {
    std::lock_guard lk(state.mu);
    auto it = state.levels.find(profile_id);
    if (it != state.levels.end()) level = it->second;
  }
  if (!level) {
    if (is_org_site(profile_id)) return jyr_core::fail(CoreError::permission("you no longer have access to this site"));
    return {};
  }
  // Relies on the enumerators ascending from Read over Upload to Full: Read held against Upload
  // needed is refused, Full held against Upload needed passes.
  if (static_cast<int>(*level) < static_cast<int>(needed)) {
    return jyr_core::fail(CoreError::permission(fmt::format(
        "your access to this site is {}; ask your department admin for {} access", level_text(*level),
        level_text(needed))));
  }
  return {};
}

jyr_core::Result<void> check_transfer_access(OrgState& state, TransferKind kind, std::string_view profile_id,
                                             const std::optional<std::string>& dest_profile_id) {
  switch (kind) {
    case TransferKind::Upload: return check_access(state, profile_id, AccessLevel::Upload);
    case TransferKind::Download: return check_access(state, profile_id, AccessLevel::Read);
    case TransferKind::Copy: {
      auto src = check_access(state, profile_id, AccessLevel::Read);
      // A refused source ends the check, so its error is the one reported even if the destination
      // would be refused too.
      if (!src || !dest_profile_id) return src;
      return check_access(state, *dest_profile_id, AccessLevel::Upload);
    }
  }
  return {};
}

jyr_core::Result<void> check_transfer_access(OrgState& state, const jyr_core::engine::NewTransfer& request) {
  TransferKind kind = TransferKind::Download;
  switch (request.direction) {
    case jyr_core::TransferDirection::Upload: kind = TransferKind::Upload; break;
    case jyr_core::TransferDirection::Download: kind = TransferKind::Download; break;
    case jyr_core::TransferDirection::Copy: kind = TransferKind::Copy; break;
  }
  return check_transfer_access(state, kind, request.profile_id, request.dest_profile_id);
}

void record_activity(OrgState& state, std::string_view profile_id, std::string_view action, std::string_view path,
                     std::optional<std::string> detail, std::optional<std::uint64_t> size,
                     std::optional<std::string> digest) {
  if (!is_org_site(profile_id)) return;
  std::function<void()> start;
  {
    std::lock_guard lk(state.mu);
    if (!state.session_token) return;
    start = state.start_uploader;
  }
  {
    std::lock_guard lk(state.activity_mu);
    // Keys in sorted order, as the server receives them.
    nlohmann::ordered_json entry;
    entry["action"] = std::string(action);
    entry["at"] = static_cast<std::int64_t>(std::time(nullptr));
    entry["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
    entry["digest"] = digest ? nlohmann::ordered_json(*digest) : nlohmann::ordered_json(nullptr);
    entry["path"] = std::string(path);
    // Cuts the four characters of "org:", whose presence the first line of the function ensures:
    // "org:42" is queued as "42".
    entry["site_id"] = std::string(profile_id.substr(4));
    entry["size"] = size ? nlohmann::ordered_json(*size) : nlohmann::ordered_json(nullptr);
    state.activity.push_back(std::move(entry));
  }
  // Runs with both mutexes released, because schedule_activity_upload locks activity_mu itself.
  if (start) start();
}

}  // namespace jyr_transfer_lib::org
