// The strict reader: nlohmann's SAX parser turns the text into tokens (their byte offsets are
// found on the text itself); the reader then walks the tokens with the strict rules of the record
// format, so that every message names its exact line and column. Separators and
// white space are checked on the text itself; when the SAX parser stopped at a syntax fault, the
// malformed token is scanned once more here to name the fault and its exact byte.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/json.hpp"
#include "core/ascii.hpp"
#include "core/redact.hpp"
#include "core/text.hpp"

namespace jyr_core::json {

std::string DecodeError::text() const {
  if (!position) return message;
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

namespace {

// Where a message quotes a value of the text that was read: [begin, end) of the value between
// its delimiters, or none. A string stands in double quotes with its inner quotes escaped; an
// unknown variant name or a duplicate key stands as it came between backticks, so its end is
// found from what the message says after it.
std::optional<std::pair<std::size_t, std::size_t>> quoted_value(std::string_view message) {
  constexpr std::string_view kVariant = "unknown variant `";
  constexpr std::string_view kDuplicate = "duplicate field `";
  if (message.starts_with(kVariant)) {
    // The search runs from the back, so a variant name that itself contains this phrase is still
    // taken whole.
    std::size_t end = message.rfind("`, expected ");
    // A match before kVariant.size() would begin at the opening backtick itself, as for a name
    // that starts with ", expected ". The wording for an empty list of names is tried then.
    if (end == std::string_view::npos || end < kVariant.size()) end = message.rfind("`, there are no variants");
    if (end == std::string_view::npos || end < kVariant.size()) return std::nullopt;
    return std::pair{kVariant.size(), end};
  }
  if (message.starts_with(kDuplicate)) {
    std::size_t end = message.rfind('`');
    // The last backtick is the opening one when the message has no closing one; there is no value
    // to cut out then.
    if (end < kDuplicate.size()) return std::nullopt;
    return std::pair{kDuplicate.size(), end};
  }
  constexpr std::string_view kString = "string \"";
  std::size_t begin = message.find(kString);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kString.size();
  // Steps over the character after each backslash, as quote_debug writes them: in "a\"b" the
  // middle quote is passed and the value ends at the last one.
  for (std::size_t i = begin; i < message.size(); ++i) {
    if (message[i] == '\\') {
      ++i;
    } else if (message[i] == '"') {
      return std::pair{begin, i};
    }
  }
  return std::nullopt;
}

}  // namespace

// Masks the part before the value, the value and the part after it in three separate calls, so a
// match cannot run across the delimiters. The position is added after masking and so keeps its
// digits.
std::string DecodeError::masked_text() const {
  std::string out;
  if (auto value = quoted_value(message)) {
    const std::string_view m(message);
    out = redact::mask_secrets(m.substr(0, value->first));
    out += redact::mask_secrets(m.substr(value->first, value->second - value->first));
    out += redact::mask_secrets(m.substr(value->second));
  } else {
    out = redact::mask_secrets(message);
  }
  if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
  return out;
}

namespace detail {

std::string Name::str() const {
  std::string out;
  // The extra 2 is for "::", as in "struct variant AuthMode::KeyFile".
  out.reserve(kind.size() + outer.size() + inner.size() + 2);
  out.append(kind).append(outer);
  if (!inner.empty()) out.append("::").append(inner);
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

namespace {

// The counter is lowered before it is tested and fails on reaching 0, so 127 nested containers are
// read and the 128th opening bracket is refused.
constexpr int kDepthLimit = 128;

// The syntax messages of the strict reader.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns text.size() when nothing but white space is left, so callers compare the result with the
// size before they index the text.
std::size_t skip_ws(std::string_view text, std::size_t p) {
  while (p < text.size() && is_ws(text[p])) ++p;
  return p;
}

// Shortest round-trip form of a double, as floats are written in messages
// (1.5, 1.0, 1e20, 1.2e-7, 0.001).
std::string format_float(double d) {
  // NaN, the infinities and zero are settled first, because the digit arithmetic below needs a
  // finite number with a leading digit that is not zero.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  // to_chars without a precision gives the fewest digits that read back as the same double. The
  // scientific form is then taken apart into digits and exponent and laid out anew.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so the "+" of "e+20" is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |d| < 10^kk
  // k is the number of zeros needed after the digits to reach the decimal point; a negative k
  // means that the point falls inside or before the digits.
  const int k = kk - length;
  // Whole numbers of up to 16 digits: 1200 has the digits "12", kk 4 and k 2, which gives "12",
  // "00" and ".0".
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 1.5 has the digits "15" and kk 1, so one digit goes
    // before the point.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small numbers with up to four zeros after the point: 0.001 has the digit "1" and kk -2,
    // which gives "0.", "00" and "1".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A single digit takes no point in exponent form: 1e20 has kk 21, which is over 16, and is
    // written "1e20".
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    // Several digits get a point after the first: 1.2e-7 has kk -6, below the range for plain
    // zeros, and is written "1.2e-7".
    out += digits[0];
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// A text as messages quote it: in double quotes with its debug escapes.
std::string quote_debug(std::string_view s) {
  // quoted_value relies on this escaping: with inner quotes and backslashes escaped, the first
  // bare quote it meets is the closing one.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Two names are joined by "or", three or more become a list after "one of". unknown_variant
// handles an empty list before it calls this.
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant(std::string_view variant, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", variant);
  return fmt::format("unknown variant `{}`, expected {}", variant, one_of(names));
}

std::string invalid_type(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected, expected);
}

std::string invalid_value(std::string_view unexpected, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected, expected);
}

// `what` follows directly on the word, so it brings its own leading blank, as in "2 elements in
// sequence".
std::string elements(std::size_t n, std::string_view what) {
  return n == 1 ? fmt::format("1 element{}", what) : fmt::format("{} elements{}", n, what);
}

// Scanning a malformed token again, to name its exact fault.
struct ScanFault {
  // A view, so it must refer to text that outlives the fault; the scanners use the constants
  // above.
  std::string_view message;
  std::size_t index;  // the byte index at which the fault is reported
};

// Four hex digits at i; advances i. Faults: fewer than four bytes left, a byte that is no digit.
std::optional<ScanFault> hex4(std::string_view t, std::size_t& i, unsigned& n) {
  if (i + 4 > t.size()) return ScanFault{kEofString, t.size()};
  n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = ascii::hex_value(t[i]);
    ++i;
    // i has moved past the bad byte already, so the reported index includes it, as the column
    // counts bytes consumed.
    if (v < 0) return ScanFault{kInvalidEscape, i};
    n = n * 16 + static_cast<unsigned>(v);
  }
  return std::nullopt;
}

// Length of a well-formed UTF-8 sequence at i, 0 when it is not, -1 when the text ends in it.
int utf8_length(std::string_view t, std::size_t i, std::size_t& bad) {
  text::Utf8Sequence seq = text::utf8_sequence_at(t, i);
  if (seq.well_formed()) return static_cast<int>(seq.length);
  // A sequence that is good as far as it goes and then meets the end of the text is cut off, not
  // malformed. `bad` is set only for the malformed case.
  if (seq.length != 0 && i + seq.valid >= t.size()) return -1;
  bad = i + seq.valid;
  return 0;
}

// A string token at p (t[p] == '"'). Returns its end, or the fault.
std::optional<ScanFault> scan_string(std::string_view t, std::size_t p, std::size_t& end) {
  // Walks the raw bytes in the order the strict rules judge them and stops at the first fault, so
  // the order of the checks decides which message is given.
  std::size_t i = p + 1;
  for (;;) {
    if (i >= t.size()) return ScanFault{kEofString, t.size()};
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"') {
      end = i + 1;
      return std::nullopt;
    }
    if (c == '\\') {
      ++i;
      if (i >= t.size()) return ScanFault{kEofString, t.size()};
      char e = t[i++];
      // strchr also finds the terminating null of its list, so a null byte after the backslash has
      // to be excluded by hand.
      if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
      if (e != 'u') return ScanFault{kInvalidEscape, i};
      unsigned n = 0;
      if (auto f = hex4(t, i, n)) return f;
      // A code unit from dc00 to dfff is the second half of a pair and cannot stand first.
      if (n >= 0xdc00 && n <= 0xdfff) return ScanFault{kLoneSurrogate, i};
      if (n >= 0xd800 && n <= 0xdbff) {
        if (i >= t.size()) return ScanFault{kEofString, t.size()};
        if (t[i] != '\\') return ScanFault{kUnexpectedEndOfHexEscape, i + 1};
        ++i;
        if (i >= t.size()) return ScanFault{kEofString, t.size()};
        if (t[i] != 'u') return ScanFault{kUnexpectedEndOfHexEscape, i + 1};
        ++i;
        unsigned n2 = 0;
        if (auto f = hex4(t, i, n2)) return f;
        if (n2 < 0xdc00 || n2 > 0xdfff) return ScanFault{kLoneSurrogate, i};
      }
      continue;
    }
    // Raw control characters must be escaped in JSON. Byte 0x7f is not among them and passes.
    if (c < 0x20) return ScanFault{kControlCharacter, i + 1};
    if (c >= 0x80) {
      std::size_t bad = i;
      // The whole sequence is checked and stepped over at once, so the loop goes on at the start
      // of a character.
      int len = utf8_length(t, i, bad);
      if (len < 0) return ScanFault{kEofString, t.size()};
      if (len == 0) return ScanFault{kInvalidCodePoint, bad + 1};
      i += static_cast<std::size_t>(len);
      continue;
    }
    ++i;
  }
}

// A number at p. `skipping` follows the rules of skipped values, which do not
// tell an early end from a bad byte.
std::optional<ScanFault> scan_number(std::string_view t, std::size_t p, bool skipping, std::size_t& end) {
  const std::string_view eof_value = skipping ? kInvalidNumber : kEofValue;
  std::size_t i = p;
  // The caller has seen a minus sign or a digit at p, so this first access is in range.
  if (t[i] == '-') ++i;
  if (i >= t.size()) return ScanFault{eof_value, t.size()};
  char c = t[i++];
  if (c == '0') {
    // A leading zero must stand alone: "01" fails with the index just past the 1.
    if (i < t.size() && is_digit(t[i])) return ScanFault{kInvalidNumber, i + 1};
  } else if (c >= '1' && c <= '9') {
    while (i < t.size() && is_digit(t[i])) ++i;
  } else {
    return ScanFault{kInvalidNumber, i};
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    // A point needs at least one digit: "1." at the end of the text is an early end, "1.x" an
    // invalid number at the x.
    if (i == start) {
      if (i >= t.size()) return ScanFault{skipping ? kInvalidNumber : kEofValue, t.size()};
      return ScanFault{kInvalidNumber, i + 1};
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= t.size()) return ScanFault{eof_value, t.size()};
    // The exponent needs a digit after its optional sign, so "1e+x" fails at the x.
    if (!is_digit(t[i])) return ScanFault{kInvalidNumber, i + 1};
    while (i < t.size() && is_digit(t[i])) ++i;
  }
  end = i;
  return std::nullopt;
}

std::optional<ScanFault> scan_literal(std::string_view t, std::size_t p, std::string_view word, std::size_t& end) {
  // Starts at 1 because the caller chose the word by its first letter. "nul" at the end of the
  // text is an early end; "nulx" fails at the x. What follows the whole word is not looked at.
  for (std::size_t k = 1; k < word.size(); ++k) {
    std::size_t i = p + k;
    if (i >= t.size()) return ScanFault{kEofValue, t.size()};
    if (t[i] != word[k]) return ScanFault{kExpectedIdent, i + 1};
  }
  end = p + word.size();
  return std::nullopt;
}

// The extent of a number the SAX parser accepted (a leading zero ends the integer part).
std::size_t number_end(std::string_view t, std::size_t p) {
  // Checks nothing and only measures: "-12.5e3," ends at 7. "01" ends at 1, which number_token
  // uses to notice the digit after the zero.
  std::size_t i = p;
  auto digits = [&] {
    while (i < t.size() && is_digit(t[i])) ++i;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else {
    digits();
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    digits();
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    digits();
  }
  return i;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Tokens

struct Token {
  enum class Kind : std::uint8_t {
    Null, False, True, Uint, Int, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray,
    Fail,  // the SAX parser stopped here: the value at this point is malformed
  };
  // Fail as the default lets the shared token that State::tok gives past the end act as a fault.
  Kind kind = Kind::Fail;
  bool out_of_range = false;  // a float beyond the range of a double
  // Byte offsets into the text, `end` being one past the last byte. Both stay 0 for tokens made
  // from a parsed value.
  std::size_t begin = 0;
  std::size_t end = 0;
  // Of u, i and d, the one that belongs to the kind is set. Int is used for negative numbers only;
  // zero and up are Uint.
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  // The decoded text of a String or Key, without quotes and escapes.
  std::string s;
};

using Kind = Token::Kind;

struct Document {
  // A view of the caller's text, which must outlive the reader.
  std::string_view text;
  // False for tokens made from a parsed value; error_of then gives no position.
  bool has_text = false;
  // Must not change once reading has begun: next_key and the entries of a tagged union hand out
  // pointers to the texts in it.
  std::vector<Token> tokens;
};

namespace {

// The end of a string token that the SAX parser accepted (t[p] == '"'): just past the first
// quote that no backslash escapes.
std::size_t accepted_string_end(std::string_view t, std::size_t p) {
  // The parser passes on the decoded text, whose length says nothing about the raw token, so the
  // closing quote is searched for in the input.
  std::size_t from = p + 1;
  while (from < t.size()) {
    const void* hit = std::memchr(t.data() + from, '"', t.size() - from);
    if (hit == nullptr) break;
    std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - t.data());
    // Counts the backslashes directly before the quote, back to the opening quote at most. Two of
    // them are one escaped backslash, so the quote after them closes the string.
    std::size_t slashes = 0;
    while (q - slashes > p + 1 && t[q - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return q + 1;  // an odd run of backslashes escapes the quote
    from = q + 1;
  }
  return t.size();
}

// The parser's events carry no offsets, so each handler works out its token's start from the end
// of the token before it. That holds only while each accepted event pushes exactly one token. A
// handler that returns false stops the parse, and fail has then left a Fail token as the last one.
class TokenSax final : public nlohmann::json_sax<Json> {
 public:
  TokenSax(Document& doc, std::string_view input) : doc_(doc), input_(input) {}

  // Where the parser stopped at a number beyond the range of a double, if it did.
  std::optional<std::size_t> overflow_at() const { return overflow_at_; }

  bool null() override { return literal(Kind::Null, 4); }
  bool boolean(bool val) override { return val ? literal(Kind::True, 4) : literal(Kind::False, 5); }
  // The parser reports numbers with a minus sign here and the others through number_unsigned.
  bool number_integer(number_integer_t val) override {
    Token t = number_token();
    if (t.kind == Kind::Fail) return fail();
    if (val == 0) {  // "-0" is read as the float -0.0
      t.kind = Kind::Float;
      t.d = -0.0;
    } else {
      t.kind = Kind::Int;
      t.i = val;
    }
    return push(std::move(t));
  }
  bool number_unsigned(number_unsigned_t val) override {
    Token t = number_token();
    if (t.kind == Kind::Fail) return fail();
    t.kind = Kind::Uint;
    t.u = val;
    return push(std::move(t));
  }
  bool number_float(number_float_t val, const string_t&) override {
    Token t = number_token();
    if (t.kind == Kind::Fail) return fail();
    t.kind = Kind::Float;
    t.d = val;
    t.out_of_range = !std::isfinite(val);
    return push(std::move(t));
  }
  bool string(string_t& val) override { return text_token(Kind::String, val); }
  bool binary(binary_t&) override { return fail(); }
  bool start_object(std::size_t) override { return bracket(Kind::BeginObject); }
  bool key(string_t& val) override { return text_token(Kind::Key, val); }
  bool end_object() override { return bracket(Kind::EndObject); }
  bool start_array(std::size_t) override { return bracket(Kind::BeginArray); }
  bool end_array() override { return bracket(Kind::EndArray); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // 406 is the library's id for a number too large to store. The place is noted so that
    // tokenize_text can patch the number and parse again.
    if (ex.id == 406) overflow_at_ = next_begin();
    return fail();
  }

 private:
  // Where the next token starts: after white space and at most one separator.
  std::size_t next_begin() const {
    // In "[1, 2]" the 1 ends at 2; stepping over the comma and the blank gives 4. A second
    // separator is not skipped, so a Fail token for a doubled comma lies on the extra one.
    std::size_t b = skip_ws(input_, last_end_);
    if (b < input_.size() && (input_[b] == ',' || input_[b] == ':')) b = skip_ws(input_, b + 1);
    return b;
  }
  bool push(Token t) {
    // next_begin counts on this for the following token, so it must be set for each token
    // accepted.
    last_end_ = t.end;
    doc_.tokens.push_back(std::move(t));
    return true;
  }
  bool fail() {
    Token t;
    t.kind = Kind::Fail;
    // An empty extent: how far the malformed token reaches is found later, by the scanners.
    t.begin = t.end = next_begin();
    doc_.tokens.push_back(std::move(t));
    return false;
  }
  bool literal(Kind kind, std::size_t length) {
    Token t;
    t.kind = kind;
    t.begin = next_begin();
    // The parser has accepted the word, so its length alone gives the end.
    t.end = t.begin + length;
    return push(std::move(t));
  }
  bool bracket(Kind kind) {
    Token t;
    t.kind = kind;
    t.begin = next_begin();
    t.end = t.begin + 1;
    return push(std::move(t));
  }
  bool text_token(Kind kind, string_t& val) {
    Token t;
    t.kind = kind;
    t.begin = next_begin();
    t.end = accepted_string_end(input_, t.begin);
    t.s = std::move(val);
    return push(std::move(t));
  }
  // The extent of a number. A leading zero followed by a digit ("01") is a fault of the number
  // itself for the strict rules, while the SAX parser reads 0 and stops at the 1.
  Token number_token() const {
    Token t;
    t.begin = next_begin();
    t.end = number_end(input_, t.begin);
    // Null merely stands for "accepted" here; the callers test for Fail and then set the real
    // kind.
    t.kind = (t.end < input_.size() && is_digit(input_[t.end])) ? Kind::Fail : Kind::Null;
    return t;
  }

  Document& doc_;
  std::string_view input_;
  std::size_t last_end_ = 0;
  std::optional<std::size_t> overflow_at_;
};

void tokenize_text(Document& doc) {
  const std::string_view text = doc.text;
  // The SAX parser skips a byte order mark; the strict rules refuse it as a value.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    // With no other token in the list, the first read fails at byte 0 with "expected value".
    Token t;
    t.kind = Kind::Fail;
    doc.tokens.push_back(std::move(t));
    return;
  }
  // The SAX parser refuses a number beyond the range of a double outright, while the strict rules
  // refuse it only where it is read, not where it is skipped. Such a number is replaced by a
  // zero and blanks of the same length, the text is parsed again, and the token is marked.
  std::string patched;
  std::string_view input = text;
  std::vector<std::size_t> overflows;
  // Each round patches the one number that stopped the parse and starts over from the beginning,
  // so the tokens are cleared first. The count bounds the repeated parsing.
  for (int round = 0; round < 64; ++round) {
    doc.tokens.clear();
    TokenSax sax(doc, input);
    // The whole input must be one JSON value and comments are refused. Text after the value leaves
    // a Fail token behind it, which finish reports from the text itself.
    Json::sax_parse(input.data(), input.data() + input.size(), &sax, Json::input_format_t::json, true, false);
    auto at = sax.overflow_at();
    if (!at) break;
    if (patched.empty()) patched.assign(text);
    std::size_t end = number_end(text, *at);
    // "[1e999]" becomes "[0    ]". The equal length keeps the offsets of all other tokens valid
    // for the original text.
    patched[*at] = '0';
    for (std::size_t k = *at + 1; k < end; ++k) patched[k] = ' ';
    input = patched;
    overflows.push_back(*at);
  }
  if (overflows.empty()) return;
  std::sort(overflows.begin(), overflows.end());
  for (Token& t : doc.tokens) {
    // A patched number comes back as the unsigned 0 at a noted offset; a real 0 elsewhere is not
    // in the list.
    if (t.kind == Kind::Uint && std::binary_search(overflows.begin(), overflows.end(), t.begin)) {
      t.kind = Kind::Float;
      t.out_of_range = true;
      // The sign and the true end come from the original text, as the token just read covers the
      // single zero.
      t.d = text[t.begin] == '-' ? -HUGE_VAL : HUGE_VAL;
      t.end = number_end(text, t.begin);
    }
  }
}

// Flattens a parsed value into the same token order that text gives: {"a":1} becomes BeginObject,
// Key, Uint, EndObject. The work list replaces recursion, so a deeply nested value does not use up
// the call stack.
void tokenize_value(const Json& root, Document& doc) {
  enum class What : std::uint8_t { Value, Key, CloseObject, CloseArray };
  struct Item {
    What what;
    const Json* value;
    const std::string* key;
  };
  std::vector<Item> stack{{What::Value, &root, nullptr}};
  auto push_token = [&](Kind kind) -> Token& {
    doc.tokens.emplace_back();
    doc.tokens.back().kind = kind;
    return doc.tokens.back();
  };
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    if (item.what == What::CloseObject) {
      push_token(Kind::EndObject);
      continue;
    }
    if (item.what == What::CloseArray) {
      push_token(Kind::EndArray);
      continue;
    }
    if (item.what == What::Key) {
      push_token(Kind::Key).s = *item.key;
      continue;
    }
    const Json& v = *item.value;
    switch (v.type()) {
      case Json::value_t::object: {
        push_token(Kind::BeginObject);
        // The list is worked from its end, so the closing token goes in first and the members
        // follow in reverse.
        stack.push_back({What::CloseObject, nullptr, nullptr});
        std::vector<std::pair<const std::string*, const Json*>> members;
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
          // The value goes in before its key, so that the key comes out first.
          stack.push_back({What::Value, it->second, nullptr});
          stack.push_back({What::Key, nullptr, it->first});
        }
        break;
      }
      case Json::value_t::array:
        push_token(Kind::BeginArray);
        stack.push_back({What::CloseArray, nullptr, nullptr});
        for (auto it = v.rbegin(); it != v.rend(); ++it) stack.push_back({What::Value, &*it, nullptr});
        break;
      case Json::value_t::string: push_token(Kind::String).s = v.get_ref<const std::string&>(); break;
      case Json::value_t::boolean: push_token(v.get<bool>() ? Kind::True : Kind::False); break;
      case Json::value_t::number_unsigned: push_token(Kind::Uint).u = v.get<std::uint64_t>(); break;
      case Json::value_t::number_integer: {
        std::int64_t i = v.get<std::int64_t>();
        // A value built in code may hold a positive number as signed. Making it Uint keeps the
        // rule that Int means negative, on which read_unsigned relies.
        if (i >= 0) {
          push_token(Kind::Uint).u = static_cast<std::uint64_t>(i);
        } else {
          push_token(Kind::Int).i = i;
        }
        break;
      }
      case Json::value_t::number_float: push_token(Kind::Float).d = v.get<double>(); break;
      default: push_token(Kind::Null); break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader

struct Reader::State {
  // Text checks separators on the text while it walks the tokens. Value walks tokens that have no
  // text. Content reads again the members that begin_tagged has already checked.
  enum class Mode : std::uint8_t { Text, Content, Value };
  struct Frame {
    // Tokens takes the members as they follow in the token list. Entries and Elements jump to the
    // token indexes kept for a tagged union, which leave out its tag.
    enum class Source : std::uint8_t { Tokens, Entries, Elements };
    Source source = Source::Tokens;
    bool first = true;
    bool counted = false;  // entered the nesting limit
    // Goes into the messages about a wrong number of elements.
    std::size_t count = 0;  // elements read
    std::size_t next = 0;
    // Each key with the token index of its value. The pointers refer to texts inside
    // Document::tokens.
    std::vector<std::pair<const std::string*, std::size_t>> entries;
    std::vector<std::size_t> elements;
  };
  // What end_tagged needs to go on after the union: mode, token index and number of open frames.
  struct Saved {
    Mode mode;
    std::size_t idx;
    std::size_t frames;
  };

  std::unique_ptr<Document> doc;
  Mode mode = Mode::Text;
  // In text mode idx and pos describe the same point: consume moves both, while separators move
  // pos alone because they have no token.
  std::size_t idx = 0;
  std::size_t pos = 0;  // byte index of the text read so far
  int remaining_depth = kDepthLimit;
  std::vector<Frame> frames;
  std::vector<Saved> saved;

  std::string_view text() const { return doc->text; }
  bool text_mode() const { return mode == Mode::Text; }

  const Token& tok() const {
    static const Token end_token{};
    return idx < doc->tokens.size() ? doc->tokens[idx] : end_token;
  }
  void consume() {
    if (text_mode()) pos = tok().end;
    ++idx;
  }

  // The index is limited to the text, so a fault at "one past the byte" stays valid at the end.
  // Without text the failure has no index.
  [[noreturn]] void fail_at(std::string_view message, std::size_t index) const {
    ReadFailure f{std::string(message), std::nullopt};
    if (text_mode()) f.index = std::min(index, text().size());
    throw f;
  }
  // For faults of meaning rather than syntax, such as a missing field. The catch around the
  // container being read adds the index through fix.
  [[noreturn]] void fail_plain(std::string message) const { throw ReadFailure{std::move(message), std::nullopt}; }

  std::size_t peek_pos() const { return skip_ws(text(), pos); }

  static std::string unexpected(const Token& t) {
    switch (t.kind) {
      case Kind::Null: return "null";
      case Kind::False: return "boolean `false`";
      case Kind::True: return "boolean `true`";
      case Kind::Uint: return fmt::format("integer `{}`", t.u);
      case Kind::Int: return fmt::format("integer `{}`", t.i);
      case Kind::Float: return fmt::format("floating point `{}`", format_float(t.d));
      case Kind::String:
      case Kind::Key: return "string " + quote_debug(t.s);
      case Kind::BeginArray: return "sequence";
      case Kind::BeginObject: return "map";
      default: return "value";
    }
  }

  // Where the check stands on the first byte of a value: an enumeration accepts only
  // a text or an object and judges any other value by its first byte.
  enum class Expect : std::uint8_t { Any, Enum, Identifier, Skip };

  // The value at byte p is malformed (the SAX parser stopped there) or missing.
  [[noreturn]] void fail_value_at(std::size_t p, Expect expect) const {
    const std::string_view t = text();
    if (p >= t.size()) fail_at(kEofValue, t.size());
    const char c = t[p];
    std::size_t end = p;
    // An enumeration does not look into other scalars: a malformed number or word here is reported
    // at its first byte.
    if (expect == Expect::Enum && c != '"') fail_at(kExpectedValue, p + 1);
    std::optional<ScanFault> fault;
    Token scalar;
    if (c == '"') {
      fault = scan_string(t, p, end);
    } else if (c == 'n' || c == 't' || c == 'f') {
      std::string_view word = c == 'n' ? "null" : c == 't' ? "true" : "false";
      fault = scan_literal(t, p, word, end);
      scalar.kind = c == 'n' ? Kind::Null : c == 't' ? Kind::True : Kind::False;
    } else if (c == '-' || is_digit(c)) {
      fault = scan_number(t, p, expect == Expect::Skip, end);
      if (!fault) {
        // Copied because strtod needs a terminating null, which a view of the text does not
        // promise.
        std::string num(t.substr(p, end - p));
        bool integral = num.find_first_of(".eE") == std::string::npos;
        scalar.kind = Kind::Float;
        scalar.d = std::strtod(num.c_str(), nullptr);
        // Integers are read exactly when they fit 64 bits and stay Float otherwise. "-0" stays
        // Float, as in TokenSax::number_integer.
        if (integral && num != "-0") {
          if (num[0] == '-') {
            auto r = std::from_chars(num.data(), num.data() + num.size(), scalar.i);
            if (r.ec == std::errc()) scalar.kind = Kind::Int;
          } else {
            auto r = std::from_chars(num.data(), num.data() + num.size(), scalar.u);
            if (r.ec == std::errc()) scalar.kind = Kind::Uint;
          }
        }
        // An infinite result means that the number is well-formed but too large.
        if (!std::isfinite(scalar.d)) fail_at(kNumberOutOfRange, end);
      }
    } else if (expect == Expect::Identifier && (c == '[' || c == '{')) {
      fail_at(invalid_type(c == '[' ? "sequence" : "map", "variant identifier"), p);
    } else {
      fail_at(kExpectedValue, p + 1);
    }
    if (fault) fail_at(fault->message, fault->index);
    // A well-formed scalar where the syntax has no room for one (a number as an object key).
    if (expect == Expect::Identifier) fail_at(invalid_type(unexpected(scalar), "variant identifier"), end);
    // The scalar is fine in itself, but the parser stopped at it, so no value may stand here.
    fail_at(kExpectedValue, p + 1);
  }

  // Text mode: the token of the value at the current point, or the fault there.
  const Token& value_token(Expect expect = Expect::Any) const {
    const Token& t = tok();
    if (t.kind == Kind::Fail) fail_value_at(peek_pos(), expect);
    return t;
  }

  // A value of the wrong kind: scalars are judged once consumed, containers at their bracket.
  [[noreturn]] void type_error(std::string_view expected) {
    const Token& t = text_mode() ? value_token() : tok();
    if (t.kind == Kind::BeginArray || t.kind == Kind::BeginObject) {
      fail_at(invalid_type(unexpected(t), expected), peek_pos());
    }
    // The range fault comes before the type fault: 1e999 read as a string reports "number out of
    // range".
    if (t.out_of_range) {
      consume();
      fail_at(kNumberOutOfRange, pos);
    }
    std::string message = invalid_type(unexpected(t), expected);
    consume();
    fail_at(message, pos);
  }

  void enter_depth(std::size_t bracket) {
    // Content was counted against the limit when begin_tagged read it, so counting again would
    // refuse unions that have already passed.
    if (mode == Mode::Content) return;
    if (--remaining_depth == 0) fail_at(kRecursionLimit, bracket + 1);
  }

  void push_frame(bool counted) {
    frames.emplace_back();
    frames.back().counted = counted;
  }
  void pop_frame() {
    // Gives the level back only when open took one, which keeps remaining_depth balanced over
    // replayed content.
    if (frames.back().counted) ++remaining_depth;
    frames.pop_back();
  }

  // Opens the object or array whose bracket is at the current point.
  void open() {
    bool counted = mode != Mode::Content;
    // The bracket's place has to be taken before consume moves past it.
    enter_depth(text_mode() ? peek_pos() : 0);
    consume();
    push_frame(counted);
  }

  const std::string* next_key() {
    Frame& f = frames.back();
    if (f.source == Frame::Source::Entries) {
      if (f.next >= f.entries.size()) return nullptr;
      // Goes straight to the value's token; the key's own token is not visited again, and colon
      // does nothing outside text mode.
      idx = f.entries[f.next].second;
      return f.entries[f.next++].first;
    }
    if (!text_mode()) {
      if (tok().kind != Kind::Key) return nullptr;
      const std::string* key = &tok().s;
      // The key stays valid after this, because consuming moves the index and leaves the token in
      // place.
      consume();
      return key;
    }
    const std::string_view t = text();
    std::size_t p = peek_pos();
    if (p >= t.size()) fail_at(kEofObject, t.size());
    char c = t[p];
    if (c == '}') return nullptr;
    // A comma is accepted between members only: {,"a":1} fails with "key must be a string" and
    // {"a":1,} with "trailing comma".
    if (c == ',' && !f.first) {
      pos = p + 1;
      p = peek_pos();
      if (p >= t.size()) fail_at(kEofValue, t.size());
      c = t[p];
      if (c == '}') fail_at(kTrailingComma, p + 1);
    } else if (!f.first) {
      fail_at(kExpectedObjectCommaOrEnd, p + 1);
    }
    f.first = false;
    if (c != '"') fail_at(kKeyMustBeString, p + 1);
    // The text has a quote here but the parser gave no key, so the string itself is malformed and
    // is scanned for its fault.
    if (tok().kind != Kind::Key) fail_value_at(p, Expect::Any);
    const std::string* key = &tok().s;
    consume();
    return key;
  }

  void colon() {
    if (!text_mode()) return;
    const std::string_view t = text();
    std::size_t p = peek_pos();
    if (p >= t.size()) fail_at(kEofObject, t.size());
    if (t[p] != ':') fail_at(kExpectedColon, p + 1);
    // Moves pos alone; idx already stands on the value's token.
    pos = p + 1;
  }

  bool next_element() {
    Frame& f = frames.back();
    if (f.source == Frame::Source::Elements) {
      if (f.next >= f.elements.size()) return false;
      idx = f.elements[f.next++];
      // Counts the elements handed out, so end_record_seq can tell how many were left.
      ++f.count;
      return true;
    }
    if (!text_mode()) {
      if (tok().kind == Kind::EndArray) return false;
      ++f.count;
      return true;
    }
    const std::string_view t = text();
    std::size_t p = peek_pos();
    if (p >= t.size()) fail_at(kEofList, t.size());
    char c = t[p];
    // The closing bracket is looked at and left in place; close takes it.
    if (c == ']') return false;
    if (f.first) {
      f.first = false;
    } else if (c == ',') {
      pos = p + 1;
      p = peek_pos();
      if (p >= t.size()) fail_at(kEofValue, t.size());
      // Checked here because the value reader would otherwise report "]" as a plain missing value.
      if (t[p] == ']') fail_at(kTrailingComma, p + 1);
    } else {
      fail_at(kExpectedListCommaOrEnd, p + 1);
    }
    ++f.count;
    return true;
  }

  // Closes the object or array at the current point (its end token is next).
  void close() {
    Frame& f = frames.back();
    // A replayed frame has no closing token of its own: idx stands somewhere among the kept
    // members and end_tagged resets it.
    if (f.source == Frame::Source::Tokens) {
      if (text_mode()) pos = peek_pos();
      consume();
    }
    pop_frame();
  }

  // Skips one value with the rules for skipped values: no range check of numbers. The nesting
  // limit holds as for values that are read, unless `limited` is false (used only to find the
  // extent of a value that is handed on as text and read with the limit later).
  void skip_value(bool limited = true) {
    const int depth_before = remaining_depth;
    // Puts the depth back on every way out, also when a fault is thrown from the middle of nested
    // brackets.
    struct Restore {
      State& s;
      int depth;
      ~Restore() { s.remaining_depth = depth; }
    } restore{*this, depth_before};
    if (!limited || mode == Mode::Content) remaining_depth = std::numeric_limits<int>::max();
    if (!text_mode()) {
      // A scalar ends the loop after one token; a container runs until its own closing token. idx
      // must stand on the start of a value.
      std::size_t depth = 0;
      do {
        Kind k = tok().kind;
        if (k == Kind::BeginArray || k == Kind::BeginObject) {
          ++depth;
          if (--remaining_depth == 0) fail_plain(std::string(kRecursionLimit));
        }
        if (k == Kind::EndArray || k == Kind::EndObject) --depth;
        ++idx;
      } while (depth > 0 && idx < doc->tokens.size());
      return;
    }
    const std::string_view t = text();
    // The open brackets are kept in a list, so skipping needs no recursion at any depth, which
    // matters when `limited` is false.
    std::vector<char> open_brackets;
    for (;;) {
      // A value at the current point.
      std::size_t p = peek_pos();
      const Token& v = tok();
      if (v.kind == Kind::Fail) fail_value_at(p, Expect::Skip);
      bool opened = v.kind == Kind::BeginArray || v.kind == Kind::BeginObject;
      if (opened && --remaining_depth == 0) fail_at(kRecursionLimit, p + 1);
      consume();
      if (opened) {
        char bracket = v.kind == Kind::BeginArray ? '[' : '{';
        p = peek_pos();
        char close_bracket = bracket == '[' ? ']' : '}';
        // An empty container is closed at once, since the value loop expects a value or a key
        // after an opening bracket.
        if (p < t.size() && t[p] == close_bracket) {
          pos = p;
          consume();
          ++remaining_depth;
        } else {
          open_brackets.push_back(bracket);
          if (p >= t.size()) fail_at(bracket == '[' ? kEofList : kEofObject, t.size());
          if (bracket == '{') skip_key(p);
          continue;
        }
      }
      // After a value: separators and closing brackets.
      for (;;) {
        // The outermost value is complete and pos stands just past its last byte, which
        // raw_members uses to cut the value out.
        if (open_brackets.empty()) return;
        char bracket = open_brackets.back();
        p = peek_pos();
        if (p >= t.size()) fail_at(bracket == '[' ? kEofList : kEofObject, t.size());
        char c = t[p];
        // An array has no check for a trailing comma here: for [1,] the next round finds no value
        // at the "]" and reports "expected value".
        if (c == ',') {
          pos = p + 1;
          if (bracket == '{') {
            p = peek_pos();
            if (p >= t.size()) fail_at(kEofObject, t.size());
            skip_key(p);
          }
          break;
        }
        if ((bracket == '[' && c == ']') || (bracket == '{' && c == '}')) {
          pos = p;
          consume();
          open_brackets.pop_back();
          ++remaining_depth;
          continue;
        }
        fail_at(bracket == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd, p + 1);
      }
    }
  }

  // A key and its colon inside a skipped object; p is the first byte of the key.
  void skip_key(std::size_t p) {
    if (text()[p] != '"') fail_at(kKeyMustBeString, p + 1);
    if (tok().kind != Kind::Key) fail_value_at(p, Expect::Skip);
    consume();
    colon();
  }

  // Reads any value; into `out` when given. Syntax, nesting and number range as for values
  // that are kept.
  void read_any(Json* out, bool strict_keys) {
    // With a null `out` the same checks run and nothing is built, which is how begin_tagged
    // validates members that it reads later.
    const Token& t = text_mode() ? value_token() : tok();
    switch (t.kind) {
      case Kind::Null:
        if (out) *out = nullptr;
        break;
      case Kind::False:
      case Kind::True:
        if (out) *out = t.kind == Kind::True;
        break;
      case Kind::Uint:
        if (out) *out = t.u;
        break;
      case Kind::Int:
        if (out) *out = t.i;
        break;
      case Kind::Float:
        if (t.out_of_range) {
          consume();
          fail_at(kNumberOutOfRange, pos);
        }
        if (out) *out = t.d;
        break;
      case Kind::String:
        if (out) *out = t.s;
        break;
      case Kind::BeginArray: {
        if (out) *out = Json::array();
        open();
        try {
          while (next_element()) {
            if (out) {
              // The element is created first and filled in place, so nested values are not built
              // apart and moved in.
              out->push_back(nullptr);
              read_any(&out->back(), strict_keys);
            } else {
              read_any(nullptr, strict_keys);
            }
          }
        } catch (ReadFailure& f) {
          fix(f, Form::Seq);
          throw;
        }
        close();
        return;
      }
      case Kind::BeginObject: {
        if (out) *out = Json::object();
        open();
        try {
          while (const std::string* key = next_key()) {
            // Without strict_keys the indexing below finds the member again and overwrites it, so
            // the last value of a repeated key remains.
            if (strict_keys && out && out->contains(*key)) fail_plain(duplicate_field(*key));
            colon();
            read_any(out ? &(*out)[*key] : nullptr, strict_keys);
          }
        } catch (ReadFailure& f) {
          fix(f, Form::Map);
          throw;
        }
        close();
        return;
      }
      default: fail_plain("invalid JSON value");
    }
    // Scalars are consumed here; containers have returned above, after close took their closing
    // bracket.
    consume();
  }

  std::size_t read_identifier(std::span<const std::string_view> names) {
    const Token& t = text_mode() ? value_token() : tok();
    if (t.kind != Kind::String) type_error("variant identifier");
    const std::string& s = t.s;
    // Consumed before the lookup, so an unknown name is reported just past its closing quote.
    consume();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    fail_at(unknown_variant(s, names), pos);
  }

  void fix(ReadFailure& f, Form form) const {
    // The innermost index stays. In Content mode nothing is set either; once end_tagged has
    // restored text mode, the container around the union adds the position.
    if (f.index || !text_mode()) return;
    const std::string_view t = text();
    std::size_t p = peek_pos();
    if (p < t.size()) {
      // For {"a":1} with a missing field, pos stands before the "}" and the fault is placed just
      // past it.
      if (form == Form::Map && t[p] == '}') {
        ++p;
      } else if (form == Form::Seq && t[p] == ']') {
        ++p;
      } else if (form == Form::Seq && t[p] == ',') {
        // After a comma the fault is placed where the next element starts.
        p = skip_ws(t, p + 1);
      }
    }
    f.index = p;
  }
};

Reader::Reader(std::unique_ptr<State> state) : s_(std::move(state)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::from_text(std::string_view text) {
  auto s = std::make_unique<State>();
  s->doc = std::make_unique<Document>();
  s->doc->text = text;
  s->doc->has_text = true;
  // Syntax faults do not fail here: they leave a Fail token and come up when reading reaches it,
  // so faults are reported in reading order.
  tokenize_text(*s->doc);
  s->mode = State::Mode::Text;
  return Reader(std::move(s));
}

Reader Reader::from_value(const Json& value) {
  auto s = std::make_unique<State>();
  s->doc = std::make_unique<Document>();
  // Keys and texts are copied into the tokens, so the value is not needed after this call.
  tokenize_value(value, *s->doc);
  s->mode = State::Mode::Value;
  return Reader(std::move(s));
}

tl::expected<Reader, DecodeError> open_text(std::string_view text) {
  try {
    return Reader::from_text(text);
  } catch (const std::exception& e) {
    return tl::unexpected(DecodeError{e.what(), std::nullopt});
  }
}

std::string Reader::read_string() {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind != Kind::String) s_->type_error("a string");
  // Copied rather than moved out, so the token list stays unchanged.
  std::string out = t.s;
  s_->consume();
  return out;
}

bool Reader::read_bool() {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind != Kind::True && t.kind != Kind::False) s_->type_error("a boolean");
  bool out = t.kind == Kind::True;
  s_->consume();
  return out;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expecting) {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind == Kind::Uint) {
    std::uint64_t u = t.u;
    s_->consume();
    // The number is consumed first, so the column lies after it. 70000 read with the limit 65535
    // gives "invalid value: integer `70000`, expected u16".
    if (u > max) s_->fail_at(invalid_value(fmt::format("integer `{}`", u), expecting), s_->pos);
    return u;
  }
  // An Int token is negative, so no unsigned type can hold it. This is a fault of the value and
  // not of the type.
  if (t.kind == Kind::Int) {
    std::int64_t i = t.i;
    s_->consume();
    s_->fail_at(invalid_value(fmt::format("integer `{}`", i), expecting), s_->pos);
  }
  s_->type_error(expecting);
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expecting) {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind == Kind::Uint) {
    std::uint64_t u = t.u;
    s_->consume();
    // `max` must not be negative, or the cast would turn it into a huge limit.
    if (u > static_cast<std::uint64_t>(max)) {
      s_->fail_at(invalid_value(fmt::format("integer `{}`", u), expecting), s_->pos);
    }
    return static_cast<std::int64_t>(u);
  }
  if (t.kind == Kind::Int) {
    std::int64_t i = t.i;
    s_->consume();
    if (i < min || i > max) s_->fail_at(invalid_value(fmt::format("integer `{}`", i), expecting), s_->pos);
    return i;
  }
  s_->type_error(expecting);
}

double Reader::read_float() {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  double out;
  switch (t.kind) {
    // Whole numbers are accepted as floats; beyond 2^53 the conversion may round.
    case Kind::Uint: out = static_cast<double>(t.u); break;
    case Kind::Int: out = static_cast<double>(t.i); break;
    case Kind::Float:
      // type_error sees the mark and reports "number out of range" instead of a wrong type.
      if (t.out_of_range) s_->type_error("f64");
      out = t.d;
      break;
    default: s_->type_error("f64");
  }
  s_->consume();
  return out;
}

Json Reader::read_json(bool strict_keys) {
  Json out;
  s_->read_any(&out, strict_keys);
  return out;
}

bool Reader::take_null() {
  if (s_->text_mode()) {
    std::size_t p = s_->peek_pos();
    // Decides on the first byte alone, so any other value is left untouched for the reader that
    // follows.
    if (p >= s_->text().size() || s_->text()[p] != 'n') return false;
    s_->value_token();  // a malformed literal fails here
  }
  if (s_->tok().kind != Kind::Null) return false;
  s_->consume();
  return true;
}

std::size_t Reader::read_enum(std::span<const std::string_view> names) {
  State& s = *s_;
  auto lookup = [&](const std::string& text) -> std::size_t {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    // Both callers in text mode have consumed the name already, so the fault lies just past it.
    s.fail_at(unknown_variant(text, names), s.pos);
  };
  if (s.text_mode()) {
    const Token& t = s.value_token(State::Expect::Enum);
    if (t.kind == Kind::String) {
      s.consume();
      return lookup(t.s);
    }
    if (t.kind != Kind::BeginObject) s.fail_at(kExpectedValue, s.peek_pos() + 1);
    // {"variant":null}
    s.enter_depth(s.peek_pos());
    s.consume();
    std::size_t p = s.peek_pos();
    const Token& k = s.tok();
    if (k.kind == Kind::EndObject) s.fail_at(kExpectedValue, p + 1);
    // A key that is no string, such as {1:null}, is judged as a variant name of the wrong type.
    if (k.kind != Kind::Key) s.fail_value_at(p, State::Expect::Identifier);
    s.consume();
    std::size_t index = lookup(k.s);
    s.colon();
    const Token& v = s.value_token();
    if (v.kind != Kind::Null) s.type_error("unit");
    s.consume();
    const std::string_view text = s.text();
    p = s.peek_pos();
    if (p >= text.size()) s.fail_at(kEofObject, text.size());
    if (text[p] != '}') s.fail_at(kExpectedValue, p);
    s.pos = p;
    s.consume();
    ++s.remaining_depth;
    return index;
  }
  const Token& t = s.tok();
  if (t.kind == Kind::String) {
    s.consume();
    return lookup(t.s);
  }
  if (t.kind != Kind::BeginObject) s.type_error("string or map");
  // Content or value: an object with exactly one member.
  std::size_t start = s.idx;
  // The first pass only counts members. After it idx goes back to the first key and the single
  // member is read.
  s.idx = start + 1;
  std::size_t members = 0;
  while (s.tok().kind == Kind::Key) {
    ++members;
    ++s.idx;
    s.skip_value();
  }
  if (members != 1) s.fail_plain(invalid_value("map", "map with a single key"));
  s.idx = start + 1;
  // `type_error` and the lookup work on what follows the bracket: first the key, then its value,
  // which must be null.
  std::string key = s.tok().s;
  ++s.idx;
  std::size_t index = lookup(key);
  if (s.tok().kind != Kind::Null) s.type_error("unit");
  s.idx += 2;  // null and the end of the object
  return index;
}

Reader::Form Reader::begin_record(const Name& name) {
  State& s = *s_;
  const Token& t = s.text_mode() ? s.value_token() : s.tok();
  if (t.kind == Kind::BeginObject) {
    // The frame opened here stays until end_map or end_record_seq closes it, so the caller has to
    // match the form returned.
    s.open();
    return Form::Map;
  }
  if (t.kind == Kind::BeginArray) {
    s.open();
    return Form::Seq;
  }
  s.type_error(name.str());
}

void Reader::begin_seq() {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind != Kind::BeginArray) s_->type_error("a sequence");
  s_->open();
}

void Reader::begin_map() {
  const Token& t = s_->text_mode() ? s_->value_token() : s_->tok();
  if (t.kind != Kind::BeginObject) s_->type_error("a map");
  s_->open();
}

const std::string* Reader::next_key() { return s_->next_key(); }
void Reader::colon() { s_->colon(); }
void Reader::skip_value() { s_->skip_value(); }
bool Reader::next_element() { return s_->next_element(); }
void Reader::end_map() { s_->close(); }
void Reader::end_seq() { s_->close(); }

void Reader::end_record_seq() {
  State& s = *s_;
  State::Frame& f = s.frames.back();
  if (f.source == State::Frame::Source::Elements) {
    // Replayed elements lie in a list, so the surplus is a subtraction. With 2 read and 1 left the
    // message says length 3, expected 2 elements in sequence.
    std::size_t remaining = f.elements.size() - f.next;
    if (remaining > 0) {
      s.fail_plain(fmt::format("invalid length {}, expected {}", f.count + remaining,
                               elements(f.count, " in sequence")));
    }
    s.pop_frame();
    return;
  }
  if (s.text_mode()) {
    const std::string_view t = s.text();
    std::size_t p = s.peek_pos();
    if (p >= t.size()) s.fail_at(kEofList, t.size());
    if (t[p] != ']') {
      // Tells the two faults apart: with one member, [1,] is a trailing comma and [1,2] has
      // trailing characters at the 2.
      if (t[p] == ',') {
        std::size_t q = skip_ws(t, p + 1);
        if (q < t.size() && t[q] == ']') s.fail_at(kTrailingComma, q + 1);
        s.fail_at(kTrailingCharacters, q + 1);
      }
      s.fail_at(kTrailingCharacters, p + 1);
    }
    s.close();
    return;
  }
  if (s.tok().kind != Kind::EndArray) {
    std::size_t remaining = 0;
    // Steps over the surplus elements only to count them for the message.
    while (s.tok().kind != Kind::EndArray) {
      s.skip_value();
      ++remaining;
    }
    if (s.mode == State::Mode::Value) {
      s.fail_plain(fmt::format("invalid length {}, expected fewer elements in array", f.count + remaining));
    }
    s.fail_plain(fmt::format("invalid length {}, expected {}", f.count + remaining, elements(f.count, " in sequence")));
  }
  s.close();
}

std::size_t Reader::begin_tagged(std::string_view tag, std::span<const std::string_view> names, std::string_view name,
                                 Form& form) {
  State& s = *s_;
  const Token& t = s.text_mode() ? s.value_token() : s.tok();
  std::optional<std::size_t> variant;
  // Collects the members apart from the tag and becomes the frame that the variant's fields are
  // read from.
  State::Frame content;
  if (t.kind == Kind::BeginObject) {
    form = Form::Map;
    content.source = State::Frame::Source::Entries;
    s.open();
    try {
      while (const std::string* key = s.next_key()) {
        // Only a repeated tag is refused here. Other repeated keys are all kept, and read_fields
        // judges them.
        if (*key == tag && variant) s.fail_plain(duplicate_field(tag));
        s.colon();
        if (*key == tag) {
          variant = s.read_identifier(names);
        } else {
          // idx already stands on the value's token, as next_key consumed the key and the colon
          // has no token.
          content.entries.emplace_back(key, s.idx);
          // Checks syntax, nesting and number range now, since the later replay does not look at
          // the text.
          s.read_any(nullptr, false);
        }
      }
      if (!variant) s.fail_plain(missing_field(tag));
    } catch (ReadFailure& f) {
      s.fix(f, Form::Map);
      throw;
    }
    s.close();
  } else if (t.kind == Kind::BeginArray) {
    form = Form::Seq;
    content.source = State::Frame::Source::Elements;
    s.open();
    try {
      if (!s.next_element()) s.fail_plain(missing_field(tag));
      // The first element is the tag and is not kept, so the replay starts with the variant's
      // first member.
      variant = s.read_identifier(names);
      while (s.next_element()) {
        content.elements.push_back(s.idx);
        s.read_any(nullptr, false);
      }
    } catch (ReadFailure& f) {
      s.fix(f, Form::Seq);
      throw;
    }
    s.close();
  } else {
    s.type_error(fmt::format("internally tagged enum {}", name));
  }
  // Saved after close and before the content frame is pushed: idx then points past the union and
  // the frame count leaves the new frame out.
  s.saved.push_back({s.mode, s.idx, s.frames.size()});
  s.frames.push_back(std::move(content));
  s.mode = State::Mode::Content;
  // Set on both paths: the object form has thrown without a tag, and the array form reads it
  // first.
  return *variant;
}

// Runs from a destructor in read_tagged, also while a failure passes through, and so must not
// throw. pos needs no restoring because Content mode never moves it. The frames are dropped
// without giving levels back, since none opened in Content mode was counted.
void Reader::end_tagged() noexcept {
  State& s = *s_;
  State::Saved saved = s.saved.back();
  s.saved.pop_back();
  while (s.frames.size() > saved.frames) s.frames.pop_back();
  s.mode = saved.mode;
  s.idx = saved.idx;
}

void Reader::fix(ReadFailure& failure, Form form) const { s_->fix(failure, form); }

void Reader::fail(std::string message) const { s_->fail_plain(std::move(message)); }

void Reader::fail_invalid_length(std::size_t length, const Name& name, std::size_t fields) const {
  s_->fail_plain(fmt::format("invalid length {}, expected {} with {}", length, name.str(), elements(fields, "")));
}

void Reader::read_members(std::span<const std::string_view> keys, const std::function<void(std::size_t)>& read,
                          std::optional<std::size_t>& in_key) {
  State& s = *s_;
  const Token& t = s.text_mode() ? s.value_token() : s.tok();
  if (t.kind != Kind::BeginObject) {
    s.skip_value();
    return;
  }
  s.open();
  // One mark for each wanted key. If `keys` itself holds a text twice, the search finds its first
  // place only.
  std::vector<bool> seen(keys.size());
  try {
    while (const std::string* key = s.next_key()) {
      auto known = std::find(keys.begin(), keys.end(), *key);
      if (known == keys.end()) {
        s.colon();
        s.skip_value();
        continue;
      }
      const auto index = static_cast<std::size_t>(known - keys.begin());
      // Set before the duplicate check, so that fault names its key too. It is cleared only after
      // a successful read, which leaves it set when `read` throws.
      in_key = index;
      if (seen[index]) s.fail_plain(duplicate_field(*key));
      seen[index] = true;
      s.colon();
      read(index);
      in_key.reset();
    }
  } catch (ReadFailure& f) {
    s.fix(f, Form::Map);
    throw;
  }
  s.close();
}

std::vector<std::pair<std::string, std::string_view>> Reader::raw_members() {
  State& s = *s_;
  const Token& t = s.text_mode() ? s.value_token() : s.tok();
  if (t.kind != Kind::BeginObject) s.type_error("a map");
  s.open();
  std::vector<std::pair<std::string, std::string_view>> out;
  try {
    while (const std::string* key = s.next_key()) {
      std::string k = *key;
      s.colon();
      // Taken after the colon's white space, so the slice runs from the first to the last byte of
      // the value.
      const std::size_t begin = s.peek_pos();
      s.skip_value(false);
      // The view points into the caller's text. A repeated key gives two entries, in text order.
      out.emplace_back(std::move(k), s.text().substr(begin, s.pos - begin));
    }
  } catch (ReadFailure& f) {
    s.fix(f, Form::Map);
    throw;
  }
  s.close();
  return out;
}

void Reader::finish() {
  // Tokens made from a parsed value hold exactly one value, so nothing can follow it.
  if (!s_->text_mode()) return;
  std::size_t p = s_->peek_pos();
  if (p < s_->text().size()) s_->fail_at(kTrailingCharacters, p + 1);
}

DecodeError Reader::error_of(const ReadFailure& failure) const {
  DecodeError err{failure.message, std::nullopt};
  if (failure.index && s_->doc->has_text) {
    // Line from 1; column = bytes of the line up to the fault.
    const std::string_view t = s_->text();
    std::size_t index = std::min(*failure.index, t.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (t[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    err.position = Position{line, index - line_start};
  }
  return err;
}

}  // namespace detail

namespace {

tl::expected<Json, DecodeError> decode_json(std::string_view text, bool strict_keys) {
  auto reader = detail::open_text(text);
  if (!reader) return tl::unexpected(reader.error());
  try {
    Json out = reader->read_json(strict_keys);
    // Must come after the read: it checks the rest of the text from where the value ended.
    reader->finish();
    return out;
  } catch (const detail::ReadFailure& failure) {
    return tl::unexpected(reader->error_of(failure));
  }
}

}  // namespace

std::optional<MemberError> read_members(std::string_view text, std::span<const std::string_view> keys,
                                        const std::function<void(std::size_t, detail::Reader&)>& read) {
  // Checked before the reader is opened, which would report an early end of the text for it.
  if (detail::skip_ws(text, 0) == text.size()) return std::nullopt;
  auto reader = detail::open_text(text);
  if (!reader) return MemberError{reader.error(), std::nullopt};
  // Declared outside the try block, so the catch still knows which key was being read.
  std::optional<std::size_t> in_key;
  try {
    reader->read_members(keys, [&](std::size_t i) { read(i, *reader); }, in_key);
    reader->finish();
    return std::nullopt;
  } catch (const detail::ReadFailure& failure) {
    return MemberError{reader->error_of(failure), in_key};
  }
}

tl::expected<std::vector<std::pair<std::string, std::string_view>>, DecodeError> object_members(
    std::string_view text) {
  auto reader = detail::open_text(text);
  if (!reader) return tl::unexpected(reader.error());
  try {
    // The values are slices of `text`, so the result is valid only as long as the caller's text.
    auto out = reader->raw_members();
    reader->finish();
    return out;
  } catch (const detail::ReadFailure& failure) {
    return tl::unexpected(reader->error_of(failure));
  }
}

tl::expected<Json, DecodeError> decode_strict(std::string_view text) { return decode_json(text, true); }

tl::expected<Json, DecodeError> decode_document(std::string_view text) { return decode_json(text, false); }

Result<Json> parse_strict(std::string_view text) {
  auto r = decode_strict(text);
  if (!r) return fail(to_core_error(r.error()));
  return std::move(*r);
}

}  // namespace jyr_core::json
