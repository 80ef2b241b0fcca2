// Remote access end to end: a host session of "computer B" (a second sign-in of the same user)
// serves two temporary folders through the organisation test server's relay, and this program
// reaches them with the real device backend.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>
#include <tuple>

#include "core/base64.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/job.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/device/device.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/settings.hpp"
#include "desktop/org/host_calls.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/org/state.hpp"
#include "tests/support/org_app.hpp"

namespace fs = std::filesystem;
namespace remote_host = jyr_transfer_lib::remote_host;
using jyr_core::CoreError;
using jyr_core::Json;
using namespace std::chrono_literals;

namespace {

using jyr_test::eventually;

class OrgRemote : public jyr_test::OrgAppTest {
 protected:
  void SetUp() override {
    OrgAppTest::SetUp();
    auto t = jyr_core::runtime::timings();
    t.host_backoff = 20ms;
    t.host_backoff_max = 100ms;
    t.device_offline_retry = 20ms;
    t.device_offline_wait = 2s;
    timings_.emplace(t);
    use_server();
    sign_in();
    // Computer B: the same user signed in on another device.
    std::tie(b_token_, b_device_) = server_->open_session("B");
    ASSERT_FALSE(b_token_.empty());

    fs::create_directories(dir_ / "docs");
    fs::create_directories(dir_ / "photos");
    fs::create_directories(dir_ / "outside");
    jyr_test::write_file(dir_ / "outside" / "secret.txt", "not yours");
    jyr_test::write_file(dir_ / "docs" / "a.txt", "hello");
    fs::create_symlink(dir_ / "outside", dir_ / "docs" / "out");
    setup_.server_url = server_->url() + "/";
    setup_.token = b_token_;
    setup_.name = "B";
    setup_.machine_id = "m-b";
    setup_.folders = {{"Docs", (dir_ / "docs").string(), false}, {"Photos", (dir_ / "photos").string(), true}};
  }

  void TearDown() override {
    stop_host();
    OrgAppTest::TearDown();
  }

  void start_host() {
    host_token_ = jyr_core::runtime::CancelToken();
    host_ = jyr_core::runtime::spawn("test-host", [this, org = state_->org, setup = setup_, token = host_token_] {
      remote_host::supervise(org, setup, token);
    });
    ASSERT_TRUE(eventually([&] {
      const auto hosts = server_->state()["hosts"];
      for (const auto& h : hosts)
        if (h["device"] == b_device_ && !h["hello"].is_null()) return true;
      return false;
    }));
  }
  void stop_host() {
    host_token_.cancel();
    host_.join();
  }

  std::shared_ptr<jyr_core::fs::device::DeviceFs> device() {
    auto dev = jyr_core::fs::device::DeviceFs::connect(server_->url() + "/api/v1/remote/" + b_device_ + "/call",
                                                       *held_token(), "B", 10s);
    EXPECT_TRUE(dev) << dev.error().display();
    return dev ? *dev : nullptr;
  }

  std::string b_token_;
  std::string b_device_;
  remote_host::HostSetup setup_;
  jyr_core::runtime::CancelToken host_token_;
  jyr_core::runtime::TaskHandle host_;
  std::optional<jyr_core::runtime::ScopedTimings> timings_;
};

TEST_F(OrgRemote, AnotherComputerListsReadsWritesRenamesAndDeletesInTheSharedFolders) {
  start_host();
  EXPECT_TRUE(wait_remote_state("on"));
  EXPECT_EQ(call("remote_access_status").value, (Json{{"state", "on"}, {"folders", 2}}));
  auto hello = server_->state()["hosts"][0]["hello"];
  EXPECT_EQ(hello["folders"], Json::parse(R"([{"name":"Docs","read_only":false},{"name":"Photos","read_only":true}])"));
  EXPECT_EQ(hello["machine"], "m-b");
  // The token went into the address encoded, and the server took it.
  for (const auto& r : server_->requests("GET", "/remote/host")) EXPECT_EQ(r["token_ok"], true);

  auto dev = device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->home().value(), "/");
  auto root = dev->list("/");
  ASSERT_TRUE(root) << root.error().display();
  ASSERT_EQ(root->size(), 2u);
  EXPECT_EQ((*root)[0].path, "/Docs");
  EXPECT_EQ((*root)[1].name, "Photos");
  auto docs = dev->list("/Docs/");
  ASSERT_TRUE(docs) << docs.error().display();
  EXPECT_EQ(docs->size(), 2u);
  auto share = dev->stat("/Docs/").value();
  ASSERT_TRUE(share);
  EXPECT_EQ(share->name, "Docs");
  EXPECT_EQ(share->path, "/Docs");
  EXPECT_FALSE(dev->stat("/Docs/missing").value());

  // Larger than one chunk, both ways, byte for byte.
  std::vector<std::uint8_t> data((5u << 20) / 2 + 17);
  std::mt19937 rng(3);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  jyr_core::fs::SpanReader source(data);
  ASSERT_EQ(dev->upload("/Docs/big.bin", 0, source, {}).value(), data.size());
  EXPECT_EQ(fs::file_size(dir_ / "docs" / "big.bin"), data.size());
  jyr_core::fs::BytesWriter sink;
  ASSERT_EQ(dev->download("/Docs/big.bin", 0, sink, {}).value(), data.size());
  EXPECT_TRUE(sink.bytes() == data);
  EXPECT_EQ(server_->state()["relayed"]["write"], 3);
  EXPECT_EQ(server_->state()["relayed"]["read"], 3);
  auto part = dev->read_range("/Docs/a.txt", 3, 10).value();
  EXPECT_EQ(std::string(part.begin(), part.end()), "lo");

  ASSERT_TRUE(dev->mkdir("/Docs/new"));
  ASSERT_TRUE(dev->rename("/Docs/big.bin", "/Docs/new/big.bin"));
  EXPECT_TRUE(fs::exists(dir_ / "docs" / "new" / "big.bin"));
  ASSERT_TRUE(dev->remove_file("/Docs/new/big.bin"));
  ASSERT_TRUE(dev->remove_dir("/Docs/new"));
  EXPECT_FALSE(fs::exists(dir_ / "docs" / "new"));
}

TEST_F(OrgRemote, NoPathLeadsOutOfTheSharesAndReadOnlySharesRefuseEveryChange) {
  start_host();
  auto dev = device();
  ASSERT_TRUE(dev);
  struct Case {
    const char* path;
    CoreError::Kind kind;
  };
  const Case escapes[] = {
      {"/Docs/../Photos/../../outside/secret.txt", CoreError::Kind::Permission},
      {"/Docs/out/secret.txt", CoreError::Kind::Permission},
      {"Docs/a.txt", CoreError::Kind::Protocol},  // "paths start with /"
      {"/outside/secret.txt", CoreError::Kind::NotFound},
      {"/Docs/..\\..\\outside\\secret.txt", CoreError::Kind::Permission},
      {"/Docs/C:secret.txt", CoreError::Kind::Permission},
  };
  for (const auto& c : escapes) {
    SCOPED_TRACE(c.path);
    auto r = dev->read_range(c.path, 0, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    jyr_core::fs::SpanReader none({});
    EXPECT_FALSE(dev->upload(c.path, 0, none, {}));
  }
  EXPECT_EQ(jyr_test::read_file(dir_ / "outside" / "secret.txt"), "not yours");
  // A link to outside is listed as a link and never followed.
  auto docs = dev->list("/Docs").value();
  auto out = std::find_if(docs.begin(), docs.end(), [](const auto& e) { return e.name == "out"; });
  ASSERT_NE(out, docs.end());
  EXPECT_EQ(out->kind, jyr_core::fs::EntryKind::Symlink);
  EXPECT_EQ(out->path, "/Docs/out");
  EXPECT_FALSE(dev->list("/Docs/out"));
  EXPECT_FALSE(dev->stat("/Docs/out"));

  // Read-only: writes, new folders, deletes and renames into it are refused.
  jyr_test::write_file(dir_ / "photos" / "p.jpg", "jpg");
  jyr_core::fs::SpanReader bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("x"), 1));
  auto w = dev->upload("/Photos/p.jpg", 0, bytes, {});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(CoreError::Kind::Permission)) << w.error().display();
  EXPECT_FALSE(dev->mkdir("/Photos/d"));
  EXPECT_FALSE(dev->remove_file("/Photos/p.jpg"));
  EXPECT_FALSE(dev->rename("/Docs/a.txt", "/Photos/a.txt"));
  EXPECT_FALSE(dev->remove_dir("/Docs"));
  EXPECT_EQ(jyr_test::read_file(dir_ / "photos" / "p.jpg"), "jpg");
  EXPECT_TRUE(fs::exists(dir_ / "docs" / "a.txt"));

  // One write carries at most the cap.
  jyr_core::fs::device::Call big;
  big.op = "write";
  big.path = "/Docs/huge.bin";
  big.offset = 0;
  big.truncate = true;
  big.data = jyr_core::base64::encode(std::string(remote_host::kMaxWriteBytes + 3, 'x'));
  auto capped = dev->call(big);
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text().find("too much data in one write"), std::string::npos) << capped.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "docs" / "huge.bin"));
}

TEST_F(OrgRemote, ALinkSwappedInAfterTheCheckStillCannotLeadOut) {
  // The call runs beneath the folder at the moment of use: a link in place of a file is refused.
  remote_host::CallContext ctx;
  ctx.folders = setup_.folders;
  fs::remove(dir_ / "docs" / "a.txt");
  fs::create_symlink(dir_ / "outside" / "secret.txt", dir_ / "docs" / "a.txt");
  auto read = remote_host::handle_call(ctx, {{"op", "read"}, {"path", "/Docs/a.txt"}, {"len", 100}}, 7);
  EXPECT_FALSE(read.binary);
  EXPECT_EQ(Json::parse(read.data)["kind"], "permission") << read.data;
  auto write = remote_host::handle_call(
      ctx, {{"op", "write"}, {"path", "/Docs/a.txt"}, {"truncate", true}, {"data", "eHl6"}}, 8);
  EXPECT_EQ(Json::parse(write.data)["ok"], false) << write.data;
  EXPECT_EQ(jyr_test::read_file(dir_ / "outside" / "secret.txt"), "not yours");
  // The replies of the wire: an unknown op, a read of the root, a read of nothing.
  EXPECT_EQ(Json::parse(remote_host::handle_call(ctx, {{"op", "LIST"}}, 1).data)["error"], "invalid input: unknown request LIST");
  EXPECT_EQ(Json::parse(remote_host::handle_call(ctx, {{"op", "read"}, {"path", "/"}}, 2).data)["kind"], "permission");
  jyr_test::write_file(dir_ / "docs" / "b.txt", "b");
  auto empty = remote_host::handle_call(ctx, {{"op", "read"}, {"path", "/Docs/b.txt"}, {"len", 0}}, 258);
  EXPECT_TRUE(empty.binary);
  EXPECT_EQ(empty.data, std::string("\0\0\0\0\0\0\1\2", 8));
  // After the session ended its calls are refused (its shares may have changed).
  ctx.session.cancel();
  EXPECT_EQ(Json::parse(remote_host::handle_call(ctx, {{"op", "home"}}, 3).data)["ok"], false);
}

// A burst of calls beyond the limit waits for the next second instead of failing; only calls
// beyond that second's worth too are refused, and a quiet second starts afresh.
TEST(OrgRemotePace, CallsBeyondTheLimitWaitForTheNextSecondAndThoseBeyondThatAreRefused) {
  remote_host::CallContext ctx;
  const auto t0 = std::chrono::steady_clock::now();
  const auto n = remote_host::kCallsPerSecond;
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(ctx.admit(t0), t0) << i;
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(ctx.admit(t0 + 2ms), t0 + 1s) << i;
  EXPECT_FALSE(ctx.admit(t0 + 3ms));
  // The next second begins with the calls booked for it: it is full, the one after is open.
  EXPECT_EQ(ctx.admit(t0 + 1s + 5ms), t0 + 2s);
  // After a quiet spell every call runs at once again.
  EXPECT_EQ(ctx.admit(t0 + 10s), t0 + 10s);
}

// The host's waits between sessions, with the real values: 3 s doubling up to 60 s, back to 3 s
// after a session of more than 60 s, 300 s after a switch-off and 1 s after a network change
// (the back-off doubles all the same).
TEST(OrgRemoteBackoff, TheWaitsBetweenSessionsDoubleUpToAMinuteAndStartAgainAfterALongSession) {
  const jyr_core::runtime::Timings t;
  auto backoff = t.host_backoff;
  const char* closed = "The connection to the server closed.";
  struct Step {
    std::chrono::seconds lasted;
    const char* message;
    std::chrono::seconds wait;
  };
  const Step steps[] = {
      {1s, closed, 3s},   {1s, closed, 6s},    {1s, closed, 12s}, {1s, closed, 24s}, {1s, closed, 48s},
      {1s, closed, 60s},  {60s, closed, 60s},  {61s, closed, 3s}, {1s, closed, 6s},
      {1s, "Your admin has switched off remote access for you.", 300s},
      {1s, "This computer's network changed; reconnecting.", 1s},
      {1s, closed, 48s},  {2min, "This computer's network changed; reconnecting.", 1s}, {1s, closed, 6s},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.message) + " after " + std::to_string(s.lasted.count()) + " s");
    EXPECT_EQ(remote_host::next_wait(backoff, s.lasted, s.message, t), s.wait);
  }
}

// This computer's id for the host: kept in the data folder, made anew (a UUID) when the file is
// missing or blank, never made up without a folder.
TEST(OrgRemoteMachineId, TheIdIsKeptInTheDataFolderAndMadeAnewWhenMissingOrBlank) {
  jyr_test::TempDir dir("jyr-machine-id");
  const auto data = (dir / "data").string();  // not there yet
  const std::string made = remote_host::machine_id(data);
  EXPECT_EQ(made.size(), 36u) << made;
  EXPECT_EQ(jyr_test::read_file(dir / "data" / "machine-id"), made);
  EXPECT_EQ(remote_host::machine_id(data), made);
  jyr_test::write_file(dir / "data" / "machine-id", "  given-id \n");
  EXPECT_EQ(remote_host::machine_id(data), "given-id");
  jyr_test::write_file(dir / "data" / "machine-id", " \n");
  const std::string again = remote_host::machine_id(data);
  EXPECT_EQ(again.size(), 36u) << again;
  EXPECT_NE(again, made);
  EXPECT_EQ(remote_host::machine_id(std::nullopt), "");
}

// A session the server leaves silent ends at the read deadline, and the host comes back; the
// server's pings keep the next one up. An upgrade refused with 401 shows its status, and the host
// tries again.
TEST_F(OrgRemote, ASilentServerEndsTheSessionAtTheDeadlineAndARefusedUpgradeShowsItsStatus) {
  auto t = jyr_core::runtime::timings();
  t.host_read_deadline = 1s;
  timings_.reset();
  timings_.emplace(t);
  auto problems = [&](const std::string& message) {
    std::size_t n = 0;
    for (const auto& e : remote_events())
      if (e == Json{{"state", "problem"}, {"message", message}}) ++n;
    return n;
  };
  auto hellos = [&] {
    std::size_t n = 0;
    const Json log = server_->state()["host_log"];
    for (const auto& e : log)
      if (e["event"] == "hello") ++n;
    return n;
  };
  start_host();
  ASSERT_TRUE(eventually([&] { return problems("The server stopped answering.") >= 1; }));
  // The server pings from the next session on: every frame starts the deadline again.
  server_->control("POST", "/remote/config", {{"ping_ms", 50}});
  ASSERT_TRUE(eventually([&] { return hellos() >= 2; }));
  const auto silent = problems("The server stopped answering.");
  const auto sessions = hellos();
  ASSERT_TRUE(eventually([&] {
    const Json hosts = server_->state()["hosts"];
    return !hosts.empty() && hosts[0]["pongs"].get<int>() >= 40;  // two seconds of pings
  }));
  // Whatever ended before the pings began, the pinged session lasted past two deadlines.
  EXPECT_LE(problems("The server stopped answering."), silent + 1);
  EXPECT_LE(hellos(), sessions + 1);

  server_->control("POST", "/upgrade", {{"path", "/remote/host"}, {"status", 401}, {"times", 1}});
  server_->control("POST", "/remote/kick", {{"device", b_device_}});
  ASSERT_TRUE(eventually([&] {
    return problems("Cannot reach the server: the server refused the connection (HTTP 401 Unauthorized)") == 1;
  })) << remote_events().back().dump();
  EXPECT_TRUE(wait_remote_state("on"));
}

TEST_F(OrgRemote, TheHostAnswersPingsComesBackAfterADropAndObeysTheSwitchOff) {
  start_host();
  server_->control("POST", "/remote/send", {{"device", b_device_}, {"frame", {{"type", "ping"}}}});
  // Calls with ids that are not unsigned integers get no reply.
  for (const Json& id : {Json("1"), Json(-1), Json(1.5)})
    server_->control("POST", "/remote/send", {{"device", b_device_}, {"frame", {{"type", "call"}, {"id", id}, {"op", "home"}}}});
  ASSERT_TRUE(eventually([&] { return server_->state()["hosts"][0]["pongs"] == 1; }));
  EXPECT_TRUE(server_->state()["hosts"][0]["stray"].empty());

  // The server drops the session: the host is offline for a moment and comes back.
  server_->control("POST", "/remote/kick", {{"device", b_device_}});
  auto count = [&](const char* state) {
    std::size_t n = 0;
    for (const auto& e : remote_events()) n += e["state"] == state;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return count("problem") >= 1 && count("on") >= 2; }));
  auto dev = device();
  ASSERT_TRUE(dev);
  EXPECT_TRUE(dev->list("/Docs"));

  // The administrator switches remote access off: problem with the admin's text.
  server_->control("POST", "/remote/config", {{"switched_off", true}});
  ASSERT_TRUE(eventually([&] {
    return call("remote_access_status").value ==
           Json{{"state", "problem"}, {"message", "Your admin has switched off remote access for you."}};
  }));
  // While no host is up, calls wait for it and then fail with "offline".
  auto offline = dev->list("/Docs");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().text(), "offline");
}

// A call made while the other computer is offline is tried again until its host is back.
TEST_F(OrgRemote, ACallWhileTheHostIsOfflineGoesThroughWhenItComesBack) {
  auto t = jyr_core::runtime::timings();
  t.device_offline_wait = 20s;
  timings_.reset();
  timings_.emplace(t);
  start_host();
  auto dev = device();
  ASSERT_TRUE(dev);
  stop_host();
  ASSERT_TRUE(eventually([&] { return server_->state()["hosts"].empty(); }));
  const auto tries = [&] {
    const Json relayed = server_->state()["relayed"];
    return relayed.value("list", 0);
  };
  jyr_core::Result<std::vector<jyr_core::fs::Entry>> listed = jyr_core::fail(jyr_core::CoreError::cancelled());
  std::thread caller([&] { listed = dev->list("/Docs"); });
  const bool retried = eventually([&] { return tries() >= 3; });
  start_host();
  caller.join();
  ASSERT_TRUE(retried);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 2u);
}

TEST_F(OrgRemote, TheEngineMovesFilesToAndFromTheOtherComputerAsASite) {
  start_host();
  ASSERT_TRUE(call("org_refresh").ok);
  const std::string profile = "device:" + b_device_;
  auto connected = call("connect", {{"profileId", profile}, {"secret", nullptr}, {"remember", false}});
  ASSERT_TRUE(connected.ok) << connected.text;
  ASSERT_TRUE(state_->engine->start());
  std::vector<std::uint8_t> data((3u << 20) + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  const auto local = (dir_ / "up.bin").string();
  jyr_test::write_file(local, std::string(data.begin(), data.end()));
  auto item = [&](const char* direction, const std::string& local_path, const char* remote) {
    return Json{{"profile_id", profile}, {"direction", direction}, {"local_path", local_path},
                {"remote_path", remote},  {"is_dir", false},       {"size", data.size()}};
  };
  auto finished = [&](const std::string& id) -> std::optional<jyr_core::engine::TransferJob> {
    std::optional<jyr_core::engine::TransferJob> done;
    eventually([&] {
      const auto jobs = jyr_core::engine::list_jobs(*state_->store).value();
      for (const auto& j : jobs)
        if (j.id == id && (j.state == jyr_core::engine::JobState::Completed || j.state == jyr_core::engine::JobState::Failed))
          done = j;
      return done.has_value();
    });
    return done;
  };
  auto up = call("queue_add", {{"items", Json::array({item("upload", local, "/Docs/up.bin")})}});
  ASSERT_TRUE(up.ok) << up.text;
  auto job = finished(up.value[0]["id"]);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, jyr_core::engine::JobState::Completed) << job->error.value_or("");
  EXPECT_EQ(jyr_test::read_file(dir_ / "docs" / "up.bin"), std::string(data.begin(), data.end()));
  const auto back = (dir_ / "back.bin").string();
  auto down = call("queue_add", {{"items", Json::array({item("download", back, "/Docs/up.bin")})}});
  ASSERT_TRUE(down.ok) << down.text;
  job = finished(down.value[0]["id"]);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, jyr_core::engine::JobState::Completed) << job->error.value_or("");
  EXPECT_EQ(jyr_test::read_file(back), std::string(data.begin(), data.end()));
}

TEST_F(OrgRemote, TheHostFollowsTheSettingsAndTheSignIn) {
  auto save = [&](bool enabled, std::vector<jyr_core::SharedFolder> folders) {
    auto settings = jyr_core::store::load_settings(*state_->store).value();
    settings.remote_access.enabled = enabled;
    settings.remote_access.folders = std::move(folders);
    ASSERT_TRUE(jyr_core::store::save_settings(*state_->store, settings));
    remote_host::reconcile_wakeup().notify_one();
  };
  auto status = [&] { return call("remote_access_status").value; };
  auto off = [](const char* reason) { return Json{{"state", "off"}, {"reason", reason}}; };
  std::thread loop([&] { remote_host::reconcile(app_->app, state_->org); });
  struct Join {
    std::thread& t;
    jyr_core::runtime::CancelToken stop;
    ~Join() {
      stop.cancel();
      t.join();
    }
  } join{loop, state_->org->stop};

  ASSERT_TRUE(eventually([&] { return status() == off("Remote access is off."); }));
  save(true, {});
  ASSERT_TRUE(eventually([&] { return status() == off("Choose at least one folder to share."); }));
  const std::vector<jyr_core::SharedFolder> docs = {{"Docs", (dir_ / "docs").string(), false}};
  save(true, docs);
  ASSERT_TRUE(eventually([&] { return status() == Json{{"state", "on"}, {"folders", 1}}; }));
  // Unchanged settings: no restart.
  const auto upgrades = server_->requests("GET", "/remote/host").size();
  const auto events = remote_events().size();
  save(true, docs);
  // Renaming the share restarts the host.
  save(true, {{"Papers", (dir_ / "docs").string(), false}});
  ASSERT_TRUE(eventually([&] { return server_->requests("GET", "/remote/host").size() == upgrades + 1; }));
  ASSERT_TRUE(eventually([&] { return status() == Json{{"state", "on"}, {"folders", 1}}; }));
  EXPECT_GT(remote_events().size(), events);
  EXPECT_EQ(server_->state()["hosts"][0]["hello"]["folders"][0]["name"], "Papers");
  // Turned off while signed in: one DELETE, then off.
  save(false, docs);
  ASSERT_TRUE(eventually([&] { return status() == off("Remote access is off."); }));
  EXPECT_EQ(server_->requests("DELETE", "/remote/host").size(), 1u);
  // Signed out: off with the sign-in reason, and nothing more is sent.
  save(true, docs);
  ASSERT_TRUE(eventually([&] { return status()["state"] == "on"; }));
  ASSERT_TRUE(call("org_sign_out").ok);
  ASSERT_TRUE(eventually([&] { return status() == off("Sign in to your organisation to use remote access."); }));
  EXPECT_EQ(server_->requests("DELETE", "/remote/host").size(), 1u);
}

}  // namespace
