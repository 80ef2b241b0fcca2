/*
 * Turns the answers of the HTTP client into what the backends work with: errors, timestamps, paths
 * and copied bytes. Date texts go through a cursor into broken-down fields, and one shared step
 * checks those fields and converts them to Unix seconds; a text that does not match gives none
 * rather than an error. The body routines pull pieces from a response until its end, and client
 * failures on the way are mapped through the same classification, so a cancel or a body reader's
 * own error comes out unchanged. The range and resume routines look at the status first, because a
 * server may answer with the whole file.
 */
#include "core/fs/http/http.hpp"

#include <array>
#include <random>

#include "core/ascii.hpp"
#include "core/fs/fs.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::http {

namespace {

using ascii::is_digit;
using ascii::is_space;
using ascii::trim;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day is the last day of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: year -1
  // gives era -1, which keeps yoe within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and still yields m - 3. With March as month 0 the formula
  // gives the days before each month: April 155 / 5 = 31, May 308 / 5 = 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and the last term moves day 0 to 1970-01-01. That date has era 4,
  // yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1..12, since it indexes the table; to_unix tests it before
// calling.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Fields as read from the text, in the local time of the offset. They may be out of range until
// to_unix has checked them.
struct Civil {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t offset = 0;  // seconds east of UTC
};

// The offset is subtracted because local time east of UTC runs ahead: 12:00 at +02:00 (7200) is
// 10:00 UTC.
std::optional<std::int64_t> to_unix(const Civil& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60) return std::nullopt;
  unsigned sec = c.second == 60 ? 59 : c.second;  // a leap second reads as the second before it
  return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + sec - c.offset;
}

// A small cursor over the text being parsed.
struct Cursor {
  // The text is borrowed and must outlive the cursor. The index never passes its end, so a
  // substring may be taken from it at any time.
  std::string_view s;
  std::size_t i = 0;
  bool at_end() const { return i >= s.size(); }
  void skip_space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // min..max decimal digits.
  std::optional<std::int64_t> digits(std::size_t min, std::size_t max, std::size_t* count = nullptr) {
    std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && i - start < max && is_digit(s[i])) v = v * 10 + (s[i++] - '0');
    // Too few digits put the cursor back where it was, so a failed read consumes nothing.
    if (i - start < min) {
      i = start;
      return std::nullopt;
    }
    if (count) *count = i - start;
    return v;
  }
  std::string_view word() {
    std::size_t start = i;
    while (i < s.size() && ((s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'z')) ++i;
    return s.substr(start, i - start);
  }
};

// Positions carry meaning: Sunday is 0, as the weekday check expects, and a month is its index
// plus 1. Entries must be lower case, because index_of lowers only the word it looks up.
constexpr std::array<std::string_view, 7> kDays = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};

int index_of(std::string_view word, const auto& names) {
  std::string w = ascii::to_lower(word);
  for (std::size_t k = 0; k < names.size(); ++k)
    if (w == names[k]) return static_cast<int>(k);
  return -1;
}

// Answers seconds east of UTC, so the American zones are negative: 08:00 EST (-18000) is 13:00
// UTC. An empty or unknown name gives none, which makes the caller refuse the date.
std::optional<std::int64_t> zone_offset(std::string_view name) {
  std::string z = ascii::to_lower(name);
  if (z == "ut" || z == "gmt" || z == "utc" || z == "z") return 0;
  if (z == "est") return -5 * 3600;
  if (z == "edt") return -4 * 3600;
  if (z == "cst") return -6 * 3600;
  if (z == "cdt") return -5 * 3600;
  if (z == "mst") return -7 * 3600;
  if (z == "mdt") return -6 * 3600;
  if (z == "pst") return -8 * 3600;
  if (z == "pdt") return -7 * 3600;
  if (z.size() == 1) return 0;  // military zones carry no reliable meaning (RFC 2822 4.3)
  return std::nullopt;
}

// "[Day,] DD Mon YYYY HH:MM[:SS] zone". `strict` checks the day name against the date and reads
// the zone; otherwise the text must end in " GMT" and the day name is not checked.
std::optional<std::int64_t> parse_mail_date(std::string_view text, bool strict) {
  Cursor c{text};
  int weekday = -1;
  std::size_t save = c.i;
  std::string_view w = c.word();
  // A day name must be a known one and be followed by a comma. Without a name, the strict form
  // goes on with weekday at -1, which later skips the weekday check.
  if (!w.empty()) {
    weekday = index_of(w, kDays);
    if (weekday < 0) return std::nullopt;
    c.skip_space();
    if (!c.eat(',')) return std::nullopt;
  } else {
    c.i = save;
    if (!strict) return std::nullopt;
  }
  c.skip_space();
  Civil civ;
  auto day = c.digits(1, 2);
  if (!day) return std::nullopt;
  civ.day = static_cast<unsigned>(*day);
  c.skip_space();
  int month = index_of(c.word(), kMonths);
  if (month < 0) return std::nullopt;
  civ.month = static_cast<unsigned>(month + 1);
  c.skip_space();
  std::size_t ndig = 0;
  // The nine-digit cap keeps the later conversion to seconds well inside 64 bits. The digit count,
  // not the value, decides on the century rules below, so "0094" stays year 94.
  auto year = c.digits(strict ? 2 : 4, strict ? 9 : 4, &ndig);
  if (!year) return std::nullopt;
  civ.year = *year;
  // Two digits pivot at 50: "49" is 2049 and "50" is 1950. Three digits count from 1900, so "100"
  // is 2000.
  if (strict && ndig == 2) civ.year += civ.year < 50 ? 2000 : 1900;
  if (strict && ndig == 3) civ.year += 1900;
  c.skip_space();
  auto hour = c.digits(2, 2);
  if (!hour || !c.eat(':')) return std::nullopt;
  auto minute = c.digits(2, 2);
  if (!minute) return std::nullopt;
  civ.hour = static_cast<unsigned>(*hour);
  civ.minute = static_cast<unsigned>(*minute);
  // Seconds may be left out in the strict form only, where they stay 0.
  if (c.eat(':')) {
    auto second = c.digits(2, 2);
    if (!second) return std::nullopt;
    civ.second = static_cast<unsigned>(*second);
  } else if (!strict) {
    return std::nullopt;
  }
  c.skip_space();
  // A zone is required; without one the text names no definite moment.
  if (c.at_end()) return std::nullopt;
  if (c.s[c.i] == '+' || c.s[c.i] == '-') {
    if (!strict) return std::nullopt;
    bool minus = c.s[c.i] == '-';
    ++c.i;
    auto hhmm = c.digits(4, 4);
    if (!hhmm) return std::nullopt;
    std::int64_t hh = *hhmm / 100, mm = *hhmm % 100;
    if (mm > 59) return std::nullopt;
    // "-0530" reads as 530, split into 5 hours and 30 minutes, and gives -19800.
    civ.offset = (minus ? -1 : 1) * (hh * 3600 + mm * 60);
  } else {
    std::string_view zone = c.word();
    if (!strict) {
      // This comparison is case-sensitive, unlike the zone names of the strict form.
      if (zone != "GMT") return std::nullopt;
    } else {
      auto off = zone_offset(zone);
      if (!off) return std::nullopt;
      civ.offset = *off;
    }
  }
  c.skip_space();
  if (strict && c.eat('(')) {  // a trailing comment
    // The comment ends at the first ')'; anything but blanks after it refuses the date.
    std::size_t close = c.s.find(')', c.i);
    if (close == std::string_view::npos) return std::nullopt;
    c.i = close + 1;
    c.skip_space();
  }
  if (!c.at_end()) return std::nullopt;
  auto secs = to_unix(civ);
  if (!secs) return std::nullopt;
  // The day name belongs to the sender's local date, so the offset is left out here. This runs
  // after to_unix because days_from_civil needs a valid month.
  if (strict && weekday >= 0) {
    std::int64_t days = days_from_civil(civ.year, civ.month, civ.day);
    // The remainder may be negative (-6..6), so adding 11, which is 4 modulo 7 (Thursday), also
    // keeps the sum positive. 6 Nov 1994 is day 9075: 9075 % 7 = 3, and 14 % 7 = 0, Sunday.
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    if (wd != weekday) return std::nullopt;
  }
  return secs;
}

// Fields have fixed widths and no blanks are skipped between them. Ranges of the date and time are
// left to to_unix; those of the offset are checked here.
std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  Civil civ;
  auto y = c.digits(4, 4);
  if (!y || !c.eat('-')) return std::nullopt;
  auto mo = c.digits(2, 2);
  if (!mo || !c.eat('-')) return std::nullopt;
  auto d = c.digits(2, 2);
  if (!d) return std::nullopt;
  if (!(c.eat('T') || c.eat('t') || c.eat(' '))) return std::nullopt;
  auto h = c.digits(2, 2);
  if (!h || !c.eat(':')) return std::nullopt;
  auto mi = c.digits(2, 2);
  if (!mi || !c.eat(':')) return std::nullopt;
  auto s = c.digits(2, 2);
  if (!s) return std::nullopt;
  if (c.eat('.')) {
    if (!c.digits(1, SIZE_MAX)) return std::nullopt;
  }
  civ.year = *y;
  civ.month = static_cast<unsigned>(*mo);
  civ.day = static_cast<unsigned>(*d);
  civ.hour = static_cast<unsigned>(*h);
  civ.minute = static_cast<unsigned>(*mi);
  civ.second = static_cast<unsigned>(*s);
  if (c.eat('Z') || c.eat('z')) {
    civ.offset = 0;
  } else if (!c.at_end() && (c.s[c.i] == '+' || c.s[c.i] == '-')) {
    bool minus = c.s[c.i] == '-';
    ++c.i;
    auto oh = c.digits(2, 2);
    if (!oh || !c.eat(':')) return std::nullopt;
    auto om = c.digits(2, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    civ.offset = (minus ? -1 : 1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  return to_unix(civ);
}

}  // namespace

CoreError classify_error(const Error& error) {
  // The cause must come first: it is the real error, such as a cancel, and the tests below would
  // turn it into a connection failure.
  if (error.cause) return *error.cause;
  // Tested before is_connect, so that a time-out while connecting is reported as a time-out.
  if (error.is_timeout()) return CoreError::connection("the server did not answer in time");
  if (error.is_oversized_reply())
    return CoreError::protocol("the server sent a reply header longer than the 100 KiB one may have");
  if (error.is_connect()) {
    std::string lower = ascii::to_lower(error.description);
    if (lower.find("certificate") != std::string::npos || lower.find("tls") != std::string::npos)
      return CoreError::tls(error.description);
  }
  return CoreError::connection(error.description);
}

std::optional<CoreError> unfollowed_redirect(const Response& response, std::string_view what,
                                             std::string_view fallback) {
  const int status = response.status();
  // 304 answers a conditional request and points nowhere else, so it is not treated as a redirect.
  if (status < 300 || status > 399 || status == 304) return std::nullopt;
  std::string where;
  if (auto location = response.header("location"); location && !location->empty()) {
    where = text::lossy_utf8(*location);
  } else if (!fallback.empty()) {
    where = std::string(fallback);
  } else {
    where = "an address it does not give";
  }
  return CoreError::protocol(
      fmt::format("{}: the server redirects to {} (HTTP {}); redirects are not followed", what, where, status));
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  // The order runs from strict to lenient. "Mon, 06 Nov 1994 08:49:37 GMT" names the wrong
  // weekday, so the first two refuse it and the last still reads it.
  if (auto v = parse_mail_date(t, true)) return v;
  if (auto v = parse_rfc3339(t)) return v;
  return parse_mail_date(t, false);
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' too close to the end for two digits is copied as it stands. Decoded bytes are not
    // scanned again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = ascii::hex_value(text[i + 1]), lo = ascii::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

std::string href_path(std::string_view href) {
  std::string_view path = href;
  std::size_t scheme = href.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = href.substr(scheme + 3);
    std::size_t slash = rest.find('/');
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  // Decoding comes after the host is cut off, so an encoded slash cannot be taken for the start of
  // the path. It comes before the UTF-8 repair because one character may span several sequences,
  // as in "%C3%A9".
  return text::lossy_utf8(percent_decode(path));
}

bool listable_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 5 is needed: the literal holds a NUL, and a view built without it would
  // stop after the backslash and let NUL, CR and LF through.
  return name.find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string_view::npos;
}

// On failure the bytes already written stay in the sink and it is not flushed; the count is
// answered only after a successful flush.
Result<std::uint64_t> copy_body(Response response, ByteWriter& sink, const runtime::CancelToken& cancel) {
  // One generator per thread, so concurrent copies share no state. Once the token is cancelled,
  // each round stops here with a chance of one half, and otherwise next_piece still gets the
  // token.
  thread_local std::minstd_rand coin{std::random_device{}()};
  std::uint64_t total = 0;
  for (;;) {
    // Neither the cancel nor a piece that is already there starves the other.
    if (cancel.is_cancelled() && (coin() & 1)) return fail(CoreError::cancelled());
    auto piece = response.next_piece(&cancel);
    if (!piece) return fail(classify_error(piece.error()));
    if (!*piece) break;
    if (auto w = sink.write_all(**piece); !w) return fail(w.error());
    total += (*piece)->size();
  }
  if (auto f = sink.flush(); !f) return fail(f.error());
  return total;
}

Result<std::uint64_t> copy_resumed_body(Response response, std::uint64_t offset, ByteWriter& sink,
                                        const runtime::CancelToken& cancel) {
  // At offset 0 no status is checked, since a whole file is then as good as a range; callers must
  // deal with error replies themselves.
  if (offset > 0 && response.status() != 206)
    return fail(resume_refused());
  return copy_body(std::move(response), sink, cancel);
}

Result<Bytes> read_range_body(Response& response, std::uint64_t offset, std::uint64_t length) {
  if (response.status() == 206) {
    auto body = response.read_bytes(length);
    if (!body) return fail(classify_error(body.error()));
    return std::move(*body);
  }
  // The body starts at the file's first byte, so the bytes before the range have to be read too.
  // For offset 100 and length 50 a 120-byte file yields its last 20 bytes.
  auto body = response.read_bytes(offset + length);
  if (!body) return fail(classify_error(body.error()));
  if (body->size() <= offset) return Bytes{};
  return Bytes(body->begin() + static_cast<std::ptrdiff_t>(offset), body->end());
}

}  // namespace jyr_core::fs::http
