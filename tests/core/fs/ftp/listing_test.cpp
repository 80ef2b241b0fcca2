/*
 * Feeds listing lines to parse_listing_at and checks the entries, paths and log records that come
 * out. Three tables of Case rows share one parameterized test: the Mlsd rows set the machine flag,
 * while the Unix and Dos rows both clear it, so the parser has to tell those two forms apart from
 * the text alone. The current time is passed in, so a date without a year gives the same result on
 * each run. Separate tests cover what a single row can't show, such as several lines together,
 * logging, order and the name check itself.
 */
#include "core/fs/ftp/listing.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/sinks.hpp"

namespace {

using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;
namespace ftp = jyr_core::fs::ftp;

// 2023-11-14T22:13:20Z.
constexpr std::int64_t kNow = 1700000000;

// An empty optional means the entry must leave that field absent, which differs from 0 or an empty
// string. Owner and group default to absent, so rows without usable numeric ids can stop after
// permissions.
struct Expect {
  std::string name;
  EntryKind kind;
  std::uint64_t size;
  std::optional<std::int64_t> modified;
  std::optional<std::string> permissions;
  std::optional<std::string> owner = std::nullopt;
  std::optional<std::string> group = std::nullopt;
};

// The time comes last with a default, so a row sets it just where the date rule depends on it, as
// the row with 1704844800 (2024-01-10T00:00:00Z) does.
struct Case {
  const char* label;
  bool machine;
  std::string line;
  std::optional<Expect> expect;  // none: the line gives no entry
  std::int64_t now = kNow;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Case.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

class ListingLine : public ::testing::TestWithParam<Case> {};

TEST_P(ListingLine, GivesTheEntryOfItsForm) {
  const Case& c = GetParam();
  auto entries = ftp::detail::parse_listing_at({c.line}, "/home", c.machine, c.now);
  if (!c.expect) {
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(entries.empty()) << entries.front().name;
    return;
  }
  // ASSERT rather than EXPECT: it leaves the test here, before front() could be called on an empty
  // list.
  ASSERT_EQ(entries.size(), 1u);
  const Entry& e = entries.front();
  const Expect& x = *c.expect;
  EXPECT_EQ(e.name, x.name);
  EXPECT_EQ(e.path, "/home/" + x.name);
  EXPECT_EQ(e.kind, x.kind);
  EXPECT_EQ(e.size, x.size);
  EXPECT_EQ(e.modified, x.modified);
  EXPECT_EQ(e.permissions, x.permissions);
  EXPECT_EQ(e.hidden, x.name.front() == '.');
  EXPECT_EQ(e.owner, x.owner);
  EXPECT_EQ(e.group, x.group);
}

const auto D = EntryKind::Dir;
const auto F = EntryKind::File;
const auto L = EntryKind::Symlink;
// An absent time must not be written as 0, which would mean 1970-01-01T00:00:00Z.
const std::optional<std::int64_t> kNoTime;
const std::optional<std::string> kNoPerms;

// The blank ends the facts, so later semicolons belong to the name: "unix.mode=0644; a;b.txt"
// names "a;b.txt". Without that blank the last piece is the name, provided a real fact comes
// before it. A missing mode gives rwxrwxrwx, but mode 0000 gives no permissions at all. Sizes stop
// at 18446744073709551615, and one more rejects the line; a bad uid or gid just leaves its own
// field absent. The NUL row passes its length, 14, because a plain literal would end at the NUL
// and leave the acceptable name "a".
INSTANTIATE_TEST_SUITE_P(
    Mlsd, ListingLine,
    ::testing::Values(
        Case{"folder with fractional time", true, "Type=DIR;Size=0;Modify=20240101120000.123; Projects",
             Expect{"Projects", D, 0, 1704110400, "rwxrwxrwx"}},
        Case{"cdir dot dropped", true, "type=cdir;modify=20240101120000; .", std::nullopt},
        Case{"pdir dotdot dropped", true, "type=pdir; ..", std::nullopt},
        Case{"name with semicolon and mode", true, "type=file;size=10;unix.mode=0644; a;b.txt",
             Expect{"a;b.txt", F, 10, kNoTime, "rw-r--r--"}},
        Case{"three-digit mode", true, "type=file;size=1;unix.mode=750; x", Expect{"x", F, 1, kNoTime, "rwxr-x---"}},
        Case{"mode of six digits rejected", true, "type=file;size=10;unix.mode=100644; a", std::nullopt},
        Case{"mode with an 8 rejected", true, "type=file;unix.mode=0648; a", std::nullopt},
        Case{"no facts", true, " notes.txt", Expect{"notes.txt", F, 0, kNoTime, "rwxrwxrwx"}},
        // The tail of a name that held a line end: no fact before it, so it does not read whole.
        Case{"a name alone is no entry", true, "name", std::nullopt},
        Case{"a name after a piece that is no fact", true, "evil;name", std::nullopt},
        Case{"facts and a name without the space", true, "type=file;size=3;x.txt", Expect{"x.txt", F, 3, kNoTime, "rwxrwxrwx"}},
        Case{"negative size rejected", true, "type=file;size=-1; x", std::nullopt},
        Case{"empty size rejected", true, "type=file;size=; x", std::nullopt},
        Case{"size overflow rejected", true, "type=file;size=18446744073709551616; x", std::nullopt},
        Case{"largest size", true, "type=file;size=+18446744073709551615; x",
             Expect{"x", F, 18446744073709551615ull, kNoTime, "rwxrwxrwx"}},
        Case{"OS.unix slink type rejected", true, "type=OS.unix=slink:/t; x", std::nullopt},
        Case{"link", true, "type=link;size=7; l", Expect{"l", L, 0, kNoTime, "rwxrwxrwx"}},
        Case{"bad modify rejected", true, "type=file;modify=2024010112; x", std::nullopt},
        Case{"modify on 30 February rejected", true, "type=file;modify=20240230120000; x", std::nullopt},
        Case{"uid and gid, bad uid stays absent", true, "type=file;unix.uid=+007;unix.gid=x; f",
             Expect{"f", F, 0, kNoTime, "rwxrwxrwx", "7", std::nullopt}},
        Case{"later fact overrides", true, "type=dir;type=file;size=1;size=2; f", Expect{"f", F, 2, kNoTime, "rwxrwxrwx"}},
        Case{"unknown facts and pieces ignored", true, "perm=adfr;lang;Type=file;size=3; r",
             Expect{"r", F, 3, kNoTime, "rwxrwxrwx"}},
        Case{"whole line facts, name last piece", true, "type=file;size=4;\tnamed.txt",
             Expect{"named.txt", F, 4, kNoTime, "rwxrwxrwx"}},
        Case{"time before 1970 clamps to none", true, "type=file;modify=19650101000000; old",
             Expect{"old", F, 0, kNoTime, "rwxrwxrwx"}},
        Case{"mode 000 leaves permissions absent", true, "type=file;unix.mode=0000; z", Expect{"z", F, 0, kNoTime, kNoPerms}},
        Case{"cdir named by path has an unsafe name", true, "type=cdir; /home", std::nullopt},
        Case{"name with a slash dropped", true, "type=file; ../../etc/passwd", std::nullopt},
        Case{"name with a backslash dropped", true, "type=file; a\\b", std::nullopt},
        Case{"empty name dropped", true, "type=file; ", std::nullopt},
        Case{"name with CR dropped", true, "type=file; a\rb", std::nullopt},
        Case{"name with NUL dropped", true, std::string("type=file; a\0b", 14), std::nullopt}));

// A date without a year takes the year of now unless that lands more than 180 days ahead. With now
// in November 2023, Dec 25 is about 40 days ahead and stays in 2023; with now at 2024-01-10, Dec
// 25 2024 would be 350 days ahead, so 2023 is used again. Folders and links report size 0 whatever
// the line says. Lower-case s counts as execute while S and T do not, so rwsr-Sr-T becomes
// rwxr--r--. Only a link is cut at " -> ", and the name check sees just the part before it.
INSTANTIATE_TEST_SUITE_P(
    Unix, ListingLine,
    ::testing::Values(
        Case{"file with year and numeric ids", false, "-rw-rw-r-- 1 0 1 8192 Nov 5 2018 notes.txt",
             Expect{"notes.txt", F, 8192, 1541376000, "rw-rw-r--", "0", "1"}},
        Case{"folder with time this year and named owner", false, "drwxr-xr-x 2 ftp ftp 4096 Mar 3 09:15 pub",
             Expect{"pub", D, 0, 1677834900, "rwxr-xr-x"}},
        Case{"time less than 180 days ahead keeps the year", false, "-rw-r--r-- 1 0 0 1 Dec 25 10:00 soon",
             Expect{"soon", F, 1, 1703498400, "rw-r--r--", "0", "0"}},
        Case{"time more than 180 days ahead is last year", false, "-rw-r--r-- 1 0 0 1 Dec 25 10:00 old",
             Expect{"old", F, 1, 1703498400, "rw-r--r--", "0", "0"}, 1704844800},
        Case{"link name without target, size 0", false, "lrwxrwxrwx 1 0 0 7 Jan 01 2020 latest -> release",
             Expect{"latest", L, 0, 1577836800, "rwxrwxrwx", "0", "0"}},
        Case{"arrow kept in a file name", false, "-rw-r--r-- 1 0 0 3 Jan 01 2020 a -> b",
             Expect{"a -> b", F, 3, 1577836800, "rw-r--r--", "0", "0"}},
        Case{"setuid and sticky letters", false, "-rwsr-Sr-T 1 0 0 3 Jan 01 2020 s",
             Expect{"s", F, 3, 1577836800, "rwxr--r--", "0", "0"}},
        Case{"runs of blanks between fields", false, "-rw-r--r--   1 1000   100     42 Jun  9  2021  spaced name",
             Expect{"spaced name", F, 42, 1623196800, "rw-r--r--", "1000", "100"}},
        Case{"hidden file", false, "-rw------- 1 0 0 9 Jan 01 2020 .profile",
             Expect{".profile", F, 9, 1577836800, "rw-------", "0", "0"}},
        Case{"owner id too large stays absent", false, "-rw-r--r-- 1 4294967296 +5 1 Jan 01 2020 big",
             Expect{"big", F, 1, 1577836800, "rw-r--r--", std::nullopt, "5"}},
        Case{"total line rejected", false, "total 24", std::nullopt},
        Case{"unknown month rejected", false, "-rw-r--r-- 1 0 0 1 Foo 01 2020 x", std::nullopt},
        Case{"29 February of a common year rejected", false, "-rw-r--r-- 1 0 0 1 Feb 29 2019 x", std::nullopt},
        Case{"size overflow rejected", false, "-rw-r--r-- 1 0 0 18446744073709551616 Jan 01 2020 x", std::nullopt},
        Case{"leading blank rejected", false, " -rw-r--r-- 1 0 0 1 Jan 01 2020 x", std::nullopt},
        Case{"dot entries dropped", false, "drwxr-xr-x 2 0 0 4096 Jan 01 2020 ..", std::nullopt},
        Case{"link target kept out of the name check", false, "lrwxrwxrwx 1 0 0 7 Jan 01 2020 up -> ../x",
             Expect{"up", L, 0, 1577836800, "rwxrwxrwx", "0", "0"}},
        Case{"link without name dropped", false, "lrwxrwxrwx 1 0 0 7 Jan 01 2020  -> /etc", std::nullopt}));

// Dates are month-day-year on a 12-hour clock: 03:19PM is 15:19, and 12:05AM is five minutes past
// midnight. Both 99 as 1999 and 00 as 2000 are pinned. Commas are taken out of the size, so 1,403
// reads as 1403. This form carries no permissions, so they stay absent instead of getting the
// default of the fact lines.
INSTANTIATE_TEST_SUITE_P(
    Dos, ListingLine,
    ::testing::Values(
        Case{"folder", false, "10-19-20  03:19PM       <DIR>          pub", Expect{"pub", D, 0, 1603120740, kNoPerms}},
        Case{"file with commas and a blank before PM", false, "04-08-14 03:09 PM 1,403 readme.txt",
             Expect{"readme.txt", F, 1403, 1396969740, kNoPerms}},
        Case{"twelve AM is midnight, 99 is 1999", false, "12-31-99  12:05AM  7 y2k.txt",
             Expect{"y2k.txt", F, 7, 946598700, kNoPerms}},
        Case{"00 is 2000", false, "01-01-00  12:00AM  1 a", Expect{"a", F, 1, 946684800, kNoPerms}},
        Case{"file without size rejected", false, "04-08-14 03:09PM  readme.txt", std::nullopt},
        Case{"hour 13 rejected", false, "04-08-14 13:09PM 1 readme.txt", std::nullopt},
        Case{"lower-case pm rejected", false, "04-08-14 03:09pm 1 readme.txt", std::nullopt},
        Case{"month 13 rejected", false, "13-08-14 03:09PM 1 readme.txt", std::nullopt}));

TEST(Listing, RejectedLineIsLoggedAndTheRestStillReturned) {
  jyr_core::log::ScopedCapture capture;
  auto entries = ftp::detail::parse_listing_at(
      {"total 24", "-rw-r--r-- 1 0 0 1 Jan 01 2020 a", "garbage", "drwxr-xr-x 2 0 0 0 Jan 01 2020 b"}, "/", false, kNow);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, "/a");
  EXPECT_EQ(entries[1].path, "/b");
  std::vector<std::string> lines;
  for (const auto& r : capture.sink().records()) {
    // The capture may hold records of other targets, so only those of the FTP code are compared.
    if (r.target == "jyr_core::fs::ftp") lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"FTP: unparsed listing line: total 24",
                                             "FTP: unparsed listing line: garbage"}));
}

// Both "a/b" and "." give no entry, but only "a/b" is logged; the single record shows that dot
// entries are dropped silently.
TEST(Listing, UnsafeNamesAreDroppedWithAWarningEach) {
  jyr_core::log::ScopedCapture capture;
  auto entries = ftp::detail::parse_listing_at({"type=file; a/b", "type=file; ok", "type=dir; ."}, "/d", true, kNow);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, "/d/ok");
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, jyr_core::log::Level::Warn);
  EXPECT_EQ(records[0].message, "FTP: skipping a/b in the listing of /d: unsafe entry name");
}

// The expected text holds a backslash, x, 0 and a as four characters, so a line end in server text
// can't split a log message in two.
TEST(Listing, ControlCharactersInALoggedLineAreWrittenOut) {
  jyr_core::log::ScopedCapture capture;
  ftp::detail::parse_listing_at({"bad\nline"}, "/", false, kNow);
  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "FTP: unparsed listing line: bad\\x0aline");
}

// A leading blank means an empty fact list, so " b" names b. The result is neither sorted nor
// stripped of repeats, and the slash that ends "/x/" is not doubled in the paths.
TEST(Listing, KeepsOrderAndDuplicates) {
  auto entries = ftp::detail::parse_listing_at({" b", " a", " b"}, "/x/", true, kNow);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].path, "/x/b");
  EXPECT_EQ(entries[1].path, "/x/a");
  EXPECT_EQ(entries[2].path, "/x/b");
}

// Byte e9 opens a three-byte UTF-8 sequence that the following dot breaks. The name must still
// come back byte for byte.
TEST(Listing, InvalidUtf8IsMatchedNotRefused) {
  std::string line = "-rw-r--r-- 1 0 0 5 Jan 01 2020 caf\xe9.txt";
  auto entries = ftp::detail::parse_listing_at({line}, "/", false, kNow);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "caf\xe9.txt");
}

TEST(Listing, ALongHostileLineEndsWithinTheMatchLimit) {
  // Thousands of blank-separated words make the Unix pattern backtrack; the line is either
  // read or rejected, never a hang.
  std::string line = "-rw-r--r-- 1";
  for (int i = 0; i < 5000; ++i) line += " 1";
  auto entries = ftp::detail::parse_listing_at({line}, "/", false, kNow);
  // Either outcome passes; what matters is that the call returns.
  EXPECT_LE(entries.size(), 1u);
}

TEST(SafeName, Table) {
  EXPECT_TRUE(ftp::detail::is_safe_name("a b"));
  EXPECT_TRUE(ftp::detail::is_safe_name("..."));
  EXPECT_TRUE(ftp::detail::is_safe_name(".x"));
  // Only the exact names "." and ".." are refused for their dots, which is why "..." passes above.
  // The NUL entry needs its explicit length 3, or it would shrink to the acceptable "a".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"),
                          std::string("a\0b", 3), std::string("a\rb"), std::string("a\nb")}) {
    EXPECT_FALSE(ftp::detail::is_safe_name(bad)) << bad;
  }
}

}  // namespace
