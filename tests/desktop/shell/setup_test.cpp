/*
 * Runs start-up on real temporary folders with a headless host in place of the page, and tests log
 * forwarding, the libssh log bridge and app_info by themselves. Startup installs the process
 * logger first, so that lines written before setup_app already reach the log store. From setup_app
 * on, entries also go through the log forwarder to the host's sink as "log" events. The sink can
 * be called from another thread, so what it collects is guarded by a mutex, and tests flush or
 * wait on a condition variable before they judge it.
 */
#include <libssh/libssh.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/filter.hpp"
#include "core/log/logger.hpp"
#include "core/log/log.hpp"
#include "core/log/sinks.hpp"
#include "core/log/store.hpp"
#include "core/secrets.hpp"
#include "core/store/sqlite.hpp"
#include "core/store/store.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/platform/headless_host.hpp"
#include "desktop/state.hpp"
#include "tests/support/temp_dir.hpp"

using jyr_core::Json;
using namespace jyr_transfer_lib;
namespace fs = std::filesystem;

namespace {

// Keeps only the nine permission bits, without the file type. If stat fails, the zeroed struct
// yields mode 0 beside the recorded failure, which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A start-up on a given data folder, with the process logger writing into this run's log store.
struct Startup {
  explicit Startup(fs::path data_dir) : host(std::move(data_dir)) {
    // The logger belongs to the whole process, so the installation it replaces is kept and put
    // back in the destructor; otherwise later tests would go on logging into this run's store.
    previous = jyr_core::log::install(*jyr_core::log::Filter::parse("info"), {logs});
    host.set_sink([this](std::string_view event, const Json& payload) {
      std::lock_guard lk(mu);
      if (event == "log") log_events.push_back(payload);
    });
  }
  ~Startup() { jyr_core::log::restore(previous); }

  std::vector<Json> events() {
    std::lock_guard lk(mu);
    return log_events;
  }

  // The events outlive the application, whose log forwarder writes into them until it stops.
  std::mutex mu;
  std::vector<Json> log_events;
  platform::HeadlessHost host;
  std::shared_ptr<jyr_core::log::LogStore> logs = std::make_shared<jyr_core::log::LogStore>();
  std::shared_ptr<const jyr_core::log::Installation> previous;
  // Declared last because it is built from host and logs, and members are constructed in
  // declaration order. It is therefore also destroyed first, while the sink's mutex and event list
  // still exist.
  AppHandle app{host, logs};
};

}  // namespace

TEST(Setup, FirstStartMakesPrivateFoldersTheDatabaseAndTheFirstLogLine) {
  jyr_test::TempDir tmp;
  const fs::path data = tmp / "share" / "app.jyr.transfer";
  Startup s(data);
  JYR_INFO("jyr_transfer_lib", "before the page is attached");
  ASSERT_TRUE(setup_app(s.app)) << "setup failed";

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "jyr-transfer.log"), 0600u);
  EXPECT_EQ(mode_of(data / "jyr-transfer.db"), 0600u);

  auto log = jyr_test::read_file(data / "logs" / "jyr-transfer.log");
  // The file must open with the start-up line, although another entry was logged before it: that
  // one came before setup_app and is looked for in the ring below.
  auto first = log.substr(0, log.find('\n'));
  EXPECT_THAT(first, testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?\\+00:00 "
                                           "info  jyr_transfer_lib JYR Transfer 0\\.3\\.7 starting on linux \\([a-z0-9_]+\\)"));

  auto state = s.app.state();
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->store && state->secrets && state->logs && state->org);
  auto version = state->store->with_conn([](jyr_core::store::Connection& c) {
    return c.prepare("SELECT value FROM meta WHERE key = 'schema_version'")
        .and_then([](jyr_core::store::Statement st) { return st.query_row([](jyr_core::store::Row& r) { return r.get<std::string>(0); }); });
  });
  ASSERT_TRUE(version);
  EXPECT_EQ(*version, "1");

  // Entries from before the page was attached are in the ring, but were never sent.
  s.app.log_forwarder()->flush();
  auto ring = s.logs->get_logs();
  ASSERT_GE(ring.size(), 2u);
  EXPECT_EQ(ring[0].message, "before the page is attached");
  // Copied after the flush, so an entry missing here was not sent, rather than still waiting for
  // the next batch.
  auto sent = s.events();
  ASSERT_FALSE(sent.empty());
  for (const auto& e : sent) EXPECT_NE(e["message"], "before the page is attached");
  EXPECT_THAT(sent.front()["message"].get<std::string>(), testing::StartsWith("JYR Transfer 0.3.7 starting on linux"));
}

// Folders and a log file left open to others by an older build or by hand are narrowed at start.
TEST(Setup, LooseFoldersAndLogFileAreNarrowedToTheOwner) {
  jyr_test::TempDir tmp;
  const fs::path data = tmp / "data";
  fs::create_directories(data / "logs");
  jyr_test::write_file(data / "logs" / "jyr-transfer.log", "");
  // The modes are set with chmod because those given at creation are cut down by the umask, which
  // could leave nothing to narrow.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "logs").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((data / "logs" / "jyr-transfer.log").c_str(), 0666), 0);
  Startup s(data);
  ASSERT_TRUE(setup_app(s.app)) << "setup failed";
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "jyr-transfer.log"), 0600u);
}

TEST(Setup, StartsWithoutALogFileWhenTheLogFolderCannotBeMade) {
  jyr_test::TempDir tmp;
  const fs::path data = tmp / "data";
  jyr_test::write_file(data / "logs", "a file where the log folder should be");
  Startup s(data);
  ASSERT_TRUE(setup_app(s.app));
  EXPECT_FALSE(fs::exists(data / "logs" / "jyr-transfer.log"));
  EXPECT_FALSE(s.logs->get_logs().empty());
}

TEST(Setup, FailsWhenTheDatabaseFolderCannotBeMade) {
  jyr_test::TempDir tmp;
  jyr_test::write_file(tmp / "blocker", "x");
  // The parent is a regular file, so creating the folder fails even for root, whom permission bits
  // would not stop.
  Startup s(tmp / "blocker" / "data");
  auto r = setup_app(s.app);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), testing::StartsWith("I/O error: "));
  EXPECT_FALSE(s.app.state());
}

TEST(Setup, StartupFailureIsReportedMasked) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  // The secret has seven characters and the expected mask eight, so the mask does not follow the
  // secret's length.
  report_startup_failure(jyr_core::CoreError::connection("ftp said PASS hunter2"), out);
  std::rewind(out);
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_EQ(std::string(buf, n), "error while starting JYR Transfer: connection error: ftp said PASS ********\n");
}

// A burst loses nothing, and entries that two threads handed over in the opposite order of their
// numbers go out in number order.
TEST(LogForwarder, SendsEveryEntryOfABurstInNumberOrder) {
  platform::HeadlessHost host;
  std::mutex mu;
  std::vector<Json> sent;
  host.set_sink([&](std::string_view event, const Json& payload) {
    std::lock_guard lk(mu);
    EXPECT_EQ(event, "log");
    sent.push_back(payload);
  });
  // With an interval this long, the entries should normally go out through the explicit flush and
  // not through the timer.
  logging::LogForwarder f(host, std::chrono::milliseconds(10'000));
  for (std::uint64_t i : {1, 2, 4, 3, 5})
    f.push(jyr_core::log::LogEntry{i, 1000, "debug", "jyr_core::x", "m" + std::to_string(i)});
  for (std::uint64_t i = 6; i <= 1005; ++i) f.push(jyr_core::log::LogEntry{i, 1000, "debug", "jyr_core::x", "m"});
  f.flush();
  // Taken only after flush returns: the sink locks the same mutex, so holding it during the flush
  // would block delivery.
  std::lock_guard lk(mu);
  ASSERT_EQ(sent.size(), 1005u);
  EXPECT_EQ(sent[0].dump(), R"({"seq":1,"ts":1000,"level":"debug","target":"jyr_core::x","message":"m1"})");
  // Position 0 must hold number 1, position 1 number 2 and so on, so this one check catches lost,
  // repeated and swapped entries.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i]["seq"], i + 1) << "at position " << i;
}

// An entry whose number never comes holds the later ones back for one interval, not for ever.
TEST(LogForwarder, AMissingNumberDelaysTheRestOnlyOnce) {
  platform::HeadlessHost host;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint64_t> seqs;
  host.set_sink([&](std::string_view, const Json& payload) {
    std::lock_guard lk(mu);
    seqs.push_back(payload.at("seq").get<std::uint64_t>());
    cv.notify_all();
  });
  logging::LogForwarder f(host, std::chrono::milliseconds(5));
  for (std::uint64_t i : {1, 2}) f.push(jyr_core::log::LogEntry{i, 1, "info", "jyr_core::x", "m"});
  {
    std::unique_lock lk(mu);
    // Entries 1 and 2 must be out before 4 and 5 are pushed, so that the gap at 3 falls in the
    // middle of a running sequence. The 20 seconds are only a limit for failure.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return seqs.size() == 2; }));
  }
  for (std::uint64_t i : {4, 5}) f.push(jyr_core::log::LogEntry{i, 1, "info", "jyr_core::x", "m"});
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(20), [&] { return seqs.size() == 4; }));
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 4, 5}));
}

// Flushes from another thread race with the forwarder's own batches; the page must still see the
// entries in order, each once.
TEST(LogForwarder, KeepsOrderWhenFlushesRaceWithTheBatches) {
  platform::HeadlessHost host;
  std::mutex mu;
  std::vector<std::uint64_t> seqs;
  host.set_sink([&](std::string_view, const Json& payload) {
    std::lock_guard lk(mu);
    seqs.push_back(payload.at("seq").get<std::uint64_t>());
  });
  constexpr std::uint64_t kEntries = 20'000;
  // A zero interval lets the forwarder's own batches follow each other without a pause, which
  // gives the flushing thread the most chances to collide with them.
  logging::LogForwarder f(host, std::chrono::milliseconds(0));
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) f.flush();
  });
  for (std::uint64_t i = 1; i <= kEntries; ++i) f.push(jyr_core::log::LogEntry{i, 1000, "info", "jyr_core::x", "m"});
  // Set only after the last push, so flushes overlap the whole run. The flusher may stop before
  // the last entries are out, hence one more flush after the join.
  done.store(true);
  flusher.join();
  f.flush();
  std::lock_guard lk(mu);
  ASSERT_EQ(seqs.size(), kEntries);
  for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1) << "at position " << i;
}

// libssh's protocol lines (one per channel window change, key exchange step, ...) are debug
// detail: at the default level they would fill the log panel.
TEST(LibsshLog, OnlyWarningsAreKeptAndNothingFinerIsAskedFor) {
  struct Case {
    int priority;
    jyr_core::log::Level level;
  };
  const Case cases[] = {
      {SSH_LOG_WARNING, jyr_core::log::Level::Warn},   {SSH_LOG_RARE, jyr_core::log::Level::Warn},
      {SSH_LOG_PROTOCOL, jyr_core::log::Level::Debug}, {SSH_LOG_PACKET, jyr_core::log::Level::Debug},
      {SSH_LOG_FUNCTIONS, jyr_core::log::Level::Debug},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::libssh_level(c.priority), c.level) << c.priority;

  jyr_core::log::ScopedCapture capture;
  logging::forward_libssh_log();
  EXPECT_EQ(ssh_get_log_level(), SSH_LOG_WARNING);
  _ssh_log(SSH_LOG_WARNING, "ssh_connect", "a warning %d", 42);
  // libssh compares the priority with its log level before it calls back, so this line is dropped
  // at the source and one record remains.
  _ssh_log(SSH_LOG_PROTOCOL, "ssh_connect", "protocol chatter");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "libssh");
  EXPECT_EQ(records[0].level, jyr_core::log::Level::Warn);
  EXPECT_THAT(records[0].message, testing::HasSubstr("a warning 42"));
}

TEST(AppInfo, AnswersWithAnEmptyDataFolderWhenThereIsNone) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Copied because unsetenv and setenv may invalidate the pointers from getenv. Afterwards the
  // pointers serve only to tell an unset variable from an empty one.
  std::string saved_home = home ? home : "", saved_xdg = xdg ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  platform::HeadlessHost host;
  AppHandle app(host, std::make_shared<jyr_core::log::LogStore>());
  auto state = std::make_shared<AppState>();
  app.set_state(state);
  auto info = commands::app_info(*state);
  // Restored before the first ASSERT, which would leave the test early and keep the variables
  // unset for the tests that follow.
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), R"({"version":"0.3.7","platform":"linux","data_dir":""})");
}
