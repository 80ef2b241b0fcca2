/*
 * Runs transfers through the engine and checks what they leave behind: the stored job, the files
 * at both ends and the history row. A typical test plants files, faults or stalls, calls start(),
 * queues a job and waits for a stored state. Tests of requeueing, versioned writes and the
 * connection pool leave the scheduler off and call the engine directly, so nothing else moves
 * their jobs. Hooks on the in-memory file systems run on engine threads, so tests guard what they
 * share with them or change it only at points where the job is held still.
 */
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/engine/events.hpp"
#include "core/runtime/clock.hpp"
#include "tests/core/engine/engine_fixture.hpp"

namespace engine_test {
namespace {

using namespace jyr_core::engine;
using jyr_core::ConflictPolicy;
using jyr_core::CoreError;
using jyr_core::Json;

// Adds an 11-byte source file and the folder /r to the fixture. Starting is left to each test,
// because faults have to be in place before the scheduler picks a job up.
class EngineRun : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    local_->add_file("/l/a.txt", "hello world");
    site_->add_dir("/r");
  }
  void start() { ASSERT_TRUE(engine_->start()); }
  // Puts the whole history table into one string, rows in id order as result:bytes:error joined by
  // '|', with '-' for no error. One finished upload of "hello world" gives "completed:11:-". The
  // outer coalesce is needed because group_concat over no rows is NULL, which could not be read as
  // a string.
  std::string history_results() {
    return *store_->with_conn([](jyr_core::store::Connection& c) {
      return c.prepare("SELECT coalesce(group_concat(result || ':' || bytes || ':' || coalesce(error, '-'), '|'), '') "
                       "FROM (SELECT * FROM history ORDER BY id)")
          ->query_row([](jyr_core::store::Row& r) { return r.get<std::string>(0); });
    });
  }
};

TEST_F(EngineRun, UploadRunsToCompletedWithHistoryRow) {
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/a.txt"), "hello world");
  // The data travels under the .jyrpart name, and nothing may be left there once the job is done.
  EXPECT_FALSE(site_->exists("/r/a.txt.jyrpart"));
  auto done = job(j.id);
  EXPECT_EQ(done.bytes_done, 11u);
  EXPECT_TRUE(done.started_at && done.finished_at);
  // The history row is waited for on its own, so the test does not depend on it being there the
  // moment the job reads as completed.
  ASSERT_TRUE(eventually([&] { return history_results() == "completed:11:-"; })) << history_results();
}

TEST_F(EngineRun, FilesOfEverySizeArriveWholeAndASourceLargerThanItsSizeNeverCompletes) {
  // Small files are copied by the job's own thread through memory, larger ones through the pipe
  // between two threads: both sides of the bound, and the empty file.
  const std::size_t sizes[] = {0, 1, 262'144, 262'145, 1'500'000};
  start();
  for (std::size_t size : sizes) {
    std::string data(size, '\0');
    // The pattern repeats every 23 bytes. As 23 divides no power of two, blocks of such a size
    // that were swapped or sent twice would change the content and be noticed.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
    const std::string name = "/l/s" + std::to_string(size) + ".bin";
    local_->add_file(name, data);
    // substr(2) cuts off the "/l", so "/l/s1.bin" becomes "/r/s1.bin" on the site.
    auto up = add(upload(name, "/r" + name.substr(2)));
    ASSERT_TRUE(reaches(up.id, JobState::Completed)) << size;
    EXPECT_EQ(site_->content("/r" + name.substr(2)), data) << size;
    auto down = add(download("/r" + name.substr(2), name + ".back"));
    ASSERT_TRUE(reaches(down.id, JobState::Completed)) << size;
    EXPECT_EQ(local_->content(name + ".back"), data) << size;
  }
  // A source that holds more than it said when it was looked at (it grew meanwhile), small and
  // large: the job fails and nothing reaches the destination.
  for (std::size_t size : {std::size_t{5000}, std::size_t{3'000'000}}) {
    const std::string name = "/l/grew" + std::to_string(size) + ".bin";
    local_->add_file(name, std::string(size, 'g'));
    // The file system now claims 10 bytes for a file that holds 5,000 or 3,000,000, one on each
    // side of the bound between the two ways of copying. The error quotes the claimed size.
    local_->report_size(name, 10);
    auto j = add(upload(name, "/r" + name.substr(2)));
    ASSERT_TRUE(reaches(j.id, JobState::Failed)) << size;
    EXPECT_EQ(job(j.id).error, fmt::format("protocol error: {} grew past its 10 bytes while it was sent", name)) << size;
    EXPECT_FALSE(site_->exists("/r" + name.substr(2))) << size;
  }
}

// The rename of a finished download is made durable (its folder synced) before the job is
// written completed; a folder that cannot be synced fails the job with the file in place.
TEST_F(EngineRun, ADownloadsFolderIsSyncedAfterItsRenameAndBeforeItsJobCompletes) {
  site_->add_file("/r/d.bin", "data");
  local_->add_dir("/l/in");
  // Guards seen and job_id, which the hook uses on an engine thread while the test uses them on
  // its own.
  std::mutex mu;
  std::vector<std::string> seen;  // the job's state at each sync of its folder
  std::string job_id;
  local_->before_call([&](const jyr_test::MemoryFs::Call& call) {
    if (call.op != jyr_test::MemoryFs::Op::SyncFolder) return;
    std::lock_guard lk(mu);
    // Takes the job's state and the content under the final name at the moment of the sync.
    // "active data" therefore proves both halves of the order: the rename has happened and the job
    // is not yet completed. "?" stands for a job that could not be loaded and "-" for a file that
    // is not there.
    auto j = load_job(*store_, job_id);
    seen.push_back(std::string(j ? job_state_text(j->state) : "?") + " " + local_->content("/l/in/d.bin").value_or("-"));
  });
  start();
  {
    // Held across add(), because a worker may reach the sync before the id has been assigned; the
    // hook then waits here for it.
    std::lock_guard lk(mu);
    job_id = add(download("/r/d.bin", "/l/in/d.bin")).id;
  }
  ASSERT_TRUE(reaches(job_id, JobState::Completed));
  {
    std::lock_guard lk(mu);
    // Exactly one entry, so a second sync of the folder for the same download would fail the test
    // as well.
    EXPECT_EQ(seen, std::vector<std::string>{"active data"});
  }
  std::vector<std::string> tail;
  for (const auto& t : local_->call_texts())
    if (t.rfind("rename ", 0) == 0 || t.rfind("sync_folder ", 0) == 0) tail.push_back(t);
  EXPECT_EQ(tail, (std::vector<std::string>{"rename /l/in/d.bin.jyrpart /l/in/d.bin", "sync_folder /l/in"}));

  // From here the sync of /l/in reports an I/O error, while the rename before it still works.
  local_->fail_on(jyr_test::MemoryFs::Op::SyncFolder, "/l/in", CoreError::from_errno(EIO));
  // With a single attempt the first error is final. It has to be saved before the next job is
  // added, since a job takes its max_attempts from the settings when it is made.
  set_settings([](jyr_core::Settings& s) { s.max_attempts = 1; });
  {
    std::lock_guard lk(mu);
    job_id = add(download("/r/d.bin", "/l/in/e.bin")).id;
  }
  ASSERT_TRUE(reaches(job_id, JobState::Failed));
  EXPECT_EQ(local_->content("/l/in/e.bin"), "data");
  EXPECT_FALSE(local_->exists("/l/in/e.bin.jyrpart"));
}

TEST_F(EngineRun, VerifiedDownloadKeepsTheDigest) {
  site_->add_file("/r/b.bin", "abc");
  start();
  auto t = download("/r/b.bin", "/l/b.bin");
  t.verify = true;
  auto j = add(t);
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  // The SHA-256 of the three bytes "abc".
  EXPECT_EQ(job(j.id).digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(local_->content("/l/b.bin"), "abc");
}

TEST_F(EngineRun, FolderUploadQueuesChildrenAndMakesEveryFolder) {
  // Two regular files, one empty folder and one link: the files become child jobs, the folder is
  // made on the site although no file needs it, and the link is neither followed nor counted.
  local_->add_file("/l/tree/one.txt", "1");
  local_->add_file("/l/tree/a/b/two.txt", "22");
  local_->add_dir("/l/tree/empty");
  local_->add_symlink("/l/tree/link", "/l/tree/a");
  start();
  auto t = upload("/l/tree", "/r/tree");
  t.is_dir = true;
  auto folder = add(t);
  ASSERT_TRUE(reaches(folder.id, JobState::Completed));
  // A folder job completes once its children are queued, not once they are copied, which is why
  // they are waited for one by one below. Its error field carries the summary, so a text there
  // does not by itself mean failure; the EXPANDED code tells the two apart.
  EXPECT_EQ(job(folder.id).error, "2 file(s) queued");
  EXPECT_EQ(job(folder.id).error_code, "EXPANDED");
  auto children = list_children(*store_, folder.id);
  ASSERT_EQ(children->size(), 2u);
  for (const auto& c : *children) ASSERT_TRUE(reaches(c.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/tree/a/b/two.txt"), "22");
  EXPECT_EQ(site_->kind_of("/r/tree/empty"), jyr_core::fs::EntryKind::Dir);
  EXPECT_FALSE(site_->exists("/r/tree/link"));
}

struct PolicyCase {
  ConflictPolicy policy;
  JobState state;
  const char* error;
  const char* dest_content;
  const char* renamed;  // where the new content went, when not the destination
};

class ConflictPolicies : public EngineRun, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(ConflictPolicies, ExistingDestinationFollowsThePolicy) {
  const PolicyCase& c = GetParam();
  // Three bytes against the eleven of the source, so content and sizes show which side won.
  site_->add_file("/r/a.txt", "old");
  start();
  auto t = upload("/l/a.txt", "/r/a.txt");
  t.conflict_policy = c.policy;
  auto j = add(t);
  ASSERT_TRUE(reaches(j.id, c.state));
  auto done = job(j.id);
  EXPECT_EQ(done.error.value_or(""), c.error);
  EXPECT_EQ(site_->content("/r/a.txt"), c.dest_content);
  if (*c.renamed) {
    EXPECT_EQ(site_->content(c.renamed), "hello world");
    // The stored job is changed to the path that was really written, so whoever reads it later
    // finds the file.
    EXPECT_EQ(done.remote_path, c.renamed);
  }
  // A job that waits for an answer keeps the sizes of both sides, 11 and 3 here, so the question
  // can be put without looking at the files again.
  if (c.policy == ConflictPolicy::Ask) {
    ASSERT_TRUE(done.conflict);
    EXPECT_EQ(done.conflict->source_size, 11u);
    EXPECT_EQ(done.conflict->dest_size, 3u);
  }
  // Reading the mark also clears it: after an overwrite the first call gives true and the second
  // false. With the other policies both give false.
  EXPECT_EQ(engine_->take_overwritten(j.id), c.policy == ConflictPolicy::Overwrite);
  EXPECT_FALSE(engine_->take_overwritten(j.id));
}

// Ask is the one case here that leaves the job open. Skip ends as Completed with its reason in the
// error field, and Rename keeps the old file and writes "/r/a (1).txt" beside it.
INSTANTIATE_TEST_SUITE_P(
    Engine, ConflictPolicies,
    ::testing::Values(PolicyCase{ConflictPolicy::Ask, JobState::Conflict, "", "old", ""},
                      PolicyCase{ConflictPolicy::Skip, JobState::Completed, "skipped: destination exists", "old", ""},
                      PolicyCase{ConflictPolicy::Overwrite, JobState::Completed, "", "hello world", ""},
                      PolicyCase{ConflictPolicy::Rename, JobState::Completed, "", "old", "/r/a (1).txt"}));

TEST_F(EngineRun, OverwriteIfNewerSkipsAnEqualFileAndOverwritesADifferentSize) {
  site_->add_file("/r/same.txt", "hello world");  // same size, same time (the fakes share one clock)
  // One byte against eleven. The times are equal, so the difference in size alone has to cause the
  // overwrite.
  site_->add_file("/r/other.txt", "x");
  local_->add_file("/l/other.txt", "hello world");
  local_->add_file("/l/same.txt", "hello world");
  start();
  auto t = upload("/l/same.txt", "/r/same.txt");
  t.conflict_policy = ConflictPolicy::OverwriteIfNewer;
  auto same = add(t);
  t = upload("/l/other.txt", "/r/other.txt");
  t.conflict_policy = ConflictPolicy::OverwriteIfNewer;
  auto other = add(t);
  ASSERT_TRUE(reaches(same.id, JobState::Completed));
  ASSERT_TRUE(reaches(other.id, JobState::Completed));
  EXPECT_EQ(job(same.id).error, "skipped: destination is up to date");
  EXPECT_EQ(site_->content("/r/other.txt"), "hello world");
}

TEST_F(EngineRun, RetryableFailuresWaitAndThenSucceed) {
  // Two connects are refused, and the count of attempts stands at 2 when the job has completed.
  connector_->fail_connects(CoreError::connection("refused"), 2);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::RetryWait));
  auto waiting = job(j.id);
  EXPECT_EQ(waiting.error_code, "CONNECTION");
  ASSERT_TRUE(waiting.next_attempt_at);
  // Not strictly greater: the base delay is zero in these tests, so the next attempt can fall due
  // within the current second.
  EXPECT_GE(*waiting.next_attempt_at, now_secs());
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(job(j.id).attempts, 2u);
}

TEST_F(EngineRun, AuthFailureIsFinalAtTheFirstAttempt) {
  // Only the first connect fails. If the engine tried again it would get through and the job would
  // complete, so the Failed state shows that there was no second try.
  connector_->fail_connects(CoreError::auth("bad password"), 1);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Failed));
  EXPECT_EQ(job(j.id).attempts, 1u);
  EXPECT_EQ(job(j.id).error_code, "AUTH_FAILED");
  ASSERT_TRUE(eventually([&] { return history_results() == "failed:0:authentication failed: bad password"; }))
      << history_results();
}

TEST_F(EngineRun, CancelDuringUploadRemovesThePartialOnTheSite) {
  // The site stops taking data after 4 of the 11 bytes, which holds the job in Active with a
  // partial file. Without the stall the upload could end before the cancel arrives.
  site_->stall_transfers_after(4);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Active));
  ASSERT_TRUE(eventually([&] { return site_->exists("/r/a.txt.jyrpart"); }));
  ASSERT_TRUE(engine_->cancel(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Cancelled));
  // The partial may still be there when the state already reads Cancelled, so its removal is
  // waited for.
  ASSERT_TRUE(eventually([&] { return !site_->exists("/r/a.txt.jyrpart"); }));
  EXPECT_FALSE(site_->exists("/r/a.txt"));
}

TEST_F(EngineRun, PausedTransferKeepsItsPartialAndResumesFromIt) {
  site_->stall_transfers_after(4);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Active));
  // Waits for exactly the first four bytes of "hello world", which fixes the offset at which the
  // second attempt has to begin.
  ASSERT_TRUE(eventually([&] { return site_->content("/r/a.txt.jyrpart") == "hell"; }));
  ASSERT_TRUE(engine_->pause(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Paused));
  EXPECT_TRUE(site_->exists("/r/a.txt.jyrpart"));
  // The stall has to go before the resume, or the second attempt would hang as well. Clearing the
  // calls leaves only those of the second attempt to look through.
  site_->clear_faults();
  site_->clear_calls();
  ASSERT_TRUE(engine_->resume(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/a.txt"), "hello world");
  auto calls = site_->call_texts();
  // The trailing 4 is the offset: the upload goes on after "hell" and does not start again from
  // the first byte.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "upload /r/a.txt.jyrpart 4"), calls.end());
}

// The worker used to read the site's name when the job started: a site deleted while its job
// ran left its old name in the history row.
TEST_F(EngineRun, AHistoryRowNamesTheSiteAsItIsWhenTheJobEnds) {
  site_->stall_transfers_after(4);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Active));
  // The profile goes while its job hangs in the stalled upload, so a name read at the start would
  // still be "Site One".
  ASSERT_TRUE(store_->with_conn([](jyr_core::store::Connection& c) { return c.execute("DELETE FROM profiles WHERE id = 'p1'"); }));
  ASSERT_TRUE(engine_->cancel(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Cancelled));
  auto site = [&] {
    return *store_->with_conn([](jyr_core::store::Connection& c) {
      return c.prepare("SELECT coalesce(group_concat(site, '|'), '') FROM history")
          ->query_row([](jyr_core::store::Row& r) { return r.get<std::string>(0); });
    });
  };
  ASSERT_TRUE(eventually([&] { return site() == "deleted site"; })) << site();
}

// A transfer paused midway and resumed: its history row's time is that of both attempts, not of
// the last one alone (which made its rate the whole file over a part of its time), and the pause
// itself does not count.
TEST_F(EngineRun, APausedTransfersHistoryTimeCoversBothAttemptsButNotThePause) {
  // Installed before the engine starts, so both attempts are timed by a clock that moves only when
  // the test moves it.
  jyr_core::runtime::ScopedClock clock(std::make_shared<jyr_core::runtime::ManualClock>());
  auto manual = std::static_pointer_cast<jyr_core::runtime::ManualClock>(jyr_core::runtime::clock());
  site_->stall_transfers_after(4);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(eventually([&] { return site_->content("/r/a.txt.jyrpart") == "hell"; }));
  // Moved only after the first bytes have landed, so that the 30 seconds fall inside the first
  // attempt.
  manual->advance(std::chrono::seconds(30));
  ASSERT_TRUE(engine_->pause(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Paused));
  manual->advance(std::chrono::seconds(600));
  site_->clear_faults();
  // The second attempt's upload takes 20 s.
  site_->before_call([&](const jyr_test::MemoryFs::Call& c) {
    // Moves the clock as the upload call begins, so the attempt seems to last 20 seconds although
    // no real time is spent.
    if (c.text().rfind("upload ", 0) == 0) manual->advance(std::chrono::seconds(20));
  });
  ASSERT_TRUE(engine_->resume(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  // The hook refers to a local of this test and has to be gone before that local is.
  site_->before_call(nullptr);
  auto seconds = store_->with_conn([](jyr_core::store::Connection& c) {
    return c.prepare("SELECT seconds FROM history")->query_row([](jyr_core::store::Row& r) { return r.get<double>(0); });
  });
  ASSERT_TRUE(seconds);
  // 30 seconds of the first attempt and 20 of the second. The last attempt alone would give 20,
  // and counting the pause would give 650.
  EXPECT_DOUBLE_EQ(*seconds, 50.0);
}

TEST_F(EngineRun, ShutdownDuringACopyRequeuesWithoutHistory) {
  site_->stall_transfers_after(4);
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Active));
  // Cuts the copy off midway. The job has not ended, so it goes back to Queued for a later start
  // and writes no history row.
  engine_->shutdown();
  ASSERT_TRUE(reaches(j.id, JobState::Queued));
  EXPECT_EQ(history_results(), "");
}

TEST_F(EngineRun, StartRequeuesInterruptedJobs) {
  auto settings = jyr_core::Settings::defaults();
  // Three of the four were being worked on when they were left and have to go back to the queue.
  // The paused one was not running and stays as it is.
  for (JobState s : {JobState::Active, JobState::Active, JobState::Verifying, JobState::Paused}) {
    // The rows go straight into the table and start() is not called, so no worker can pick them up
    // before they are counted.
    TransferJob t = new_job(settings, upload("/l/a.txt", "/r/a.txt"), nullptr);
    t.state = s;
    ASSERT_TRUE(insert_job(*store_, t));
  }
  auto n = engine_->requeue_interrupted();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  // Requeueing counts as a change like any other and moves the version of each of the three rows
  // from 0 to 1.
  EXPECT_EQ(count("SELECT count(*) FROM transfer_jobs WHERE version = 1"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_jobs WHERE state = 'paused'"), 1);
}

TEST_F(EngineRun, ChangeJobGivesUpAfterThreeLostRaces) {
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  int rounds = 0;
  auto r = engine_->change_job(j.id, [&](TransferJob& t) {
    // The function runs again for each round, so one given to change_job has to bear being called
    // several times.
    ++rounds;
    t.priority = 3;
    // Another writer gets in between every load and write.
    (void)store_->with_conn([&](jyr_core::store::Connection& c) {
      // A write succeeds only if the row still has the version that was loaded. Raising it here
      // makes each of the three rounds lose.
      return c.execute("UPDATE transfer_jobs SET version = version + 1 WHERE id = ?1", j.id);
    });
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(rounds, 3);
  EXPECT_EQ(r.error().display(), fmt::format("database error: job {}: too many concurrent updates", j.id));
  // Besides the version, change_job checks the move between states and refuses one that the table
  // of moves does not allow.
  auto refused = engine_->change_job(j.id, [](TransferJob& t) { t.state = JobState::Verifying; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: cannot move a queued transfer to verifying");
}

TEST_F(EngineRun, AWorkersWriteThatLostARaceKeepsTheOtherWritersChange) {
  // The record a worker holds, then a change by someone else (the user raises the priority).
  auto held = add(upload("/l/a.txt", "/r/a.txt"));
  // The row now has version 1 and priority 7, while the held record still has version 0 and the
  // old priority.
  ASSERT_TRUE(engine_->change_job(held.id, [](TransferJob& t) { t.priority = 7; }));
  // The first write expects version 0 and cannot match. The change is then made on the record as
  // stored, which gives version 2 with both the new state and the other writer's priority, and the
  // held record is brought up to date with it.
  auto r = engine_->change_held(held, [](TransferJob& t) { t.state = JobState::Preparing; });
  ASSERT_TRUE(r) << r.error().display();
  auto stored = job(held.id);
  EXPECT_EQ(stored.state, JobState::Preparing);
  EXPECT_EQ(stored.priority, 7);
  EXPECT_EQ(stored.version, 2);
  // The worker goes on with the record as written.
  EXPECT_EQ(held.version, 2);
  EXPECT_EQ(held.priority, 7);
}

TEST_F(EngineRun, AJobWhoseHistoryRowCannotBeWrittenStillCompletes) {
  // Makes every insert into the history fail. The row is secondary to the transfer, so the job's
  // own result must not depend on it.
  ASSERT_TRUE(store_->with_conn([](jyr_core::store::Connection& c) { return c.execute("DROP TABLE history"); }));
  start();
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/a.txt"), "hello world");
}

TEST_F(EngineRun, ResumeClearsAttemptsOfFailedButNotOfPausedJobs) {
  auto failed = add(upload("/l/a.txt", "/r/a.txt"));
  auto paused = add(upload("/l/a.txt", "/r/b.txt"));
  for (auto* j : {&failed, &paused}) {
    ASSERT_TRUE(engine_->change_job(j->id, [&](TransferJob& t) {
      t.state = j == &failed ? JobState::Paused : JobState::Paused;
      t.attempts = 3;
      t.error = "e";
    }));
  }
  // Plain SQL sets the state here, past change_job and its check of the moves.
  ASSERT_TRUE(store_->with_conn([&](jyr_core::store::Connection& c) {
    return c.execute("UPDATE transfer_jobs SET state = 'failed' WHERE id = ?1", failed.id);
  }));
  ASSERT_TRUE(engine_->resume(failed.id));
  ASSERT_TRUE(engine_->resume(paused.id));
  // Resuming a failed job gives it a full set of attempts again, while a paused one goes on with
  // the 3 it has used. The old error is cleared for the paused job too.
  EXPECT_EQ(job(failed.id).attempts, 0u);
  EXPECT_EQ(job(paused.id).attempts, 3u);
  EXPECT_FALSE(job(paused.id).error);
  EXPECT_EQ(job(paused.id).state, JobState::Queued);
}

TEST_F(EngineRun, PoolReusesAFreshConnectionAndClosesAStaleOne) {
  jyr_core::runtime::ScopedClock clock(std::make_shared<jyr_core::runtime::ManualClock>());
  auto manual = std::static_pointer_cast<jyr_core::runtime::ManualClock>(jyr_core::runtime::clock());
  auto first = engine_->take_pooled_connection("p1");
  ASSERT_TRUE(first);
  // The key is put together from the profile's connection data, and a connection is handed back
  // under it.
  EXPECT_EQ(first->key, "Sftp|example.org|22|user|None");
  // The last argument tells whether the connection may be used again. True puts it into the pool;
  // with false, further down, it is not kept.
  engine_->return_pooled_connection(first->key, "p1", first->fs, true);
  // After 19 idle seconds the same connection is handed out and the connect count stays. After 20
  // seconds, below, a new one is made, so the limit is already reached at 20.
  manual->advance(std::chrono::seconds(19));
  const int before = connector_->connects();
  auto again = engine_->take_pooled_connection("p1");
  EXPECT_EQ(connector_->connects(), before);
  engine_->return_pooled_connection(again->key, "p1", again->fs, true);
  manual->advance(std::chrono::seconds(20));
  auto fresh = engine_->take_pooled_connection("p1");
  EXPECT_EQ(connector_->connects(), before + 1);
  engine_->return_pooled_connection(fresh->key, "p1", fresh->fs, false);
  EXPECT_EQ(engine_->pooled_count("p1"), 0u);
}

// The close of the idle connections at shutdown is still running: waiting for the engine's
// workers must not report them ended, or the process may exit while a disconnect runs.
TEST_F(EngineRun, WaitingForWorkersAfterShutdownCoversTheCloseOfPooledConnections) {
  auto taken = engine_->take_pooled_connection("p1");
  ASSERT_TRUE(taken);
  // Leaves one idle connection in the pool, so that the shutdown has something to close.
  engine_->return_pooled_connection(taken->key, "p1", taken->fs, true);
  ASSERT_EQ(engine_->pooled_count("p1"), 1u);

  std::mutex mu;
  std::condition_variable cv;
  bool closing = false, release = false, closed = false;
  // Holds the close until the test releases it, and tells the test when it has begun.
  site_->before_call([&](const jyr_test::MemoryFs::Call& call) {
    if (call.op != jyr_test::MemoryFs::Op::Close) return;
    std::unique_lock lk(mu);
    closing = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    closed = true;
  });
  // Has to return while the close still hangs, because only the lines after it release the close.
  engine_->shutdown();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return closing; }));
  }
  // The close cannot finish before it is released, so this wait can only run out.
  EXPECT_FALSE(engine_->wait_workers_ended(std::chrono::milliseconds(50)));
  {
    std::lock_guard lk(mu);
    // Set under the mutex, so that the hook cannot miss the wake-up between testing the flag and
    // going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(engine_->wait_workers_ended(std::chrono::seconds(20)));
  std::lock_guard lk(mu);
  // Once the wait reports the workers ended, the close must have run to its end and not merely
  // have been started.
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace engine_test
