// The media preview against a video on an SFTP site (the sshd peer on loopback), in one run:
//   - seeking: the time from a Range request for a random place to the first byte of its answer,
//     through the jyrmedia scheme's handler and through the loopback server;
//   - streaming the whole file through the loopback server in 16 MiB ranges, as a player reads it,
//     against the transfer engine's SFTP download of the same file.
// The file is 1 GiB with JYR_BENCH_FULL=1 and 64 MiB otherwise (JYR_BENCH_BIG_MIB sets it); it is
// made in a temporary folder of the site and removed at the end.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "core/records/profile.hpp"
#include "desktop/media/media.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/engine_run.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/media_calls.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/site_sessions.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }



double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

double worst(const std::vector<double>& v) { return v.empty() ? -1 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main() {
  bool full = std::getenv("JYR_BENCH_FULL") != nullptr;
  std::uint64_t size = full ? (1ull << 30) : (64ull << 20);
  if (const char* mib = std::getenv("JYR_BENCH_BIG_MIB")) size = std::stoull(mib) << 20;
  const std::string peers = std::string(JYR_BINARY_DIR) + "/bench-peers-media";
  if (sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers start sshd >/dev/null") != 0) {
    std::fprintf(stderr, "cannot start the sshd peer\n");
    return 1;
  }
  ::setenv("JYR_PEERS_DIR", peers.c_str(), 1);
  auto env = jyr_test::read_env_file(peers + "/sshd.env");
  int rc = 0;
  {
    jyr_test::SiteSessions sites;
    auto site = sites.open(jyr_test::SiteKind::Sftp);
    if (!site) {
      std::fprintf(stderr, "no session: %s\n", site.error().c_str());
      return 1;
    }
    // The video, written straight into the site's folder on this disk, then warm in the cache.
    const std::string video = site->fs->join(site->folder, "clip.mp4");
    sh("head -c " + std::to_string(size) + " /dev/urandom > '" + video + "'");
    if (struct passwd* pw = ::getpwnam(env["SSHD_USER"].c_str())) (void)!::chown(video.c_str(), pw->pw_uid, pw->pw_gid);
    sh("cat '" + video + "' > /dev/null");
    const std::string key = jyr_test::encode_key(site->session_id + "|" + video);

    auto url = jyr_test::call_command(sites.app(), "media_server");
    std::string base = url.value.get<std::string>();
    auto port = static_cast<std::uint16_t>(std::stoi(base.substr(17, base.find('/', 17) - 17)));
    std::string prefix = base.substr(base.find('/', 17));
    std::printf("Media preview benchmark: %s (%llu MiB video on sshd over loopback)\n", full ? "full size" : "short",
                static_cast<unsigned long long>(size >> 20));

    // Seeking: random places, an open-ended range each (2 MiB), as a player asks after a seek.
    std::mt19937_64 rng(29);
    std::vector<double> loopback_ms, scheme_ms;
    jyr_test::RawHttp c(port);
    int seeks = full ? 40 : 12;
    for (int i = 0; i < seeks; ++i) {
      std::uint64_t at = rng() % (size - 1);
      auto t0 = Clock::now();
      c.send("GET " + prefix + "/" + key + " HTTP/1.1\r\nRange: bytes=" + std::to_string(at) + "-\r\n\r\n");
      if (!c.wait_readable()) rc = 1;
      loopback_ms.push_back(ms_since(t0));
      auto r = c.response();
      if (!r || r->status != 206) rc = 1;

      at = rng() % (size - 1);
      jyr_transfer_lib::platform::SchemeRequest req;
      req.uri = "jyrmedia://localhost/" + key;
      req.headers = {{"Range", "bytes=" + std::to_string(at) + "-"}};
      auto responder = std::make_shared<jyr_test::SchemeCapture>();
      auto got = responder->answer.get_future();
      t0 = Clock::now();
      jyr_transfer_lib::media::scheme_request(sites.app(), req, responder);
      auto answer = got.get();
      scheme_ms.push_back(ms_since(t0));
      if (answer.status != 206) rc = 1;
    }
    std::printf("seek to first byte, scheme:   median %6.1f ms   worst %6.1f ms   (%d seeks, goal < 50 ms)\n",
                median(scheme_ms), worst(scheme_ms), seeks);
    std::printf("seek to first byte, loopback: median %6.1f ms   worst %6.1f ms   (%d seeks, goal < 50 ms)\n",
                median(loopback_ms), worst(loopback_ms), seeks);

    // Streaming the whole file through the loopback server, 16 MiB a request.
    auto t0 = Clock::now();
    std::uint64_t got_bytes = 0;
    for (std::uint64_t at = 0; at < size; at += 16ull << 20) {
      std::uint64_t end = std::min<std::uint64_t>(size, at + (16ull << 20)) - 1;
      c.send("GET " + prefix + "/" + key + " HTTP/1.1\r\nRange: bytes=" + std::to_string(at) + "-" + std::to_string(end) +
             "\r\n\r\n");
      auto r = c.response(false, std::chrono::seconds(120));
      if (!r) {
        rc = 1;
        break;
      }
      got_bytes += r->body.size();
    }
    double stream_s = ms_since(t0) / 1000;
    if (got_bytes != size) rc = 1;

    // The engine's SFTP download of the same file, in the same run.
    jyr_core::Profile p;
    p.id = "sshd";
    p.name = "sshd";
    p.protocol = jyr_core::Protocol::Sftp;
    p.host = "127.0.0.1";
    p.port = static_cast<std::uint16_t>(std::stoi(env["SSHD_PORT"]));
    p.username = env["SSHD_USER"];
    p.auth = jyr_core::auth_mode::KeyFile{env["SSHD_KEY"]};
    char tmpl[] = "/tmp/jyr-media-bench-XXXXXX";
    std::string local = ::mkdtemp(tmpl);
    double engine_s = -1;
    {
      jyr_test::EngineRun eng(local + "/engine-data", {p});
      eng.trust_host_key("127.0.0.1", p.port, "ssh-ed25519", env["SSHD_HOSTKEY_ED25519"]);
      eng.trust_host_key("127.0.0.1", p.port, "ecdsa-sha2-nistp256", env["SSHD_HOSTKEY_ECDSA"]);
      if (eng.ok() && eng.start()) {
        auto e0 = Clock::now();
        if (eng.transfer("sshd", jyr_core::TransferDirection::Download, local + "/clip.mp4", video, false))
          engine_s = ms_since(e0) / 1000;
      }
    }
    if (engine_s < 0) rc = 1;
    double mb = static_cast<double>(size) / 1e6;
    std::printf("stream through the loopback server: %6.2f s (%5.0f MB/s); engine SFTP download %6.2f s (%5.0f MB/s); "
                "ratio %.2f (goal >= 0.8)\n",
                stream_s, mb / stream_s, engine_s, mb / engine_s, engine_s / stream_s);
    fs::remove_all(local);
    fs::remove(video);
  }
  sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers stop sshd >/dev/null");
  return rc;
}
