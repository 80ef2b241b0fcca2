// One computer to another through the organisation server's relay, against SFTP to sshd, in the
// same run, on loopback:
//   - put and get of one large file (1 GiB with JYR_BENCH_FULL=1, 32 MiB otherwise);
//   - many 4 KiB files up and down in one folder job (2,000 / 100).
// Both sides run through the transfer engine and the real connector, as a user's queue does: the
// relay side through a "device:" profile (the device backend, HTTPS requests to the organisation
// test server, which hands each call to the other computer's host session over its WebSocket),
// the other through an SFTP profile of the sshd peer. The other computer is a host session of a
// second sign-in of the same user, serving a temporary folder, in this process.
//
// Every call through the relay is one round trip: a request to the server, the call to the host
// and its reply on the WebSocket, the answer. Besides the times, the benchmark reports the calls
// the server relayed: per large file (the chunks) and per small file, by operation.
//
// Sizes: short by default; JYR_BENCH_FULL=1 gives the sizes above; JYR_BENCH_BIG_MIB and
// JYR_BENCH_FILES set them alone, JYR_BENCH_ROUNDS the rounds (default 3 full, 1 short). The
// organisation server is the org peer of $JYR_PEERS_DIR (the benchmarks' CTest fixture starts it);
// sshd is started into the run's temporary folder, which is removed at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/task.hpp"
#include "desktop/org/remote_host.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/state.hpp"
#include "tests/support/engine_run.hpp"
#include "tests/support/org_server.hpp"
#include "tests/support/peers.hpp"

namespace fs = std::filesystem;
namespace org = jyr_transfer_lib::org;
namespace remote_host = jyr_transfer_lib::remote_host;
using jyr_core::Json;
using jyr_core::TransferDirection;
using Clock = std::chrono::steady_clock;

namespace {

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double seconds_of(const std::function<bool()>& fn) {
  auto t0 = Clock::now();
  if (!fn()) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  if (v.empty() || std::any_of(v.begin(), v.end(), [](double x) { return x < 0; })) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The user's other computer as the connector reaches it: the relay's call address and this
// computer's token.
class OtherComputer : public jyr_core::connector::OrgProvider {
 public:
  OtherComputer(std::string call_url, std::string token) : call_url_(std::move(call_url)), token_(std::move(token)) {}
  jyr_core::Result<std::optional<std::pair<std::string, std::string>>> site_credentials(const jyr_core::Profile&) override {
    return std::nullopt;
  }
  jyr_core::Result<std::pair<std::string, std::string>> device_endpoint(const jyr_core::Profile&) override {
    return std::pair{call_url_, token_};
  }

 private:
  std::string call_url_;
  std::string token_;
};

jyr_core::Profile device_profile(const std::string& id) {
  jyr_core::Profile p;
  p.id = id;
  p.name = "B";
  p.protocol = jyr_core::Protocol::Device;
  p.managed = true;
  return p;
}

jyr_core::Profile sshd_profile(const std::map<std::string, std::string>& env, const std::string& id) {
  jyr_core::Profile p;
  p.id = id;
  p.name = id;
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = "127.0.0.1";
  p.port = static_cast<std::uint16_t>(std::stoi(env.at("SSHD_PORT")));
  p.username = env.at("SSHD_USER");
  p.auth = jyr_core::auth_mode::KeyFile{env.at("SSHD_KEY")};
  return p;
}

// The calls the server relayed so far, by operation.
std::map<std::string, long> relayed(const jyr_test::OrgServer& server) {
  std::map<std::string, long> out;
  const Json counts = server.state()["relayed"];
  for (const auto& [op, n] : counts.items()) out[op] = n.get<long>();
  return out;
}

// What was relayed between two looks, per item ("read 1024.0, stat 1.0 per file").
std::string per_item(const std::map<std::string, long>& before, const std::map<std::string, long>& after, double items,
                     double* total) {
  std::string text;
  long sum = 0;
  for (const auto& [op, n] : after) {
    auto it = before.find(op);
    const long d = n - (it == before.end() ? 0 : it->second);
    if (d <= 0) continue;
    sum += d;
    char line[64];
    std::snprintf(line, sizeof line, "%s%s %.2f", text.empty() ? "" : ", ", op.c_str(), d / items);
    text += line;
  }
  *total = sum / items;
  return text;
}

void report(const std::string& what, double relay, double sftp, double amount, bool bytes) {
  std::printf("%-36s relay %8.3f s   sftp %8.3f s   relay/sftp %5.2fx", what.c_str(), relay, sftp, relay / sftp);
  if (bytes) {
    std::printf("   (%.1f / %.1f MB/s)\n", amount / relay / 1e6, amount / sftp / 1e6);
  } else {
    std::printf("   (%.0f / %.0f files/s)\n", amount / relay, amount / sftp);
  }
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

}  // namespace

int main() {
  const char* full_env = std::getenv("JYR_BENCH_FULL");
  const bool full = full_env && *full_env && std::string(full_env) != "0";
  const std::uint64_t big = env_number("JYR_BENCH_BIG_MIB", full ? 1024 : 32) << 20;
  const int small_n = static_cast<int>(env_number("JYR_BENCH_FILES", full ? 2000 : 100));
  const int rounds = std::max<int>(1, static_cast<int>(env_number("JYR_BENCH_ROUNDS", full ? 3 : 1)));

  auto server = jyr_test::OrgServer::open();
  if (!server) {
    std::fprintf(stderr, "organisation server: %s\n", server.error().c_str());
    return 1;
  }
  char tmpl[] = "/tmp/jyr-relay-bench-XXXXXX";
  const std::string work = ::mkdtemp(tmpl);
  ::chmod(work.c_str(), 0755);  // sshd's test user reads its keys beneath it
  const std::string peers = work + "/peers";
  auto peer = [&](const char* verb) {
    return sh("JYR_PEERS_DIR=" + peers + " " + JYR_SOURCE_DIR + "/scripts/peers " + verb + " sshd >/dev/null");
  };
  if (peer("start") != 0) {
    std::fprintf(stderr, "cannot start the sshd peer\n");
    sh("rm -rf " + work);
    return 1;
  }
  auto env = jyr_test::read_env_file(peers + "/sshd.env");
  const std::string remote = env["SSHD_ROOT"];
  const std::string local = work + "/local";
  const std::string share = work + "/share";
  fs::create_directories(local + "/small");
  fs::create_directories(share);
  sh("head -c " + std::to_string(big) + " /dev/urandom > " + local + "/big.bin");
  const std::string block(4096, 'x');
  for (int i = 0; i < small_n; ++i) std::ofstream(local + "/small/f" + std::to_string(i)) << block;

  // Computer B: a second sign-in of the same user, hosting `share` as "Share".
  auto [a_token, a_device] = server->open_session("A");
  auto [b_token, b_device] = server->open_session("B");
  auto host_org = std::make_shared<org::OrgState>();
  host_org->client = std::move(*org::build_org_client());
  host_org->server_url = server->url();
  remote_host::HostSetup setup{server->url() + "/", b_token, "B", "bench-b", {{"Share", share, false}}};
  jyr_core::runtime::CancelToken host_token;
  auto host = jyr_core::runtime::spawn("bench-host", [&] { remote_host::supervise(host_org, setup, host_token); });
  bool hosting = false;
  for (auto until = Clock::now() + std::chrono::seconds(30); !hosting && Clock::now() < until;) {
    const Json hosts = server->state()["hosts"];
    for (const auto& h : hosts)
      if (h["device"] == b_device && !h["hello"].is_null()) hosting = true;
    if (!hosting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  int rc = hosting ? 0 : 1;
  if (!hosting) std::fprintf(stderr, "computer B's host session did not start\n");
  {
    auto computer = std::make_shared<OtherComputer>(server->url() + "/api/v1/remote/" + b_device + "/call", a_token);
    jyr_test::EngineRun eng(work + "/engine-data", {device_profile("device:" + b_device), sshd_profile(env, "sshd")},
                            {}, computer);
    const auto port = static_cast<std::uint16_t>(std::stoi(env["SSHD_PORT"]));
    eng.trust_host_key("127.0.0.1", port, "ssh-ed25519", env["SSHD_HOSTKEY_ED25519"]);
    eng.trust_host_key("127.0.0.1", port, "ecdsa-sha2-nistp256", env["SSHD_HOSTKEY_ECDSA"]);
    if (!hosting || !eng.start()) rc = 1;
    const std::string dev = "device:" + b_device;

    std::printf("Relay benchmark: %s; organisation test server and sshd on loopback; %d round(s)\n",
                full ? "full size" : "short", rounds);
    std::vector<double> r_put, s_put, r_get, s_get, r_up, s_up, r_down, s_down;
    std::map<std::string, long> before, after_put, after_get, after_up, after_down;
    for (int r = 0; r < rounds && rc == 0; ++r) {
      const std::string n = std::to_string(r);
      before = relayed(*server);
      r_put.push_back(seconds_of([&] { return eng.transfer(dev, TransferDirection::Upload, local + "/big.bin", "/Share/big", false); }));
      after_put = relayed(*server);
      s_put.push_back(seconds_of([&] { return eng.transfer("sshd", TransferDirection::Upload, local + "/big.bin", remote + "/big", false); }));
      r_get.push_back(seconds_of([&] { return eng.transfer(dev, TransferDirection::Download, local + "/got_relay", "/Share/big", false); }));
      after_get = relayed(*server);
      s_get.push_back(seconds_of([&] { return eng.transfer("sshd", TransferDirection::Download, local + "/got_sftp", remote + "/big", false); }));
      if (sh("cmp -s " + local + "/big.bin " + local + "/got_relay") != 0 ||
          sh("cmp -s " + local + "/big.bin " + local + "/got_sftp") != 0) {
        std::fprintf(stderr, "a downloaded copy differs from the file\n");
        rc = 1;
      }
      fs::remove(local + "/got_relay");
      fs::remove(local + "/got_sftp");
      fs::remove(share + "/big");
      fs::remove(remote + "/big");

      r_up.push_back(seconds_of([&] { return eng.transfer(dev, TransferDirection::Upload, local + "/small", "/Share/small" + n, true); }));
      after_up = relayed(*server);
      s_up.push_back(seconds_of([&] { return eng.transfer("sshd", TransferDirection::Upload, local + "/small", remote + "/small" + n, true); }));
      r_down.push_back(seconds_of([&] { return eng.transfer(dev, TransferDirection::Download, local + "/down_relay" + n, "/Share/small" + n, true); }));
      after_down = relayed(*server);
      s_down.push_back(seconds_of([&] { return eng.transfer("sshd", TransferDirection::Download, local + "/down_sftp" + n, remote + "/small" + n, true); }));
      if (sh("diff -rq " + local + "/small " + local + "/down_relay" + n + " >/dev/null") != 0) {
        std::fprintf(stderr, "the small files came back different\n");
        rc = 1;
      }
      sh("rm -rf " + local + "/down_relay" + n + " " + local + "/down_sftp" + n + " " + share + "/small" + n + " " +
         remote + "/small" + n);
    }

    const std::string size = std::to_string(big >> 20) + " MiB";
    const std::string files = std::to_string(small_n) + " files of 4 KiB";
    report("put " + size, median(r_put), median(s_put), static_cast<double>(big), true);
    report("get " + size, median(r_get), median(s_get), static_cast<double>(big), true);
    report("put " + files, median(r_up), median(s_up), small_n, false);
    report("get " + files, median(r_down), median(s_down), small_n, false);
    double total = 0;
    std::printf("relayed calls of the last round:\n");
    std::string text = per_item(before, after_put, 1, &total);
    std::printf("  put %s: %.0f calls (%s)\n", size.c_str(), total, text.c_str());
    text = per_item(after_put, after_get, 1, &total);
    std::printf("  get %s: %.0f calls (%s)\n", size.c_str(), total, text.c_str());
    text = per_item(after_get, after_up, small_n, &total);
    std::printf("  put of a small file: %.2f round trips (%s)\n", total, text.c_str());
    text = per_item(after_up, after_down, small_n, &total);
    std::printf("  get of a small file: %.2f round trips (%s)\n", total, text.c_str());
    for (double v : {median(r_put), median(s_put), median(r_get), median(s_get), median(r_up), median(s_up),
                     median(r_down), median(s_down)})
      if (v < 0) rc = 1;
  }

  host_token.cancel();
  host.join();
  peer("stop");
  sh("rm -rf " + work);
  return rc;
}
