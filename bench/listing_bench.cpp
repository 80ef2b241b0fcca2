// Peak memory of listing one large folder, like with like, in the same run: the file pane's
// remote_list (the backend's listing and the command's reply text, as the dispatcher settles it)
// against lftp ("cls -l", which reads and parses the same listing) on vsftpd, and against rclone
// ("lsjson", which lists the same folder as JSON) on rclone's own WebDAV server. Each side runs
// in a process of its own; the figure is that process's peak resident size (getrusage of the
// child), reported as counters in MiB. The folders are made once, of empty files.
// Default size keeps a CI run short (20,000 entries); JYR_BENCH_FULL=1 lists 500,000.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/fs/ftp/ftp_fs.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "desktop/commands/dispatch.hpp"
#include "desktop/commands/files.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/state.hpp"
#include "tests/support/peers.hpp"

namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}
int entry_count() { return full_size() ? 500'000 : 20'000; }

const std::string kPeersDir = std::string(JYR_BINARY_DIR) + "/bench-peers-listing";
const std::string kPeers = std::string(JYR_SOURCE_DIR) + "/scripts/peers";

bool peer(const std::string& action, const std::string& name) {
  return std::system(("JYR_PEERS_DIR='" + kPeersDir + "' '" + kPeers + "' " + action + " " + name + " >/dev/null")
                         .c_str()) == 0;
}

// A folder of `n` empty files with names of the lengths a real folder has.
void fill(const stdfs::path& dir, int n) {
  stdfs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "photo-%07d-holiday.jpg", i);
    ::close(::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
}

// Runs `body` in a child process; its peak resident size in MiB, or -1 when it failed.
double peak_mib(const std::function<bool()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Runs a peer's command line; the peak resident size of the largest process it ran, in MiB.
double peak_of_command(const std::string& command) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::close(fds[0]);
    long peak = -1;
    if (std::system(command.c_str()) == 0) {
      struct rusage ru {};
      ::getrusage(RUSAGE_CHILDREN, &ru);
      peak = ru.ru_maxrss;
    }
    [[maybe_unused]] auto n = ::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  ::close(fds[1]);
  long peak = -1;
  if (::read(fds[0], &peak, sizeof peak) != sizeof peak) peak = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return peak < 0 ? -1 : static_cast<double>(peak) / 1024.0;
}

// The reply of one command as the dispatcher settles it.
class SizeReply final : public jyr_transfer_lib::commands::Reply {
 public:
  void resolve(std::string text) override { size = text.size(); }
  void reject(std::string text) override { std::fprintf(stderr, "remote_list failed: %s\n", text.c_str()); }
  std::size_t size = 0;
};

// remote_list of the folder over a fresh connection, in this (child) process.
bool our_listing(const std::function<jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>>()>& connect,
                 const std::string& folder) {
  auto fs = connect();
  if (!fs) {
    std::fprintf(stderr, "cannot connect: %s\n", fs.error().display().c_str());
    return false;
  }
  jyr_transfer_lib::AppState state;
  state.sessions = std::make_shared<jyr_transfer_lib::SessionRegistry>();
  state.sessions->insert("bench", jyr_transfer_lib::Session{"/", std::nullopt, *fs});
  SizeReply reply;
  jyr_transfer_lib::commands::settle(reply, jyr_transfer_lib::commands::remote_list(state, "bench", folder));
  return reply.size > static_cast<std::size_t>(entry_count()) * 20;
}

struct Fixture {
  std::map<std::string, std::string> ftp, dav;
  std::string obscured;  // the WebDAV password as rclone takes it
  bool ok = false;
  Fixture() {
    if (!peer("start", "vsftpd") || !peer("start", "webdav")) {
      std::fprintf(stderr, "cannot start the peers\n");
      return;
    }
    ftp = jyr_test::read_env_file(kPeersDir + "/vsftpd.env");
    dav = jyr_test::read_env_file(kPeersDir + "/webdav.env");
    fill(stdfs::path(ftp["VSFTPD_ROOT"]) / "big", entry_count());
    fill(stdfs::path(dav["WEBDAV_ROOT"]) / "big", entry_count());
    if (std::FILE* p = ::popen(("rclone obscure '" + dav["WEBDAV_PASS"] + "'").c_str(), "r")) {
      char buf[256] = {};
      if (std::fgets(buf, sizeof buf, p)) obscured = buf;
      ::pclose(p);
      while (!obscured.empty() && (obscured.back() == '\n' || obscured.back() == '\r')) obscured.pop_back();
    }
    ok = !obscured.empty();
  }
  ~Fixture() {
    peer("stop", "vsftpd");
    peer("stop", "webdav");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, double mine, double theirs) {
  if (mine < 0) state.SkipWithError("our listing failed");
  if (theirs < 0) state.SkipWithError("the peer's listing failed");
  state.counters["ours_MiB"] = mine;
  state.counters["peer_MiB"] = theirs;
  state.counters["entries"] = entry_count();
}

void BM_ListingMemory_Ftp_vs_Lftp(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no servers");
  const auto port = static_cast<std::uint16_t>(std::stoi(fx.ftp["VSFTPD_PLAIN_PORT"]));
  const std::string folder = fx.ftp["VSFTPD_ROOT"] + "/big";
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    mine = peak_mib([&] {
      return our_listing(
          [&]() -> jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> {
            auto c = jyr_core::fs::ftp::connect(jyr_core::Protocol::Ftp, "127.0.0.1", port, fx.ftp["VSFTPD_USER"],
                                                fx.ftp["VSFTPD_PASSWORD"], true, std::nullopt, std::nullopt, 10s);
            if (!c) return jyr_core::fail(c.error());
            return std::shared_ptr<jyr_core::fs::FileSystem>(*c);
          },
          folder);
    });
    theirs = peak_of_command("lftp -u '" + fx.ftp["VSFTPD_USER"] + "," + fx.ftp["VSFTPD_PASSWORD"] +
                             "' -e \"set net:max-retries 1; cls -l '" + folder + "' > /dev/null; quit\" ftp://127.0.0.1:" +
                             std::to_string(port) + " >/dev/null 2>&1");
  }
  report(state, mine, theirs);
}
BENCHMARK(BM_ListingMemory_Ftp_vs_Lftp)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ListingMemory_WebDav_vs_Rclone(benchmark::State& state) {
  auto& fx = fixture();
  if (!fx.ok) return state.SkipWithError("no servers");
  const auto port = static_cast<std::uint16_t>(std::stoi(fx.dav["WEBDAV_PORT"]));
  double mine = 0, theirs = 0;
  for (auto _ : state) {
    mine = peak_mib([&] {
      return our_listing(
          [&]() -> jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> {
            auto c = jyr_core::fs::webdav::WebDavFs::connect("127.0.0.1", port, false, fx.dav["WEBDAV_USER"],
                                                             fx.dav["WEBDAV_PASS"], 10s);
            if (!c) return jyr_core::fail(c.error());
            return std::shared_ptr<jyr_core::fs::FileSystem>(*c);
          },
          "/big");
    });
    theirs = peak_of_command("rclone lsjson --config /dev/null ':webdav,url=\"http://127.0.0.1:" + std::to_string(port) +
                             "\",user=" + fx.dav["WEBDAV_USER"] + ",pass=\"" + fx.obscured + "\":big' >/dev/null 2>&1");
  }
  report(state, mine, theirs);
}
BENCHMARK(BM_ListingMemory_WebDav_vs_Rclone)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
