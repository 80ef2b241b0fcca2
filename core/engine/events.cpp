/*
 * Turns an EngineEvent into a JSON object whose "type" key names the message, with job payloads
 * written by job_to_json and jobs_to_json so that they have the same form as elsewhere.
 */
#include "core/engine/events.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

namespace jyr_core::engine {

Json event_to_json(const EngineEvent& ev) {
  Json j = Json::object();
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::JobUpdated>) {
          j["type"] = "job_updated";
          j["job"] = job_to_json(e.job);
        } else if constexpr (std::is_same_v<E, event::JobsAdded>) {
          j["type"] = "jobs_added";
          j["jobs"] = jobs_to_json(e.jobs);
        } else if constexpr (std::is_same_v<E, event::JobRemoved>) {
          j["type"] = "job_removed";
          j["id"] = e.id;
        } else if constexpr (std::is_same_v<E, event::Progress>) {
          j["type"] = "progress";
          j["id"] = e.id;
          j["bytes_done"] = e.bytes_done;
          // An unknown total becomes null, while a known total of 0 stays the number 0.
          j["bytes_total"] = e.bytes_total ? Json(*e.bytes_total) : Json(nullptr);
          j["speed_bps"] = std::isfinite(e.speed_bps) ? Json(e.speed_bps) : Json(nullptr);
        } else {
          // QueueChanged ends up here, and so would an alternative newly added to EngineEvent
          // without a branch of its own.
          j["type"] = "queue_changed";
        }
      },
      ev);
  return j;
}

}  // namespace jyr_core::engine
