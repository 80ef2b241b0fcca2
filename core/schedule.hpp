#pragma once

// When a scheduled job is next due.
//
//   auto zone = schedule::LocalZone::current();            // the clock's zone, from the system's tzdata
//   auto base = schedule::from_unix(zone, job.last_run.value_or(job.created_at));
//   auto next = schedule::next_run(zone, job.timetable, base.value_or(schedule::now(zone)));
//   if (schedule::is_due(schedule::now(zone), next)) ...
//
// Wall-clock times are read in the local zone: a time the clocks skip over falls back to one
// hour after the instant passed in, a time that occurs twice is its first occurrence. Days and
// weeks are added as elapsed seconds (86 400 and 604 800), never as calendar steps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/schedule.hpp"

namespace jyr_core::schedule {

// A time zone of the system's tzdata (date/tz), or UTC.
class LocalZone {
 public:
  // UTC.
  LocalZone() = default;
  // The zone of that name; none when the tzdata does not know it (or cannot be read).
  static std::optional<LocalZone> find(std::string_view name);
  // The zone the runtime's clock names; UTC when the tzdata does not know it.
  static LocalZone current();

  std::string name() const;
  // The zone's offset from UTC at that point of the time line.
  std::chrono::seconds offset_at(std::chrono::sys_seconds t) const;

 private:
  friend struct ZoneAccess;
  const void* zone_ = nullptr;  // a date::time_zone of the tzdata; null is UTC
};

// A point on the UTC time line with the local zone's offset at that point.
struct LocalInstant {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
  std::chrono::seconds offset{0};

  // Whole Unix seconds (rounded down).
  std::int64_t unix_seconds() const;
  friend bool operator==(const LocalInstant&, const LocalInstant&) = default;
};

// The instant in that zone.
LocalInstant local_instant(const LocalZone& zone, std::chrono::sys_time<std::chrono::nanoseconds> t);
// Unix seconds as a local instant; none when they lie outside the dates the timetable handles
// (about the years 1685 to 2255).
std::optional<LocalInstant> from_unix(const LocalZone& zone, std::int64_t seconds);
// The runtime clock's wall time in that zone.
LocalInstant now(const LocalZone& zone);

// The instant at which the local wall clock reads hour:minute:00 (hour at most 23, minute at most
// 59) on the local date of `day`; the earlier one when the reading occurs twice; `day` plus one
// hour when the clocks skip over it.
LocalInstant at_local_time(const LocalZone& zone, const LocalInstant& day, std::uint8_t hour, std::uint8_t minute);

// The instant at which a job with this timetable is next due, counted from `base`: an interval
// (at least 5 minutes) after it, or the first daily / weekly wall-clock time strictly after it.
LocalInstant next_run(const LocalZone& zone, const Timetable& timetable, const LocalInstant& base);

// A job is due once the current instant has reached its next run (equality counts).
inline bool is_due(const LocalInstant& current, const LocalInstant& next) { return current.time >= next.time; }

}  // namespace jyr_core::schedule
