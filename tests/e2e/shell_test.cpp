// The shell of the web UI in the real window: jyr-transfer under Xvfb and WebKitWebDriver, on a data
// folder of its own (kept across restarts), the keyring peer's Secret Service, the sshd peer for
// a login that asks a question and the test CA for an update server. Where a test needs another
// update address or fewer commands it runs the test build, jyr-transfer-test-build (tests/tools).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/https_server.hpp"
#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/release_key.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::DrivenApp;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::press;
using jyr_test::with_args;

using namespace jyr_test::keys;

std::map<std::string, std::string> keyring_env(const fs::path& xdg_data) {
  auto keyring = jyr_test::peer_env("keyring");
  EXPECT_TRUE(keyring) << keyring.error();
  std::map<std::string, std::string> env = {{"XDG_DATA_HOME", xdg_data.string()}};
  if (keyring) env["DBUS_SESSION_BUS_ADDRESS"] = keyring->at("DBUS_SESSION_BUS_ADDRESS");
  return env;
}

// The program on `xdg_data` with the keyring, its window at 1280x820 and the frame drawn.
std::unique_ptr<DrivenApp> start_app(const fs::path& xdg_data, std::map<std::string, std::string> more = {},
                                     std::string binary = jyr_test::jyr_transfer_path()) {
  auto env = keyring_env(xdg_data);
  env.merge(more);
  return jyr_test::start_driven_app(std::move(env), std::move(binary));
}

std::string text_of(Page& page, const std::string& script) {
  auto r = page.s.execute(script);
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string stored(Page& page, const std::string& key) {
  return text_of(page, with_args("return localStorage.getItem(a[0]) ?? '';", {key}));
}

// Whether a jyr-transfer program (either build), or one of the web view's own processes that it
// started, runs with XDG_DATA_HOME set to `data`. The web view's storage is written by those
// processes, so the data is only all on disk once they have gone too.
bool program_runs(const fs::path& data) {
  const std::string want = "XDG_DATA_HOME=" + data.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    const auto name = exe.filename().string();
    if (ec || (name.rfind("jyr-transfer", 0) != 0 && name != "WebKitNetworkProcess" && name != "WebKitWebProcess"))
      continue;
    std::string env = jyr_test::read_file(e.path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      std::size_t end = std::min(env.find('\0', at), env.size());
      if (env.compare(at, end - at, want) == 0) return true;
      at = end + 1;
    }
  }
  return false;
}

// Ends the program as a person does, by closing its window, and waits until it and its web
// processes have gone. (When the driver's session ends it kills the program, and the web view's
// local storage may then not have reached the disk yet.)
std::string close_program(Page& page, const fs::path& data) {
  auto r = page.s.call("DELETE", "/window");
  if (!r) return "close the window: " + r.error();
  for (int i = 0; i < 3000 && program_runs(data); ++i) ::usleep(10'000);
  return program_runs(data) ? "the program still runs after its window was closed" : "";
}

// ---------------------------------------------------------------------------------------------
// The saved theme.

const std::string kDarkBackground = "rgb(20, 23, 28)";

TEST(ShellTheme, TheSavedDarkThemeIsOnThePageBeforeTheSettingsAreRead) {
  jyr_test::TempDir data("jyr-shell-theme");
  {
    auto app = start_app(data.path());
    ASSERT_TRUE(app);
    Page page{app->session()};
    STEP(page.set_theme("dark"));
    EXPECT_EQ(stored(page, "jyr.theme"), "dark");
    STEP(close_program(page, data.path()));
  }
  // A program that cannot read its settings stays on the start-up failure: what it shows there is
  // the theme the page had before any setting arrived, the one of its first frame.
  {
    DrivenApp::Options options;
    options.binary = jyr_test::jyr_transfer_test_path();
    options.env = keyring_env(data.path());
    options.env["JYR_TEST_WITHOUT_COMMANDS"] = "get_settings";
    auto app = DrivenApp::start(options);
    ASSERT_TRUE(app) << app.error();
    Page page{(*app)->session()};
    STEP(page.wait_text(".center-screen", "JYR Transfer could not start"));
    STEP(page.wait_text(".center-screen pre", "get_settings"));
    EXPECT_EQ(text_of(page, "return document.documentElement.dataset.theme ?? 'none';"), "dark");
    EXPECT_EQ(text_of(page, "return getComputedStyle(document.body).backgroundColor;"), kDarkBackground);
  }
  // The whole program: dark from the page's first answer on, and still dark once the frame is up.
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  EXPECT_EQ(text_of(page, "return document.documentElement.dataset.theme ?? 'none';"), "dark");
  EXPECT_EQ(text_of(page, "return getComputedStyle(document.body).backgroundColor;"), kDarkBackground);
}

// ---------------------------------------------------------------------------------------------
// The splitters.

const std::string kPanesSplitter = "[role=separator][aria-label='Resize panes']";
const std::string kBottomSplitter = "[role=separator][aria-label='Resize transfer panel']";

// The box of the first element that matches: {left, top, width, height}.
Json box(Page& page, const std::string& css) {
  auto r = page.s.execute(with_args(
      "const e = document.querySelector(a[0]); if (!e) return null;"
      "const r = e.getBoundingClientRect(); return {left: r.left, top: r.top, width: r.width, height: r.height};",
      {css}));
  return r ? *r : Json();
}

// Presses the mouse on the element, moves to (x, y) of the viewport and lets go.
std::string drag_to(Page& page, const std::string& css, int x, int y) {
  if (auto e = page.present(css); !e.empty()) return e;
  auto id = page.s.find(css);
  if (!id) return "no element " + css;
  Json element = {{"element-6066-11e4-a52e-4f735466cecf", *id}};
  Json steps = Json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", element}, {"x", 0}, {"y", 0}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerMove"}, {"duration", 50}, {"origin", "viewport"}, {"x", x}, {"y", y}},
                            {{"type", "pointerUp"}, {"button", 0}}});
  Json actions = {{"actions", Json::array({{{"type", "pointer"},
                                            {"id", "mouse"},
                                            {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", steps}}})}};
  auto r = page.s.call("POST", "/actions", actions);
  return r ? "" : "drag " + css + ": " + r.error();
}

// Gives the splitter the keyboard focus and presses `key` `times` times.
std::string press_on(Page& page, const std::string& css, const std::string& key, int times) {
  auto f = page.s.execute(with_args("const e = document.querySelector(a[0]); e.focus(); return document.activeElement === e;", {css}));
  if (!f || *f != true) return "cannot focus " + css;
  for (int i = 0; i < times; ++i)
    if (auto e = press(page.s, key); !e.empty()) return e;
  return "";
}

// Waits until the splitter reports `value` (its aria-valuenow).
std::string wait_value(Page& page, const std::string& css, int value) {
  auto r = page.s.wait_until(with_args(
      "return Number(document.querySelector(a[0])?.getAttribute('aria-valuenow')) === a[1];", {css, value}));
  if (r) return "";
  return css + " shows " + text_of(page, with_args("return document.querySelector(a[0])?.getAttribute('aria-valuenow') ?? 'nothing';", {css})) +
         ", not " + std::to_string(value);
}

// Waits until local storage holds the number `value` (within half a unit) under `key`.
std::string wait_stored(Page& page, const std::string& key, double value) {
  auto r = page.s.wait_until(with_args(
      "const v = localStorage.getItem(a[0]); return v !== null && Math.abs(Number(v) - a[1]) <= 0.5;", {key, value}));
  return r ? "" : key + " holds " + stored(page, key) + ", not " + std::to_string(value);
}

TEST(ShellLayout, SplitterPositionsStayWithinTheirLimitsAndComeBackAfterARestart) {
  jyr_test::TempDir data("jyr-shell-layout");
  double split = 0;
  int bottom = 0;
  {
    auto app = start_app(data.path());
    ASSERT_TRUE(app);
    Page page{app->session()};
    STEP(page.present(kPanesSplitter));
    STEP(page.present(kBottomSplitter));
    Json area = box(page, ".main-area");
    ASSERT_TRUE(area.is_object());
    const double left = area["left"], width = area["width"], top = area["top"], height = area["height"];
    const int mid_y = static_cast<int>(top + 60);

    // The panes' splitter: dragged past either end it stops at 20 % and 80 %.
    struct Drag {
      double at;  // where the pointer is let go, in percent of the main area's width
      int shown;  // the left pane's width the splitter reports
    };
    for (Drag d : {Drag{10, 20}, Drag{95, 80}, Drag{2, 20}, Drag{35, 35}}) {
      SCOPED_TRACE("drag to " + std::to_string(d.at) + " %");
      STEP(drag_to(page, kPanesSplitter, static_cast<int>(left + width * d.at / 100), mid_y));
      STEP(wait_value(page, kPanesSplitter, d.shown));
      STEP(wait_stored(page, "jyr.split", d.shown));
    }
    // The arrow keys move it by 2 %.
    STEP(press_on(page, kPanesSplitter, kRight, 3));
    STEP(press_on(page, kPanesSplitter, kLeft, 1));
    STEP(wait_value(page, kPanesSplitter, 39));
    split = std::stod(stored(page, "jyr.split"));
    EXPECT_NEAR(split, 39, 0.5);

    // The bottom panel: at most the main area less 160 px, at least 120 px.
    const int tallest = static_cast<int>(height) - 160;
    STEP(drag_to(page, kBottomSplitter, static_cast<int>(left + width / 2), static_cast<int>(top + 5)));
    STEP(wait_value(page, kBottomSplitter, tallest));
    STEP(wait_stored(page, "jyr.bottom", tallest));
    STEP(drag_to(page, kBottomSplitter, static_cast<int>(left + width / 2), static_cast<int>(top + height - 5)));
    STEP(wait_value(page, kBottomSplitter, 120));
    STEP(wait_stored(page, "jyr.bottom", 120));
    // Down does not go below 120 px; up adds 20 px a press.
    STEP(press_on(page, kBottomSplitter, kDown, 2));
    STEP(wait_stored(page, "jyr.bottom", 120));
    STEP(press_on(page, kBottomSplitter, kUp, 4));
    STEP(press_on(page, kBottomSplitter, kDown, 1));
    STEP(wait_value(page, kBottomSplitter, 180));
    STEP(wait_stored(page, "jyr.bottom", 180));
    bottom = 180;
    STEP(close_program(page, data.path()));
  }

  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(wait_value(page, kPanesSplitter, static_cast<int>(std::lround(split))));
  STEP(wait_value(page, kBottomSplitter, bottom));
  // What is drawn follows: the left pane's share of the panes and the bottom panel's height.
  Json panes = box(page, ".panes");
  Json left_pane = box(page, ".panes > div:first-child");
  Json panel = box(page, ".bottom-panel");
  ASSERT_TRUE(panes.is_object() && left_pane.is_object() && panel.is_object());
  EXPECT_NEAR(left_pane["width"].get<double>() / panes["width"].get<double>() * 100, split, 1.0);
  EXPECT_NEAR(panel["height"].get<double>(), bottom, 1.0);
}

// What does not fit at a window size: each pane's rows in view (below ten), and the
// quick-connect fields and toolbar controls whose words are cut. Empty when all fits.
const char* kWhatDoesNotFit = R"(
  const out = [];
  const row = 26;
  // A pane without a site shows no list; it has the height of the pane beside it.
  for (const key of ['main-local', 'main-remote']) {
    const pane = document.querySelector(`[data-pane-key=${key}]`);
    const body = pane?.querySelector('.file-body');
    if (!body) {
      if (key === 'main-remote' && pane && !pane.querySelector('.pane-state')) out.push(key + ': no list');
      continue;
    }
    const rows = Math.floor(body.clientHeight / row);
    if (rows < 10) out.push(`${key}: ${rows} rows`);
  }
  const ctx = document.createElement('canvas').getContext('2d');
  const need = (el, text) => { const cs = getComputedStyle(el); ctx.font = cs.font; return ctx.measureText(text).width; };
  for (const el of document.querySelectorAll('.quick-connect input')) {
    const cs = getComputedStyle(el);
    const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const text = el.type === 'password' ? '' : el.value;
    for (const t of [el.placeholder, text])
      if (need(el, t) > room) out.push(`${el.getAttribute('aria-label')}: "${t}" in ${Math.round(room)} px`);
  }
  for (const el of document.querySelectorAll('.quick-connect select')) {
    const room = el.clientWidth - 28;  // the arrow and the padding
    const text = el.options[el.selectedIndex].text;
    if (need(el, text) > room) out.push(`${el.getAttribute('aria-label')}: "${text}" in ${Math.round(room)} px`);
  }
  const bar = document.querySelector('.toolbar');
  const controls = [...bar.querySelectorAll('button, select, input')].filter((el) => el.getBoundingClientRect().width > 0);
  const name = (el) => el.getAttribute('aria-label') || el.textContent.trim();
  controls.forEach((el, i) => {
    const r = el.getBoundingClientRect();
    if (r.right > bar.getBoundingClientRect().right + 0.5) out.push(`${name(el)} runs off the toolbar`);
    if (el.tagName === 'BUTTON' && el.scrollWidth > el.clientWidth + 1) out.push(`${name(el)} is cut`);
    const next = controls[i + 1];
    if (next && next.getBoundingClientRect().left < r.right - 0.5) out.push(`${name(el)} runs under ${name(next)}`);
  });
  if (bar.getBoundingClientRect().height > 50) out.push('the toolbar takes two lines');
  return out.join('; ');)";

std::string fits(Page& page, const std::string& what) {
  auto r = page.s.wait_until(with_args(std::string("return (() => {") + kWhatDoesNotFit + "})() === '';", {}));
  if (r) return "";
  auto now = page.s.execute(std::string("return (() => {") + kWhatDoesNotFit + "})();");
  return what + ": " + (now ? now->dump() : now.error());
}

TEST(ShellLayout, FromTheSmallestWindowUpBothPanesShowTenRowsAndTheQuickConnectFieldsStayReadable) {
  jyr_test::TempDir data("jyr-shell-small");
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  // Not connected, then connected (the toolbar gains Disconnect): at each size, both panes have
  // room for ten rows and every field and button of the toolbar shows its words.
  const std::vector<std::pair<int, int>> sizes = {{900, 600}, {1024, 700}, {1280, 820}, {1600, 1000}};
  for (bool connected : {false, true}) {
    if (connected) {
      STEP(jyr_test::quick_connect_sshd(page, *sshd));
      STEP(page.wait_text(".toolbar", "Disconnect"));
    }
    for (auto [w, h] : sizes) {
      SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (connected ? " connected" : ""));
      ASSERT_TRUE(page.s.set_window_size(w, h));
      STEP(page.s.wait_until(with_args("return innerWidth === a[0] && innerHeight === a[1];", {w, h})) ? "" : "window size");
      STEP(fits(page, std::to_string(w) + "x" + std::to_string(h)));
    }
  }
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    ASSERT_TRUE(page.s.set_window_size(900, 600));
    STEP(fits(page, "900x600"));
    STEP(page.screenshot("shell_900x600_" + theme + ".png"));
  }

  // The panel folded to its tabs at 900x600 opens when a tab is chosen; what the user then sets
  // with the splitter is kept at every size and after a restart.
  STEP(page.click_button("Message log", ".bottom-tabs"));
  STEP(wait_value(page, kBottomSplitter, 120));
  STEP(page.present(".bottom-panel .log-panel"));
  STEP(press_on(page, kBottomSplitter, kUp, 2));
  STEP(wait_value(page, kBottomSplitter, 160));
  STEP(wait_stored(page, "jyr.bottom", 160));
  ASSERT_TRUE(page.s.set_window_size(1600, 1000));
  STEP(page.s.wait_until("return innerWidth === 1600;") ? "" : "window size");
  STEP(wait_value(page, kBottomSplitter, 160));
  STEP(page.screenshot("shell_1600x1000_dark.png"));
  STEP(close_program(page, data.path()));
  auto again = start_app(data.path());
  ASSERT_TRUE(again);
  Page second{again->session()};
  ASSERT_TRUE(second.s.set_window_size(900, 600));
  STEP(wait_value(second, kBottomSplitter, 160));
}

// The theme's colours, read as the page resolves them, against WCAG 2.1 AA: 4.5:1 for text on
// each background it stands on, 3:1 for the selection and for the edges of controls (and a focus
// ring, a filled button) against what they stand on.
struct ColourPair {
  const char* fg;
  std::vector<const char*> bgs;
  double min;
  const char* where;
};
const std::vector<ColourPair> kColourPairs = {
    {"--text", {"--bg", "--surface", "--surface-2", "--surface-3", "--accent-soft", "--danger-soft", "--success-soft", "--warn-soft"}, 4.5, "text"},
    {"--muted", {"--bg", "--surface", "--surface-2", "--surface-3", "--accent-soft"}, 4.5, "secondary text"},
    {"--faint", {"--bg", "--surface", "--surface-2", "--surface-3"}, 4.5, "faint text and placeholders"},
    {"--accent", {"--surface", "--surface-2", "--accent-soft"}, 4.5, "accent words"},
    {"--danger", {"--surface", "--surface-2", "--danger-soft"}, 4.5, "error text"},
    {"--success", {"--surface", "--surface-2", "--success-soft"}, 4.5, "done and success text"},
    {"--warn", {"--surface", "--surface-2", "--warn-soft"}, 4.5, "warnings"},
    {"--accent-text", {"--accent-fill", "--accent-fill-hover", "--danger-fill", "--danger-fill-hover"}, 4.5, "words on filled buttons"},
    {"--selection-text", {"--selection"}, 4.5, "words of selected rows"},
    {"--selection", {"--surface", "--surface-2"}, 3.0, "the selection"},
    {"--border-strong", {"--bg", "--surface", "--surface-2"}, 3.0, "edges of fields, buttons and check boxes"},
    // (On a selected row the cursor's ring is drawn in --selection-text, checked above.)
    {"--focus", {"--bg", "--surface", "--surface-2"}, 3.0, "the focus ring"},
    {"--accent-fill", {"--surface", "--surface-2"}, 3.0, "filled buttons and checked boxes"},
    {"--danger-fill", {"--surface", "--surface-2"}, 3.0, "danger buttons"},
    {"--danger", {"--surface"}, 3.0, "the edge of a field in error"},
};

TEST(ShellTheme, BothThemesMeetTheContrastOfWcagAA) {
  jyr_test::TempDir data("jyr-shell-contrast");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  Json pairs = Json::array();
  for (const auto& p : kColourPairs)
    for (const char* bg : p.bgs) pairs.push_back({p.fg, bg, p.min, p.where});
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    auto r = page.s.execute(with_args(R"(
      const [theme, pairs] = a;
      document.documentElement.dataset.theme = theme;
      const probe = document.createElement('div');
      document.body.appendChild(probe);
      const rgb = (name) => {
        if (getComputedStyle(document.documentElement).getPropertyValue(name).trim() === '') return null;
        probe.style.color = `var(${name})`;
        const m = getComputedStyle(probe).color.match(/[\d.]+/g);
        if (!m || (m.length > 3 && Number(m[3]) < 1)) return null;
        return m.slice(0, 3).map(Number);
      };
      const lum = ([r, g, b]) => {
        const f = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
      };
      const out = [];
      for (const [fg, bg, min, where] of pairs) {
        const a = rgb(fg), b = rgb(bg);
        if (!a || !b) { out.push(`${fg} on ${bg}: not an opaque colour of the theme`); continue; }
        const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
        const ratio = (hi + 0.05) / (lo + 0.05);
        if (ratio < min) out.push(`${where}: ${fg} on ${bg} is ${ratio.toFixed(2)}:1, needs ${min}:1`);
      }
      probe.remove();
      return out;)", {theme, pairs}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Json::array()) << r->dump(1);
  }
}

// What a command prints on its standard output.
std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The tooltips the window framework shows outside the page: the program's mapped,
// override-redirect windows on the X display, each as its line of xwininfo.
std::vector<std::string> tooltip_windows(const std::string& display) {
  std::vector<std::string> out;
  std::istringstream lines(command_output("xwininfo -root -children -display " + display));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"app.jyr.transfer\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    std::string info = command_output("xwininfo -id " + id + " -display " + display);
    if (info.find("Map State: IsViewable") != std::string::npos && info.find("Override Redirect State: yes") != std::string::npos)
      out.push_back(line);
  }
  return out;
}

// The toolbar's buttons that open a dialog: their tooltip goes when the dialog opens over it.
TEST(ShellTooltips, TheTooltipOfAButtonThatOpensADialogDoesNotStayOverIt) {
  jyr_test::TempDir data("jyr-shell-tooltip");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  for (const std::string button : {"button[title^='Open Site Manager']", "button[title=Settings]"}) {
    SCOPED_TRACE(button);
    auto id = page.s.find(".toolbar " + button);
    ASSERT_TRUE(id) << id.error();
    const Json origin = {{"element-6066-11e4-a52e-4f735466cecf", *id}};
    auto pointer = [&](Json steps) {
      return page.s.call("POST", "/actions", {{"actions", Json::array({{{"type", "pointer"}, {"id", "mouse"},
                                                                        {"parameters", {{"pointerType", "mouse"}}},
                                                                        {"actions", steps}}})}});
    };
    // The pointer rests on the button until its tooltip shows.
    ASSERT_TRUE(pointer(Json::array({{{"type", "pointerMove"}, {"duration", 0}, {"origin", origin}, {"x", 0}, {"y", 0}}})));
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
      shown = !tooltip_windows(app->display()).empty();
      if (!shown) ::usleep(100'000);
    }
    ASSERT_TRUE(shown) << "the button's tooltip shows";
    // A click opens the dialog: the tooltip goes (without it, it stays until the pointer moves).
    ASSERT_TRUE(pointer(Json::array({{{"type", "pointerDown"}, {"button", 0}}, {{"type", "pointerUp"}, {"button", 0}}})));
    STEP(page.present(".modal"));
    std::vector<std::string> still;
    for (int i = 0; i < 50; ++i) {
      still = tooltip_windows(app->display());
      if (still.empty()) break;
      ::usleep(100'000);
    }
    EXPECT_EQ(still, std::vector<std::string>()) << "a tooltip stays over the dialog";
    STEP(press(page.s, kEscape));
    STEP(page.wait_gone(".modal"));
  }
}

// The toolbar's Tools menu in the narrowest window: every item whole and inside the window.
TEST(ShellLayout, TheToolsMenuStaysInsideASmallWindow) {
  jyr_test::TempDir data("jyr-shell-tools");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  for (auto [w, h] : {std::pair{900, 600}, {1280, 820}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ASSERT_TRUE(page.s.set_window_size(w, h));
    STEP(page.s.wait_until(with_args("return innerWidth === a[0];", {w})) ? "" : "window size");
    STEP(page.click_button("Tools", ".toolbar"));
    auto r = page.s.wait_until(R"(
      const items = [...document.querySelectorAll('.tools-menu .menu [role=menuitem]')];
      if (items.length === 0) return null;
      const bad = items.filter((b) => { const r = b.getBoundingClientRect();
        return r.left < 0 || r.right > innerWidth || b.scrollWidth > b.clientWidth + 0.5; }).map((b) => b.textContent);
      return bad.length === 0 ? 'ok' : null;)");
    EXPECT_TRUE(r) << "menu items cut or outside the window: " << r.error();
    if (w == 900) {
      for (const std::string theme : {"light", "dark"}) {
        (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
        STEP(page.screenshot("shell_tools_menu_" + theme + ".png"));
      }
    }
    STEP(press(page.s, kEscape));
    STEP(page.wait_gone(".tools-menu .menu"));
  }
}

// ---------------------------------------------------------------------------------------------
// The login question.

// Saves the site and trusts the sshd peer's host keys on that port, as a first connection would.
void save_site(Page& page, const Json& profile, int port, const std::map<std::string, std::string>& sshd) {
  page.command("save_profile", {{"req",
                                 {{"profile", profile},
                                  {"secret", nullptr},
                                  {"remember", false},
                                  {"proxy_secret", nullptr},
                                  {"jump_secret", nullptr}}}});
  page.command("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", "ssh-ed25519"},
                                  {"fingerprint", sshd.at("SSHD_HOSTKEY_ED25519")}});
  page.command("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", "ecdsa-sha2-nistp256"},
                                  {"fingerprint", sshd.at("SSHD_HOSTKEY_ECDSA")}});
  (void)page.s.execute("window.__jyrEvent && window.__jyrEvent('sites-changed', null); return true;");
}

std::string wait_status(Page& page, const std::string& text) { return page.wait_text("[data-status=tab]", text); }

// The server takes the key and then asks, through keyboard-interactive, for the password, which
// this site does not store: the question comes to the window.
TEST(ShellLogin, TheServersQuestionIsAskedAnsweredOrCancelledFromTheWindow) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  const auto& env = *sshd;
  jyr_test::TempDir data("jyr-shell-login");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  const int port = std::stoi(env.at("SSHD_PARTIAL_PORT"));
  const std::string user = env.at("SSHD_USER");
  Json profile = {{"id", "two-step"},  {"name", "Two-step server"}, {"protocol", "sftp"},
                  {"host", "127.0.0.1"}, {"port", port},            {"username", user},
                  {"auth", {{"type", "key_file"}, {"path", env.at("SSHD_KEY")}}}};
  save_site(page, profile, port, env);
  Json listed = page.command("list_profiles");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["has_secret"], false);

  const std::string question = "[role=dialog]:has(#auth-prompt)";
  for (const std::string theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    STEP(page.set_theme(theme));
    if (theme == "light") {
      STEP(page.click_button("Site Manager", ".toolbar"));
      STEP(page.wait_text(".site-entries", "Two-step server"));
      STEP(page.click_button("Connect", ".site-manager"));
    } else {
      // After the failure the pane offers to connect again.
      STEP(page.click_button("Reconnect", "[data-pane-key=main-remote]"));
    }
    STEP(page.present(question));
    STEP(page.wait_text(question + " .modal-header h2", "The server asks for more"));
    STEP(page.wait_text(question, user + "@127.0.0.1 needs this to finish logging in."));
    STEP(page.wait_text("label[for=auth-prompt-0]", "Password:"));
    EXPECT_EQ(text_of(page, "return document.querySelector('#auth-prompt-0').type;"), "password")
        << "the server did not ask to show what is typed";
    EXPECT_EQ(text_of(page, "return document.activeElement?.id ?? '';"), "auth-prompt-0") << "the field takes the focus";
    STEP(wait_status(page, "Connecting to 127.0.0.1:" + std::to_string(port)));
    STEP(page.screenshot("shell_login_question_" + theme + ".png"));

    if (theme == "light") {
      // Cancel: the login ends and the tab says so.
      STEP(page.click_button("Cancel", question));
      STEP(page.wait_gone(question));
      STEP(wait_status(page, "Connection error"));
      STEP(page.present("[data-pane-key=main-remote] [role=alert] .error-text"));
      // The failure named is the cancelled login, not some other fault of the connection.
      std::string why = text_of(page, "return document.querySelector('[data-pane-key=main-remote] .error-text').textContent;");
      EXPECT_NE(why.find("ancel"), std::string::npos) << why;
    } else {
      STEP(page.type("#auth-prompt-0", env.at("SSHD_PASSWORD")));
      STEP(page.click_button("Continue", question));
      STEP(page.wait_gone(question));
      STEP(wait_status(page, "Connected · "));
      STEP(page.wait_text(".statusbar", "1 session"));
    }
  }
  // Each question is in the log, with the server and how many answers it wants; the answer is not.
  std::string lines;
  for (const auto& e : page.command("get_logs")) lines += e["message"].get<std::string>() + "\n";
  EXPECT_NE(lines.find("login: " + user + "@127.0.0.1 asks for 1 answer(s)"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(env.at("SSHD_PASSWORD")), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The update notice.

// An installation of the test build (the folder an update replaces) and the next release, signed,
// on the local HTTPS server.
struct UpdateSite {
  jyr_test::TempDir dir{"jyr-shell-update"};
  jyr_test::ReleaseKey key{dir.path(), "maker"};
  fs::path install = dir / "opt" / "jyr-transfer";
  std::unique_ptr<jyr_test::HttpsServer> server;
  std::string ca_file;
  std::string error;

  UpdateSite() {
    auto ca = jyr_test::peer_env("ca");
    if (!ca) {
      error = ca.error();
      return;
    }
    ca_file = ca->at("CA_FILE");
    auto s = jyr_test::HttpsServer::start(ca->at("SERVER_CERT"), ca->at("SERVER_KEY"));
    if (!s) {
      error = s.error();
      return;
    }
    server = std::move(*s);
    fs::create_directories(install / "bin");
    jyr_test::write_file(install / ".jyr-install", "");
    // The test build without its debugging sections.
    if (std::system(("strip --strip-debug -o '" + (install / "bin" / "jyr-transfer").string() + "' '" +
                     jyr_test::jyr_transfer_test_path() + "'").c_str()) != 0) {
      error = "strip failed";
      return;
    }
    fs::path release = dir / "release";
    jyr_test::write_file(release / ".jyr-install", "");
    jyr_test::write_file(release / "bin" / "jyr-transfer", "#!/bin/sh\necho 'JYR Transfer 0.4.0'\n");
    ::chmod((release / "bin" / "jyr-transfer").c_str(), 0755);
    fs::path archive = dir / "jyr-transfer-0.4.0.tar.gz";
    if (std::system(("tar -czf " + archive.string() + " -C " + release.string() + " .").c_str()) != 0) {
      error = "tar failed";
      return;
    }
    server->set("/dl/jyr-transfer-0.4.0.tar.gz", {.body = jyr_test::read_file(archive)});
    Json manifest = {{"version", "0.4.0"},
                     {"notes", "Folder listings open faster.\nUploads to FTPS servers resume after a dropped line."},
                     {"platforms",
                      {{"linux-x86_64",
                        {{"url", server->url("/dl/jyr-transfer-0.4.0.tar.gz")}, {"signature", key.sign(archive)}}}}}};
    server->set("/updates/latest.json", {.body = manifest.dump(), .content_type = "application/json"});
  }
  std::map<std::string, std::string> env() const {
    return {{"JYR_TEST_UPDATE_ENDPOINT", server->url("/updates/latest.json")},
            {"JYR_TEST_UPDATE_PUBLIC_KEY", key.embedded()},
            {"SSL_CERT_FILE", ca_file}};
  }
};

TEST(ShellUpdate, ANewerVersionIsInstalledAndTheNoticeOffersTheRestart) {
  UpdateSite site;
  ASSERT_EQ(site.error, "");
  jyr_test::TempDir data("jyr-shell-update-data");
  auto app = start_app(data.path(), site.env(), (site.install / "bin" / "jyr-transfer").string());
  ASSERT_TRUE(app);
  Page page{app->session()};

  // The program looks for the update by itself shortly after it starts.
  auto shown = page.s.wait_until(
      "return [...document.querySelectorAll('.modal-header h2')].some(h => h.textContent === 'Update installed');",
      std::chrono::seconds(120));
  ASSERT_TRUE(shown) << shown.error() << "\n" << page.command("update_status").dump();
  EXPECT_EQ(page.command("update_status")["state"], "installed");
  EXPECT_NE(jyr_test::read_file(site.install / "bin" / "jyr-transfer").find("JYR Transfer 0.4.0"), std::string::npos)
      << "the installation holds the new version";

  const std::string dialog = "[role=dialog]";
  STEP(page.wait_text(dialog, "JYR Transfer 0.4.0 has been installed. Restart the app to start using it."));
  STEP(page.wait_text(dialog, "Folder listings open faster."));
  STEP(page.wait_text(dialog, "Uploads to FTPS servers resume after a dropped line."));
  auto buttons = page.s.execute("return [...document.querySelectorAll('[role=dialog] .modal-footer button')].map(b => b.textContent.trim());");
  ASSERT_TRUE(buttons);
  EXPECT_EQ(*buttons, Json::array({"Later", "Restart now"}));
  for (const std::string theme : {"light", "dark"}) {
    ASSERT_TRUE(page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme})));
    STEP(page.screenshot("shell_update_notice_" + theme + ".png"));
  }

  // Later leaves the banner, which still offers the restart.
  STEP(page.click_button("Later", dialog));
  STEP(page.wait_gone(dialog));
  STEP(page.wait_text(".update-banner", "JYR Transfer 0.4.0 is installed. Restart to start using it."));
  STEP(page.present(".update-banner button.primary"));
  EXPECT_EQ(text_of(page, "return document.querySelector('.update-banner button').textContent;"), "Restart now");
  STEP(page.screenshot("shell_update_banner_dark.png"));
}

// ---------------------------------------------------------------------------------------------
// Views hidden by the registered commands.

// A view of the window, the commands it stands on and how a person finds it.
struct View {
  const char* name;
  const char* commands;  // left out of the narrowed program
};

const View kViews[] = {
    {"file panes", "local_list"},
    {"message log", "get_logs,clear_logs"},
    {"compare tool", "compare_folders"},
    {"schedules tool", "schedules_list"},
    {"connect", "connect"},
    {"known hosts", "list_known_hosts"},
    {"updates", "update_status,update_check_now"},
};

// The views the window shows, by the names of kViews.
std::set<std::string> shown_views(Page& page, std::string& error) {
  std::set<std::string> seen;
  auto yes = [&](const std::string& script) {
    auto r = page.s.execute(script);
    return r && *r == true;
  };
  if (yes("return !!document.querySelector('.panes') && !!document.querySelector(\"[aria-label='Resize panes']\");"))
    seen.insert("file panes");
  if (yes("return [...document.querySelectorAll('.bottom-tabs button')].some(b => b.textContent === 'Message log');"))
    seen.insert("message log");
  if (yes("return !!document.querySelector('.toolbar form.quick-connect');"))
    seen.insert("connect");
  error = page.click_button("Tools", ".toolbar");
  if (!error.empty()) return seen;
  if (!(error = page.present(".tools-menu .menu")).empty()) return seen;
  if (yes("return document.querySelector('.tools-menu .menu').textContent.includes('Compare & sync folders…');"))
    seen.insert("compare tool");
  if (yes("return document.querySelector('.tools-menu .menu').textContent.includes('Scheduled jobs…');"))
    seen.insert("schedules tool");
  (void)press(page.s, kEscape);
  if (!(error = page.wait_gone(".tools-menu .menu")).empty()) return seen;
  if (!(error = page.click("button[title=Settings]")).empty()) return seen;
  if (!(error = page.present(".settings-body")).empty()) return seen;
  if (yes("return document.querySelector('.settings-body').textContent.includes('Known hosts');")) seen.insert("known hosts");
  if (yes("return [...document.querySelectorAll('.settings-body button')].some(b => b.textContent === 'Check for updates');"))
    seen.insert("updates");
  if (!(error = page.click_button("Cancel", ".modal-footer")).empty()) return seen;
  error = page.wait_gone(".settings-body");
  return seen;
}

TEST(ShellViews, AProgramWithoutACommandShowsNoneOfTheViewsThatNeedIt) {
  std::string without;
  std::set<std::string> all;
  for (const auto& v : kViews) {
    without += (without.empty() ? "" : ",") + std::string(v.commands);
    all.insert(v.name);
  }
  // The same test build with every command, then without the views' commands.
  for (bool narrowed : {false, true}) {
    SCOPED_TRACE(narrowed ? "without " + without : "with every command");
    jyr_test::TempDir data("jyr-shell-views");
    std::map<std::string, std::string> more;
    if (narrowed) more["JYR_TEST_WITHOUT_COMMANDS"] = without;
    auto app = start_app(data.path(), more, jyr_test::jyr_transfer_test_path());
    ASSERT_TRUE(app);
    Page page{app->session()};
    // The site manager, the toolbar and the settings are there either way.
    STEP(page.wait_text(".toolbar", "Site Manager"));
    std::string error;
    auto seen = shown_views(page, error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(seen, narrowed ? std::set<std::string>{} : all);
    if (narrowed) {
      // The dispatcher itself lacks them, as a program would whose subsystems are not built.
      auto r = page.s.execute_async(
          "const done = arguments[0];"
          "window.webkit.messageHandlers.jyr.postMessage({cmd: 'local_list', args: '{\"path\":\"/\"}'}).then(done, e => done(String(e)));");
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(r->dump().find("Command local_list not found"), std::string::npos) << r->dump();
      STEP(page.screenshot("shell_narrowed_program.png"));
    }
  }
}

}  // namespace
