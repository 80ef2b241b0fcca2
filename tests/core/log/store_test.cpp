/*
 * Follows log records to the places where they end up: the in-memory ring, the log file, the event
 * hook and the console. Most store tests hand records straight to a LogStore, often with a fixed
 * clock, so that numbers, times and file text can be compared exactly. Pipeline tests that need
 * the whole path install their sinks as the logger and go through `emit` or the macros, which adds
 * filtering and masking. The installed logger is shared by all threads, so a ScopedCapture has to
 * be alive before a test installs its own, to bring the earlier one back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "core/log/setup.hpp"
#include "core/log/sinks.hpp"
#include "core/log/store.hpp"
#include "core/text.hpp"
#include "tests/support/temp_dir.hpp"

namespace chr = std::chrono;
using jyr_core::log::Level;
using jyr_core::log::LogEntry;
using jyr_core::log::LogStore;
using jyr_core::log::Record;

namespace {

chr::system_clock::time_point at(chr::nanoseconds since_epoch) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond, since that
  // conversion is not implicit. Digits below the tick are then lost, so the 1 ns row in the time
  // table needs a clock with nanosecond ticks.
  return chr::system_clock::time_point(chr::duration_cast<chr::system_clock::duration>(since_epoch));
}

void put(LogStore& store, std::string_view message, Level level = Level::Info) {
  // Goes straight to the store, past the installed filter and the target rules, so a test needs no
  // logger for it.
  store.write(Record{level, "jyr_core::test", message});
}

std::string read_stream(std::FILE* f) {
  // Buffered output has to be flushed before reading from the start. Reading runs to the end of
  // the file, so the stream is again positioned for appending; closing it stays with the caller.
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}


// A store with a log file, an event hook and a console on a temporary stream, installed as the
// only sinks for as long as it lives.
struct Pipeline {
  explicit Pipeline(const char* filter, std::shared_ptr<LogStore> s = std::make_shared<LogStore>())
      : store(std::move(s)), console_out(std::tmpfile(), &std::fclose) {
    EXPECT_TRUE(jyr_core::log::attach_log_file(*store, dir / "jyr-transfer.log"));
    // The hook holds `this`, so the object must stay at its address, and the store must get no
    // more records once the object is gone.
    store->set_event_hook([this](const LogEntry& e) { events.push_back(e); });
    console = std::make_shared<jyr_core::log::ConsoleSink>(false, console_out.get());
    // Copies of the shared pointers go to the logger, while the members keep the sinks reachable
    // for the test.
    jyr_core::log::install(*jyr_core::log::Filter::parse(filter), {store, console});
  }
  std::string file() const { return jyr_test::read_file(dir / "jyr-transfer.log"); }
  std::string console_text() const { return read_stream(console_out.get()); }

  jyr_test::TempDir dir;
  std::shared_ptr<LogStore> store;
  std::vector<LogEntry> events;
  // The console sink is given only the raw pointer, so this owner is declared before `console` and
  // closes the stream after that member is released.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> console_out;
  std::shared_ptr<jyr_core::log::ConsoleSink> console;
  // Has to stay the last member. Members are built in declaration order before the constructor
  // body runs, so this one exists before `install` replaces the logger. They are destroyed in
  // reverse, so it goes first, while the event list and the console stream that the sinks use
  // still exist.
  jyr_core::log::ScopedCapture restore_later;
};

}  // namespace

TEST(LogStore, TimeFormatTable) {
  using namespace std::chrono_literals;
  struct Case {
    chr::nanoseconds t;
    const char* text;
  };
  // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing: 120 ms gives `.120`, one
  // nanosecond more needs all nine, and 120 us gives `.000120`. Second 1709251199 is the last one
  // of a leap day.
  const Case cases[] = {
      {0ns, "1970-01-01T00:00:00+00:00"},
      {120ms, "1970-01-01T00:00:00.120+00:00"},
      {120ms + 1ns, "1970-01-01T00:00:00.120000001+00:00"},
      {120us, "1970-01-01T00:00:00.000120+00:00"},
      {1709251199s + 5ms, "2024-02-29T23:59:59.005+00:00"},
      {1709251199s + 123456us, "2024-02-29T23:59:59.123456+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jyr_core::log::format_rfc3339(at(c.t)), c.text);
  }
}

TEST(LogStore, FileLineFormatAndLineFeedEscaping) {
  using jyr_core::log::format_file_line;
  const auto t = at(chr::seconds(1709251199) + chr::milliseconds(120));
  // Level names are padded to five characters, so `info` is followed by two spaces and `error` by
  // one, and the targets line up.
  EXPECT_EQ(format_file_line(t, Level::Info, "jyr_core::t", "hello"), "2024-02-29T23:59:59.120+00:00 info  jyr_core::t hello\n");
  EXPECT_EQ(format_file_line(t, Level::Error, "x", "m"), "2024-02-29T23:59:59.120+00:00 error x m\n");
  // Server text cannot start a forged line of its own; backslashes stay as they are.
  EXPECT_EQ(format_file_line(t, Level::Warn, "x", "550 no\n2024-01-01T00:00:00+00:00 info  jyr fake\r\\n"),
            "2024-02-29T23:59:59.120+00:00 warn  x 550 no\\n2024-01-01T00:00:00+00:00 info  jyr fake\\r\\n\n");
}

// Every control character of a record is escaped, not only the line feed: a user name with ESC or
// BEL cannot drive a terminal that shows the file, and the Unicode line breaks cannot split a line.
TEST(LogStore, ControlCharactersAreEscapedInTheFileLine) {
  using jyr_core::log::format_file_line;
  const auto t = at(chr::seconds(0));
  // The literal is split after `\x07` and `\x7f` because the c and f that follow would be read as
  // further hex digits. The zero byte is added as a string of length one, since a literal
  // converted to a string ends at its first zero. The accented letter and the euro sign at the end
  // must pass unchanged.
  const std::string message = std::string("user a\x1b[2Jb\x07" "c") + std::string(1, '\0') + "d\te\x7f"
                              "f\xC2\x85" "g\xE2\x80\xA8" "h\xE2\x80\xA9" "i \xC3\xA9 \xE2\x82\xAC";
  EXPECT_EQ(format_file_line(t, Level::Info, "jyr\x1b", message),
            "1970-01-01T00:00:00+00:00 info  jyr\\u{1b} user a\\u{1b}[2Jb\\u{7}c\\u{0}d\\te\\u{7f}f\\u{85}g"
            "\\u{2028}h\\u{2029}i \xC3\xA9 \xE2\x82\xAC\n");
}

TEST(LogStore, RingKeepsTheLast5000) {
  LogStore store;
  // One record more than the ring holds: number 1 drops out, which leaves 2 to 5001.
  for (int i = 0; i < 5001; ++i) put(store, "m");
  auto logs = store.get_logs();
  ASSERT_EQ(logs.size(), 5000u);
  EXPECT_EQ(logs.front().seq, 2u);
  EXPECT_EQ(logs.back().seq, 5001u);
}

TEST(LogStore, ClearKeepsNumberingAndFile) {
  jyr_test::TempDir dir;
  LogStore store;
  ASSERT_TRUE(jyr_core::log::attach_log_file(store, dir / "jyr-transfer.log"));
  put(store, "one");
  put(store, "two");
  // Only the ring is emptied. The counter goes on, so the next record is number 3, and the file
  // still holds `one`.
  store.clear();
  EXPECT_TRUE(store.get_logs().empty());
  put(store, "three");
  auto logs = store.get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].seq, 3u);
  EXPECT_EQ(logs[0].message, "three");
  auto text = jyr_test::read_file(dir / "jyr-transfer.log");
  EXPECT_NE(text.find(" one\n"), std::string::npos);
  EXPECT_NE(text.find(" three\n"), std::string::npos);
}

TEST(LogStore, EntryFieldsAndJson) {
  const auto t = at(chr::seconds(1709251199) + chr::nanoseconds(999'999'999));
  // The store asks this function for the time in place of the real clock.
  LogStore store([t] { return t; });
  put(store, "say \"hi\"", Level::Warn);
  auto logs = store.get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].ts, 1709251199999);  // whole milliseconds, rounded down
  EXPECT_EQ(logs[0].to_json().dump(),
            R"({"seq":1,"ts":1709251199999,"level":"warn","target":"jyr_core::test","message":"say \"hi\""})");
}

TEST(LogStore, EventHookIsSetOnceAndNotCalledBefore) {
  LogStore store;
  put(store, "before");
  std::vector<LogEntry> events;
  // An empty function is refused without using up the one chance, so the next call succeeds. The
  // third call is refused and leaves the first hook in place.
  EXPECT_FALSE(store.set_event_hook({}));
  EXPECT_TRUE(store.set_event_hook([&](const LogEntry& e) { events.push_back(e); }));
  EXPECT_FALSE(store.set_event_hook([&](const LogEntry&) { ADD_FAILURE() << "second hook called"; }));
  put(store, "after");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same number as the ring entry. The record written before the hook was
  // set is not sent later.
  EXPECT_EQ(events[0].seq, 2u);
  EXPECT_EQ(events[0].message, "after");
  EXPECT_EQ(store.get_logs().size(), 2u);
}

TEST(LogStore, ThrowingHookLosesOnlyTheEvent) {
  LogStore store;
  // The exception must not leave `write`: it would reach `put` and fail the test. The record is in
  // the ring all the same.
  store.set_event_hook([](const LogEntry&) { throw std::runtime_error("no window"); });
  put(store, "kept");
  EXPECT_EQ(store.get_logs().size(), 1u);
}

TEST(LogStore, LogFileIsPrivateAndAppended) {
  jyr_test::TempDir dir;
  // Neither `new` nor `logs` exists yet, so attaching has to create both, and both are checked for
  // mode 0700 below.
  const auto file = dir / "new" / "logs" / "jyr-transfer.log";
  {
    LogStore store([] { return at(chr::seconds(0)); });
    ASSERT_TRUE(jyr_core::log::attach_log_file(store, file));
    put(store, "first");
  }
  {
    // The first store is gone by now, and a new one on the same path must add to the file, not
    // empty it.
    LogStore store([] { return at(chr::seconds(1)); });
    ASSERT_TRUE(jyr_core::log::attach_log_file(store, file));
    put(store, "line\nfeed");
  }
  EXPECT_EQ(jyr_test::read_file(file),
            "1970-01-01T00:00:00+00:00 info  jyr_core::test first\n"
            "1970-01-01T00:00:01+00:00 info  jyr_core::test line\\nfeed\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits of `st_mode` and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(LogStore, AnExistingLogFileOpenToOthersIsNarrowed) {
  jyr_test::TempDir dir;
  const auto file = dir / "jyr-transfer.log";
  jyr_test::write_file(file, "");
  // The mode is set explicitly because the umask may already have narrowed that of the new file.
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  LogStore store;
  ASSERT_TRUE(jyr_core::log::attach_log_file(store, file));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogStore, NoFileWhenTheOpenFails) {
  jyr_test::TempDir dir;
  jyr_test::write_file(dir / "plain", "x");
  LogStore store;
  ASSERT_TRUE(jyr_core::log::attach_log_file(store, dir / "a.log"));
  // A folder that is a plain file: the open fails, the old file is let go, the ring still works.
  EXPECT_FALSE(jyr_core::log::attach_log_file(store, dir / "plain" / "b.log"));
  put(store, "only in memory");
  // Empty, not missing: the first attach created the file, and the record went nowhere near it
  // after the second one failed.
  EXPECT_EQ(jyr_test::read_file(dir / "a.log"), "");
  EXPECT_EQ(store.get_logs().size(), 1u);
}

TEST(LogStore, ThreadsGetDistinctNumbers) {
  LogStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) put(store, "m");
    });
  // All writers must be done before the entries are read. Four threads with 500 records each make
  // 2000, below the ring's 5000, so none drops out. With 2000 distinct numbers and 2000 as the
  // largest, there are no gaps either.
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> seqs;
  for (const auto& e : store.get_logs()) seqs.insert(e.seq);
  EXPECT_EQ(seqs.size(), 2000u);
  EXPECT_EQ(*seqs.rbegin(), 2000u);
}

// The whole pipeline: a password never reaches the file, the ring, the event or the console.
TEST(LogPipeline, PasswordIsMaskedEverywhere) {
  Pipeline pipe("trace");
  // The password comes in as a format argument, so masking has to work on the finished text. In
  // the next call it sits inside a field's value, and the field after it must stay readable.
  JYR_INFO("jyr_core::connector", "login with password={} as {}", "hunter2", "bob");
  jyr_core::log::emit(Level::Warn, "jyr_core::fs::ftp", "reply", {{"line", "PASS s3cret"}, {"code", "530"}});

  const std::string file = pipe.file();
  const std::string console_text = pipe.console_text();
  auto logs = pipe.store->get_logs();
  const auto& events = pipe.events;
  ASSERT_EQ(logs.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(logs[0].message, "login with password=******** as bob");
  EXPECT_EQ(logs[1].message, "reply line=PASS ******** code=530");
  EXPECT_EQ(events[0], logs[0]);
  EXPECT_EQ(events[1], logs[1]);
  for (const std::string* text : {&file, &console_text}) {
    EXPECT_NE(text->find("login with password=******** as bob"), std::string::npos) << *text;
    EXPECT_NE(text->find("reply line=PASS ******** code=530"), std::string::npos) << *text;
  }
  for (const std::string& text : {file, console_text, logs[0].message, logs[1].message}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_EQ(console_text.find("\x1b["), std::string::npos);
}

// Bytes that are not UTF-8 (a server reply, a file name) become U+FFFD, one per bad sequence,
// before masking, so the file line, the ring, the event and the console all carry the same
// valid text and get_logs can always be written as JSON.
TEST(LogPipeline, InvalidUtf8IsReplacedEverywhere) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string target, message, kept_target, kept_message;
  };
  // The number of marks depends on the sequence: E2 82 is the valid start of one character cut
  // short and gives one, while C0 can't begin a character and AF can't stand alone, so they give
  // two.
  const Case cases[] = {
      {"lone byte", "jyr_core::fs", "open /tmp/a\xff failed", "jyr_core::fs", "open /tmp/a" + r + " failed"},
      {"cut-off sequence", "jyr_core::fs", "name \xE2\x82.txt", "jyr_core::fs", "name " + r + ".txt"},
      {"bad target", "jyr_core::\xC0\xAF", "m", "jyr_core::" + r + r, "m"},
      {"next to a password", "jyr_core::connector", "password=hunter2 \xfe", "jyr_core::connector",
       "password=******** " + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string console_text, file;
    std::vector<LogEntry> logs, events;
    {
      // The inner block takes copies of everything before the pipeline and its folder go away; the
      // checks then run with the earlier logger back in place.
      Pipeline pipe("info", std::make_shared<LogStore>([] { return at(chr::seconds(0)); }));
      jyr_core::log::emit(Level::Info, c.target, c.message);
      console_text = pipe.console_text();
      file = pipe.file();
      logs = pipe.store->get_logs();
      events = pipe.events;
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].target, c.kept_target);
    EXPECT_EQ(logs[0].message, c.kept_message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], logs[0]);
    // By default `dump` throws on a string that is not valid UTF-8, so this fails if a bad byte is
    // left in the entry.
    EXPECT_NO_THROW((void)logs[0].to_json().dump());
    EXPECT_EQ(file,
              "1970-01-01T00:00:00+00:00 info  " + c.kept_target + " " + c.kept_message + "\n");
    EXPECT_TRUE(jyr_core::text::is_valid_utf8(console_text)) << console_text;
    EXPECT_NE(console_text.find(c.kept_message), std::string::npos) << console_text;
  }
}

// A record handed to the store directly is made valid text as well.
TEST(LogStore, InvalidUtf8RecordIsKeptAsValidText) {
  jyr_test::TempDir dir;
  LogStore store([] { return at(chr::seconds(0)); });
  ASSERT_TRUE(jyr_core::log::attach_log_file(store, dir / "l.log"));
  store.write(Record{Level::Warn, "jyr_core::\xff", "reply \x80\x80 end"});
  auto logs = store.get_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].to_json().dump(),
            "{\"seq\":1,\"ts\":0,\"level\":\"warn\",\"target\":\"jyr_core::\xEF\xBF\xBD\","
            "\"message\":\"reply \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  EXPECT_EQ(jyr_test::read_file(dir / "l.log"),
            "1970-01-01T00:00:00+00:00 warn  jyr_core::\xEF\xBF\xBD reply \xEF\xBF\xBD\xEF\xBF\xBD end\n");
}

TEST(LogPipeline, LineFeedsAreEscapedOnlyInTheFile) {
  jyr_test::TempDir dir;
  auto store = std::make_shared<LogStore>();
  ASSERT_TRUE(jyr_core::log::attach_log_file(*store, dir / "l.log"));
  jyr_core::log::ScopedCapture restore_later;
  jyr_core::log::install(*jyr_core::log::Filter::parse("info"), {store});
  JYR_WARN("jyr_core::fs::ftp", "server said: {}", "ok\r\n2024-01-01T00:00:00+00:00 error jyr_core forged");
  const std::string file = jyr_test::read_file(dir / "l.log");
  // The only line feed is the one that ends the record. The ring below keeps the message with its
  // real line breaks.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1);
  EXPECT_NE(file.find("server said: ok\\r\\n2024-01-01T00:00:00+00:00 error jyr_core forged\n"), std::string::npos);
  EXPECT_EQ(store->get_logs().at(0).message, "server said: ok\r\n2024-01-01T00:00:00+00:00 error jyr_core forged");
}

TEST(LogPipeline, ConsoleColoursOnlyWhenAsked) {
  for (bool colour : {true, false}) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    jyr_core::log::ConsoleSink sink(colour, out);
    sink.write(Record{Level::Error, "jyr_core::x", "boom"});
    const std::string text = read_stream(out);
    std::fclose(out);
    EXPECT_NE(text.find("boom"), std::string::npos);
    // One check for both rounds: an escape sequence has to be present exactly when colour was
    // asked for.
    EXPECT_EQ(text.find("\x1b[") != std::string::npos, colour) << text;
  }
}

TEST(LogPipeline, ConsoleEscapesControlCharacters) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  jyr_core::log::ConsoleSink sink(false, out);
  // The message brings its own line feed, which is shown as a backslash and an n; the single real
  // one counted below is the sink's line end.
  sink.write(Record{Level::Warn, "jyr_core::x", "login bob\rforged\x1b]0;title\x07 \xE2\x80\xA8" "end\n"});
  const std::string text = read_stream(out);
  std::fclose(out);
  EXPECT_NE(text.find("login bob\\rforged\\u{1b}]0;title\\u{7} \\u{2028}end\\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(LogPipeline, RecordLoggedFromASinkIsDropped) {
  auto store = std::make_shared<LogStore>();
  int calls = 0;
  store->set_event_hook([&](const LogEntry&) {
    ++calls;
    // Logs while the first record is still being delivered. Were this not dropped, the hook would
    // call itself again without end; instead it runs once and the ring holds only `once`.
    JYR_ERROR("jyr_transfer_lib::host", "event failed");
  });
  jyr_core::log::ScopedCapture restore_later;
  jyr_core::log::install(*jyr_core::log::Filter::parse("info"), {store});
  JYR_INFO("jyr_core::x", "once");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(store->get_logs().size(), 1u);
}

TEST(LogPipeline, ComposeMessage) {
  using jyr_core::log::compose_message;
  EXPECT_EQ(compose_message("done", {{"bytes", "12"}, {"ok", "true"}}), "done bytes=12 ok=true");
  // A field named `message` replaces the text and what came before it, so `a` is lost and `b` is
  // still appended.
  EXPECT_EQ(compose_message("ignored", {{"a", "1"}, {"message", "text"}, {"b", "2"}}), "text b=2");
  EXPECT_EQ(compose_message("", {}), "");
}

TEST(LogPipeline, InstallWhileOtherThreadsLog) {
  jyr_core::log::ScopedCapture first(*jyr_core::log::Filter::parse("info"));
  auto second = std::make_shared<jyr_core::log::CaptureSink>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) JYR_INFO("jyr_core::x", "record {}", i);
    });
  for (int i = 0; i < 50; ++i) {
    // Swaps the logger and puts the old one back 50 times while the threads write. Both filters
    // let info through, so a missing record can't be blamed on filtering.
    auto previous = jyr_core::log::install(*jyr_core::log::Filter::parse("debug"), {second});
    jyr_core::log::restore(std::move(previous));
  }
  for (auto& th : threads) th.join();
  // Every record went to exactly one of the two loggers.
  EXPECT_EQ(first.records().size() + second->records().size(), 2000u);
}
