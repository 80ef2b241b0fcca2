// The scheduled job commands and the runner on this computer's disk: what is stored, what a run
// records, and when the loop starts a job.

#include <date/date.h>
#include <date/tz.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/records/schedule_json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/schedules.hpp"
#include "desktop/sync/schedule_commands.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sync/schedules.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

using namespace jyr_core;
using jyr_transfer_lib::AppState;
namespace schedules = jyr_transfer_lib::schedules;
namespace fsys = std::filesystem;

namespace {

// Counts the "schedules-changed" events the page would get.
struct Events {
  // Guards changed: the sink adds to it on whichever thread sends the event, while the test thread
  // reads it or waits on it.
  std::mutex mu;
  std::condition_variable cv;
  int changed = 0;

  void take(std::string_view name, const Json& payload) {
    if (name != "schedules-changed") return;
    EXPECT_TRUE(payload.is_null());
    std::lock_guard lk(mu);
    ++changed;
    cv.notify_all();
  }
  // Waits for a total since the fixture was made, as changed is never reset: once one run has been
  // awaited, the next needs n = 2. It returns true at n or more, so a test that must rule out an
  // extra run also checks count().
  bool wait_for(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return changed >= n; });
  }
  int count() {
    std::lock_guard lk(mu);
    return changed;
  }
};

// Each test gets its own store, folders, clock and running set. The clock override is declared
// before the store and the app, so it is in place before them and removed after them. app_ comes
// last and is destroyed first, while the events_ its sink writes to still exists.
class Schedules : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = jyr_test::stored_app_state(data_.path());
    ASSERT_TRUE(state_);
    app_.host.set_sink([this](std::string_view name, const Json& payload) { events_.take(name, payload); });
    app_.app.set_state(state_);
    // The app and the test share this one set, so an id the test inserts looks to the runner like
    // a run under way.
    app_.app.managed().manage(running_);
    jyr_transfer_lib::commands::register_schedule_commands(app_.app);
    // Daily and weekly times are local times, and set_wall converts from this same zone; change
    // one and the other must follow.
    clock_->set_time_zone("Europe/Berlin");
  }
  // Runs started by a command or a pass go on in the background and use members that are destroyed
  // next, so the test must not end before they do.
  void TearDown() override { EXPECT_TRUE(running_->wait_idle(std::chrono::seconds(20))); }

  jyr_test::CommandAnswer call(const std::string& name, Json args = Json::object()) {
    return jyr_test::call_command(app_.app, name, std::move(args));
  }

  // A job between two folders of this computer (only the runner takes those).
  ScheduledJob local_job(std::string id, std::string name = "Local") {
    // The job is returned, not stored. It has no last run and keeps the default created_at, so a
    // pass takes it as due at once unless the test changes that. Both folders exist and are empty,
    // so a run finds nothing to do.
    ScheduledJob j;
    j.id = std::move(id);
    j.name = std::move(name);
    j.enabled = true;
    j.left = {std::nullopt, (dir_ / "left").string()};
    j.right = {std::nullopt, (dir_ / "right").string()};
    j.timetable = TimetableInterval{5};
    fsys::create_directories(dir_ / "left");
    fsys::create_directories(dir_ / "right");
    return j;
  }
  // Reads the rows anew on each call, so a test sees what a run wrote and not its own copy of the
  // job.
  ScheduledJob stored(const std::string& id) {
    auto jobs = store::list_schedules(*state_->store);
    EXPECT_TRUE(jobs);
    for (auto& j : *jobs)
      if (j.id == id) return j;
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  void set_wall(const std::string& local_text) {  // "2024-06-10 01:00" in Berlin
    std::istringstream in(local_text);
    date::local_seconds t;
    in >> date::parse("%F %R", t);
    // In June Berlin is at UTC+2, so "2024-06-10 01:00" becomes 23:00 UTC on 9 June. A local time
    // that a clock change skips or repeats would make make_zoned throw.
    clock_->set_wall(date::make_zoned("Europe/Berlin", t).get_sys_time());
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock scoped_clock_{clock_};
  jyr_test::TempDir data_{"jyr-sched-data"};
  jyr_test::TempDir dir_{"jyr-sched-files"};
  std::shared_ptr<AppState> state_;
  std::shared_ptr<schedules::Running> running_ = std::make_shared<schedules::Running>();
  Events events_;
  jyr_test::TestApp app_;
};

Json job_json(Json over = Json::object()) {
  Json j = {{"id", ""},
            {"name", "Nightly"},
            {"enabled", true},
            {"left", {{"profile_id", "site"}, {"path", "/srv"}}},
            {"right", {{"profile_id", nullptr}, {"path", "/home/ann"}}},
            {"mode", "left_to_right"},
            {"timetable", {{"every", "daily"}, {"hour", 2}, {"minute", 0}}}};
  // An override replaces the whole value of its top-level key and does not merge: {"left":
  // {"path": "/a"}} leaves left without a profile_id.
  for (auto& [k, v] : over.items()) j[k] = v;
  return j;
}

}  // namespace

// ---- the commands ----

TEST_F(Schedules, AJobBetweenTwoFoldersOfThisComputerIsNeverStored) {
  // The new left has no profile_id and right has a null one. Both count as this computer, so
  // neither side names a site.
  auto r = call("schedule_save", {{"job", job_json({{"left", {{"path", "/a"}}}})}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  EXPECT_EQ(r.value["message"], "invalid input: pick a site on at least one side");
  EXPECT_TRUE(call("schedules_list").value.empty());
}

TEST_F(Schedules, SavingWithAnEmptyIdTwiceGivesTwoJobsWithNewIdsAndTheTime) {
  auto a = call("schedule_save", {{"job", job_json()}});
  auto b = call("schedule_save", {{"job", job_json()}});
  ASSERT_TRUE(a.ok && b.ok) << a.text << b.text;
  EXPECT_EQ(a.value["id"].get<std::string>().size(), 36u);
  EXPECT_NE(a.value["id"], b.value["id"]);
  // Nothing has moved the manual clock yet, so this is its starting wall time.
  EXPECT_EQ(a.value["created_at"], 1'700'000'000 - 0);
  EXPECT_EQ(call("schedules_list").value.size(), 2u);
}

TEST_F(Schedules, AJobWithAnIdKeepsItAndItsTimeAndReadsWithTheDefaultOptions) {
  // With an id given, created_at is not stamped from the clock: the job sent none and is stored
  // with 0. The answer is compared as text, so the order of the keys counts too.
  auto r = call("schedule_save", {{"job", job_json({{"id", "mine"}})}});
  ASSERT_TRUE(r.ok) << r.text;
  // Written back in full: every key in its order, the defaults filled in.
  EXPECT_EQ(r.text,
            R"({"id":"mine","name":"Nightly","enabled":true,"left":{"profile_id":"site","path":"/srv"},)"
            R"("right":{"profile_id":null,"path":"/home/ann"},"mode":"left_to_right","delete_extra":false,)"
            R"("options":{"compare_by":"size_time","tolerance_secs":2,"include_hidden":false,"exclude":[]},)"
            R"("timetable":{"every":"daily","hour":2,"minute":0},"last_run":null,"last_result":null,"created_at":0})");
  EXPECT_EQ(call("schedules_list").text, "[" + r.text + "]");
}

TEST_F(Schedules, AnUnknownTimetableIsRefusedNamingTheThreeKinds) {
  auto r = call("schedule_save", {{"job", job_json({{"timetable", {{"every", "monthly"}, {"day", 1}}}})}});
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.text.find("`interval`, `daily`, `weekly`"), std::string::npos) << r.text;
}

TEST_F(Schedules, ListingSortsByNameAndLeavesOutAnUnreadableRow) {
  ASSERT_TRUE(call("schedule_save", {{"job", job_json({{"id", "1"}, {"name", "beta"}})}}).ok);
  ASSERT_TRUE(call("schedule_save", {{"job", job_json({{"id", "2"}, {"name", "Alpha"}})}}).ok);
  // Raw SQL puts in a row that parses as JSON but holds an id alone, without the other fields of a
  // job. One such row must not cost the user the rest of the list.
  ASSERT_TRUE(state_->store->with_conn([](store::Connection& c) {
    return c.execute("INSERT INTO schedules(id, data) VALUES ('3', '{\"id\":\"3\"}')");
  }));
  auto list = call("schedules_list").value;
  ASSERT_EQ(list.size(), 2u);
  // The ids and the order of saving would both put beta first, so it is the sort by name that
  // gives this order.
  EXPECT_EQ(list[0]["name"], "Alpha");
  EXPECT_EQ(list[1]["name"], "beta");
}

TEST_F(Schedules, DeletingAnUnknownIdIsNoErrorAndRunningOneIsNotFound) {
  auto d = call("schedule_delete", {{"id", "nope"}});
  EXPECT_TRUE(d.ok);
  EXPECT_TRUE(d.value.is_null());
  auto r = call("schedule_run_now", {{"id", "nope"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PATH_NOT_FOUND");
  EXPECT_EQ(r.value["message"], "not found: scheduled job");
}

// ---- one run ----

TEST_F(Schedules, ADisabledJobRunsByHandAndRecordsNothingToDo) {
  auto job = local_job("j1");
  job.enabled = false;
  // Stored directly, since schedule_save refuses a job without a site on either side. The enabled
  // flag holds back passes, not a start by hand.
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  clock_->advance(std::chrono::seconds(42));
  auto r = call("schedule_run_now", {{"id", "j1"}});
  ASSERT_TRUE(r.ok) << r.text;
  // An ok from the command does not mean the run is over. The run stores its result before it
  // sends the event, so the row can be read after this wait.
  ASSERT_TRUE(events_.wait_for(1));
  auto after = stored("j1");
  EXPECT_EQ(after.last_result, "Already up to date");
  EXPECT_EQ(after.last_run, 1'700'000'042);
}

TEST_F(Schedules, ARunThatCannotOpenASideRecordsTheFailure) {
  auto job = local_job("j1");
  // No profile has this id, so the run fails on opening the right side. It still counts as a run:
  // the result is stored and one event goes out.
  job.right.profile_id = "gone";
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  schedules::run_schedule(job, app_.app);
  EXPECT_EQ(stored("j1").last_result, "Failed: not found: profile gone");
  // run_schedule returns when the run is over, so the count is exact here without a wait.
  EXPECT_EQ(events_.count(), 1);
}

TEST_F(Schedules, ACopyBetweenTwoFoldersOfThisComputerFailsAsAWhole) {
  auto job = local_job("j1");
  // One file to copy is what brings on the refusal; with both folders empty the same job ends as
  // "Already up to date".
  jyr_test::write_file(dir_ / "left/a.txt", "a");
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  schedules::run_schedule(job, app_.app);
  EXPECT_EQ(stored("j1").last_result, "Failed: invalid input: sync between two folders on this computer is not supported");
  EXPECT_FALSE(fsys::exists(dir_ / "right/a.txt"));
}

TEST_F(Schedules, AMissingLeftFolderFailsTheRun) {
  auto job = local_job("j1");
  job.left.path = (dir_ / "missing").string();
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  schedules::run_schedule(job, app_.app);
  EXPECT_EQ(stored("j1").last_result, "Failed: not found: folder " + job.left.path);
}

TEST_F(Schedules, ARunKeepsEditsMadeMeanwhileAndStoresNothingForADeletedJob) {
  auto job = local_job("j1", "Old name");
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  // The run below gets the older job while the store holds this newer one. It may write only its
  // last run and result into the stored row; saving its own copy would bring back the old name and
  // timetable.
  auto renamed = job;
  renamed.name = "New name";
  renamed.timetable = TimetableDaily{3, 0};
  ASSERT_TRUE(store::save_schedule(*state_->store, renamed));
  schedules::run_schedule(job, app_.app);  // the copy the run was started with
  auto after = stored("j1");
  EXPECT_EQ(after.name, "New name");
  EXPECT_EQ(after.timetable, Timetable(TimetableDaily{3, 0}));
  EXPECT_EQ(after.last_result, "Already up to date");

  // Storing the result must update a row that exists and never insert one, or a run that ends
  // after the deletion would bring the job back.
  ASSERT_TRUE(store::delete_schedule(*state_->store, "j1"));
  schedules::run_schedule(job, app_.app);
  EXPECT_TRUE(store::list_schedules(*state_->store)->empty());
  EXPECT_EQ(events_.count(), 2);  // the event is sent all the same
}

TEST_F(Schedules, AJobAlreadyRunningIsNotStartedTwice) {
  auto job = local_job("j1");
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  // Stands in for a run under way: insert succeeds only because the id is not in the set yet.
  ASSERT_TRUE(running_->insert("j1"));
  schedules::run_schedule(job, app_.app);
  EXPECT_EQ(events_.count(), 0);
  EXPECT_FALSE(stored("j1").last_run);
  // Without this, wait_idle in TearDown would wait its full 20 seconds and fail the test.
  running_->remove("j1");
}

TEST_F(Schedules, AStartFromAPassThatReadTheJobBeforeItsLastRunEndsQuietly) {
  // The pass saw the job due (never run); a run then stored its last run before this one started.
  auto stale = local_job("j1");
  auto ran = stale;
  // Dividing by one second turns the duration since the epoch into the plain count of seconds that
  // last_run holds.
  ran.last_run = clock_->wall_now().time_since_epoch() / std::chrono::seconds(1);
  ran.last_result = "3 transfer(s) queued";
  ASSERT_TRUE(store::save_schedule(*state_->store, ran));
  // The true marks a start from a pass. Such a run goes by the stored last run, not by the copy it
  // was handed, so it leaves the row as it is and sends no event.
  schedules::run_schedule(stale, app_.app, true);
  EXPECT_EQ(stored("j1"), ran);
  EXPECT_EQ(events_.count(), 0);
  // By hand it runs all the same.
  schedules::run_schedule(stale, app_.app);
  EXPECT_EQ(stored("j1").last_result, "Already up to date");
}

TEST(ScheduleOutcome, TheTextNamesQueuedDeletedAndTheFirstProblem) {
  EXPECT_EQ(schedules::outcome_text(true, 0, 0, {}), "Already up to date");
  EXPECT_EQ(schedules::outcome_text(false, 3, 0, {}), "3 transfer(s) queued");
  // The queued count is named even at 0, while deletions and problems appear only when there are
  // some.
  EXPECT_EQ(schedules::outcome_text(false, 0, 2, {}), "0 transfer(s) queued, 2 deleted");
  // Both problems are counted, but only the text of the first is shown.
  EXPECT_EQ(schedules::outcome_text(false, 3, 1, {"/a: x", "/b: y"}), "3 transfer(s) queued, 1 deleted, 2 problem(s): /a: x");
}

// ---- the loop ----

TEST_F(Schedules, APassStartsOnlyEnabledJobsThatAreDue) {
  set_wall("2024-06-10 01:00");
  auto daily = local_job("daily");
  daily.timetable = TimetableDaily{2, 0};
  // Created at 01:00 with no last run, the job first comes due at 02:00 the same day; with
  // created_at left at 0 it would be due at once.
  daily.created_at = clock_->wall_now().time_since_epoch() / std::chrono::seconds(1);
  auto disabled = local_job("off");
  disabled.enabled = false;  // created at 0: long due
  auto never_ran = local_job("epoch");  // created at 0 with no last run: due at once
  never_ran.timetable = TimetableWeekly{6, 3, 0};
  for (auto& j : {daily, disabled, never_ran}) ASSERT_TRUE(store::save_schedule(*state_->store, j));

  schedules::run_pass(app_.app);
  // A pass starts its runs in the background. The event shows that a result is stored, and the
  // wait for idle below that the run has also left the running set.
  ASSERT_TRUE(events_.wait_for(1));
  ASSERT_TRUE(running_->wait_idle(std::chrono::seconds(20)));
  EXPECT_TRUE(stored("epoch").last_run);
  EXPECT_FALSE(stored("daily").last_run);
  EXPECT_FALSE(stored("off").last_run);

  // One minute early: this pass must start nothing, and the next one, at 02:00 sharp, must start
  // the daily job.
  set_wall("2024-06-10 01:59");
  schedules::run_pass(app_.app);
  set_wall("2024-06-10 02:00");
  schedules::run_pass(app_.app);
  ASSERT_TRUE(events_.wait_for(2));
  ASSERT_TRUE(running_->wait_idle(std::chrono::seconds(20)));
  EXPECT_EQ(stored("daily").last_run, clock_->wall_now().time_since_epoch() / std::chrono::seconds(1));
  EXPECT_FALSE(stored("off").last_run);
  // One event for epoch and one for daily over three passes; epoch, which ran at 01:00, is not
  // started again.
  EXPECT_EQ(events_.count(), 2);
}

TEST_F(Schedules, TheLoopStartsAJobThatComesDueWhileItRuns) {
  // Must be in place before the loop starts. With 20 ms between passes, the change of the clock is
  // noticed well within the wait for the event.
  runtime::ScopedTimings fast([] {
    auto t = runtime::timings();
    t.schedule_pass = std::chrono::milliseconds(20);
    return t;
  }());
  set_wall("2024-06-10 01:00");
  auto job = local_job("daily", "Night");
  job.timetable = TimetableDaily{2, 0};
  job.created_at = clock_->wall_now().time_since_epoch() / std::chrono::seconds(1);
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  runtime::CancelToken stop;
  auto loop = runtime::spawn("test runner", [&] { schedules::run_loop(app_.app, stop); });
  set_wall("2024-06-10 02:00");
  // An ASSERT would leave the test on failure before the loop is cancelled and joined, while the
  // loop still uses stop and app_ by reference.
  EXPECT_TRUE(events_.wait_for(1));
  stop.cancel();
  loop.join();
  EXPECT_EQ(stored("daily").last_result, "Already up to date");
}
