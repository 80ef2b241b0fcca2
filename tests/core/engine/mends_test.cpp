// Faults of the transfer path that the engine guards against, one test each.

#include "core/engine/events.hpp"
#include "tests/core/engine/engine_fixture.hpp"

namespace engine_test {
namespace {

using namespace jyr_core::engine;
using jyr_core::CoreError;

// A destination that writes in place and commits whatever it got once its reader ends cleanly,
// as an object store does: it must never see a clean end after a failed source.
class CommitsOnCleanEnd : public jyr_test::MemoryFs {
 public:
  CommitsOnCleanEnd() { set_writes_in_place(true); }
  jyr_core::Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteReader& source,
                                         const jyr_core::runtime::CancelToken& cancel) override {
    std::string got;
    std::uint8_t buf[4];
    for (;;) {
      auto n = source.read(buf);
      if (!n) return jyr_core::fail(n.error());
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    (void)offset;
    (void)cancel;
    add_file(path, got);
    return got.size();
  }
};

class Mends : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    local_->add_file("/l/a.txt", "hello world");
    site_->add_dir("/r");
  }
};

TEST_F(Mends, AFailedSourceNeverCommitsATruncatedInPlaceObject) {
  auto dest = std::make_shared<CommitsOnCleanEnd>();
  dest->add_dir("/r");
  connector_->set_site("p1", dest);
  local_->set_chunk(4);
  local_->fail_download_after(4, CoreError::io(jyr_core::IoKind::BrokenPipe, "source went away"));
  ASSERT_TRUE(engine_->start());
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::RetryWait));
  EXPECT_FALSE(dest->exists("/r/a.txt"));
  EXPECT_EQ(job(j.id).error, "I/O error: source went away");
}

TEST_F(Mends, APartialFileOfAChangedSourceStartsOver) {
  // A partial left by an attempt at an older source of the same length prefix.
  site_->add_file("/r/a.txt.jyrpart", "HELLO");
  ASSERT_TRUE(engine_->start());
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/a.txt"), "hello world");
  auto calls = site_->call_texts();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "upload /r/a.txt.jyrpart 0"), calls.end());
}

TEST_F(Mends, APartialFileOfTheSameSourceResumes) {
  site_->stall_transfers_after(5);
  ASSERT_TRUE(engine_->start());
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(eventually([&] { return site_->content("/r/a.txt.jyrpart") == "hello"; }));
  ASSERT_TRUE(engine_->pause(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Paused));
  site_->clear_faults();
  // The source changes (a new time) while the job waits: the partial is no prefix any more.
  local_->set_now(1800000000);
  local_->add_file("/l/a.txt", "HELLO WORLD");
  site_->clear_calls();
  ASSERT_TRUE(engine_->resume(j.id));
  ASSERT_TRUE(reaches(j.id, JobState::Completed));
  EXPECT_EQ(site_->content("/r/a.txt"), "HELLO WORLD");
  auto calls = site_->call_texts();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "upload /r/a.txt.jyrpart 0"), calls.end());
}

TEST_F(Mends, TwoJobsForOneDestinationNeverRunTogether) {
  site_->stall_transfers_after(2);
  ASSERT_TRUE(engine_->start());
  auto first = add(upload("/l/a.txt", "/r/a.txt"));
  auto second = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(first.id, JobState::Active));
  // Many scheduler rounds pass; the second job is held back all along.
  for (int i = 0; i < 20; ++i) {
    engine_->run_scheduler_round();
    ASSERT_EQ(job(second.id).state, JobState::Queued);
  }
  EXPECT_EQ(engine_->running_count(), 1u);
  site_->clear_faults();
  ASSERT_TRUE(engine_->cancel(first.id));
  ASSERT_TRUE(reaches(second.id, JobState::Completed));
}

TEST_F(Mends, ExpandingAFolderAgainQueuesNoDuplicateChildren) {
  local_->add_file("/l/tree/x", "1");
  local_->add_file("/l/tree/y", "2");
  auto t = upload("/l/tree", "/r/tree");
  t.is_dir = true;
  auto folder = add(t);
  auto first = engine_->expand_folder(folder, site_, nullptr, {});
  ASSERT_TRUE(first) << first.error().display();
  local_->add_file("/l/tree/z", "3");
  auto second = engine_->expand_folder(folder, site_, nullptr, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<outcome::Expanded>(*second).count, 3u);
  EXPECT_EQ(list_children(*store_, folder.id)->size(), 3u);
}

TEST_F(Mends, AResumedTransferShowsNoFalseSpeed) {
  auto events = engine_->subscribe();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  auto stop = engine_->start_progress_ticker("j", counter, 2'000'000);
  std::optional<event::Progress> first;
  ASSERT_TRUE(eventually([&] {
    auto got = events.try_recv();
    if (auto* ev = std::get_if<EngineEvent>(&got))
      if (auto* p = std::get_if<event::Progress>(ev)) first = *p;
    return first.has_value();
  }));
  stop.cancel();
  EXPECT_EQ(first->bytes_done, 1'000'000u);
  EXPECT_EQ(first->speed_bps, 0.0);
}

TEST_F(Mends, TickersOfTwoTransfersRunApartAndAStoppedOneFallsSilent) {
  auto events = engine_->subscribe();
  auto a = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto b = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto stop_a = engine_->start_progress_ticker("a", a, 100);
  auto stop_b = engine_->start_progress_ticker("b", b, 100);
  int a_seen = 0, a_late = 0, b_after_stop = 0;
  bool stopped = false;
  ASSERT_TRUE(eventually([&] {
    for (;;) {
      auto got = events.try_recv();
      auto* ev = std::get_if<EngineEvent>(&got);
      if (!ev) break;
      auto* p = std::get_if<event::Progress>(ev);
      if (!p) continue;
      if (p->id == "a") {
        ++a_seen;
        // By b's third tick after the stop, a tick of a that was under way has been delivered.
        if (b_after_stop >= 3) ++a_late;
      } else if (p->id == "b" && stopped) {
        ++b_after_stop;
      }
      b->fetch_add(1);
    }
    if (!stopped && a_seen >= 2) {
      stop_a.cancel();
      stopped = true;
    }
    return b_after_stop >= 8;
  }));
  stop_b.cancel();
  EXPECT_GE(a_seen, 2);
  EXPECT_EQ(a_late, 0);
}

TEST_F(Mends, RemovingARunningJobStopsItBeforeItsRowGoes) {
  site_->stall_transfers_after(2);
  ASSERT_TRUE(engine_->start());
  auto j = add(upload("/l/a.txt", "/r/a.txt"));
  ASSERT_TRUE(reaches(j.id, JobState::Active));
  auto events = engine_->subscribe();
  ASSERT_TRUE(engine_->remove(j.id));
  EXPECT_EQ(engine_->running_count(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM transfer_jobs"), 0);
  EXPECT_FALSE(site_->exists("/r/a.txt.jyrpart"));
  bool removed = false;
  while (true) {
    auto got = events.try_recv();
    auto* ev = std::get_if<EngineEvent>(&got);
    if (!ev) break;
    if (auto* r = std::get_if<event::JobRemoved>(ev)) removed = r->id == j.id;
  }
  EXPECT_TRUE(removed);
}


// A watched folder's upload of css/main.css into a remote folder that does not exist yet, or a
// first sync into a new folder, queues single files: their folders are made as a folder job's are.
TEST_F(Mends, ASingleFileGoesIntoFoldersThatDoNotExistYet) {
  site_->add_file("/r/got.txt", "from the site");
  ASSERT_TRUE(engine_->start());
  auto up = add(upload("/l/a.txt", "/r/css/deep/main.css"));
  auto down = add(download("/r/got.txt", "/l/new/folder/got.txt"));
  ASSERT_TRUE(reaches(up.id, JobState::Completed)) << job(up.id).error.value_or("");
  ASSERT_TRUE(reaches(down.id, JobState::Completed)) << job(down.id).error.value_or("");
  EXPECT_EQ(site_->content("/r/css/deep/main.css"), "hello world");
  EXPECT_EQ(local_->content("/l/new/folder/got.txt"), "from the site");
}

// Otherwise the destination carries the time of the transfer: a two-way sync then finds it
// newer and sends it back, and a compare lists every copied file as changed.
TEST_F(Mends, ATransferredFileKeepsItsSourcesModificationTime) {
  local_->set_now(1600000000);
  local_->add_file("/l/old.txt", "old");
  site_->set_now(1500000000);
  site_->add_file("/r/older.txt", "older");
  ASSERT_TRUE(engine_->start());
  auto up = add(upload("/l/old.txt", "/r/old.txt"));
  auto down = add(download("/r/older.txt", "/l/older.txt"));
  ASSERT_TRUE(reaches(up.id, JobState::Completed));
  ASSERT_TRUE(reaches(down.id, JobState::Completed));
  EXPECT_EQ(site_->modified("/r/old.txt"), 1600000000);
  EXPECT_EQ(local_->modified("/l/older.txt"), 1500000000);
}

}  // namespace
}  // namespace engine_test
