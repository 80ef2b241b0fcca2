// Whole-program benchmark of the SFTP backend against OpenSSH's sftp, in the same run, on
// loopback, against the same sshd peer with the same cipher (aes256-gcm@openssh.com):
//   - put and get of one large file (1 GiB with JYR_BENCH_FULL=1, 32 MiB otherwise);
//   - many 4 KiB files into one folder (2,000 / 100);
//   - the same small files through a relay that adds 50 ms of round trip (200 / 20 files).
// Our side runs through the FileSystem copy path (one SftpFs, uploads in parallel on it).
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
#include "tests/support/peers.hpp"

namespace fs = std::filesystem;
namespace sftp = jyr_core::fs::sftp;
using Clock = std::chrono::steady_clock;

namespace {

std::string peers_dir() { return std::string(JYR_BINARY_DIR) + "/bench-peers"; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class Known final : public sftp::KnownHostsLookup {
 public:
  std::string ed, ec;
  sftp::KnownHostVerdict check(const std::string&, std::uint16_t, const std::string& alg, const std::string& fp) override {
    if ((alg == "ssh-ed25519" && fp == ed) || (alg == "ecdsa-sha2-nistp256" && fp == ec))
      return {sftp::KnownHostVerdict::Kind::Trusted, {}};
    return {};
  }
};

class FdReader final : public jyr_core::fs::ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  jyr_core::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return jyr_core::fail(jyr_core::CoreError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class FdWriter final : public jyr_core::fs::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  jyr_core::Result<void> write_all(std::span<const std::uint8_t> data) override {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n < 0) return jyr_core::fail(jyr_core::CoreError::from_errno(errno));
      off += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

double seconds_of(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Bench {
  std::map<std::string, std::string> env;
  std::string local;
  std::string remote;
  Known known;

  std::shared_ptr<sftp::SftpFs> connect(std::uint16_t port) {
    sftp::ConnectParams c;
    c.host = "127.0.0.1";
    c.port = port;
    c.user = env["SSHD_USER"];
    c.login = sftp::KeyFileLogin{env["SSHD_KEY"], std::nullopt};
    c.route = sftp::DirectRoute{};
    c.known = std::shared_ptr<sftp::KnownHostsLookup>(&known, [](auto*) {});
    auto r = sftp::connect(c);
    if (!r) {
      std::fprintf(stderr, "connect: %s\n", r.error().display().c_str());
      return nullptr;
    }
    return *r;
  }

  bool openssh(std::uint16_t port, const std::string& batch) {
    std::string file = local + "/batch.txt";
    std::ofstream(file) << batch;
    std::string cmd = "sftp -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                      "-o BatchMode=yes -c aes256-gcm@openssh.com -i " +
                      env["SSHD_KEY"] + " -P " + std::to_string(port) + " -b " + file + " " + env["SSHD_USER"] +
                      "@127.0.0.1 >/dev/null";
    return sh(cmd) == 0;
  }

  bool ours_put(std::uint16_t port, const std::string& from, const std::string& to) {
    auto f = connect(port);
    if (!f) return false;
    int fd = ::open(from.c_str(), O_RDONLY);
    FdReader in(fd);
    jyr_core::runtime::CancelToken cancel;
    auto r = f->upload(to, 0, in, cancel);
    ::close(fd);
    f->close();
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().display().c_str());
    return r.has_value();
  }

  bool ours_get(std::uint16_t port, const std::string& from, const std::string& to) {
    auto f = connect(port);
    if (!f) return false;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    FdWriter out(fd);
    jyr_core::runtime::CancelToken cancel;
    auto r = f->download(from, 0, out, cancel);
    ::close(fd);
    f->close();
    if (!r) std::fprintf(stderr, "download: %s\n", r.error().display().c_str());
    return r.has_value();
  }

  // Uploads every file of `dir` into the remote folder `to` with `workers` uploads at a time.
  bool ours_put_dir(std::uint16_t port, const std::string& dir, const std::string& to, int workers) {
    auto f = connect(port);
    if (!f) return false;
    if (!f->mkdir(to)) return false;
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        jyr_core::runtime::CancelToken cancel;
        for (;;) {
          std::size_t i = next++;
          if (i >= names.size()) return;
          int fd = ::open((dir + "/" + names[i]).c_str(), O_RDONLY);
          FdReader in(fd);
          auto r = f->upload(to + "/" + names[i], 0, in, cancel);
          ::close(fd);
          if (!r) {
            std::fprintf(stderr, "upload: %s\n", r.error().display().c_str());
            ok = false;
            return;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    f->close();
    return ok.load();
  }
};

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
  b.known.ed = b.env["SSHD_HOSTKEY_ED25519"];
  b.known.ec = b.env["SSHD_HOSTKEY_ECDSA"];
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

  std::printf("SFTP benchmark: %s; cipher aes256-gcm@openssh.com; sshd on loopback\n", full ? "full size" : "short");
  // The large transfers alternate between the two clients, best of `rounds`, so a busy machine
  // costs both alike.
  int rounds = full ? 3 : 1;
  double ours_put = 1e9, ssh_put = 1e9, ours_get = 1e9, ssh_get = 1e9;
  auto best = [](double& slot, double t) { slot = (t < 0 || slot < 0) ? -1 : std::min(slot, t); };
  for (int r = 0; r < rounds; ++r) {
    best(ours_put, seconds_of([&] { return b.ours_put(port, b.local + "/big.bin", b.remote + "/big_ours"); }));
    best(ssh_put, seconds_of([&] { return b.openssh(port, "put " + b.local + "/big.bin " + b.remote + "/big_sftp\n"); }));
    best(ours_get, seconds_of([&] { return b.ours_get(port, b.remote + "/big_sftp", b.local + "/got_ours"); }));
    best(ssh_get, seconds_of([&] { return b.openssh(port, "get " + b.remote + "/big_ours " + b.local + "/got_sftp\n"); }));
  }
  std::string size_text = std::to_string(big >> 20) + " MiB";
  report(("put " + size_text).c_str(), ours_put, ssh_put, static_cast<double>(big), "MB/s");
  report(("get " + size_text).c_str(), ours_get, ssh_get, static_cast<double>(big), "MB/s");
  if (ours_put < 0 || ssh_put < 0 || ours_get < 0 || ssh_get < 0) rc = 1;

  double ours_small = seconds_of([&] { return b.ours_put_dir(port, b.local + "/small", b.remote + "/small_ours", 16); });
  double ours_small_seq = seconds_of([&] { return b.ours_put_dir(port, b.local + "/small", b.remote + "/small_seq", 1); });
  double ssh_small = seconds_of([&] { return b.openssh(port, "put -r " + b.local + "/small " + b.remote + "/small_sftp\n"); });
  std::string n_text = std::to_string(small_n) + " files of 4 KiB";
  report((n_text + ", 16 at a time").c_str(), ours_small, ssh_small, small_n, "files");
  report((n_text + ", one at a time").c_str(), ours_small_seq, ssh_small, small_n, "files");
  if (ours_small < 0 || ssh_small < 0 || ours_small_seq < 0) rc = 1;

  {
    jyr_test::DelayRelay relay("127.0.0.1", port, std::chrono::milliseconds(25));
    double rtt = 0.050;
    double ours_slow = seconds_of([&] { return b.ours_put_dir(relay.port(), b.local + "/slow", b.remote + "/slow_ours", 16); });
    double ours_slow_seq = seconds_of([&] { return b.ours_put_dir(relay.port(), b.local + "/slow", b.remote + "/slow_seq", 1); });
    double ssh_slow = seconds_of([&] { return b.openssh(relay.port(), "put -r " + b.local + "/slow " + b.remote + "/slow_sftp\n"); });
    std::string s_text = std::to_string(slow_n) + " files at 50 ms RTT";
    report((s_text + ", 16 at a time").c_str(), ours_slow, ssh_slow, slow_n, "files");
    report((s_text + ", one at a time").c_str(), ours_slow_seq, ssh_slow, slow_n, "files");
    std::printf("round trips per file at 50 ms (connect included): ours %.2f (16 at a time), %.2f (one at a time); sftp %.2f\n",
                ours_slow / rtt / slow_n, ours_slow_seq / rtt / slow_n, ssh_slow / rtt / slow_n);
    if (ours_slow < 0 || ssh_slow < 0) rc = 1;
  }

  sh("rm -rf " + b.local);
  sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers stop sshd >/dev/null");
  return rc;
}
