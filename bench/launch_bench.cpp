// Launch of the desktop program: from starting jyr-transfer to the page's first command call
// (the page is loaded, its scripts run and reach the program through the bridge),
// under Xvfb, with warm caches (one untimed launch first). Each run has a fresh data folder, as
// a first start after install would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One launch; the seconds until the page's first command call, or a negative value on failure.
double launch_once(const std::string& display) {
  jyr_test::TempDir home("jyr-launch");
  auto out = home / "out.txt";
  auto start = std::chrono::steady_clock::now();
  auto p = jyr_test::ChildProcess::start(
      {jyr_test::jyr_transfer_path()},
      {.env = {{"DISPLAY", display},
               {"WAYLAND_DISPLAY", ""},
               {"GDK_BACKEND", "x11"},
               {"NO_AT_BRIDGE", "1"},
               {"NO_COLOR", "1"},
               {"JYR_LOG", "jyr_transfer_lib::host=debug"},
               {"XDG_DATA_HOME", home.path().string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}},
       .output_file = out.string()});
  if (!p) return -1;
  auto limit = start + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit && p->running()) {
    if (read_all(out).find("page call ") != std::string::npos) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      p->stop();
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void BM_LaunchToFirstPageCall(benchmark::State& state) {
  static auto xvfb = jyr_test::Xvfb::start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return;
  }
  static const bool warm = launch_once((*xvfb)->display()) >= 0;
  if (!warm) {
    state.SkipWithError("jyr-transfer did not reach the page's first command call");
    return;
  }
  for (auto _ : state) {
    double s = launch_once((*xvfb)->display());
    if (s < 0) {
      state.SkipWithError("jyr-transfer did not reach the page's first command call");
      return;
    }
    state.SetIterationTime(s);
  }
}
BENCHMARK(BM_LaunchToFirstPageCall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
