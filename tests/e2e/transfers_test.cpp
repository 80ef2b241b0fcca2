// The transfer queue end to end: jyr-call runs the real start-up on a real database, with the
// local disk standing in for the site (--local-sites), and the test looks at the files, the
// replies, the history and the log.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/connector/known_hosts.hpp"
#include "core/fs/digest.hpp"
#include "core/fs/local.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/piped_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

using Proc = jyr_test::Process;

// Starts jyr-call without the caller's log filter and fault settings, plus `extra_env`.
Proc start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extra_env = {}) {
  // The environment is set for each process started here, not for the test program itself, so a
  // setting given to one call does not reach the next.
  return jyr_test::start_process(argv, extra_env, {"JYR_LOG=", "JYR_TEST_"});
}

std::pair<int, std::string> finish(Proc p) { return jyr_test::finish_process(p); }

// A file that cannot be read yields a sentence instead of a digest. No digest equals it, so a
// comparison with a readable file fails and prints the reason, and the test needs no separate
// check that the file exists.
std::string sha256_of(const fs::path& p) {
  jyr_core::fs::LocalFs local;
  auto d = jyr_core::fs::sha256_file(local, p.string(), {});
  return d ? *d : "unreadable: " + d.error().display();
}

// The same size and seed give the same bytes on each run. The generator keeps its state from block
// to block, so the file does not repeat every 64 KiB; a resume that appended at a wrong offset
// would therefore change the digest. The arithmetic is unsigned and wraps at 32 bits. Seed 0 is
// valid too: it starts from x = 1.
void write_bytes(const fs::path& p, std::size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  std::string block(65536, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t done = 0; done < size;) {
    for (auto& c : block) {
      x = x * 1664525u + 1013904223u;
      // The high byte is taken because the low bits of such a generator repeat after a few steps.
      c = static_cast<char>(x >> 24);
    }
    // The last block is cut to what is left: for 300000 bytes, four blocks of 65536 are written
    // and then 37856 bytes.
    std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
}

class Transfers : public ::testing::Test {
 protected:
  // A fatal failure in here, also one inside save_site, makes GoogleTest skip the test body, so no
  // test runs without its site.
  void SetUp() override {
    // The site profile, stored before the program opens the database.
    save_site("disk", "Disk Site", "localhost", 22, "me", jyr_core::auth_mode::Password{});
    fs::create_directories(src);
    fs::create_directories(dst);
  }

  // An SFTP site profile in the database, with the host keys given (algorithm, fingerprint) trusted.
  void save_site(const std::string& id, const std::string& name, const std::string& host, std::uint16_t port,
                 const std::string& user, jyr_core::AuthMode auth,
                 const std::vector<std::pair<std::string, std::string>>& host_keys = {}) {
    // The store is opened in the test process and goes out of scope at the end of this function,
    // before jyr-call is started on the same data folder.
    auto store = jyr_core::store::Store::open(data);
    ASSERT_TRUE(store) << store.error().display();
    jyr_core::Profile p;
    p.id = id;
    p.name = name;
    p.protocol = jyr_core::Protocol::Sftp;
    p.host = host;
    p.port = port;
    p.username = user;
    p.auth = std::move(auth);
    ASSERT_TRUE(jyr_core::store::save_profile(*store, p, 1));
    // Trust is recorded for host, port and algorithm together, so a server that offers several key
    // types needs one entry for each. The default empty list adds none.
    for (const auto& [alg, fingerprint] : host_keys)
      ASSERT_TRUE(jyr_core::connector::trust_host_key(*store, host, port, alg, fingerprint, 1));
  }

  // The options only; the command and its arguments must come after them. call_with appends
  // --wait-idle itself, so a harness that goes there is built with false, or the option would
  // appear twice.
  std::vector<std::string> argv(bool wait_idle) {
    std::vector<std::string> a{JYR_CALL_PATH, "--data-dir", data.string(), "--local-sites"};
    if (wait_idle) a.push_back("--wait-idle");
    return a;
  }

  // One command; its reply.
  Json call(const std::string& cmd, const Json& args = Json::object(), bool wait_idle = false,
            const std::map<std::string, std::string>& env = {}) {
    // Each call is a process of its own, so whatever one command leaves for the next has to be in
    // the data folder. Without wait_idle the process may end while jobs are unfinished; with it,
    // the process stays until the queue is idle.
    return call_with(argv(false), env, cmd, args, wait_idle);
  }

  // Both paths are on the local disk, because --local-sites replaces the server. No conflict
  // policy is set here; a test that needs one adds the key to the returned object.
  Json upload(const fs::path& from, const fs::path& to, bool is_dir = false) {
    return Json{{"profile_id", "disk"}, {"direction", "upload"},   {"local_path", from.string()},
                {"remote_path", to.string()}, {"is_dir", is_dir}};
  }

  // One command through the given harness command line and environment; its reply.
  Json call_with(const std::vector<std::string>& harness, const std::map<std::string, std::string>& env,
                 const std::string& cmd, const Json& args = Json::object(), bool wait_idle = false) {
    auto a = harness;
    if (wait_idle) a.push_back("--wait-idle");
    a.push_back(cmd);
    a.push_back(args.dump());
    return jyr_test::json_reply(finish(start(a, env)), cmd);
  }
  void kill_and_resume(const Json& item, const fs::path& source, const fs::path& target, const fs::path& part,
                       const std::vector<std::string>& harness, const std::map<std::string, std::string>& env = {});

  Json jobs() { return call("queue_list"); }
  // Counts the jobs by state. Reading a state that no job has yields 0 through the map's
  // operator[], so a failed expectation prints a number instead of throwing.
  std::map<std::string, int> states() {
    std::map<std::string, int> n;
    for (const auto& j : jobs()) n[j["state"].get<std::string>()]++;
    return n;
  }
  void set_upload_limit(int kib) { set_upload_limit(kib, argv(false), {}); }
  void set_upload_limit(int kib, const std::vector<std::string>& harness, const std::map<std::string, std::string>& env) {
    // The settings are read, changed in one field and sent back whole, so the other settings keep
    // their values. The limit is in KiB per second; the tests pass 0 to lift it.
    auto s = call_with(harness, env, "get_settings");
    s["uploadLimitKbps"] = kib;
    call_with(harness, env, "save_settings", Json{{"settings", s}});
  }
  std::string log_text() { return jyr_test::read_file(data / "logs" / "jyr-transfer.log"); }

  // Must stay the first of these members: the three paths below are built from it in declaration
  // order.
  jyr_test::TempDir tmp{"jyr-e2e-transfers"};
  fs::path data = tmp / "app.jyr.transfer";
  fs::path src = tmp / "src";
  fs::path dst = tmp / "dst";
};

TEST_F(Transfers, FolderIsPausedResumedAndCancelled) {
  // Nine files in all. At 512 KiB/s a single 1 MiB file needs about two seconds, so the pause that
  // follows finds work left to stop.
  for (int i = 0; i < 8; ++i) write_bytes(src / "tree" / ("f" + std::to_string(i)), 1 << 20, i);
  write_bytes(src / "tree" / "sub" / "deep", 4096, 99);
  set_upload_limit(512);  // slow enough to find the folder unfinished
  auto added = call("queue_add", Json{{"items", Json::array({upload(src / "tree", dst / "tree", true)})}});
  // Adding a folder returns one job, the folder's own. The jobs for its files carry that id as
  // parent_id and show up in queue_list.
  ASSERT_EQ(added.size(), 1u);
  const std::string folder = added[0]["id"];

  call("queue_pause", Json{{"id", folder}});
  for (const auto& j : jobs()) {
    // A file may have finished before the pause arrived, so completed jobs are accepted; whatever
    // else is in the list must be paused.
    if (j["state"] != "completed") {
      EXPECT_EQ(j["state"], "paused") << j.dump();
    }
  }

  set_upload_limit(0);
  call("queue_resume", Json{{"id", folder}}, true);
  auto after = states();
  // Ten jobs: the folder, its eight files and sub/deep. The subfolder gets no job of its own.
  EXPECT_EQ(after["completed"], 10) << jobs().dump();
  for (int i = 0; i < 8; ++i) {
    auto name = "f" + std::to_string(i);
    EXPECT_EQ(sha256_of(dst / "tree" / name), sha256_of(src / "tree" / name)) << name;
  }
  EXPECT_EQ(sha256_of(dst / "tree" / "sub" / "deep"), sha256_of(src / "tree" / "sub" / "deep"));

  // A second folder, cancelled with its children.
  set_upload_limit(256);
  auto second = call("queue_add", Json{{"items", Json::array({upload(src / "tree", dst / "again", true)})}});
  const std::string again = second[0]["id"];
  call("queue_cancel", Json{{"id", again}});
  for (const auto& j : jobs()) {
    // The first folder's jobs are still listed, so only the second folder and its children are
    // looked at.
    if (j["id"] == again || j["parent_id"] == again) {
      EXPECT_THAT(j["state"].get<std::string>(), testing::AnyOf("cancelled", "completed")) << j.dump();
    }
  }
  // The cancel can come before the target folder is created, hence the check. If the folder is
  // there, a cancelled copy must not have left its partial file behind.
  if (fs::exists(dst / "again")) {
    for (const auto& e : fs::recursive_directory_iterator(dst / "again"))
      EXPECT_NE(e.path().extension(), ".jyrpart") << e.path();
  }
}

TEST_F(Transfers, ConflictsWaitForTheUserAndApplyToAll) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    jyr_test::write_file(src / "tree" / name, std::string("new ") + name);
    jyr_test::write_file(dst / "tree" / name, "old");
  }
  jyr_test::write_file(src / "single.txt", "new single");
  jyr_test::write_file(dst / "single.txt", "old");
  auto folder = upload(src / "tree", dst / "tree", true);
  folder["conflict_policy"] = "ask";
  auto single = upload(src / "single.txt", dst / "single.txt");
  single["conflict_policy"] = "ask";
  // Jobs that wait for an answer count as idle here; otherwise this call would not return, since
  // nobody answers during it.
  call("queue_add", Json{{"items", Json::array({folder, single})}}, true);
  std::vector<std::string> conflicts;
  std::string single_id;
  for (const auto& j : jobs()) {
    if (j["state"] == "conflict") {
      // The existing file holds "old", which is 3 bytes.
      EXPECT_EQ(j["conflict"]["dest_size"], 3) << j.dump();
      // A child of the folder has a parent_id and the separately queued file has none, which tells
      // the two kinds of conflict apart.
      if (j["parent_id"].is_null()) {
        single_id = j["id"];
      } else {
        conflicts.push_back(j["id"]);
      }
    }
  }
  ASSERT_EQ(conflicts.size(), 3u) << jobs().dump();
  ASSERT_FALSE(single_id.empty());

  // Started by hand because this command is meant to fail: the test needs the exit code and the
  // error object. "ask" is a policy for queueing, not an answer to a conflict.
  auto bad = finish(start([&] {
    auto a = argv(false);
    a.push_back("queue_resolve_conflict");
    a.push_back(Json{{"id", single_id}, {"policy", "ask"}, {"applyToAll", false}}.dump());
    return a;
  }()));
  EXPECT_EQ(bad.first, 1);
  EXPECT_EQ(Json::parse(bad.second)["code"], "INVALID_INPUT");

  // One answer settles the three files of the folder, but the separately queued file must stay in
  // conflict. The next call still has to find it waiting in order to rename it.
  call("queue_resolve_conflict", Json{{"id", conflicts[0]}, {"policy", "overwrite"}, {"applyToAll", true}}, true);
  call("queue_resolve_conflict", Json{{"id", single_id}, {"policy", "rename"}, {"applyToAll", false}}, true);
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(jyr_test::read_file(dst / "tree" / name), std::string("new ") + name);
  EXPECT_EQ(jyr_test::read_file(dst / "single.txt"), "old");
  EXPECT_EQ(jyr_test::read_file(dst / "single (1).txt"), "new single");
  // The folder, its three files and the single file.
  EXPECT_EQ(states()["completed"], 5);
}

TEST_F(Transfers, InjectedFailuresAreRetriedUntilTheFileArrives) {
  write_bytes(src / "r.bin", 300000, 7);
  call("queue_add", Json{{"items", Json::array({upload(src / "r.bin", dst / "r.bin")})}}, true,
       {{"JYR_TEST_UPLOAD_FAULTS", "2:100000"}});
  // Read by a new process after the retries are over. The attempts happened inside the call above,
  // which --wait-idle kept running until the file had arrived.
  auto list = jobs();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "completed") << list.dump();
  EXPECT_EQ(list[0]["attempts"], 2);
  EXPECT_EQ(sha256_of(dst / "r.bin"), sha256_of(src / "r.bin"));
  EXPECT_THAT(log_text(), testing::HasSubstr("transfer: r.bin failed (attempt 1/5), retrying:"));
}

TEST_F(Transfers, HistoryIsSearchedLiterally) {
  jyr_test::write_file(src / "report_2024.txt", "1");
  jyr_test::write_file(src / "report-2024.txt", "2");
  jyr_test::write_file(src / "100%.txt", "3");
  call("queue_add",
       Json{{"items", Json::array({upload(src / "report_2024.txt", dst / "report_2024.txt"),
                                   upload(src / "report-2024.txt", dst / "report-2024.txt"),
                                   upload(src / "100%.txt", dst / "100%.txt")})}},
       true);
  // A search of blanks only counts as no search and returns all three entries.
  auto all = call("history_list", Json{{"search", "   "}, {"limit", 50}, {"offset", 0}});
  EXPECT_EQ(all.size(), 3u);
  // In an SQL LIKE pattern "_" stands for any one character, so an unescaped search would find
  // report-2024.txt as well. One hit shows that the character is taken literally.
  auto underscore = call("history_list", Json{{"search", "_2024"}, {"limit", 50}, {"offset", 0}});
  ASSERT_EQ(underscore.size(), 1u);
  EXPECT_THAT(underscore[0]["source"].get<std::string>(), testing::HasSubstr("report_2024.txt"));
  EXPECT_EQ(underscore[0]["site"], "Disk Site");
  // The same for "%": as a wildcard, "0%" would also match both report names, which contain a 0.
  EXPECT_EQ(call("history_list", Json{{"search", "0%"}, {"limit", 50}, {"offset", 0}}).size(), 1u);
  // Case is ignored, so two entries match; skipping one with offset 1 leaves one.
  EXPECT_EQ(call("history_list", Json{{"search", "REPORT"}, {"limit", 1}, {"offset", 1}}).size(), 1u);
  call("history_clear");
  EXPECT_EQ(call("history_list", Json{{"search", nullptr}, {"limit", 50}, {"offset", 0}}).size(), 0u);
}

// Queues the upload with jyr-call, kills the harness with SIGKILL once the partial file `part`
// holds 16 MiB, starts it again and waits until the queue is idle: the job is requeued, resumes
// from its partial file and ends byte-identical to `source`.
void Transfers::kill_and_resume(const Json& item, const fs::path& source, const fs::path& target, const fs::path& part,
                                const std::vector<std::string>& harness, const std::map<std::string, std::string>& env) {
  // Both callers run this as their last step, because a failed ASSERT leaves only this function
  // and not the test.
  const auto size = fs::file_size(source);
  set_upload_limit(16384, harness, env);  // 16 MiB/s: the copy takes a few seconds
  auto a = harness;
  a.push_back("--wait-idle");
  a.push_back("queue_add");
  a.push_back(Json{{"items", Json::array({item})}}.dump());
  // Started without waiting for its reply, unlike in call_with, since the process has to be killed
  // while it is still copying.
  Proc p = start(a, env);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (std::chrono::steady_clock::now() < deadline) {
    auto n = fs::file_size(part, ec);
    // The error must be tested first: on failure file_size returns the largest value of its type,
    // which would pass the size test although there is no file. With 96 MiB sources, about 80 MiB
    // are still to be copied at this point.
    if (!ec && n >= (16u << 20)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ec) << "no partial file appeared";
  // SIGKILL cannot be caught, so the program gets no chance to store its state or to tidy the
  // partial file.
  ASSERT_EQ(::kill(p.pid, SIGKILL), 0);
  auto killed = finish(p);
  EXPECT_EQ(killed.first, -1);
  const auto partial = fs::file_size(part);
  // Proves that the kill came in the middle of the copy; with a complete partial file there would
  // be nothing to resume.
  ASSERT_LT(partial, size);

  // These calls already start the program on the interrupted queue. The queue_list call after them
  // keeps one process alive until the copy is done, and the log lines checked below may come from
  // any of these runs.
  set_upload_limit(0, harness, env);
  call_with(harness, env, "queue_list", Json::object(), true);
  // Asked again by a new process, so the state comes from the database and not from the run that
  // did the copying.
  auto list = call_with(harness, env, "queue_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["state"], "completed") << list.dump();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(sha256_of(target), sha256_of(source));
  const std::string log = log_text();
  EXPECT_THAT(log, testing::HasSubstr("queue: recovered 1 interrupted transfer(s); they will resume"));
  // The offset is left out of the expected text, because it depends on how far the copy had come
  // when it was killed.
  EXPECT_THAT(log, testing::HasSubstr("transfer: resuming " + target.filename().string() + " at "));
  EXPECT_THAT(log, testing::HasSubstr(" of " + std::to_string(size) + " bytes"));
}

TEST_F(Transfers, AKilledTransferResumesFromItsPartialFile) {
  write_bytes(src / "big.bin", 96u << 20, 3);
  kill_and_resume(upload(src / "big.bin", dst / "big.bin"), src / "big.bin", dst / "big.bin",
                  dst / "big.bin.jyrpart", argv(false));
}

// The same against OpenSSH's sshd (the sshd peer), through the real connector and SFTP client;
// the program reads the key file's passphrase slot from the keyring peer's Secret Service.
TEST_F(Transfers, AKilledSftpUploadResumesFromItsPartialFileOnTheServer) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto keyring = jyr_test::peer_env("keyring");
  ASSERT_TRUE(keyring) << keyring.error();
  const auto port = static_cast<std::uint16_t>(std::stoi(sshd->at("SSHD_PORT")));
  // Both host key types are trusted, so the connection works with either one that client and
  // server agree on.
  save_site("sshd", "OpenSSH", "127.0.0.1", port, sshd->at("SSHD_USER"), jyr_core::auth_mode::KeyFile{sshd->at("SSHD_KEY")},
            {{"ssh-ed25519", sshd->at("SSHD_HOSTKEY_ED25519")}, {"ecdsa-sha2-nistp256", sshd->at("SSHD_HOSTKEY_ECDSA")}});
  // A folder of the test's own on the server, which runs on this computer.
  const fs::path remote = fs::path(sshd->at("SSHD_ROOT")) / tmp.path().filename();
  fs::create_directories(remote);
  // The server's user may differ from the one running the test and must be able to create files in
  // here.
  fs::permissions(remote, fs::perms::all);
  struct Cleanup {
    fs::path p;
    // Runs on an early return from a failed assertion too. The folder lies outside the test's
    // temporary directory, which would not remove it. The error code form does not throw on a file
    // system error, which matters in a destructor.
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{remote};
  write_bytes(src / "big.bin", 96u << 20, 5);
  Json item{{"profile_id", "sshd"},
            {"direction", "upload"},
            {"local_path", (src / "big.bin").string()},
            {"remote_path", (remote / "big.bin").string()},
            {"is_dir", false}};
  // Without --local-sites the item really goes over SFTP. The target and partial paths still work
  // as local paths, because the server's folder is on this disk; that is how the helper can watch
  // the partial file grow.
  kill_and_resume(item, src / "big.bin", remote / "big.bin", remote / "big.bin.jyrpart",
                  {JYR_CALL_PATH, "--data-dir", data.string()}, *keyring);
}

}  // namespace
