// Self-update against a local HTTPS server with the test CA, and archives signed by Debian's
// minisign with keys made for the test.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/runtime/cancel.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "desktop/state.hpp"
#include "desktop/updates/updater.hpp"
#include "desktop/updates/updates.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/release_key.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

namespace {

using namespace jyr_transfer_lib::updates;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using jyr_test::TempDir;

// Gives the raw status of std::system, which is only good for comparing with 0. The command's own
// output is dropped, so a failure shows up solely through that status.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using Key = jyr_test::ReleaseKey;

// Each test starts from an installed 0.3.7 in a temporary folder and a packed 0.3.8. publish()
// puts the archive and its manifest on the local server, config() points an Updater at both, and
// installed_new() and untouched() tell from the files on disk which version is in place.
class Updater_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests call SetUp again for a second round, so whatever an earlier round installed,
    // downloaded or packed has to go first.
    fs::remove_all(dir / "opt");
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "release");
    auto ca = jyr_test::peer_env("ca");
    ASSERT_TRUE(ca) << ca.error();
    // OpenSSL takes its default CA file from this variable. Without it the client would not accept
    // the test server's certificate.
    setenv("SSL_CERT_FILE", ca->at("CA_FILE").c_str(), 1);
    auto s = jyr_test::HttpsServer::start(ca->at("SERVER_CERT"), ca->at("SERVER_KEY"));
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
    // The installation that gets updated, and the release archive of the next version.
    install = dir / "opt" / "jyr-transfer";
    // install() refuses to replace a folder that lacks this marker, so both the old installation
    // and the new release carry it.
    jyr_test::write_file(install / ".jyr-install", "");
    jyr_test::write_file(install / "bin" / "jyr-transfer", "#!/bin/sh\necho 0.3.7\n");
    // Exists only in the old version, as share/VERSION exists only in the new one; the two files
    // tell the versions apart after a swap.
    jyr_test::write_file(install / "old-only.txt", "left from 0.3.7");
    fs::path release = dir / "release";
    jyr_test::write_file(release / ".jyr-install", "");
    jyr_test::write_file(release / "bin" / "jyr-transfer", "#!/bin/sh\necho 0.3.8\n");
    jyr_test::write_file(release / "share" / "VERSION", "0.3.8");
    // Enough bytes that the download comes in many chunks and can be cut short.
    std::string payload(256 * 1024, '\0');
    // Random bytes hardly compress, so the archive stays at about 256 KiB. Zeros would shrink to
    // almost nothing and arrive in one piece.
    randombytes_buf(payload.data(), payload.size());
    jyr_test::write_file(release / "share" / "payload.bin", payload);
    archive = dir / "jyr-transfer-0.3.8.tar.gz";
    // "-C release ." packs the content of the folder and not the folder itself, so bin and share
    // lie at the top of the archive.
    ASSERT_EQ(sh("tar -czf " + archive.string() + " -C " + release.string() + " ."), 0);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Asks the running server for its address, so it can be called only after SetUp has started one.
  // SetUp starts a new server each time, and a config made before that would point at the old one.
  UpdateConfig config() const {
    UpdateConfig c;
    c.endpoint = server->url("/updates/latest.json");
    c.public_key = key.embedded();
    c.install_dir = install;
    c.work_dir = dir / "data" / "updates";
    c.current_version = "0.3.7";
    return c;
  }
  // Publishes the archive (its bytes as served) with a signature text.
  void publish(const std::string& signature, jyr_test::HttpsServer::Route archive_route = {}) {
    // An empty body stands for the real archive. A test can therefore change only how it is sent,
    // for example without a length, or pass altered bytes of its own.
    if (archive_route.body.empty()) archive_route.body = jyr_test::read_file(archive);
    server->set("/dl/jyr-transfer-0.3.8.tar.gz", archive_route);
    Json m = {{"version", "0.3.8"},
              {"notes", "Faster listings."},
              {"platforms",
               {{"linux-x86_64", {{"url", server->url("/dl/jyr-transfer-0.3.8.tar.gz")}, {"signature", signature}}}}}};
    server->set("/updates/latest.json", {m.dump(), 200, "application/json"});
  }
  bool installed_new() const { return fs::exists(install / "share" / "VERSION"); }
  // All three conditions are needed: a folder with the new files copied over the old would keep
  // old-only.txt, and one with just the program replaced would have no share folder.
  bool untouched() const {
    return fs::exists(install / "old-only.txt") && !fs::exists(install / "share") &&
           jyr_test::read_file(install / "bin" / "jyr-transfer").find("0.3.7") != std::string::npos;
  }

  // Members are initialized in the order of declaration and key writes into dir, so dir has to
  // stay above it.
  TempDir dir{"jyr-update"};
  Key key{dir.path(), "maker"};
  fs::path install, archive;
  std::unique_ptr<jyr_test::HttpsServer> server;
  jyr_core::runtime::CancelToken token;
};

TEST_F(Updater_, ASignedArchiveIsDownloadedCheckedAndSwappedIntoTheInstallFolder) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "plain signature" : "prehashed signature");
    // The second round needs a fresh 0.3.7, since the first has replaced it. In the first round
    // this merely repeats the setup that GoogleTest has already done.
    SetUp();
    publish(key.sign(archive, legacy));
    auto u = Updater::build(config());
    ASSERT_TRUE(u) << u.error().display();
    // The result has two layers: the outer one is false when the check failed, the inner one is
    // empty when it succeeded but found nothing newer. Both are tested before the release is used.
    auto found = u->check(token);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "0.3.8");
    EXPECT_EQ((*found)->notes, "Faster listings.");
    std::uint64_t seen = 0;
    std::optional<std::uint64_t> total;
    // The callback receives the size of each chunk and not a running sum, so the sizes are added
    // up here and must reach the size of the archive.
    auto got = u->download(**found, [&](std::size_t n, std::optional<std::uint64_t> t) { seen += n, total = t; }, token);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(seen, fs::file_size(archive));
    EXPECT_EQ(total, fs::file_size(archive));
    auto r = u->install(*got);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(installed_new());
    EXPECT_FALSE(fs::exists(install / "old-only.txt"));  // the old folder as a whole is gone
    // The install folder must be alone in its parent afterwards; a new folder not yet moved in or
    // an old one set aside would be found here.
    for (const auto& e : fs::directory_iterator(install.parent_path()))
      EXPECT_EQ(e.path().filename(), "jyr-transfer") << "left behind: " << e.path();
  }
}

TEST_F(Updater_, ASignatureByAnotherKeyIsRefusedAndNothingIsInstalled) {
  Key other{dir.path(), "other"};
  publish(other.sign(archive));
  auto u = Updater::build(config());
  auto found = u->check(token);
  ASSERT_TRUE(found && *found);
  auto got = u->download(**found, {}, token);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("signed with another key"), std::string::npos) << got.error().display();
  EXPECT_TRUE(untouched());
  // is_empty throws for a folder that does not exist, so this checks both that the work folder was
  // made and that the refused archive is gone from it.
  EXPECT_TRUE(fs::is_empty(dir / "data" / "updates"));
}

TEST_F(Updater_, AnArchiveChangedAfterSigningFailsTheSignature) {
  std::string sig = key.sign(archive);
  std::string bytes = jyr_test::read_file(archive);
  // Flipping one bit keeps the size the same, so a length check cannot notice the change. The key
  // id in the signature still matches, which is why the expected error differs from the one for
  // another key.
  bytes[bytes.size() / 2] ^= 0x01;
  publish(sig, {bytes});
  auto u = Updater::build(config());
  auto got = u->download(**u->check(token), {}, token);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("does not match the downloaded archive"), std::string::npos);
  EXPECT_TRUE(untouched());
}

TEST_F(Updater_, AnUnsignedReleaseIsRefusedBeforeItsDownload) {
  publish("");
  auto u = Updater::build(config());
  auto got = u->download(**u->check(token), {}, token);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().display().find("not a minisign signature"), std::string::npos);
  // The check itself succeeds with an empty signature; the count of zero shows that the signature
  // text is parsed before the archive is requested.
  EXPECT_EQ(server->requests("/dl/jyr-transfer-0.3.8.tar.gz"), 0);
}

TEST_F(Updater_, ADownloadWithoutALengthHasAnUnknownTotalAndStillInstalls) {
  publish(key.sign(archive), {.send_length = false});
  auto u = Updater::build(config());
  int calls = 0;
  auto got = u->download(**u->check(token), [&](std::size_t, std::optional<std::uint64_t> t) {
    ++calls;
    EXPECT_FALSE(t);
  }, token);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_GT(calls, 0);
  ASSERT_TRUE(u->install(*got));
  EXPECT_TRUE(installed_new());
}

TEST_F(Updater_, ADownloadCutShortFailsAndLeavesNoArchive) {
  // With an announced length the missing bytes can be counted; without one there is no number to
  // compare with, and the download must fail all the same.
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "with a length" : "without a length");
    SetUp();
    publish(key.sign(archive), {.send_length = with_length, .cut_after = 1000});
    auto u = Updater::build(config());
    auto got = u->download(**u->check(token), {}, token);
    ASSERT_FALSE(got);
    EXPECT_TRUE(untouched());
    EXPECT_TRUE(fs::is_empty(dir / "data" / "updates"));
  }
}

TEST_F(Updater_, OnlyHttpsAddressesAndMinisignKeysMakeAnUpdater) {
  auto c = config();
  c.endpoint = "http://localhost/updates/latest.json";
  auto u = Updater::build(c);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().display().find("updates come only over https"), std::string::npos);
  // Starts from a good config again, so that the http address above cannot be the reason for the
  // second refusal.
  c = config();
  // Valid base64 with a comment line and a second line, so the refusal has to come from reading
  // the key and not from the decoding.
  c.public_key = jyr_test::base64("untrusted comment: x\nnot a key\n");
  EXPECT_FALSE(Updater::build(c));
}

TEST_F(Updater_, AFolderWithoutTheInstallationMarkerIsNeverReplaced) {
  // The marker is looked at only by install(): the download below still succeeds, and the refusal
  // comes at the last step.
  fs::remove(install / ".jyr-install");
  publish(key.sign(archive));
  auto u = Updater::build(config());
  auto got = u->download(**u->check(token), {}, token);
  ASSERT_TRUE(got);
  auto r = u->install(*got);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("is not an installation"), std::string::npos);
  EXPECT_TRUE(untouched());
}

TEST_F(Updater_, TheSameOrAnOlderVersionIsNoUpdate) {
  // There is no entry for any platform, yet the check must succeed: a version that is not newer
  // needs no download to offer.
  Json m = {{"version", "0.3.7"}, {"platforms", Json::object()}};
  server->set("/updates/latest.json", {m.dump(), 200, "application/json"});
  auto found = Updater::build(config())->check(token);
  ASSERT_TRUE(found) << found.error().display();
  EXPECT_FALSE(*found);
}

TEST(UpdateVersions, NewerIsByNumberAndAPreReleaseComesFirst) {
  struct Case {
    const char* candidate;
    const char* current;
    // Empty when the candidate cannot be read as a version, which is kept apart from a plain "not
    // newer".
    std::optional<bool> newer;
  };
  // "0.3.10" against "0.3.9" separates the two ways of comparing: as text '1' sorts before '9', as
  // numbers 10 is above 9. "0.4" has only two parts and still wins over "0.3.7", because 4 against
  // 3 decides. With equal numbers the pre-release is the older one.
  const Case cases[] = {{"0.3.8", "0.3.7", true},   {"0.3.7", "0.3.7", false},        {"0.3.10", "0.3.9", true},
                        {"0.4", "0.3.7", true},     {"0.3.6", "0.3.7", false},        {"0.3.8-beta.1", "0.3.7", true},
                        {"0.3.7", "0.3.7-rc.1", true}, {"0.3.7-rc.1", "0.3.7", false}, {"x.y", "0.3.7", std::nullopt},
                        {"", "0.3.7", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(is_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

// The status machine of the Part, through the application's managed state.
class UpdateStatus_ : public Updater_ {
 protected:
  void SetUp() override {
    Updater_::SetUp();
    // Keeps the status events in the order they were emitted, so tests can look at the first, the
    // last and those in between. Other events are passed over.
    app.host.set_sink([this](std::string_view event, const Json& payload) {
      if (event == "update-status") events.push_back(payload);
    });
  }
  // Registers the update state with the application and also hands it to the test, which can then
  // change timings, the running flag or the pending update on the same object the code under test
  // uses.
  std::shared_ptr<desktop::Updates> manage(UpdateConfig c) {
    auto u = std::make_shared<desktop::Updates>(std::move(c));
    app.app.managed().manage(u);
    return u;
  }
  jyr_test::TestApp app;
  std::vector<Json> events;
};

TEST_F(UpdateStatus_, ACheckInstallsTheNewVersionAndLaterChecksAskNothing) {
  publish(key.sign(archive));
  manage(config());
  Json s = check_and_download_update(app.app);
  EXPECT_EQ(s, (Json{{"state", "installed"}, {"version", "0.3.8"}, {"notes", "Faster listings."}}));
  // The number of progress events depends on timing, so only the first and last are fixed:
  // "checking" at the start, and at the end the same status that the call returns.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front(), (Json{{"state", "checking"}}));
  EXPECT_EQ(events.back(), s);
  EXPECT_TRUE(installed_new());
  int asked = server->requests("/updates/latest.json");
  // Once a version is installed the same status comes back and the request count stays where it
  // was.
  EXPECT_EQ(check_and_download_update(app.app), s);  // waits for the restart
  EXPECT_EQ(server->requests("/updates/latest.json"), asked);
}

TEST_F(UpdateStatus_, AnInvalidAddressFailsWithTheParsersText) {
  auto c = config();
  c.endpoint = "https://exa mple.invalid:99999/updates/latest.json";
  manage(c);
  Json s = check_and_download_update(app.app);
  EXPECT_EQ(s["state"], "failed");
  // rfind with position 0 tests for a prefix; the parser's own words follow it and are left open.
  EXPECT_EQ(s["message"].get<std::string>().rfind("the update address is not a valid URL: ", 0), 0u) << s;
  EXPECT_TRUE(s["checked_at"].is_number_integer());
  EXPECT_EQ(events.back(), s);
}

TEST_F(UpdateStatus_, ABadSignatureEndsInFailedAndNothingIsPending) {
  Key other{dir.path(), "other"};
  publish(other.sign(archive));
  auto u = manage(config());
  Json s = check_and_download_update(app.app);
  EXPECT_EQ(s["state"], "failed");
  EXPECT_NE(s["message"].get<std::string>().find("signed with another key"), std::string::npos);
  // False means there was nothing to install, so the refused archive was not kept for a later
  // attempt at exit.
  EXPECT_FALSE(install_pending(app.app, false));
  EXPECT_TRUE(untouched());
}

TEST_F(UpdateStatus_, AnUpdateThatCannotBeInstalledSaysSo) {
  // Without the marker the download passes and the install fails, which is the one path that leads
  // to this message.
  fs::remove(install / ".jyr-install");
  publish(key.sign(archive));
  manage(config());
  Json s = check_and_download_update(app.app);
  EXPECT_EQ(s["message"], "JYR Transfer 0.3.8 was downloaded but could not be installed; see the log");
}

TEST_F(UpdateStatus_, ADownloadWithoutALengthReportsANullTotal) {
  // Progress steps come only after half a second; a step of zero reports every chunk.
  publish(key.sign(archive), {.send_length = false});
  auto u = manage(config());
  // Minus one nanosecond is below any elapsed time, even the zero between two chunks that arrive
  // within one clock tick.
  u->timings.progress_step = std::chrono::nanoseconds(-1);
  Json s = check_and_download_update(app.app);
  EXPECT_EQ(s["state"], "installed");
  // Without this flag the loop would also pass if no "downloading" event had been sent at all.
  bool saw = false;
  for (const auto& e : events) {
    if (e["state"] != "downloading") continue;
    saw = true;
    EXPECT_EQ(e["version"], "0.3.8");
    EXPECT_TRUE(e["total"].is_null());
  }
  EXPECT_TRUE(saw);
}

}  // namespace

namespace {

TEST_F(UpdateStatus_, RestartWithoutAnUpdateIsRefusedWithAPlainTextAndTheLoopGoesOn) {
  manage(config());
  app.app.set_state(std::make_shared<jyr_transfer_lib::AppState>());
  jyr_transfer_lib::updates::register_update_commands(app.app);
  auto status = jyr_test::call_command(app.app, "update_status");
  EXPECT_TRUE(status.ok) << status.text;
  // No check has run yet, and the status before the first one is "off".
  EXPECT_EQ(status.value, (Json{{"state", "off"}}));
  auto restart = jyr_test::call_command(app.app, "update_restart");
  EXPECT_FALSE(restart.ok);
  // The error value is a bare string and not an object with a state, so it can be shown as it is.
  EXPECT_EQ(restart.value, "No update is ready to install.");
}

TEST_F(Updater_, AnArchiveWithANameOutsideTheFolderIsNotUnpacked) {
  // A signed archive still may not write outside the new folder.
  fs::path evil = dir / "evil.tar.gz";
  // Built with Python because GNU tar strips a leading "../" from member names by default, while
  // tarfile writes the name as given.
  ASSERT_EQ(sh("python3 -c \"import tarfile,io; t=tarfile.open('" + evil.string() +
               "','w:gz'); d=b'x'; i=tarfile.TarInfo('../escaped.txt'); i.size=1; t.addfile(i, io.BytesIO(d)); "
               "t.close()\""),
            0);
  // publish() serves whatever archive points to, so it is redirected to the file that gets signed.
  // The signature is then genuine and the download succeeds, which leaves the refusal to the
  // unpacking in install().
  archive = evil;
  publish(key.sign(evil));
  auto u = Updater::build(config());
  auto got = u->download(**u->check(token), {}, token);
  ASSERT_TRUE(got) << got.error().display();
  auto r = u->install(*got);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("unsafe name ../escaped.txt"), std::string::npos) << r.error().display();
  // One level above the install folder is where "../escaped.txt" would land if it were unpacked
  // there or in a folder beside it.
  EXPECT_FALSE(fs::exists(install.parent_path() / "escaped.txt"));
  EXPECT_TRUE(untouched());
}

}  // namespace

namespace {

TEST_F(UpdateStatus_, ACheckWhileAnotherRunsAnswersTheCurrentStatusWithoutARequest) {
  publish(key.sign(archive));
  auto u = manage(config());
  // Status and flag are set by hand to imitate a check in progress, which avoids a second thread
  // and its timing. The call must return this status unchanged.
  set_status(app.app, Json{{"state", "checking"}});
  u->check_running = true;  // another check holds the permit
  EXPECT_EQ(check_and_download_update(app.app), (Json{{"state", "checking"}}));
  EXPECT_EQ(server->requests("/updates/latest.json"), 0);
  u->check_running = false;
}

TEST_F(UpdateStatus_, WithAutomaticUpdatesOffTheLoopOnlySaysOffButACheckNowStillChecks) {
  auto opened = jyr_core::store::Store::open(dir / "db");
  ASSERT_TRUE(opened) << opened.error().display();
  auto state = std::make_shared<jyr_transfer_lib::AppState>();
  state->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  jyr_core::Settings settings;
  settings.auto_update = false;
  // The setting has to be in the store before the loop starts, as the loop must find automatic
  // updates off the first time round.
  ASSERT_TRUE(jyr_core::store::save_settings(*state->store, settings));
  app.app.set_state(state);
  publish(key.sign(archive));
  // Built directly and not through manage(), because this test passes its own Timings.
  auto u = std::make_shared<desktop::Updates>(config(), Timings{std::chrono::milliseconds(0),
                                                                 std::chrono::hours(1), std::chrono::milliseconds(500)});
  app.app.managed().manage(u);
  std::mutex mu;
  std::condition_variable cv;
  bool off = false;
  // Replaces the fixture's sink, which has no lock: here the loop reports while the test thread
  // waits, so events and the flag are changed under the mutex.
  app.host.set_sink([&](std::string_view event, const Json& payload) {
    std::lock_guard lk(mu);
    if (event == "update-status") events.push_back(payload);
    if (payload == Json{{"state", "off"}}) off = true;
    cv.notify_all();
  });
  start_check_loop(app.app);
  {
    std::unique_lock lk(mu);
    // The predicate also covers an "off" sent before the wait begins, which a bare wait would
    // miss. The 30 seconds are only an upper limit for a slow machine.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return off; }));
  }
  // Stops the loop before the count below, so that the single request at the end can be put down
  // to the command alone.
  u->stop.cancel();
  EXPECT_EQ(server->requests("/updates/latest.json"), 0);
  jyr_transfer_lib::updates::register_update_commands(app.app);
  auto now = jyr_test::call_command(app.app, "update_check_now");
  EXPECT_TRUE(now.ok) << now.text;
  EXPECT_EQ(now.value["state"], "installed");
  // Exactly one request: the command checks although the setting is off, and the loop has added
  // none.
  EXPECT_EQ(server->requests("/updates/latest.json"), 1);
}

}  // namespace

namespace {

// Installing at exit (or for a restart) stops the transfers first; with nothing pending, or for
// the install that follows a download while the program runs, the engine keeps going.
TEST_F(UpdateStatus_, AnInstallAtExitStopsTheEngineFirst) {
  auto opened = jyr_core::store::Store::open(dir / "db");
  ASSERT_TRUE(opened) << opened.error().display();
  auto state = std::make_shared<jyr_transfer_lib::AppState>();
  state->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  // A real engine is started here so that its shutdown token can show whether install_pending
  // stopped it.
  state->engine = jyr_core::engine::Engine::create(std::make_shared<jyr_test::LocalSiteConnector>(), state->store,
                                                   std::make_shared<jyr_core::fs::LocalFs>());
  ASSERT_TRUE(state->engine->start());
  app.app.set_state(state);
  publish(key.sign(archive));
  auto u = manage(config());

  // The flag asks for the engine to be stopped, but with nothing to install the call returns false
  // and leaves transfers running.
  EXPECT_FALSE(install_pending(app.app, true));  // nothing pending
  EXPECT_FALSE(state->engine->shutdown_token().is_cancelled());

  // The steps are done by hand because check_and_download_update installs right after the download
  // and would leave nothing pending for the exit.
  auto updater = Updater::build(config());
  ASSERT_TRUE(updater) << updater.error().display();
  auto info = updater->check(token);
  ASSERT_TRUE(info && *info);
  auto got = updater->download(**info, {}, token);
  ASSERT_TRUE(got) << got.error().display();
  {
    // pending is shared state and is written under pending_mu. The braces release the lock before
    // install_pending, which works on the same field, is called.
    std::lock_guard lk(u->pending_mu);
    u->pending = std::move(*got);
  }
  EXPECT_TRUE(install_pending(app.app, true));
  EXPECT_TRUE(state->engine->shutdown_token().is_cancelled());
  EXPECT_TRUE(installed_new());
}

}  // namespace
