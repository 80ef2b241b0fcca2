// The terminal commands against a real OpenSSH server: a shell that echoes, resizes, speaks
// UTF-8 and reports its exit status; the ways a terminal ends (closed by the user, by itself,
// under a cut connection, by a page that is gone); the sizes and arguments the commands take; and
// a shell printing without end into a page that does not take its output.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/connector/known_hosts.hpp"
#include "core/fs/terminal.hpp"
#include "core/store/profiles.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/state.hpp"
#include "desktop/terminal/terminal.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/tcp_relay.hpp"

namespace {

using jyr_core::Json;
using namespace std::chrono_literals;
namespace terminal = jyr_transfer_lib::terminal;

// The "terminal-closed" events the host sends.
class ClosedEvents {
 public:
  // The sink keeps a pointer to this object, so it has to be taken out of the host before the
  // object goes; the fixture's TearDown does that. Events may arrive on another thread, hence the
  // lock.
  explicit ClosedEvents(jyr_transfer_lib::platform::HeadlessHost& host) {
    host.set_sink([this](std::string_view event, const Json& payload) {
      if (event != "terminal-closed") return;
      std::lock_guard lk(mu_);
      events_.push_back(payload);
      cv_.notify_all();
    });
  }
  // The event of that terminal, waiting up to a minute for it; null when it never came.
  Json wait_for(const std::string& id) {
    // The condition is tested before the first wait, so an event that came before this call is
    // found at once. Later ones wake it through cv_.
    std::unique_lock lk(mu_);
    Json found;
    cv_.wait_for(lk, 60s, [&] {
      for (const auto& e : events_) {
        if (e["id"] == id) found = e;
      }
      return !found.is_null();
    });
    return found;
  }
  // Tells whether a terminal was reported closed more than once, which wait_for cannot show.
  std::size_t count(const std::string& id) {
    std::lock_guard lk(mu_);
    return std::count_if(events_.begin(), events_.end(), [&](const Json& e) { return e["id"] == id; });
  }
  std::size_t total() {
    std::lock_guard lk(mu_);
    return events_.size();
  }

 private:
  // Guards events_, which the sink fills while a test reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

// Opens an SFTP site for the files and runs the terminal commands beside it. Input goes in through
// terminal_write, output comes back as the text of a numbered channel, and the end of a terminal
// arrives as an event in closed_.
class TerminalCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = sites_.open(jyr_test::SiteKind::Sftp);
    ASSERT_TRUE(site) << site.error();
    site_ = *site;
  }
  // closed_ is declared after sites_ and so destroyed first; without this the host would be left
  // with a sink that points to it.
  void TearDown() override { sites_.host().set_sink({}); }

  // The sizes are Json rather than integers, so a test can pass whatever JSON value it likes. The
  // output channel travels as text, "__CHANNEL__:1" for channel 1.
  jyr_test::CommandAnswer open(std::uint64_t channel, Json cols = 80, Json rows = 24, std::string profile = "site") {
    return jyr_test::call_command(sites_.app(), "terminal_open",
                                  {{"profileId", profile}, {"cols", cols}, {"rows", rows},
                                   {"output", "__CHANNEL__:" + std::to_string(channel)}});
  }
  // For tests that need a working terminal: returns its id, or an empty string with the failure
  // recorded.
  std::string opened(std::uint64_t channel, Json cols = 80, Json rows = 24) {
    auto r = open(channel, cols, rows);
    EXPECT_TRUE(r.ok) << r.text;
    return r.ok ? r.value.get<std::string>() : std::string();
  }
  // Sends the text as if typed. It runs only when it ends in \r, which is what the Enter key
  // sends.
  void type(const std::string& id, const std::string& text) {
    auto r = jyr_test::call_command(sites_.app(), "terminal_write", {{"id", id}, {"data", text}});
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value.is_null());
  }
  void resize(const std::string& id, Json cols, Json rows) {
    auto r = jyr_test::call_command(sites_.app(), "terminal_resize", {{"id", id}, {"cols", cols}, {"rows", rows}});
    EXPECT_TRUE(r.ok) << r.text;
  }
  jyr_test::CommandAnswer close(const std::string& id) {
    return jyr_test::call_command(sites_.app(), "terminal_close", {{"id", id}});
  }
  // Waits until the channel's bytes hold `needle` (the shell answered).
  bool shows(std::uint64_t channel, const std::string& needle, std::chrono::milliseconds timeout = 30s) {
    // The search covers everything the channel has received so far, and the shell echoes what is
    // typed. Tests therefore look for text that only the result can hold, such as "hi-42" from
    // "hi-$((40+2))".
    return sites_.host().wait_channel(
        channel, [&](std::string_view text) { return text.find(needle) != std::string_view::npos; }, timeout);
  }
  std::shared_ptr<terminal::Terminals> terminals() { return sites_.app().managed().get<terminal::Terminals>(); }

  jyr_test::SiteSessions sites_;
  // Its initialiser uses sites_, so it has to stay declared after it.
  ClosedEvents closed_{sites_.host()};
  jyr_test::OpenSite site_;
};

TEST_F(TerminalCommands, AShellAnswersWhatIsTypedFollowsTheSizeAndReportsExitThree) {
  auto id = opened(1, 100, 30);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_TRUE(terminals()->contains(id));
  type(id, "echo hi-$((40+2)); stty size\r");
  EXPECT_TRUE(shows(1, "hi-42")) << sites_.host().channel_text(1);
  // stty prints rows before columns, so a terminal opened with 100 columns and 30 rows shows "30
  // 100".
  EXPECT_TRUE(shows(1, "30 100")) << sites_.host().channel_text(1);
  resize(id, 120, 40);
  type(id, "stty size\r");
  EXPECT_TRUE(shows(1, "40 120")) << sites_.host().channel_text(1);
  // U+00E9 reaches the shell as the two bytes C3 A9, and comes back raw.
  type(id, "printf '%s' '\u00e9' | od -An -tx1; printf 'x\\303\\251y\\n'\r");
  // od prints the bytes in hexadecimal. "c3 a9" does not occur in the typed line, so it can only
  // be od's output. The octal \303\251 in the second printf are the same two bytes.
  EXPECT_TRUE(shows(1, "c3 a9")) << sites_.host().channel_text(1);
  EXPECT_TRUE(shows(1, "x\xc3\xa9y")) << sites_.host().channel_text(1);

  type(id, "exit 3\r");
  auto ev = closed_.wait_for(id);
  ASSERT_FALSE(ev.is_null());
  EXPECT_EQ(ev.dump(), Json({{"id", id}, {"status", 3}}).dump());
  // The terminal has left the list by the time its event is seen.
  EXPECT_FALSE(terminals()->contains(id));
  // Writing to an ended terminal is no error.
  type(id, "echo late\r");
}

TEST_F(TerminalCommands, SizesAreAtLeastTenColumnsAndFourRows) {
  auto id = opened(2, 0, 0);
  type(id, "stty size\r");
  // Zero for both is raised to the smallest size, 10 columns and 4 rows.
  EXPECT_TRUE(shows(2, "4 10")) << sites_.host().channel_text(2);
  struct Step {
    int cols, rows;
    std::string seen;
  };
  // The steps go above both limits, below both, and to exactly 10 columns with more than 4 rows,
  // where neither value may change.
  for (auto step : {Step{11, 5, "5 11"}, Step{9, 3, "4 10"}, Step{10, 6, "6 10"}}) {
    resize(id, step.cols, step.rows);
    // The channel still holds "4 10" from the opening. The prefix keeps that old answer from
    // passing for the new one.
    type(id, "echo size=$(stty size)\r");
    EXPECT_TRUE(shows(2, "size=" + step.seen)) << step.cols << "x" << step.rows << ": " << sites_.host().channel_text(2);
  }
  EXPECT_EQ(terminal::clamp_cols(9), 10u);
  EXPECT_EQ(terminal::clamp_cols(11), 11u);
  EXPECT_EQ(terminal::clamp_rows(3), 4u);
  EXPECT_EQ(terminal::clamp_rows(5), 5u);
  EXPECT_TRUE(close(id).ok);
}

TEST_F(TerminalCommands, ArgumentsThatDoNotDecodeOpenNothing) {
  struct Case {
    std::string args;
    std::string key;
  };
  // Each case has one wrong argument, named by `key`. 4294967296 is 2^32, one more than 32 bits
  // hold; 8e1 equals 80 but is written as a floating-point number; "3" lacks the channel prefix.
  const std::vector<Case> cases = {
      {R"({"profileId":"site","cols":-1,"rows":24,"output":"__CHANNEL__:3"})", "cols"},
      {R"({"profileId":"site","cols":4294967296,"rows":24,"output":"__CHANNEL__:3"})", "cols"},
      {R"({"profileId":"site","cols":80,"rows":2.5,"output":"__CHANNEL__:3"})", "rows"},
      {R"({"profileId":"site","cols":8e1,"rows":24,"output":"__CHANNEL__:3"})", "cols"},
      {R"({"profileId":"site","cols":80,"rows":24,"output":"3"})", "output"},
      {R"({"profileId":"site","cols":80,"rows":24,"output":"__CHANNEL__:x"})", "output"},
      {R"({"profileId":"site","cols":80,"rows":24,"output":7})", "output"},
  };
  for (const auto& c : cases) {
    // The arguments are sent as raw text, so that 8e1 reaches the decoder just as it is written.
    auto r = jyr_test::call_command_text(sites_.app(), "terminal_open", c.args);
    ASSERT_FALSE(r.ok) << c.args;
    EXPECT_THAT(r.value.get<std::string>(),
                testing::StartsWith("invalid args `" + c.key + "` for command `terminal_open`: "))
        << r.text;
  }
  // An unknown id alone would be answered without error, so this failure comes from the negative
  // size.
  auto wrong = jyr_test::call_command_text(sites_.app(), "terminal_resize", R"({"id":"x","cols":-3,"rows":4})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(terminals()->size(), 0u);
}

TEST_F(TerminalCommands, ClosedByTheUserItEndsOnceWithNoStatusAndLeavesTheOthersAlone) {
  auto first = opened(4);
  auto second = opened(5);
  ASSERT_NE(first, second);
  type(first, "echo one-$((1))\r");
  type(second, "echo two-$((2))\r");
  EXPECT_TRUE(shows(4, "one-1"));
  EXPECT_TRUE(shows(5, "two-2"));

  // The second close follows at once, whether or not the first has finished, and has to be
  // answered in the same way.
  auto r1 = close(first);
  auto r2 = close(first);
  EXPECT_TRUE(r1.ok && r1.value.is_null()) << r1.text;
  EXPECT_TRUE(r2.ok && r2.value.is_null()) << r2.text;
  auto ev = closed_.wait_for(first);
  EXPECT_EQ(ev.dump(), Json({{"id", first}, {"status", nullptr}}).dump());

  // The other terminal and the file pane's session of the same site go on.
  type(second, "echo still-$((3))\r");
  EXPECT_TRUE(shows(5, "still-3"));
  EXPECT_TRUE(site_.fs->is_alive());
  EXPECT_TRUE(site_.fs->list(site_.folder));
  EXPECT_TRUE(close(second).ok);
  EXPECT_FALSE(closed_.wait_for(second).is_null());
  // Counted last, after the second terminal has come and gone, to give a repeated event for the
  // first one time to arrive.
  EXPECT_EQ(closed_.count(first), 1u);
}

TEST_F(TerminalCommands, UnknownIdsAreAnsweredWithNull) {
  for (const std::string name : {"terminal_write", "terminal_resize", "terminal_close"}) {
    Json args = {{"id", "no-such-terminal"}};
    if (name == "terminal_write") args["data"] = "x";
    if (name == "terminal_resize") args.update({{"cols", 80}, {"rows", 24}});
    auto r = jyr_test::call_command(sites_.app(), name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    EXPECT_TRUE(r.value.is_null());
  }
}

TEST_F(TerminalCommands, AShellThatEndsByItselfIsClosed) {
  // Killed by a signal: the server reports no exit status.
  auto id = opened(6);
  // $$ is the shell's own process id, and signal 9 cannot be caught.
  type(id, "kill -9 $$\r");
  auto ev = closed_.wait_for(id);
  EXPECT_EQ(ev.dump(), Json({{"id", id}, {"status", nullptr}}).dump());
  EXPECT_EQ(terminals()->size(), 0u);
}

TEST_F(TerminalCommands, AConnectionCutUnderTheTerminalEndsIt) {
  auto env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(env);
  // The relay stands between the client and the server, so the test can break the connection
  // without touching the server.
  jyr_test::TcpRelay relay("127.0.0.1", static_cast<std::uint16_t>(std::stoi(env->at("SSHD_PORT"))));
  auto p = sites_.site_profile(jyr_test::SiteKind::Sftp, "relayed", site_.folder);
  ASSERT_TRUE(p) << p.error();
  p->port = relay.port();
  for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"},
                                std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}) {
    // Known keys are filed by host and port. The relay's port is new, so the server's keys have to
    // be stored for it before the terminal connects.
    ASSERT_TRUE(jyr_core::connector::trust_host_key(*sites_.state().store, p->host, p->port, algorithm, env->at(key), 1));
  }
  ASSERT_TRUE(jyr_core::store::save_profile(*sites_.state().store, *p, 1));
  auto r = open(7, 80, 24, "relayed");
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value.get<std::string>();
  // Shows that the terminal worked through the relay, so the end that follows is due to the cut.
  type(id, "echo before-$((5))\r");
  ASSERT_TRUE(shows(7, "before-5"));
  relay.cut();
  auto ev = closed_.wait_for(id);
  EXPECT_EQ(ev.dump(), Json({{"id", id}, {"status", nullptr}}).dump());
  EXPECT_EQ(terminals()->size(), 0u);
}

TEST_F(TerminalCommands, APageThatIsGoneEndsItsTerminal) {
  auto id = opened(8);
  type(id, "echo first-$((6))\r");
  ASSERT_TRUE(shows(8, "first-6"));
  sites_.host().close_pages("");
  // The write itself is still accepted; it makes the shell send output towards a page that no
  // longer takes it.
  type(id, "echo second\r");
  auto ev = closed_.wait_for(id);
  EXPECT_FALSE(ev.is_null());
  EXPECT_FALSE(terminals()->contains(id));
}

TEST_F(TerminalCommands, AnFtpSiteIsRefusedAndLeavesNothingOpen) {
  auto ftp = sites_.open(jyr_test::SiteKind::Ftp, "ftp-site");
  ASSERT_TRUE(ftp) << ftp.error();
  auto r = open(9, 80, 24, "ftp-site");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR");
  EXPECT_EQ(r.value["message"], "protocol error: terminals need an SFTP (SSH) site");
  EXPECT_EQ(terminals()->size(), 0u);
  // A terminal that was refused never opened, so no closing event may be sent for it.
  EXPECT_EQ(closed_.total(), 0u);

  auto missing = open(9, 80, 24, "no-such-profile");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "PATH_NOT_FOUND") << missing.text;
}

TEST_F(TerminalCommands, AnOrganisationSiteBelowFullAccessOpensNoTerminal) {
  auto& org = *sites_.state().org;
  {
    std::lock_guard g(org.mu);
    org.levels["org:site"] = jyr_transfer_lib::org::AccessLevel::Upload;
    org.session_token = "token";
  }
  // The same site opens for files at this level, so the refusal below concerns the terminal alone.
  ASSERT_TRUE(sites_.open(jyr_test::SiteKind::Sftp, "org:site"));
  auto r = open(10, 80, 24, "org:site");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PERMISSION_DENIED");
  EXPECT_EQ(r.value["message"],
            "permission denied: your access to this site is upload; ask your department admin for full access");
  // "org:gone" has no entry among the levels and gets a message of its own, different from that
  // for a level that is too low.
  auto gone = open(10, 80, 24, "org:gone");
  EXPECT_EQ(gone.value["message"], "permission denied: you no longer have access to this site");
  EXPECT_EQ(terminals()->size(), 0u);
  EXPECT_EQ(closed_.total(), 0u);
}

// A shell that prints without end into a page that takes nothing: the output waits in the
// terminal's backlog up to its limit and the server waits for it; nothing is dropped when the
// page takes it again, and closing works while the page is stalled.
TEST_F(TerminalCommands, AShellNobodyReadsIsHeldUpNotBufferedAndLosesNothing) {
  constexpr std::size_t kFlood = 24 * 1024 * 1024;
  // The most one read of the shell's output takes: the backlog can pass its limit by that much.
  constexpr std::size_t kChunk = 1024 * 1024;
  const std::size_t limit = jyr_core::fs::TerminalBacklog::kDefaultLimit;
  auto& host = sites_.host();
  auto id = opened(10);
  // Echo is turned off so that the commands typed later do not add letters to the output that is
  // counted. The result "ready-7" marks where the counting starts.
  type(id, "stty -echo; echo ready-$((7))\r");
  ASSERT_TRUE(shows(10, "ready-7"));
  host.hold_channel_messages(true);
  // head yields exactly kFlood zero bytes and tr turns each into an "a". The closing words contain
  // no "a", so the count below is exact.
  type(id, fmt::format("head -c {} /dev/zero | tr '\\0' a; echo; echo flood-$((8))-done\r", kFlood));
  // The backlog fills...
  ASSERT_TRUE(host.wait_channel(10, [&](std::string_view t) { return t.size() >= limit; }, 30s));
  // ...and then the shell waits: its end cannot come while the page holds the output.
  EXPECT_FALSE(shows(10, "flood-8-done", 2s));
  // The limit is tested before a read and not after it, so the last read may go past it by up to
  // one chunk. Buffering the whole flood would show up as 24 MiB.
  EXPECT_LE(host.peak_held_channel_bytes(), limit + kChunk);

  // New messages stop being held first, and then those already held are settled, which lets the
  // waiting output move again.
  host.hold_channel_messages(false);
  host.settle_held_messages(true);
  ASSERT_TRUE(shows(10, "flood-8-done", 120s));
  auto text = host.channel_text(10);
  // Starts behind the last "ready-7", which is seven characters long, as the text before it has
  // letters "a" of its own.
  const auto flood = text.substr(text.rfind("ready-7") + 7);
  EXPECT_EQ(static_cast<std::size_t>(std::count(flood.begin(), flood.end(), 'a')), kFlood);
  EXPECT_LE(host.peak_held_channel_bytes(), limit + kChunk);

  // Stalled again, the terminal still closes.
  host.hold_channel_messages(true);
  type(id, "yes\r");
  // `yes` prints without end. Waiting for a further `limit` bytes beyond the old text makes sure
  // the backlog is full again when the terminal is closed.
  ASSERT_TRUE(host.wait_channel(10, [&](std::string_view t) { return t.size() >= text.size() + limit; }, 30s));
  EXPECT_TRUE(close(id).ok);
  EXPECT_FALSE(closed_.wait_for(id).is_null());
  EXPECT_LE(host.peak_held_channel_bytes(), limit + kChunk);
  // Settles what the closed terminal left behind, so no held message remains when the fixture is
  // taken down.
  host.settle_held_messages(true);
}

}  // namespace
