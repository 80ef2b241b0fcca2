// A scheduled job that comes due while the runner runs, against a real OpenSSH server: the run
// queues its transfers in the real engine, they land on the server, and the job records its outcome.

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/engine/connector.hpp"
#include "core/connector/known_hosts.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/ids.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "core/store/schedules.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sync/schedules.hpp"
#include "desktop/sync/sync.hpp"
#include "tests/core/runtime/bounded.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

using namespace jyr_core;
using jyr_transfer_lib::AppState;
namespace schedules = jyr_transfer_lib::schedules;
namespace fsys = std::filesystem;

namespace {

// Joins the runner, a started engine and the server that the environment describes. The server's
// files lie on this computer's disk, so the tests can read the results and TearDown can remove
// them without going through SFTP.
class SshdSchedule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a described server the test fails here; it is not skipped.
    auto e = jyr_test::peer_env("sshd");
    ASSERT_TRUE(e) << e.error();
    env_ = *e;
    state_ = jyr_test::stored_app_state(data_.path(), nullptr);
    ASSERT_TRUE(state_);
    // The real connector, for the engine too.
    state_->engine = engine::Engine::create(std::make_shared<engine::SiteConnector>(state_->connector),
                                            state_->store, std::make_shared<jyr_core::fs::local::LocalFs>());
    // The engine must be running: a scheduled run only queues transfers, and the engine's workers
    // then carry them out.
    ASSERT_TRUE(state_->engine->start());
    app_.host.set_sink([this](std::string_view name, const Json&) {
      if (name != "schedules-changed") return;
      std::lock_guard lk(mu_);
      ++changed_;
      cv_.notify_all();
    });
    app_.app.set_state(state_);
    app_.app.managed().manage(running_);

    Profile p;
    p.id = "site";
    p.name = "Test server";
    p.protocol = Protocol::Sftp;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(std::stoi(env_.at("SSHD_PORT")));
    p.username = env_.at("SSHD_USER");
    p.auth = auth_mode::Password{};
    ASSERT_TRUE(store::save_profile(*state_->store, p, 1));
    // The profile says only that a password is used. The password itself is looked up under
    // "profile:" plus the profile's id, so this key has to match p.id.
    ASSERT_TRUE(state_->secrets->keychain().set("profile:site", env_.at("SSHD_PASSWORD")));
    // The server's key, trusted the way the page does after the first refusal.
    auto first = jyr_transfer_lib::sync::open_endpoint(*state_, Endpoint{"site", "/"});
    // The store is new and knows no host key, so a refusal is expected here. Its error carries the
    // algorithm and the fingerprint, which are stored for this host and port, and a second attempt
    // then has to succeed. An error of another kind ends the set-up.
    if (!first) {
      ASSERT_EQ(first.error().kind(), CoreError::Kind::HostKeyUnknown) << first.error().display();
      ASSERT_TRUE(connector::trust_host_key(*state_->store, "127.0.0.1", p.port, first.error().algorithm(),
                                            first.error().fingerprint(), 0));
      first = jyr_transfer_lib::sync::open_endpoint(*state_, Endpoint{"site", "/"});
      ASSERT_TRUE(first) << first.error().display();
    }
    // The job's folder on the server, made by the server's user.
    remote_ = env_.at("SSHD_ROOT") + "/sched-" + ids::new_uuid_v4();
    // The new UUID in the name keeps each test in a folder of its own, so files of an earlier test
    // cannot change what the run finds to copy.
    ASSERT_TRUE((*first)->ensure_dir(remote_));
    (void)(*first)->close();
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at an ASSERT, and state_ may then still be
    // null.
    if (state_) {
      // The workers have to end before the remote folder is removed, or a transfer could still
      // write into it.
      state_->engine->shutdown();
      (void)state_->engine->wait_workers_ended(std::chrono::seconds(10));
    }
    EXPECT_TRUE(running_->wait_idle(std::chrono::seconds(20)));
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, so a leftover folder does not
    // fail the test.
    fsys::remove_all(remote_, ec);
  }

  bool wait_changed(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return changed_ >= n; });
  }
  // Expects exactly one stored job, so a test that saves a second one cannot use this.
  ScheduledJob stored() {
    auto jobs = store::list_schedules(*state_->store);
    EXPECT_TRUE(jobs && jobs->size() == 1);
    return jobs && !jobs->empty() ? jobs->front() : ScheduledJob{};
  }
  bool wait_engine_idle() {
    return jyr_test::eventually(
        [&] {
          // The answer can be an error as well as a bool; an error counts as not idle, and the
          // polling goes on.
          auto idle = state_->engine->is_idle();
          return idle && *idle;
        },
        std::chrono::seconds(30));
  }

  std::map<std::string, std::string> env_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::ScopedClock scoped_clock_{clock_};
  // Starts from the timings in force and changes the pass interval alone, before a loop can read
  // it.
  runtime::ScopedTimings fast_{[] {
    auto t = runtime::timings();
    t.schedule_pass = std::chrono::milliseconds(20);
    return t;
  }()};
  jyr_test::TempDir data_{"jyr-sched-sshd"};
  jyr_test::TempDir local_{"jyr-sched-local"};
  std::string remote_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<schedules::Running> running_ = std::make_shared<schedules::Running>();
  std::mutex mu_;
  std::condition_variable cv_;
  int changed_ = 0;
  jyr_test::TestApp app_;
};

}  // namespace

TEST_F(SshdSchedule, ADueJobQueuesItsTransfersAndRecordsTheOutcome) {
  jyr_test::write_file(local_ / "index.html", "<h1>hi</h1>");
  // A file inside a folder: the run queues css as one transfer, so three paths make two transfers.
  jyr_test::write_file(local_ / "css/site.css", "body{}");
  // 01:00 in New York; the job runs every day at 02:00 local time.
  clock_->set_time_zone("America/New_York");
  // 1'717'995'600 is 05:00 UTC, and New York in June is at UTC-4. The due time below is 3'600
  // seconds later, 06:00 UTC or 02:00 there.
  clock_->set_wall(std::chrono::sys_seconds{std::chrono::seconds(1'717'995'600)});  // 2024-06-10 01:00 EDT
  ScheduledJob job;
  job.id = "nightly";
  job.name = "Nightly";
  job.enabled = true;
  job.left = {std::nullopt, local_.path().string()};
  job.right = {"site", remote_};
  job.timetable = TimetableDaily{2, 0};
  // Created at 01:00, so the first due time is 02:00 the same day and the job is not overdue when
  // the loop starts.
  job.created_at = 1'717'995'600;
  ASSERT_TRUE(store::save_schedule(*state_->store, job));

  runtime::CancelToken stop;
  auto loop = runtime::spawn("test runner", [&] { schedules::run_loop(app_.app, stop); });
  clock_->set_wall(std::chrono::sys_seconds{std::chrono::seconds(1'717'999'200)});  // 02:00 EDT: due
  ASSERT_TRUE(wait_changed(1));
  auto after = stored();
  EXPECT_EQ(after.last_result, "2 transfer(s) queued");  // the file and the folder
  // The manual clock stands still between calls, so the run records exactly the time that was set.
  EXPECT_EQ(after.last_run, 1'717'999'200);

  // The event tells that the transfers are queued, not that they are done, so the files may be
  // checked only once the engine is idle.
  ASSERT_TRUE(wait_engine_idle());
  auto jobs = engine::list_jobs(*state_->store);
  ASSERT_TRUE(jobs);
  for (const auto& j : *jobs) EXPECT_EQ(j.state, engine::JobState::Completed) << j.remote_path;
  EXPECT_EQ(jyr_test::read_file(fsys::path(remote_) / "index.html"), "<h1>hi</h1>");
  EXPECT_EQ(jyr_test::read_file(fsys::path(remote_) / "css/site.css"), "body{}");

  // A day later the same job finds nothing to do.
  clock_->set_wall(std::chrono::sys_seconds{std::chrono::seconds(1'717'999'200 + 86'400)});
  // The count goes on from the first run, hence 2. For an empty plan, the copies on the server
  // must compare as equal to their sources.
  ASSERT_TRUE(wait_changed(2));
  EXPECT_EQ(stored().last_result, "Already up to date");
  stop.cancel();
  loop.join();
}

TEST_F(SshdSchedule, AServerThatCannotBeReachedFailsTheRun) {
  // A copy of the working site with another id and port, so the port is what makes the connection
  // fail.
  Profile p = *store::get_profile(*state_->store, "site");
  p.id = "down";
  p.port = 1;  // nothing listens there
  ASSERT_TRUE(store::save_profile(*state_->store, p, 1));
  // The password is stored under the new id as well, so that the run does not end on a missing
  // password.
  ASSERT_TRUE(state_->secrets->keychain().set("profile:down", env_.at("SSHD_PASSWORD")));
  ScheduledJob job;
  job.id = "j";
  job.name = "Down";
  job.enabled = true;
  job.left = {std::nullopt, local_.path().string()};
  job.right = {"down", "/x"};
  job.timetable = TimetableInterval{5};
  ASSERT_TRUE(store::save_schedule(*state_->store, job));
  schedules::run_schedule(job, app_.app);
  auto result = stored().last_result.value_or("");
  // rfind with position 0 finds the text only at the very start. The rest of the message is left
  // open and is printed on failure.
  EXPECT_EQ(result.rfind("Failed: connection error: ", 0), 0u) << result;
}
