/*
 * Checks the job records underneath the engine: how rows are read, written and versioned, how jobs
 * and events turn into JSON, how a request becomes a job and which moves between states are
 * allowed. The table tests insert a job, in some cases damage a column with plain SQL, and read
 * the row back through the job functions. The scheduler is not started here, so nothing but the
 * test's own calls changes a row. The remaining tests call functions on plain values and need no
 * database.
 */
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "core/engine/events.hpp"
#include "core/engine/job.hpp"
#include "tests/core/engine/engine_fixture.hpp"

namespace engine_test {
namespace {

using namespace jyr_core::engine;
using jyr_core::CoreError;
using jyr_core::Json;

class JobTable : public EngineFixture {
 protected:
  // Inserts a new job at version 0 under an id the test chooses, and returns the record that
  // matches the row. It can go straight to update_job, which needs the right version.
  TransferJob stored(std::string id = "j1") {
    NewTransfer t = upload("/l/a.txt", "/r/a.txt");
    auto settings = jyr_core::Settings::defaults();
    TransferJob j = new_job(settings, t, nullptr);
    j.id = std::move(id);
    EXPECT_TRUE(insert_job(*store_, j));
    return j;
  }
  // The value is put into the statement as SQL, so the caller brings the quotes: "'sync'" is a
  // text, "-1" a number and "x'01'" a BLOB. The row's version is not raised, so records already
  // held stay valid.
  void set_column(const std::string& column, const std::string& value, const std::string& id = "j1") {
    ASSERT_TRUE(store_->with_conn([&](jyr_core::store::Connection& c) {
      return c.execute(fmt::format("UPDATE transfer_jobs SET {} = {} WHERE id = ?1", column, value), id);
    }));
  }
};

TEST_F(JobTable, UnknownTextsReadAsTheirFallbacks) {
  stored();
  set_column("direction", "'sync'");
  set_column("state", "'running'");
  set_column("conflict_policy", "'newer'");
  set_column("conflict", "'{}'");
  auto j = load_job(*store_, "j1");
  ASSERT_TRUE(j) << j.error().display();
  // An unknown word does not make the row unreadable; each column has its own fallback: Download,
  // Failed and Ask.
  EXPECT_EQ(j->direction, jyr_core::TransferDirection::Download);
  EXPECT_EQ(j->state, JobState::Failed);
  EXPECT_EQ(j->conflict_policy, jyr_core::ConflictPolicy::Ask);
  // An object without the expected fields reads as no conflict, and text that is not JSON leaves
  // the job loadable too.
  EXPECT_FALSE(j->conflict);
  set_column("conflict", "'not json'");
  EXPECT_TRUE(load_job(*store_, "j1"));
  // The short form lists source size, source time, destination size and destination time, with
  // null for a time that is not known.
  set_column("conflict", "'[10,null,7,1700000000]'");
  EXPECT_EQ(load_job(*store_, "j1")->conflict, (ConflictInfo{10, std::nullopt, 7, 1700000000}));
}

TEST_F(JobTable, AnUnreadableRowIsStoppedWithItsReasonAndNeverStopsTheOthers) {
  // What another tool (or a damaged file) can leave in the table: a text where a number goes, a
  // BLOB or a fraction where an integer goes, a number outside its range.
  struct Case {
    const char* column;
    const char* value;
  } cases[] = {
      {"is_dir", "'yes'"},          {"attempts", "'many'"},         {"max_attempts", "-1"},
      {"bytes_done", "1.5"},        {"created_at", "'yesterday'"},  {"priority", "x'01'"},
      {"next_attempt_at", "'soon'"}, {"version", "'first'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    // The three ids are used again for each case, so the rows of the case before have to go first.
    ASSERT_TRUE(store_->with_conn([](jyr_core::store::Connection& conn) { return conn.execute("DELETE FROM transfer_jobs"); }));
    stored("j1");
    stored("j2");
    stored("j3");
    // Only the middle row is damaged, so its neighbours show that the list goes on past it.
    set_column(c.column, c.value, "j2");

    auto list = list_jobs(*store_);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 3u);
    auto bad = load_job(*store_, "j2");
    ASSERT_TRUE(bad) << bad.error().display();
    EXPECT_EQ(bad->state, JobState::Failed);
    EXPECT_EQ(bad->error_code, "INTERNAL_DB");
    ASSERT_TRUE(bad->error);
    EXPECT_THAT(*bad->error, ::testing::StartsWith("the stored transfer could not be read (database error: "));
    EXPECT_TRUE(bad->finished_at);
    // The others are untouched, and the stopped one can be changed and removed like any other.
    EXPECT_EQ(load_job(*store_, "j1")->state, JobState::Queued);
    EXPECT_EQ(load_job(*store_, "j3")->state, JobState::Queued);
    // The record handed back for the damaged row has to carry a version that the row accepts, even
    // in the case where the version column itself held a text.
    TransferJob again = *bad;
    again.priority = 3;
    EXPECT_TRUE(update_job(*store_, again));
  }
}

TEST_F(JobTable, EverySizeAServerCanSendRoundTrips) {
  // A signed 64-bit integer ends at 2^63 - 1, so the last two sizes do not fit one as they are.
  // They have to come back unchanged all the same, in the size columns and inside the conflict.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 62, (std::uint64_t{1} << 63) - 1,
                             std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(store_->with_conn([](jyr_core::store::Connection& conn) { return conn.execute("DELETE FROM transfer_jobs"); }));
    TransferJob j = stored("j1");
    j.bytes_total = size;
    j.bytes_done = size;
    j.conflict = ConflictInfo{size, std::nullopt, size, 7};
    ASSERT_TRUE(update_job(*store_, j));
    auto back = list_jobs(*store_);
    ASSERT_TRUE(back) << back.error().display();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().bytes_total, size);
    EXPECT_EQ(back->front().bytes_done, size);
    EXPECT_EQ(back->front().conflict, j.conflict);
    // Progress is written by a function of its own, which has to store the large sizes just as
    // update_job does.
    ASSERT_TRUE(save_progress(*store_, "j1", size, size));
    EXPECT_EQ(load_job(*store_, "j1")->bytes_total, size);
    EXPECT_EQ(job_to_json(back->front())["bytes_total"].get<std::uint64_t>(), size);
  }
}

TEST_F(JobTable, RowsOfOlderBuildsReadAsTheyWereMeant) {
  // Older builds wrote a size of 2^63 as the signed value of its bits, and a name that is not
  // UTF-8 as its raw bytes; both rows stopped every list of the queue.
  stored("j1");
  // This is -2^63, whose 64 bits are those of the unsigned value 2^63, and that is how it has to
  // be read.
  set_column("bytes_total", "-9223372036854775808");
  set_column("remote_path", "CAST(x'2f722f636166e92e747874' AS TEXT)");  // "/r/caf\xe9.txt"
  set_column("error", "CAST(x'626164ff' AS TEXT)");
  auto j = load_job(*store_, "j1");
  ASSERT_TRUE(j) << j.error().display();
  EXPECT_EQ(j->bytes_total, std::uint64_t{1} << 63);
  // A lone E9 byte is not valid UTF-8. In a path it becomes the four characters \xE9, so the name
  // still shows which byte it had. In an error text the bad byte is merely replaced by U+FFFD.
  EXPECT_EQ(j->remote_path, "/r/caf\\xE9.txt");
  EXPECT_EQ(j->error, "bad\xEF\xBF\xBD");
  EXPECT_EQ(j->state, JobState::Queued);
  // Written back, the name is text and reads the same.
  ASSERT_TRUE(update_job(*store_, *j));
  EXPECT_EQ(count("SELECT count(*) FROM transfer_jobs WHERE remote_path = '/r/caf\\xE9.txt'"), 1);
}

TEST_F(JobTable, SecondWriterOfOneVersionGetsTheStaleVersionError) {
  TransferJob a = stored();
  // Two records of the same row, both at version 0, as two writers would hold them.
  TransferJob b = a;
  a.priority = 5;
  ASSERT_TRUE(update_job(*store_, a));
  // A successful write raises the version in the caller's record as well, so it can write again
  // without loading.
  EXPECT_EQ(a.version, 1);
  b.priority = 7;
  auto r = update_job(*store_, b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "database error: job j1 was modified concurrently (stale version 0)");
  // The second write still expects version 0, but the row is at 1. It fails, leaves b at version 0
  // and does not touch the stored priority of 5.
  EXPECT_EQ(b.version, 0);
  EXPECT_EQ(load_job(*store_, "j1")->priority, 5);
}

TEST_F(JobTable, SaveProgressKeepsVersionAndTotalWhenNoneGiven) {
  TransferJob a = stored();
  a.bytes_total = 100;
  ASSERT_TRUE(update_job(*store_, a));
  // Without a total the stored 100 stays; a total that is given, as in the second call, replaces
  // it.
  ASSERT_TRUE(save_progress(*store_, "j1", 40, std::nullopt));
  auto j = load_job(*store_, "j1");
  EXPECT_EQ(j->bytes_done, 40u);
  EXPECT_EQ(j->bytes_total, 100u);
  // Still the 1 from update_job: progress does not raise the version, so frequent progress writes
  // do not make a record held elsewhere stale.
  EXPECT_EQ(j->version, 1);
  ASSERT_TRUE(save_progress(*store_, "j1", 50, 200));
  EXPECT_EQ(load_job(*store_, "j1")->bytes_total, 200u);
}

TEST_F(JobTable, UnknownJobIsNotFoundWithItsId) {
  auto j = load_job(*store_, "nope");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().display(), "not found: job nope");
}

TEST_F(JobTable, ListsAreOrderedByPriorityThenAge) {
  auto settings = jyr_core::Settings::defaults();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    TransferJob j = new_job(settings, upload("/l", "/r"), nullptr);
    j.id = fmt::format("j{}", i);
    j.parent_id = "parent";
    j.created_at = 100;  // equal times: insertion order decides
    // The last one inserted gets the highest priority, so the two kinds of list have to differ:
    // list_jobs puts j2 first, while list_children goes by age alone and puts it last.
    j.priority = i == 2 ? 9 : 0;
    ASSERT_TRUE(insert_job(*store_, j));
  }
  auto all = list_jobs(*store_);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "j2");
  EXPECT_EQ((*all)[1].id, "j0");
  auto children = list_children(*store_, "parent");
  EXPECT_EQ((*children)[0].id, "j0");
  EXPECT_EQ((*children)[2].id, "j2");
  static constexpr JobState kStates[] = {JobState::Queued, JobState::RetryWait};
  // All three jobs are queued and none waits for a retry, so a state without jobs adds nothing and
  // hides nothing.
  EXPECT_EQ(list_jobs_in_states(*store_, kStates)->size(), 3u);
}

TEST_F(JobTable, JsonKeepsKeyOrderWithDestProfileFourth) {
  TransferJob j = stored();
  j.conflict = ConflictInfo{10, std::nullopt, 7, 1700000000};
  Json v = job_to_json(j);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // Compares the keys in the order they are written, which readers of the JSON may rely on. It
  // also shows that Json keeps insertion order; a sorted object would begin with "attempts".
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "parent_id", "profile_id", "dest_profile_id", "direction", "local_path", "remote_path",
                      "is_dir", "state", "bytes_total", "bytes_done", "priority", "conflict_policy", "verify",
                      "attempts", "max_attempts", "next_attempt_at", "error", "error_code", "conflict", "digest",
                      "created_at", "updated_at", "started_at", "finished_at", "version"}));
  EXPECT_EQ(v["conflict"].dump(), R"({"source_size":10,"source_modified":null,"dest_size":7,"dest_modified":1700000000})");
  // The text form of a conflict and its JSON form have to stay the same, key order included.
  EXPECT_EQ(conflict_text(*j.conflict), v["conflict"].dump());
}

TEST(EngineEvents, SerialiseTaggedWithTypeFirst) {
  EXPECT_EQ(event_to_json(event::QueueChanged{}).dump(), R"({"type":"queue_changed"})");
  EXPECT_EQ(event_to_json(event::JobRemoved{"x"}).dump(), R"({"type":"job_removed","id":"x"})");
  EXPECT_EQ(event_to_json(event::Progress{"x", 5, std::nullopt, 2.5}).dump(),
            R"({"type":"progress","id":"x","bytes_done":5,"bytes_total":null,"speed_bps":2.5})");
  TransferJob j;
  j.id = "a";
  Json added = event_to_json(event::JobsAdded{{j}});
  EXPECT_EQ(added.begin().key(), "type");
  EXPECT_EQ(added["jobs"][0]["id"], "a");
  // Jobs inside an event keep the same key order as job_to_json, with dest_profile_id in fourth
  // place.
  EXPECT_EQ(std::next(added["jobs"][0].begin(), 3).key(), "dest_profile_id");
}

TEST(NewJob, ChildInheritsFromParentButTakesMaxAttemptsFromSettings) {
  auto settings = jyr_core::Settings::defaults();
  settings.max_attempts = 7;
  settings.default_conflict_policy = jyr_core::ConflictPolicy::Skip;
  TransferJob parent;
  parent.id = "folder";
  parent.priority = 4;
  parent.conflict_policy = jyr_core::ConflictPolicy::Rename;
  parent.verify = true;
  // Differs from the 7 in the settings on purpose: the child takes 7, although priority, policy
  // and verify come from the parent.
  parent.max_attempts = 2;
  NewTransfer req;
  req.size = 12;
  TransferJob child = new_job(settings, req, &parent);
  EXPECT_EQ(child.parent_id, "folder");
  EXPECT_EQ(child.priority, 4);
  EXPECT_EQ(child.conflict_policy, jyr_core::ConflictPolicy::Rename);
  EXPECT_TRUE(child.verify);
  EXPECT_EQ(child.max_attempts, 7u);
  EXPECT_EQ(child.bytes_total, 12u);
  EXPECT_EQ(child.id.size(), 36u);
  // A value given in the request wins over the parent's, even when it is lower or false.
  req.priority = -1;
  req.verify = false;
  EXPECT_EQ(new_job(settings, req, &parent).priority, -1);
  EXPECT_FALSE(new_job(settings, req, &parent).verify);
  // With no parent and no policy in the request, the default of the settings applies.
  EXPECT_EQ(new_job(settings, NewTransfer{}, nullptr).conflict_policy, jyr_core::ConflictPolicy::Skip);
}

TEST(JobFileName, LastNonEmptyPieceOfTheSourcePath) {
  struct Case {
    jyr_core::TransferDirection dir;
    std::string local, remote, want;
  };
  using D = jyr_core::TransferDirection;
  // The source is the remote path for Download and Copy and the local path for Upload. A trailing
  // slash is passed over, so "/data/in/" gives "in", and a backslash separates pieces too. A path
  // with no piece at all, such as "///", comes back whole.
  for (const Case& c : std::vector<Case>{{D::Download, "", "/data/in/", "in"},
                                         {D::Download, "", "a\\b\\c.txt", "c.txt"},
                                         {D::Download, "", "///", "///"},
                                         {D::Upload, "/home/u/x.bin", "/r", "x.bin"},
                                         {D::Copy, "/dst/y", "/src/z", "z"}}) {
    TransferJob j;
    j.direction = c.dir;
    j.local_path = c.local;
    j.remote_path = c.remote;
    EXPECT_EQ(job_file_name(j), c.want) << c.remote;
  }
}

TEST(NewTransferJson, ReadsTheObjectAndArrayFormsStrictly) {
  // The direction may be a plain word or an object with that word as its key. An unknown key is
  // ignored, and a missing is_dir means false.
  auto ok = read_new_transfer(Json::parse(
      R"({"profile_id":"p","direction":{"upload":null},"local_path":"/a","remote_path":"/b","extra":1})"));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->direction, jyr_core::TransferDirection::Upload);
  EXPECT_FALSE(ok->is_dir);
  // The array form goes by position: null leaves an optional value out, and the priority comes
  // last.
  auto arr = read_new_transfer(Json::parse(R"(["p",null,"copy","/a","/b",true,10,"skip",null,3])"));
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->size, 10u);
  EXPECT_EQ(arr->priority, 3);
  EXPECT_EQ(arr->conflict_policy, jyr_core::ConflictPolicy::Skip);
  // Refused in turn: a direction in the wrong case, null for a flag, a missing remote_path, a
  // fraction as priority, and an array that ends too early.
  for (const char* bad : {R"({"profile_id":"p","direction":"Upload","local_path":"/a","remote_path":"/b"})",
                          R"({"profile_id":"p","direction":"upload","local_path":"/a","remote_path":"/b","is_dir":null})",
                          R"({"profile_id":"p","direction":"upload","local_path":"/a"})",
                          R"({"profile_id":"p","direction":"upload","local_path":"/a","remote_path":"/b","priority":2.5})",
                          R"(["p",null,"upload","/a"])"}) {
    EXPECT_FALSE(read_new_transfer(Json::parse(bad))) << bad;
  }
  EXPECT_NE(read_new_transfer(Json::parse(R"({"direction":"upload","local_path":"/a","remote_path":"/b"})"))
                .error()
                .display()
                .find("missing field `profile_id`"),
            std::string::npos);
}

TEST(MoveTable, FollowsTheAllowedMoves) {
  using S = JobState;
  // A move to the same state is allowed even for a completed job, so writing its record again is
  // no error, but it cannot go back to the queue.
  EXPECT_TRUE(can_move(S::Completed, S::Completed));
  EXPECT_FALSE(can_move(S::Completed, S::Queued));
  EXPECT_FALSE(can_move(S::Preparing, S::Verifying));
  // A conflict can come up while a job is being prepared but not once it is active, and its way on
  // leads back through the queue.
  EXPECT_TRUE(can_move(S::Preparing, S::Conflict));
  EXPECT_FALSE(can_move(S::Active, S::Conflict));
  EXPECT_TRUE(can_move(S::Conflict, S::Queued));
  EXPECT_FALSE(can_move(S::Paused, S::Preparing));
  EXPECT_TRUE(can_move(S::RetryWait, S::Preparing));
  EXPECT_FALSE(can_move(S::Queued, S::Active));
}

}  // namespace
}  // namespace engine_test
