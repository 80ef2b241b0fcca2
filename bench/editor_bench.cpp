// The editor window in the real program (jyr-transfer --automation under Xvfb and WebKitWebDriver):
//   - opening a text file: the text commands read at most 5 MiB for the editor, so the largest
//     file they open (5,242,880 bytes) is timed from open_editor to its text drawn in a new window
//     and by a Reload in the open window (the read, the editor's new document, the next frame);
//     a 10 MB text is timed as the editor's own part of opening it: set as the document, drawn;
//   - the review diff of two 20,000-line texts with 1,000 changed lines: from Ctrl+S to the
//     review drawn.
// Each is the median of a few rounds; the goal is under one second for each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/page_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using jyr_test::Json;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

std::string lines(int n, int width) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l.resize(width, static_cast<char>('a' + i % 26));
    out += l + "\n";
  }
  return out;
}

Json target(const fs::path& p) {
  return {{"side", "local"}, {"sessionId", nullptr}, {"path", p.string()}, {"name", p.filename().string()},
          {"location", "This computer"}, {"tabId", "t"}, {"webUrl", nullptr}, {"webRoot", nullptr}};
}

}  // namespace

int main() {
  jyr_test::TempDir dir{"jyr-editor-bench"};
  const fs::path big = dir / "big.txt";
  std::ofstream(big) << lines(52428, 99) << std::string(80, 'x');  // 5,242,880 bytes: the edit limit
  const fs::path text = dir / "text.txt";
  std::ofstream(text) << lines(20000, 60);
  jyr_test::DrivenApp::Options options;
  options.env = {{"HOME", dir.path().string()}};
  auto started = jyr_test::DrivenApp::start(options);
  if (!started) {
    std::fprintf(stderr, "the program did not start: %s\n", started.error().c_str());
    return 1;
  }
  auto app = std::move(*started);
  jyr_test::Page page{app->session()};
  (void)page.s.set_window_size(1280, 820);
  (void)page.s.wait_until("return document.querySelector('.toolbar') !== null;");
  auto handle = page.s.call("GET", "/window");
  if (!handle || !handle->is_string()) return 1;
  std::string main_handle = handle->get<std::string>();
  int rounds = 3;
  int rc = 0;

  // The first open: from the call to the text drawn in the new window.
  auto t0 = Clock::now();
  page.command("open_editor", {{"targets", Json::array({target(big)})}});
  std::string editor;
  while (editor.empty() && Clock::now() - t0 < std::chrono::seconds(60)) {
    auto list = page.s.call("GET", "/window/handles");
    if (list && list->is_array())
      for (const auto& h : *list)
        if (h.get<std::string>() != main_handle) editor = h.get<std::string>();
    if (editor.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)page.s.call("POST", "/window", Json{{"handle", editor}});
  (void)page.s.wait_until("return document.querySelector('[data-editor-screen]') !== null;", std::chrono::seconds(60));
  double page_ready = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  auto drawn = page.s.wait_until(
      "const s = document.querySelector('[data-editor-status]'); return !!s && s.textContent.includes('5.0 MB')"
      " && !document.querySelector('.pane-progress') && document.querySelector('.cm-line') !== null;",
      std::chrono::seconds(60));
  double first_open = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!drawn) {
    auto seen = page.s.execute("return document.querySelector('.editor-screen')?.innerText ?? document.body.innerText;");
    std::fprintf(stderr, "the file was not drawn: %s\n", seen ? seen->dump().substr(0, 400).c_str() : "?");
    rc = 1;
  }

  // Reloads of the open file, timed in the page.
  std::vector<double> reload;
  for (int i = 0; i < rounds; ++i) {
    auto r = page.s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const b = [...document.querySelectorAll('.editor-toolbar button')].find(x => x.textContent === 'Reload');"
        "const t0 = performance.now(); b.click();"
        "const tick = () => { const busy = document.querySelector('.pane-progress');"
        "  if (!busy && performance.now() - t0 > 5) requestAnimationFrame(() => done(performance.now() - t0));"
        "  else requestAnimationFrame(tick); };"
        "requestAnimationFrame(tick);");
    if (r && r->is_number()) reload.push_back(r->get<double>());
  }

  // A 10 MB text as the document of the open editor, drawn.
  std::vector<double> ten;
  for (int i = 0; i < rounds; ++i) {
    auto r = page.s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const view = document.querySelector('.editor-body:not([hidden]) .cm-content').cmTile.root.view;"
        "const line = 'x'.repeat(99) + '\\n'; const text = line.repeat(100000);"
        "const t0 = performance.now();"
        "view.dispatch({changes: {from: 0, to: view.state.doc.length, insert: text}});"
        "requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));");
    if (r && r->is_number()) ten.push_back(r->get<double>());
  }

  // The review diff: 1,000 of 20,000 lines changed through the editor, then Ctrl+S.
  page.command("open_editor", {{"targets", Json::array({target(text)})}});
  (void)page.s.wait_until("const s = document.querySelector('.editor-body:not([hidden]) [data-editor-status]');"
                          "return !!s && s.textContent.includes('Saved') && s.textContent.includes('1.2 MB');");
  std::vector<double> diff;
  for (int i = 0; i < rounds; ++i) {
    auto r = page.s.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const body = document.querySelector('.editor-body:not([hidden])');"
        "const back = [...body.querySelectorAll('.editor-toolbar button')].find(x => x.textContent === 'Back to editing');"
        "if (back) back.click();"
        "const view = body.querySelector('.cm-content').cmTile.root.view;"
        "const changes = []; for (let k = 0; k < 1000; k++) { const line = view.state.doc.line(1 + k * 20);"
        "  changes.push({from: line.from, to: line.from + 4, insert: 'LINE'}); }"
        "view.dispatch({changes});"
        "const changed = () => { if (!body.querySelector('[data-editor-status]').textContent.includes('Unsaved changes'))"
        "  return requestAnimationFrame(changed);"
        "  const t0 = performance.now();"
        "  window.dispatchEvent(new KeyboardEvent('keydown', {key: 's', ctrlKey: true, bubbles: true}));"
        "  const tick = () => { if (body.querySelector('.review-rows')) requestAnimationFrame(() => done(performance.now() - t0));"
        "    else requestAnimationFrame(tick); };"
        "  requestAnimationFrame(tick); };"
        "requestAnimationFrame(changed);");
    if (r && r->is_number()) {
      diff.push_back(r->get<double>());
    } else {
      std::fprintf(stderr, "review round %d: %s\n", i, r ? r->dump().c_str() : r.error().c_str());
    }
    (void)page.s.execute("const b = [...document.querySelectorAll('.editor-body:not([hidden]) .editor-toolbar button')]"
                         ".find(x => x.textContent === 'Back to editing'); if (b) b.click(); return true;");
  }
  std::printf("Editor window benchmark (the real window under Xvfb)\n");
  std::printf("open a 5 MiB file (the edit limit), new window: %7.0f ms (goal < 1000 ms); its page was up at %.0f ms\n",
              first_open, page_ready);
  std::printf("reload the 5 MiB file in the open window:       %7.0f ms median of %zu (goal < 1000 ms)\n", median(reload),
              reload.size());
  std::printf("a 10 MB text as the editor's document, drawn:   %7.0f ms median of %zu (goal < 1000 ms)\n", median(ten),
              ten.size());
  std::printf("review diff, 20,000 lines, 1,000 changed:       %7.0f ms median of %zu (goal < 1000 ms)\n", median(diff),
              diff.size());
  // A round that failed is reported; the run fails when a measure has no round at all.
  if (reload.empty() || ten.empty() || diff.empty()) rc = 1;
  return rc;
}
