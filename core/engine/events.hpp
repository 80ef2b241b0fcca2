#pragma once

// What the engine tells the rest of the program: one broadcast of EngineEvent messages, sent by
// every operation that changes the queue. The desktop forwards each message to the page as the
// event "engine" with the JSON of event_to_json.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/engine/job.hpp"

namespace jyr_core::engine {

namespace event {
// A job row was changed.
struct JobUpdated {
  TransferJob job;
};
// Jobs were inserted (enqueue, folder expansion).
struct JobsAdded {
  std::vector<TransferJob> jobs;
};
// A job and its children were deleted.
struct JobRemoved {
  std::string id;
};
// A progress tick of a running transfer.
struct Progress {
  std::string id;
  std::uint64_t bytes_done = 0;
  std::optional<std::uint64_t> bytes_total;
  double speed_bps = 0.0;
};
// Many rows changed at once.
struct QueueChanged {};
}  // namespace event

using EngineEvent =
    std::variant<event::JobUpdated, event::JobsAdded, event::JobRemoved, event::Progress, event::QueueChanged>;

// Room of the engine's broadcast.
inline constexpr std::size_t kEventCapacity = 1024;

// {"type":"job_updated","job":{...}}, {"type":"jobs_added","jobs":[...]}, {"type":"job_removed",
// "id":".."}, {"type":"progress","id":..,"bytes_done":..,"bytes_total":..,"speed_bps":..},
// {"type":"queue_changed"}. A speed that is not finite is written as null.
Json event_to_json(const EngineEvent& event);

}  // namespace jyr_core::engine
