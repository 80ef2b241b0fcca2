#pragma once

// Engine events on their way to the page, as the event "engine", with the organisation activity
// of transfers that touched an organisation site recorded on the way.

#include <memory>

#include "core/engine/engine.hpp"
#include "core/runtime/broadcast.hpp"

namespace jyr_transfer_lib {

class AppHandle;
namespace org {
struct OrgState;
}

// Serialises the event and emits it to every window as "engine"; false when the host refused.
bool emit_engine_event(AppHandle& app, const jyr_core::engine::EngineEvent& event);

// Records the organisation activity of one job update (integrity failures, finished transfers).
void record_job_activity(jyr_core::engine::Engine& engine, org::OrgState& org, const jyr_core::engine::TransferJob& job);

// The forwarding task: one message at a time, in channel order, until the channel closes or the
// engine shuts down (what is queued then still goes out); a lagging subscription logs at debug
// level and emits queue_changed in place of what it lost.
void forward_engine_events(AppHandle& app, jyr_core::runtime::BroadcastReceiver<jyr_core::engine::EngineEvent> events,
                           std::weak_ptr<jyr_core::engine::Engine> engine, std::shared_ptr<org::OrgState> org);

}  // namespace jyr_transfer_lib
