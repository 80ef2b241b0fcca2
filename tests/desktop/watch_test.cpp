/*
 * Tests the automatic upload of changed files from watched folders, from the stored rules down to
 * the queued job. The first fixture swaps the watcher service for a recorder and looks only at
 * which rules a restart hands over. The second calls the path-to-upload decision directly on files
 * in a temporary folder, with no watcher running. The third runs the whole chain: rules are saved
 * in the store, a restart reads them back, writes to a real folder raise events, and the resulting
 * jobs are read from the queue. That chain works in the background, so its tests poll for a
 * result, and they check that nothing else was queued only after a later upload or log message has
 * appeared.
 */
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/log/sinks.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/org/state.hpp"
#include "desktop/sync/watch.hpp"
#include "tests/core/runtime/bounded.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/stored_state.hpp"
#include "tests/support/test_app.hpp"

using namespace jyr_core;
using jyr_transfer_lib::AppHandle;
namespace watch = jyr_transfer_lib::watch;
namespace fsys = std::filesystem;

namespace {

// Keeps the latest rule list and the number of calls, so a call with no rules can be told from no
// call at all.
struct Calls {
  int count = 0;
  std::vector<WatchRule> rules;
};

class RestartWatchers : public jyr_test::StoredStateTest {
 protected:
  void watchers_restarted(const std::vector<WatchRule>& rules) override {
    ++calls_.count;
    calls_.rules = rules;
  }

  Calls calls_;
};

}  // namespace

TEST_F(RestartWatchers, HandsTheEnabledStoredRulesToTheService) {
  Settings s = Settings::defaults();
  // The fifth field is the enabled flag: "b" is off, so the service must get "a" and "c", in
  // stored order and with the exclude list of "c" intact.
  s.watches = {{"a", "/a", "p", "/r", true, {}}, {"b", "/b", "p", "/r", false, {}}, {"c", "/c", "p", "/r", true, {"x"}}};
  ASSERT_TRUE(store::save_settings(*state_->store, s));
  watch::restart_watchers(jyr_test::TestApp(state_).app);
  ASSERT_EQ(calls_.count, 1);
  EXPECT_EQ(calls_.rules, (std::vector<WatchRule>{s.watches[0], s.watches[2]}));
}

TEST_F(RestartWatchers, AFailedLoadCountsAsNoRules) {
  ASSERT_TRUE(state_->store->with_conn([](store::Connection& c) {
    // The value goes in as a blob holding the two bytes of "{}", not as text, which is what makes
    // loading the settings fail.
    return c.execute("INSERT INTO settings(key, value) VALUES ('app', ?1)", store::Blob{{'{', '}'}});
  }));
  watch::restart_watchers(jyr_test::TestApp(state_).app);
  // The service is still called, once, with an empty list. Without a registered state, as in the
  // next test, it is not called.
  ASSERT_EQ(calls_.count, 1);
  EXPECT_TRUE(calls_.rules.empty());
}

TEST_F(RestartWatchers, BeforeTheStateIsRegisteredNothingRestarts) {
  watch::restart_watchers(jyr_test::TestApp().app);
  EXPECT_EQ(calls_.count, 0);
}

TEST_F(RestartWatchers, AServiceThatThrowsDoesNotEscape) {
  // Takes the place of the fixture's recorder for this test.
  watch::install_watcher_service([](const AppHandle&, const std::vector<WatchRule>&) { throw std::runtime_error("x"); });
  EXPECT_NO_THROW(watch::restart_watchers(jyr_test::TestApp(state_).app));
}

// ---- which changed paths become which uploads ----

namespace {

class UploadFor : public ::testing::Test {
 protected:
  WatchRule rule(std::string remote, std::vector<std::string> exclude = {}) {
    return WatchRule{"r", (dir_ / "Site").string(), "p1", std::move(remote), true, std::move(exclude)};
  }
  // The remote path the file's upload goes to, or "skipped".
  std::string upload(const WatchRule& r, const std::string& rel) {
    // The filters are built anew from the rule on each call, and rel is simply appended to the
    // root, so "../outside.txt" reaches upload_for with its dots still in it.
    auto t = watch::upload_for(r, fsys::path(r.local_path), watch::rule_filters(r), fsys::path(r.local_path) / rel);
    return t ? t->remote_path : "skipped";
  }
  void file(const std::string& rel, const std::string& content = "x") { jyr_test::write_file(dir_ / "Site" / rel, content); }

  jyr_test::TempDir dir_{"jyr-watch-paths"};
};

}  // namespace

TEST_F(UploadFor, TheRemotePathFollowsTheRelativePlace) {
  file("css/main.css");
  // A trailing slash on the remote folder must not double the separator, and an empty remote
  // folder means the server's root.
  EXPECT_EQ(upload(rule("/var/www/"), "css/main.css"), "/var/www/css/main.css");
  EXPECT_EQ(upload(rule("/var/www"), "css/main.css"), "/var/www/css/main.css");
  EXPECT_EQ(upload(rule(""), "css/main.css"), "/css/main.css");
}

TEST_F(UploadFor, TheRequestIsAnOverwritingUploadOfPriorityOne) {
  file("a.txt", "12345");
  auto r = rule("/srv");
  auto t = watch::upload_for(r, fsys::path(r.local_path), watch::rule_filters(r), fsys::path(r.local_path) / "a.txt");
  ASSERT_TRUE(t);
  // Fields not set below keep their defaults in the expected value. The size of 5 is the length of
  // "12345", read from the file on disk.
  engine::NewTransfer want;
  want.profile_id = "p1";
  want.direction = TransferDirection::Upload;
  want.local_path = (dir_ / "Site/a.txt").string();
  want.remote_path = "/srv/a.txt";
  want.size = 5;
  want.conflict_policy = ConflictPolicy::Overwrite;
  want.priority = 1;
  EXPECT_EQ(*t, want);
}

TEST_F(UploadFor, NamesLeftOutByTheDefaultsAndTheRulesPatterns) {
  struct Case {
    const char* rel;
    const char* want;
  };
  // The first seven rows are caught by the built-in filters, as none of the rule's own patterns
  // fits them. "49130" beside "4913" shows that a filter has to match the whole name, not just its
  // start.
  const Case cases[] = {
      {".git/index", "skipped"},
      {"sub/node_modules/x.js", "skipped"},
      {"notes.TMP", "skipped"},
      {"notes.txt.swp", "skipped"},
      {"notes.txt~", "skipped"},
      {".#notes.txt", "skipped"},
      {"4913", "skipped"},
      {"49130", "/srv/49130"},
      {"notes.txt", "/srv/notes.txt"},
      {"Build/out.js", "skipped"},      // the rule's "build", in any case, at any depth
      {"deep/BUILD", "skipped"},
      {"dist/app.js", "/srv/dist/app.js"},  // "dist/app.js" holds a slash: it never matches
      {"page.MAP", "skipped"},
  };
  // Patterns are compared with one path component at a time, ignoring case: "build" catches the
  // folder in "Build/out.js" as well as the file "deep/BUILD". The blank pattern must match
  // nothing, or every row would be skipped.
  auto r = rule("/srv", {"build", "dist/app.js", "*.map", "  "});
  for (const auto& c : cases) {
    // The file has to exist, because a missing one is skipped too and would hide a filter that
    // fails to match.
    file(c.rel);
    EXPECT_EQ(upload(r, c.rel), c.want) << c.rel;
  }
}

TEST_F(UploadFor, OnlyRegularFilesBelowTheRootAreUploaded) {
  file("real.txt");
  fsys::create_directories(dir_ / "Site/folder");
  // The link points to a file that is itself uploaded, so the skip can only come from its being a
  // link.
  fsys::create_symlink(dir_ / "Site/real.txt", dir_ / "Site/link.txt");
  jyr_test::write_file(dir_ / "outside.txt", "o");
  auto r = rule("/srv");
  EXPECT_EQ(upload(r, "real.txt"), "/srv/real.txt");
  EXPECT_EQ(upload(r, "folder"), "skipped");
  EXPECT_EQ(upload(r, "link.txt"), "skipped");
  EXPECT_EQ(upload(r, "gone.txt"), "skipped");
  // As text this path starts with the root, yet it leads out of it; the call below passes the same
  // file without the dots.
  EXPECT_EQ(upload(r, "../outside.txt"), "skipped");
  auto t = watch::upload_for(r, fsys::path(r.local_path), watch::rule_filters(r), dir_ / "outside.txt");
  EXPECT_FALSE(t);
  // A root written with a trailing slash is the same root.
  auto slash = r;
  // As a path, "Site/" ends in an extra empty component, so comparing root and file component by
  // component would fail if that were not allowed for.
  slash.local_path += "/";
  EXPECT_TRUE(watch::upload_for(slash, fsys::path(slash.local_path), watch::rule_filters(slash), dir_ / "Site/real.txt"));
}

TEST_F(UploadFor, ANameThatIsNotUtf8IsSkipped) {
  // In UTF-8 the byte E9 opens a three-byte sequence, but a dot follows it here, so the name is
  // not valid.
  std::string bad = "caf\xe9.txt";
  std::ofstream(dir_ / "Site" / bad).put('x');
  // An ofstream creates no folders and fails silently. The folder must be there before the write
  // below, or the name would be skipped as a missing file and not for its bytes.
  fsys::create_directories(dir_ / "Site");
  std::ofstream(dir_ / "Site" / bad).put('x');
  EXPECT_EQ(upload(rule("/srv"), bad), "skipped");
}

TEST(WatchFilters, ABlankPatternMatchesNoName) {
  auto blank = watch::glob_to_regex("   ");
  ASSERT_TRUE(blank);
  // "(?i)^$": no entry name is empty.
  EXPECT_EQ(blank->expression(), "(?i)^$");
  EXPECT_FALSE(blank->matches(" "));
  EXPECT_FALSE(blank->matches("notes.txt"));
  // A rule with no patterns of its own has just the built-in filters, so this count changes with
  // that list.
  EXPECT_EQ(watch::rule_filters(WatchRule{}).size(), 13u);
}

// ---- real folders, real inotify, the real engine's queue ----

namespace {

class WatchedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine is not started: what the watcher queues stays in the queue for the test to read.
    state_ = jyr_test::stored_app_state(data_.path());
    ASSERT_TRUE(state_);
    app_.app.set_state(state_);
    app_.app.managed().manage(std::make_shared<watch::Watchers>());
    // The folder must exist before any rule is started, since a rule whose folder is missing is
    // skipped.
    fsys::create_directories(root());
  }
  // Runs before the fixture's members are destroyed, so the app, the state and both folders still
  // exist while the watchers stop.
  void TearDown() override {
    // Stops the watchers first; their tasks end with their channels.
    watch::watch_folders(app_.app, {});
  }

  fsys::path root() const { return site_.path() / "Site"; }

  // Replaces the whole stored list, so a second call drops the rules of the first.
  void watch_rules(std::vector<WatchRule> rules) {
    Settings s = Settings::defaults();
    s.watches = std::move(rules);
    ASSERT_TRUE(store::save_settings(*state_->store, s));
    watch::restart_watchers(app_.app);
  }
  WatchRule rule(std::string profile = "p1") { return WatchRule{"r1", root().string(), std::move(profile), "/srv", true, {}}; }

  // Sorted, so expectations don't depend on queue order. Duplicates are kept, which is how a file
  // uploaded twice would show. A failed listing gives an empty list, and wait_queued then just
  // tries again.
  std::vector<std::string> queued_remote_paths() {
    std::vector<std::string> out;
    auto jobs = engine::list_jobs(*state_->store);
    if (jobs)
      for (auto& j : *jobs) out.push_back(j.remote_path);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits (up to 20 s) until a record with that message was logged.
  static bool wait_logged(const log::ScopedCapture& capture, const std::string& message) {
    return jyr_test::eventually(
        [&] {
          for (const auto& r : capture.records())
            if (r.message == message) return true;
          return false;
        },
        std::chrono::seconds(20));
  }
  // Waits (up to 20 s) until an upload to the path is queued.
  bool wait_queued(const std::string& remote) {
    return jyr_test::eventually(
        [&] {
          auto paths = queued_remote_paths();
          return std::find(paths.begin(), paths.end(), remote) != paths.end();
        },
        std::chrono::seconds(20));
  }

  // Declared first, so the shorter or longer quiet period is in force before the other members are
  // built and is undone after they are gone. Only watch_quiet changes; the other timings are
  // copied as they are.
  runtime::ScopedTimings timings_{[] {
    auto t = runtime::timings();
    t.watch_quiet = std::chrono::milliseconds(1000);
    return t;
  }()};
  jyr_test::TempDir data_{"jyr-watch-data"};
  jyr_test::TempDir site_{"jyr-watch-site"};
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
  jyr_test::TestApp app_;
};

}  // namespace

TEST_F(WatchedFolder, AFileSavedSeveralTimesInAQuietPeriodIsUploadedOnce) {
  watch_rules({rule()});
  for (int i = 0; i < 5; ++i) jyr_test::write_file(root() / "index.html", std::string(i + 1, 'x'));
  ASSERT_TRUE(wait_queued("/srv/index.html"));
  // Waiting for a second file gives any extra upload of index.html time to reach the queue, where
  // it would appear as a duplicate.
  jyr_test::write_file(root() / "marker.txt", "m");
  ASSERT_TRUE(wait_queued("/srv/marker.txt"));
  EXPECT_EQ(queued_remote_paths(), (std::vector<std::string>{"/srv/index.html", "/srv/marker.txt"}));
}

TEST_F(WatchedFolder, ASaveByRenameQueuesTheFinalNameOnly) {
  watch_rules({rule()});
  // Names ending in ".tmp" are filtered out, and page.html is never written directly, so its
  // upload can only come from the rename.
  jyr_test::write_file(root() / "page.html.tmp", "new");
  fsys::rename(root() / "page.html.tmp", root() / "page.html");
  ASSERT_TRUE(wait_queued("/srv/page.html"));
  EXPECT_EQ(queued_remote_paths(), (std::vector<std::string>{"/srv/page.html"}));
}

TEST_F(WatchedFolder, ExcludedNamesAndNewFoldersBelowExcludedOnesQueueNothing) {
  watch_rules({rule()});
  jyr_test::write_file(root() / "notes.txt.swp", "s");
  // Here the excluded name is a parent folder, created while the watcher is already running.
  jyr_test::write_file(root() / ".git/objects/ab", "o");
  jyr_test::write_file(root() / "css/.#main.css", "l");
  // Written last, so its upload shows that the changes before it were seen. Its folder is new as
  // well, and must be picked up for the file to be noticed.
  jyr_test::write_file(root() / "css/main.css", "c");
  ASSERT_TRUE(wait_queued("/srv/css/main.css"));
  EXPECT_EQ(queued_remote_paths(), (std::vector<std::string>{"/srv/css/main.css"}));
}

TEST_F(WatchedFolder, ARefusedSiteDropsTheBatchWithAWarning) {
  // Starts before the rules do, so no record is missed.
  log::ScopedCapture capture;
  // An organisation site the member no longer has.
  watch_rules({rule("org:gone")});
  jyr_test::write_file(root() / "a.txt", "a");
  // The warning shows that the batch was handled; an empty queue before that would prove nothing.
  ASSERT_TRUE(wait_logged(capture, "auto-upload: permission denied: you no longer have access to this site"));
  EXPECT_TRUE(queued_remote_paths().empty());
}

TEST_F(WatchedFolder, ARuleWhoseFolderIsMissingIsSkippedAndTheOthersWatched) {
  auto missing = rule();
  missing.local_path = (site_.path() / "nope").string();
  auto disabled = rule();
  disabled.enabled = false;
  watch_rules({missing, disabled, rule()});
  auto watchers = app_.app.managed().get<watch::Watchers>();
  {
    // The handles are read under their mutex, and the block releases it before the long wait
    // below.
    std::lock_guard lk(watchers->mu);
    EXPECT_EQ(watchers->handles.size(), 1u);
  }
  jyr_test::write_file(root() / "x.txt", "x");
  EXPECT_TRUE(wait_queued("/srv/x.txt"));
}

// A rule stored before such paths were refused: "/\0x" is the disk's root to the system, whose
// walk never ended, at every start. It is skipped with a warning and the other rules are watched.
TEST_F(WatchedFolder, AStoredRuleWhoseFolderHoldsANulIsSkippedWithAWarning) {
  log::ScopedCapture capture;
  auto cut = rule();
  cut.id = "cut";
  // The explicit length keeps all three bytes. Without it the string would end at the NUL and
  // become "/", an ordinary existing folder.
  cut.local_path = std::string("/\0x", 3);
  watch_rules({cut, rule()});
  // (How the NUL itself is written is the log's business.)
  EXPECT_TRUE(jyr_test::eventually(
      [&] {
        for (const auto& r : capture.records())
          if (r.level == log::Level::Warn && r.message.starts_with("auto-upload: /") &&
              r.message.ends_with(" cannot be watched: invalid path: path contains a NUL byte; skipped"))
            return true;
        return false;
      },
      std::chrono::seconds(20)));
  {
    auto watchers = app_.app.managed().get<watch::Watchers>();
    std::lock_guard lk(watchers->mu);
    EXPECT_EQ(watchers->handles.size(), 1u);
  }
  jyr_test::write_file(root() / "x.txt", "x");
  EXPECT_TRUE(wait_queued("/srv/x.txt"));
}

TEST_F(WatchedFolder, EachRuleIsLoggedAndARestartWithNoRulesStopsEveryWatcher) {
  log::ScopedCapture capture;
  watch_rules({rule()});
  EXPECT_TRUE(wait_logged(capture, "auto-upload: watching " + root().string() + " → /srv"));
  jyr_test::write_file(root() / "one.txt", "1");
  ASSERT_TRUE(wait_queued("/srv/one.txt"));
  EXPECT_TRUE(wait_logged(capture, "auto-upload: 1 changed file(s) from " + root().string() + " queued"));
  // Saving an empty list goes through the same restart as any other change, and must leave no
  // handle behind.
  watch_rules({});
  auto watchers = app_.app.managed().get<watch::Watchers>();
  std::lock_guard lk(watchers->mu);
  EXPECT_TRUE(watchers->handles.empty());
}
