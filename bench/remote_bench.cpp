// The S3 and WebDAV backends against rclone, on the same servers in the same run:
//   upload:   S3Fs / WebDavFs upload from a local file   vs  rclone copyto FILE :remote:path
//   download: download into a new local file             vs  rclone copyto --ignore-times :remote:path FILE
//             (rclone with its defaults: several streams for large S3 objects)
//   list:     list of one folder of N entries            vs  rclone lsf :remote:folder
// The servers are the test peers (s3rver over TLS, rclone serve webdav), started by scripts/peers
// into a folder of this run. Remotes are given on the fly (":s3,..." and ":webdav,...").
// Default sizes keep a CI run short; JYR_BENCH_FULL=1 runs 1 GiB and 10,000 entries.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/s3/s3.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace jyr_core;
using namespace std::chrono_literals;
namespace fs = jyr_core::fs;
using jyr_test::FileReader;
using jyr_test::FileWriter;

bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}
std::uint64_t file_bytes() { return full_size() ? (1ull << 30) : (24ull << 20); }
int entry_count() { return full_size() ? 10000 : 200; }

// Runs a shell command and gives its output; `ok` says whether it succeeded.
std::string run(const std::string& cmd, bool* ok = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  bool good = ::pclose(p) == 0;
  if (!good) std::fprintf(stderr, "remote_bench: failed: %s\n%s\n", cmd.c_str(), out.c_str());
  if (ok) *ok = good;
  return out;
}

// The peers of one run, started into a folder of their own and stopped when this goes. As the
// fixture's first member it goes also when the set-up after it fails part way (a peer that did
// not start, an unreadable env file): members built before a failure are destroyed on the way out.
struct Peers {
  std::string dir;
  std::vector<std::string> started;
  Peers(std::string folder, std::initializer_list<const char*> names) : dir(std::move(folder)) {
    for (const char* name : names) {
      bool ok = false;
      run(command("start", name), &ok);
      started.emplace_back(name);  // stopped even when its start failed half way
      if (!ok) std::fprintf(stderr, "remote_bench: peer %s did not start\n", name);
    }
  }
  ~Peers() {
    for (auto it = started.rbegin(); it != started.rend(); ++it) run(command("stop", *it));
  }
  Peers(const Peers&) = delete;
  Peers& operator=(const Peers&) = delete;
  std::string command(const char* action, const std::string& name) const {
    return "JYR_PEERS_DIR=" + dir + " " + std::string(JYR_SOURCE_DIR) + "/scripts/peers " + action + " " + name +
           " 2>&1";
  }
};

// A port from an env file; 0 when it is missing or unreadable.
std::uint16_t port_of(const std::map<std::string, std::string>& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return 0;
  try {
    return static_cast<std::uint16_t>(std::stoi(it->second));
  } catch (const std::exception&) {
    return 0;
  }
}

// The peers, a test file and both backends, made once for the whole run.
struct Fixture {
  jyr_test::TempDir dir{"jyr-remote-bench"};
  Peers peers_run{(dir / "peers").string(), {"s3rver", "webdav"}};
  std::string peers = peers_run.dir;
  std::string source = (dir / "source.bin").string();
  std::string target = (dir / "target.bin").string();
  std::map<std::string, std::string> s3env, davenv;
  std::shared_ptr<fs::s3::S3Fs> s3;
  std::shared_ptr<fs::webdav::WebDavFs> dav;
  std::string s3remote, davremote, ca;

  Fixture() {
    s3env = jyr_test::read_env_file(peers + "/s3rver.env");
    davenv = jyr_test::read_env_file(peers + "/webdav.env");
    ca = s3env["S3RVER_CA_FILE"];
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    {
      std::ofstream out(source, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      std::uint64_t x = 88172645463325252ull;
      for (std::uint64_t done = 0; done < file_bytes(); done += chunk.size()) {
        for (auto& c : chunk) {
          x ^= x << 13, x ^= x >> 7, x ^= x << 17;
          c = static_cast<char>(x);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    if (auto port = port_of(s3env, "S3RVER_PORT")) {
      auto s = fs::s3::S3Fs::connect(s3env["S3RVER_HOST"], port, std::nullopt, s3env["S3RVER_ACCESS_KEY"],
                                     s3env["S3RVER_SECRET_KEY"], 10s);
      if (s) s3 = *s;
    }
    if (auto port = port_of(davenv, "WEBDAV_PORT")) {
      auto d = fs::webdav::WebDavFs::connect(davenv["WEBDAV_HOST"], port, false, davenv["WEBDAV_USER"],
                                             davenv["WEBDAV_PASS"], 10s);
      if (d) dav = *d;
    }
    s3remote = ":s3,provider=Other,env_auth=false,access_key_id=" + s3env["S3RVER_ACCESS_KEY"] +
               ",secret_access_key=" + s3env["S3RVER_SECRET_KEY"] + ",endpoint='https://localhost:" +
               s3env["S3RVER_PORT"] + "',force_path_style=true:";
    std::string obscured = run("rclone obscure '" + davenv["WEBDAV_PASS"] + "'");
    while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
    davremote = ":webdav,url='http://" + davenv["WEBDAV_HOST"] + ":" + davenv["WEBDAV_PORT"] +
                "',vendor=other,user=" + davenv["WEBDAV_USER"] + ",pass=" + obscured + ":";
    if (s3) {
      (void)s3->mkdir("/bench");
      (void)s3->mkdir("/bench/many");
    }
    if (dav) (void)dav->mkdir("/many");
    make_entries();
  }

  // N small objects in /bench/many (S3) and N files in /many (WebDAV), put in parallel.
  void make_entries() {
    std::vector<std::thread> threads;
    const int n = entry_count(), workers = 16;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([this, n, w] {
        for (int i = w; i < n; i += workers) {
          std::string name = "entry-" + std::to_string(i) + ".txt";
          std::string body = "x";
          fs::SpanReader a(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
          if (s3) (void)s3->upload("/bench/many/" + name, 0, a, runtime::CancelToken());
        }
      });
    }
    for (auto& t : threads) t.join();
    if (!dav) return;
    std::string root = davenv["WEBDAV_ROOT"] + "/many";
    for (int i = 0; i < n; ++i) std::ofstream(root + "/entry-" + std::to_string(i) + ".txt") << "x";
  }

  // rclone trusts the test CA through SSL_CERT_FILE, which this process has set. Its S3 client
  // cannot take a CA bundle of its own (AWS_CA_BUNDLE), so that is left out.
  void rclone(benchmark::State& state, const std::string& args) {
    bool ok = false;
    benchmark::DoNotOptimize(run("env -u AWS_CA_BUNDLE rclone --config /dev/null " + args + " 2>&1", &ok));
    if (!ok) state.SkipWithError("rclone failed");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixture with a working S3 (WebDAV) backend, or none after the run was marked skipped: a
// peer that did not start must not crash the run, which would leave the other peer running.
Fixture* with_s3(benchmark::State& state) {
  auto& f = fixture();
  if (f.s3) return &f;
  state.SkipWithError("no S3 peer");
  return nullptr;
}
Fixture* with_dav(benchmark::State& state) {
  auto& f = fixture();
  if (f.dav) return &f;
  state.SkipWithError("no WebDAV peer");
  return nullptr;
}

void finish(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * static_cast<std::int64_t>(state.iterations()));
}

void BM_S3_Upload_Ours(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    FileReader r(f.source);
    auto n = f.s3->upload("/bench/big.bin", 0, r, runtime::CancelToken());
    if (!n) state.SkipWithError(n.error().display().c_str());
  }
  finish(state, file_bytes());
}
void BM_S3_Upload_Rclone(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) f.rclone(state, "copyto '" + f.source + "' \"" + f.s3remote + "bench/big-rclone.bin\"");
  finish(state, file_bytes());
}
void BM_S3_Download_Ours(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    ::unlink(f.target.c_str());
    FileWriter w(f.target);
    auto n = f.s3->download("/bench/big.bin", 0, w, runtime::CancelToken());
    if (!n) state.SkipWithError(n.error().display().c_str());
  }
  finish(state, file_bytes());
}
void BM_S3_Download_Rclone(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    ::unlink(f.target.c_str());
    f.rclone(state, "copyto --ignore-times \"" + f.s3remote + "bench/big.bin\" '" + f.target + "'");
  }
  finish(state, file_bytes());
}
void BM_S3_List_Ours(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    auto l = f.s3->list("/bench/many");
    if (!l || l->size() != static_cast<std::size_t>(entry_count())) state.SkipWithError("short S3 listing");
  }
  state.counters["entries"] = entry_count();
}
void BM_S3_List_Rclone(benchmark::State& state) {
  auto* fp = with_s3(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) f.rclone(state, "lsf \"" + f.s3remote + "bench/many\"");
  state.counters["entries"] = entry_count();
}

void BM_WebDav_Upload_Ours(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    FileReader r(f.source);
    auto n = f.dav->upload("/big.bin", 0, r, runtime::CancelToken());
    if (!n) state.SkipWithError(n.error().display().c_str());
  }
  finish(state, file_bytes());
}
void BM_WebDav_Upload_Rclone(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) f.rclone(state, "copyto '" + f.source + "' \"" + f.davremote + "big-rclone.bin\"");
  finish(state, file_bytes());
}
void BM_WebDav_Download_Ours(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    ::unlink(f.target.c_str());
    FileWriter w(f.target);
    auto n = f.dav->download("/big.bin", 0, w, runtime::CancelToken());
    if (!n) state.SkipWithError(n.error().display().c_str());
  }
  finish(state, file_bytes());
}
void BM_WebDav_Download_Rclone(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    ::unlink(f.target.c_str());
    f.rclone(state, "copyto --ignore-times \"" + f.davremote + "big.bin\" '" + f.target + "'");
  }
  finish(state, file_bytes());
}
void BM_WebDav_List_Ours(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) {
    auto l = f.dav->list("/many");
    if (!l || l->size() != static_cast<std::size_t>(entry_count())) state.SkipWithError("short WebDAV listing");
  }
  state.counters["entries"] = entry_count();
}
void BM_WebDav_List_Rclone(benchmark::State& state) {
  auto* fp = with_dav(state);
  if (!fp) return;
  auto& f = *fp;
  for (auto _ : state) f.rclone(state, "lsf \"" + f.davremote + "many\"");
  state.counters["entries"] = entry_count();
}

}  // namespace

BENCHMARK(BM_S3_Upload_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3_Upload_Rclone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3_Download_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3_Download_Rclone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3_List_Ours)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3_List_Rclone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_Upload_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_Upload_Rclone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_Download_Ours)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_Download_Rclone)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_List_Ours)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebDav_List_Rclone)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
