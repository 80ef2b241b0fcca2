#pragma once

// Presence reports: while signed in, the organisation server is told every
// Timings::presence_round which organisation sites this computer has open and which transfers on
// them are under way (PUT /presence), when the report changed or an unchanged one is
// Timings::presence_resend old.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/engine/job.hpp"
#include "core/runtime/cancel.hpp"
#include "desktop/org/state.hpp"

namespace jyr_transfer_lib::org {

// The largest number of transfers in one report.
inline constexpr std::size_t kPresenceTransfers = 50;

// The report: "connections", one site id per open session of an "org:" profile (in the given
// order), and "transfers", the first 50 unfinished file jobs that touch an organisation site.
nlohmann::ordered_json presence_report(std::span<const std::optional<std::string>> session_profiles,
                                       std::span<const jyr_core::engine::TransferJob> jobs);

// The task: runs until `token` is cancelled, the session token is gone, or a report is refused
// with another error than a connection one.
void presence_loop(const std::shared_ptr<OrgState>& state, const jyr_core::runtime::CancelToken& token);

}  // namespace jyr_transfer_lib::org
