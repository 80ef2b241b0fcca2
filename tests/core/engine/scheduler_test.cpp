#include <atomic>
#include <future>
#include <memory>

#include "core/engine/events.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/timings.hpp"
#include "tests/core/engine/engine_fixture.hpp"

namespace engine_test {
namespace {

using namespace jyr_core::engine;

TEST(EngineTimings, DefaultsAreTheSpecifiedValues) {
  jyr_core::runtime::Timings t;
  EXPECT_EQ(t.engine_tick, std::chrono::milliseconds(1000));
  EXPECT_EQ(t.retry_base_delay, std::chrono::milliseconds(2000));
  EXPECT_EQ(t.progress_tick, std::chrono::milliseconds(500));
  EXPECT_EQ(t.pool_idle, std::chrono::milliseconds(20000));
}

TEST(RetryDelay, LiesInTheUpperHalfOfTheDoubledBaseUpTo120Seconds) {
  const std::chrono::milliseconds base(2000);
  struct Range {
    std::uint32_t attempts;
    long lo, hi;
  };
  for (const Range& r : std::vector<Range>{{0, 1, 2}, {1, 1, 2}, {2, 2, 4}, {3, 4, 8}, {6, 32, 64}, {7, 60, 120},
                                           {40, 60, 120}}) {
    for (int i = 0; i < 50; ++i) {
      auto d = retry_delay(r.attempts, base).count();
      EXPECT_GE(d, r.lo) << r.attempts;
      EXPECT_LE(d, r.hi) << r.attempts;
    }
  }
  EXPECT_EQ(retry_delay(3, std::chrono::milliseconds(0)).count(), 1);
}

TEST(LimitHours, ApplyInsideTheWindowOnly) {
  jyr_core::Settings s;
  EXPECT_TRUE(limits_apply(s, 3));
  s.limit_schedule = jyr_core::LimitSchedule{22, 6};
  EXPECT_TRUE(limits_apply(s, 23));
  EXPECT_TRUE(limits_apply(s, 5));
  EXPECT_FALSE(limits_apply(s, 6));
  EXPECT_FALSE(limits_apply(s, 21));
  s.limit_schedule = jyr_core::LimitSchedule{9, 17};
  EXPECT_TRUE(limits_apply(s, 9));
  EXPECT_FALSE(limits_apply(s, 17));
  EXPECT_FALSE(limits_apply(s, 8));
  s.limit_schedule = jyr_core::LimitSchedule{9, 9};
  EXPECT_TRUE(limits_apply(s, 0));
}

TEST(Retryable, TransientKindsOnly) {
  using jyr_core::CoreError;
  EXPECT_TRUE(is_retryable(CoreError::connection("x")));
  EXPECT_TRUE(is_retryable(CoreError::io(jyr_core::IoKind::TimedOut, "x")));
  EXPECT_FALSE(is_retryable(CoreError::io(jyr_core::IoKind::NotFound, "x")));
  EXPECT_FALSE(is_retryable(CoreError::auth("x")));
  EXPECT_FALSE(is_retryable(CoreError::path("x")));
}

TEST(EntryNames, UnsafeAndSeparatorNamesAreRefused) {
  EXPECT_EQ(check_entry_name("..")->display(), "invalid path: unsafe entry name ..");
  EXPECT_EQ(check_entry_name("a\\b")->display(), "invalid path: entry name contains a separator: a\\b");
  EXPECT_TRUE(check_entry_name(std::string("a\0b", 3)));
  EXPECT_FALSE(check_entry_name("ok.txt"));
}

// Lets a held transfer go on when called, and at the latest when the test ends (also on a failed
// assertion), so that no worker waits for ever.
struct LetGo {
  std::promise<void>& p;
  bool done = false;
  void operator()() {
    if (!done) p.set_value();
    done = true;
  }
  ~LetGo() { (*this)(); }
};

class Scheduler : public EngineFixture {
 protected:
  // One job per site at a time, a source file, and transfers on both sites that stall after
  // their first byte, so that admitted jobs stay running.
  void one_stalling_job_per_site() {
    set_settings([](jyr_core::Settings& s) { s.max_per_server = 1; });
    local_->add_file("/l/a", "aaaa");
    site_->add_dir("/r");
    site2_->add_dir("/r");
    site_->stall_transfers_after(1);
    site2_->stall_transfers_after(1);
  }
};

TEST_F(Scheduler, LimitsOfTheSettingsReachTheThrottles) {
  set_settings([](jyr_core::Settings& s) {
    s.upload_limit_kbps = 100;
    s.download_limit_kbps = 0;
  });
  engine_->run_scheduler_round();
  EXPECT_EQ(engine_->upload_throttle()->rate(), 102400u);
  EXPECT_EQ(engine_->download_throttle()->rate(), 0u);
}

TEST_F(Scheduler, BusySiteHoldsItsJobsWhileAnotherSiteRuns) {
  one_stalling_job_per_site();
  auto a = upload("/l/a", "/r/1");
  a.priority = 5;
  auto b = upload("/l/a", "/r/2");
  b.priority = 5;
  auto c = upload("/l/a", "/r/3");
  c.profile_id = "p2";
  auto ja = add(a);
  auto jb = add(b);
  auto jc = add(c);
  ASSERT_TRUE(engine_->start());
  ASSERT_TRUE(reaches(ja.id, JobState::Active));
  ASSERT_TRUE(reaches(jc.id, JobState::Active));
  engine_->run_scheduler_round();
  EXPECT_EQ(job(jb.id).state, JobState::Queued);
}

TEST_F(Scheduler, LongQueueOfABusySiteDoesNotHideAnotherSitesJob) {
  // More queued jobs of the busy site than one page of the admission reads.
  one_stalling_job_per_site();
  std::vector<NewTransfer> busy;
  for (int i = 0; i < 80; ++i) {
    auto t = upload("/l/a", "/r/" + std::to_string(i));
    t.priority = 9;
    busy.push_back(t);
  }
  ASSERT_TRUE(engine_->enqueue(busy));
  auto other = upload("/l/a", "/r/other");
  other.profile_id = "p2";
  auto jo = add(other);
  ASSERT_TRUE(engine_->start());
  ASSERT_TRUE(reaches(jo.id, JobState::Active));
  engine_->run_scheduler_round();
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE profile_id = 'p1' AND state = 'queued'"), 79);
}

// With one slot, the scheduler picks across sites by priority, then by the order of queueing.
TEST_F(Scheduler, OneFreeSlotGoesToTheFirstJobInQueueOrderAcrossSites) {
  struct Case {
    std::int64_t p1_priority, p2_priority;
    bool p2_queued_first;
    const char* admitted;
  };
  const Case cases[] = {
      {1, 2, false, "p2"},  // higher priority wins, though queued later
      {2, 1, true, "p1"},
      {0, 0, false, "p1"},  // same priority: queued first
      {0, 0, true, "p2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p1_priority << "/" << c.p2_priority << "/" << c.p2_queued_first);
    jyr_test::TempDir dir;
    auto opened = jyr_core::store::Store::open(dir.path());
    ASSERT_TRUE(opened);
    auto store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    ASSERT_TRUE(jyr_core::store::save_profile(*store, site_profile("p1", "Site One"), 1));
    ASSERT_TRUE(jyr_core::store::save_profile(*store, site_profile("p2", "Site Two"), 1));
    auto settings = jyr_core::Settings::defaults();
    settings.max_concurrent = 1;
    ASSERT_TRUE(jyr_core::store::save_settings(*store, settings));
    auto local = std::make_shared<jyr_test::MemoryFs>();
    auto one = std::make_shared<jyr_test::MemoryFs>();
    auto two = std::make_shared<jyr_test::MemoryFs>();
    local->add_file("/l/a", "aaaa");
    for (auto& fs : {one, two}) {
      fs->add_dir("/r");
      fs->stall_transfers_after(1);
    }
    auto connector = std::make_shared<jyr_test::LocalSiteConnector>();
    connector->set_site("p1", one);
    connector->set_site("p2", two);
    auto engine = Engine::create(connector, store, local);
    auto a = upload("/l/a", "/r/1");
    a.priority = c.p1_priority;
    auto b = upload("/l/a", "/r/2");
    b.profile_id = "p2";
    b.priority = c.p2_priority;
    auto added = c.p2_queued_first ? engine->enqueue({b, a}) : engine->enqueue({a, b});
    ASSERT_TRUE(added);
    engine->run_scheduler_round();
    EXPECT_TRUE(eventually([&] {
      auto active = store->with_conn([](jyr_core::store::Connection& conn) {
        return conn.prepare("SELECT profile_id FROM transfer_jobs WHERE state = 'active'")
            ->query_optional([](jyr_core::store::Row& r) { return r.get<std::string>(0); });
      });
      return active && *active && **active == c.admitted;
    }));
    EXPECT_EQ(engine->running_count(), 1u);
    engine->shutdown();
    EXPECT_TRUE(engine->wait_workers_ended(std::chrono::seconds(10)));
  }
}

TEST_F(Scheduler, DueRetryIsQueuedAgain) {
  auto j = add(upload("/l/a", "/r/1"));
  ASSERT_TRUE(store_->with_conn([&](jyr_core::store::Connection& c) {
    return c.execute("UPDATE transfer_jobs SET state = 'retry_wait', next_attempt_at = NULL WHERE id = ?1", j.id);
  }));
  auto later = add(upload("/l/a", "/r/2"));
  ASSERT_TRUE(store_->with_conn([&](jyr_core::store::Connection& c) {
    return c.execute("UPDATE transfer_jobs SET state = 'retry_wait', next_attempt_at = ?2 WHERE id = ?1", later.id,
                     now_secs() + 3600);
  }));
  auto events = engine_->subscribe();
  engine_->run_scheduler_round();
  std::vector<std::string> queued;
  for (;;) {
    auto got = events.try_recv();
    auto* ev = std::get_if<EngineEvent>(&got);
    if (!ev) break;
    if (auto* u = std::get_if<event::JobUpdated>(ev); u && u->job.state == JobState::Queued) queued.push_back(u->job.id);
  }
  EXPECT_EQ(queued, std::vector<std::string>{j.id});
  EXPECT_EQ(job(later.id).state, JobState::RetryWait);
}

TEST_F(Scheduler, HistoryIsPrunedEvery500thRow) {
  auto settings = jyr_core::Settings::defaults();
  TransferJob j = new_job(settings, upload("/l/a", "/r/1"), nullptr);
  j.state = JobState::Completed;
  // The next row gets id 20500: every row up to id 500 goes.
  ASSERT_TRUE(store_->with_conn([](jyr_core::store::Connection& c) -> jyr_core::Result<void> {
    for (int id : {1, 500, 501})
      if (auto r = c.execute("INSERT INTO history(id, finished_at, direction, site, source, destination, bytes, "
                             "seconds, result) VALUES (?1, 0, 'upload', 's', 'a', 'b', 0, 0, 'completed')",
                             id);
          !r)
        return jyr_core::fail(r.error());
    if (auto r = c.execute("UPDATE sqlite_sequence SET seq = 20499 WHERE name = 'history'"); !r)
      return jyr_core::fail(r.error());
    return {};
  }));
  engine_->record_history(j, std::chrono::steady_clock::now());
  EXPECT_EQ(count("SELECT count(*) FROM history"), 2);
  EXPECT_EQ(count("SELECT min(id) FROM history"), 501);
  EXPECT_EQ(count("SELECT count(*) FROM history WHERE site = 'Site One' AND result = 'completed'"), 1);
}


// With 8,000 small downloads queued, every round was woken by a job's end and only the first of
// them looked for due retries (before this one was due): the retry waited behind the whole queue.
// A worker whose job ends runs the next admission itself and keeps the next job of its own site
// on its thread; the job it takes must still be the first in queue order, within the limits.
TEST_F(Scheduler, AWorkerThatEndsAdmitsInQueueOrderAcrossSitesWithinTheLimits) {
  auto timings = fast_timings();
  timings.engine_tick = std::chrono::hours(1);  // only wake-ups and workers start rounds
  jyr_core::runtime::ScopedTimings woken_only(timings);
  set_settings([](jyr_core::Settings& s) { s.max_concurrent = 1; });
  local_->add_file("/l/a", "aaaa");
  site_->add_dir("/r");
  site2_->add_dir("/r");
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  auto first_running = std::make_shared<std::atomic<bool>>(false);
  // The uploads and renames of both sites in the order they began.
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<std::string>>();
  auto watch = [mu, seen](const jyr_test::MemoryFs::Call& c) {
    if (c.op != jyr_test::MemoryFs::Op::Upload && c.op != jyr_test::MemoryFs::Op::Rename) return;
    std::lock_guard lk(*mu);
    seen->push_back(c.text().substr(0, c.text().find(".jyrpart")));
  };
  site_->before_call([first_running, gone, watch](const jyr_test::MemoryFs::Call& c) {
    watch(c);
    if (c.op != jyr_test::MemoryFs::Op::Upload || c.path != "/r/first.jyrpart") return;
    *first_running = true;
    gone.wait();
  });
  site2_->before_call(watch);
  LetGo let_go{go};

  ASSERT_TRUE(engine_->start());
  auto first = add(upload("/l/a", "/r/first"));
  ASSERT_TRUE(eventually([&] { return first_running->load(); }));
  // Queued behind it: two more of its site, then one of the other site with a higher priority,
  // then one more of its site.
  auto same1 = add(upload("/l/a", "/r/same1"));
  auto same2 = add(upload("/l/a", "/r/same2"));
  auto other = upload("/l/a", "/r/other");
  other.profile_id = "p2";
  other.priority = 5;
  auto urgent = add(other);
  auto same3 = add(upload("/l/a", "/r/same3"));
  let_go();
  for (const auto* j : {&first, &same1, &same2, &urgent, &same3}) ASSERT_TRUE(reaches(j->id, JobState::Completed));
  // In queue order, and each upload began only after the job before it reached its rename.
  std::vector<std::string> expected;
  for (const char* name : {"first", "other", "same1", "same2", "same3"}) {
    expected.push_back(fmt::format("upload /r/{}", name));
    expected.push_back(fmt::format("rename /r/{}", name));
  }
  {
    std::lock_guard lk(*mu);
    EXPECT_EQ(*seen, expected);
  }
  // Each site's jobs ran on the one connection it opened first.
  EXPECT_EQ(connector_->connects(), 2);
}

TEST_F(Scheduler, ARetryThatComesDueIsQueuedByTheNextRoundWhateverWokeIt) {
  auto timings = fast_timings();
  timings.engine_tick = std::chrono::hours(1);  // only wake-ups start rounds
  jyr_core::runtime::ScopedTimings woken_only(timings);
  auto clock = std::make_shared<jyr_core::runtime::ManualClock>();
  jyr_core::runtime::ScopedClock manual(clock);
  set_settings([](jyr_core::Settings& s) { s.max_concurrent = 1; });
  local_->add_file("/l/a", "aaaa");
  site_->add_dir("/r");
  site_->fail_on(jyr_test::MemoryFs::Op::Upload, "/r/urgent.jyrpart", jyr_core::CoreError::connection("dropped"), 1);
  // The upload of "low" holds its slot until the test lets it go.
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  auto low_running = std::make_shared<std::atomic<bool>>(false);
  site_->before_call([low_running, gone](const jyr_test::MemoryFs::Call& c) {
    if (c.op != jyr_test::MemoryFs::Op::Upload || c.path != "/r/low.jyrpart") return;
    *low_running = true;
    gone.wait();
  });
  LetGo let_go{go};

  ASSERT_TRUE(engine_->start());
  NewTransfer urgent = upload("/l/a", "/r/urgent");
  urgent.priority = 10;
  auto u = add(urgent);
  ASSERT_TRUE(reaches(u.id, JobState::RetryWait));
  auto events = engine_->subscribe();
  auto low = add(upload("/l/a", "/r/low"));
  ASSERT_TRUE(eventually([&] { return low_running->load(); }));

  clock->advance(std::chrono::minutes(5));  // the retry is due; no timed round comes
  auto later = add(upload("/l/a", "/r/later"));  // the enqueue wakes a round
  ASSERT_TRUE(reaches(u.id, JobState::Queued)) << jyr_core::engine::job_state_text(job(u.id).state);
  let_go();
  ASSERT_TRUE(reaches(u.id, JobState::Completed)) << jyr_core::engine::job_state_text(job(u.id).state);
  ASSERT_TRUE(reaches(low.id, JobState::Completed));
  ASSERT_TRUE(reaches(later.id, JobState::Completed));
  std::vector<std::string> started;
  for (;;) {
    auto got = events.try_recv();
    auto* ev = std::get_if<EngineEvent>(&got);
    if (!ev) break;
    if (auto* up = std::get_if<event::JobUpdated>(ev); up && up->job.state == JobState::Preparing)
      started.push_back(up->job.id);
  }
  // The due retry goes ahead of the job of lower priority that was queued before it came due.
  EXPECT_EQ(started, (std::vector<std::string>{low.id, u.id, later.id}));
}

}  // namespace
}  // namespace engine_test
