/*
 * Runs the queue commands on a store in a temporary directory, then checks the notices and
 * activity records made from finished jobs. The command tests act through one AppState and read
 * the outcome back from the store or from an engine subscription, which has to exist before the
 * command runs. The notice tests feed job updates straight into a batch and look at the message it
 * returns. The activity tests hand a job to the recorder and compare the entries left in the
 * organisation state. Both of these take their jobs from the same small builder and change only
 * the fields under test.
 */
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/records/profile.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/queue.hpp"
#include "desktop/shell/engine_events.hpp"
#include "desktop/shell/notices.hpp"
#include "desktop/org/state.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace jyr_transfer_lib;
using jyr_core::Json;
namespace engine = jyr_core::engine;

class QueueCommands : public ::testing::Test {
 protected:
  // A failed ASSERT in here also keeps the test body from running, so the tests can use the store
  // and engine without checking them again.
  void SetUp() override {
    auto opened = jyr_core::store::Store::open(dir_.path());
    ASSERT_TRUE(opened);
    state_.store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    jyr_core::Profile p;
    p.id = "p1";
    p.name = "Site";
    p.host = "example.org";
    p.port = 22;
    p.username = "u";
    p.auth = jyr_core::auth_mode::Password{};
    // item() names this profile. Without the saved row, adding its requests would end in the same
    // "not found" error that the unknown profile gets.
    ASSERT_TRUE(jyr_core::store::save_profile(*state_.store, p, 1));
    state_.org = std::make_shared<org::OrgState>();
    // The engine is never started here: jobs stay as the commands leave them.
    state_.engine = engine::Engine::create(std::make_shared<jyr_test::LocalSiteConnector>(), state_.store,
                                           std::make_shared<jyr_test::MemoryFs>());
  }
  Json item(std::string local, std::string remote = "/r/x") {
    return Json{{"profile_id", "p1"}, {"direction", "upload"}, {"local_path", local}, {"remote_path", remote}};
  }
  // Reads the store, not the answer of a command, so it shows what was really kept.
  std::size_t rows() { return engine::list_jobs(*state_.store)->size(); }

  // Declared before the state that holds the open store: members are destroyed in reverse order,
  // so the fixture lets go of the store before the directory goes.
  jyr_test::TempDir dir_;
  AppState state_;
};

TEST_F(QueueCommands, AddChecksEveryRequestBeforeStoringAny) {
  auto r = commands::queue_add(state_, Json::array({item("/l/a"), item("relative/b")}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_command_error().code, "PATH_INVALID");
  EXPECT_EQ(r.error().display(), "invalid path: relative/b is not an absolute path");
  // The valid "/l/a" stands first in the array, so zero rows proves that nothing is inserted until
  // the whole array has passed its checks.
  EXPECT_EQ(rows(), 0u);
  auto unknown = item("/l/a");
  unknown["profile_id"] = "nope";
  EXPECT_EQ(commands::queue_add(state_, Json::array({unknown})).error().display(), "not found: profile nope");
  // item() fills in no destination site, which is enough to have a copy refused.
  auto copy = item("/dst/a");
  copy["direction"] = "copy";
  EXPECT_EQ(commands::queue_add(state_, Json::array({copy})).error().display(),
            "invalid input: a site-to-site copy needs a destination site, and only a copy has one");
  auto ok = commands::queue_add(state_, Json::array({item("/l/a"), item("/l/b")}));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->size(), 2u);
  // Answers keep the order of the requests: index 1 belongs to "/l/b".
  EXPECT_EQ((*ok)[1]["local_path"], "/l/b");
  // An empty request is a success with an empty answer, not an error.
  EXPECT_EQ(commands::queue_add(state_, Json::array())->size(), 0u);
}

TEST_F(QueueCommands, ResolveConflictAppliesToQueuedAndConflictingSiblingsOnly) {
  EXPECT_EQ(commands::queue_resolve_conflict(state_, "unknown", jyr_core::ConflictPolicy::Ask, false)
                .error()
                .to_command_error()
                .code,
            "INVALID_INPUT");
  auto settings = jyr_core::Settings::defaults();
  engine::TransferJob parent;
  parent.id = "folder";
  std::vector<std::string> ids;
  // The position in this list is the index used below: 0 and 2 are in conflict, 1 is queued and 3
  // has failed. All four get the same parent, which makes them siblings; the parent itself is not
  // stored.
  for (engine::JobState s : {engine::JobState::Conflict, engine::JobState::Queued, engine::JobState::Conflict,
                             engine::JobState::Failed}) {
    engine::NewTransfer t;
    t.profile_id = "p1";
    auto j = engine::new_job(settings, t, &parent);
    j.state = s;
    ASSERT_TRUE(engine::insert_job(*state_.store, j));
    ids.push_back(j.id);
  }
  // Only job 0 is named; the final true carries the choice to its siblings. Job 2 leaves its
  // conflict for the queue, job 1 stays queued but takes the Overwrite policy, and job 3 keeps
  // both its state and its policy.
  ASSERT_TRUE(commands::queue_resolve_conflict(state_, ids[0], jyr_core::ConflictPolicy::Overwrite, true));
  // Loads afresh on each call, so the checks see the stored job and not the copy built above.
  auto load = [&](int i) { return *engine::load_job(*state_.store, ids[i]); };
  EXPECT_EQ(load(0).state, engine::JobState::Queued);
  EXPECT_EQ(load(2).state, engine::JobState::Queued);
  EXPECT_EQ(load(1).conflict_policy, jyr_core::ConflictPolicy::Overwrite);
  EXPECT_EQ(load(3).state, engine::JobState::Failed);
  EXPECT_EQ(load(3).conflict_policy, jyr_core::ConflictPolicy::Ask);
}

// The completed child alone would count as finished, but its folder is still active, so the
// command answers 0 and both rows stay.
TEST_F(QueueCommands, ClearFinishedKeepsChildrenOfAnUnfinishedFolder) {
  auto settings = jyr_core::Settings::defaults();
  engine::NewTransfer t;
  t.profile_id = "p1";
  auto folder = engine::new_job(settings, t, nullptr);
  folder.state = engine::JobState::Active;
  ASSERT_TRUE(engine::insert_job(*state_.store, folder));
  auto child = engine::new_job(settings, t, &folder);
  child.state = engine::JobState::Completed;
  ASSERT_TRUE(engine::insert_job(*state_.store, child));
  auto events = state_.engine->subscribe();
  EXPECT_EQ(*commands::queue_clear_finished(state_), Json(0));
  // try_recv does not wait. The event has to be in the subscription by the time the command
  // returns, and it is sent even though nothing was cleared.
  auto got = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<engine::EngineEvent>(got));
  EXPECT_TRUE(std::holds_alternative<engine::event::QueueChanged>(std::get<engine::EngineEvent>(got)));
  EXPECT_EQ(rows(), 2u);
}

// Removing an id that has no row is a success with a null answer, and listeners are still told
// that the id is gone.
TEST_F(QueueCommands, RemoveOfAnUnknownIdStillAnnouncesIt) {
  auto events = state_.engine->subscribe();
  EXPECT_EQ(*commands::queue_remove(state_, "ghost"), Json(nullptr));
  auto got = events.try_recv();
  ASSERT_TRUE(std::holds_alternative<engine::EngineEvent>(got));
  auto* removed = std::get_if<engine::event::JobRemoved>(&std::get<engine::EngineEvent>(got));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "ghost");
}

// In the second case the C++ literal stands for a_b%c\d, which becomes %a\_b\%c\\d% once escaped
// and wrapped. The backslash has to be treated before the other two: done last, it would also
// double the backslashes just put in front of _ and %. Empty input gives %%, which matches any
// text in a LIKE.
TEST(HistoryPattern, EscapesLikeWildcardsInOrder) {
  EXPECT_EQ(commands::history_pattern(""), "%%");
  EXPECT_EQ(commands::history_pattern("a_b%c\\d"), "%a\\_b\\%c\\\\d%");
  EXPECT_EQ(commands::history_pattern("%%"), "%\\%\\%%");
}

// The id is always "j", the one the activity tests mark as overwritten. The direction is Download
// unless a test changes it.
engine::TransferJob finished(engine::JobState s, std::uint64_t size, std::string name = "/r/file.bin") {
  engine::TransferJob j;
  j.id = "j";
  j.direction = jyr_core::TransferDirection::Download;
  j.remote_path = std::move(name);
  j.state = s;
  j.bytes_total = size;
  return j;
}

// A batch carries its counts from one event to the next, so each case starts with a new one.
TEST(CompletionNotices, SayWhatTheBatchDid) {
  auto busy = [] { return false; };
  auto on = [] { return true; };
  {
    notices::Batch b;
    auto n = b.on_event(engine::event::JobUpdated{finished(engine::JobState::Completed, 5242880)}, busy, on);
    EXPECT_FALSE(n);  // quick and without failures: silent
  }
  {
    notices::Batch b;
    (void)b.on_event(engine::event::JobUpdated{finished(engine::JobState::Failed, 1, "/r/a")}, [] { return true; }, on);
    // The first failure arrived while the busy callback said true. This one arrives with false,
    // and the notice counts both: 1 + 1 = 2 files.
    auto n = b.on_event(engine::event::JobUpdated{finished(engine::JobState::Failed, 1, "/r/b")}, busy, on);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->title, "Some transfers failed");
    EXPECT_EQ(n->body, "2 files failed. Open JYR Transfer to retry.");
  }
  {
    notices::Batch b;
    auto n = b.on_event(engine::event::JobUpdated{finished(engine::JobState::Failed, 1)}, busy, on);
    EXPECT_EQ(n->body, "1 file failed. Open JYR Transfer to retry.");
  }
  {
    notices::Batch b;
    // The last callback switches notices on or off: the same single failure that gives a message
    // above gives none here.
    auto n = b.on_event(engine::event::JobUpdated{finished(engine::JobState::Failed, 1)}, busy, [] { return false; });
    EXPECT_FALSE(n);
  }
  {
    notices::Batch b;
    auto folder = finished(engine::JobState::Failed, 1);
    // A failed folder job is no failed file, so it raises no notice.
    folder.is_dir = true;
    EXPECT_FALSE(b.on_event(engine::event::JobUpdated{folder}, busy, on));
  }
}

// 1023 is the last value shown in bytes. 1536 / 1024 is exactly 1.5, while 1500 / 1024 is about
// 1.46 and rounds up to the same text. 5242880 is 5 * 1024 * 1024.
TEST(CompletionNotices, SizesUsePowersOf1024) {
  EXPECT_EQ(notices::format_size(1023), "1023 bytes");
  EXPECT_EQ(notices::format_size(1536), "1.5 KB");
  EXPECT_EQ(notices::format_size(5242880), "5.0 MB");
  EXPECT_EQ(notices::format_size(1500), "1.5 KB");
  EXPECT_EQ(notices::format_size(3ull << 30), "3.0 GB");
}

class EngineActivity : public ::testing::Test {
 protected:
  // Flattens each entry to "site action path detail size", with "-" for a null detail or size, so
  // a whole record can be compared as one string.
  std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const auto& e : org_.activity)
      out.push_back(fmt::format("{} {} {} {} {}", e["site_id"].get<std::string>(), e["action"].get<std::string>(),
                                e["path"].get<std::string>(), e["detail"].is_null() ? "-" : e["detail"].get<std::string>(),
                                e["size"].is_null() ? "-" : e["size"].dump()));
    return out;
  }
  jyr_test::TempDir dir_;
  std::shared_ptr<jyr_core::store::Store> store_ =
      std::make_shared<jyr_core::store::Store>(std::move(*jyr_core::store::Store::open(dir_.path())));
  // The initialisers run in the order of declaration: the store needs the directory and the engine
  // needs the store. The connector is null because these tests only hand over jobs that have
  // already ended.
  std::shared_ptr<engine::Engine> eng_ = engine::Engine::create(nullptr, store_, std::make_shared<jyr_test::MemoryFs>());
  org::OrgState org_;
  void SetUp() override { org_.session_token = "t"; }
};

TEST_F(EngineActivity, ReplacedUploadIsAnOverwriteAndASkipRecordsNothing) {
  auto job = finished(engine::JobState::Completed, 10);
  job.direction = jyr_core::TransferDirection::Upload;
  job.profile_id = "org:s1";
  // The state is still Completed; only this code tells a skipped file from one that was
  // transferred.
  job.error_code = "SKIPPED";
  eng_->mark_overwritten("j");
  record_job_activity(*eng_, org_, job);
  EXPECT_TRUE(recorded().empty());
  EXPECT_FALSE(eng_->take_overwritten("j"));  // the skip cleared the mark all the same
  job.error_code.reset();
  // Marked again because the skipped job used up the first mark. A mark left behind would turn a
  // later plain upload under the same id into an overwrite.
  eng_->mark_overwritten("j");
  record_job_activity(*eng_, org_, job);
  EXPECT_EQ(recorded(), std::vector<std::string>{"s1 overwrite /r/file.bin - 10"});
}

// One job gives two entries. The destination's entry takes its path from local_path, "/to/f", and
// the source's takes remote_path. The "org:" prefix is dropped from both site ids.
TEST_F(EngineActivity, CopyBetweenOrganisationSitesRecordsBothSidesDestinationFirst) {
  auto job = finished(engine::JobState::Completed, 7);
  job.direction = jyr_core::TransferDirection::Copy;
  job.profile_id = "org:src";
  job.dest_profile_id = "org:dst";
  job.local_path = "/to/f";
  record_job_activity(*eng_, org_, job);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"dst copy /to/f from another site 7",
                                                  "src download /r/file.bin copied to another site 7"}));
}

// The detail is put together from the direction, here the builder's Download, and the job's error
// text "E".
TEST_F(EngineActivity, IntegrityFailureIsRecordedAsCorrupt) {
  auto job = finished(engine::JobState::Failed, 3);
  job.profile_id = "org:s";
  job.error_code = "TRANSFER_INTEGRITY";
  job.error = "E";
  record_job_activity(*eng_, org_, job);
  EXPECT_EQ(recorded(), std::vector<std::string>{"s corrupt /r/file.bin download failed its integrity check: E 3"});
}

}  // namespace
