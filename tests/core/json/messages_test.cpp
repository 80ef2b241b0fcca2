// The reader's messages and positions, case by case, as the stored data and the callers
// expect them.

#include <limits>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "tests/core/json/records.hpp"

namespace {

using namespace fixture;

// One row of the table: a reader, a text and the whole outcome expected from it. The rows own
// their strings because many are put together at start-up by profile, deep and after_auth.
struct Case {
  const char* what;
  // strict and the instances of outcome share this signature, so rows for different record types
  // stand in one table.
  std::string (*read)(std::string_view);
  std::string input;
  // Either ok or the full message with its position; a changed word or a column off by one fails
  // the row.
  std::string expected;
};

// Test names show the case's description, not the bytes of the record.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// Drops the decoded record and keeps only whether it was accepted, so a row that expects ok says
// nothing about the values read. Members that the record does not describe are skipped under other
// rules than strict applies: a repeated key or 1e400 inside such a value still gives ok, and [1,]
// there is reported as a missing value, not as a trailing comma.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::decode<T>(text);
  return r ? std::string("ok") : r.error().text();
}

// Reads the text as plain JSON with no record behind it. Repeated keys are refused here too, with
// the column of the last byte before the colon: 10 for {"a":1,"a":2}, where that is the closing
// quote, and 15 in the row where a blank stands between the key and its colon.
std::string strict(std::string_view text) {
  auto r = json::decode_strict(text);
  return r ? std::string("ok") : r.error().text();
}

// A missing member is known only once the object closes, so its column is that of the closing
// brace. In {"name":"n"} that is column 12, and id is the one named because it comes first in the
// described fields.
const auto kProfile = &outcome<Profile>;
// Settings covers counts read as u64. A number with a fraction or exponent is a float even when
// whole, so 2.0 is a wrong type, while -1 is an integer out of range and gives invalid value.
// 18446744073709551616 is one more than u64 can hold, so it turns into a float and is again a
// wrong type.
const auto kSettings = &outcome<Settings>;
// Job covers signed counts and the timetable union. 9223372036854775808 is one above the i64
// maximum but still fits u64, so it stays an integer and the fault is invalid value, not invalid
// type.
const auto kJob = &outcome<Job>;
// Block serves for nesting because its input member is itself Json, with no prescribed shape.
const auto kBlock = &outcome<Block>;

// A profile with every required member; `auth` replaces the login member.
std::string profile(std::string_view auth = R"({"type":"password"})", std::string_view more = "") {
  // Exactly 86 bytes stand before the login value, which fixes the columns written out in the
  // table: with {"type":"ask"} (14 bytes) and the proxy row, the closing quote of "ftp" falls on
  // 86 + 14 + 22 = 122. Text in more must start with its own comma, and a value of another length
  // here moves those columns.
  return std::string(R"({"id":"p1","name":"Site","protocol":"sftp","host":"h","port":22,"username":"u","auth":)") +
         std::string(auth) + std::string(more) + "}";
}
// Column just after the login member of `profile(auth)` (the profile's closing brace follows).
std::string after_auth(std::string_view auth, int extra = 0) {
  // Columns count from 1, so the length without the final brace is the column of the login value's
  // last byte. For {"type":"key_file"} that is 86 + 19 = 105. extra is 1 when the fault lies in
  // the variant's members and the brace closing the profile comes right after the union, which
  // gives 106; with another member following it stays at 105.
  return std::to_string(profile(auth).size() - 1 + extra);
}

// n opening brackets followed by n closing ones. Inside a record the record's own brace is the
// first level, so the 127th bracket is the one refused: after the 18 bytes of {"id":"b","input":
// that is column 18 + 127 = 145.
std::string deep(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

// Columns count bytes from 1, and column 0 means that nothing of the line has been read yet. A
// scalar of the wrong type is placed at its last byte, such as 7 for {"id":5}, while a list or
// object is placed just before its bracket, 6 for {"id":[1]}. Escapes count as written: in
// {"port":"a\"b"} the text spans columns 9 to 14. Cases are named by index, so a row put in the
// middle renames those after it.
const Case kCases[] = {
    // End of input: the column is the length of the line.
    {"empty text", strict, "", "EOF while parsing a value at line 1 column 0"},
    {"only blanks", strict, "   ", "EOF while parsing a value at line 1 column 3"},
    {"object cut after a value", strict, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {"object cut after a key", strict, R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {"object cut after its brace", strict, "{", "EOF while parsing an object at line 1 column 1"},
    {"object cut after a comma", strict, R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
    {"object cut after a colon", strict, R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {"list cut after its bracket", strict, "[", "EOF while parsing a list at line 1 column 1"},
    {"list cut after a value", strict, "[1", "EOF while parsing a list at line 1 column 2"},
    {"list cut after a comma", strict, "[1,", "EOF while parsing a value at line 1 column 3"},
    {"string cut", strict, R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {"escape cut", strict, R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {"literal cut", strict, "tru", "EOF while parsing a value at line 1 column 3"},
    {"minus alone", strict, "-", "EOF while parsing a value at line 1 column 1"},
    {"fraction cut", strict, "1.", "EOF while parsing a value at line 1 column 2"},
    {"exponent cut", strict, "1e", "EOF while parsing a value at line 1 column 2"},
    {"profile row cut off", kProfile, R"({"id":"p1","name":"Si)", "EOF while parsing a string at line 1 column 21"},
    // Faults at a byte: the column of that byte.
    {"no value", strict, "x", "expected value at line 1 column 1"},
    {"brace as a list value", strict, "[1,}", "expected value at line 1 column 4"},
    {"byte order mark", strict, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"bad literal", strict, "nulx", "expected ident at line 1 column 4"},
    {"missing colon", strict, R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"missing object comma", strict, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {"missing list comma", strict, "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"number as key", strict, "{1:2}", "key must be a string at line 1 column 2"},
    {"second value", strict, "{} x", "trailing characters at line 1 column 4"},
    {"second value after a record", kSettings, "{}\n{}", "trailing characters at line 2 column 1"},
    {"comma before a bracket", strict, "[1,]", "trailing comma at line 1 column 4"},
    {"comma before a brace", strict, R"({"a":1,})", "trailing comma at line 1 column 8"},
    {"tab inside a text", strict, "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"unknown escape", strict, R"("\q")", "invalid escape at line 1 column 3"},
    {"bad hex digit", strict, R"("\u12G4")", "invalid escape at line 1 column 6"},
    {"bad number", strict, "-x", "invalid number at line 1 column 2"},
    {"leading zero", strict, "01", "invalid number at line 1 column 2"},
    {"leading zero in a list", strict, "[-01]", "invalid number at line 1 column 4"},
    {"bad fraction", strict, "1.x", "invalid number at line 1 column 3"},
    {"bad exponent", strict, "1e+x", "invalid number at line 1 column 4"},
    {"huge number", strict, "[1e400]", "number out of range at line 1 column 6"},
    {"trailing surrogate alone", strict, R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {"leading surrogate without its pair", strict, R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {"leading surrogate then a letter", strict, R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
    {"bytes that are no UTF-8", strict, "\"\xff\"", "invalid unicode code point at line 1 column 2"},
    {"fault on a later line", strict, "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    {"line feed inside a text", strict, "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    // Nesting: 127 levels are read, the 128th bracket is refused.
    {"127 levels", strict, deep(127), "ok"},
    {"128 levels", strict, deep(128), "recursion limit exceeded at line 1 column 128"},
    {"nesting inside a record", kBlock, R"({"id":"b","input":)" + deep(200), "recursion limit exceeded at line 1 column 145"},
    // Members.
    {"first missing member", kProfile, R"({"name":"n"})", "missing field `id` at line 1 column 12"},
    {"missing member after the others", kProfile,
     R"({"id":"p1","name":"Site","protocol":"sftp","host":"h","port":22,"auth":{"type":"ask"}})",
     "missing field `username` at line 1 column 86"},
    {"member twice", kProfile, R"({"id":"x","id":"y"})", "duplicate field `id` at line 1 column 14"},
    {"member twice, with blanks", kProfile, R"({"id" : "x" , "id" :2})", "duplicate field `id` at line 1 column 19"},
    {"key in other letter case", kProfile,
     R"({"id":"p1","Name":"Site","protocol":"sftp","host":"h","port":22,"username":"u","auth":{"type":"ask"}})",
     "missing field `name` at line 1 column 101"},
    {"unknown member of any value", kProfile, profile(R"({"type":"ask"})", R"(,"has_secret":{"a":[1,{"b":null}]})"), "ok"},
    {"duplicate inside a skipped value", kProfile, profile(R"({"type":"ask"})", R"(,"x":{"a":1,"a":2})"), "ok"},
    {"huge number inside a skipped value", kProfile, profile(R"({"type":"ask"})", R"(,"x":1e400)"), "ok"},
    {"duplicate in strict JSON", strict, R"({"a":1,"a":2})", "duplicate field `a` at line 1 column 10"},
    {"duplicate in strict JSON, with blanks", strict, R"({"a" : 1 , "a" : 2})", "duplicate field `a` at line 1 column 15"},
    // Enumerations.
    {"text in capitals", kProfile, R"({"id":"a","name":"n","protocol":"SFTP"})",
     "unknown variant `SFTP`, expected one of `sftp`, `ftp`, `ftps`, `ftps_implicit`, `s3`, `webdavs`, `webdav`, "
     "`device` at line 1 column 38"},
    {"two choices", kProfile, profile(R"({"type":"ask"})", R"(,"proxy":{"kind":"ftp","host":"h","port":1})"),
     "unknown variant `ftp`, expected `socks5` or `http` at line 1 column 122"},
    {"one choice", kSettings, R"({"aiConnections":[{"id":"a","provider":"x"}]})",
     "unknown variant `x`, expected `anthropic` at line 1 column 42"},
    {"number for an enumeration", kProfile, R"({"protocol":5})", "expected value at line 1 column 13"},
    {"null for an enumeration", kSettings, R"({"theme":null})", "expected value at line 1 column 10"},
    {"object form", kSettings, R"({"theme":{"dark":null}})", "ok"},
    {"object form with a value", kSettings, R"({"theme":{"dark":1}})", "invalid type: integer `1`, expected unit at line 1 column 18"},
    {"object form with two members", kSettings, R"({"theme":{"dark":null,"light":null}})", "expected value at line 1 column 21"},
    {"object form, empty", kSettings, R"({"theme":{}})", "expected value at line 1 column 11"},
    {"object form, unknown text", kSettings, R"({"theme":{"Dark":null}})",
     "unknown variant `Dark`, expected one of `system`, `light`, `dark` at line 1 column 16"},
    {"object form, number key", kSettings, R"({"theme":{5:null}})",
     "invalid type: integer `5`, expected variant identifier at line 1 column 11"},
    // Wrong types and ranges.
    {"number for a text", kProfile, R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
    {"text for a port", kProfile, R"({"port":"x"})", "invalid type: string \"x\", expected u16 at line 1 column 11"},
    {"null for a flag", kProfile, R"({"favorite":null})", "invalid type: null, expected a boolean at line 1 column 16"},
    {"flag for a text", kProfile, R"({"id":true})", "invalid type: boolean `true`, expected a string at line 1 column 10"},
    {"object for a list", kSettings, R"({"aiConnections": {}})", "invalid type: map, expected a sequence at line 1 column 18"},
    {"list for a text", kProfile, R"({"id":[1]})", "invalid type: sequence, expected a string at line 1 column 6"},
    {"fraction for a count", kSettings, R"({"maxConcurrent":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
    {"large fraction", kSettings, R"({"maxConcurrent":1e20})", "invalid type: floating point `1e20`, expected u64 at line 1 column 21"},
    {"whole float", kSettings, R"({"maxConcurrent":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 20"},
    {"minus zero", kProfile, R"({"port":-0})", "invalid type: floating point `-0.0`, expected u16 at line 1 column 10"},
    {"port above 65535", kProfile, R"({"port":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 13"},
    {"port 65536", kProfile, R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
    {"negative count", kSettings, R"({"maxConcurrent":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
    {"beyond 64 bits", kSettings, R"({"maxConcurrent":18446744073709551616})",
     "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
    {"beyond a signed 64-bit", kJob, R"({"created_at":9223372036854775808})",
     "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
    {"text with quotes for a number", kProfile, R"({"port":"a\"b"})", "invalid type: string \"a\\\"b\", expected u16 at line 1 column 14"},
    {"text ending in a backslash for a number", kProfile, R"({"port":"a\\"})", "invalid type: string \"a\\\\\", expected u16 at line 1 column 13"},
    {"text ending in three backslashes for a number", kProfile, R"({"port":"\\\""})", "invalid type: string \"\\\\\\\"\", expected u16 at line 1 column 14"},
    {"number for a record", kProfile, R"({"proxy":5})", "invalid type: integer `5`, expected struct ProxyConfig at line 1 column 10"},
    {"text for a record", kProfile, R"("p1")", "invalid type: string \"p1\", expected struct Profile at line 1 column 4"},
    {"blanks before a list", kProfile, R"({"id":  [1]})", "invalid type: sequence, expected a string at line 1 column 8"},
    {"null for an optional record", kProfile, profile(R"({"type":"ask"})", R"(,"proxy":null)"), "ok"},
    // Tagged unions.
    {"number for a tagged union", kProfile, R"({"auth":5})",
     "invalid type: integer `5`, expected internally tagged enum AuthMode at line 1 column 9"},
    {"text for a tagged union", kProfile, R"({"auth":"password"})",
     "invalid type: string \"password\", expected internally tagged enum AuthMode at line 1 column 18"},
    {"tag missing", kProfile, profile(R"({"path":"/k"})"), "missing field `type` at line 1 column " + after_auth(R"({"path":"/k"})")},
    {"tag twice", kProfile, R"({"auth":{"type":"ask","type":"ask"}})", "duplicate field `type` at line 1 column 28"},
    {"unknown tag", kProfile, R"({"auth":{"x":1,"type":"key"}})",
     "unknown variant `key`, expected one of `password`, `key_file`, `ask`, `anonymous`, `agent` at line 1 column 27"},
    {"tag not a text", kProfile, R"({"auth":{"type":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 17"},
    // A fault in the variant's own members is placed after the union (and after a closing
    // brace that follows it).
    {"variant member missing", kProfile, profile(R"({"type":"key_file"})"),
     "missing field `path` at line 1 column " + after_auth(R"({"type":"key_file"})", 1)},
    {"variant member missing, more members follow", kProfile, profile(R"({"type":"key_file"})", R"(,"favorite":true)"),
     "missing field `path` at line 1 column " + after_auth(R"({"type":"key_file"})")},
    {"variant member of the wrong type", kProfile, profile(R"({"path":5,"type":"key_file"})"),
     "invalid type: integer `5`, expected a string at line 1 column " + after_auth(R"({"path":5,"type":"key_file"})", 1)},
    {"tag last", kProfile, profile(R"({"path":"/k","x":[1],"type":"key_file"})"), "ok"},
    {"data of another variant ignored", kProfile, profile(R"({"type":"password","path":"/k"})"), "ok"},
    {"array form of a tagged union", kProfile, profile(R"(["key_file","/k"])"), "ok"},
    {"array form without tag", kProfile, R"({"auth":[]})", "missing field `type` at line 1 column 10"},
    {"array form with a short variant", kProfile, profile(R"(["key_file"])"),
     "invalid length 0, expected struct variant AuthMode::KeyFile with 1 element at line 1 column " +
         after_auth(R"(["key_file"])", 1)},
    {"array form with a long variant", kProfile, profile(R"(["key_file","/k",3])"),
     "invalid length 2, expected 1 element in sequence at line 1 column " + after_auth(R"(["key_file","/k",3])", 1)},
    {"variant member missing at the end of the record", kJob, R"({"timetable":{"every":"daily","hour":1}})",
     "missing field `minute` at line 1 column 40"},
    {"variant member out of range", kJob, R"({"timetable":{"every":"daily","hour":300,"minute":0}, "id":"j"})",
     "invalid value: integer `300`, expected u8 at line 1 column 52"},
    // Array form of a record.
    {"array form, members in order", kProfile, R"(["p1","Site",null,"sftp","h",22,"u",{"type":"ask"}])", "ok"},
    {"array form, too short", kProfile, R"(["p1","Site"])", "invalid length 2, expected struct Profile with 21 elements at line 1 column 13"},
    {"array form of a part, too short", kProfile, R"({"proxy":["socks5","h"]})",
     "invalid length 2, expected struct ProxyConfig with 4 elements at line 1 column 23"},
    {"array form, too long", kProfile, R"({"proxy":["socks5","h",1,null,5]})", "trailing characters at line 1 column 31"},
    {"array form, trailing comma", kProfile, R"({"proxy":["socks5","h",1,null,]})", "trailing comma at line 1 column 31"},
    {"array form, bad separator", kProfile, R"({"proxy":["socks5","h",1,null x]})", "trailing characters at line 1 column 31"},
    // Skipped values keep their own, looser syntax rules.
    {"skipped list with trailing comma", kProfile, R"({"x":[1,]})", "expected value at line 1 column 9"},
    {"skipped object with trailing comma", kProfile, R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
    {"skipped object cut after a comma", kProfile, R"({"x":{"a":1,)", "EOF while parsing an object at line 1 column 12"},
    {"skipped number cut", kProfile, R"({"x":-)", "invalid number at line 1 column 6"},
    // The nesting limit holds for skipped members as for read ones.
    {"skipped deep nesting", kProfile, profile(R"({"type":"ask"})", R"(,"x":)" + deep(300)),
     "recursion limit exceeded at line 1 column 232"},
    // An infinite number is never formatted into a message.
    {"out-of-range number for a text", kProfile, R"({"id":1e999})", "number out of range at line 1 column 11"},
    {"negative out-of-range number for a port", kProfile, R"({"port":-1e999})", "number out of range at line 1 column 14"},
};

// Instantiated under the prefix Table, so this suite is registered as Table/Messages and the plain
// tests below can use the name Messages beside it.
class Messages : public ::testing::TestWithParam<Case> {};

TEST_P(Messages, NamePlaceAndFault) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected) << c.what << "\ninput: " << c.input;
}

// Cases are named by their place in the table, so test names stay the same from run to run.
INSTANTIATE_TEST_SUITE_P(Table, Messages, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

TEST(Messages, TextWithoutPrefixAndAsDatabaseError) {
  // Ten bytes, cut off before the closing brace, so the fault is the end of the text at column 10.
  auto raw = json::decode<Profile>(R"({"id":"p1")");
  ASSERT_FALSE(raw);
  // The wording and the position are kept apart, and text() joins them, so a caller can use the
  // one without the other.
  EXPECT_EQ(raw.error().message, "EOF while parsing an object");
  EXPECT_EQ(raw.error().position, (json::Position{1, 10}));

  // json::read gives the same wording but as a CoreError of kind Database, so an unreadable record
  // reaches the caller as a database fault. text() leaves the prefix out and display() puts
  // "database error: " in front.
  auto r = json::read<Profile>(R"({"id":"p1")");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(jyr_core::CoreError::Kind::Database));
  EXPECT_EQ(r.error().text(), "EOF while parsing an object at line 1 column 10");
  EXPECT_EQ(r.error().display(), "database error: EOF while parsing an object at line 1 column 10");
  EXPECT_EQ(r.error().to_command_error().code, "INTERNAL_DB");
}

TEST(Messages, VariantFaultOfAUnionReadAloneHasNoPosition) {
  // Inside a profile the same fault is placed at the end of the union or at the brace after it.
  // Read alone, the union has no surrounding object, and the error carries no position.
  auto r = json::decode<AuthMode>(R"({"type":"key_file"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "missing field `path`");
  EXPECT_FALSE(r.error().position);
}

// Already parsed values (command arguments) give the messages without a position, and an
// enumeration or an over-long array is judged as a value, not as text.
TEST(Messages, ParsedValues) {
  using jyr_core::Json;
  // The values go in as Json, so there are no bytes left to count, and the syntax faults of the
  // table cannot arise at this step.
  auto text = [](const Json& v) {
    auto r = json::decode_value<Profile>(v);
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(text(Json::parse(R"({"name":"n"})")), "missing field `id`");
  // Range and type messages keep the wording of the text form; just the position is gone.
  EXPECT_EQ(text(Json::parse(R"({"port":70000})")), "invalid value: integer `70000`, expected u16");
  // From text the same member gives "expected value", placed at the number's first byte; for a
  // parsed value the message names the type that was found.
  EXPECT_EQ(text(Json::parse(R"({"protocol":5})")), "invalid type: integer `5`, expected string or map");
  // The text reader stops after the first member of such an object. Here the whole map is judged
  // at once, so the message is about its number of keys.
  EXPECT_EQ(text(Json::parse(R"({"protocol":{"ftp":null,"sftp":null}})")),
            "invalid value: map, expected map with a single key");
  // A proxy has four fields, so the fifth element is the surplus. From text the reader meets it as
  // trailing characters after the fourth.
  EXPECT_EQ(text(Json::parse(R"({"proxy":["socks5","h",1,null,5]})")),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(text(Json::parse(R"({"auth":{"type":"key_file"}})")), "missing field `path`");
  // folder is left out and still accepted, the enumeration is in its object form, and the tag
  // comes after the member it governs: what the text form allows must hold for parsed values too.
  EXPECT_EQ(text(Json::parse(R"({"id":"p1","name":"n","protocol":{"ftp":null},"host":"h","port":21,)"
                             R"("username":"u","auth":{"path":"/k","type":"key_file"}})")),
            "ok");
  // Values built in the program may hold numbers that no text can.
  EXPECT_EQ(text(Json{{"id", std::numeric_limits<double>::infinity()}}),
            "invalid type: floating point `inf`, expected a string");
  // Text such as -1e999 is refused as out of range, so the infinity is put into a value built in
  // code instead. The inner braces hold a string and a value, which makes Json build an object
  // with the member id.
  EXPECT_EQ(text(Json{{"id", -std::numeric_limits<double>::infinity()}}),
            "invalid type: floating point `-inf`, expected a string");
  EXPECT_EQ(text(Json{{"id", std::numeric_limits<double>::quiet_NaN()}}),
            "invalid type: floating point `NaN`, expected a string");
  // Json::parse accepts all 300 levels, so the refusal comes from decode_value. The limit applies
  // even though x is not a described member.
  EXPECT_EQ(text(Json{{"x", Json::parse(deep(300))}}), "recursion limit exceeded");
}

}  // namespace
