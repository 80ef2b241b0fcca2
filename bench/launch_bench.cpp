// Launch of the desktop program under Xvfb, with warm caches (one untimed launch first) and a
// fresh data folder each time, as a first start after install would:
//
// - BM_LaunchToAppInfo: from starting jyr-transfer to the page's first app_info call answered.
//   The program starts in automation mode with an inspector address, a WebDriver attaches to it
//   and, as soon as the page has loaded, the page calls app_info through its bridge.
// - BM_LaunchToFirstPageCall: from starting jyr-transfer, without any driver, to the first command
//   the page's own start-up sends (its settings), seen in the program's log.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::map<std::string, std::string> program_env(const std::string& display, const jyr_test::TempDir& home) {
  return {{"DISPLAY", display},
          {"WAYLAND_DISPLAY", ""},
          {"GDK_BACKEND", "x11"},
          {"NO_AT_BRIDGE", "1"},
          {"NO_COLOR", "1"},
          {"JYR_LOG", "jyr_transfer_lib::host=debug"},
          {"XDG_DATA_HOME", home.path().string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()}};
}

// One launch to the page's app_info call answered; the seconds, or a negative value on failure.
double launch_to_app_info(const std::string& display) {
  jyr_test::TempDir home("jyr-launch");
  auto env = program_env(display, home);
  const std::string inspector = "127.0.0.1:" + std::to_string(jyr_test::free_port());
  env["WEBKIT_INSPECTOR_SERVER"] = inspector;
  // The driver is ready before the clock starts; it reaches the program only when asked.
  auto driver = jyr_test::WebDriverServer::start(env, (home / "driver.txt").string(), inspector);
  if (!driver) return -1;
  auto start = Clock::now();
  auto p = jyr_test::ChildProcess::start({jyr_test::jyr_transfer_path(), "--automation"},
                                         {.env = env, .output_file = (home / "out.txt").string()});
  if (!p) return -1;
  std::unique_ptr<jyr_test::WebDriverSession> session;
  while (!session && Clock::now() < start + std::chrono::seconds(30) && p->running()) {
    if (auto s = jyr_test::WebDriverSession::attach(**driver)) {
      session = std::move(*s);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!session) return -1;
  // The driver runs the script once the page has loaded.
  auto reply = session->execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.jyr.postMessage({cmd: 'app_info', args: '{}'}).then(done, (e) => done(''));");
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!reply || !reply->is_string() || reply->get<std::string>().find("\"version\"") == std::string::npos) return -1;
  if (read_all(home / "out.txt").find("page call app_info") == std::string::npos) return -1;
  return s;
}

// One launch to the page's first command call; the seconds, or a negative value on failure.
double launch_to_first_call(const std::string& display) {
  jyr_test::TempDir home("jyr-launch");
  auto out = home / "out.txt";
  auto start = Clock::now();
  auto p = jyr_test::ChildProcess::start({jyr_test::jyr_transfer_path()},
                                         {.env = program_env(display, home), .output_file = out.string()});
  if (!p) return -1;
  while (Clock::now() < start + std::chrono::seconds(30) && p->running()) {
    if (read_all(out).find("page call ") != std::string::npos) {
      double s = std::chrono::duration<double>(Clock::now() - start).count();
      p->stop();
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

jyr_test::Xvfb* display_server(benchmark::State& state) {
  static auto xvfb = jyr_test::Xvfb::start();
  if (!xvfb) {
    state.SkipWithError(xvfb.error().c_str());
    return nullptr;
  }
  return xvfb->get();
}

void run_launches(benchmark::State& state, double (*launch)(const std::string&), const char* what) {
  auto* x = display_server(state);
  if (!x) return;
  if (launch(x->display()) < 0) {  // warm caches, untimed
    state.SkipWithError(what);
    return;
  }
  for (auto _ : state) {
    double s = launch(x->display());
    if (s < 0) {
      state.SkipWithError(what);
      return;
    }
    state.SetIterationTime(s);
  }
}

void BM_LaunchToAppInfo(benchmark::State& state) {
  run_launches(state, &launch_to_app_info, "jyr-transfer's page did not answer app_info");
}
BENCHMARK(BM_LaunchToAppInfo)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LaunchToFirstPageCall(benchmark::State& state) {
  run_launches(state, &launch_to_first_call, "jyr-transfer did not reach the page's first command call");
}
BENCHMARK(BM_LaunchToFirstPageCall)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
