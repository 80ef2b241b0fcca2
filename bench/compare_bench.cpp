// Whole-program benchmark of the folder comparison against `rsync -an --delete` (a dry run,
// which walks both trees and works out the same differences), in the same run, on the same
// trees: this computer against this computer, and this computer against the sshd peer on
// loopback (rsync over ssh with the peer's key, our side over one SFTP connection).
// The trees hold 50,000 entries each with JYR_BENCH_FULL=1 (500 folders of 99 files), 2,000
// otherwise; the right tree differs in a few hundred places. Caches are warmed by one walk first.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "core/fs/local.hpp"
#include "core/fs/sftp/sftp_fs.hpp"
#include "core/sync/compare.hpp"
#include "tests/support/peers.hpp"

namespace fs = std::filesystem;
namespace sftp = jyr_core::fs::sftp;
using Clock = std::chrono::steady_clock;

namespace {

std::string peers_dir() { return std::string(JYR_BINARY_DIR) + "/bench-peers-compare"; }

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

class Known final : public sftp::KnownHostsLookup {
 public:
  std::string ed;
  sftp::KnownHostVerdict check(std::string_view, std::uint16_t, std::string_view alg, std::string_view fp) const override {
    if (alg == "ssh-ed25519" && fp == ed) return sftp::KnownHostVerdict::trusted();
    return {};
  }
};

// `folders` folders of `files` files each, below root; with `differ`, every 97th file is
// another size, every 101st is missing and every 103rd folder has one file more.
void make_tree(const fs::path& root, int folders, int files, bool differ) {
  fs::create_directories(root);
  int n = 0;
  for (int d = 0; d < folders; ++d) {
    fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directory(dir);
    for (int f = 0; f < files; ++f, ++n) {
      if (differ && n % 101 == 0) continue;
      std::ofstream(dir / ("f" + std::to_string(f) + ".txt")) << (differ && n % 97 == 0 ? "changed!" : "same");
    }
    if (differ && d % 103 == 0) std::ofstream(dir / "extra.txt") << "extra";
  }
}

double seconds_of(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void report(const char* what, double ours, double rsync, std::size_t rows) {
  std::printf("%-34s ours %8.3f s (%zu rows)   rsync -an --delete %8.3f s   ratio %.2f\n", what, ours, rows, rsync,
              rsync > 0 ? ours / rsync : 0.0);
}

}  // namespace

int main() {
  const bool full = std::getenv("JYR_BENCH_FULL") != nullptr;
  const int folders = full ? 500 : 40;
  const int files = full ? 99 : 49;  // folders * (files + 1) entries per tree
  std::string peers = peers_dir();
  if (sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers start sshd >/dev/null") != 0) {
    std::fprintf(stderr, "cannot start the sshd peer\n");
    return 1;
  }
  auto env = jyr_test::read_env_file(peers + "/sshd.env");
  char tmpl[] = "/tmp/jyr-compare-bench-XXXXXX";
  const std::string local = ::mkdtemp(tmpl);
  const std::string remote = env["SSHD_ROOT"] + "/compare-bench";
  const auto port = static_cast<std::uint16_t>(std::stoi(env["SSHD_PORT"]));
  int rc = 0;

  make_tree(local + "/left", folders, files, false);
  make_tree(local + "/right", folders, files, true);
  // The remote tree is made on the same disk and handed to the test user.
  sh("rm -rf " + remote);
  make_tree(remote, folders, files, true);
  sh("chown -R " + env["SSHD_USER"] + " " + remote);
  sh("find " + local + " " + remote + " > /dev/null");
  std::printf("Folder comparison: %s; %d entries per tree\n", full ? "full size" : "short", folders * (files + 1));

  jyr_core::CompareOptions options;
  auto disk = std::make_shared<jyr_core::fs::LocalFs>();
  std::size_t rows = 0;
  auto ours = [&](const std::shared_ptr<jyr_core::fs::FileSystem>& right, const std::string& right_root) {
    auto r = jyr_core::sync::compare_trees(disk, local + "/left", right, right_root, options, {});
    if (!r) std::fprintf(stderr, "compare: %s\n", r.error().display().c_str());
    rows = r ? r->size() : 0;
    return static_cast<bool>(r);
  };
  auto rsync = [&](const std::string& target) {
    return sh("rsync -an --delete " + local + "/left/ " + target + "/ > /dev/null") == 0;
  };

  double ours_local = seconds_of([&] { return ours(disk, local + "/right"); });
  double rsync_local = seconds_of([&] { return rsync(local + "/right"); });
  report("this computer against itself", ours_local, rsync_local, rows);
  if (ours_local < 0 || rsync_local < 0) rc = 1;

  auto known = std::make_shared<Known>();
  known->ed = env["SSHD_HOSTKEY_ED25519"];
  sftp::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = port;
  params.user = env["SSHD_USER"];
  params.login = sftp::ssh_login::KeyFile{env["SSHD_KEY"], std::nullopt};
  params.route = sftp::ssh_route::Direct{};
  params.known = known;
  auto site = sftp::connect(params);
  if (!site) {
    std::fprintf(stderr, "sftp: %s\n", site.error().display().c_str());
    rc = 1;
  } else {
    const std::string ssh = "ssh -i " + env["SSHD_KEY"] + " -p " + std::to_string(port) +
                            " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
    double ours_sftp = seconds_of([&] { return ours(std::shared_ptr<jyr_core::fs::FileSystem>(*site), remote); });
    double rsync_ssh = seconds_of([&] {
      return sh("rsync -an --delete -e '" + ssh + "' " + local + "/left/ " + env["SSHD_USER"] + "@127.0.0.1:" + remote +
                "/ > /dev/null") == 0;
    });
    report("this computer against sshd", ours_sftp, rsync_ssh, rows);
    if (ours_sftp < 0 || rsync_ssh < 0) rc = 1;
    (void)(*site)->close();
  }

  sh("rm -rf " + local + " " + remote);
  sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers stop sshd >/dev/null");
  return rc;
}
