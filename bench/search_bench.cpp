// Remote search over this computer's disk against the system's own tool, like with like:
//   search: search_start through the dispatcher, results as "search" events (JSON) to the host
//           until "done"; reported: time to the first batch and to the end
//   find:   find ROOT -iname '*.log' > /dev/null (the search's pattern is case-insensitive too)
// on one tree, made once, with warm caches. Default size keeps a CI run short; JYR_BENCH_FULL=1
// uses 100,000 entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool full_size() {
  const char* v = std::getenv("JYR_BENCH_FULL");
  return v && std::string(v) == "1";
}

// Folders of 100 entries (every 10th a ".log"), 100 folders to a group.
struct Tree {
  jyr_test::TempDir dir{"jyr-search-bench"};
  int entries = 0;

  Tree() {
    const int wanted = full_size() ? 100000 : 10000;
    for (int g = 0; entries < wanted; ++g) {
      auto group = dir / fmt::format("group{:03}", g);
      stdfs::create_directories(group);
      ++entries;
      for (int f = 0; f < 100 && entries < wanted; ++f) {
        auto folder = group / fmt::format("folder{:03}", f);
        stdfs::create_directory(folder);
        ++entries;
        for (int i = 0; i < 99 && entries < wanted; ++i, ++entries) {
          std::ofstream(folder / fmt::format("file{:02}.{}", i, i % 10 == 0 ? "log" : "dat"));
        }
      }
    }
    // Warm the caches the way both contenders will read them.
    std::string warm = fmt::format("find '{}' > /dev/null", dir.path().string());
    if (std::system(warm.c_str()) != 0) std::abort();
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_Search(benchmark::State& state) {
  auto& t = tree();
  jyr_test::SiteSessions sites;
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point first{}, end{};
  bool done = false;
  sites.host().set_sink([&](std::string_view event, const jyr_core::Json& payload) {
    if (event != "search") return;
    std::lock_guard g(mu);
    if (payload["type"] == "batch" && first == Clock::time_point{}) first = Clock::now();
    if (payload["type"] == "done") {
      end = Clock::now();
      done = true;
      cv.notify_all();
    }
  });
  double first_total = 0;
  double end_total = 0;
  jyr_core::Json args = {{"place", {{"profile_id", nullptr}, {"path", t.dir.path().string()}}},
                         {"query", {{"name", "*.log"}}}};
  for (auto _ : state) {
    {
      std::lock_guard g(mu);
      first = {};
      done = false;
    }
    auto start = Clock::now();
    auto r = jyr_test::call_command(sites.app(), "search_start", args);
    if (!r.ok) {
      state.SkipWithError(r.text.c_str());
      break;
    }
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    first_total += std::chrono::duration<double, std::milli>(first - start).count();
    end_total += std::chrono::duration<double, std::milli>(end - start).count();
  }
  sites.host().set_sink({});
  state.counters["entries"] = t.entries;
  state.counters["first_batch_ms"] = benchmark::Counter(first_total / static_cast<double>(state.iterations()));
  state.counters["end_ms"] = benchmark::Counter(end_total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindName(benchmark::State& state) {
  auto& t = tree();
  std::string cmd = fmt::format("find '{}' -iname '*.log' > /dev/null", t.dir.path().string());
  double end_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("find failed");
      break;
    }
    end_total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  state.counters["entries"] = t.entries;
  state.counters["end_ms"] = benchmark::Counter(end_total / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FindName)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
