// The file pane on a folder of 100,000 entries, in the real window under Xvfb, driven through
// WebKitWebDriver: the time from asking for the folder in the path bar to its rows being drawn
// (listed by the program, carried to the page, sorted, virtualised), and the frame rate while
// the list is scrolled by script, counted with requestAnimationFrame. Warm: the folder is opened
// once untimed first.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::Json;

constexpr int kEntries = 100000;
const std::string kBigFooter = std::to_string(kEntries) + " items";

struct Fixture {
  jyr_test::TempDir home{"jyr-pane-bench"};
  fs::path big = home / "big";
  std::unique_ptr<jyr_test::DrivenApp> app;
  std::string error;

  Fixture() {
    fs::create_directories(big);
    for (int i = 0; i < kEntries; ++i) {
      // Names with numbers of different lengths, so the collator's numeric order has work to do.
      std::string name = (i % 10 == 0 ? "Folder " : "file ") + std::to_string(i) + (i % 10 == 0 ? "" : ".txt");
      auto p = big / name;
      if (i % 10 == 0) fs::create_directory(p);
      else ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    jyr_test::DrivenApp::Options options;
    options.env = {{"HOME", home.path().string()}};
    auto started = jyr_test::DrivenApp::start(options);
    if (!started) {
      error = started.error();
      return;
    }
    app = std::move(*started);
    auto& s = app->session();
    (void)s.set_window_size(1280, 820);
    auto listed = s.execute("return (window.__JYR_BOOT__?.registered ?? []).includes('local_list');");
    if (!listed || *listed != true) {
      error = "this program has no local file commands";
      return;
    }
    auto ready = s.wait_until("return document.querySelector('[data-pane-key=main-local] .file-rows .file-row') !== null;");
    if (!ready) error = "the local pane did not list the home folder: " + ready.error();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Types the folder into the path bar, submits it and waits (in the page) until the footer counts
// its rows; the milliseconds that took, measured with performance.now().
double open_folder(jyr_test::WebDriverSession& s, const std::string& folder, const std::string& footer) {
  auto r = s.execute_async(
      "const [folder, footer, done] = arguments;"
      "const pane = document.querySelector('[data-pane-key=main-local]');"
      "const input = pane.querySelector('.path-input');"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, folder);"
      "input.dispatchEvent(new Event('input', {bubbles: true}));"
      "const t0 = performance.now();"
      "input.form.requestSubmit();"
      "const check = () => {"
      "  const foot = pane.querySelector('[data-pane-footer]');"
      "  const rows = pane.querySelectorAll('.file-rows .file-row').length;"
      "  if (foot && foot.textContent === footer && rows > 0) done(performance.now() - t0);"
      "  else requestAnimationFrame(check);"
      "};"
      "requestAnimationFrame(check);",
      Json::array({folder, footer}));
  return r && r->is_number() ? r->get<double>() : -1;
}

// Scrolls the list by script, `step` pixels a frame, for about two seconds; the frames counted
// and the longest frame.
Json scroll_frames(jyr_test::WebDriverSession& s, int step) {
  auto r = s.execute_async(
      "const [step, done] = arguments;"
      "const body = document.querySelector('[data-pane-key=main-local] .file-body');"
      "body.scrollTop = 0;"
      "let frames = 0, worst = 0, last = null, start = null, settle = 2;"
      "const frame = (t) => {"
      "  if (settle > 0) { settle--; requestAnimationFrame(frame); return; }"  // the jump to the top is no scroll
      "  if (start === null) { start = t; last = t; }"
      "  else { worst = Math.max(worst, t - last); last = t; frames++; }"
      "  body.scrollTop += step;"
      "  if (t - start < 2000) requestAnimationFrame(frame);"
      "  else done({frames, ms: t - start, worst, top: body.scrollTop});"
      "};"
      "requestAnimationFrame(frame);",
      Json::array({step}));
  return r ? *r : Json();
}

void BM_OpenFolderOf100000Entries(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto& s = f.app->session();
  const std::string home = f.home.path().string();
  if (open_folder(s, f.big.string(), kBigFooter) < 0 || open_folder(s, home, "1 item") < 0) {
    state.SkipWithError("the folder did not open");
    return;
  }
  for (auto _ : state) {
    double ms = open_folder(s, f.big.string(), kBigFooter);
    if (ms < 0) {
      state.SkipWithError("the folder did not open");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    state.PauseTiming();
    (void)open_folder(s, home, "1 item");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenFolderOf100000Entries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The part of opening that is the command: local_list of the folder through the page's bridge,
// up to the parsed reply (the program lists, writes the JSON, the web view carries it).
void BM_ListCommandOf100000Entries(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto& s = f.app->session();
  for (auto _ : state) {
    auto r = s.execute_async(
        "const [folder, done] = arguments; const t0 = performance.now();"
        "window.webkit.messageHandlers.jyr.postMessage({cmd: 'local_list', args: JSON.stringify({path: folder})})"
        ".then(t => { const n = JSON.parse(t).value.entries.length; done([performance.now() - t0, n]); });",
        Json::array({f.big.string()}));
    if (!r || !r->is_array() || (*r)[1] != kEntries) {
      state.SkipWithError("local_list did not answer the folder");
      return;
    }
    state.SetIterationTime((*r)[0].get<double>() / 1000.0);
  }
}
BENCHMARK(BM_ListCommandOf100000Entries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScrollFolderOf100000Entries(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  auto& s = f.app->session();
  if (open_folder(s, f.big.string(), kBigFooter) < 0) {
    state.SkipWithError("the folder did not open");
    return;
  }
  double frames = 0, ms = 0, worst = 0;
  for (auto _ : state) {
    Json r = scroll_frames(s, int(state.range(0)));
    if (!r.is_object()) {
      state.SkipWithError("scrolling did not finish");
      return;
    }
    frames += r["frames"].get<double>();
    ms += r["ms"].get<double>();
    worst = std::max(worst, r["worst"].get<double>());
    state.SetIterationTime(r["ms"].get<double>() / 1000.0);
  }
  state.counters["fps"] = ms > 0 ? frames * 1000.0 / ms : 0;
  state.counters["worst_frame_ms"] = worst;
}
// 26 px a frame is one row (a steady scroll), 130 px five rows (a fast one), 260 px ten (a fling).
BENCHMARK(BM_ScrollFolderOf100000Entries)->Arg(26)->Arg(130)->Arg(260)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
