// Drives the jyr-call harness end to end: the real start-up on a fresh data folder, the real
// dispatcher, a real SQLite file and the real Secret Service (a keyring in a private session bus).
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/piped_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Serves both as the secret that is saved and as the text searched for in the files afterwards, so
// it has to be distinctive enough not to turn up there by chance.
constexpr const char* kPassword = "e2e-Pa55-word-7c1";

struct CallResult {
  int status = -1;
  std::string out;
};

// The keyring's environment, written by `scripts/peers start keyring`.
std::map<std::string, std::string> keyring_env() {
  std::map<std::string, std::string> env;
  // A file that is not there makes the first read fail and the map stays empty, which run() then
  // reports as a keyring that was not started.
  std::ifstream in(fs::path(JYR_E2E_PEERS_DIR) / "keyring.env");
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, because a value may hold more of them:
    // DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus keeps "unix:path=/tmp/bus" whole.
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Runs a program with the keyring's bus, collecting its standard output.
CallResult run(std::vector<std::string> argv) {
  auto kenv = keyring_env();
  // EXPECT rather than ASSERT, since a function that returns a value cannot use the fatal form;
  // the program is still run after the failure is noted.
  EXPECT_TRUE(kenv.count("DBUS_SESSION_BUS_ADDRESS")) << "keyring peer not started (scripts/peers start keyring)";
  auto [status, out] = jyr_test::finish_process(jyr_test::start_process(argv, kenv, {"JYR_LOG="}));
  return CallResult{status, std::move(out)};
}

// Each test gets a new fixture and so a new temporary folder, while the calls within one test
// share it. Every call() is a process of its own, so whatever a later call sees must have outlived
// the earlier process. The keyring is not per test, which is why lookups go by the profile's
// generated id.
class JyrCall : public ::testing::Test {
 protected:
  CallResult call(const std::string& cmd, const Json& args = Json::object()) {
    return run({JYR_CALL_PATH, "--data-dir", data.string(), cmd, args.dump()});
  }
  // For calls that a test expects to succeed; a test that examines a refusal uses call() and looks
  // at the status and output itself.
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    auto r = call(cmd, args);
    return jyr_test::json_reply({r.status, r.out}, cmd);
  }
  std::string keychain(const std::string& account) {
    auto r = run({"secret-tool", "lookup", "service", "app.jyr.transfer", "account", account});
    // A missing entry and a failed lookup both come back as "". A check for "" therefore means
    // something only after the same account was found earlier in the test.
    if (r.status != 0) return "";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Declared before `data`, whose initialiser uses it; members are initialised in the order of
  // their declaration.
  jyr_test::TempDir tmp{"jyr-e2e"};
  fs::path data = tmp / "app.jyr.transfer";
};

// The empty id asks save_profile for a new profile. The password is no part of this object: "auth"
// only names the kind, and the secret travels beside the profile in save_req().
Json site(const std::string& name) {
  return Json{{"id", ""},           {"name", name}, {"folder", nullptr},   {"protocol", "sftp"},
              {"host", "example.com"}, {"port", 22}, {"username", "bob"}, {"auth", {{"type", "password"}}}};
}

// Everything sits under the single key "req", the argument name that also appears in the command's
// error messages. Pass nullptr as `secret` to send a JSON null.
Json save_req(const Json& profile, const Json& secret, bool remember) {
  return Json{{"req",
               {{"profile", profile},
                {"secret", secret},
                {"remember", remember},
                {"proxy_secret", nullptr},
                {"jump_secret", nullptr}}}};
}

}  // namespace

TEST_F(JyrCall, StartsOnTheGivenFolderAndAnswersByName) {
  auto info = ok("app_info");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["data_dir"], data.string());
  // The app_info call above was the first start on this folder, so the database and the log read
  // here were made by it.
  EXPECT_TRUE(fs::exists(data / "jyr-transfer.db"));
  auto log = jyr_test::read_file(data / "logs" / "jyr-transfer.log");
  EXPECT_THAT(log, testing::HasSubstr("info  jyr_transfer_lib JYR Transfer 0.3.7 starting on linux ("));

  auto unknown = call("no_such_command");
  EXPECT_EQ(unknown.status, 1);
  // A refusal by the dispatcher is printed as a bare JSON string, whereas a command's own failure
  // is an object with a "code", as in the last case of this test.
  EXPECT_EQ(Json::parse(unknown.out), "Command no_such_command not found");

  auto missing = call("delete_profile");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Json::parse(missing.out), "command delete_profile missing required key id");

  auto not_there = call("delete_profile", Json{{"id", "no-such-profile"}});
  EXPECT_EQ(not_there.status, 1);
  EXPECT_EQ(Json::parse(not_there.out)["code"], "PATH_NOT_FOUND");
}

TEST_F(JyrCall, TheLocalFileCommandsWorkAfterTheRealStartUp) {
  const fs::path folder = tmp / "files";
  // A command with nothing to return still prints JSON, namely null.
  EXPECT_TRUE(ok("local_mkdir", Json{{"path", folder.string()}}).is_null());
  jyr_test::write_file(folder / "a.txt", "alpha");
  auto listing = ok("local_list", Json{{"path", folder.string()}});
  EXPECT_EQ(listing["path"], folder.string());
  EXPECT_EQ(listing["parent"], tmp.path().string());
  ASSERT_EQ(listing["entries"].size(), 1u) << listing.dump();
  EXPECT_EQ(listing["entries"][0]["name"], "a.txt");
  EXPECT_EQ(ok("local_read_text", Json{{"path", (folder / "a.txt").string()}})["content"], "alpha");
  // The inner braces make a one-element array, ["<folder>"]. The folder still holds a.txt, so the
  // check below also shows that contents are deleted along with it.
  EXPECT_TRUE(ok("local_delete", Json{{"targets", {folder.string()}}, {"permanent", true}}).is_null());
  EXPECT_FALSE(fs::exists(folder));

  auto relative = call("local_list", Json{{"path", "files"}});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(Json::parse(relative.out)["code"], "PATH_INVALID");
  // No search with this id was ever started; cancelling it is still a success.
  EXPECT_EQ(ok("search_cancel", Json{{"id", "none"}}), nullptr);
}

TEST_F(JyrCall, ProfilesAndSettingsLiveInTheDatabaseAndTheKeyring) {
  auto saved = ok("save_profile", save_req(site("Work"), kPassword, true));
  const std::string id = saved.value("id", "");
  // The request carried an empty id, so this one was made by the program. value() yields "" when
  // the key is absent, and the test then stops here instead of looking up a meaningless keyring
  // account.
  ASSERT_EQ(id.size(), 36u) << saved.dump();
  EXPECT_EQ(keychain("profile:" + id), kPassword);

  auto list = ok("list_profiles");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Work");
  EXPECT_EQ(list[0]["has_secret"], true);

  auto copy = ok("duplicate_profile", Json{{"id", id}});
  EXPECT_NE(copy["id"], id);
  EXPECT_EQ(ok("list_profiles").size(), 2u);

  auto settings = ok("get_settings");
  // Has to be fatal: the assignment by key below would throw on a value such as an array or a
  // text.
  ASSERT_TRUE(settings.is_object());
  // One field is changed in the full object that was read, and the whole object is sent back. The
  // later get_settings runs in a new process, so the 3 it reports was stored.
  settings["maxConcurrent"] = 3;
  EXPECT_TRUE(ok("save_settings", Json{{"settings", settings}}).is_null());
  EXPECT_EQ(ok("get_settings")["maxConcurrent"], 3);

  const fs::path exported = tmp / "sites.json";
  ok("export_profiles", Json{{"path", exported.string()}});
  auto file = Json::parse(jyr_test::read_file(exported));
  EXPECT_EQ(file["format"], "jyr-transfer-profiles");
  EXPECT_EQ(file["profiles"].size(), 2u);

  // Removes the original with its keyring entry but leaves the duplicate, so the count goes from 2
  // to 1.
  EXPECT_TRUE(ok("delete_profile", Json{{"id", id}}).is_null());
  EXPECT_EQ(keychain("profile:" + id), "");
  EXPECT_EQ(ok("list_profiles").size(), 1u);

  // The password never reached the database, the export or the log.
  for (const auto& p : {data / "jyr-transfer.db", data / "jyr-transfer.db-wal", exported,
                        data / "logs" / "jyr-transfer.log"}) {
    // SQLite normally removes the -wal file when the last connection closes, so its absence is no
    // failure.
    if (!fs::exists(p)) continue;
    // Searches the raw bytes, not the rows, because SQLite can leave the content of deleted rows
    // in the file.
    EXPECT_EQ(jyr_test::read_file(p).find(kPassword), std::string::npos) << p;
  }
}

TEST_F(JyrCall, ScriptModePrintsEveryReplyAndEventInOrder) {
  const fs::path script = tmp / "script.jsonl";
  jyr_test::write_file(script,
                       "{\"cmd\":\"list_profiles\"}\n"
                       "\n"
                       "{\"cmd\":\"save_profile\",\"args\":" + save_req(site("Scripted"), nullptr, false).dump() + "}\n"
                       "{\"cmd\":\"nope\",\"args\":{}}\n"
                       "{\"cmd\":\"get_logs\"}\n");
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  // The unknown command in the script does not change the exit status; it shows only in that
  // request's own reply.
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<Json> replies;
  std::size_t log_events = 0;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Throws on a line that is not JSON, so stray output between the replies fails the test too.
    auto j = Json::parse(line);
    if (j.contains("event")) {
      if (j["event"] == "log") ++log_events;
    } else {
      replies.push_back(j);
    }
  }
  // Five lines went in, but the blank one gets no reply, which leaves four.
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["cmd"], "list_profiles");
  EXPECT_EQ(replies[0]["result"], Json::array());
  EXPECT_EQ(replies[1]["ok"], true);
  EXPECT_EQ(replies[1]["result"]["name"], "Scripted");
  EXPECT_EQ(replies[2]["ok"], false);
  EXPECT_EQ(replies[2]["error"], "Command nope not found");
  EXPECT_EQ(replies[3]["cmd"], "get_logs");
  EXPECT_GE(replies[3]["result"].size(), 1u);
  EXPECT_GE(log_events, 1u) << "the start-up line reaches the page as a log event";
}

// The script mode's output lines that are replies, not events.
static std::vector<Json> replies_of(const std::string& out) {
  std::vector<Json> replies;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    auto j = Json::parse(line);
    // Events can come between replies, so the lines are told apart by their "event" key and not by
    // position.
    if (!j.contains("event")) replies.push_back(j);
  }
  return replies;
}

TEST_F(JyrCall, ScriptLinesThatAreNoRequestAreReportedAndTheScriptGoesOn) {
  const fs::path script = tmp / "bad.jsonl";
  jyr_test::write_file(script,
                       "[1,2]\n"
                       "{\"cmd\":5}\n"
                       "{\"args\":{}}\n"
                       "not json\n"
                       "{\"cmd\":\"app_info\"}\n");
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  // Lines that are no request make the exit status 2, even though the valid last line was carried
  // out.
  EXPECT_EQ(r.status, 2) << r.out;
  auto replies = replies_of(r.out);
  ASSERT_EQ(replies.size(), 5u) << r.out;
  // Line numbers count from 1. A "cmd" of the wrong type and a missing "cmd" get the same message.
  const std::pair<int, const char*> refused[] = {
      {1, "not an object"}, {2, "\"cmd\" must be a text"}, {3, "\"cmd\" must be a text"}, {4, "not JSON"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(replies[i]["line"], refused[i].first);
    EXPECT_EQ(replies[i]["ok"], false);
    EXPECT_EQ(replies[i]["error"], refused[i].second);
  }
  EXPECT_EQ(replies[4]["cmd"], "app_info");
  EXPECT_EQ(replies[4]["ok"], true);
}

// An argument nested far beyond the reader's limit is answered with the recursion-limit error, in
// both modes; neither the harness nor the program runs out of stack on it.
TEST_F(JyrCall, DeeplyNestedArgumentsAreRefusedAndTheHarnessLives) {
  // Built as text, because dumping a Json value nested this deeply would itself recurse once per
  // level in the test. A depth of 50000 gives 100000 brackets, which stays below the 131072 bytes
  // of one argument.
  auto req = [](std::size_t depth) {
    return R"({"req":{"profile":{"id":"","name":"n","zzz":)" + std::string(depth, '[') + std::string(depth, ']') + "}}}";
  };
  // One argument on the command line may hold at most 128 KiB.
  auto r = run({JYR_CALL_PATH, "--data-dir", data.string(), "save_profile", req(50000)});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.out, ::testing::HasSubstr("invalid args `req` for command `save_profile`: recursion limit exceeded at line 1"));

  const fs::path script = tmp / "deep.jsonl";
  // Read from a file, the request is free of the command line's limit, so the depth doubles to
  // 200000 brackets. The second request shows whether the program goes on afterwards.
  jyr_test::write_file(script, R"({"cmd":"save_profile","args":)" + req(100000) + "}\n{\"cmd\":\"list_profiles\"}\n");
  auto s = run({JYR_CALL_PATH, "--data-dir", data.string(), "--script", script.string()});
  EXPECT_EQ(s.status, 0) << s.out;
  auto replies = replies_of(s.out);
  ASSERT_EQ(replies.size(), 2u) << s.out;
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_THAT(replies[0]["error"].get<std::string>(),
              ::testing::StartsWith("invalid args `req` for command `save_profile`: recursion limit exceeded at line 1"));
  // The empty list also shows that the refused profile was not stored.
  EXPECT_EQ(replies[1]["result"], Json::array());
}

namespace {

// jyr-call --script - as a driver meets it: requests written one at a time to its standard
// input, each reply read from its standard output before the next request is written.
class Conversation {
 public:
  explicit Conversation(const fs::path& data) {
    auto kenv = keyring_env();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      // The inherited bus address is dropped so that the keyring's, added below, is the only one;
      // with two entries of one name it would be unclear which the program reads.
      if (kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || kv.rfind("JYR_LOG=", 0) == 0) continue;
      env_.push_back(kv);
    }
    for (const auto& [k, v] : kenv) env_.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Takes pointers into the strings, so env_ must be complete by now: a later push_back could
    // move them. The same holds for argv below.
    for (auto& s : env_) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = {JYR_CALL_PATH, "--data-dir", data.string(), "--script", "-"};
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child must not keep the writing end of its own input, or it would never see end of file
    // when finish() closes the parent's copy.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()), 0);
    // The parent gives up the child's two ends next. If it kept out[1], the read in next_reply()
    // would never report that the program had ended.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Conversation() {
    // Also reaps the child when a fatal assertion left the test early; after an explicit finish()
    // this call does nothing more.
    finish();
    if (from_ >= 0) ::close(from_);
  }

  void send(const Json& request) {
    auto line = request.dump() + "\n";
    // dump() escapes line breaks inside texts, so a request always takes exactly one line. A
    // partial write counts as a failure.
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next reply line (events are skipped), waiting at most 30 s for it.
  Json next_reply() {
    for (;;) {
      // A read may deliver part of a line or several at once. Given an event line followed by half
      // a reply, the event is dropped and the half stays in buffer_ until the rest arrives; lines
      // after the returned reply wait there for the next call.
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // With exceptions off, text that is not JSON gives a discarded value, which is no object
        // and is skipped like an event.
        auto j = Json::parse(line, nullptr, false);
        if (j.is_object() && !j.contains("event")) return j;
        continue;
      }
      pollfd p{from_, POLLIN, 0};
      // The 30 s start anew at each pass, so output that arrives in between extends the wait.
      if (::poll(&p, 1, 30'000) <= 0) {
        ADD_FAILURE() << "no reply within 30 s";
        // The null returned here has no true "ok", so the caller's own check on the reply fails as
        // well.
        return Json();
      }
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "jyr-call ended before its reply";
        return Json();
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  int finish() {
    // Closing the input is what ends the script, so it must come before waitpid, which would
    // otherwise wait for a program that is itself waiting for requests. The cleared members make a
    // second call return the stored status.
    if (to_ >= 0) {
      ::close(to_);
      to_ = -1;
    }
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = 0;
      // A program ended by a signal has no exit status and is reported as -1.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }

 private:
  std::vector<std::string> env_;
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1, status_ = -1;
  std::string buffer_;
};

}  // namespace

TEST_F(JyrCall, ScriptFromStandardInputAnswersEachRequestBeforeTheNextArrives) {
  Conversation c(data);
  c.send(Json{{"cmd", "save_profile"}, {"args", save_req(site("Streamed"), nullptr, false)}});
  auto saved = c.next_reply();
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  auto id = saved["result"]["id"].get<std::string>();
  // The second request uses what the first reply said.
  c.send(Json{{"cmd", "duplicate_profile"}, {"args", {{"id", id}}}});
  auto copy = c.next_reply();
  ASSERT_EQ(copy["ok"], true) << copy.dump();
  EXPECT_EQ(copy["result"]["name"], "Streamed (copy)");
  c.send(Json{{"cmd", "disconnect"}, {"args", {{"sessionId", "never-issued"}}}});
  auto disc = c.next_reply();
  // Disconnecting a session that was never opened counts as success.
  EXPECT_EQ(disc["ok"], true) << disc.dump();
  EXPECT_EQ(c.finish(), 0);
}
