#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "desktop/platform/fs_watcher.hpp"
#include "tests/support/temp_dir.hpp"

using jyr_transfer_lib::platform::FsEvent;
using jyr_transfer_lib::platform::FsEventResult;
namespace platform = jyr_transfer_lib::platform;
namespace fs = std::filesystem;

namespace {

// Gathers what the watcher reports and lets a test wait for a path to show up.
class Seen {
 public:
  void take(FsEventResult ev) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !held_; });
    if (!ev) {
      ++errors_;
    } else {
      for (auto& p : ev->paths) {
        index_.insert({static_cast<int>(ev->kind), p.string()});
        events_.push_back({ev->kind, p});
      }
    }
    cv_.notify_all();
  }

  // True once an event of the kind for the path has arrived (waits up to 20 s).
  bool wait_for(const fs::path& p, FsEvent::Kind kind = FsEvent::Kind::Create) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return has(p, kind); });
  }
  bool any_below(const fs::path& dir) {
    std::lock_guard lk(mu_);
    std::string prefix = dir.string() + "/";
    for (auto& [k, p] : events_)
      if (p.string().rfind(prefix, 0) == 0) return true;
    return false;
  }
  bool seen(const fs::path& p) {
    std::lock_guard lk(mu_);
    for (auto& [k, q] : events_)
      if (q == p) return true;
    return false;
  }
  std::string kinds(const fs::path& p) {
    std::lock_guard lk(mu_);
    std::string out;
    for (auto& [k, q] : events_)
      if (q == p) out += std::to_string(static_cast<int>(k)) + " ";
    return out + "of " + std::to_string(events_.size());
  }
  int errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  // While held, the callback does not return: the watcher reads nothing more.
  void hold(bool on) {
    std::lock_guard lk(mu_);
    held_ = on;
    cv_.notify_all();
  }

 private:
  bool has(const fs::path& p, FsEvent::Kind kind) { return index_.count({static_cast<int>(kind), p.string()}) != 0; }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<FsEvent::Kind, fs::path>> events_;
  std::set<std::pair<int, std::string>> index_;
  int errors_ = 0;
  bool held_ = false;
};

class FsWatcherTest : public ::testing::Test {
 protected:
  void start(platform::FolderFilter excluded = {}) {
    auto w = platform::make_fs_watcher([this](FsEventResult ev) { seen_.take(std::move(ev)); }, std::move(excluded));
    ASSERT_TRUE(w) << w.error().display();
    watcher_ = std::move(*w);
    auto r = watcher_->watch_recursive(dir_.path());
    ASSERT_TRUE(r) << r.error().display();
  }
  void TearDown() override {
    seen_.hold(false);
    watcher_.reset();
  }

  jyr_test::TempDir dir_{"jyr-watch"};
  Seen seen_;
  std::unique_ptr<platform::FsWatcher> watcher_;
};

bool is_node_modules(std::string_view name) { return name == "node_modules"; }

}  // namespace

TEST_F(FsWatcherTest, ReportsCreatesAndChangesAnywhereInTheTree) {
  fs::create_directories(dir_ / "a/b");
  jyr_test::write_file(dir_ / "a/b/old.txt", "1");
  start();
  jyr_test::write_file(dir_ / "top.txt", "x");
  EXPECT_TRUE(seen_.wait_for(dir_ / "top.txt"));
  jyr_test::write_file(dir_ / "a/b/old.txt", "2");
  EXPECT_TRUE(seen_.wait_for(dir_ / "a/b/old.txt", FsEvent::Kind::Modify));
  fs::remove(dir_ / "top.txt");
  EXPECT_TRUE(seen_.wait_for(dir_ / "top.txt", FsEvent::Kind::Remove));
}

TEST_F(FsWatcherTest, ANewFolderIsWatchedAndWhatItAlreadyHoldsIsReported) {
  start();
  // Made in one go, faster than the watcher can add a watch for the new folder.
  fs::create_directories(dir_ / "new/deeper");
  jyr_test::write_file(dir_ / "new/deeper/early.txt", "e");
  EXPECT_TRUE(seen_.wait_for(dir_ / "new/deeper/early.txt"));
  jyr_test::write_file(dir_ / "new/deeper/late.txt", "l");
  EXPECT_TRUE(seen_.wait_for(dir_ / "new/deeper/late.txt"));
}

TEST_F(FsWatcherTest, AFolderMovedInIsWatchedUnderItsNewName) {
  jyr_test::TempDir outside{"jyr-watch-out"};
  jyr_test::write_file(outside / "pack/inside.txt", "i");
  start();
  fs::rename(outside / "pack", dir_ / "pack");
  EXPECT_TRUE(seen_.wait_for(dir_ / "pack/inside.txt"));
  jyr_test::write_file(dir_ / "pack/later.txt", "l");
  EXPECT_TRUE(seen_.wait_for(dir_ / "pack/later.txt"));
}

TEST_F(FsWatcherTest, ASaveByRenameReportsTheFinalName) {
  jyr_test::write_file(dir_ / "page.html", "old");
  start();
  jyr_test::write_file(dir_ / ".page.html.tmp123", "new");
  fs::rename(dir_ / ".page.html.tmp123", dir_ / "page.html");
  EXPECT_TRUE(seen_.wait_for(dir_ / "page.html"));
}

TEST_F(FsWatcherTest, NothingBelowAnExcludedFolderIsWatched) {
  fs::create_directories(dir_ / "node_modules/lib");
  start(is_node_modules);
  jyr_test::write_file(dir_ / "node_modules/lib/x.js", "x");
  fs::create_directories(dir_ / "sub/node_modules");
  jyr_test::write_file(dir_ / "sub/node_modules/y.js", "y");
  // Events come in order: once the marker is seen, the writes above would have been too.
  jyr_test::write_file(dir_ / "sub/marker.txt", "m");
  ASSERT_TRUE(seen_.wait_for(dir_ / "sub/marker.txt"));
  jyr_test::write_file(dir_ / "sub/node_modules/z.js", "z");
  jyr_test::write_file(dir_ / "marker2.txt", "m");
  ASSERT_TRUE(seen_.wait_for(dir_ / "marker2.txt"));
  EXPECT_FALSE(seen_.any_below(dir_ / "node_modules"));
  EXPECT_FALSE(seen_.any_below(dir_ / "sub/node_modules"));
}

TEST_F(FsWatcherTest, ALinkToAFolderIsNotFollowed) {
  jyr_test::TempDir elsewhere{"jyr-watch-link"};
  fs::create_symlink(elsewhere.path(), dir_ / "link");
  start();
  jyr_test::write_file(elsewhere / "through-link.txt", "x");
  jyr_test::write_file(dir_ / "marker.txt", "m");
  ASSERT_TRUE(seen_.wait_for(dir_ / "marker.txt"));
  EXPECT_FALSE(seen_.any_below(dir_ / "link"));
}

TEST_F(FsWatcherTest, AMissingRootCannotBeWatched) {
  auto w = platform::make_fs_watcher([](FsEventResult) {});
  ASSERT_TRUE(w);
  auto r = (*w)->watch_recursive(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, jyr_core::IoKind::NotFound);
}

// Read up to the NUL, "/\0x" is "/" to the system while the names found below keep the NUL: the
// walk went round the disk's root for ever. Such a root is refused, and the watcher still works.
TEST_F(FsWatcherTest, ARootHoldingANulIsRefusedInsteadOfWalkedForEver) {
  start();
  for (const std::string& root : {std::string("/\0x", 3), dir_.path().string() + std::string("\0sub", 4)}) {
    auto r = watcher_->watch_recursive(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid path: path contains a NUL byte");
  }
  jyr_test::write_file(dir_ / "still.txt", "s");
  EXPECT_TRUE(seen_.wait_for(dir_ / "still.txt"));
}

TEST_F(FsWatcherTest, AfterLostEventsTheTreeIsScannedAgain) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  limit_file >> limit;
  if (limit <= 0 || limit > 100'000) GTEST_SKIP() << "the event queue holds " << limit << " events";
  jyr_test::write_file(dir_ / "before.txt", "b");
  start();
  // Hold the watcher in its callback while far more events happen than the system keeps.
  seen_.hold(true);
  jyr_test::write_file(dir_ / "first.txt", "1");
  // In the watched root itself, so that every one of them is an event.
  for (long i = 0; i < limit + 2000; ++i) std::ofstream(dir_ / ("bulk-" + std::to_string(i))).put('x');
  fs::create_directories(dir_ / "made-while-lost");
  jyr_test::write_file(dir_ / "made-while-lost/f.txt", "f");
  seen_.hold(false);
  EXPECT_TRUE(seen_.wait_for(dir_ / "made-while-lost/f.txt", FsEvent::Kind::Modify)) << seen_.kinds(dir_ / "made-while-lost/f.txt") << " errors " << seen_.errors();
  // The folder made while events were lost is watched now.
  jyr_test::write_file(dir_ / "made-while-lost/after.txt", "a");
  EXPECT_TRUE(seen_.wait_for(dir_ / "made-while-lost/after.txt"));
}
