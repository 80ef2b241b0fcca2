// The Terminal view and the server's archives in the real window: jyr-transfer --automation under
// Xvfb, driven through WebKitWebDriver, against the sshd peer (reached through a relay that the
// test can cut). Screenshots in both themes go to build/artifacts/.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/tcp_relay.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::press;
using jyr_test::with_args;
using namespace jyr_test::keys;

const std::string kShown = ".terminal-view:not([hidden])";
const std::string kRows = kShown + " .xterm-rows";

// Keys typed one by one into whatever has the focus (the terminal's own input).
std::string type_keys(Page& page, const std::string& text) {
  Json keys = Json::array();
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string key = text.substr(i, len);
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    i += len;
  }
  auto r = page.s.call("POST", "/actions", Json{{"actions", Json::array({{{"type", "key"}, {"id", "kb"}, {"actions", keys}}})}});
  return r ? "" : "keys: " + r.error();
}

std::string run(Page& page, const std::string& line) { return type_keys(page, line + kEnter); }

// A click into the shown terminal, as a person gives it the keys back after a dialog.
std::string click_terminal(Page& page) {
  auto at = page.s.execute(with_args("const r = document.querySelector(a[0] + ' .terminal-area').getBoundingClientRect();"
                                     "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
                                     {kShown}));
  if (!at || !at->is_array()) return "no terminal to click";
  Json point = {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", (*at)[0]}, {"y", (*at)[1]}};
  if (auto e = jyr_test::mouse(page, {}, Json::array({point, jyr_test::button("pointerDown", 0), jyr_test::button("pointerUp", 0)}),
                               "click the terminal");
      !e.empty())
    return e;
  auto focused = page.s.wait_until(with_args("return document.activeElement?.closest(a[0]) !== null;", {kShown}));
  return focused ? "" : "the terminal did not take the focus";
}

// The text of the shown terminal's screen, blanks made plain.
std::string screen(Page& page) {
  auto r = page.s.execute(with_args("return (document.querySelector(a[0])?.textContent ?? '').replace(/\\u00a0/g, ' ');", {kRows}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string wait_screen(Page& page, const std::string& needle) {
  auto r = page.s.wait_until(with_args(
      "return (document.querySelector(a[0])?.textContent ?? '').replace(/\\u00a0/g, ' ').includes(a[1]);", {kRows, needle}));
  return r ? "" : "the terminal does not show " + needle + ": " + screen(page);
}

// The last "size=ROWS COLS" on the screen.
Json last_size(Page& page) {
  auto r = page.s.execute(with_args(
      "const t = (document.querySelector(a[0])?.textContent ?? '').replace(/\\u00a0/g, ' ');"
      "const m = [...t.matchAll(/size=(\\d+) (\\d+)/g)]; return m.length ? m[m.length - 1].slice(1).map(Number) : null;",
      {kRows}));
  return r ? *r : Json();
}

// A site profile saved through the page, which then hears of it as from site sync.
void save_site(Page& page, const std::string& name, const std::map<std::string, std::string>& sshd, std::uint16_t port,
               const fs::path& root) {
  Json req = {{"req",
               {{"profile",
                 {{"id", ""}, {"name", name}, {"protocol", "sftp"}, {"host", sshd.at("SSHD_HOST")}, {"port", port},
                  {"username", sshd.at("SSHD_USER")}, {"auth", {{"type", "password"}}}, {"remote_path", root.string()}}},
                {"secret", sshd.at("SSHD_PASSWORD")},
                {"remember", true},
                {"proxy_secret", nullptr},
                {"jump_secret", nullptr}}}};
  page.command("save_profile", req);
  ASSERT_TRUE(page.s.execute("window.__jyrEvent('sites-changed', null); return true;"));
}

// Connects the site from the site manager, trusting its host key on the way.
std::string connect_site(Page& page, const std::string& name) {
  if (auto e = page.click_button("Site Manager", ".toolbar"); !e.empty()) return e;
  if (auto e = page.wait_text(".site-entries", name); !e.empty()) return e;
  auto picked = page.s.execute(with_args(
      "const e = [...document.querySelectorAll('.site-entry')].find(e => e.textContent.includes(a[0]));"
      "if (!e) return false; e.click(); return true;",
      {name}));
  if (!picked || *picked != true) return "no site entry " + name;
  if (auto e = page.click_button("Connect", ".site-form-actions"); !e.empty()) return e;
  if (auto e = page.wait_text(".modal-header h2", "Unknown host key"); !e.empty()) return e;
  if (auto e = page.click_button("Trust and connect", ".modal-footer"); !e.empty()) return e;
  return page.present("[data-pane-key=main-remote] .file-row");
}

// A folder of the server's test user under its root, with one file.
fs::path site_root(const std::map<std::string, std::string>& sshd, const std::string& name) {
  const fs::path root = fs::path(sshd.at("SSHD_ROOT")) / name;
  fs::remove_all(root);
  fs::create_directories(root);
  std::ofstream(root / "index.html") << "<h1>hello</h1>";
  struct passwd* pw = ::getpwnam(sshd.at("SSHD_USER").c_str());
  for (const auto& p : {root, root / "index.html"}) (void)::chown(p.c_str(), pw ? pw->pw_uid : 0, pw ? pw->pw_gid : 0);
  return root;
}

// "Extract on server…" from the row's context menu, into the folder it suggests.
std::string extract(Page& page, const std::string& row) {
  if (auto e = page.click(row); !e.empty()) return e;
  if (auto e = jyr_test::right_click(page, row); !e.empty()) return e;
  if (auto e = page.click_button("Extract on server…", ".context-menu"); !e.empty()) return e;
  if (auto e = page.wait_text(".modal-body", "Into folder (existing files are replaced)"); !e.empty()) return e;
  return press(page.s, kEnter);
}

bool has_terminal(Page& page) {
  auto r = page.s.execute("return (window.__JYR_BOOT__?.registered ?? []).includes('terminal_open');");
  return r && *r == true;
}

// The program in the window with a home folder of its own and the keyring peer's Secret Service,
// and the sshd peer's address.
class UiTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = jyr_test::peer_env("sshd");
    ASSERT_TRUE(env) << env.error();
    sshd = *env;
    auto keyring = jyr_test::peer_env("keyring");
    ASSERT_TRUE(keyring) << keyring.error();
    root = site_root(sshd, "terminal-" + home.path().filename().string());
    app = jyr_test::start_driven_app({{"HOME", home.path().string()},
                                      {"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
    ASSERT_TRUE(app);
    page = std::make_unique<Page>(Page{app->session()});
    if (!has_terminal(*page)) GTEST_SKIP() << "no terminal commands";
  }
  void TearDown() override { fs::remove_all(root); }

  std::map<std::string, std::string> sshd;
  jyr_test::TempDir home{"jyr-terminal-home"};
  fs::path root;
  std::unique_ptr<jyr_test::DrivenApp> app;
  std::unique_ptr<Page> page;
};

TEST_F(UiTerminal, AShellInTheWindowAnswersResizesCopiesAndPastesAndSaysHowItEnded) {
  Page& page = *this->page;
  jyr_test::TcpRelay relay(sshd.at("SSHD_HOST"), static_cast<std::uint16_t>(std::stoi(sshd.at("SSHD_PORT"))));

  // Before any site: the Terminal view says what it needs.
  STEP(page.click_button("Terminal", ".bottom-tabs"));
  STEP(page.wait_text(".terminal-empty", "Connect to an SFTP site to open a terminal (FTP has no command line)."));
  auto disabled = page.s.execute("return [...document.querySelectorAll('.terminal-tools button')].find(b => b.textContent.includes('New terminal'))?.disabled;");
  EXPECT_TRUE(disabled && *disabled == true);

  save_site(page, "Test server", sshd, relay.port(), root);
  STEP(connect_site(page, "Test server"));
  STEP(page.wait_text(".terminal-empty", "Open a terminal to run commands on this server."));
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    STEP(page.screenshot("terminal_empty_" + theme + ".png"));
  }

  // A shell: its prompt, then a command and its answer.
  STEP(page.click_button("New terminal on Test server", ".terminal-tools"));
  STEP(page.present(kShown + " .dot.connected"));
  STEP(wait_screen(page, "$ "));
  STEP(run(page, "echo hi-$((40+2))"));
  STEP(wait_screen(page, "hi-42"));

  // The widget's size is the shell's; a smaller window gives fewer columns.
  STEP(run(page, "echo size=$(stty size)"));
  auto before = page.s.wait_until(with_args(
      "const t = (document.querySelector(a[0])?.textContent ?? '').replace(/\\u00a0/g, ' '); return /size=\\d+ \\d+/.test(t);", {kRows}));
  ASSERT_TRUE(before) << screen(page);
  Json first = last_size(page);
  auto shown_rows = page.s.execute(with_args("return document.querySelector(a[0]).children.length;", {kRows}));
  ASSERT_TRUE(first.is_array()) << screen(page);
  EXPECT_EQ(first[0], *shown_rows);
  ASSERT_TRUE(page.s.set_window_size(1000, 820));
  auto narrower = page.s.wait_until(with_args(
      "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));", {}));
  ASSERT_TRUE(narrower);
  STEP(run(page, "clear; echo size=$(stty size)"));
  auto resized = page.s.wait_until(with_args(
      "const t = (document.querySelector(a[0])?.textContent ?? '').replace(/\\u00a0/g, ' ');"
      "const m = [...t.matchAll(/size=(\\d+) (\\d+)/g)]; return m.length > 0 && Number(m[m.length - 1][2]) < a[1];",
      {kRows, first[1]}));
  EXPECT_TRUE(resized) << "columns stayed " << first[1] << ": " << screen(page);
  ASSERT_TRUE(page.s.set_window_size(1280, 820));

  // UTF-8 both ways: a typed é is the two bytes C3 A9, and printed bytes are drawn as text.
  STEP(run(page, "printf '%s' 'é' | od -An -tx1; printf 'x\\303\\251y\\n'"));
  STEP(wait_screen(page, "c3 a9"));
  STEP(wait_screen(page, "xéy"));

  // Copy a word with Ctrl+Shift+C after a double click, paste it with Ctrl+Shift+V.
  STEP(run(page, "clear; printf 'PASTE%s\\n' ME"));
  STEP(page.s.wait_until(with_args("return document.querySelector(a[0] + ' > div')?.textContent.startsWith('PASTEME');", {kRows}))
           ? std::string()
           : "the first row is not PASTEME: " + screen(page));
  // The rows lie under the widget's own layer: the double click goes to a point of the window.
  auto at = page.s.execute(with_args("const r = document.querySelector(a[0] + ' > div').getBoundingClientRect();"
                                     "return [Math.round(r.left + 20), Math.round(r.top + r.height / 2)];",
                                     {kRows}));
  ASSERT_TRUE(at && at->is_array());
  Json point = {{"type", "pointerMove"}, {"duration", 0}, {"origin", "viewport"}, {"x", (*at)[0]}, {"y", (*at)[1]}};
  STEP(jyr_test::mouse(page, {}, Json::array({point, jyr_test::button("pointerDown", 0), jyr_test::button("pointerUp", 0),
                                              jyr_test::button("pointerDown", 0), jyr_test::button("pointerUp", 0)}),
                       "double click the first row"));
  STEP(press(page.s, "c", {kCtrl, kShift}));
  STEP(type_keys(page, "echo got-"));
  STEP(press(page.s, "v", {kCtrl, kShift}));
  STEP(type_keys(page, kEnter));
  STEP(wait_screen(page, "got-PASTEME"));
  // Colours, as ls and prompts print them.
  STEP(run(page, "printf '\\033[1;32mbold green\\033[0m \\033[31mred\\033[0m \\033[44m on blue \\033[0m\\n'; cd " + root.string() + "; ls -la"));
  STEP(wait_screen(page, "index.html"));
  auto coloured = page.s.execute(with_args("return [...document.querySelectorAll(a[0] + ' span')].some(s => s.textContent.includes('red') && /xterm-fg-1\\b/.test(s.className));", {kRows}));
  EXPECT_TRUE(coloured && *coloured == true) << "no red text";

  // The page's theme reaches the widget.
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    // The widget's background and text are the panel's.
    const std::string colours =
        "const q = s => getComputedStyle(document.querySelector(a[0] + s));"
        "return [q(' .xterm-scrollable-element').backgroundColor, q(' .terminal-area').backgroundColor,"
        " q(' .xterm-rows').color, getComputedStyle(document.body).color];";
    auto same = page.s.wait_until(with_args("const c = (() => {" + colours + "})(); return c[0] === c[1] && c[2] === c[3];", {kShown}));
    EXPECT_TRUE(same) << theme << ": " << page.s.execute(with_args(colours, {kShown}))->dump();
    STEP(page.screenshot("terminal_shell_" + theme + ".png"));
  }

  // exit 3: the view says the session ended and how.
  STEP(click_terminal(page));
  STEP(run(page, "exit 3"));
  STEP(wait_screen(page, "[session ended, exit 3]"));
  STEP(page.present(kShown + " .terminal-bar .dot:not(.connected):not(.connecting)"));
  STEP(page.screenshot("terminal_ended_dark.png"));

  // A second terminal, on a shell that ends by itself.
  STEP(page.click_button("New terminal on Test server", ".terminal-tools"));
  STEP(page.wait_text(".terminal-tools", "jyrtest@"));
  auto tabs = page.s.execute("return document.querySelectorAll('.terminal-tab').length;");
  EXPECT_EQ(*tabs, 2);
  STEP(page.present(kShown + " .dot.connected"));
  STEP(wait_screen(page, "$ "));
  STEP(run(page, "kill -9 $$"));
  STEP(wait_screen(page, "[session ended]"));

  // Closing both empties the view again.
  STEP(page.click(kShown + " button[title='Close terminal']"));
  auto one = page.s.wait_until("return document.querySelectorAll('.terminal-tab').length === 1;");
  EXPECT_TRUE(one);
  STEP(page.click(kShown + " button[title='Close terminal']"));
  STEP(page.wait_text(".terminal-empty", "Open a terminal to run commands on this server."));

  // Tools › Open terminal, on another view of the bottom panel: the Terminal view comes forward
  // with a shell, and the connection is cut under it.
  STEP(page.click_button("Message log", ".bottom-tabs"));
  STEP(page.click_button("Tools", ".toolbar"));
  STEP(page.click_button("Open terminal", ".tools-menu .menu"));
  STEP(page.present(kShown + " .dot.connected"));
  STEP(wait_screen(page, "$ "));
  auto selected = page.s.execute("return [...document.querySelectorAll('.bottom-tabs button')].find(b => b.getAttribute('aria-selected') === 'true')?.textContent;");
  EXPECT_EQ(*selected, "Terminal");
  relay.cut();
  STEP(wait_screen(page, "[session ended]"));
  STEP(page.set_theme("light"));
  STEP(page.screenshot("terminal_cut_light.png"));
}

TEST_F(UiTerminal, TheRemotePaneCompressesAndExtractsOnTheServerAndNamesAMissingTool) {
  Page& page = *this->page;
  const std::string remote = "[data-pane-key=main-remote]";
  const std::string row = remote + " .file-row[data-path=" + Json((root / "index.html").string()).dump() + "]";

  save_site(page, "Archive server", sshd, static_cast<std::uint16_t>(std::stoi(sshd.at("SSHD_PORT"))), root);
  STEP(connect_site(page, "Archive server"));
  STEP(page.click(row));
  STEP(jyr_test::right_click(page, row));
  STEP(page.click_button("Compress on server…", ".context-menu"));
  STEP(page.wait_text(".modal-body", "Archive name (.zip or .tar.gz)"));
  auto suggested = page.s.execute("return document.querySelector('#prompt-dialog-text').value;");
  EXPECT_EQ(*suggested, "index.zip");
  STEP(page.screenshot("archive_compress_dark.png"));
  STEP(press(page.s, kEnter));
  STEP(page.wait_text(".toasts", "Created index.zip."));
  STEP(page.present(remote + " .file-row[data-path=" + Json((root / "index.zip").string()).dump() + "]"));

  const std::string zip_row = remote + " .file-row[data-path=" + Json((root / "index.zip").string()).dump() + "]";
  STEP(extract(page, zip_row));
  STEP(page.wait_text(".toasts", "Extracted index.zip."));
  STEP(page.present(remote + " .file-row[data-path=" + Json((root / "index").string()).dump() + "]"));
  EXPECT_TRUE(fs::exists(root / "index" / "index.html"));

  // The same site without zip and unzip on its PATH.
  save_site(page, "Bare server", sshd, static_cast<std::uint16_t>(std::stoi(sshd.at("SSHD_NOTOOLS_PORT"))), root);
  STEP(page.ctrl("t"));
  // The four toasts would cover the site manager's Connect button: closed as a person would.
  while (page.s.execute("return document.querySelector('.toasts button') !== null;").value_or(false) == true)
    STEP(page.click(".toasts button"));
  STEP(connect_site(page, "Bare server"));
  STEP(page.wait_text(remote + " .file-rows", "index.zip"));
  STEP(extract(page, zip_row));
  STEP(page.wait_text(".toasts", "the server does not have the tool needed: sh: 1: unzip: not found"));
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0];", {theme}));
    STEP(page.screenshot("archive_missing_tool_" + theme + ".png"));
  }
}

}  // namespace
