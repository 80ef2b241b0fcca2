#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/records/schedule.hpp"

using namespace jyr_core;
using ::testing::HasSubstr;

namespace {

ScheduledJob full_job() {
  ScheduledJob job;
  job.id = "0b6c5c1e-4d7a-4d59-9a57-1f0e5b2f9c11";
  job.name = "Fotos \"Sommer\" → Server";
  job.enabled = true;
  job.left = Endpoint{std::nullopt, "/home/ana/Bilder"};
  job.right = Endpoint{"p-1", "/srv/photos"};
  job.mode = SyncMode::Both;
  job.delete_extra = true;
  job.options = CompareOptions{CompareBy::Checksum, -3, true, {"*.tmp", ".DS_Store"}};
  job.timetable = TimetableWeekly{6, 23, 59};
  job.last_run = -5;
  job.last_result = "3 copied, 0 failed";
  job.created_at = 1700000000;
  return job;
}

constexpr const char* kFullJobText =
    R"({"id":"0b6c5c1e-4d7a-4d59-9a57-1f0e5b2f9c11","name":"Fotos \"Sommer\" → Server","enabled":true,)"
    R"("left":{"profile_id":null,"path":"/home/ana/Bilder"},"right":{"profile_id":"p-1","path":"/srv/photos"},)"
    R"("mode":"both","delete_extra":true,)"
    R"("options":{"compare_by":"checksum","tolerance_secs":-3,"include_hidden":true,"exclude":["*.tmp",".DS_Store"]},)"
    R"("timetable":{"every":"weekly","weekday":6,"hour":23,"minute":59},)"
    R"("last_run":-5,"last_result":"3 copied, 0 failed","created_at":1700000000})";

// A stored job with only the required members, and a hole where a test puts more.
std::string minimal_job(std::string_view extra = "", std::string_view timetable = R"({"every":"interval","minutes":15})",
                        std::string_view mode = R"("left_to_right")") {
  return fmt::format(R"({{"id":"j1","name":"n","enabled":false,"left":{{"path":"/a"}},"right":{{"profile_id":"p","path":"/b"}},)"
                     R"("mode":{},"timetable":{}{}}})",
                     mode, timetable, extra);
}

}  // namespace

TEST(ScheduledJobRecord, WritesEveryMemberInOrderAndReadsBackByteForByte) {
  const std::string text = write_scheduled_job(full_job());
  EXPECT_EQ(text, kFullJobText);
  auto read = read_scheduled_job(text);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(*read, full_job());
  EXPECT_EQ(write_scheduled_job(*read), text);
}

TEST(ScheduledJobRecord, MissingOptionalMembersTakeTheirDefaults) {
  auto job = read_scheduled_job(minimal_job());
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_FALSE(job->delete_extra);
  EXPECT_EQ(job->options, CompareOptions{});
  EXPECT_EQ(job->options.compare_by, CompareBy::SizeTime);
  EXPECT_EQ(job->options.tolerance_secs, 2);
  EXPECT_FALSE(job->options.include_hidden);
  EXPECT_TRUE(job->options.exclude.empty());
  EXPECT_EQ(job->last_run, std::nullopt);
  EXPECT_EQ(job->last_result, std::nullopt);
  EXPECT_EQ(job->created_at, 0);
  EXPECT_EQ(job->left.profile_id, std::nullopt);
  EXPECT_THAT(write_scheduled_job(*job), HasSubstr(R"("left":{"profile_id":null,"path":"/a"})"));

  auto only_exclude = read_scheduled_job(minimal_job(R"(,"options":{"exclude":["a"]})"));
  ASSERT_TRUE(only_exclude) << only_exclude.error().text();
  EXPECT_EQ(only_exclude->options, (CompareOptions{CompareBy::SizeTime, 2, false, {"a"}}));
}

TEST(ScheduledJobRecord, StrictReadingRefusesBadMembers) {
  struct Case {
    std::string text;
    const char* message;  // a part of the reader's text
  };
  const Case cases[] = {
      {minimal_job(R"(,"options":null)"), "struct CompareOptions"},
      {minimal_job(R"(,"delete_extra":null)"), "bool"},
      {R"({"id":"j","name":"n","left":{"path":"/a"},"right":{"path":"/b"},"mode":"both","timetable":{"every":"daily","hour":1,"minute":2}})",
       "missing field `enabled`"},
      {minimal_job(R"(,"name":"again")"), "duplicate field `name`"},
      {minimal_job("", R"({"every":"interval","minutes":1})", R"("Both")"), "unknown variant `Both`"},
      {minimal_job("", R"({"every":"daily","hour":300,"minute":0})"), "300"},
      {minimal_job("", R"({"every":"weekly","weekday":-1,"hour":0,"minute":0})"), "-1"},
      {minimal_job("", R"({"every":"interval","minutes":1.5})"), "1.5"},
      {minimal_job("", R"({"every":"monthly","minutes":1})"), "unknown variant `monthly`"},
      {minimal_job("", R"({"minutes":1})"), "missing field `every`"},
      {minimal_job("", R"("x")"), "expected internally tagged enum Timetable"},
      {minimal_job("", R"(["daily",1])"), "expected struct variant Timetable::Daily"},
      {minimal_job("", R"({"every":"interval","minutes":"5"})"), "expected u32"},
      {R"({"id":"j","name":"n","enabled":true,"left":"/a","right":{"path":"/b"},"mode":"both","timetable":{"every":"daily","hour":1,"minute":2}})",
       "expected struct Endpoint"},
      {R"([1])", "expected a string"},
      {minimal_job("", R"({"every":"daily","hour":1})"), "missing field `minute`"},
      {minimal_job("", R"({"every":"daily","every":"daily","hour":1,"minute":1})"), "duplicate field `every`"},
      {minimal_job("", R"({"every":"daily","hour":1,"hour":2,"minute":1})"), "duplicate field `hour`"},
      {R"({"id":"j","name":"n","enabled":"yes"})", "expected a boolean"},
      {minimal_job() + " x", "line 1"},
      {R"({"id":"j")", "line 1"},
  };
  for (const auto& c : cases) {
    auto job = read_scheduled_job(c.text);
    ASSERT_FALSE(job) << c.text;
    EXPECT_TRUE(job.error().is(CoreError::Kind::Database));
    EXPECT_THAT(job.error().text(), HasSubstr(c.message)) << c.text;
  }
}

TEST(ScheduledJobRecord, TimetableTagMayStandAnywhere) {
  auto first = read_scheduled_job(minimal_job("", R"({"every":"weekly","weekday":2,"hour":7,"minute":30})"));
  auto last = read_scheduled_job(minimal_job("", R"({"weekday":2,"hour":7,"minute":30,"every":"weekly"})"));
  auto middle = read_scheduled_job(minimal_job("", R"({"hour":7,"every":"weekly","minute":30,"weekday":2})"));
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(last) << last.error().text();
  ASSERT_TRUE(middle) << middle.error().text();
  EXPECT_EQ(first->timetable, Timetable(TimetableWeekly{2, 7, 30}));
  EXPECT_EQ(last->timetable, first->timetable);
  EXPECT_EQ(middle->timetable, first->timetable);
}

TEST(ScheduledJobRecord, TimetableKeepsOutOfRangeValuesAndDropsOtherVariantsMembers) {
  auto daily = read_scheduled_job(minimal_job("", R"({"weekday":3,"every":"daily","hour":25,"minute":0,"x":[1]})"));
  ASSERT_TRUE(daily) << daily.error().text();
  EXPECT_EQ(daily->timetable, Timetable(TimetableDaily{25, 0}));
  EXPECT_THAT(write_scheduled_job(*daily), HasSubstr(R"("timetable":{"every":"daily","hour":25,"minute":0})"));

  auto weekly = read_scheduled_job(minimal_job("", R"({"every":"weekly","weekday":7,"hour":0,"minute":0})"));
  ASSERT_TRUE(weekly) << weekly.error().text();
  EXPECT_EQ(weekly->timetable, Timetable(TimetableWeekly{7, 0, 0}));

  auto interval = read_scheduled_job(minimal_job("", R"({"every":"interval","minutes":4294967295})"));
  ASSERT_TRUE(interval) << interval.error().text();
  EXPECT_EQ(interval->timetable, Timetable(TimetableInterval{4294967295u}));
  EXPECT_FALSE(read_scheduled_job(minimal_job("", R"({"every":"interval","minutes":4294967296})")));
}

TEST(ScheduledJobRecord, EnumObjectFormAndUnknownMembers) {
  auto job = read_scheduled_job(minimal_job(R"(,"future":{"a":[1,2,{"b":null}]},"options":{"compare_by":{"size":null}})",
                                           R"({"every":"interval","minutes":1})", R"({"both":null})"));
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->mode, SyncMode::Both);
  EXPECT_EQ(job->options.compare_by, CompareBy::Size);
  const std::string text = write_scheduled_job(*job);
  EXPECT_THAT(text, HasSubstr(R"("mode":"both")"));
  EXPECT_THAT(text, HasSubstr(R"("compare_by":"size")"));
  EXPECT_EQ(text.find("future"), std::string::npos);
}

TEST(ScheduledJobRecord, PartsReadAloneFromParsedValues) {
  EXPECT_EQ(read_endpoint(Json::parse(R"({"path":"/x"})")), (Endpoint{std::nullopt, "/x"}));
  EXPECT_EQ(read_endpoint(Json::parse(R"({"path":"/x","profile_id":"p"})")), (Endpoint{"p", "/x"}));
  EXPECT_FALSE(read_endpoint(Json::parse(R"({"profile_id":"p"})")));
  EXPECT_EQ(read_sync_mode(Json("right_to_left")), SyncMode::RightToLeft);
  EXPECT_FALSE(read_sync_mode(Json("RIGHT_TO_LEFT")));
  EXPECT_EQ(read_compare_options(Json::object()), CompareOptions{});
  EXPECT_EQ(read_timetable(Json::parse(R"({"minutes":5,"every":"interval"})")), Timetable(TimetableInterval{5}));
  auto job = read_scheduled_job_value(Json::parse(kFullJobText));
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(*job, full_job());
}
