// FtpFs against lftp, like with like: the same vsftpd on loopback (explicit FTPS, data
// connections protected and resuming the control session), the same files, in the same run.
//   get:   FtpFs download into a local file        vs  lftp get
//   put:   FtpFs upload from a local file          vs  lftp put
//   many:  small files, one connection, one by one vs  lftp mirror -R
// and the same three through the transfer engine (the small files as one folder job).
// Neither side syncs what it writes, except the engine's download, which makes the local file
// durable before it calls it done; BM_Get_LftpThenSync is its like-with-like counterpart. The
// benchmark starts its own vsftpd through scripts/peers (in build/bench-peers) and stops it at
// the end; JYR_BENCH_FTP_SERVER=proftpd runs the same against proftpd (explicit TLS, session reuse
// required). Default sizes keep a CI run to seconds; JYR_BENCH_FULL=1 runs 1 GiB and 2,000 files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fs/byte_io.hpp"
#include "core/fs/ftp/ftp_fs.hpp"
#include "core/secrets.hpp"
#include "tests/support/engine_run.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace jyr_core;
namespace stdfs = std::filesystem;
namespace ftp = jyr_core::fs::ftp;
using jyr_test::FileReader;
using jyr_test::FileWriter;

bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}

std::uint64_t file_bytes() { return full_size() ? (1ull << 30) : (32ull << 20); }
int small_count() { return full_size() ? 2000 : 100; }
constexpr std::size_t kSmallBytes = 4096;

const std::string kPeersDir = std::string(JYR_BINARY_DIR) + "/bench-peers";

// The server of the run, and the names of its keys in the env file that scripts/peers writes.
struct Server {
  std::string name;    // the peer's name for scripts/peers
  std::string prefix;  // "VSFTPD_" or "PROFTPD_"
  std::string port;    // the key of the explicit-TLS port
};
Server server() {
  const char* v = std::getenv("JYR_BENCH_FTP_SERVER");
  if (v && std::string(v) == "proftpd") return {"proftpd", "PROFTPD_", "PROFTPD_PORT"};
  return {"vsftpd", "VSFTPD_", "VSFTPD_EXPLICIT_PORT"};
}
const std::string kPeers = std::string(JYR_SOURCE_DIR) + "/scripts/peers";

void fill_random(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(std::min<std::uint64_t>(bytes, 1 << 20));
  std::uint64_t x = seed;
  for (std::uint64_t done = 0; done < bytes; done += chunk.size()) {
    for (auto& c : chunk) {  // xorshift: incompressible
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), bytes - done)));
  }
}

// The server, the files and one logged-in backend, made once for the whole run.
struct Fixture {
  jyr_test::TempDir dir{"jyr-ftp-bench"};
  std::string source = (dir / "source.bin").string();
  std::string target = (dir / "target.bin").string();
  std::string many = (dir / "many").string();
  std::map<std::string, std::string> env;
  std::string root;  // the server's folder on disk
  std::string lftp;  // the lftp command line up to the -e script
  std::shared_ptr<ftp::FtpFs> fs;
  std::unique_ptr<jyr_test::EngineRun> engine;  // the queue, with the same server as its site
  bool ok = false;

  Server peer = server();
  std::string user, password;
  std::uint16_t port = 0;

  Fixture() {
    if (std::system(("JYR_PEERS_DIR='" + kPeersDir + "' '" + kPeers + "' start " + peer.name + " >/dev/null").c_str()) !=
        0) {
      std::fprintf(stderr, "cannot start %s\n", peer.name.c_str());
      return;
    }
    env = jyr_test::read_env_file(kPeersDir + "/" + peer.name + ".env");
    root = env[peer.prefix + "ROOT"];
    user = env[peer.prefix + "USER"];
    password = env[peer.prefix + "PASSWORD"];
    port = static_cast<std::uint16_t>(std::stoi(env[peer.port]));
    const std::string ca = env[peer.prefix + "CA_FILE"];
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    fill_random(source, file_bytes(), 88172645463325252ull);
    stdfs::create_directory(many);
    for (int i = 0; i < small_count(); ++i) fill_random(many + "/f" + std::to_string(i), kSmallBytes, 1000 + i);
    // The file that get fetches sits on the server from the start.
    stdfs::copy_file(source, root + "/get.bin");
    std::system(("chown " + user + " '" + root + "/get.bin'").c_str());
    std::system(("cat '" + source + "' > /dev/null").c_str());
    lftp = "lftp -u '" + user + "," + password + "' -e \"set ftp:ssl-force yes; " +
           "set ftp:ssl-protect-data yes; set ssl:ca-file " + ca + "; set net:max-retries 1; " +
           "set xfer:clobber yes; ";
    auto c = ftp::connect(Protocol::Ftps, "localhost", port, user, password, true, std::nullopt, std::nullopt, 10s);
    if (!c) {
      std::fprintf(stderr, "cannot connect: %s\n", c.error().display().c_str());
      return;
    }
    fs = *c;
    Profile site;
    site.id = "ftps";
    site.name = peer.name;
    site.protocol = Protocol::Ftps;
    site.host = "localhost";
    site.port = port;
    site.username = user;
    site.auth = auth_mode::Password{};
    engine = std::make_unique<jyr_test::EngineRun>((dir / "engine-data").string(), std::vector<Profile>{site},
                                                   std::map<std::string, std::string>{
                                                       {secret_keys::profile(site.id), password}});
    if (!engine->start()) {
      std::fprintf(stderr, "the engine did not start\n");
      return;
    }
    ok = true;
  }
  ~Fixture() {
    engine.reset();
    if (fs) (void)fs->close();
    std::system(("JYR_PEERS_DIR='" + kPeersDir + "' '" + kPeers + "' stop " + peer.name + " >/dev/null").c_str());
  }

  std::string url() const { return "ftp://localhost:" + std::to_string(port); }
  // Runs one lftp script against the server.
  bool run_lftp(const std::string& script) const {
    return std::system((lftp + script + "; quit\" " + url() + " >/dev/null 2>&1").c_str()) == 0;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Get_FtpFs(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  runtime::CancelToken token;
  for (auto _ : state) {
    FileWriter sink(fx.target);
    auto n = fx.fs->download(fx.root + "/get.bin", 0, sink, token);
    if (!n || *n != file_bytes()) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Get_Lftp(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  for (auto _ : state) {
    if (!fx.run_lftp("get " + fx.root + "/get.bin -o " + fx.target)) state.SkipWithError("lftp get failed");
  }
  if (stdfs::file_size(fx.target) != file_bytes()) state.SkipWithError("lftp got a short file");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

// lftp get, then the file made durable the way the engine's download makes it: like with like
// for BM_Get_Engine.
void BM_Get_LftpThenSync(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  for (auto _ : state) {
    if (!fx.run_lftp("get " + fx.root + "/get.bin -o " + fx.target)) state.SkipWithError("lftp get failed");
    if (std::system(("sync '" + fx.target + "'").c_str()) != 0) state.SkipWithError("sync failed");
  }
  if (stdfs::file_size(fx.target) != file_bytes()) state.SkipWithError("lftp got a short file");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Put_FtpFs(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  runtime::CancelToken token;
  for (auto _ : state) {
    FileReader source(fx.source);
    auto n = fx.fs->upload(fx.root + "/put.bin", 0, source, token);
    if (!n || *n != file_bytes()) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

void BM_Put_Lftp(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  for (auto _ : state) {
    if (!fx.run_lftp("put " + fx.source + " -o " + fx.root + "/put-lftp.bin")) state.SkipWithError("lftp put failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
}

// One transfer queued as one job (a folder job for the small files), through the engine and
// the real connector. The engine makes a downloaded file durable before it calls it done; lftp
// does not sync.
void through_engine(benchmark::State& state, TransferDirection direction, const std::string& local,
                    const std::string& remote, bool is_dir) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  int run = 0;
  for (auto _ : state) {
    const std::string target = is_dir ? remote + "-" + std::to_string(run++) : remote;
    if (!fx.engine->transfer("ftps", direction, local, target, is_dir)) state.SkipWithError("engine transfer failed");
  }
  if (is_dir) {
    state.SetItemsProcessed(state.iterations() * small_count());
  } else {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_bytes()));
  }
}

void BM_Get_Engine(benchmark::State& state) {
  through_engine(state, TransferDirection::Download, fixture().target, fixture().root + "/get.bin", false);
}
void BM_Put_Engine(benchmark::State& state) {
  through_engine(state, TransferDirection::Upload, fixture().source, fixture().root + "/put-engine.bin", false);
}
void BM_SmallFiles_Engine(benchmark::State& state) {
  through_engine(state, TransferDirection::Upload, fixture().many, fixture().root + "/many-engine", true);
}

void BM_SmallFiles_FtpFs(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  runtime::CancelToken token;
  int run = 0;
  for (auto _ : state) {
    const std::string dest = fx.root + "/many-ours-" + std::to_string(run++);
    if (!fx.fs->ensure_dir(dest)) state.SkipWithError("mkdir failed");
    for (int i = 0; i < small_count(); ++i) {
      const std::string name = "f" + std::to_string(i);
      FileReader source(fx.many + "/" + name);
      auto n = fx.fs->upload(dest + "/" + name, 0, source, token);
      if (!n || *n != kSmallBytes) {
        state.SkipWithError("upload failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * small_count());
}

void BM_SmallFiles_LftpMirrorR(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no server");
  int run = 0;
  for (auto _ : state) {
    const std::string dest = fx.root + "/many-lftp-" + std::to_string(run++);
    if (!fx.run_lftp("mirror -R " + fx.many + " " + dest)) state.SkipWithError("lftp mirror -R failed");
  }
  state.SetItemsProcessed(state.iterations() * small_count());
}

const int kRuns = full_size() ? 3 : 1;

BENCHMARK(BM_Get_FtpFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Get_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Get_Lftp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Get_LftpThenSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Put_FtpFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Put_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_Put_Lftp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_SmallFiles_FtpFs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_SmallFiles_Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);
BENCHMARK(BM_SmallFiles_LftpMirrorR)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kRuns);

}  // namespace
