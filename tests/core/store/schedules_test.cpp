/*
 * Saves scheduled jobs and lists them again to check the order of the list and the handling of
 * rows that cannot be read. Jobs are stored as JSON text next to an id column and are sorted by
 * lower-cased name when listed. The tests write through save_schedule, or through put_row when the
 * stored data must be something save_schedule would not produce.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/sinks.hpp"
#include "core/store/schedules.hpp"
#include "core/store/store.hpp"
#include "tests/core/store/store_fixture.hpp"

using namespace jyr_core;
using jyr_core::store::Connection;
using jyr_core::store::Row;
using jyr_core::store::Store;

namespace {

// Gives a complete job in which only id and name vary, so a test can compare whole jobs with ==.
ScheduledJob job(std::string id, std::string name) {
  ScheduledJob j;
  j.id = std::move(id);
  j.name = std::move(name);
  j.enabled = true;
  j.left = Endpoint{std::nullopt, "/home/ana"};
  j.right = Endpoint{"p-1", "/backup"};
  j.mode = SyncMode::LeftToRight;
  j.timetable = TimetableDaily{3, 0};
  return j;
}

class ScheduleStore : public store_test::StoreFixture {
 protected:
  void save(const ScheduledJob& j) {
    auto saved = store::save_schedule(store(), j);
    ASSERT_TRUE(saved) << saved.error().display();
  }

  // Writes the row without going through save_schedule. The type of data decides how SQLite stores
  // it: std::string as TEXT, store::Blob as BLOB.
  template <class V>
  void put_row(const std::string& id, const V& data) {
    auto done = store().with_conn([&](Connection& c) {
      return c.execute("INSERT OR REPLACE INTO schedules(id, data) VALUES (?1, ?2)", id, data);
    });
    ASSERT_TRUE(done) << done.error().display();
  }

  std::vector<std::string> listed_names() {
    auto jobs = store::list_schedules(store());
    EXPECT_TRUE(jobs) << jobs.error().display();
    std::vector<std::string> names;
    if (jobs)
      for (const auto& j : *jobs) names.push_back(j.name);
    return names;
  }

  int rows() const { return count_rows("schedules"); }
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(ScheduleStore, EmptyTableListsNothing) { EXPECT_EQ(listed_names(), Names{}); }

// "Alpha" and "alpha" share the key "alpha", so their order comes from which was saved first. The
// next test saves them the other way round, which rules out a tie-break by spelling.
TEST_F(ScheduleStore, EqualLowerCasedNamesKeepTheOrderOfFirstSaving) {
  save(job("1", "beta"));
  save(job("2", "Alpha"));
  save(job("3", "alpha"));
  EXPECT_EQ(listed_names(), (Names{"Alpha", "alpha", "beta"}));
}

TEST_F(ScheduleStore, EqualLowerCasedNamesKeepTheOrderOfFirstSavingOtherWayRound) {
  save(job("1", "alpha"));
  save(job("2", "beta"));
  save(job("3", "Alpha"));
  EXPECT_EQ(listed_names(), (Names{"alpha", "Alpha", "beta"}));
}

TEST_F(ScheduleStore, UnicodeNamesSortByTheirLowerCaseCodePoints) {
  for (const char* name : {"Zoë", "Émile", "eve", "", "zed", "école", "Ωmega", "Alpha", "ψ"}) save(job(name, name));
  // é (U+00E9) comes after every ASCII letter; "Émile" sorts as "émile", after "école"; "Ωmega"
  // sorts as "ωmega" (U+03C9), after "ψ" (U+03C8). The empty name is the smallest key.
  EXPECT_EQ(listed_names(), (Names{"", "Alpha", "eve", "zed", "Zoë", "école", "Émile", "ψ", "Ωmega"}));
}

TEST_F(ScheduleStore, SavingAgainReplacesTheRowAndKeepsItsPlace) {
  save(job("a", "same"));
  save(job("b", "Same"));
  // All three names lower-case to "same", so only the place of first saving orders them. Job a
  // must stay ahead of b although it was written last.
  ScheduledJob changed = job("a", "SAME");
  changed.last_run = 1700000000;
  changed.last_result = "done";
  save(changed);
  EXPECT_EQ(rows(), 2);
  auto jobs = store::list_schedules(store());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0], changed);
  EXPECT_EQ((*jobs)[1].id, "b");
}

TEST_F(ScheduleStore, UnreadableRowIsSkippedUntilReplaced) {
  save(job("good", "good"));
  // The JSON is well formed but has no timetable, so parsing the job fails while reading the row
  // succeeds.
  put_row("bad", std::string(R"({"id":"bad","name":"bad","enabled":true,"left":{"path":"/a"},"right":{"path":"/b"},"mode":"both"})"));
  {
    log::ScopedCapture capture;
    EXPECT_EQ(listed_names(), Names{"good"});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "jyr_core::store");
    EXPECT_THAT(records[0].message, ::testing::StartsWith("schedules: skipping unreadable job: missing field `timetable`"));
  }
  EXPECT_EQ(rows(), 2);  // the row stays in the table
  // Saving under the same id overwrites the broken row, after which the job is listed again.
  save(job("bad", "again"));
  EXPECT_EQ(listed_names(), (Names{"again", "good"}));
}

// A wrong column type is an error of the database read and stops the listing, unlike bad JSON,
// which costs only its own row.
TEST_F(ScheduleStore, BlobRowFailsTheWholeListing) {
  save(job("good", "good"));
  put_row("blob", store::Blob{{'{', '}'}});
  auto jobs = store::list_schedules(store());
  ASSERT_FALSE(jobs);
  EXPECT_TRUE(jobs.error().is(CoreError::Kind::Database));
}

TEST_F(ScheduleStore, JsonIdWinsOverTheColumnAndEmptyIdsAreStored) {
  // The id column and the id inside the JSON differ on purpose; the listed job carries the one
  // from the JSON.
  put_row("column-id", write_scheduled_job(job("json-id", "x")));
  save(job("", "empty"));
  auto jobs = store::list_schedules(store());
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "");
  EXPECT_EQ((*jobs)[1].id, "json-id");
}
