#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/engine/job.hpp"
#include "core/error.hpp"
#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::org {

// "read-only", "upload" or "full".
std::string_view level_text(AccessLevel level);

// Refuses an operation on an organisation site that needs more than the member's level.
jyr_core::Result<void> check_access(OrgState& state, std::string_view profile_id, AccessLevel needed);

enum class TransferKind { Upload, Download, Copy };

// The check for a new transfer: uploads need upload access, downloads read access, and a copy
// between sites read access to the source and upload access to the destination.
jyr_core::Result<void> check_transfer_access(OrgState& state, TransferKind kind, std::string_view profile_id,
                                             const std::optional<std::string>& dest_profile_id);
// The same check for a transfer request, by its direction and sites.
jyr_core::Result<void> check_transfer_access(OrgState& state, const jyr_core::engine::NewTransfer& request);

// Queues an activity entry for an organisation site while signed in, and starts the uploader.
void record_activity(OrgState& state, std::string_view profile_id, std::string_view action, std::string_view path,
                     std::optional<std::string> detail = std::nullopt, std::optional<std::uint64_t> size = std::nullopt,
                     std::optional<std::string> digest = std::nullopt);

}  // namespace jyr_transfer_lib::org
