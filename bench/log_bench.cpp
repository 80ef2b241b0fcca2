// What a burst of debug logging costs the event path to the page: every kept entry goes through
// the log store (ring, no file) and the forwarder, which sends each as its own "log" event to a
// host that only counts them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/log/filter.hpp"
#include "core/log/log.hpp"
#include "core/log/logger.hpp"
#include "core/log/store.hpp"
#include "desktop/shell/logging.hpp"
#include "desktop/platform/headless_host.hpp"

namespace {

constexpr int kBurst = 100'000;

struct Pipeline {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t delivered = 0;
  jyr_transfer_lib::platform::HeadlessHost host;
  std::shared_ptr<jyr_core::log::LogStore> store = std::make_shared<jyr_core::log::LogStore>();
  jyr_transfer_lib::logging::LogForwarder forwarder{host};
  std::shared_ptr<const jyr_core::log::Installation> previous;

  Pipeline() {
    host.set_sink([this](std::string_view, const jyr_core::Json&) {
      std::lock_guard lk(mu);
      ++delivered;
      cv.notify_all();
    });
    store->set_event_hook([this](const jyr_core::log::LogEntry& e) { forwarder.push(e); });
    previous = jyr_core::log::install(*jyr_core::log::Filter::parse("debug"), {store});
  }
  ~Pipeline() { jyr_core::log::restore(previous); }

  // Logs one burst of debug entries.
  static void burst() {
    for (int i = 0; i < kBurst; ++i) JYR_DEBUG("jyr_core::bench", "entry {} of the burst user=bob", i);
  }

  void wait_for(std::size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return delivered >= n; });
  }
};

// From the first debug call until the page has had every entry of the burst as an event.
void BM_DebugBurstUntilDelivered(benchmark::State& st) {
  Pipeline p;
  std::size_t expected = 0;
  for (auto _ : st) {
    Pipeline::burst();
    expected += kBurst;
    p.wait_for(expected);
  }
  st.SetItemsProcessed(st.iterations() * kBurst);
}
BENCHMARK(BM_DebugBurstUntilDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the logging thread pays: the debug calls alone (the forwarder sends on its own thread).
void BM_DebugBurstOnTheLoggingThread(benchmark::State& st) {
  Pipeline p;
  std::size_t expected = 0;
  for (auto _ : st) {
    Pipeline::burst();
    expected += kBurst;
    st.PauseTiming();
    p.wait_for(expected);
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * kBurst);
}
BENCHMARK(BM_DebugBurstOnTheLoggingThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
