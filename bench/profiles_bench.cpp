// Profile store and site-manager command costs against a real database file: saving one profile
// and listing all of them, at growing numbers of stored profiles.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/filter.hpp"
#include "core/log/logger.hpp"
#include "core/records/profile.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "desktop/commands/profiles.hpp"
#include "desktop/platform/keychain.hpp"
#include "desktop/state.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::Json;
using jyr_core::Profile;
namespace store = jyr_core::store;

bool full() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}

Profile make_profile(int i) {
  Profile p;
  p.id = fmt::format("bench-{:08}", i);
  p.name = fmt::format("Site {:05} {}", (i * 7919) % 100000, i);
  p.folder = "Bench";
  p.protocol = jyr_core::Protocol::Sftp;
  p.host = fmt::format("host{}.example.com", i);
  p.port = 22;
  p.username = "deploy";
  p.auth = jyr_core::auth_mode::Password{};
  p.remote_path = "/srv/www";
  p.notes = "a short note about this site";
  return p;
}

// A state over a fresh database holding `n` profiles (half of them with a stored password).
struct Fixture {
  jyr_test::TempDir dir{"jyr-bench-profiles"};
  jyr_transfer_lib::AppState state;

  explicit Fixture(int n) {
    state.store = std::make_shared<store::Store>(std::move(*store::Store::open(dir / "data")));
    state.secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
    for (int i = 0; i < n; ++i) {
      Profile p = make_profile(i);
      if (!store::save_profile(*state.store, p, 1000 + i)) std::abort();
      if (i % 2 == 0) (void)state.secrets->keychain().set("profile:" + p.id, "pw");
    }
  }
};

// The site manager's command lines would otherwise go to the console at every call.
struct QuietLog {
  std::shared_ptr<const jyr_core::log::Installation> previous =
      jyr_core::log::install(*jyr_core::log::Filter::parse("error"), {});
  ~QuietLog() { jyr_core::log::restore(previous); }
};

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000);
  if (full()) b->Arg(10000);
}

// Saving one profile (validation, writing, upsert and tombstone delete in one transaction) when the
// store already holds N profiles.
void BM_StoreSaveProfile(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  int i = 0;
  for (auto _ : st) {
    Profile p = make_profile(i % 64);  // updates of existing rows keep the size at N
    p.name += fmt::format(" renamed {}", i);
    if (!store::save_profile(*f.state.store, p, 5000 + i)) st.SkipWithError("save failed");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_StoreSaveProfile)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Listing and parsing all N profiles.
void BM_StoreListProfiles(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto list = store::list_profiles(*f.state.store);
    if (!list || list->size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_StoreListProfiles)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The rows alone (the query with its name ordering), without reading their JSON.
void BM_StoreListRows(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto rows = store::list_profile_rows(*f.state.store);
    if (!rows || rows->size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("list failed");
    benchmark::DoNotOptimize(rows);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_StoreListRows)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The `save_profile` command with a remembered password.
void BM_CommandSaveProfile(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  QuietLog quiet;
  int i = 0;
  for (auto _ : st) {
    Profile p = make_profile(i % 64);
    p.name += fmt::format(" renamed {}", i);
    Json args = {{"req",
                  {{"profile", p.to_json()},
                   {"secret", "pw"},
                   {"remember", true},
                   {"proxy_secret", nullptr},
                   {"jump_secret", nullptr}}}};
    // As the registry does: the argument read from its text, then the handler.
    auto req = jyr_core::json::decode<jyr_transfer_lib::commands::SaveProfile>(args["req"].dump());
    if (!req || !jyr_transfer_lib::commands::save_profile(f.state, std::move(*req))) st.SkipWithError("save failed");
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CommandSaveProfile)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The `list_profiles` command: the list plus one keychain lookup per profile for "has_secret".
void BM_CommandListProfiles(benchmark::State& st) {
  Fixture f(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    auto r = jyr_transfer_lib::commands::list_profiles(f.state);
    if (!r || r->size() != static_cast<std::size_t>(st.range(0))) st.SkipWithError("list failed");
    benchmark::DoNotOptimize(r);
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_CommandListProfiles)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// The keychain of the real Secret Service: gnome-keyring on the private bus of the keyring peer
// (started by CTest for the benchmarks), under a service name of this process. Every one of the N
// profiles has a stored password; the items are removed again at the end.
struct KeyringFixture {
  jyr_test::TempDir dir{"jyr-bench-keyring"};
  jyr_transfer_lib::AppState state;
  std::string service;
  std::vector<std::string> keys;
  std::string error;

  // A service of its own per size: the fixtures of all sizes live until the end of the run.
  explicit KeyringFixture(int n) : service(fmt::format("app.jyr.transfer.bench.{}.{}", ::getpid(), n)) {
    auto env = jyr_test::peer_env("keyring");
    if (!env) {
      error = env.error();
      return;
    }
    // GLib reads the bus address when it first connects, which no benchmark before this one did.
    for (const auto& [k, v] : *env) ::setenv(k.c_str(), v.c_str(), 1);
    state.store = std::make_shared<store::Store>(std::move(*store::Store::open(dir / "data")));
    state.secrets =
        std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_transfer_lib::platform::KeychainStore>(service));
    for (int i = 0; i < n; ++i) {
      Profile p = make_profile(i);
      if (!store::save_profile(*state.store, p, 1000 + i)) std::abort();
      keys.push_back("profile:" + p.id);
      if (auto r = state.secrets->keychain().set(keys.back(), "pw"); !r) {
        error = r.error().display();
        return;
      }
    }
  }
  ~KeyringFixture() {
    if (state.secrets)
      for (const auto& k : keys) (void)state.secrets->keychain().remove(k);
  }
};

// One filled keyring per size for the whole run, shared by the benchmarks below: gnome-keyring
// writes its whole file again for every item stored, so filling it is the slow part.
// The fixture of the benchmark's size, or none when it could not be filled (the benchmark then
// stops with the reason).
KeyringFixture* keyring_fixture(benchmark::State& st) {
  static std::map<int, std::unique_ptr<KeyringFixture>> fixtures;
  auto& f = fixtures[static_cast<int>(st.range(0))];
  if (!f) f = std::make_unique<KeyringFixture>(static_cast<int>(st.range(0)));
  if (f->error.empty()) return f.get();
  st.SkipWithError(f->error.c_str());
  return nullptr;
}

// Every profile's "has_secret" matches the keyring, else the benchmark stops with an error.
bool list_matches_keyring(benchmark::State& st, KeyringFixture& f) {
  auto r = jyr_transfer_lib::commands::list_profiles(f.state);
  if (!r || r->size() != static_cast<std::size_t>(st.range(0))) {
    st.SkipWithError("list failed");
    return false;
  }
  std::size_t with = 0;
  for (const auto& p : *r) with += p["has_secret"].get<bool>();
  if (with != f.keys.size()) {
    st.SkipWithError("has_secret does not match the keyring");
    return false;
  }
  benchmark::DoNotOptimize(r);
  return true;
}

// Filling the keyring costs far more than the listing: 10,000 items would take over an hour.
void keyring_sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000);
  if (full()) b->Arg(5000);
}

// The `list_profiles` command against the real keyring, opened again: "has_secret" for every
// profile comes from one search of the service's items, whose paths the keychain already knows.
void BM_CommandListProfilesKeyring(benchmark::State& st) {
  KeyringFixture* fixture = keyring_fixture(st);
  if (!fixture) return;
  KeyringFixture& f = *fixture;
  if (!list_matches_keyring(st, f)) return;  // the first listing of the run is timed below
  for (auto _ : st)
    if (!list_matches_keyring(st, f)) break;
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_CommandListProfilesKeyring)
    ->Apply(keyring_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The first `list_profiles` of a run against the real keyring: the search, then the attributes of
// every item read once, all requested at once.
void BM_CommandListProfilesKeyringFirst(benchmark::State& st) {
  KeyringFixture* fixture = keyring_fixture(st);
  if (!fixture) return;
  KeyringFixture& f = *fixture;
  auto shared = f.state.secrets;
  for (auto _ : st) {
    st.PauseTiming();
    f.state.secrets =
        std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_transfer_lib::platform::KeychainStore>(f.service));
    st.ResumeTiming();
    const bool ok = list_matches_keyring(st, f);
    st.PauseTiming();
    f.state.secrets = shared;
    st.ResumeTiming();
    if (!ok) break;
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_CommandListProfilesKeyringFirst)
    ->Apply(keyring_sizes)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// Filling an empty store with N profiles, one save each.
void BM_StoreFill(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    auto f = std::make_unique<Fixture>(0);
    st.ResumeTiming();
    for (int i = 0; i < st.range(0); ++i)
      if (!store::save_profile(*f->state.store, make_profile(i), 1000 + i)) st.SkipWithError("save failed");
    st.PauseTiming();
    f.reset();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * st.range(0));
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_StoreFill)->Apply(sizes)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN)->Iterations(1);

}  // namespace
