/*
 * Sends command calls through the app and through small local registries, and checks the exact
 * reply text that comes back. A call carries a name, its arguments as text or bytes, and a reply
 * object; the dispatcher finds the command, reads its arguments, runs the handler inline or on
 * another thread, and settles the reply. The fixture gives the app a headless host and a log store
 * shared with its state, so a test can write entries and read them back through a command. Tests
 * that need to watch or replace a handler build their own registry but still pass the fixture's
 * app.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/log/store.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/shell.hpp"
#include "desktop/commands/manifest.hpp"
#include "desktop/commands/queue.hpp"
#include "desktop/platform/headless_host.hpp"
#include "desktop/state.hpp"
#include "core/runtime/task.hpp"
#include "tests/support/thread_starts_fail.hpp"

using jyr_core::Json;
using namespace jyr_transfer_lib;

namespace {

struct Answer {
  bool ok = false;
  std::string text;
};

// Records what a command answers and lets the test thread block for it. A second answer replaces
// the first and raises the count to 2, which is how the tests notice a command that answers more
// than once.
class TestReply : public commands::Reply {
 public:
  void resolve(std::string t) override { set(true, std::move(t)); }
  void reject(std::string t) override { set(false, std::move(t)); }
  Answer wait() {
    // The predicate looks at the count, so an answer given before wait() is called is found at
    // once. After ten seconds without one the test is marked failed and the default Answer (not
    // ok, empty text) is returned, so the caller goes on rather than hanging.
    std::unique_lock lk(mu_);
    EXPECT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return count_ > 0; })) << "no answer";
    return answer_;
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  void set(bool ok, std::string t) {
    // Count and answer change under one lock, so a waiter that sees a count above 0 also sees the
    // answer that belongs to it.
    std::lock_guard lk(mu_);
    ++count_;
    answer_ = {ok, std::move(t)};
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  Answer answer_;
};

class DispatchTest : public ::testing::Test {
 protected:
  // The same log store goes to the app and to the state, so entries a test writes to logs are the
  // ones get_logs returns.
  DispatchTest() : logs(std::make_shared<jyr_core::log::LogStore>()), app(host, logs) {
    auto state = std::make_shared<AppState>();
    state->logs = logs;
    app.set_state(state);
    commands::register_shell_commands(app);
  }

  Answer call(const std::string& name, Json args = Json::object()) { return call_text(name, args.dump()); }

  // Takes the arguments as raw text, because a Json object cannot hold a repeated key or text that
  // is cut short. call() is the shortcut for well-formed arguments.
  Answer call_text(const std::string& name, std::string args) {
    auto reply = std::make_shared<TestReply>();
    commands::Invocation inv;
    inv.name = name;
    inv.args = std::move(args);
    inv.reply = reply;
    app.invoke(std::move(inv));
    return reply->wait();
  }

  // Members are built in this order and app is constructed from the two above it, so app has to
  // stay last.
  platform::HeadlessHost host{std::filesystem::path("/nonexistent-jyr-data")};
  std::shared_ptr<jyr_core::log::LogStore> logs;
  AppHandle app;
};

}  // namespace

TEST(CommandManifest, HoldsEveryCommandOnceWithItsKind) {
  auto all = commands::manifest();
  // A new command changes this total, the count of its subsystem below and, if it runs inline, the
  // inline count. The subsystem counts add up to the same number: 8+8+13+6+23+6+12+7+14+5 = 102.
  ASSERT_EQ(all.size(), 102u);
  std::map<int, int> per_subsystem;
  int inline_count = 0;
  std::set<std::string_view> names;
  for (const auto& c : all) {
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    ++per_subsystem[c.subsystem];
    if (c.runs_inline) ++inline_count;
    // Compares addresses, not contents: the lookup must return the very entry that manifest()
    // lists.
    EXPECT_EQ(commands::find_command(c.name), &c);
  }
  EXPECT_EQ(inline_count, 12);
  const std::map<int, int> expected = {{1, 8}, {3, 8}, {4, 13}, {5, 6},  {9, 23},
                                       {10, 6}, {11, 12}, {12, 7}, {13, 14}, {14, 5}};
  EXPECT_EQ(per_subsystem, expected);
  ASSERT_NE(commands::find_command("queue_resolve_conflict"), nullptr);
  auto keys = commands::find_command("queue_resolve_conflict")->args;
  // The argument keys are part of the manifest too, in order and in the camel-case spelling that
  // callers send.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2], "applyToAll");
}

TEST_F(DispatchTest, UnknownNamesAreRejectedWithTheNotFoundText) {
  // Names must match exactly: a missing letter, a capital and an empty name all fail. The last one
  // is a name with no handler registered in this fixture.
  for (const char* name : {"get_log", "Get_logs", "", "queue_list" /* not built yet */}) {
    SCOPED_TRACE(name);
    auto a = call(name);
    EXPECT_FALSE(a.ok);
    // A rejection is itself JSON text, here a quoted string, so it is parsed before comparing.
    EXPECT_EQ(Json::parse(a.text), fmt::format("Command {} not found", name));
  }
}

TEST_F(DispatchTest, GetLogsWithNoEntriesIsAnEmptyArray) {
  auto a = call("get_logs");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.text, "[]");
}

TEST_F(DispatchTest, GetLogsAnswersWhenAnEntryHadBytesThatAreNotUtf8) {
  // The lone byte FF is never valid UTF-8; it comes back below as EF BF BD, the encoding of
  // U+FFFD.
  logs->write(jyr_core::log::Record{jyr_core::log::Level::Warn, "jyr_core::fs", "cannot open /tmp/a\xff"});
  auto a = call("get_logs");
  ASSERT_TRUE(a.ok) << a.text;
  auto entries = Json::parse(a.text);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["message"], "cannot open /tmp/a\xEF\xBF\xBD");
}

// Text that is not UTF-8 in a result or in an error still gives the proper reply, with U+FFFD in
// place of each bad sequence, never the serialiser's complaint.
TEST(Settle, BytesThatAreNotUtf8AreReplaced) {
  struct Case {
    const char* name;
    jyr_core::Result<Json> result;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"result", Json{{"path", "/tmp/a\xff"}}, true, "{\"path\":\"/tmp/a\xEF\xBF\xBD\"}"},
      {"error", jyr_core::fail(jyr_core::CoreError::from_errno(2, "/tmp/a\xff")), false,
       "{\"code\":\"PATH_NOT_FOUND\",\"message\":\"I/O error: /tmp/a\xEF\xBF\xBD: No such file or directory "
       "(os error 2)\",\"retryable\":false}"},
      {"host key error", jyr_core::fail(jyr_core::CoreError::host_key_unknown("h\xC3", "ssh-ed25519", "SHA256:k\xff")),
       false,
       "{\"code\":\"AUTH_HOSTKEY_UNKNOWN\",\"message\":\"unknown host key for h\xEF\xBF\xBD: ssh-ed25519 "
       "SHA256:k\xEF\xBF\xBD\",\"retryable\":false,\"fingerprint\":\"SHA256:k\xEF\xBF\xBD\","
       "\"algorithm\":\"ssh-ed25519\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestReply reply;
    // settle is called directly, without a dispatcher, so the exact text of each reply comes from
    // it alone.
    commands::settle(reply, c.result);
    auto a = reply.wait();
    EXPECT_EQ(reply.count(), 1);
    EXPECT_EQ(a.ok, c.ok);
    EXPECT_EQ(a.text, c.text);
  }
}

TEST_F(DispatchTest, ArgumentFaultsAreRejectedBeforeTheBodyRuns) {
  // auth_prompt_answer needs "id"; a missing key, a bytes payload and a wrong type are each refused.
  auto missing = call("auth_prompt_answer", Json{{"answers", Json::array()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(Json::parse(missing.text), "command auth_prompt_answer missing required key id");

  auto reply = std::make_shared<TestReply>();
  commands::Invocation inv;
  inv.name = "auth_prompt_answer";
  // A bytes payload has no keys to look up, so the error names the first key the command wanted
  // instead of calling it missing.
  inv.bytes = std::vector<std::uint8_t>{1, 2, 3};
  inv.reply = reply;
  app.invoke(std::move(inv));
  auto bytes = reply->wait();
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(Json::parse(bytes.text),
            "command auth_prompt_answer expected a value for key id but the IPC call used a bytes payload");

  auto wrong = call("auth_prompt_answer", Json{{"id", 5}});
  EXPECT_FALSE(wrong.ok);
  auto text = Json::parse(wrong.text).get<std::string>();
  // rfind with position 0 is a prefix test; whatever follows the type message is left open.
  EXPECT_EQ(text.rfind("invalid args `id` for command `auth_prompt_answer`: invalid type: integer `5`, expected a string", 0), 0u)
      << text;
}

TEST_F(DispatchTest, OptionalArgumentsMayBeMissingOrNull) {
  // No prompt has the id "nobody", yet the call succeeds: an answer nobody waits for is not an
  // error.
  EXPECT_TRUE(call("auth_prompt_answer", Json{{"id", "nobody"}}).ok);
  EXPECT_TRUE(call("auth_prompt_answer", Json{{"id", "nobody"}, {"answers", nullptr}}).ok);
  // A key the command does not know is ignored.
  auto shared = call("take_shared_files", Json{{"anything", 1}});
  EXPECT_TRUE(shared.ok);
  EXPECT_EQ(shared.text, "[]");
}

TEST_F(DispatchTest, SpawnedAndInlineCommandsAnswerOnce) {
  commands::Registry r;
  std::atomic<int> ran{0};
  // Not atomic, but written before the handler returns and read only after wait(), whose lock
  // orders the two.
  std::thread::id spawned_on;
  r.add("list_profiles", [&](AppState&) -> jyr_core::Result<Json> {
    spawned_on = std::this_thread::get_id();
    ++ran;
    return Json::array();
  });
  // Needs no lock, because the inline handler runs on the thread that calls dispatch.
  std::vector<std::string> order;
  r.add("terminal_write", [&](AppState&, std::string id, std::string data) {
    order.push_back(id + data);
    return jyr_core::Result<Json>(Json(nullptr));
  });

  auto reply = std::make_shared<TestReply>();
  ASSERT_TRUE(r.dispatch(app, commands::Invocation{"list_profiles", "{}", reply}));
  EXPECT_EQ(reply->wait().text, "[]");
  EXPECT_NE(spawned_on, std::this_thread::get_id());
  EXPECT_EQ(reply->count(), 1);

  for (int i = 0; i < 5; ++i) {
    auto rr = std::make_shared<TestReply>();
    ASSERT_TRUE(r.dispatch(app, commands::Invocation{"terminal_write", Json{{"id", "t"}, {"data", std::to_string(i)}}.dump(), rr}));
    // The count is read without waiting, so an answer that arrived later would fail here.
    EXPECT_EQ(rr->count(), 1) << "inline commands answer before dispatch returns";
  }
  EXPECT_EQ(order, (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4"}));
  // dispatch returns false for a name this registry has no handler for.
  EXPECT_FALSE(r.dispatch(app, commands::Invocation{"queue_list", "{}", std::make_shared<TestReply>()}));
}

// A spawned command that gets no thread is still answered, once, and its handler never runs.
TEST_F(DispatchTest, ASpawnedCommandWithoutAThreadIsRejected) {
  std::atomic<bool> release{false};
  std::vector<jyr_core::runtime::TaskHandle> busy;
  // Fills the pool until no idle thread is left, so that the next spawn needs a new one. The
  // busy.empty() part makes sure at least one task is started even if the pool begins with no idle
  // threads.
  while (jyr_core::runtime::pool_stats().idle > 0 || busy.empty()) {
    busy.push_back(jyr_core::runtime::spawn("busy", [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
  }
  commands::Registry r;
  std::atomic<int> ran{0};
  r.add("list_profiles", [&](AppState&) -> jyr_core::Result<Json> {
    ++ran;
    return Json::array();
  });
  auto reply = std::make_shared<TestReply>();
  {
    // Thread starts fail only inside this block, so just the dispatch under test is affected.
    jyr_test::ThreadStartsFail no_threads;
    ASSERT_TRUE(r.dispatch(app, commands::Invocation{"list_profiles", "{}", reply}));
  }
  // Must come before the joins: the busy tasks loop until they see it, and they refer to this
  // local variable, so they have to end before the test does.
  release = true;
  for (auto& h : busy) h.join();
  // Read before wait(), so the rejection must already have been given by this point.
  EXPECT_EQ(reply->count(), 1);
  auto a = reply->wait();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "\"the command could not be started: the system refused a new thread\"");
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatchTest, AFailedHandlerRejectsWithItsCommandError) {
  commands::Registry r;
  r.add("delete_profile", [](AppState&, std::string id) -> jyr_core::Result<Json> {
    return jyr_core::fail(jyr_core::CoreError::not_found("profile " + id));
  });
  auto reply = std::make_shared<TestReply>();
  r.dispatch(app, commands::Invocation{"delete_profile", R"({"id":"7"})", reply});
  auto a = reply->wait();
  EXPECT_FALSE(a.ok);
  // A handler's error arrives as an object with code, message and retryable, while the
  // dispatcher's own refusals above are plain JSON strings.
  EXPECT_EQ(a.text, R"({"code":"PATH_NOT_FOUND","message":"not found: profile 7","retryable":false})");
}

TEST_F(DispatchTest, AppInfoReportsLinuxAndTheDataFolder) {
  auto a = call("app_info");
  ASSERT_TRUE(a.ok);
  // The whole text is compared, so field order and version count as well. The folder is the one
  // the fixture gave to its host.
  EXPECT_EQ(a.text, R"({"version":"0.3.7","platform":"linux","data_dir":"/nonexistent-jyr-data"})");
}

// Arguments are read from the text that came with the call: a key given twice is refused, not
// read with its last value.
TEST_F(DispatchTest, AKeyGivenTwiceIsRefused) {
  // Column 14 is the closing quote of the second "id", so the fault is reported at the repeated
  // key, before its value is read.
  auto a = call_text("auth_prompt_answer", R"({"id":"a","id":"b"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(Json::parse(a.text), "invalid args `id` for command `auth_prompt_answer`: duplicate field `id` at line 1 column 14");

  commands::Registry r;
  r.add("local_list", [](AppState&, Json path) -> jyr_core::Result<Json> { return path; });
  auto reply = std::make_shared<TestReply>();
  // The repeated key sits inside the value, but the column still counts from the start of the
  // whole text: the second "a" ends at column 18.
  r.dispatch(app, commands::Invocation{"local_list", R"({"path":{"a":1,"a":2}})", reply});
  auto inner = reply->wait();
  EXPECT_FALSE(inner.ok);
  EXPECT_EQ(Json::parse(inner.text), "invalid args `path` for command `local_list`: duplicate field `a` at line 1 column 18");
}

TEST_F(DispatchTest, UnreadableArgumentTextIsRefused) {
  // The columns show where reading stopped: the 9th and last character of the cut text, the stray
  // x at 12, and the bracket after the comma at 20. That last fault is in a key the command does
  // not use, so skipped values must be well formed too.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a")", "invalid args for command `auth_prompt_answer`: EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a"} x)", "invalid args for command `auth_prompt_answer`: trailing characters at line 1 column 12"},
      {R"({"id":"a","zzz":[1,]})", "invalid args for command `auth_prompt_answer`: expected value at line 1 column 20"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args);
    auto a = call_text("auth_prompt_answer", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(Json::parse(a.text), text);
  }
  // No text at all reads as no arguments.
  EXPECT_EQ(Json::parse(call_text("auth_prompt_answer", "").text), "command auth_prompt_answer missing required key id");
  // Blank text also counts as no arguments, and this command requires none.
  EXPECT_TRUE(call_text("take_shared_files", " ").ok);
}

// A value nested far beyond the limit, in a member that is read or one that is skipped, is refused
// with the reader's recursion-limit error; nothing recurses over it on the way.
TEST_F(DispatchTest, DeeplyNestedArgumentsAreRefusedWithTheRecursionLimit) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The first bracket is at column 17, so column 143 is the 127th one: with the outer object that
  // makes 128 levels, where the reader gives up.
  auto skipped = call_text("auth_prompt_answer", R"({"id":"x","zzz":)" + deep + "}");
  EXPECT_FALSE(skipped.ok);
  EXPECT_EQ(Json::parse(skipped.text),
            "invalid args for command `auth_prompt_answer`: recursion limit exceeded at line 1 column 143");

  commands::Registry r;
  // Here the handler asks for the nested value itself, so it is kept and not skipped. The limit
  // falls on the same bracket: 8 characters come before the first, and 8 + 127 = 135.
  r.add("local_list", [](AppState&, Json path) -> jyr_core::Result<Json> { return path; });
  auto reply = std::make_shared<TestReply>();
  r.dispatch(app, commands::Invocation{"local_list", R"({"path":)" + deep + "}", reply});
  auto kept = reply->wait();
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(Json::parse(kept.text), "invalid args `path` for command `local_list`: recursion limit exceeded at line 1 column 135");
}

// The reader quotes a bad value; a credential in it is masked as in every error text, and the
// quote or backtick that closes the value and the words after it stay.
TEST_F(DispatchTest, ArgumentErrorsMaskTheCredentialsTheyQuoteAndKeepTheirPunctuation) {
  // The fixture registers only the shell commands, and some cases below call queue commands.
  commands::register_queue_commands(app);
  struct Case {
    const char* what;
    const char* command;
    const char* args;
    const char* text;
  };
  // The mask is eight asterisks whatever the length of the credential, and columns still refer to
  // the text as sent. In the first case the string starts at column 21 and is 20 characters long
  // with its quotes, which gives 40.
  const Case cases[] = {
      {"a string where a list belongs", "auth_prompt_answer", R"({"id":"x","answers":"password=abc123xyz"})",
       "invalid args `answers` for command `auth_prompt_answer`: invalid type: string \"password=********\", "
       "expected a sequence at line 1 column 40"},
      {"a quote inside the value", "auth_prompt_answer", R"({"id":"x","answers":"pwd=a\"b c"})",
       "invalid args `answers` for command `auth_prompt_answer`: invalid type: string \"pwd=******** c\", "
       "expected a sequence at line 1 column 32"},
      {"a credential in a URL", "auth_prompt_answer", R"({"id":"x","answers":"https://bob:hunter2@h/x"})",
       "invalid args `answers` for command `auth_prompt_answer`: invalid type: string "
       "\"https://bob:********@h/x\", expected a sequence at line 1 column 45"},
      {"an unknown variant", "queue_resolve_conflict",
       R"({"id":"x","policy":"token=abc123xyz","applyToAll":false})",
       "invalid args `policy` for command `queue_resolve_conflict`: unknown variant `token=********`, expected one "
       "of `ask`, `overwrite`, `skip`, `rename`, `overwrite_if_newer` at line 1 column 36"},
      {"a variant name that quotes the message's own words", "queue_resolve_conflict",
       R"({"id":"x","policy":"a`, expected `b` pwd=abc123xyz","applyToAll":false})",
       "invalid args `policy` for command `queue_resolve_conflict`: unknown variant `a`, expected `b` pwd=********`, "
       "expected one of `ask`, `overwrite`, `skip`, `rename`, `overwrite_if_newer` at line 1 column 51"},
      {"a key given twice", "queue_add", R"({"items":{"secret=abc123xyz":1,"secret=abc123xyz":2}})",
       "invalid args `items` for command `queue_add`: duplicate field `secret=********` at line 1 column 49"},
      {"no credential at all", "auth_prompt_answer", R"({"id":"x","answers":"plain"})",
       "invalid args `answers` for command `auth_prompt_answer`: invalid type: string \"plain\", expected a "
       "sequence at line 1 column 27"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = call_text(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(Json::parse(a.text).get<std::string>(), c.text);
  }
}
