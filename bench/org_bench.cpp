// The organisation sites refresh against the organisation test server: 5,000 department sites and
// 500 computers answered by the server, saved as managed profiles and listed; and the site list
// with that many managed profiles at growing sizes.
//
//   OrgRefresh/first     a refresh into an empty store (every profile new), then list_profiles
//   OrgRefresh/again     the same answers once more (every profile already there), then list_profiles
//   OrgAnswers           the four requests of a refresh alone (/me, /sites, /remote, /ai)
//   OrgListProfiles/N    list_profiles with N managed profiles

#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "desktop/org/request.hpp"
#include "desktop/org/sites.hpp"
#include "desktop/state.hpp"
#include "tests/support/org_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::Json;
namespace org = jyr_transfer_lib::org;
namespace store = jyr_core::store;

constexpr int kSites = 5000;
constexpr int kComputers = 500;

// A signed-in organisation state over a fresh database, talking to a tenant of the test server
// that lists `sites` sites and `computers` computers.
struct Fixture {
  jyr_test::TempDir dir{"jyr-bench-org"};
  std::optional<jyr_test::OrgServer> server;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<org::OrgState> state = std::make_shared<org::OrgState>();
  std::string error;

  Fixture(int sites, int computers) {
    auto s = jyr_test::OrgServer::open();
    if (!s) {
      error = s.error();
      return;
    }
    server = std::move(*s);
    server->generate(sites, computers);
    db = std::make_shared<store::Store>(std::move(*store::Store::open(dir / "data")));
    state->client = std::move(*org::build_org_client());
    state->server_url = server->url();
    auto answer = org::org_request(*state, "POST", "/auth/password",
                                   Json{{"email", "ada@example.org"}, {"password", "secret"}, {"device_name", "bench"}});
    if (!answer) {
      error = answer.error().display();
      return;
    }
    state->session_token = (*answer)["token"].get<std::string>();
  }

  void clear_profiles() {
    auto listed = store::list_profiles(*db);
    if (!listed) return;
    for (const auto& p : *listed) (void)store::delete_profile(*db, p.id);
  }
};

void refresh_and_list(benchmark::State& st, Fixture& f) {
  auto ok = org::refresh_sites(*f.state, *f.db);
  if (!ok) st.SkipWithError(ok.error().display().c_str());
  auto listed = store::list_profiles(*f.db);
  if (!listed || listed->size() != kSites + kComputers) st.SkipWithError("the profiles are not all there");
  benchmark::DoNotOptimize(listed);
}

void OrgRefreshFirst(benchmark::State& st) {
  Fixture f(kSites, kComputers);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  for (auto _ : st) {
    st.PauseTiming();
    f.clear_profiles();
    st.ResumeTiming();
    refresh_and_list(st, f);
  }
  st.counters["profiles"] = kSites + kComputers;
}
BENCHMARK(OrgRefreshFirst)->Name("OrgRefresh/first")->Unit(benchmark::kMillisecond)->UseRealTime();

void OrgRefreshAgain(benchmark::State& st) {
  Fixture f(kSites, kComputers);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  (void)org::refresh_sites(*f.state, *f.db);
  for (auto _ : st) refresh_and_list(st, f);
  st.counters["profiles"] = kSites + kComputers;
}
BENCHMARK(OrgRefreshAgain)->Name("OrgRefresh/again")->Unit(benchmark::kMillisecond)->UseRealTime();

void OrgAnswers(benchmark::State& st) {
  Fixture f(kSites, kComputers);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  for (auto _ : st) {
    for (const char* path : {"/me", "/sites", "/remote", "/ai"}) {
      auto r = org::org_request(*f.state, "GET", path);
      if (!r) st.SkipWithError(r.error().display().c_str());
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(OrgAnswers)->Unit(benchmark::kMillisecond)->UseRealTime();

void OrgListProfiles(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  Fixture f(n, 0);
  if (!f.error.empty()) return st.SkipWithError(f.error.c_str());
  (void)org::refresh_sites(*f.state, *f.db);
  for (auto _ : st) {
    auto listed = store::list_profiles(*f.db);
    if (!listed || static_cast<int>(listed->size()) != n) st.SkipWithError("the profiles are not all there");
    benchmark::DoNotOptimize(listed);
  }
  st.SetComplexityN(n);
}
BENCHMARK(OrgListProfiles)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
