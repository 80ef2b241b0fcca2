// Two computers of one user: computer B is a second program (jyr-call: the program's own start-up
// sequence without a window) with its own data folder and the Secret Service of its own (the
// keyring-b peer), signed in to the organisation test server and sharing a folder; this program
// (computer A: the application state, the engine and the connector, on the keyring peer) copies a
// file from B's share to the sshd peer through the relay. B is killed (SIGKILL) in the middle:
// A's job fails with a clear error, and once B runs again (signed in again from its keyring, its
// host started by the settings it kept) the job resumes from its partial file and the copy is
// byte for byte the source.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/connector/known_hosts.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/job.hpp"
#include "core/json/json.hpp"
#include "core/runtime/timings.hpp"
#include "core/store/profiles.hpp"
#include "tests/support/org_app.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace engine = jyr_core::engine;
using jyr_core::Json;
using namespace std::chrono_literals;

// A program driven through its standard input, one command a line (jyr-call --script -). Its
// output (replies and events, one JSON line each) is read all the time, so that it never waits
// for the pipe.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      const std::string name(v.substr(0, v.find('=')));
      if (!env.count(name) && name != "JYR_LOG") vars.emplace_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    const int from = out[0];
    reader_ = std::thread([this, from] { read_lines(from); });
  }
  ~Program() { end(false); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const { return pid_ > 0; }

  // Sends one command and waits (at most 60 s) for its reply line: {"cmd", "ok", "result"|"error"}.
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    const std::string line = Json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (in_ < 0 || ::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return nullptr;
    std::unique_lock lk(mu_);
    Json reply;
    cv_.wait_for(lk, 60s, [&] {
      while (!lines_.empty()) {
        auto j = jyr_core::json::decode_document(lines_.front());
        lines_.pop_front();
        if (j && j->is_object() && j->value("cmd", "") == cmd) {
          reply = std::move(*j);
          return true;
        }
      }
      return closed_;
    });
    return reply;
  }
  Json ok(const std::string& cmd, const Json& args = Json::object()) {
    Json r = call(cmd, args);
    EXPECT_EQ(r.value("ok", false), true) << cmd << ": " << r.dump();
    return r.is_object() ? r.value("result", Json()) : Json();
  }

  // SIGKILL, or (`kill` false) the end of its input, after which it ends by itself.
  void end(bool kill) {
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::lock_guard lk(mu_);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
        if (pending.compare(0, 7, "{\"cmd\":") == 0) lines_.push_back(pending.substr(0, nl));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

class RemoteComputer : public jyr_test::OrgAppTest {
 protected:
  void SetUp() override {
    OrgAppTest::SetUp();
    if (HasFatalFailure()) return;
    auto t = jyr_core::runtime::timings();
    t.device_offline_retry = 50ms;
    t.device_offline_wait = 300ms;
    t.retry_base_delay = 100ms;
    timings_.emplace(t);
    auto sshd = jyr_test::peer_env("sshd");
    ASSERT_TRUE(sshd) << sshd.error();
    sshd_ = *sshd;
    auto keyring_b = jyr_test::peer_env("keyring-b");
    ASSERT_TRUE(keyring_b) << keyring_b.error();
    keyring_b_ = *keyring_b;
    share_ = dir_ / "b-share";
    fs::create_directories(share_);
    dest_ = fs::path(sshd_.at("SSHD_ROOT")) / ("remote-" + dir_.path().filename().string());
    fs::create_directories(dest_);
    struct passwd* pw = ::getpwnam(sshd_.at("SSHD_USER").c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(dest_.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }
  void TearDown() override {
    b_.reset();
    fs::remove_all(dest_);
    OrgAppTest::TearDown();
  }

  // Starts program B on its data folder and keyring.
  void start_b() {
    b_.emplace(std::vector<std::string>{JYR_CALL_PATH, "--data-dir", (dir_ / "b-data").string(), "--script", "-"},
               keyring_b_);
    ASSERT_TRUE(b_->running());
  }
  // B's host sessions the server has seen greet it (every host but A's).
  std::size_t b_hellos() const {
    std::size_t n = 0;
    const Json log = server_->state()["host_log"];
    for (const auto& e : log)
      if (e["event"] == "hello") ++n;
    return n;
  }
  std::string b_device() const {
    const Json hosts = server_->state()["hosts"];
    return hosts.empty() ? std::string() : hosts[0]["device"].get<std::string>();
  }

  std::optional<engine::TransferJob> job(const std::string& id) const {
    const auto jobs = engine::list_jobs(*state_->store);
    if (jobs)
      for (const auto& j : *jobs)
        if (j.id == id) return j;
    return std::nullopt;
  }

  std::map<std::string, std::string> sshd_;
  std::map<std::string, std::string> keyring_b_;
  fs::path share_;
  fs::path dest_;
  std::optional<Program> b_;
  std::optional<jyr_core::runtime::ScopedTimings> timings_;
};

TEST_F(RemoteComputer, ACopyFromTheOtherComputerSurvivesItsKillAndEndsByteForByte) {
  using jyr_test::eventually;
  // The file on B, larger than a few chunks.
  std::string data(48u << 20, '\0');
  std::mt19937_64 rng(32);
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  jyr_test::write_file(share_ / "big.bin", data);

  // Program B: signed in, sharing its folder.
  start_b();
  b_->ok("org_set_server", {{"url", server_->url()}});
  b_->ok("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  Json settings = b_->ok("get_settings");
  settings["remoteAccess"] = {{"enabled", true}, {"folders", {{{"name", "Share"}, {"path", share_.string()}, {"readOnly", true}}}}};
  b_->ok("save_settings", {{"settings", settings}});
  ASSERT_TRUE(eventually([&] { return b_hellos() == 1; })) << server_->state().dump();
  const std::string device = b_device();

  // Computer A: signed in; B comes as a site with the refresh; the sshd site beside it.
  use_server();
  sign_in();
  ASSERT_TRUE(call("org_refresh").ok);
  jyr_core::Profile sshd;
  sshd.id = "sshd";
  sshd.name = "sshd";
  sshd.protocol = jyr_core::Protocol::Sftp;
  sshd.host = "127.0.0.1";
  sshd.port = static_cast<std::uint16_t>(std::stoi(sshd_.at("SSHD_PORT")));
  sshd.username = sshd_.at("SSHD_USER");
  sshd.auth = jyr_core::auth_mode::KeyFile{sshd_.at("SSHD_KEY")};
  ASSERT_TRUE(jyr_core::store::save_profile(*state_->store, sshd, 1));
  for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}, std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}})
    ASSERT_TRUE(jyr_core::connector::trust_host_key(*state_->store, "127.0.0.1", sshd.port, algorithm, sshd_.at(key), 1));
  ASSERT_TRUE(state_->engine->start());

  const fs::path target = dest_ / "big.bin";
  auto added = call("queue_add", {{"items", Json::array({Json{{"profile_id", "device:" + device},
                                                              {"dest_profile_id", "sshd"},
                                                              {"direction", "copy"},
                                                              {"remote_path", "/Share/big.bin"},
                                                              {"local_path", target.string()},
                                                              {"is_dir", false},
                                                              {"size", data.size()}}})}});
  ASSERT_TRUE(added.ok) << added.text;
  const std::string id = added.value[0]["id"];

  // B goes in the middle of the copy, with some megabytes written at the destination.
  auto written = [&] {
    std::uintmax_t most = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest_, ec)) most = std::max(most, e.file_size(ec));
    return most;
  };
  ASSERT_TRUE(eventually([&] { return written() >= (8u << 20); })) << "the copy did not start";
  b_->end(true);

  // A's job fails, and says why.
  std::optional<engine::TransferJob> failed;
  ASSERT_TRUE(eventually([&] {
    failed = job(id);
    return failed && (failed->state == engine::JobState::Failed || failed->state == engine::JobState::RetryWait) &&
           failed->error;
  }));
  EXPECT_NE(failed->error->find("offline"), std::string::npos) << *failed->error;
  EXPECT_LT(failed->bytes_done, data.size());
  EXPECT_FALSE(fs::exists(target));

  // B again, as the program starts: signed in from its keyring, its host from its settings.
  start_b();
  ASSERT_TRUE(eventually([&] { return b_hellos() == 2 && b_device() == device; })) << server_->state().dump();
  const auto reads_before = server_->state()["relayed"]["read"].get<int>();
  // The same computer to the server: the machine id it keeps in its data folder.
  const Json log = server_->state()["host_log"];
  EXPECT_EQ(log.front()["hello"]["machine"], log.back()["hello"]["machine"]);
  if (auto j = job(id); j && j->state != engine::JobState::Completed) {
    ASSERT_TRUE(call("queue_resume", {{"id", id}}).ok);
  }
  std::optional<engine::TransferJob> done;
  ASSERT_TRUE(eventually([&] {
    done = job(id);
    return done && (done->state == engine::JobState::Completed || done->state == engine::JobState::Failed);
  }));
  ASSERT_EQ(done->state, engine::JobState::Completed) << done->error.value_or("");
  EXPECT_TRUE(jyr_test::read_file(target) == data);
  // It went on from its partial file: fewer reads after B came back than the whole file takes
  // (a try that found B offline counts as a read as well).
  const auto reads_after = server_->state()["relayed"]["read"].get<int>() - reads_before;
  EXPECT_LT(reads_after, static_cast<int>(data.size() >> 20) - 4) << reads_after;
}

}  // namespace
