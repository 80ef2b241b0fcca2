// Reading and writing described records: presence rules, forms, key order, round trips.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/core/json/records.hpp"

namespace {

using namespace fixture;
using jyr_core::Json;

// The text has to end in its closing brace: tests below cut off the last character, append more
// members and close the object again.
constexpr std::string_view kMinimal =
    R"({"id":"p1","name":"Site","protocol":"sftp","host":"h","port":22,"username":"u","auth":{"type":"password"}})";

TEST(Records, RequiredMembersOnlyGiveTheDefaultsAndAllMembersWrittenBack) {
  auto p = json::decode<Profile>(kMinimal);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_FALSE(p->favorite);
  EXPECT_FALSE(p->managed);
  EXPECT_EQ(p->keep_deleted_days, 0u);
  EXPECT_FALSE(p->folder);
  EXPECT_FALSE(p->passive_mode);
  EXPECT_FALSE(p->proxy);
  EXPECT_TRUE(std::holds_alternative<AuthPassword>(p->auth));
  // The writer leaves no member out, so an optional that holds nothing becomes null. That is why
  // `folder`, absent from the input, stands between `name` and `protocol` here.
  EXPECT_EQ(json::write_text(*p),
            R"({"id":"p1","name":"Site","folder":null,"protocol":"sftp","host":"h","port":22,"username":"u",)"
            R"("auth":{"type":"password"},"remote_path":null,"local_path":null,"passive_mode":null,"favorite":false,)"
            R"("notes":null,"web_url":null,"web_root":null,"proxy":null,"jump":null,"region":null,"managed":false,)"
            R"("keep_deleted_days":0,"versions_path":null})");
}

TEST(Records, FullProfileRoundTripsByteForByte) {
  // The values sit at the edges: a quote and a line feed that need escaping, letters outside
  // ASCII, 65535 and 4294967295 as the largest 16-bit and 32-bit numbers. `passive_mode` is false
  // because an optional false must come back as false, not as empty.
  Profile p;
  p.id = "p\"1";
  p.name = "Ünïcode \n name";
  p.folder = "Work";
  p.protocol = Protocol::FtpsImplicit;
  p.host = "example.org";
  p.port = 65535;
  p.username = "me";
  p.auth = AuthKeyFile{"/home/me/.ssh/id"};
  p.passive_mode = false;
  p.favorite = true;
  p.proxy = ProxyConfig{ProxyKind::Http, "proxy", 3128, std::nullopt};
  p.jump = JumpHost{"jump", 22, "j", AuthAgent{}};
  p.managed = true;
  p.keep_deleted_days = 4294967295u;
  const std::string text = json::write_text(p);
  EXPECT_NE(text.find(R"("auth":{"type":"key_file","path":"/home/me/.ssh/id"})"), std::string::npos);
  EXPECT_NE(text.find(R"("proxy":{"kind":"http","host":"proxy","port":3128,"username":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("jump":{"host":"jump","port":22,"username":"j","auth":{"type":"agent"}})"), std::string::npos);
  EXPECT_NE(text.find(R"("name":"Ünïcode \n name")"), std::string::npos);

  auto back = json::decode<Profile>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, p);
  EXPECT_EQ(json::write_text(*back), text);

  // The second way in: `decode_value` starts from a Json value in memory, not from text, and must
  // give the same record.
  auto from_value = json::decode_value<Profile>(json::write(p));
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_EQ(*from_value, p);
}

// Null counts as absent only where the member is an optional. `managed` and `options` may be left
// out, since they have defaults, yet an explicit null for them is an error.
TEST(Records, OptionalMembersTakeNullAndOthersRefuseIt) {
  auto with_null = json::decode<Profile>(std::string(kMinimal.substr(0, kMinimal.size() - 1)) +
                                         R"(,"passive_mode":null,"folder":null,"proxy":null})");
  ASSERT_TRUE(with_null) << with_null.error().text();
  EXPECT_FALSE(with_null->passive_mode);
  auto with_true = json::decode<Profile>(std::string(kMinimal.substr(0, kMinimal.size() - 1)) + R"(,"passive_mode":true})");
  ASSERT_TRUE(with_true);
  EXPECT_EQ(with_true->passive_mode, true);
  EXPECT_FALSE(json::decode<Profile>(std::string(kMinimal.substr(0, kMinimal.size() - 1)) + R"(,"managed":null})"));
  EXPECT_FALSE(json::decode<Job>(R"({"id":"j","enabled":true,"timetable":{"every":"interval","minutes":5},"options":null})"));
}

TEST(Records, DefaultedMembersTakeTheRecordsOwnDefaults) {
  // The `every` tag comes after `minutes`, so the variant is not yet known when its first member
  // is read. Member order must not matter, here or in the record around it.
  auto job = json::decode<Job>(R"({"enabled":true,"timetable":{"minutes":0,"every":"interval"},"id":"j"})");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->options, CompareOptions{});
  EXPECT_EQ(job->options.tolerance_secs, 2);
  EXPECT_EQ(job->created_at, 0);
  EXPECT_FALSE(job->last_run);
  EXPECT_EQ(std::get<Interval>(job->timetable).minutes, 0u);

  // Defaults are filled in member by member: `exclude` comes from the text, while `compare_by`
  // keeps its default although `options` is present. Weekday 7 and hour 25 are decoded as given.
  auto partial = json::decode<Job>(
      R"({"id":"j","enabled":false,"options":{"exclude":["*.tmp"]},"timetable":{"every":"weekly","weekday":7,"hour":25,"minute":0}})");
  ASSERT_TRUE(partial) << partial.error().text();
  EXPECT_EQ(partial->options.exclude, std::vector<std::string>{"*.tmp"});
  EXPECT_EQ(partial->options.compare_by, "size_time");
  EXPECT_EQ(std::get<Weekly>(partial->timetable), (Weekly{7, 25, 0}));

  auto settings = json::decode<Settings>("{}");
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, Settings{});
  EXPECT_EQ(json::write_text(*settings), R"({"maxConcurrent":10,"theme":"system","aiConnections":[],"aiActive":null,"notify":true})");
}

TEST(Records, TaggedUnionWritesTagFirstAndDropsOtherVariantsMembers) {
  // `weekday` belongs to the weekly variant. With the tag `daily` it is ignored on reading, and so
  // it is gone when the job is written.
  auto job = json::decode<Job>(
      R"({"id":"j","enabled":true,"timetable":{"minute":5,"weekday":3,"hour":9,"every":"daily"},"last_run":-5})");
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(json::write_text(*job),
            R"({"id":"j","enabled":true,"delete_extra":false,"options":{"compare_by":"size_time","tolerance_secs":2,)"
            R"("include_hidden":false,"exclude":[]},"timetable":{"every":"daily","hour":9,"minute":5},"last_run":-5,)"
            R"("created_at":0})");
}

TEST(Records, EnumerationObjectFormReadsAndIsWrittenAsText) {
  // An enumeration value may also come as an object with its name as the one key and null as the
  // value.
  auto s = json::decode<Settings>(R"({"theme":{"dark":null},"aiConnections":[{"provider":{"anthropic":null},"id":"a"}]})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->theme, Theme::Dark);
  EXPECT_EQ(json::write(*s)["theme"], "dark");
  EXPECT_EQ(json::write(*s)["aiConnections"].dump(), R"([{"id":"a","provider":"anthropic"}])");
}

TEST(Records, ArrayFormLeavesOffTrailingDefaults) {
  // In array form the position names the member, in the order the writer uses: the null in third
  // place is `folder`. The nested union is an array too, with its tag first. The list stops after
  // `remote_path`, so `local_path` and the rest take their defaults.
  auto p = json::decode<Profile>(R"(["p1","Site",null,"webdav","h",80,"u",["key_file","/k"],"/r"])");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->protocol, Protocol::Webdav);
  EXPECT_EQ(std::get<AuthKeyFile>(p->auth).path, "/k");
  EXPECT_EQ(p->remote_path, "/r");
  EXPECT_FALSE(p->local_path);
  EXPECT_FALSE(p->favorite);

  auto s = json::decode<Settings>(R"([3,"light"])");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->max_concurrent, 3u);
  EXPECT_EQ(s->theme, Theme::Light);
  EXPECT_TRUE(s->notify);
}

TEST(Records, AnyValueMembersMapsAndFloats) {
  auto b = json::decode<Block>(R"({"id":"b","input":{"z":[1,-2,2.5,"x",null,true],"a":{},"z":0},"counts":{"b":1,"a":2,"b":3},"weight":2})");
  ASSERT_TRUE(b) << b.error().text();
  // An any-value member keeps its key order; a repeated key keeps its first place and last value.
  EXPECT_EQ(b->input.dump(), R"({"z":0,"a":{}})");
  // The last value of a repeated key wins here too, so b is 3, not 1, and the map sorts its keys.
  // The integer 2 is accepted for the floating-point `weight` and written back as 2.0.
  EXPECT_EQ(b->counts, (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(b->weight, 2.0);
  EXPECT_EQ(json::write_text(*b), R"({"id":"b","input":{"z":0,"a":{}},"counts":{"a":2,"b":3},"weight":2.0})");

  // For an any-value member null is a value of its own, so `input` may be null but not missing.
  // The reported column 10 is the object's closing brace.
  auto null_input = json::decode<Block>(R"({"id":"b","input":null})");
  ASSERT_TRUE(null_input);
  EXPECT_TRUE(null_input->input.is_null());
  auto missing_input = json::decode<Block>(R"({"id":"b"})");
  ASSERT_FALSE(missing_input);
  EXPECT_EQ(missing_input.error().text(), "missing field `input` at line 1 column 10");
}

TEST(Records, ParseStrictKeepsOrderAndNumbers) {
  // The largest unsigned 64-bit number must survive without rounding, and -0 turns into the float
  // -0.0 because an integer can't hold the sign. The two surrogate escapes join into one
  // character.
  auto j = json::parse_strict(" {\"b\":[1,-1,1.5,18446744073709551615,-0],\"a\":\"\\u00e9\\ud83d\\ude00\"} \n");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->dump(), "{\"b\":[1,-1,1.5,18446744073709551615,-0.0],\"a\":\"é😀\"}");
  // Unlike the any-value member above, strict parsing refuses a repeated key, even in a nested
  // object. Column 15 is the closing quote of the second `x`.
  auto dup = json::parse_strict(R"({"a":{"x":1,"x":2}})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "duplicate field `x` at line 1 column 15");
}

TEST(Records, UnionInsideAVariantReadsFromTheKeptMembers) {
  // `kind` comes third, so `theme` and `inner` have to be kept until the variant is known and are
  // decoded afterwards.
  auto ok = json::decode<Outer>(
      R"({"theme":{"dark":null},"inner":{"every":"daily","hour":1,"minute":2},"kind":"wrapped","proxy":["http","h",1]})");
  ASSERT_TRUE(ok) << ok.error().text();
  const auto& w = std::get<Wrapped>(*ok);
  EXPECT_EQ(std::get<Daily>(w.inner), (Daily{1, 2}));
  EXPECT_EQ(w.theme, Theme::Dark);
  EXPECT_EQ(w.proxy, (ProxyConfig{ProxyKind::Http, "h", 1, std::nullopt}));
  EXPECT_EQ(json::write_text(*ok),
            R"({"kind":"wrapped","inner":{"every":"daily","hour":1,"minute":2},"theme":"dark",)"
            R"("proxy":{"kind":"http","host":"h","port":1,"username":null}})");

  auto text = [](std::string_view t) {
    auto r = json::decode<Outer>(t);
    return r ? std::string("ok") : r.error().text();
  };
  const std::string inner = R"("kind":"wrapped","inner":{"every":"interval","minutes":1})";
  // Errors found in the variant's members carry no line and column, even with `kind` first in the
  // text. The repeated `kind` below still reports a position.
  EXPECT_EQ(text("{" + inner + R"(,"theme":5})"), "invalid type: integer `5`, expected string or map");
  EXPECT_EQ(text("{" + inner + R"(,"theme":{"dark":null,"light":null}})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(text("{" + inner + R"(,"theme":"dark","theme":"dark"})"), "duplicate field `theme`");
  EXPECT_EQ(text("{" + inner + R"(,"theme":"dark","proxy":["http","h",1,null,9]})"),
            "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(text(R"({"kind":"wrapped","theme":"dark","inner":{"every":"daily","hour":1}})"), "missing field `minute`");
  EXPECT_EQ(text(R"({"kind":"ask","kind":"ask"})"), "duplicate field `kind` at line 1 column 20");
  // The tag is not counted: two elements follow it and `ask` takes none, hence length 2 against 0.
  EXPECT_EQ(text(R"(["ask",1,2])"), "invalid length 2, expected 0 elements in sequence");
  EXPECT_EQ(text(R"(["ask"])"), "ok");
}

TEST(Records, WriterReplacesBytesThatAreNoUtf8) {
  Settings s;
  // The byte 0xFF can't occur in UTF-8, so U+FFFD (bytes EF BF BD) takes its place and the write
  // still succeeds.
  s.ai_active = std::string("a\xff");
  EXPECT_EQ(json::write_text(s),
            "{\"maxConcurrent\":10,\"theme\":\"system\",\"aiConnections\":[],\"aiActive\":\"a\xEF\xBF\xBD\",\"notify\":true}");
}

}  // namespace
