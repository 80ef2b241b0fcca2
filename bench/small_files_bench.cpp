// The cost of a file: many small files (and a tree of mixed sizes, and one big file) through the
// transfer engine against the best peers, side by side in one run, on the same servers:
//   sftp    2,000 × 4 KiB up and down in one folder job       vs  sftp put -r / get -r, rclone
//   tree    20,000 files of 1 KiB–1 MiB (1.07 GB) up and down  vs  sftp -r, rclone
//   slow    200 × 4 KiB down at 50 ms round trip              vs  sftp get -r, rclone
//   vsftpd, proftpd  2,000 × 4 KiB up and down over FTPS      vs  lftp mirror --parallel, rclone
//   s3      2,000 × 4 KiB up and down (s3rver over TLS)       vs  rclone
//   local   10,000 × 4 KiB, this computer to this computer    vs  rclone, cp -r + sync, and the
//           disk's own write + fsync + rename ceiling
//   big     1 GiB put and get over SFTP, with a sync before each round  vs  sftp
// Every side runs as a whole process (start-up and connect included): ours is this program run
// again as `bench_small_files run SITE up|down LOCAL REMOTE [file]`, an engine over a fresh
// database that queues one job and waits until the queue is idle. Each round runs every side of a
// case one after the other; the figures are medians over the rounds, with the CPU time (user +
// system) of each side's whole process tree from wait4. The engine runs at most maxPerServer jobs
// on a site, so the peers get the same number of transfers: 6 (the default), and again 16 with the
// limit raised (JYR_BENCH_CONCURRENT="6,16").
//
// Sizes: short by default (a CTest run of seconds); JYR_BENCH_FULL=1 gives the sizes above.
// JYR_BENCH_CASES="sftp,local" picks cases; JYR_BENCH_ROUNDS the rounds (default 3 full, 1 short);
// JYR_BENCH_WRAP="strace -c -f -o /tmp/x{n}" runs our side under a profiler ({n}: the run's number);
// JYR_BENCH_BASELINE=PATH runs an earlier build of this program as one more side, right after ours,
// for before-and-after figures from one run. Data and servers live
// in a temporary folder (TMPDIR) that is removed at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/support/delay_relay.hpp"
#include "tests/support/engine_run.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/peers.hpp"

namespace stdfs = std::filesystem;
using namespace jyr_core;
using Clock = std::chrono::steady_clock;

namespace {

bool full() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && *v && std::string(v) != "0";
}

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// A port from an env file's value; 0 when it is missing or not a number.
std::uint16_t port_of(const std::string& text) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text.c_str(), &end, 10);
  return end && *end == '\0' && v > 0 && v < 65536 ? static_cast<std::uint16_t>(v) : 0;
}

// ---- the sites, as the peers' env files describe them ----

struct PeerFiles {
  std::string dir;  // JYR_PEERS_DIR of the run
  std::map<std::string, std::string> env(const std::string& peer) const {
    return jyr_test::read_env_file(dir + "/" + peer + ".env");
  }
};

// The site of a case: its profile and secret for our side, and how the peers reach it.
struct Site {
  std::string name;   // sftp, vsftpd, proftpd, s3, local
  Profile profile;
  std::map<std::string, std::string> secrets;
  std::map<std::string, std::string> env;
  std::string root;    // the remote folder the runs write into (for S3 "/bench")
  std::string rclone;  // the rclone remote, up to the path
};

Site make_site(const PeerFiles& peers, const std::string& name, std::uint16_t port_override = 0) {
  Site s;
  s.name = name;
  Profile& p = s.profile;
  p.id = name;
  p.name = name;
  if (name == "sftp") {
    s.env = peers.env("sshd");
    p.protocol = Protocol::Sftp;
    p.host = "127.0.0.1";
    p.port = port_override ? port_override : port_of(s.env["SSHD_PORT"]);
    p.username = s.env["SSHD_USER"];
    p.auth = auth_mode::KeyFile{s.env["SSHD_KEY"]};
    s.root = s.env["SSHD_ROOT"];
    s.rclone = ":sftp,host=127.0.0.1,port=" + std::to_string(p.port) + ",user=" + p.username +
               ",key_file=" + shq(s.env["SSHD_KEY"]) + ",ciphers=aes256-gcm@openssh.com:";
  } else if (name == "vsftpd" || name == "proftpd") {
    const std::string prefix = name == "vsftpd" ? "VSFTPD_" : "PROFTPD_";
    s.env = peers.env(name);
    p.protocol = Protocol::Ftps;
    p.host = "localhost";
    p.port = port_of(s.env[name == "vsftpd" ? "VSFTPD_EXPLICIT_PORT" : "PROFTPD_PORT"]);
    p.username = s.env[prefix + "USER"];
    p.auth = auth_mode::Password{};
    s.secrets[secret_keys::profile(p.id)] = s.env[prefix + "PASSWORD"];
    s.root = s.env[prefix + "ROOT"];
    s.env["CA_FILE"] = s.env[prefix + "CA_FILE"];
    s.env["PASSWORD"] = s.env[prefix + "PASSWORD"];
  } else if (name == "s3") {
    s.env = peers.env("s3rver");
    p.protocol = Protocol::S3;
    p.host = s.env["S3RVER_HOST"];
    p.port = port_of(s.env["S3RVER_PORT"]);
    p.username = s.env["S3RVER_ACCESS_KEY"];
    p.auth = auth_mode::Password{};
    s.secrets[secret_keys::profile(p.id)] = s.env["S3RVER_SECRET_KEY"];
    s.root = "/bench";
    s.env["CA_FILE"] = s.env["S3RVER_CA_FILE"];
    s.rclone = ":s3,provider=Other,env_auth=false,access_key_id=" + s.env["S3RVER_ACCESS_KEY"] +
               ",secret_access_key=" + s.env["S3RVER_SECRET_KEY"] + ",endpoint='https://localhost:" +
               s.env["S3RVER_PORT"] + "',force_path_style=true:";
  } else {
    p.protocol = Protocol::Sftp;  // unused: the local site is this computer's disk
    p.host = "localhost";
    p.port = 22;
    p.username = "me";
    p.auth = auth_mode::Password{};
  }
  return s;
}

// ---- our side: one engine run as a process of its own ----

int run_ours(int argc, char** argv) {
  // run SITE up|down LOCAL REMOTE [file] [port]
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_small_files run SITE up|down LOCAL REMOTE [file|dir] [PORT]\n");
    return 2;
  }
  const std::string site_name = argv[2];
  const auto direction = std::string(argv[3]) == "up" ? TransferDirection::Upload : TransferDirection::Download;
  const std::string local = argv[4], remote = argv[5];
  const bool is_dir = argc < 7 || std::string(argv[6]) != "file";
  const std::uint16_t port = argc >= 8 ? static_cast<std::uint16_t>(std::stoi(argv[7])) : 0;
  PeerFiles peers{env_or("JYR_PEERS_DIR", "")};
  Site site = make_site(peers, site_name, port);
  if (site.env.count("CA_FILE")) ::setenv("SSL_CERT_FILE", site.env["CA_FILE"].c_str(), 1);
  char tmpl[] = "/tmp/jyr-bench-run-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (!made) return 2;
  const std::string data = made;
  int rc = 0;
  {
    std::shared_ptr<store::Store> store;
    std::shared_ptr<engine::Engine> eng;
    std::unique_ptr<jyr_test::EngineRun> run;
    if (site_name == "local") {
      auto opened = store::Store::open(data);
      if (!opened) return 2;
      store = std::make_shared<store::Store>(std::move(*opened));
      (void)store::save_profile(*store, site.profile, 1);
      // The site is this computer's disk, the very file system the engine uses for the local side.
      auto disk = std::make_shared<fs::LocalFs>();
      auto sites = std::make_shared<jyr_test::LocalSiteConnector>();
      sites->set_site(site.profile.id, disk);
      eng = engine::Engine::create(sites, store, disk);
    } else {
      run = std::make_unique<jyr_test::EngineRun>(data, std::vector<Profile>{site.profile}, site.secrets);
      if (!run->ok()) return 2;
      store = run->store();
      eng = run->engine();
      if (site_name == "sftp") {
        run->trust_host_key("127.0.0.1", site.profile.port, "ssh-ed25519", site.env["SSHD_HOSTKEY_ED25519"]);
        run->trust_host_key("127.0.0.1", site.profile.port, "ecdsa-sha2-nistp256", site.env["SSHD_HOSTKEY_ECDSA"]);
      }
    }
    if (const char* c = std::getenv("JYR_BENCH_CONCURRENT_ONE"); c && *c) {
      auto settings = Settings::defaults();
      settings.max_concurrent = settings.max_per_server = std::strtoull(c, nullptr, 10);
      (void)store::save_settings(*store, settings);
    }
    if (!eng->start()) return 2;
    engine::NewTransfer t;
    t.profile_id = site.profile.id;
    t.direction = direction;
    t.local_path = local;
    t.remote_path = remote;
    t.is_dir = is_dir;
    t.conflict_policy = ConflictPolicy::Overwrite;
    if (!eng->enqueue({t})) return 2;
    for (;;) {
      auto idle = eng->is_idle();
      if (!idle || *idle) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto jobs = engine::list_jobs(*store);
    if (!jobs) rc = 1;
    if (jobs) {
      for (const auto& j : *jobs) {
        if (j.state == engine::JobState::Completed) continue;
        if (rc == 0)
          std::fprintf(stderr, "bench run: %s %s: %s\n", std::string(engine::job_state_text(j.state)).c_str(),
                       j.local_path.c_str(), j.error.value_or("").c_str());
        rc = 1;
      }
    }
    eng->shutdown();
    eng->wait_workers_ended(std::chrono::seconds(30));
  }
  stdfs::remove_all(data);
  return rc;
}

// ---- the driver ----

struct Measure {
  double wall = -1;  // seconds; -1 when the run failed
  double cpu = 0;    // user + system of the whole process tree, seconds
};

// The command as it may be printed: rclone's password (obscured, not encrypted) left out.
std::string without_password(std::string cmd) {
  for (std::size_t at = cmd.find("pass="); at != std::string::npos; at = cmd.find("pass=", at)) {
    at += 5;
    const std::size_t end = cmd.find_first_of(",:' ", at);
    cmd.replace(at, (end == std::string::npos ? cmd.size() : end) - at, "***");
  }
  return cmd;
}

// Runs a shell command as a child and measures it.
Measure timed(const std::string& cmd) {
  Measure m;
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return m;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) < 0) return m;
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  m.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    m.wall = wall;
  } else {
    std::fprintf(stderr, "bench: failed (%d): %s\n", status, without_password(cmd).c_str());
  }
  return m;
}

std::size_t count_files(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

double median(std::vector<double> v) {
  if (v.empty() || std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One side of a case: a command that does the whole transfer, and what to clear before it runs.
struct Side {
  std::string name;
  std::function<std::string(int round)> command;
  std::function<void(int round)> before = nullptr;
  std::function<bool(int round)> check = nullptr;  // true when the result is complete
  std::vector<Measure> runs;
};

struct Case {
  std::string title;
  double files = 0;  // files (or bytes, for a big file) per run
  bool per_file = true;
  std::vector<Side> sides;  // the first is ours
};

struct Driver {
  std::string self;  // this program
  std::string work;  // the run's temporary folder
  PeerFiles peers;
  int rounds = 1;
  std::string wrap;  // profiler prefix for our side
  std::string baseline;  // an earlier build of this program, run as one more side after ours
  std::vector<std::string> report;

  mutable int our_runs = 0;
  bool ours_failed = false;  // a run of our side failed or left an incomplete result

  // Our side's command; "{n}" in the profiler prefix becomes the number of the run.
  std::string ours(const std::string& site, const std::string& dir, const std::string& local, const std::string& remote,
                   int concurrent, bool file = false, std::uint16_t port = 0) const {
    std::string prefix = wrap;
    if (auto at = prefix.find("{n}"); at != std::string::npos) prefix.replace(at, 3, std::to_string(++our_runs));
    std::string cmd = "JYR_PEERS_DIR=" + shq(peers.dir) + " JYR_BENCH_CONCURRENT_ONE=" + std::to_string(concurrent) +
                      " " + prefix + " " + shq(self) + " run " + site + " " + dir + " " + shq(local) + " " +
                      shq(remote) + (file ? " file" : " dir");
    if (port) cmd += " " + std::to_string(port);
    // The engine's log lines go to a file, as they do in the program.
    return cmd + " 2>>" + shq(work + "/ours.log");
  }

  void run_case(Case& c) {
    if (!baseline.empty() && !c.sides.empty() && c.sides.front().name == "ours") {
      Side earlier = c.sides.front();
      earlier.name = "ours, baseline build";
      earlier.command = [this, cmd = c.sides.front().command](int r) {
        std::string s = cmd(r);
        if (auto at = s.find(shq(self)); at != std::string::npos) s.replace(at, shq(self).size(), shq(baseline));
        return s;
      };
      c.sides.insert(c.sides.begin() + 1, std::move(earlier));
    }
    for (int r = 0; r < rounds; ++r) {
      for (auto& s : c.sides) {
        if (s.before) s.before(r);
        Measure m = timed(s.command(r));
        if (m.wall >= 0 && s.check && !s.check(r)) {
          std::fprintf(stderr, "bench: %s / %s: incomplete result\n", c.title.c_str(), s.name.c_str());
          m.wall = -1;
        }
        s.runs.push_back(m);
        if (s.before) s.before(r);  // what a side wrote goes before the next side runs
      }
    }
    std::printf("\n%s (medians of %d round(s); ratio: this side's time over ours, above 1 = ours faster)\n",
                c.title.c_str(), rounds);
    double our_wall = -1;
    for (auto& s : c.sides) {
      std::vector<double> walls, cpus;
      for (auto& m : s.runs) {
        walls.push_back(m.wall);
        cpus.push_back(m.cpu);
      }
      const double w = median(walls), cpu = median(cpus);
      if (&s == &c.sides.front()) {
        our_wall = w;
        if (w < 0) ours_failed = true;
      }
      char line[512];
      if (c.per_file) {
        std::snprintf(line, sizeof line, "  %-36s %8.3f s  %8.0f files/s  CPU %7.3f s (%6.1f us a file)  ratio %5.2f",
                      s.name.c_str(), w, w > 0 ? c.files / w : 0.0, cpu, cpu / c.files * 1e6,
                      w > 0 && our_wall > 0 ? w / our_wall : 0.0);
      } else {
        std::snprintf(line, sizeof line, "  %-36s %8.3f s  %8.0f MB/s  CPU %7.3f s  ratio %5.2f", s.name.c_str(), w,
                      w > 0 ? c.files / w / 1e6 : 0.0, cpu, w > 0 && our_wall > 0 ? w / our_wall : 0.0);
      }
      std::printf("%s\n", line);
      std::fflush(stdout);
    }
  }
};

void write_files(const std::string& dir, int n, std::size_t size) {
  stdfs::create_directories(dir);
  std::string block(size, 'x');
  for (int i = 0; i < n; ++i) {
    block[0] = static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt", std::ios::binary) << block;
  }
}

// A tree of `n` files of 1 KiB to 1 MiB, most of them small (the size is 1 KiB × 1024^(u³) for a
// uniform u, which averages about 53 KB), in folders of 100 files two levels deep.
std::uint64_t write_tree(const std::string& dir, int n) {
  std::mt19937_64 rng(20000);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<char> block(1 << 20);
  for (auto& c : block) c = static_cast<char>(rng());
  std::uint64_t total = 0;
  for (int i = 0; i < n; ++i) {
    const double x = u(rng);
    const auto size = static_cast<std::size_t>(1024.0 * std::pow(1024.0, x * x * x));
    const std::string folder = dir + "/d" + std::to_string(i / 1000) + "/e" + std::to_string(i / 100 % 10);
    if (i % 100 == 0) stdfs::create_directories(folder);
    std::ofstream out(folder + "/f" + std::to_string(i) + ".bin", std::ios::binary);
    block[0] = static_cast<char>(i);
    out.write(block.data(), static_cast<std::streamsize>(size));
    total += size;
  }
  return total;
}

// The disk's own ceiling for durable small files: `threads` writers, each writing a 4 KiB file
// under a temporary name, fsync, rename; files per second.
double durable_ceiling(const std::string& dir, int files, int threads) {
  stdfs::create_directories(dir);
  std::atomic<int> next{0};
  std::string block(4096, 'y');
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&] {
      for (int i; (i = next++) < files;) {
        const std::string tmp = dir + "/f" + std::to_string(i) + ".part", fin = dir + "/f" + std::to_string(i);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        [[maybe_unused]] auto w = ::write(fd, block.data(), block.size());
        ::fsync(fd);
        ::close(fd);
        ::rename(tmp.c_str(), fin.c_str());
      }
    });
  }
  for (auto& t : ts) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  stdfs::remove_all(dir);
  return files / s;
}

std::string sftp_cmd(const Site& s, std::uint16_t port, const std::string& batch_file) {
  return "sftp -q -F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
         "-c aes256-gcm@openssh.com -i " +
         shq(s.env.at("SSHD_KEY")) + " -P " + std::to_string(port) + " -b " + shq(batch_file) + " " +
         s.env.at("SSHD_USER") + "@127.0.0.1 >/dev/null";
}

// The peers' own complaints go to a file of the run (a failed side shows in its figures).
std::string peer_log = "/dev/null";

std::string rclone_cmd(const std::string& args) {
  // rclone trusts the test CA through SSL_CERT_FILE; its S3 client takes no CA bundle of its own.
  return "env -u AWS_CA_BUNDLE rclone --config /dev/null -q --log-file " + shq(peer_log) + " " + args;
}

std::string lftp_cmd(const Site& s, const std::string& script) {
  return "lftp -u " + shq(s.profile.username + "," + s.env.at("PASSWORD")) +
         " -e \"set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:ca-file " + s.env.at("CA_FILE") +
         "; set net:max-retries 1; set xfer:clobber yes; " + script + "; quit\" ftp://localhost:" +
         std::to_string(s.profile.port) + " >/dev/null 2>&1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "run") return run_ours(argc, argv);

  const bool big_sizes = full();
  Driver d;
  d.self = stdfs::canonical("/proc/self/exe").string();
  d.rounds = std::max(1, std::atoi(env_or("JYR_BENCH_ROUNDS", big_sizes ? "3" : "1").c_str()));
  d.wrap = env_or("JYR_BENCH_WRAP", "");
  d.baseline = env_or("JYR_BENCH_BASELINE", "");
  const auto cases = split(env_or("JYR_BENCH_CASES", "sftp,tree,slow,vsftpd,proftpd,s3,local,big"), ',');
  auto wanted = [&](const std::string& c) { return std::find(cases.begin(), cases.end(), c) != cases.end(); };
  std::vector<int> limits;
  for (const auto& t : split(env_or("JYR_BENCH_CONCURRENT", big_sizes ? "6,16" : "6"), ','))
    limits.push_back(std::max(1, std::atoi(t.c_str())));

  char tmpl[] = "/tmp/jyr-small-files-XXXXXX";
  std::string base = env_or("TMPDIR", "/tmp") + "/jyr-small-files-XXXXXX";
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  const char* made = ::mkdtemp(name.data());
  if (!made) made = ::mkdtemp(tmpl);
  if (!made) return 1;
  d.work = made;
  d.peers.dir = d.work + "/peers";
  peer_log = d.work + "/peers.log";
  ::chmod(d.work.c_str(), 0755);

  std::vector<std::string> started;
  auto start_peer = [&](const std::string& peer) {
    if (std::find(started.begin(), started.end(), peer) != started.end()) return true;
    started.push_back(peer);
    return sh("JYR_PEERS_DIR=" + shq(d.peers.dir) + " " + JYR_SOURCE_DIR + "/scripts/peers start " + peer +
              " >/dev/null") == 0;
  };
  int rc = 0;
  const int small_n = big_sizes ? 2000 : 50;
  const int local_n = big_sizes ? 10000 : 200;
  const int tree_n = big_sizes ? 20000 : 100;
  const int slow_n = big_sizes ? 200 : 10;
  const std::uint64_t big_bytes = big_sizes ? (1ull << 30) : (16ull << 20);
  const std::string small = d.work + "/small", local_src = d.work + "/local-src", tree = d.work + "/tree";
  write_files(small, small_n, 4096);
  std::printf("The cost of a file: %s sizes, %d round(s), limits %s\n", big_sizes ? "full" : "short", d.rounds,
              env_or("JYR_BENCH_CONCURRENT", big_sizes ? "6,16" : "6").c_str());

  auto rm = [](const std::string& p) { return [p](int) { sh("rm -rf " + shq(p)); }; };
  auto has = [](const std::string& p, std::size_t n) { return [p, n](int) { return count_files(p) == n; }; };

  // SFTP: the small folder, the tree, the slow link.
  if (wanted("sftp") || wanted("tree") || wanted("slow") || wanted("big")) {
    if (!start_peer("sshd")) {
      std::fprintf(stderr, "bench: sshd did not start\n");
      rc = 1;
    }
  }
  const Site sftp = make_site(d.peers, "sftp");
  auto sftp_batch = [&](const std::string& text) {
    const std::string file = d.work + "/batch-" + std::to_string(std::hash<std::string>{}(text)) + ".txt";
    std::ofstream(file) << text;
    return file;
  };
  auto sftp_sides = [&](Case& c, const std::string& src_local, std::size_t n, bool up, int limit,
                        const Site& site, std::uint16_t port, bool with_openssh) {
    const std::string remote = site.root + "/run", local = d.work + "/got";
    const std::string dst = up ? remote : local;
    c.sides.push_back({"ours", [&, src_local, remote, local, up, limit, port](int) {
                         return up ? d.ours("sftp", "up", src_local, remote, limit, false, port)
                                   : d.ours("sftp", "down", local, remote, limit, false, port);
                       },
                       rm(dst), has(dst, n)});
    if (with_openssh) {
      const std::string batch = up ? sftp_batch("put -r " + src_local + " " + remote + "\n")
                                   : sftp_batch("get -r " + remote + " " + local + "\n");
      c.sides.push_back({"sftp " + std::string(up ? "put -r" : "get -r"),
                         [&, batch, port](int) { return sftp_cmd(site, port, batch); }, rm(dst), has(dst, n)});
    }
    const std::string t = std::to_string(limit);
    c.sides.push_back({"rclone --transfers " + t, [=](int) {
                         return up ? rclone_cmd("copy --transfers " + t + " " + shq(src_local) + " \"" +
                                                site.rclone + remote + "\"")
                                   : rclone_cmd("copy --transfers " + t + " \"" + site.rclone + remote + "\" " +
                                                shq(local));
                       },
                       rm(dst), has(dst, n)});
  };
  // A download's source: the files put on the server once, readable by its user.
  auto seed_remote = [&](const std::string& from, const std::string& to) {
    sh("rm -rf " + shq(to) + " && cp -r " + shq(from) + " " + shq(to) + " && chmod -R a+rX " + shq(to));
  };
  const std::uint16_t sshd_port = sftp.profile.port;
  // A folder up, then the same folder down from the server, at every limit.
  auto sftp_up_and_down = [&](const std::string& what, const std::string& folder, std::size_t n) {
    for (int limit : limits) {
      const std::string lim = " (" + std::to_string(limit) + " at a time)";
      Case up{"SFTP, " + what + " up" + lim, double(n)};
      sftp_sides(up, folder, n, true, limit, sftp, sshd_port, true);
      d.run_case(up);
      seed_remote(folder, sftp.root + "/run");
      Case down{"SFTP, " + what + " down" + lim, double(n)};
      sftp_sides(down, folder, n, false, limit, sftp, sshd_port, true);
      // The download's source stays: clear only what the sides fetched.
      for (auto& s : down.sides) s.before = rm(d.work + "/got");
      d.run_case(down);
      sh("rm -rf " + shq(sftp.root + "/run"));
    }
  };
  if (wanted("sftp")) sftp_up_and_down(std::to_string(small_n) + " x 4 KiB in one folder job", small, small_n);
  if (wanted("tree")) {
    const std::uint64_t bytes = write_tree(tree, tree_n);
    std::printf("\ntree: %d files, %.2f GB\n", tree_n, static_cast<double>(bytes) / 1e9);
    sftp_up_and_down("tree of " + std::to_string(tree_n) + " files", tree, tree_n);
    sh("rm -rf " + shq(tree));
  }
  if (wanted("slow")) {
    jyr_test::DelayRelay relay("127.0.0.1", sshd_port, std::chrono::milliseconds(25));
    const std::string slow = d.work + "/slow";
    write_files(slow, slow_n, 4096);
    seed_remote(slow, sftp.root + "/run");
    Site via = make_site(d.peers, "sftp", relay.port());
    for (int limit : {limits.front(), 16}) {
      Case down{"SFTP at 50 ms round trip, " + std::to_string(slow_n) + " x 4 KiB down (" + std::to_string(limit) +
                    " at a time)",
                double(slow_n)};
      sftp_sides(down, slow, slow_n, false, limit, via, relay.port(), limit == limits.front());
      for (auto& s : down.sides) s.before = rm(d.work + "/got");
      d.run_case(down);
    }
    sh("rm -rf " + shq(sftp.root + "/run") + " " + shq(slow));
  }

  // FTPS on vsftpd and proftpd.
  for (const std::string server : {"vsftpd", "proftpd"}) {
    if (!wanted(server)) continue;
    if (!start_peer(server)) {
      std::fprintf(stderr, "bench: %s did not start\n", server.c_str());
      rc = 1;
      continue;
    }
    const Site ftp = make_site(d.peers, server);
    ::setenv("SSL_CERT_FILE", ftp.env.at("CA_FILE").c_str(), 1);
    const std::string remote = ftp.root + "/run", local = d.work + "/got";
    std::string obscured;
    {
      FILE* p = ::popen(("rclone obscure " + shq(ftp.env.at("PASSWORD"))).c_str(), "r");
      char buf[256];
      while (p && std::fgets(buf, sizeof buf, p)) obscured += buf;
      if (p) ::pclose(p);
      while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
    }
    const std::string rc_remote = ":ftp,host=localhost,port=" + std::to_string(ftp.profile.port) +
                                  ",user=" + ftp.profile.username + ",pass=" + obscured + ",explicit_tls=true:";
    for (int limit : limits) {
      const std::string t = std::to_string(limit), lim = " (" + t + " at a time)";
      Case up{"FTPS (" + server + "), " + std::to_string(small_n) + " x 4 KiB up" + lim, double(small_n)};
      up.sides.push_back({"ours", [&, remote, limit](int) { return d.ours(server, "up", small, remote, limit); },
                          rm(remote), has(remote, small_n)});
      up.sides.push_back({"lftp mirror -R --parallel=" + t,
                          [&, remote, t, ftp](int) {
                            return lftp_cmd(ftp, "mirror -R --parallel=" + t + " " + small + " " + remote);
                          },
                          rm(remote), has(remote, small_n)});
      up.sides.push_back({"rclone --transfers " + t,
                          [=](int) {
                            return rclone_cmd("copy --transfers " + t + " " + shq(small) + " \"" + rc_remote +
                                              remote + "\"");
                          },
                          rm(remote), has(remote, small_n)});
      d.run_case(up);
      seed_remote(small, remote);
      Case down{"FTPS (" + server + "), " + std::to_string(small_n) + " x 4 KiB down" + lim, double(small_n)};
      down.sides.push_back({"ours", [&, remote, local, limit](int) { return d.ours(server, "down", local, remote, limit); },
                            rm(local), has(local, small_n)});
      down.sides.push_back({"lftp mirror --parallel=" + t,
                            [&, remote, local, t, ftp](int) {
                              return lftp_cmd(ftp, "mirror --parallel=" + t + " " + remote + " " + local);
                            },
                            rm(local), has(local, small_n)});
      down.sides.push_back({"rclone --transfers " + t,
                            [=](int) {
                              return rclone_cmd("copy --transfers " + t + " \"" + rc_remote + remote + "\" " +
                                                shq(local));
                            },
                            rm(local), has(local, small_n)});
      d.run_case(down);
      sh("rm -rf " + shq(remote));
    }
  }

  // S3 on s3rver.
  if (wanted("s3")) {
    if (!start_peer("s3rver")) {
      std::fprintf(stderr, "bench: s3rver did not start\n");
      rc = 1;
    } else {
      const Site s3 = make_site(d.peers, "s3");
      ::setenv("SSL_CERT_FILE", s3.env.at("CA_FILE").c_str(), 1);
      sh(rclone_cmd("mkdir \"" + s3.rclone + "bench\""));
      const std::string local = d.work + "/got";
      auto purge = [s3](const std::string& key) {
        return [s3, key](int) { sh(rclone_cmd("purge \"" + s3.rclone + key + "\" 2>/dev/null")); };
      };
      for (int limit : limits) {
        const std::string t = std::to_string(limit), lim = " (" + t + " at a time)";
        Case up{"S3 (s3rver), " + std::to_string(small_n) + " x 4 KiB up" + lim, double(small_n)};
        up.sides.push_back({"ours", [&, limit](int) { return d.ours("s3", "up", small, "/bench/run", limit); },
                            purge("bench/run")});
        up.sides.push_back({"rclone --transfers " + t,
                            [=](int) {
                              return rclone_cmd("copy --transfers " + t + " " + shq(small) + " \"" + s3.rclone +
                                                "bench/run\"");
                            },
                            purge("bench/run")});
        d.run_case(up);
        sh(rclone_cmd("copy --transfers 16 " + shq(small) + " \"" + s3.rclone + "bench/src\""));
        Case down{"S3 (s3rver), " + std::to_string(small_n) + " x 4 KiB down" + lim, double(small_n)};
        down.sides.push_back({"ours", [&, local, limit](int) { return d.ours("s3", "down", local, "/bench/src", limit); },
                              rm(local), has(local, small_n)});
        down.sides.push_back({"rclone --transfers " + t,
                              [=](int) {
                                return rclone_cmd("copy --transfers " + t + " \"" + s3.rclone + "bench/src\" " +
                                                  shq(local));
                              },
                              rm(local), has(local, small_n)});
        d.run_case(down);
        purge("bench/src")(0);
      }
    }
  }

  // This computer to this computer.
  if (wanted("local")) {
    write_files(local_src, local_n, 4096);
    const std::string dst = d.work + "/local-dst";
    for (int limit : limits) {
      const std::string t = std::to_string(limit);
      Case c{"folder job, " + std::to_string(local_n) + " x 4 KiB, this computer to this computer (" + t +
                 " at a time), on " + env_or("TMPDIR", "/tmp"),
             double(local_n)};
      c.sides.push_back({"ours", [&, dst, limit](int) { return d.ours("local", "up", local_src, dst, limit); }, rm(dst),
                         has(dst, local_n)});
      c.sides.push_back({"rclone copy --transfers " + t,
                         [=](int) { return rclone_cmd("copy --transfers " + t + " " + shq(local_src) + " " + shq(dst)); },
                         rm(dst), has(dst, local_n)});
      c.sides.push_back({"cp -r", [=](int) { return "cp -r " + shq(local_src) + " " + shq(dst); }, rm(dst),
                         has(dst, local_n)});
      c.sides.push_back({"cp -r, then sync of each file",
                         [=](int) {
                           return "cp -r " + shq(local_src) + " " + shq(dst) + " && find " + shq(dst) +
                                  " -type f -exec sync {} +";
                         },
                         rm(dst), has(dst, local_n)});
      d.run_case(c);
      const double ceiling = durable_ceiling(d.work + "/ceiling", local_n, limit);
      std::printf("  %-36s %8.0f files/s (write, fsync, rename in %d threads)\n", "the disk's own ceiling", ceiling,
                  limit);
    }
    sh("rm -rf " + shq(local_src));
  }

  // One big file over SFTP, whole processes, a sync before each.
  if (wanted("big")) {
    const std::string big = d.work + "/big.bin", remote = sftp.root + "/big.bin", got = d.work + "/big-got.bin";
    sh("head -c " + std::to_string(big_bytes) + " /dev/urandom > " + shq(big));
    const std::string put_batch = sftp_batch("put " + big + " " + remote + "\n");
    const std::string get_batch = sftp_batch("get " + remote + " " + got + "\n");
    auto synced = [](const std::string& p) { return [p](int) { sh("rm -f " + shq(p) + " && sync"); }; };
    Case put{"SFTP, one file of " + std::to_string(big_bytes >> 20) + " MiB put", double(big_bytes), false};
    put.sides.push_back({"ours", [&](int) { return d.ours("sftp", "up", big, remote, limits.front(), true); },
                         synced(remote)});
    put.sides.push_back({"sftp put", [&](int) { return sftp_cmd(sftp, sshd_port, put_batch); }, synced(remote)});
    d.run_case(put);
    sh("cp " + shq(big) + " " + shq(remote) + " && chmod a+r " + shq(remote));
    Case get{"SFTP, one file of " + std::to_string(big_bytes >> 20) + " MiB get", double(big_bytes), false};
    get.sides.push_back({"ours", [&](int) { return d.ours("sftp", "down", got, remote, limits.front(), true); },
                         synced(got)});
    get.sides.push_back({"sftp get", [&](int) { return sftp_cmd(sftp, sshd_port, get_batch); }, synced(got)});
    get.sides.push_back({"sftp get, then sync FILE",
                         [&](int) { return sftp_cmd(sftp, sshd_port, get_batch) + " && sync " + shq(got); },
                         synced(got)});
    d.run_case(get);
    sh("rm -f " + shq(remote) + " " + shq(big) + " " + shq(got));
  }

  if (d.ours_failed) rc = 1;
  for (auto it = started.rbegin(); it != started.rend(); ++it)
    sh("JYR_PEERS_DIR=" + shq(d.peers.dir) + " " + JYR_SOURCE_DIR + "/scripts/peers stop " + *it + " >/dev/null");
  sh("rm -rf " + shq(d.work));
  return rc;
}
