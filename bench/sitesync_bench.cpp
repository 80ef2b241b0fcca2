// Site sync's costs on a large site list: the key derivation alone, sealing and opening a list of
// N profiles (each with one derivation), the payload's writing and reading without the cipher, and
// the merge of two lists of N profiles that differ in a tenth of them.
//
// The short run (CTest) uses 1,000 profiles; `make bench` (JYR_BENCH_FULL=1) adds 10,000.

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/sitesync/bundle.hpp"

namespace {

using jyr_core::Profile;
using jyr_core::sitesync::Bundle;
using jyr_core::sitesync::SyncedProfile;

constexpr const char* kPassphrase = "a passphrase for the benchmark";
constexpr std::int64_t kNow = 1'800'000'000;

bool full() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000);
  if (full()) b->Arg(10000);
  b->Unit(benchmark::kMillisecond);
}

Profile make_profile(int i) {
  Profile p;
  p.id = fmt::format("{:08x}-5f1c-4a7e-9b2d-{:012x}", i * 2654435761u, i);
  p.name = fmt::format("Customer site {:05}", i);
  p.folder = "Customers";
  p.protocol = i % 3 == 0 ? jyr_core::Protocol::Ftps : jyr_core::Protocol::Sftp;
  p.host = fmt::format("host{}.example.com", i);
  p.port = 22;
  p.username = "deploy";
  p.auth = jyr_core::auth_mode::Password{};
  p.remote_path = "/srv/www/site";
  p.local_path = "/home/ann/Sites/site";
  p.notes = "Deploy from the main branch; ask before touching the database.";
  p.web_url = "https://www.example.com";
  p.keep_deleted_days = 30;
  return p;
}

Bundle make_bundle(int n) {
  Bundle b;
  for (int i = 0; i < n; ++i) b.profiles.push_back({make_profile(i), kNow - 86400 + i});
  for (int i = 0; i < n / 20; ++i) b.deleted[fmt::format("gone-{:06}", i)] = kNow - 3600 - i;
  return b;
}

void BM_KeyDerivation(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  unsigned char salt[16] = {1, 2, 3};
  unsigned char key[32];
  for (auto _ : state) {
    if (crypto_pwhash(key, sizeof key, kPassphrase, std::strlen(kPassphrase), salt, jyr_core::sitesync::kArgonPasses,
                      jyr_core::sitesync::kArgonMemoryBytes, crypto_pwhash_ALG_ARGON2ID13) != 0)
      std::abort();
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel("Argon2id, 2 passes, 19,456 KiB");
}
BENCHMARK(BM_KeyDerivation)->Unit(benchmark::kMillisecond);

// One key derivation each.
void BM_Seal(benchmark::State& state) {
  const Bundle b = make_bundle(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto sealed = b.seal(kPassphrase);
    if (!sealed) std::abort();
    bytes = sealed->size();
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Seal)->Apply(sizes);

void BM_Open(benchmark::State& state) {
  const auto sealed = make_bundle(static_cast<int>(state.range(0))).seal(kPassphrase);
  if (!sealed) std::abort();
  for (auto _ : state) {
    auto opened = Bundle::open(*sealed, kPassphrase);
    if (!opened) std::abort();
    benchmark::DoNotOptimize(opened->profiles.size());
  }
}
BENCHMARK(BM_Open)->Apply(sizes);

// The JSON work of sealing and opening, without the derivation and the cipher.
void BM_WritePayload(benchmark::State& state) {
  const Bundle b = make_bundle(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(b.payload());
}
BENCHMARK(BM_WritePayload)->Apply(sizes);

void BM_ReadPayload(benchmark::State& state) {
  const std::string text = make_bundle(static_cast<int>(state.range(0))).payload();
  for (auto _ : state) {
    auto b = Bundle::read_payload(text);
    if (!b) std::abort();
    benchmark::DoNotOptimize(b->profiles.size());
  }
}
BENCHMARK(BM_ReadPayload)->Apply(sizes);

// Two lists of N that differ in N/10 sites: 6 % changed on the other computer, 3 % changed here,
// 1 % deleted there (and as many sites only there, so both lists hold N).
void BM_Merge(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<SyncedProfile> local;
  Bundle remote;
  for (int i = 0; i < n; ++i) {
    SyncedProfile here{make_profile(i), kNow - 86400};
    local.push_back(here);
    const int kind = i % 100;
    if (kind < 6) {
      SyncedProfile there = here;
      there.profile.name += " (renamed there)";
      there.updated_at += 60;
      remote.profiles.push_back(there);
    } else if (kind < 9) {
      local.back().updated_at += 60;
      local.back().profile.name += " (renamed here)";
      remote.profiles.push_back(here);
    } else if (kind < 10) {
      remote.deleted[here.profile.id] = kNow - 600;
      remote.profiles.push_back({make_profile(n + i), kNow - 300});
    } else {
      remote.profiles.push_back(here);
    }
  }
  std::size_t changes = 0;
  for (auto _ : state) {
    auto out = Bundle::merge(local, {}, remote, kNow);
    changes = out.to_save.size() + out.to_delete.size();
    benchmark::DoNotOptimize(out.bundle.profiles.size());
  }
  state.counters["to_save+to_delete"] = static_cast<double>(changes);
}
BENCHMARK(BM_Merge)->Apply(sizes);

}  // namespace
