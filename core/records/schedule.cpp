#include "core/records/schedule.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/records/json_text.hpp"

namespace jyr_core {

namespace {
constexpr std::array<std::string_view, 3> kSyncModeTexts{"left_to_right", "right_to_left", "both"};
constexpr std::array<std::string_view, 3> kCompareByTexts{"size_time", "size", "checksum"};
constexpr std::array<std::string_view, 3> kEveryTexts{"interval", "daily", "weekly"};

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

std::string_view sync_mode_text(SyncMode mode) { return kSyncModeTexts[static_cast<std::size_t>(mode)]; }
std::string_view compare_by_text(CompareBy by) { return kCompareByTexts[static_cast<std::size_t>(by)]; }
std::string_view timetable_every_text(const Timetable& timetable) { return kEveryTexts[timetable.value.index()]; }

Json to_json_value(SyncMode mode) { return Json(std::string(sync_mode_text(mode))); }
Json to_json_value(CompareBy by) { return Json(std::string(compare_by_text(by))); }

Json to_json_value(const Endpoint& endpoint) {
  Json j = Json::object();
  j["profile_id"] = optional_text(endpoint.profile_id);
  j["path"] = endpoint.path;
  return j;
}

Json to_json_value(const CompareOptions& options) {
  Json j = Json::object();
  j["compare_by"] = to_json_value(options.compare_by);
  j["tolerance_secs"] = options.tolerance_secs;
  j["include_hidden"] = options.include_hidden;
  j["exclude"] = Json::array();
  for (const auto& pattern : options.exclude) j["exclude"].push_back(pattern);
  return j;
}

Json to_json_value(const Timetable& timetable) {
  Json j = Json::object();
  j["every"] = std::string(timetable_every_text(timetable));
  std::visit(
      [&j](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Timetable::Interval>) {
          j["minutes"] = v.minutes;
        } else if constexpr (std::is_same_v<V, Timetable::Daily>) {
          j["hour"] = v.hour;
          j["minute"] = v.minute;
        } else {
          j["weekday"] = v.weekday;
          j["hour"] = v.hour;
          j["minute"] = v.minute;
        }
      },
      timetable.value);
  return j;
}

Json to_json_value(const ScheduledJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["name"] = job.name;
  j["enabled"] = job.enabled;
  j["left"] = to_json_value(job.left);
  j["right"] = to_json_value(job.right);
  j["mode"] = to_json_value(job.mode);
  j["delete_extra"] = job.delete_extra;
  j["options"] = to_json_value(job.options);
  j["timetable"] = to_json_value(job.timetable);
  j["last_run"] = job.last_run ? Json(*job.last_run) : Json(nullptr);
  j["last_result"] = optional_text(job.last_result);
  j["created_at"] = job.created_at;
  return j;
}

Result<std::string> write_scheduled_job(const ScheduledJob& job) { return write_compact(to_json_value(job)); }

}  // namespace jyr_core
