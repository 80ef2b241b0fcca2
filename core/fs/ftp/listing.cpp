/*
 * Turns listing lines into entries in two stages. A parser chosen by the caller's `machine` flag
 * reads a line into a Raw: parse_mlsd for fact lines, else parse_unix and then parse_dos, which
 * match compiled patterns and check the captured numbers and dates again. build_entry then copies
 * the Raw into an Entry. Raw names and match groups are views into the line, so the lines must
 * outlive the parsing. A line that cannot be read gives none and is skipped, so it never fails the
 * listing. parse_mlst_reply rebuilds a reply's facts as one machine line and sends it the same
 * way.
 */
#include "core/fs/ftp/listing.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/log/log.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::ftp {

namespace {

using ascii::iequals;
using ascii::is_digit;
using ascii::is_space;
using ascii::parse_unsigned;

constexpr const char* kTarget = "jyr_core::fs::ftp";

// ---- patterns -------------------------------------------------------------------------------

constexpr const char* kUnixPattern =
    R"(^([\-ld])([\-rwxsStT]{9})\s+(\d+)\s+([^ ]+)\s+([^ ]+)\s+(\d+)\s+([^ ]+\s+\d{1,2}\s+(?:\d{1,2}:\d{1,2}|\d{4}))\s+(.+)$)";
// The `<DIR>` mark and the size are both optional here, so a line with neither still matches;
// parse_dos turns it down when it finds no digits.
constexpr const char* kDosPattern = R"(^(\d{2}\-\d{2}\-\d{2}\s+\d{2}:\d{2}\s*[AP]M)\s+(<DIR>)?([\d,]*)\s+(.+)$)";

// A listing line is short; a pattern that needs more steps than this on one is given up on
// (the line is then rejected like any other it does not match).
constexpr std::uint32_t kMatchLimit = 100'000;

// One compiled pattern, built on first use and shared read-only by every thread.
class Pattern {
 public:
  explicit Pattern(const char* text) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    // Under PCRE2_UCP `\d` and `\s` also match non-ASCII digits and blanks, so a match does not
    // prove ASCII digits; fixed_digits tests the dates again. When compiling fails, code_ stays
    // null and match answers none for each line.
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (code_ != nullptr) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // the interpreter serves without JIT
    context_ = pcre2_match_context_create(nullptr);
    if (context_ != nullptr) {
      pcre2_set_match_limit(context_, kMatchLimit);
      // The depth limit bounds the nested backtracking of the interpreter; JIT code ignores it and
      // is held by the match limit alone.
      pcre2_set_depth_limit(context_, kMatchLimit);
    }
  }
  // The object owns two raw PCRE2 pointers; a copy would free them twice.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    // Both free functions accept null, so a half-built pattern is destroyed without a check.
    pcre2_code_free(code_);
    pcre2_match_context_free(context_);
  }

  // The capture groups of a match of the whole line (group 0 first; an unset group is empty),
  // or none when the line does not match or the engine gives up.
  std::optional<std::vector<std::string_view>> match(std::string_view line) const {
    if (code_ == nullptr || context_ == nullptr) return std::nullopt;
    struct Data {
      pcre2_match_data* data = pcre2_match_data_create(16, nullptr);
      ~Data() { pcre2_match_data_free(data); }
    };
    // Matching only reads the compiled pattern but writes the match data, so each thread has its
    // own. Both patterns share it: 16 pairs cover the 9 of the Unix pattern and the 5 of the DOS
    // one, whole match included.
    thread_local Data scratch;
    if (scratch.data == nullptr) return std::nullopt;
    // Bytes that are not UTF-8 (names in a legacy encoding) are matched as '?', one for one, so
    // that the groups, taken from the line itself, keep the name's bytes as the server sent them.
    std::string stand_in;
    std::string_view subject = line;
    if (!text::is_valid_utf8(line)) {
      stand_in.assign(line);
      for (std::size_t i = 0; i < stand_in.size();) {
        auto seq = text::utf8_sequence_at(stand_in, i);
        if (seq.well_formed()) {
          i += seq.length;
        } else {
          stand_in[i++] = '?';
        }
      }
      subject = stand_in;
    }
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, scratch.data,
                         context_);
    // A negative result is a mismatch or an exceeded limit, zero a match data block too small for
    // the groups. A positive one is the highest set group plus one; as both patterns end in a
    // group that must match, the vector holds all their groups.
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scratch.data);
    std::vector<std::string_view> groups;
    for (int i = 0; i < rc; ++i) {
      // An unset group, such as `<DIR>` on a file line, must still take its slot, or the groups
      // after it would shift and the parsers would read the wrong fields.
      if (ov[2 * i] == PCRE2_UNSET) {
        groups.emplace_back();
      } else {
        groups.push_back(line.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    return groups;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

const Pattern& unix_pattern() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // compile needs no lock.
  static const Pattern p(kUnixPattern);
  return p;
}

const Pattern& dos_pattern() {
  static const Pattern p(kDosPattern);
  return p;
}

// ---- numbers and times ----------------------------------------------------------------------

// Exactly `n` ASCII digits at s[pos].
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // A position past the end gives none instead of a bad read; dos_date relies on this when it
  // looks for the hour and minute in a short text.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Unix seconds of a UTC date and time; none for a date that does not exist.
std::optional<std::int64_t> utc_seconds(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // The month range is tested on the int because chrono stores a month in a single byte and could
  // wrap a larger value. ymd.ok() then refuses days the month lacks, such as 29 February 2023.
  if (month < 1 || month > 12 || day < 1 || !ymd.ok()) return std::nullopt;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
  // A leap second counts as the last second of its minute.
  if (second == 60) second = 59;
  std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

int current_year(std::int64_t now_unix) {
  using namespace std::chrono;
  // Division rounds toward zero, so negative times are shifted first to round down: -1 becomes
  // -86400 / 86400 = day -1, 31 December 1969, where plain division would give day 0 in 1970.
  auto days = sys_days{std::chrono::days{now_unix >= 0 ? now_unix / 86400 : (now_unix - 86399) / 86400}};
  return static_cast<int>(year_month_day{days}.year());
}

// The English month abbreviation, in any case: 1 to 12.
std::optional<int> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (iequals(word, kMonths[i])) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Splits at runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A number of one or two digits.
std::optional<int> small_number(std::string_view s) {
  if (s.empty() || s.size() > 2) return std::nullopt;
  auto v = parse_unsigned(s, 99);
  // The sign is tested here so that "+5" gives none whatever parse_unsigned accepts.
  if (!v || s.front() == '+') return std::nullopt;
  return static_cast<int>(*v);
}

// The date of a Unix line: "Nov 5 2018" at midnight, or "Mar 3 09:15" in the current year (the
// year before when that lies more than 180 days ahead).
std::optional<std::int64_t> unix_date(std::string_view text, std::int64_t now_unix) {
  auto parts = words(text);
  if (parts.size() != 3) return std::nullopt;
  auto month = month_of(parts[0]);
  auto day = small_number(parts[1]);
  if (!month || !day) return std::nullopt;
  const std::string_view last = parts[2];
  if (auto colon = last.find(':'); colon == std::string_view::npos) {
    auto year = fixed_digits(last, 0, 4);
    // fixed_digits looks at the first four characters only; the length test refuses a longer word
    // such as "20181".
    if (!year || last.size() != 4) return std::nullopt;
    return utc_seconds(*year, *month, *day, 0, 0, 0);
  } else {
    auto hour = small_number(last.substr(0, colon));
    auto minute = small_number(last.substr(colon + 1));
    if (!hour || !minute) return std::nullopt;
    int year = current_year(now_unix);
    auto t = utc_seconds(year, *month, *day, *hour, *minute, 0);
    if (!t) return std::nullopt;
    constexpr std::int64_t kFuture = 15'552'000;  // 180 days
    // On 10 January 2024 "Dec 20 10:00" first reads as 20 December 2024, about 345 days ahead, and
    // so becomes 2023. A time only slightly ahead, as from a server whose clock runs in another
    // zone, keeps the current year.
    if (*t - now_unix > kFuture) return utc_seconds(year - 1, *month, *day, *hour, *minute, 0);
    return t;
  }
}

// "MM-DD-YY HH:MMAM" (blanks between the time and AM or PM optional); years 70-99 are 19xx.
std::optional<std::int64_t> dos_date(std::string_view text) {
  // Fields are read at fixed offsets, and the separators between them are not checked because the
  // DOS pattern has done so. In "10-19-20  03:19PM" the blanks end at offset 10, the hour is
  // there, the minute three further, and the half of the day at 15: 19 October 2020, 15:19.
  auto month = fixed_digits(text, 0, 2);
  auto day = fixed_digits(text, 3, 2);
  auto yy = fixed_digits(text, 6, 2);
  if (!month || !day || !yy) return std::nullopt;
  std::size_t i = 8;
  while (i < text.size() && is_space(text[i])) ++i;
  auto hour = fixed_digits(text, i, 2);
  auto minute = fixed_digits(text, i + 3, 2);
  if (!hour || !minute) return std::nullopt;
  i += 5;
  while (i < text.size() && is_space(text[i])) ++i;
  std::string_view half = text.substr(i);
  if (*hour < 1 || *hour > 12) return std::nullopt;
  // Twelve counts as zero before PM adds its 12 hours: 12:05AM is 00:05 and 12:05PM is 12:05.
  int h = *hour % 12;
  if (half == "PM") {
    h += 12;
  } else if (half != "AM") {
    return std::nullopt;
  }
  int year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
  return utc_seconds(year, *month, *day, h, *minute, 0);
}

// "%Y%m%d%H%M%S" with an optional "." and fraction.
std::optional<std::int64_t> mlsd_time(std::string_view v) {
  if (v.size() < 14) return std::nullopt;
  auto year = fixed_digits(v, 0, 4);
  auto month = fixed_digits(v, 4, 2);
  auto day = fixed_digits(v, 6, 2);
  auto hour = fixed_digits(v, 8, 2);
  auto minute = fixed_digits(v, 10, 2);
  auto second = fixed_digits(v, 12, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The fraction must be digits but is then dropped: "20240101120000.123" gives the same second as
  // "20240101120000".
  std::string_view rest = v.substr(14);
  if (!rest.empty()) {
    if (rest.front() != '.') return std::nullopt;
    rest.remove_prefix(1);
    for (char c : rest) {
      if (!is_digit(c)) return std::nullopt;
    }
  }
  return utc_seconds(*year, *month, *day, *hour, *minute, *second);
}

// ---- records --------------------------------------------------------------------------------

constexpr std::uint32_t kAllBits = 0777;

// What one line stated, before it becomes an Entry. The defaults stand for facts an MLSD line
// leaves out. A time of 0 and bits of 0 mean "not stated" to build_entry, which then leaves the
// modification time or the permissions unset.
struct Raw {
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;
  std::int64_t time = 0;
  std::uint32_t bits = kAllBits;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::string_view name;
};

std::optional<std::uint32_t> parse_id(std::string_view s) {
  // The upper bound keeps the cast below from losing bits. An id that does not parse is left out
  // and the line is kept, so an owner given by name yields no uid.
  auto v = parse_unsigned(s, 0xFFFFFFFFu);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<Raw> parse_mlsd(std::string_view line) {
  Raw raw;
  std::string_view facts;
  // A leading space means no facts, and the rest is the name. This is tested first because such a
  // name may itself hold "; " and would otherwise be cut there.
  if (!line.empty() && line.front() == ' ') {
    raw.name = line.substr(1);
  } else if (auto sep = line.find("; "); sep != std::string_view::npos) {
    facts = line.substr(0, sep + 1);
    raw.name = line.substr(sep + 2);
  } else {
    // Facts and a name without the space between them. A line with no fact before its name does
    // not read whole (a name with a line end in it leaves its tail on a line of its own): dropped.
    facts = line;
    // Here the name follows the last semicolon: "type=file;size=3;a.txt" gives "a.txt".
    auto last = line.rfind(';');
    if (last == std::string_view::npos || line.substr(0, last).find('=') == std::string_view::npos)
      return std::nullopt;
    std::string_view piece = line.substr(last + 1);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    raw.name = piece;
  }

  std::size_t pos = 0;
  // The end of the facts is treated as a closing semicolon, after which pos passes the size and
  // the loop stops. Empty pieces hold no "=" and are passed over.
  while (pos <= facts.size()) {
    std::size_t end = facts.find(';', pos);
    if (end == std::string_view::npos) end = facts.size();
    std::string_view piece = facts.substr(pos, end - pos);
    pos = end + 1;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = piece.substr(0, eq);
    std::string_view value = piece.substr(eq + 1);
    if (iequals(name, "type")) {
      if (iequals(value, "dir") || iequals(value, "cdir") || iequals(value, "pdir")) {
        raw.kind = EntryKind::Dir;
      } else if (iequals(value, "file")) {
        raw.kind = EntryKind::File;
      } else if (iequals(value, "link")) {
        raw.kind = EntryKind::Symlink;
      } else {
        // A type value not listed above drops the whole line, as does a malformed size, time or
        // mode; a fact with an unknown name is merely ignored.
        return std::nullopt;
      }
    } else if (iequals(name, "size")) {
      auto size = parse_unsigned(value, UINT64_MAX);
      if (!size) return std::nullopt;
      raw.size = *size;
    } else if (iequals(name, "modify")) {
      auto t = mlsd_time(value);
      if (!t) return std::nullopt;
      raw.time = *t;
    } else if (iequals(name, "unix.uid")) {
      raw.uid = parse_id(value);
    } else if (iequals(name, "unix.gid")) {
      raw.gid = parse_id(value);
    } else if (iequals(name, "unix.mode")) {
      if (value.size() != 3 && value.size() != 4) return std::nullopt;
      std::uint32_t bits = 0;
      for (char c : value) {
        if (c < '0' || c > '7') return std::nullopt;
      }
      // All digits must be octal, but only the last three count: "0755" and "755" both give 7*64 +
      // 5*8 + 5 = 493.
      for (char c : value.substr(value.size() - 3)) bits = bits * 8 + static_cast<std::uint32_t>(c - '0');
      raw.bits = bits;
    }
  }
  return raw;
}

std::optional<Raw> parse_unix(std::string_view line, std::int64_t now_unix) {
  auto m = unix_pattern().match(line);
  if (!m || m->size() < 9) return std::nullopt;
  const auto& g = *m;
  Raw raw;
  raw.kind = g[1] == "d" ? EntryKind::Dir : g[1] == "l" ? EntryKind::Symlink : EntryKind::File;
  raw.bits = 0;
  // Nine characters become nine bits, the leftmost highest. Capital S and T mark a special bit
  // without execute, so they count as 0, while s and t count as 1: "rwxr-sr-T" gives 0754.
  for (char c : g[2]) {
    raw.bits <<= 1;
    if (c != '-' && c != 'S' && c != 'T') raw.bits |= 1;
  }
  raw.uid = parse_id(g[4]);
  raw.gid = parse_id(g[5]);
  auto size = parse_unsigned(g[6], UINT64_MAX);
  if (!size || g[6].front() == '+') return std::nullopt;
  raw.size = *size;
  auto t = unix_date(g[7], now_unix);
  if (!t) return std::nullopt;
  raw.time = *t;
  raw.name = g[8];
  if (raw.kind == EntryKind::Symlink) {
    // The link's target is cut off at the first " -> ", so "a -> b" is named "a". Other kinds keep
    // such a name whole.
    if (auto arrow = raw.name.find(" -> "); arrow != std::string_view::npos) raw.name = raw.name.substr(0, arrow);
  }
  return raw;
}

std::optional<Raw> parse_dos(std::string_view line) {
  auto m = dos_pattern().match(line);
  if (!m || m->size() < 5) return std::nullopt;
  const auto& g = *m;
  auto t = dos_date(g[1]);
  if (!t) return std::nullopt;
  Raw raw;
  raw.time = *t;
  // DOS lines state no permissions; 0 replaces the default so that build_entry leaves them unset.
  raw.bits = 0;
  if (!g[2].empty()) {
    raw.kind = EntryKind::Dir;
  } else {
    std::string digits;
    // Thousands separators are removed before parsing: "1,234,567" becomes 1234567.
    for (char c : g[3]) {
      if (c != ',') digits += c;
    }
    auto size = parse_unsigned(digits, UINT64_MAX);
    if (!size || digits.empty() || digits.front() == '+') return std::nullopt;
    raw.kind = EntryKind::File;
    raw.size = *size;
  }
  raw.name = g[4];
  return raw;
}

// The name with its control characters written out, for a log line.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below as
    // control characters; the cast keeps the bytes of UTF-8 names as they are.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

Entry build_entry(const Raw& raw, std::string_view dir) {
  Entry e;
  e.name = std::string(raw.name);
  // The slash is added only where `dir` lacks one: "/" and "pub" give "/pub", "/pub" and "a" give
  // "/pub/a".
  e.path = (!dir.empty() && dir.back() == '/') ? fmt::format("{}{}", dir, raw.name) : fmt::format("{}/{}", dir, raw.name);
  e.kind = raw.kind;
  // A folder or link may state a size of its own, such as 4096; it is replaced by 0.
  e.size = raw.kind == EntryKind::File ? raw.size : 0;
  // Times before 1970 are raised to 0 and therefore reported as no time at all.
  std::int64_t t = raw.time < 0 ? 0 : raw.time;
  if (t != 0) e.modified = t;
  if (raw.bits != 0) e.permissions = fs::permission_text(raw.bits);
  e.hidden = !raw.name.empty() && raw.name.front() == '.';
  if (raw.uid) e.owner = std::to_string(*raw.uid);
  if (raw.gid) e.group = std::to_string(*raw.gid);
  return e;
}

}  // namespace

namespace detail {

bool is_safe_name(std::string_view name) { return fs::is_safe_name(name); }

std::vector<Entry> parse_listing_at(const std::vector<std::string>& lines, std::string_view dir, bool machine,
                                    std::int64_t now_unix) {
  std::vector<Entry> out;
  out.reserve(lines.size());
  for (const std::string& line : lines) {
    std::optional<Raw> raw;
    if (machine) {
      raw = parse_mlsd(line);
    } else {
      raw = parse_unix(line, now_unix);
      // The order of the two forms does not affect the result: a Unix line must begin with "-",
      // "l" or "d", a DOS line with a digit.
      if (!raw) raw = parse_dos(line);
    }
    if (!raw) {
      JYR_DEBUG(kTarget, "FTP: unparsed listing line: {}", printable(line));
      continue;
    }
    // Every server lists "." and ".."; any other unsafe name is said, once, as it is left out.
    if (raw->name == "." || raw->name == "..") continue;
    // The name is checked before build_entry joins it to the folder, so no path is ever built from
    // a refused name.
    if (!is_safe_name(raw->name)) {
      JYR_WARN(kTarget, "FTP: skipping {} in the listing of {}: unsafe entry name", printable(raw->name), dir);
      continue;
    }
    out.push_back(build_entry(*raw, dir));
  }
  return out;
}

}  // namespace detail

std::vector<Entry> parse_listing(const std::vector<std::string>& lines, std::string_view dir, bool machine) {
  using namespace std::chrono;
  // The clock is read once, so all lines of a listing get their year from the same moment.
  auto now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return detail::parse_listing_at(lines, dir, machine, now);
}

std::optional<Entry> parse_mlst_reply(const std::vector<std::string>& lines, std::string_view dir,
                                      std::string_view name) {
  // The first and last lines carry the code and are left out; writing the bound as i + 1 keeps an
  // empty reply from wrapping the unsigned size.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view facts = lines[i];
    if (facts.empty() || facts.front() != ' ') continue;
    facts.remove_prefix(1);
    const auto end = facts.find("; ");
    if (end == std::string_view::npos) continue;
    // The facts keep their last semicolon and get the caller's name in place of the server's path:
    // " type=file;size=3; /d/a.txt" asked for as "a.txt" becomes "type=file;size=3; a.txt".
    std::vector<std::string> one{std::string(facts.substr(0, end + 1)) + " " + std::string(name)};
    auto entries = parse_listing(one, dir, true);
    // The name comparison catches facts that began with a second space: parse_mlsd then takes the
    // whole line as the name, which differs from `name`, and the next line is tried.
    if (entries.size() == 1 && entries.front().name == name) return std::move(entries.front());
  }
  return std::nullopt;
}

}  // namespace jyr_core::fs::ftp
