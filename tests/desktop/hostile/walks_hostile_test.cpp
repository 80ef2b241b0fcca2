// Recursive walks (delete, compare, search, folder expansion, attributes) against servers whose
// folders contain themselves: every walk ends after a few requests, and nothing is deleted.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/fs/attrs.hpp"
#include "core/fs/local.hpp"
#include "core/fs/walk_guard.hpp"
#include "core/records/profile.hpp"
#include "core/search.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/sync/compare.hpp"
#include "tests/desktop/hostile/hostile_queue.hpp"
#include "tests/support/hostile_http.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/scripted_sftp_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::CoreError;
namespace fs = jyr_core::fs;

// /loop holds the folders a and b and the file f.txt, and every folder below /loop is /loop
// again: /loop/a/b/a/... without end. Over SFTP and WebDAV.
class SelfContaining : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto loop = [](auto& server) {
      server.add_dir("/loop");
      server.add_dir("/loop/a");
      server.add_dir("/loop/b");
      server.add_file("/loop/f.txt", "x");
      server.set_self_containing("/loop");
    };
    if (GetParam() == 0) {
      loop(sftp_);
      fs_ = sftp_.connect();
    } else {
      loop(dav_);
      fs_ = dav_.fs();
    }
    ASSERT_TRUE(fs_);
  }
  std::size_t requests() { return GetParam() == 0 ? sftp_.request_count() : dav_.requests().size(); }
  std::size_t deletes() {
    if (GetParam() == 1) return dav_.count("DELETE");
    std::size_t n = 0;
    for (const auto& r : sftp_.requests()) n += r.rfind("REMOVE", 0) == 0 || r.rfind("RMDIR", 0) == 0;
    return n;
  }
  void expect_stopped_by_the_guard(const CoreError& e) {
    EXPECT_TRUE(e.is(CoreError::Kind::Path)) << e.display();
    EXPECT_THAT(e.display(), ::testing::HasSubstr("lists the same entries as two folders above it")) << e.display();
  }

  jyr_test::ScriptedSftpServer sftp_;
  jyr_test::HostileDav dav_;
  std::shared_ptr<fs::FileSystem> fs_;
  jyr_test::TempDir dir_;
};

TEST_P(SelfContaining, ARecursiveDeleteStopsBeforeItDeletesAnything) {
  auto r = fs_->remove_all("/loop");
  ASSERT_FALSE(r);
  expect_stopped_by_the_guard(r.error());
  EXPECT_EQ(deletes(), 0u);
  EXPECT_LT(requests(), 60u);
}

TEST_P(SelfContaining, ACompareStops) {
  // A compare enters the folders both sides have: the loop against itself.
  auto r = jyr_core::sync::compare_trees(fs_, "/loop", fs_, "/loop", {}, jyr_core::runtime::CancelToken());
  ASSERT_FALSE(r);
  expect_stopped_by_the_guard(r.error());
  EXPECT_LT(requests(), 60u);
}

TEST_P(SelfContaining, ASearchEndsWithTheLoopReported) {
  jyr_core::search::Query q;
  auto matcher = jyr_core::search::NameMatcher::build("");
  ASSERT_TRUE(matcher);
  std::uint64_t found = 0;
  auto end = jyr_core::search::walk(*fs_, "/loop", q, *matcher, jyr_core::runtime::CancelToken(),
                                    [&](jyr_core::search::Batch&& b) { found += b.found.size(); });
  EXPECT_FALSE(end.error);
  ASSERT_FALSE(end.errors.empty());
  EXPECT_THAT(end.errors.front(), ::testing::HasSubstr("lists the same entries as two folders above it"));
  EXPECT_LT(requests(), 60u);
  EXPECT_LT(found, 40u);
}

TEST_P(SelfContaining, ChangingPermissionsOfTheTreeStops) {
  fs::AttrRequest req;
  req.file_mode = 0644;
  req.scope = fs::ApplyScope::All;
  auto r = fs::apply_attrs(*fs_, "/loop", req);
  if (GetParam() == 1) {
    // WebDAV has no permissions: the first change is refused before any walk.
    ASSERT_FALSE(r);
    return;
  }
  ASSERT_FALSE(r);
  expect_stopped_by_the_guard(r.error());
  EXPECT_LT(requests(), 60u);
}

TEST_P(SelfContaining, AFolderDownloadFailsInsteadOfQueueingForEver) {
  hostile_test::QueueOver queue;
  queue.start(fs_, 5);
  ASSERT_TRUE(jyr_transfer_lib::commands::queue_add(
      *queue.state_, jyr_core::Json::array({queue.download("/loop", dir_.path() / "down", true)})));
  ASSERT_TRUE(hostile_test::eventually([&] { return queue.ended("loop", "failed"); })) << queue.listed().dump();
  auto job = queue.job_of("loop");
  EXPECT_EQ((*job)["error_code"], "PATH_INVALID");
  EXPECT_EQ((*job)["attempts"], 1);
  EXPECT_THAT((*job)["error"].get<std::string>(), ::testing::HasSubstr("lists the same entries as two folders above it"));
  EXPECT_LT(requests(), 60u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SelfContaining, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param == 0 ? "Sftp" : "WebDav"); });

TEST(WalkGuard, ARealTreeMayRepeatAListingOnceButNotTwice) {
  auto dir = [](std::string name) {
    fs::Entry e;
    e.name = std::move(name);
    e.kind = fs::EntryKind::Dir;
    e.modified = 1700000000;
    return e;
  };
  fs::WalkGuard guard("/b");
  // 01/01/01, all made at one moment: the same listing in a folder and the one below it.
  EXPECT_TRUE(guard.enter("/b", {dir("01")}));
  EXPECT_TRUE(guard.enter("/b/01", {dir("01")}));
  EXPECT_FALSE(guard.enter("/b/01/01", {dir("01")}));
  // Listings without folders end a line and never count.
  fs::WalkGuard files("/f");
  fs::Entry f;
  f.name = "x";
  for (std::string p = "/f"; p.size() < 40; p += "/x") EXPECT_TRUE(files.enter(p, {f}));
  // Depth alone is bounded too.
  fs::WalkGuard deep("/");
  std::string p;
  for (int i = 0; i < 256; ++i) {
    p += "/d" + std::to_string(i);
    ASSERT_TRUE(deep.enter(p, {dir("d" + std::to_string(i + 1))})) << i;
  }
  auto too_deep = deep.enter(p + "/x", {});
  ASSERT_FALSE(too_deep);
  EXPECT_THAT(too_deep.error().display(), ::testing::HasSubstr("more than 256 folders deep"));
}

}  // namespace
