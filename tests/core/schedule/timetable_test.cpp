/*
 * Checks when a timetable next runs, given a time zone and a base instant. Times are written as
 * UTC text, turned into instants by utc, attached to a zone by local_instant, and compared as UTC
 * text again, so the expected values do not depend on the machine's own zone. The zones are looked
 * up in the system's tzdata. Later tests cover offsets, the clock's zone, the range of Unix
 * seconds and the due test.
 */
#include <sstream>

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/runtime/clock.hpp"
#include "core/schedule.hpp"

using namespace jyr_core;
using schedule::LocalInstant;
using schedule::LocalZone;

namespace {

// "2024-03-31 00:30" read as UTC.
std::chrono::sys_seconds utc(const std::string& text) {
  std::istringstream in(text);
  std::chrono::sys_seconds t;
  in >> date::parse("%F %R", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

std::string utc_text(const LocalInstant& t) {
  // Sub-second parts are floored away and %R prints no seconds, so a test that cares about them
  // compares the time itself.
  return date::format("%F %R", std::chrono::floor<std::chrono::seconds>(t.time));
}

LocalZone zone(const std::string& name) {
  auto z = LocalZone::find(name);
  EXPECT_TRUE(z) << name << " is not in the system's tzdata";
  // An unknown zone has already failed the test here; the default zone only lets it run on without
  // reading an empty optional.
  return z.value_or(LocalZone{});
}

struct Case {
  const char* what;
  const char* zone;
  Timetable timetable;
  const char* base;      // UTC
  const char* expected;  // UTC
};

// Berlin: CET (+1) until 2024-03-31 01:00Z, then CEST (+2) until 2024-10-27 01:00Z.
// New York: EST (-5) until 2024-03-10 07:00Z, then EDT (-4) until 2024-11-03 06:00Z.
const Case kCases[] = {
    {"an interval of 0 minutes counts as 5", "UTC", TimetableInterval{0}, "2024-06-10 12:00", "2024-06-10 12:05"},
    {"an interval of 1 minute counts as 5", "UTC", TimetableInterval{1}, "2024-06-10 12:00", "2024-06-10 12:05"},
    {"an interval of 5 minutes", "UTC", TimetableInterval{5}, "2024-06-10 12:00", "2024-06-10 12:05"},
    {"an interval of 6 minutes", "UTC", TimetableInterval{6}, "2024-06-10 12:00", "2024-06-10 12:06"},
    {"an interval is elapsed time across the change to summer time", "Europe/Berlin", TimetableInterval{60},
     "2024-03-31 00:30", "2024-03-31 01:30"},
    {"daily later the same local day", "Europe/Berlin", TimetableDaily{2, 30}, "2024-06-09 23:00" /* 01:00 */,
     "2024-06-10 00:30"},
    {"daily at exactly the time is not after it: the next day", "Europe/Berlin", TimetableDaily{2, 30},
     "2024-06-10 00:30", "2024-06-11 00:30"},
    {"daily hour 30 minute 75 runs at 23:59", "Europe/Berlin", TimetableDaily{30, 75}, "2024-06-10 08:00",
     "2024-06-10 21:59"},
    {"daily in the skipped hour is one hour after the base (Berlin)", "Europe/Berlin", TimetableDaily{2, 30},
     "2024-03-30 23:30" /* 00:30 CET */, "2024-03-31 00:30"},
    {"daily in the skipped hour is one hour after the base (New York)", "America/New_York", TimetableDaily{2, 30},
     "2024-03-10 05:30" /* 00:30 EST */, "2024-03-10 06:30"},
    {"daily in the repeated hour is its first occurrence (Berlin)", "Europe/Berlin", TimetableDaily{2, 30},
     "2024-10-26 22:00" /* 00:00 CEST */, "2024-10-27 00:30" /* 02:30 CEST */},
    {"daily in the repeated hour is its first occurrence (New York)", "America/New_York", TimetableDaily{1, 30},
     "2024-11-03 04:00" /* 00:00 EDT */, "2024-11-03 05:30" /* 01:30 EDT */},
    {"daily after the first of a repeated time: the next day", "America/New_York", TimetableDaily{1, 30},
     "2024-11-03 06:00" /* 01:00 EST, the second pass */, "2024-11-04 06:30"},
    {"a day of 23 hours after a late base gets no run", "Europe/Berlin", TimetableDaily{23, 15},
     "2024-03-30 22:30" /* 23:30 CET */, "2024-04-01 21:15" /* 23:15 CEST on the 1st */},
    {"daily counted in the local date, not the UTC date", "America/New_York", TimetableDaily{22, 0},
     "2024-06-11 01:00" /* 21:00 EDT on the 10th */, "2024-06-11 02:00"},
    {"weekly Monday 09:00 from Monday 08:00 is the same day", "Europe/Berlin", TimetableWeekly{0, 9, 0},
     "2024-06-10 06:00", "2024-06-10 07:00"},
    {"weekly on the wanted day after the time: a week later", "Europe/Berlin", TimetableWeekly{0, 9, 0},
     "2024-06-10 08:00", "2024-06-17 07:00"},
    {"weekly weekday 9 is Sunday", "America/New_York", TimetableWeekly{9, 9, 0}, "2024-06-10 12:00",
     "2024-06-16 13:00"},
    {"weekly across the change to winter time", "America/New_York", TimetableWeekly{6, 9, 0},
     "2024-11-01 12:00", "2024-11-03 14:00" /* 09:00 EST */},
};

class Timetables : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Timetables, NextRun) {
  // Timetable fields are local to the case's zone, while base and expected are UTC. For the
  // 23-hour day, the base is 23:30 CET on 30 March, past that day's 23:15. Twenty-four hours later
  // it is already 00:30 CEST on 1 April, so 31 March is passed over and the run falls at 23:15
  // CEST, which is 21:15Z.
  const Case& c = GetParam();
  auto z = zone(c.zone);
  auto base = schedule::local_instant(z, utc(c.base));
  EXPECT_EQ(utc_text(schedule::next_run(z, c.timetable, base)), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, Timetables, ::testing::ValuesIn(kCases));

TEST(Timetable, TheSkippedHourFallbackKeepsTheBasesNanoseconds) {
  auto z = zone("Europe/Berlin");
  // This is 00:30 CET on 31 March, when 02:30 does not exist, so the answer is the base plus one
  // hour. The 123 ns would show up in the exact difference below if they were lost.
  LocalInstant day = schedule::local_instant(z, utc("2024-03-30 23:30") + std::chrono::nanoseconds(123));
  auto at = schedule::at_local_time(z, day, 2, 30);
  EXPECT_EQ(at.time - day.time, std::chrono::hours(1));
  EXPECT_EQ(at.offset, std::chrono::hours(1));  // 00:30Z is still winter time
}

TEST(Timetable, AResultCarriesTheOffsetOfItsOwnPoint) {
  auto z = zone("Europe/Berlin");
  auto base = schedule::local_instant(z, utc("2024-10-26 12:00"));
  EXPECT_EQ(base.offset, std::chrono::hours(2));
  // The clocks go back between base and run: 12:00 on the 27th is CET, one hour ahead of UTC,
  // hence 11:00Z and not the 10:00Z that the base's offset would give.
  auto next = schedule::next_run(z, TimetableDaily{12, 0}, base);
  EXPECT_EQ(utc_text(next), "2024-10-27 11:00");
  EXPECT_EQ(next.offset, std::chrono::hours(1));
}

TEST(Timetable, TheLocalZoneComesFromTheClock) {
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock scoped(clock);
  clock->set_time_zone("America/New_York");
  EXPECT_EQ(LocalZone::current().name(), "America/New_York");
  clock->set_time_zone("Europe/Berlin");
  EXPECT_EQ(LocalZone::current().name(), "Europe/Berlin");
  // A name that tzdata does not know falls back to UTC.
  clock->set_time_zone("Nowhere/Special");
  EXPECT_EQ(LocalZone::current().name(), "UTC");
  EXPECT_EQ(schedule::now(LocalZone::current()).unix_seconds(), 1'700'000'000);
}

TEST(Timetable, UnixSecondsOutsideTheHandledDatesAreRefused) {
  auto z = zone("UTC");
  EXPECT_TRUE(schedule::from_unix(z, 0));
  // This is a date in 1906, so times before the epoch are handled; the refused 100'000'000'000
  // lies in the year 5138.
  EXPECT_TRUE(schedule::from_unix(z, -2'000'000'000));
  EXPECT_FALSE(schedule::from_unix(z, INT64_MAX));
  EXPECT_FALSE(schedule::from_unix(z, INT64_MIN));
  EXPECT_FALSE(schedule::from_unix(z, 100'000'000'000LL));
}

TEST(Timetable, EqualityCountsAsDue) {
  auto z = zone("UTC");
  auto t = schedule::local_instant(z, utc("2024-06-10 12:00"));
  EXPECT_TRUE(schedule::is_due(t, t));
  // The next run is five minutes ahead of t, so it is not due yet.
  EXPECT_FALSE(schedule::is_due(t, schedule::next_run(z, TimetableInterval{5}, t)));
}
