#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"

namespace jyr_core {

using Json = nlohmann::ordered_json;

// One side of a folder comparison or sync: a folder on a saved site, or on this computer when
// there is no profile id.
struct Endpoint {
  std::optional<std::string> profile_id;
  std::string path;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Direction of a sync.
enum class SyncMode { LeftToRight, RightToLeft, Both };

// How two files of the same name are judged equal.
enum class CompareBy { SizeTime, Size, Checksum };

struct CompareOptions {
  CompareBy compare_by = CompareBy::SizeTime;
  std::int64_t tolerance_secs = 2;
  bool include_hidden = false;
  std::vector<std::string> exclude;

  friend bool operator==(const CompareOptions&, const CompareOptions&) = default;
};

// The three timetables: every so many minutes, daily at a local time, or weekly on a day
// (0 = Monday .. 6 = Sunday) at a local time. Values are kept as read; ranges are not checked here.
struct TimetableInterval {
  std::uint32_t minutes = 0;
  friend bool operator==(const TimetableInterval&, const TimetableInterval&) = default;
};
struct TimetableDaily {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const TimetableDaily&, const TimetableDaily&) = default;
};
struct TimetableWeekly {
  std::uint8_t weekday = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const TimetableWeekly&, const TimetableWeekly&) = default;
};

// When a scheduled job runs; tagged in JSON by the member "every" ("interval", "daily", "weekly").
using Timetable = std::variant<TimetableInterval, TimetableDaily, TimetableWeekly>;

// One scheduled folder sync between two endpoints.
struct ScheduledJob {
  std::string id;
  std::string name;
  bool enabled = false;
  Endpoint left;
  Endpoint right;
  SyncMode mode = SyncMode::LeftToRight;
  bool delete_extra = false;
  CompareOptions options;
  Timetable timetable;
  std::optional<std::int64_t> last_run;
  std::optional<std::string> last_result;
  std::int64_t created_at = 0;

  friend bool operator==(const ScheduledJob&, const ScheduledJob&) = default;
};

// Texts of the enumerations: "left_to_right", "right_to_left", "both"; "size_time", "size",
// "checksum"; and the "every" texts "interval", "daily", "weekly".
std::string_view sync_mode_text(SyncMode mode);
std::string_view compare_by_text(CompareBy by);
std::string_view timetable_every_text(const Timetable& timetable);

// The written form (core/records/schedule_json.hpp describes it): every member present in
// declared order, absent optional values as null, enumerations as their texts, the timetable's
// "every" first. The text is compact.
Json to_json_value(const ScheduledJob& job);
std::string write_scheduled_job(const ScheduledJob& job);

// Strict reading from JSON text (stored rows) or from an already parsed value (command
// arguments); a refusal is Database with the JSON reader's text.
Result<ScheduledJob> read_scheduled_job(std::string_view text);
Result<ScheduledJob> read_scheduled_job_value(const Json& value);
Result<Endpoint> read_endpoint(const Json& value);
Result<CompareOptions> read_compare_options(const Json& value);
Result<SyncMode> read_sync_mode(const Json& value);
Result<Timetable> read_timetable(const Json& value);

}  // namespace jyr_core
