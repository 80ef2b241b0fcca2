// Compare and sync through the commands against real servers: this computer and OpenSSH's
// SFTP, and a site-to-site sync from SFTP to S3 (s3rver over TLS), with the engine running the
// transfers to the end and a second comparison proving both sides alike.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/connector/connector.hpp"
#include "core/engine/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/local.hpp"
#include "core/store/profiles.hpp"
#include "desktop/commands/known_hosts.hpp"
#include "desktop/sync/sync_commands.hpp"
#include "desktop/org/state.hpp"
#include "desktop/platform/trash.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/sync/sync.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/trash_home.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::Json;
using jyr_core::Profile;
using namespace jyr_transfer_lib;
namespace engine = jyr_core::engine;
namespace stdfs = std::filesystem;

// The comma expression runs trash_sandbox() while this constant is initialised and then yields
// true, so the sandbox is in place before SetUp asks for system_trash(). SetUp asserts the value.
const bool kTrashHome = (jyr_test::trash_sandbox(), true);

// Builds a whole application state in this process, with the real engine and the sync commands
// registered on it. The tests drive compare and sync through the commands, while sftp_ and s3fs_
// are direct connections used to lay out files beforehand and to read the result afterwards.
class SyncPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kTrashHome);
    auto sshd = jyr_test::peer_env("sshd");
    ASSERT_TRUE(sshd) << sshd.error();
    sshd_ = *sshd;
    auto s3 = jyr_test::peer_env("s3rver");
    ASSERT_TRUE(s3) << s3.error();
    s3_ = *s3;
    ::setenv("SSL_CERT_FILE", s3_.at("S3RVER_CA_FILE").c_str(), 1);

    // A new store in the test's own temporary directory starts without jobs, and wait_transfers
    // depends on that: it lists what the store holds and expects each job to be completed.
    auto opened = jyr_core::store::Store::open(dir_.path() / "db");
    ASSERT_TRUE(opened) << opened.error().display();
    state_ = std::make_shared<AppState>();
    state_->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
    state_->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
    state_->org = std::make_shared<org::OrgState>();
    // The context shares the store and the secrets with the state, so the profiles and passwords
    // that save() puts there are the ones the engine's SiteConnector works from.
    state_->connector = std::make_shared<jyr_core::connector::ConnectorContext>(
        jyr_core::connector::ConnectorContext{state_->store, state_->secrets, nullptr, nullptr});
    state_->sessions = std::make_shared<SessionRegistry>();
    state_->trash = platform::system_trash();
    state_->engine = engine::Engine::create(std::make_shared<jyr_core::engine::SiteConnector>(state_->connector),
                                            state_->store, std::make_shared<jyr_core::fs::LocalFs>());
    ASSERT_TRUE(state_->engine->start());
    app_ = std::make_unique<jyr_test::TestApp>(state_);
    commands::register_sync_commands(app_->app);

    Profile sftp;
    sftp.id = "sftp";
    sftp.name = "SFTP";
    sftp.protocol = jyr_core::Protocol::Sftp;
    sftp.host = "127.0.0.1";
    sftp.port = static_cast<std::uint16_t>(std::stoi(sshd_.at("SSHD_PORT")));
    sftp.username = sshd_.at("SSHD_USER");
    sftp.auth = jyr_core::auth_mode::Password{};
    // save() files the password under the profile's id, so the id has to be set before this call.
    save(sftp, sshd_.at("SSHD_PASSWORD"));
    Profile s3p;
    s3p.id = "s3";
    s3p.name = "S3";
    s3p.protocol = jyr_core::Protocol::S3;
    s3p.host = s3_.at("S3RVER_HOST");
    s3p.port = static_cast<std::uint16_t>(std::stoi(s3_.at("S3RVER_PORT")));
    s3p.username = s3_.at("S3RVER_ACCESS_KEY");
    s3p.auth = jyr_core::auth_mode::Password{};
    save(s3p, s3_.at("S3RVER_SECRET_KEY"));
    // This needs the SFTP profile saved above, because it connects through it, and it has to come
    // before open("sftp") below, which would otherwise stop at the unknown host key.
    trust_sftp_host();

    // A folder of this test's own on each server, made through the servers' own protocols.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // S3 bucket names may not hold capitals, and the test names are full of them. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The process id keeps two runs against the same server out of each other's folder.
    remote_ = sshd_.at("SSHD_ROOT") + "/sync-" + name + "-" + std::to_string(::getpid());
    // Bucket names may have at most 63 characters; "sync-" and 30 more make 35. Two tests whose
    // names agree in their first 30 characters would share a bucket. There is no process id here,
    // so a bucket left by an earlier run has the same name and is removed before mkdir.
    bucket_ = "/sync-" + name.substr(0, 30);
    sftp_ = open("sftp");
    s3fs_ = open("s3");
    ASSERT_TRUE(sftp_ && s3fs_);
    (void)sftp_->remove_all(remote_);
    ASSERT_TRUE(sftp_->ensure_dir(remote_));
    (void)s3fs_->remove_all(bucket_);
    ASSERT_TRUE(s3fs_->mkdir(bucket_));
    stdfs::create_directories(local(""));
  }

  // GoogleTest calls TearDown even when an assertion in SetUp failed, so the handles, the state
  // and the engine may still be null here and each is checked first.
  void TearDown() override {
    if (sftp_) {
      (void)sftp_->remove_all(remote_);
      (void)sftp_->close();
    }
    if (s3fs_) {
      (void)s3fs_->remove_all(bucket_);
      (void)s3fs_->close();
    }
    if (state_ && state_->engine) {
      // Workers are told to stop and then given up to 30 seconds to end, so that they do not go on
      // using the store and the temporary directory while the fixture's members are destroyed.
      state_->engine->shutdown();
      state_->engine->wait_workers_ended(30s);
    }
  }

  // Stores the profile on disk and its password only in the session part of the in-memory secrets.
  // A failed assertion leaves this helper but not its caller, so SetUp goes on and meets the
  // failure again when it opens the site.
  void save(const Profile& p, const std::string& secret) {
    auto saved = jyr_core::store::save_profile(*state_->store, p, 1);
    ASSERT_TRUE(saved) << saved.error().display();
    state_->secrets->session_set(jyr_core::secret_keys::profile(p.id), secret);
  }

  // The first connect meets an unknown host key; it is trusted as the page does.
  void trust_sftp_host() {
    // An open that succeeds means the key is known already and there is nothing to do. Of the
    // errors, only HostKeyUnknown is expected; another one fails the test with its own text.
    auto first = sync::open_endpoint(*state_, jyr_core::Endpoint{"sftp", "/"});
    if (first) {
      (void)(*first)->close();
      return;
    }
    const auto& e = first.error();
    ASSERT_TRUE(e.is(jyr_core::CoreError::Kind::HostKeyUnknown)) << e.display();
    // Algorithm and fingerprint come out of the error itself, so the key trusted is the one the
    // server has just shown. Host and port must be those of the saved profile, since the key is
    // filed under them.
    auto trusted = commands::trust_host_key(*state_, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(sshd_.at("SSHD_PORT"))),
                                            e.algorithm(), e.fingerprint());
    ASSERT_TRUE(trusted) << trusted.error().display();
  }

  // Opens a saved profile at its root. ASSERT macros work only in functions returning void, so a
  // failure is recorded with EXPECT and null is returned; SetUp checks for that before using the
  // handle.
  std::shared_ptr<jyr_core::fs::FileSystem> open(const std::string& id) {
    auto fs = sync::open_endpoint(*state_, jyr_core::Endpoint{id, "/"});
    EXPECT_TRUE(fs) << fs.error().display();
    return fs ? *fs : nullptr;
  }

  // Writes a file straight to a server, making its parent folder first. The reader views the bytes
  // of `content` without copying them, which works because the string outlives the upload call.
  void put(jyr_core::fs::FileSystem& fs, const std::string& path, const std::string& content) {
    ASSERT_TRUE(fs.ensure_dir(fs.parent(path)));
    jyr_core::fs::SpanReader r(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    auto up = fs.upload(path, 0, r, {});
    ASSERT_TRUE(up) << path << ": " << up.error().display();
  }

  // A failed download returns the error text in angle brackets instead of an empty string, so that
  // the comparison in the test fails and shows the reason.
  std::string get(jyr_core::fs::FileSystem& fs, const std::string& path) {
    jyr_core::fs::BytesWriter sink;
    auto n = fs.download(path, 0, sink, {});
    if (!n) return "<" + n.error().display() + ">";
    return std::string(sink.bytes().begin(), sink.bytes().end());
  }

  // local("sub/b.txt") is disk/sub/b.txt below the temporary directory, and local("") is disk/
  // itself. The folder lies beside "db", so a comparison of it does not meet the store's files.
  std::string local(const std::string& rel) const { return (dir_.path() / "disk" / rel).string(); }

  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    return jyr_test::call_command(app_->app, name, std::move(args));
  }

  // Without an id the profile_id is sent as an explicit null, which is how an endpoint names this
  // computer.
  static Json endpoint(std::optional<std::string> id, const std::string& path) {
    return Json{{"profile_id", id ? Json(*id) : Json(nullptr)}, {"path", path}};
  }

  // The wide time tolerance lets files written moments apart on two machines count as the same
  // under "size_time", so in these tests the size decides: "bravo" has 5 bytes and "bravo, but
  // longer" has 17, hence "different". Pass "checksum" to have the contents compared instead.
  Json compare(Json left, Json right, const std::string& mode, bool delete_extra,
               const std::string& by = "size_time") {
    auto r = call("compare_folders", {{"left", left},
                                      {"right", right},
                                      {"options", {{"compare_by", by}, {"tolerance_secs", 61}, {"include_hidden", false},
                                                   {"exclude", Json::array({"*.jyrpart"})}}},
                                      {"mode", mode},
                                      {"deleteExtra", delete_extra}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }

  // The rows that a sync would carry out, then the sync itself.
  Json sync_rows(Json left, Json right, const Json& rows) {
    // The rows go back just as the comparison returned them, action included, so the sync carries
    // out what the comparison decided. Skipped rows are left out and do not appear in the counts
    // of the answer.
    Json items = Json::array();
    for (const auto& row : rows)
      if (row["action"] != "skip") items.push_back(row);
    // The answer counts what was queued and deleted; the transfers themselves still have to run,
    // so wait_transfers must follow before contents are read.
    auto r = call("sync_folders", {{"left", left}, {"right", right}, {"items", items}});
    EXPECT_TRUE(r.ok) << r.text;
    return r.value;
  }

  // Waits until the engine has run every queued transfer, then checks that all of them completed.
  void wait_transfers() {
    // At most 600 rounds of 100 ms, one minute in all. An error from is_idle counts as not idle.
    // Running out of time is not reported here; a job left unfinished fails the state check below.
    for (int i = 0; i < 600; ++i) {
      auto idle = state_->engine->is_idle();
      if (idle && *idle) break;
      std::this_thread::sleep_for(100ms);
    }
    auto jobs = engine::list_jobs(*state_->store);
    ASSERT_TRUE(jobs) << jobs.error().display();
    for (const auto& job : *jobs)
      EXPECT_EQ(job.state, engine::JobState::Completed)
          << job.local_path << " " << job.remote_path << " " << job.error.value_or("");
  }

  // Reduces each row to "path status", for example "sub/b.txt different", keeping the order of the
  // rows so that ElementsAre also checks the sorting. The action is not part of it.
  static std::vector<std::string> summary(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["rel_path"].get<std::string>() + " " + r["status"].get<std::string>());
    return out;
  }

  std::map<std::string, std::string> sshd_, s3_;
  // Members are destroyed in reverse order, so the directory declared here outlives the state and
  // the application that keep their store in it.
  jyr_test::TempDir dir_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<jyr_test::TestApp> app_;
  std::shared_ptr<jyr_core::fs::FileSystem> sftp_, s3fs_;
  std::string remote_, bucket_;
};

TEST_F(SyncPeers, AMirrorFromThisComputerToSftpMakesTheServerFolderAlike) {
  jyr_test::write_file(local("a.txt"), "alpha");
  jyr_test::write_file(local("same.txt"), "same");
  jyr_test::write_file(local("sub/b.txt"), "bravo");
  jyr_test::write_file(local("sub/deep/c.txt"), "charlie");
  put(*sftp_, remote_ + "/same.txt", "same");
  put(*sftp_, remote_ + "/old.txt", "old");
  put(*sftp_, remote_ + "/sub/b.txt", "bravo, but longer");
  const Json left = endpoint(std::nullopt, local(""));
  const Json right = endpoint("sftp", remote_);

  auto rows = compare(left, right, "left_to_right", true);
  // A folder found on one side only gets a single row: "sub/deep" stands for itself and c.txt.
  // "sub" exists on both sides, so it is "same" as a folder while its files get rows of their own.
  EXPECT_THAT(summary(rows), ::testing::ElementsAre("a.txt left_only", "old.txt right_only", "same.txt same",
                                                    "sub same", "sub/b.txt different", "sub/deep left_only"));
  auto outcome = sync_rows(left, right, rows);
  // Of the six rows, a.txt, sub/b.txt and sub/deep are queued and old.txt is deleted; same.txt and
  // sub are skipped.
  EXPECT_EQ(outcome.dump(), R"({"queued":3,"deleted":1,"errors":[]})");
  wait_transfers();

  EXPECT_EQ(get(*sftp_, remote_ + "/sub/b.txt"), "bravo");
  EXPECT_EQ(get(*sftp_, remote_ + "/sub/deep/c.txt"), "charlie");
  auto gone = sftp_->stat(remote_ + "/old.txt");
  // stat has two layers: the outer one says that the question was answered, the inner one is empty
  // when nothing is there. A lost connection therefore cannot pass for a deleted file.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Comparing by checksum looks at the contents, so a file with the right size and time but the
  // wrong bytes would still show up here.
  for (const auto& row : compare(left, right, "left_to_right", true, "checksum"))
    EXPECT_EQ(row["status"], "same") << row.dump();
}

TEST_F(SyncPeers, SftpToThisComputerDownloadsAndTheTrashTakesWhatOnlyTheTargetHad) {
  put(*sftp_, remote_ + "/report.txt", "from the server");
  put(*sftp_, remote_ + "/docs/x.txt", "x");
  jyr_test::write_file(local("stale.txt"), "stale");
  const Json left = endpoint("sftp", remote_);
  const Json right = endpoint(std::nullopt, local(""));
  auto rows = compare(left, right, "left_to_right", true);
  EXPECT_THAT(summary(rows), ::testing::ElementsAre("docs left_only", "report.txt left_only", "stale.txt right_only"));
  // Two queued items are enough for both downloads, since the docs folder brings x.txt with it;
  // stale.txt is the one deletion.
  EXPECT_EQ(sync_rows(left, right, rows).dump(), R"({"queued":2,"deleted":1,"errors":[]})");
  wait_transfers();
  EXPECT_EQ(jyr_test::read_file(local("report.txt")), "from the server");
  EXPECT_EQ(jyr_test::read_file(local("docs/x.txt")), "x");
  EXPECT_FALSE(stdfs::exists(local("stale.txt")));
}

// With "right_to_left" the server folder is the source. If a missing source were taken for an
// empty one, precious.txt would look like an extra file and be deleted.
TEST_F(SyncPeers, AMirrorWhoseSftpSourceFolderIsMissingDeletesNothingHere) {
  jyr_test::write_file(local("precious.txt"), "p");
  const Json left = endpoint(std::nullopt, local(""));
  const Json right = endpoint("sftp", remote_ + "/not-there");
  // Called directly because compare() expects success and would record a failure.
  auto refused = call("compare_folders", {{"left", left},
                                          {"right", right},
                                          {"options", Json::object()},
                                          {"mode", "right_to_left"},
                                          {"deleteExtra", true}});
  ASSERT_FALSE(refused.ok) << refused.text;
  EXPECT_EQ(refused.value["message"], "not found: folder " + remote_ + "/not-there");
  // Rows made elsewhere (or before the folder went) are refused by the sync as well.
  Json items = Json::array({Json{{"rel_path", "precious.txt"},
                                 {"status", "left_only"},
                                 {"left", {{"is_dir", false}, {"size", 1}}},
                                 {"action", "delete_left"}}});
  auto sync = call("sync_folders", {{"left", left}, {"right", right}, {"items", items}});
  ASSERT_FALSE(sync.ok);
  EXPECT_EQ(sync.value["code"], "PATH_NOT_FOUND");
  // Both error answers could be right and the file still be lost, so the file itself is checked
  // last.
  EXPECT_TRUE(stdfs::exists(local("precious.txt")));
}

// The missing folder is again the source, now on the left and with deleteExtra off: the refusal
// does not depend on deletions being asked for.
TEST_F(SyncPeers, AMissingLeftFolderOnSftpIsNotFound) {
  auto r = call("compare_folders", {{"left", endpoint("sftp", remote_ + "/nope")},
                                    {"right", endpoint(std::nullopt, local(""))},
                                    {"options", Json::object()},
                                    {"mode", "left_to_right"},
                                    {"deleteExtra", false}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PATH_NOT_FOUND");
  EXPECT_EQ(r.value["message"], "not found: folder " + remote_ + "/nope");
}

TEST_F(SyncPeers, SftpToS3CopiesSiteToSiteAndTheContentsMatch) {
  put(*sftp_, remote_ + "/index.html", "<h1>hello</h1>");
  put(*sftp_, remote_ + "/css/site.css", "body{}");
  put(*sftp_, remote_ + "/skip.jyrpart", "partial");
  // The old page has 12 bytes and the new one 14, so the size alone makes the row "different". Its
  // presence also means that the target folder exists when the folders are compared.
  put(*s3fs_, bucket_ + "/www/index.html", "<h1>old</h1>");
  const Json left = endpoint("sftp", remote_);
  const Json right = endpoint("s3", bucket_ + "/www");
  auto rows = compare(left, right, "left_to_right", false);
  // skip.jyrpart matches the exclude pattern in compare() and so gets no row at all, not even a
  // skipped one.
  EXPECT_THAT(summary(rows), ::testing::ElementsAre("css left_only", "index.html different"));
  EXPECT_EQ(sync_rows(left, right, rows).dump(), R"({"queued":2,"deleted":0,"errors":[]})");
  auto jobs = engine::list_jobs(*state_->store);
  ASSERT_TRUE(jobs);
  // A folder job can have jobs below it that carry its id as parent_id; these are passed over, and
  // only the items the sync queued itself must be site-to-site copies.
  for (const auto& job : *jobs)
    if (!job.parent_id) EXPECT_EQ(job.direction, jyr_core::TransferDirection::Copy);
  wait_transfers();
  EXPECT_EQ(get(*s3fs_, bucket_ + "/www/index.html"), "<h1>hello</h1>");
  EXPECT_EQ(get(*s3fs_, bucket_ + "/www/css/site.css"), "body{}");
  for (const auto& row : compare(left, right, "left_to_right", false, "checksum"))
    EXPECT_EQ(row["status"], "same") << row.dump();
}

}  // namespace
