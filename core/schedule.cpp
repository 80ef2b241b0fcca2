/*
 * Finds a timetable's next due instant by moving between UTC instants and local wall-clock
 * readings. next_run chooses the rule; the daily and weekly rules go through at_local_time, which
 * turns a reading on a local date back into an instant. Results are built through local_instant,
 * so the offset belongs to the resulting time and not to the base. A null zone pointer means UTC
 * and needs no tzdata.
 */
#include "core/schedule.hpp"

#include <algorithm>
#include <exception>

#include <date/date.h>
#include <date/tz.h>

#include "core/runtime/clock.hpp"

namespace jyr_core::schedule {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_seconds;

// Keeps the cast between the header's untyped pointer and date::time_zone in one place, so the
// header does not need date/tz.h.
struct ZoneAccess {
  static const date::time_zone* get(const LocalZone& z) { return static_cast<const date::time_zone*>(z.zone_); }
  static LocalZone make(const date::time_zone* tz) {
    LocalZone z;
    z.zone_ = tz;
    return z;
  }
};

namespace {

constexpr seconds kDay{86'400};
constexpr seconds kHour{3'600};
// The instants the timetable handles: well inside the nanosecond time line (about 1677 to 2262),
// with room for the eight days a weekly search adds.
constexpr std::int64_t kLimitSecs = 9'000'000'000LL;

bool in_range(sys_seconds t) {
  auto s = t.time_since_epoch().count();
  return s <= kLimitSecs && s >= -kLimitSecs;
}

}  // namespace

std::optional<LocalZone> LocalZone::find(std::string_view name) {
  try {
    return ZoneAccess::make(date::locate_zone(name));
  } catch (const std::exception&) {
    // Without tzdata, UTC is still known.
    if (name == "UTC" || name == "Etc/UTC") return LocalZone{};
    return std::nullopt;
  }
}

LocalZone LocalZone::current() {
  return find(runtime::clock()->time_zone()).value_or(LocalZone{});
}

std::string LocalZone::name() const {
  auto* tz = ZoneAccess::get(*this);
  return tz ? std::string(tz->name()) : std::string("UTC");
}

seconds LocalZone::offset_at(sys_seconds t) const {
  auto* tz = ZoneAccess::get(*this);
  if (!tz) return seconds{0};
  return tz->get_info(t).offset;
}

// Floor, not truncation, matters before 1970: half a second before the epoch gives -1, not 0.
std::int64_t LocalInstant::unix_seconds() const {
  return std::chrono::floor<seconds>(time).time_since_epoch().count();
}

LocalInstant local_instant(const LocalZone& zone, std::chrono::sys_time<nanoseconds> t) {
  return LocalInstant{t, zone.offset_at(std::chrono::floor<seconds>(t))};
}

std::optional<LocalInstant> from_unix(const LocalZone& zone, std::int64_t secs) {
  sys_seconds t{seconds{secs}};
  // Must come before local_instant, whose nanosecond argument would overflow for distant seconds.
  if (!in_range(t)) return std::nullopt;
  return local_instant(zone, t);
}

LocalInstant now(const LocalZone& zone) {
  return local_instant(zone, std::chrono::time_point_cast<nanoseconds>(runtime::clock()->wall_now()));
}

LocalInstant at_local_time(const LocalZone& zone, const LocalInstant& day, std::uint8_t hour, std::uint8_t minute) {
  const auto fallback = [&] { return local_instant(zone, day.time + kHour); };
  const sys_seconds day_secs = std::chrono::floor<seconds>(day.time);
  const auto* tz = ZoneAccess::get(zone);
  if (!in_range(day_secs)) return fallback();

  // The local date of `day`, and the wanted reading on it.
  const seconds offset = zone.offset_at(day_secs);
  // The date is taken after adding the offset: 23:30 UTC at +2 h reads 01:30, so the wanted time
  // falls on the next UTC date.
  const date::local_seconds reading_now{day_secs.time_since_epoch() + offset};
  const date::local_days local_date = date::floor<date::days>(reading_now);
  const date::local_seconds wanted =
      local_date + std::chrono::hours(std::min<int>(hour, 23)) + std::chrono::minutes(std::min<int>(minute, 59));

  sys_seconds at;
  if (!tz) {
    at = sys_seconds{wanted.time_since_epoch()};
  } else {
    date::local_info info;
    try {
      info = tz->get_info(wanted);
    } catch (const std::exception&) {
      return fallback();
    }
    switch (info.result) {
      case date::local_info::unique:
        at = sys_seconds{wanted.time_since_epoch() - info.first.offset};
        break;
      case date::local_info::ambiguous:
        // With offsets of +2 h and +1 h, a repeated 02:30 is 00:30 or 01:30 UTC; the smaller
        // instant, 00:30, is the first occurrence.
        at = std::min(sys_seconds{wanted.time_since_epoch() - info.first.offset},
                      sys_seconds{wanted.time_since_epoch() - info.second.offset});
        break;
      default:  // nonexistent: the clocks skip over it
        return fallback();
    }
  }
  // The reading can lie up to a day from `day`, so an in-range day does not prove an in-range
  // result.
  if (!in_range(at)) return fallback();
  return local_instant(zone, at);
}

namespace {

// 0 Monday .. 6 Sunday of the local date of `t`.
unsigned local_weekday(const LocalZone& zone, const LocalInstant& t) {
  const sys_seconds secs = std::chrono::floor<seconds>(t.time);
  const date::local_seconds reading{secs.time_since_epoch() + zone.offset_at(secs)};
  return date::weekday(date::floor<date::days>(reading)).iso_encoding() - 1;
}

LocalInstant plus(const LocalZone& zone, const LocalInstant& t, seconds d) { return local_instant(zone, t.time + d); }

}  // namespace

LocalInstant next_run(const LocalZone& zone, const Timetable& timetable, const LocalInstant& base) {
  if (const auto* every = std::get_if<TimetableInterval>(&timetable)) {
    // An interval of 0 becomes 5 minutes, or 300 seconds. The 64-bit type keeps the multiplication
    // by 60 from wrapping for large 32-bit values.
    const std::int64_t minutes = std::max<std::uint32_t>(every->minutes, 5);
    return plus(zone, base, seconds{minutes * 60});
  }
  if (const auto* daily = std::get_if<TimetableDaily>(&timetable)) {
    auto at = at_local_time(zone, base, daily->hour, daily->minute);
    // Strictly later, so a base of exactly 09:00 with a 09:00 timetable moves on to the next day
    // instead of being due again at once.
    if (at.time > base.time) return at;
    return at_local_time(zone, plus(zone, base, kDay), daily->hour, daily->minute);
  }
  const auto& weekly = std::get<TimetableWeekly>(timetable);
  const unsigned wanted = std::min<unsigned>(weekly.weekday, 6);
  // Eight steps, because the wanted weekday may be today with its time already past. From
  // Wednesday 10:00 with a Wednesday 09:00 timetable, step 0 gives 09:00 today, which is rejected,
  // and step 7 gives next Wednesday.
  for (int i = 0; i <= 7; ++i) {
    auto day = plus(zone, base, kDay * i);
    if (local_weekday(zone, day) != wanted) continue;
    auto at = at_local_time(zone, day, weekly.hour, weekly.minute);
    if (at.time > base.time) return at;
  }
  // Reached when the 24-hour steps find no later time on the wanted weekday. From Saturday 00:10
  // with a Saturday 00:05 timetable, a 25-hour day in between puts step 7 on Friday 23:10.
  return plus(zone, base, kDay * 7);
}

}  // namespace jyr_core::schedule
