// Loading and saving the settings record against a real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;

namespace {

// Unset, empty and "0" all mean a short run; any other value, even "no", asks for the full one.
bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && *v && std::string_view(v) != "0";
}

// A record as a busy user has it: a few AI connections, watched folders with their own
// exclusions, site sync and shared folders. `scale` multiplies the lists.
Settings realistic(int scale) {
  Settings s = Settings::defaults();
  s.max_concurrent = 8;
  s.max_per_server = 4;
  s.default_conflict_policy = ConflictPolicy::OverwriteIfNewer;
  s.theme = Theme::Dark;
  // The lists grow linearly: scale 1 gives 4 connections, 12 watches and 6 shares, scale 50 gives
  // 200, 600 and 300. Even indexes get the Anthropic provider, odd ones the compatible one.
  for (int i = 0; i < 4 * scale; ++i)
    s.ai_connections.push_back({fmt::format("9f1c2d3e-0000-4000-8000-{:012}", i), fmt::format("Connection {}", i),
                                i % 2 ? AiProvider::OpenaiCompatible : AiProvider::Anthropic,
                                "https://api.example.com/v1", "model-large-2025"});
  // front() needs a non-empty list, so `scale` must be at least 1.
  s.ai_active = s.ai_connections.front().id;
  s.update_url = "https://updates.example.com/jyr/manifest.json";
  s.upload_limit_kbps = 2048;
  s.limit_schedule = LimitSchedule{8, 18};
  for (int i = 0; i < 12 * scale; ++i)
    s.watches.push_back({fmt::format("w-{}", i), fmt::format("/home/zoë/Projekte/site-{}/public", i),
                         fmt::format("p-{}", i % 5), fmt::format("/var/www/site-{}/htdocs", i), i % 3 != 0,
                         {"*.swp", "*.tmp", "node_modules", ".git", "Thumbs.db"}});
  s.site_sync = SiteSyncConfig{"p-0", "/home/ana/.jyr/sites.jyrsync", true, 1735689600};
  s.org_server_url = "https://org.example.com";
  s.remote_access.enabled = true;
  for (int i = 0; i < 6 * scale; ++i)
    s.remote_access.folders.push_back({fmt::format("Share {}", i), fmt::format("/home/zoë/Share {}", i), i % 2 == 0});
  return s;
}

// A temporary database that already holds one saved record. `store` is declared after `dir` and so
// is destroyed first, before the folder under it goes. It is optional because opening can fail and
// happens only in the constructor's body.
struct Fixture {
  jyr_test::TempDir dir{"jyr-bench"};
  std::optional<store::Store> store;
  Settings settings;

  explicit Fixture(int scale) : settings(realistic(scale)) {
    auto opened = store::Store::open(dir.path());
    if (!opened) throw std::runtime_error(opened.error().display());
    store.emplace(std::move(*opened));
    // Without this first save the load benchmark would have no realistic record to read back.
    if (auto saved = store::save_settings(*store, settings); !saved) throw std::runtime_error(saved.error().display());
  }
};

// The fixture is built before the timed loop, so opening the database and the first save don't
// count towards the result.
void BM_LoadSettings(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // Length of the serialised text, not of what the database reads or writes; the byte rate rests
  // on it.
  const auto bytes = write_settings(f.settings).size();
  for (auto _ : state) {
    auto loaded = store::load_settings(*f.store);
    if (!loaded) state.SkipWithError(loaded.error().display().c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SaveSettings(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  // Taken before the first flip of `notify`, so it describes the record as built.
  const auto bytes = write_settings(f.settings).size();
  for (auto _ : state) {
    f.settings.notify = !f.settings.notify;  // a real change each time
    auto saved = store::save_settings(*f.store, f.settings);
    if (!saved) state.SkipWithError(saved.error().display().c_str());
  }
  state.counters["record_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The JSON part of a load alone: reading the stored text into the record.
void BM_ReadSettingsText(benchmark::State& state) {
  // Serialised once up front; no database takes part, so the difference from BM_LoadSettings at
  // the same scale is roughly the cost of the store.
  const std::string text = write_settings(realistic(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto read = read_settings(text);
    if (!read) state.SkipWithError(read.error().display().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.counters["record_bytes"] = static_cast<double>(text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Each Arg becomes state.range(0), the `scale` handed to realistic().
void scales(benchmark::internal::Benchmark* b) {
  b->Arg(1);
  if (full_size()) b->Arg(10)->Arg(50);
}

}  // namespace

// Apply runs scales() while the benchmarks register, before main, so JYR_BENCH_FULL must already
// be set when the program starts.
BENCHMARK(BM_LoadSettings)->Apply(scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadSettingsText)->Apply(scales)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveSettings)->Apply(scales)->Unit(benchmark::kMicrosecond);
