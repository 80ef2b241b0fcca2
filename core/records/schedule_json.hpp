#pragma once

// How the scheduled-job records read and write as JSON; include this to embed them in another
// described record.

#include <array>
#include <string_view>
#include <tuple>

#include "core/json/json.hpp"
#include "core/records/schedule.hpp"

namespace jyr_core::json {

template <>
struct Describe<SyncMode> {
  static constexpr auto names = names_of("left_to_right", "right_to_left", "both");
};

template <>
struct Describe<CompareBy> {
  static constexpr auto names = names_of("size_time", "size", "checksum");
};

template <>
struct Describe<Endpoint> {
  static constexpr std::string_view name = "Endpoint";
  static constexpr auto fields = std::tuple{
      field("profile_id", &Endpoint::profile_id, optional),
      path_field("path", &Endpoint::path),
  };
};

template <>
struct Describe<CompareOptions> {
  static constexpr std::string_view name = "CompareOptions";
  static constexpr auto fields = std::tuple{
      field("compare_by", &CompareOptions::compare_by, defaulted),
      field("tolerance_secs", &CompareOptions::tolerance_secs, defaulted),
      field("include_hidden", &CompareOptions::include_hidden, defaulted),
      field("exclude", &CompareOptions::exclude, defaulted),
  };
};

template <>
struct Describe<TimetableInterval> {
  static constexpr std::string_view name = "Interval";
  static constexpr auto fields = std::tuple{field("minutes", &TimetableInterval::minutes)};
};

template <>
struct Describe<TimetableDaily> {
  static constexpr std::string_view name = "Daily";
  static constexpr auto fields = std::tuple{
      field("hour", &TimetableDaily::hour),
      field("minute", &TimetableDaily::minute),
  };
};

template <>
struct Describe<TimetableWeekly> {
  static constexpr std::string_view name = "Weekly";
  static constexpr auto fields = std::tuple{
      field("weekday", &TimetableWeekly::weekday),
      field("hour", &TimetableWeekly::hour),
      field("minute", &TimetableWeekly::minute),
  };
};

template <>
struct Describe<Timetable> {
  static constexpr std::string_view name = "Timetable";
  static constexpr std::string_view tag = "every";
  static constexpr auto names = names_of("interval", "daily", "weekly");
};

template <>
struct Describe<ScheduledJob> {
  static constexpr std::string_view name = "ScheduledJob";
  static constexpr auto fields = std::tuple{
      field("id", &ScheduledJob::id),
      field("name", &ScheduledJob::name),
      field("enabled", &ScheduledJob::enabled),
      field("left", &ScheduledJob::left),
      field("right", &ScheduledJob::right),
      field("mode", &ScheduledJob::mode),
      field("delete_extra", &ScheduledJob::delete_extra, defaulted),
      field("options", &ScheduledJob::options, defaulted),
      field("timetable", &ScheduledJob::timetable),
      field("last_run", &ScheduledJob::last_run, optional),
      field("last_result", &ScheduledJob::last_result, optional),
      field("created_at", &ScheduledJob::created_at, defaulted),
  };
};

}  // namespace jyr_core::json
