// Whole-program benchmark of the SFTP backend against OpenSSH's sftp, in the same run, on
// loopback, against the same sshd peer with the same cipher (aes256-gcm@openssh.com):
//   - put and get of one large file (1 GiB with JYR_BENCH_FULL=1, 32 MiB otherwise);
//   - many 4 KiB files into one folder (2,000 / 100);
//   - the same small files through a relay that adds 50 ms of round trip (200 / 20 files).
// Our side runs through the transfer engine and the real connector, as a user's queue does; the
// folders are one folder job each.
//
// The channel window (sftp::kChannelWindow) is 4 MiB, not the 16 MiB an SSH client is often
// given: OpenSSH's sshd fills a channel's buffer up to the client's window and then spends its
// time compacting that buffer, so a larger window makes downloads slower. Measured here on
// loopback, a 1 GiB get ran at 1.5 times the speed of OpenSSH's own client with 4 MiB and at 0.6
// times with 16 MiB. Rerun this benchmark before changing it; the first line names the window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/sftp/sftp_fs.hpp"
#include "tests/support/delay_relay.hpp"
#include "core/store/settings.hpp"
#include "tests/support/engine_run.hpp"
#include "tests/support/peers.hpp"

namespace fs = std::filesystem;
namespace sftp = jyr_core::fs::sftp;
using Clock = std::chrono::steady_clock;

namespace {

std::string peers_dir() { return std::string(JYR_BINARY_DIR) + "/bench-peers"; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double seconds_of(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Bench {
  std::map<std::string, std::string> env;
  std::string local;
  std::string remote;

  bool openssh(std::uint16_t port, const std::string& batch) {
    std::string file = local + "/batch.txt";
    std::ofstream(file) << batch;
    std::string cmd = "sftp -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o BatchMode=yes -c aes256-gcm@openssh.com -i " +
                      env["SSHD_KEY"] + " -P " + std::to_string(port) + " -b " + file + " " + env["SSHD_USER"] +
                      "@127.0.0.1 >/dev/null";
    return sh(cmd) == 0;
  }

};

// A key-login profile of the sshd peer on `port`.
jyr_core::Profile sshd_profile(const std::map<std::string, std::string>& env, const std::string& id,
                               std::uint16_t port) {
  jyr_core::Profile p;
  p.id = id;
  p.name = id;
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = "127.0.0.1";
  p.port = port;
  p.username = env.at("SSHD_USER");
  p.auth = jyr_core::auth_mode::KeyFile{env.at("SSHD_KEY")};
  return p;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  if (std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, double ours, double theirs, double bytes_or_files, const char* unit) {
  std::printf("%-40s ours %8.3f s   sftp %8.3f s   ratio %5.2fx", what, ours, theirs, theirs / ours);
  if (unit[0] == 'M') std::printf("   (%.0f / %.0f MB/s)", bytes_or_files / ours / 1e6, bytes_or_files / theirs / 1e6);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  bool full = std::getenv("JYR_BENCH_FULL") != nullptr;
  (void)argc;
  (void)argv;
  std::string peers = peers_dir();
  std::string start = "JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers start sshd >/dev/null";
  if (sh(start) != 0) {
    std::fprintf(stderr, "cannot start the sshd peer\n");
    return 1;
  }
  Bench b;
  b.env = jyr_test::read_env_file(peers + "/sshd.env");
  b.remote = b.env["SSHD_ROOT"];
  char tmpl[] = "/tmp/jyr-sftp-bench-XXXXXX";
  b.local = ::mkdtemp(tmpl);
  auto port = static_cast<std::uint16_t>(std::stoi(b.env["SSHD_PORT"]));
  int rc = 0;

  std::uint64_t big = full ? (1ull << 30) : (32ull << 20);
  if (const char* mib = std::getenv("JYR_BENCH_BIG_MIB")) big = std::stoull(mib) << 20;
  int small_n = full ? 2000 : 100;
  int slow_n = full ? 200 : 20;
  sh("head -c " + std::to_string(big) + " /dev/urandom > " + b.local + "/big.bin");
  fs::create_directory(b.local + "/small");
  std::string block(4096, 'x');
  for (int i = 0; i < small_n; ++i) std::ofstream(b.local + "/small/f" + std::to_string(i)) << block;
  fs::create_directory(b.local + "/slow");
  for (int i = 0; i < slow_n; ++i) std::ofstream(b.local + "/slow/f" + std::to_string(i)) << block;
  // Warm caches.
  sh("cat " + b.local + "/big.bin > /dev/null");

  std::printf("SFTP benchmark: %s; cipher aes256-gcm@openssh.com; sshd on loopback; channel window %u MiB\n",
              full ? "full size" : "short", static_cast<unsigned>(sftp::kChannelWindow >> 20));
  // Every figure is the median of `rounds` rounds, and each round runs our side and OpenSSH's
  // side one after the other, so a busy machine costs both alike.
  int rounds = full ? 3 : 1;
  if (const char* r = std::getenv("JYR_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  using jyr_core::TransferDirection;
  {
  jyr_test::DelayRelay relay("127.0.0.1", port, std::chrono::milliseconds(25));
  jyr_test::EngineRun eng(b.local + "/engine-data",
                          {sshd_profile(b.env, "sshd", port), sshd_profile(b.env, "relay", relay.port())});
  for (std::uint16_t p : {port, relay.port()}) {
    eng.trust_host_key("127.0.0.1", p, "ssh-ed25519", b.env["SSHD_HOSTKEY_ED25519"]);
    eng.trust_host_key("127.0.0.1", p, "ecdsa-sha2-nistp256", b.env["SSHD_HOSTKEY_ECDSA"]);
  }
  if (const char* c = std::getenv("JYR_BENCH_CONCURRENT"); c && eng.ok()) {
    auto settings = jyr_core::Settings::defaults();
    settings.max_concurrent = settings.max_per_server = std::strtoull(c, nullptr, 10);
    (void)jyr_core::store::save_settings(*eng.store(), settings);
  }
  if (!eng.start()) rc = 1;
  std::vector<double> e_put, s_put, e_get, s_get, s_get_sync, e_small, s_small, e_slow, s_slow;
  for (int r = 0; r < rounds; ++r) {
    const std::string n = std::to_string(r);
    e_put.push_back(seconds_of(
        [&] { return eng.transfer("sshd", TransferDirection::Upload, b.local + "/big.bin", b.remote + "/big_ours", false); }));
    s_put.push_back(seconds_of([&] { return b.openssh(port, "put " + b.local + "/big.bin " + b.remote + "/big_sftp\n"); }));
    e_get.push_back(seconds_of([&] {
      return eng.transfer("sshd", TransferDirection::Download, b.local + "/got_ours", b.remote + "/big_sftp", false);
    }));
    s_get.push_back(seconds_of([&] { return b.openssh(port, "get " + b.remote + "/big_ours " + b.local + "/got_sftp\n"); }));
    // Like with like: the engine makes a downloaded file durable before it calls it done.
    s_get_sync.push_back(seconds_of([&] {
      return b.openssh(port, "get " + b.remote + "/big_ours " + b.local + "/got_sftp2\n") &&
             sh("sync " + b.local + "/got_sftp2") == 0;
    }));
    fs::remove(b.local + "/got_ours");
    fs::remove(b.local + "/got_sftp");
    fs::remove(b.local + "/got_sftp2");
    e_small.push_back(seconds_of(
        [&] { return eng.transfer("sshd", TransferDirection::Upload, b.local + "/small", b.remote + "/small_ours" + n, true); }));
    s_small.push_back(
        seconds_of([&] { return b.openssh(port, "put -r " + b.local + "/small " + b.remote + "/small_sftp" + n + "\n"); }));
    e_slow.push_back(seconds_of(
        [&] { return eng.transfer("relay", TransferDirection::Upload, b.local + "/slow", b.remote + "/slow_ours" + n, true); }));
    s_slow.push_back(seconds_of(
        [&] { return b.openssh(relay.port(), "put -r " + b.local + "/slow " + b.remote + "/slow_sftp" + n + "\n"); }));
  }
  const double ours_put = median(e_put), ssh_put = median(s_put), ours_get = median(e_get), ssh_get = median(s_get),
               ssh_get_sync = median(s_get_sync);
  std::string size_text = std::to_string(big >> 20) + " MiB";
  std::printf("medians of %d round(s), through the engine:\n", rounds);
  report(("put " + size_text).c_str(), ours_put, ssh_put, static_cast<double>(big), "MB/s");
  report(("get " + size_text).c_str(), ours_get, ssh_get, static_cast<double>(big), "MB/s");
  report(("get " + size_text + " (sftp then sync FILE)").c_str(), ours_get, ssh_get_sync, static_cast<double>(big),
         "MB/s");
  if (ours_put < 0 || ssh_put < 0 || ours_get < 0 || ssh_get < 0 || ssh_get_sync < 0) rc = 1;

  const double ours_small = median(e_small), ssh_small = median(s_small);
  std::string n_text = std::to_string(small_n) + " files of 4 KiB, one folder job";
  report(n_text.c_str(), ours_small, ssh_small, small_n, "files");
  std::printf("  (%.0f files/s against sftp put -r %.0f files/s)\n", small_n / ours_small, small_n / ssh_small);
  if (ours_small < 0 || ssh_small < 0) rc = 1;

  const double rtt = 0.050, ours_slow = median(e_slow), ssh_slow = median(s_slow);
  std::string s_text = std::to_string(slow_n) + " files at 50 ms RTT, one folder job";
  report(s_text.c_str(), ours_slow, ssh_slow, slow_n, "files");
  std::printf("round trips per file at 50 ms (connections included): ours %.2f, sftp put -r %.2f\n",
              ours_slow / rtt / slow_n, ssh_slow / rtt / slow_n);
  if (ours_slow < 0 || ssh_slow < 0) rc = 1;
  }

  sh("rm -rf " + b.local);
  sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers stop sshd >/dev/null");
  return rc;
}
