// An organisation's SFTP site used for real: the login comes from the organisation test server,
// the transfer goes to the OpenSSH peer, and the access level decides what the user may do.

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/connector/known_hosts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/job.hpp"
#include "tests/support/org_app.hpp"
#include "tests/support/peers.hpp"

using jyr_core::Json;
using jyr_core::engine::JobState;

namespace {

// Joins the two servers: the organisation test server hands out sites whose host, port and login
// belong to the sshd peer, and the app's own engine moves the files.
class OrgSftp : public jyr_test::OrgAppTest {
 protected:
  void SetUp() override {
    OrgAppTest::SetUp();
    auto env = jyr_test::peer_env("sshd");
    // A fatal failure in SetUp() skips the test body, so without the peer's settings the test
    // fails here with the reason.
    ASSERT_TRUE(env) << env.error();
    env_ = *env;
    const int port = std::stoi(env_.at("SSHD_PORT"));
    auto site = [&](const char* id, const char* level) {
      // username and login differ on purpose: the account that can log in is under login, so a
      // finished transfer shows which of the two was used.
      return Json{{"id", id},           {"name", std::string("Site ") + id},
                  {"protocol", "sftp"}, {"host", "127.0.0.1"},
                  {"port", port},       {"username", "shown-name"},
                  {"login", env_.at("SSHD_USER")}, {"secret", env_.at("SSHD_PASSWORD")},
                  {"level", level}};
    };
    server_->world({{"sites", {site("up", "upload"), site("ro", "read")}}});
    use_server();
    sign_in();
    // The host key is stored as trusted before the first connection, because no step of these
    // tests answers a question about an unknown key.
    ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "127.0.0.1", static_cast<std::uint16_t>(port),
                                                    "ssh-ed25519", env_.at("SSHD_HOSTKEY_ED25519"), 0));
    // The process id and the test name keep parallel runs and the tests of this fixture from
    // sharing a file on the peer.
    remote_ = env_.at("SSHD_ROOT") + "/org-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  }
  void TearDown() override {
    // The result is ignored: there may be no file, for instance when the test did not upload one.
    std::remove(remote_.c_str());
    OrgAppTest::TearDown();
  }

  // Each item uses the same remote path, so a download through one site reads what an upload
  // through the other has written.
  Json item(const char* profile, const char* direction, const std::string& local) {
    return {{"profile_id", profile}, {"direction", direction}, {"local_path", local},
            {"remote_path", remote_},  {"is_dir", false},        {"size", 12}};
  }

  // Waits (at most 60 s) until the job has finished.
  std::optional<jyr_core::engine::TransferJob> finished(const std::string& id) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      // Read from the store in each round. A failed read is not an error here; it is tried again
      // until the time is up.
      auto jobs = jyr_core::engine::list_jobs(*state_->store);
      if (jobs) {
        for (const auto& j : *jobs) {
          // Failed and cancelled jobs count as finished too, so a broken transfer ends the wait at
          // once and the caller can show its error.
          if (j.id == id && (j.state == JobState::Completed || j.state == JobState::Failed || j.state == JobState::Cancelled))
            return j;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::map<std::string, std::string> env_;
  std::string remote_;
};

TEST_F(OrgSftp, AnUploadGoesToTheServerWithTheLoginTheOrganisationHandsOut) {
  const auto local = (dir_ / "report.txt").string();
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the engine reads it.
  std::ofstream(local) << "hello sshd\n";
  ASSERT_TRUE(state_->engine->start());

  auto add = call("queue_add", {{"items", Json::array({item("org:up", "upload", local)})}});
  ASSERT_TRUE(add.ok) << add.text;
  auto job = finished(add.value[0]["id"]);
  ASSERT_TRUE(job) << "the upload did not finish";
  EXPECT_EQ(job->state, JobState::Completed) << job->error.value_or("");
  // Opened as a local file, so the peer's root directory must be on a file system this process can
  // read.
  std::ifstream in(remote_);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "hello sshd\n");

  // A session on the same site within the cache time asks the server for nothing more.
  auto connected = call("connect", {{"profileId", "org:up"}, {"secret", nullptr}, {"remember", false}});
  ASSERT_TRUE(connected.ok) << connected.text;
  // One request covers both the transfer and the session just opened.
  EXPECT_EQ(server_->requests("POST", "/sites/up/credentials").size(), 1u);

  // Read access downloads but does not upload.
  auto refused = call("queue_add", {{"items", Json::array({item("org:ro", "upload", local)})}});
  // Refused when it is queued, by the access level, so no job has to run and fail first.
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "PERMISSION_DENIED") << refused.text;
  const auto back = (dir_ / "back.txt").string();
  add = call("queue_add", {{"items", Json::array({item("org:ro", "download", back)})}});
  ASSERT_TRUE(add.ok) << add.text;
  job = finished(add.value[0]["id"]);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->state, JobState::Completed) << job->error.value_or("");
  std::ifstream in2(back);
  std::string copy((std::istreambuf_iterator<char>(in2)), {});
  EXPECT_EQ(copy, "hello sshd\n");
}

TEST_F(OrgSftp, SignedOutTheSiteCannotBeReached) {
  // SetUp() has signed in and fetched the sites, so org:up existed until this call.
  ASSERT_TRUE(call("org_sign_out").ok);
  auto connected = call("connect", {{"profileId", "org:up"}, {"secret", nullptr}, {"remember", false}});
  EXPECT_FALSE(connected.ok);
  EXPECT_EQ(connected.value["code"], "PATH_NOT_FOUND") << connected.text;  // the profile is gone
}

}  // namespace
