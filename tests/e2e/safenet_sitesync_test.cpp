// JYR Safe Net and site sync in the real window: the dialog of one folder of a connected site, the
// browser over every site that keeps copies, and the settings' "Sync sites between devices",
// against the sshd peer (with the keyring). Screenshots in both themes go to build/artifacts/.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::with_args;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Hands a tree to the server's test user, so that the site can move things in it.
void give_to(const fs::path& root, const std::string& user) {
  struct passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
  for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
}

// The cells of a kept-copy table that break its layout: a text cell (the headings included) whose
// text wraps onto a second line or is cut by its column (a cell that ends in an ellipsis, with
// the whole text as its tooltip, may be cut). Empty when every cell fits.
std::string crowded_cells(Page& page, const std::string& table) {
  auto r = page.s.execute(with_args(
      "const bad = [];"
      "for (const cell of document.querySelectorAll(a[0] + ' .kept-row > span')) {"
      "  if (!cell.textContent || cell.classList.contains('kept-actions')) continue;"
      "  const range = document.createRange(); range.selectNodeContents(cell);"
      "  const lines = new Set([...range.getClientRects()].map(b => Math.round(b.top))).size;"
      "  if (lines > 1) bad.push(`\"${cell.textContent}\" wraps onto ${lines} lines`);"
      "  if (!cell.classList.contains('ellipsis') && cell.scrollWidth > cell.clientWidth + 1) bad.push(`\"${cell.textContent}\" is cut (${cell.scrollWidth} > ${cell.clientWidth})`);"
      "}"
      "return bad.join('; ');",
      {table}));
  if (!r) return "cells of " + table + ": " + r.error();
  return r->is_string() ? r->get<std::string>() : r->dump();
}

// The context menu of an element, as a right click in its middle opens it.
std::string context_menu(Page& page, const std::string& css) {
  if (auto e = page.present(css); !e.empty()) return e;
  auto r = page.s.execute(with_args(
      "const el = document.querySelector(a[0]); const b = el.getBoundingClientRect();"
      "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
      "  clientX: b.left + b.width / 2, clientY: b.top + b.height / 2})); return true;",
      {css}));
  if (!r) return "context menu of " + css + ": " + r.error();
  return page.present(".context-menu");
}

// What the Name cells of a table say, one row a line.
std::string name_cells(Page& page, const std::string& table) {
  auto r = page.s.execute(with_args(
      "return [...document.querySelectorAll(a[0] + ' .kept-row:not(.kept-head) .c-name')].map(c => c.innerText.trim().replace(/\\n+/g, ' / ')).join('\\n');",
      {table}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

// The open dialog in both themes (the settings dialog cannot open over it, so the theme is set
// the way the page applies a saved one).
std::string screenshots(Page& page, const std::string& name) {
  for (const std::string theme : {"light", "dark"}) {
    auto set = page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
    if (!set) return set.error();
    auto drawn = page.s.execute_async("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
    if (!drawn) return drawn.error();
    if (auto e = page.screenshot(name + "_" + theme + ".png"); !e.empty()) return e;
  }
  return "";
}

// The site of the tests: a start folder on the sshd peer that already keeps a deleted file and an
// overwritten folder in its Safe Net.
struct KeptSite {
  std::map<std::string, std::string> sshd;
  jyr_test::TempDir scratch{"jyr-safenet-e2e"};
  fs::path root;

  // `kept`: the copies in the versions folder, by name, as (seconds ago, file content).
  KeptSite(std::map<std::string, std::string> env, std::map<std::string, std::pair<int, std::string>> kept = {
                                                       {"report.txt~deleted", {86400, "the old report"}},
                                                       {"photos~overwritten/beach.jpg", {3600, "jpeg"}}})
      : sshd(std::move(env)) {
    root = fs::path(sshd.at("SSHD_ROOT")) / ("safenet-" + scratch.path().filename().string());
    fs::remove_all(root);
    write_file(root / "index.html", "<h1>hello</h1>");
    // Kept hours or a day ago: well inside the days the site keeps them.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const auto& [name, copy] : kept) {
      // "{name}~{reason}[/inside]" becomes "{name}~{seconds}~{reason}[/inside]".
      std::string n = name;
      auto tilde = n.find('~');
      n.insert(tilde + 1, fmt::format("{}~", now - copy.first));
      write_file(root / ".jyr-versions" / n, copy.second);
    }
    give_to(root, sshd.at("SSHD_USER"));
  }
  ~KeptSite() { fs::remove_all(root); }

  Json profile(const std::string& name, int keep_days = 30) const {
    return jyr_test::sshd_site_request(sshd, name, root.string(), {{"keep_deleted_days", keep_days}});
  }
};

// The program in the window with the keyring peer's Secret Service, and the sshd peer's address.
class WindowOnSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = jyr_test::peer_env("sshd");
    ASSERT_TRUE(env) << env.error();
    sshd = *env;
    auto keyring = jyr_test::peer_env("keyring");
    ASSERT_TRUE(keyring) << keyring.error();
    app = jyr_test::start_driven_app({{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
    ASSERT_TRUE(app);
    page.emplace(app->session());
  }
  // Trusts the server's host keys, saves the sites and tells the page, as site sync would.
  void save(const std::vector<Json>& sites) {
    for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}, std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}) {
      page->command("trust_host_key", {{"host", sshd.at("SSHD_HOST")}, {"port", std::stoi(sshd.at("SSHD_PORT"))},
                                       {"algorithm", algorithm}, {"fingerprint", sshd.at(key)}});
    }
    for (const auto& site : sites) page->command("save_profile", site);
    ASSERT_TRUE(page->s.execute("window.__jyrEvent('sites-changed', null); return true;"));
  }

  std::map<std::string, std::string> sshd;
  std::unique_ptr<jyr_test::DrivenApp> app;
  std::optional<Page> page;
};

TEST_F(WindowOnSshd, TheSafeNetDialogNamesEachKeptFileOnceAndItsHeadingsStayOnOneLine) {
  Page& page = *this->page;
  if (!page.has_commands({"remote_list", "remote_versions", "remote_restore"})) GTEST_SKIP() << "no Safe Net commands";
  KeptSite site(sshd);
  STEP(jyr_test::connect_sshd_site(page, sshd, "Kept site", site.root.string(), {{"keep_deleted_days", 30}}));
  STEP(page.wait_text("[data-pane-key=main-remote] .file-rows", "index.html"));

  STEP(context_menu(page, "[data-pane-key=main-remote] .file-body"));
  STEP(page.click_button("JYR Safe Net: deleted here…", ".context-menu"));
  const std::string table = ".kept-table.versions";
  STEP(page.wait_text(table, "report.txt"));
  STEP(page.wait_text(table, "photos"));

  // The name stands alone: what happened, when and how large have columns of their own.
  EXPECT_EQ(name_cells(page, table), "photos\nreport.txt");
  // Every heading and every cell fits its column on one line.
  EXPECT_EQ(crowded_cells(page, table), "");
  STEP(screenshots(page, "safenet_dialog"));
  STEP(page.click_button("Close", ".modal-footer"));
}

// The names shown in the browser's rows, in order, joined by "|".
std::string row_names(Page& page) {
  auto r = page.s.execute("return [...document.querySelectorAll('.kept-table.browser .kept-row:not(.kept-head) .name')].map(n => n.textContent).join('|');");
  return r && r->is_string() ? r->get<std::string>() : "";
}
std::string wait_rows(Page& page, const std::string& names) {
  auto r = page.s.wait_until(with_args(
      "return [...document.querySelectorAll('.kept-table.browser .kept-row:not(.kept-head) .name')].map(n => n.textContent).join('|') === a[0];",
      {names}));
  return r ? "" : "rows are " + row_names(page) + ", not " + names;
}

TEST_F(WindowOnSshd, TheSafeNetBrowserShowsTheCopiesOfEverySiteAndRestoresAndDeletesThemForGood) {
  Page& page = *this->page;
  if (!page.has_commands({"safe_net_sites", "safe_net_list", "safe_net_restore", "safe_net_purge"}))
    GTEST_SKIP() << "no Safe Net browser commands";
  KeptSite first(sshd);
  KeptSite second(sshd, {{"logo.png~deleted", {7200, "png"}}});
  KeptSite plain(sshd, {});
  save({first.profile("Kept site"), second.profile("Second site", 7), plain.profile("Plain site", 0)});

  // From the Tools menu, over all sites that keep copies (the plain one keeps none).
  STEP(page.click_button("Tools", ".toolbar"));
  STEP(page.click_button("JYR Safe Net…", ".tools-menu"));
  STEP(page.wait_text(".modal-header h2", "JYR Safe Net"));
  STEP(wait_rows(page, "photos|logo.png|report.txt"));
  auto options = page.s.execute("return [...document.querySelectorAll('.safenet-controls select option')].map(o => o.textContent).join('|');");
  ASSERT_TRUE(options);
  EXPECT_EQ(*options, "All sites|Kept site|Second site");
  auto cells = page.s.execute(
      "return [...document.querySelectorAll('.kept-table.browser .kept-row:not(.kept-head)')].map(r => [...r.children].slice(0, 5).map(c => c.innerText.trim().replace(/\\n+/g, ' / ')).join(' | ')).join('\\n');");
  ASSERT_TRUE(cells && cells->is_string()) << (cells ? cells->dump() : cells.error());
  const std::string text = cells->get<std::string>();
  // Under each name only its folder: site, what happened and when stand in their columns.
  EXPECT_NE(text.find("photos / " + first.root.string() + " | Kept site | Overwritten | "), std::string::npos) << text;
  EXPECT_NE(text.find("logo.png / " + second.root.string() + " | Second site | Deleted | "), std::string::npos) << text;
  EXPECT_NE(text.find(" | Folder"), std::string::npos) << text;
  EXPECT_EQ(crowded_cells(page, ".kept-table.browser"), "");
  STEP(screenshots(page, "safenet_browser"));

  // One site: its days in the text, its copies alone.
  STEP(page.choose(".safenet-controls select", page.s.execute("return [...document.querySelectorAll('.safenet-controls select option')].find(o => o.textContent === 'Second site').value;")->get<std::string>()));
  STEP(page.wait_text(".modal-body", "Deleted and overwritten files are kept on each site for 7 days."));
  STEP(wait_rows(page, "logo.png"));
  STEP(page.choose(".safenet-controls select", ""));
  STEP(wait_rows(page, "photos|logo.png|report.txt"));

  // Search, then restore: the copy goes back where it was, byte for byte.
  STEP(page.type(".safenet-controls input[type=search]", "nothing like it"));
  STEP(page.wait_text(".kept-table.browser", "Nothing matches."));
  STEP(page.type(".safenet-controls input[type=search]", "REPORT"));
  STEP(wait_rows(page, "report.txt"));
  STEP(page.click_button("Restore", ".kept-table.browser"));
  STEP(page.wait_text(".toasts", "Restored report.txt on Kept site."));
  STEP(page.wait_text(".kept-table.browser", "Nothing matches."));
  {
    std::ifstream in(first.root / "report.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the old report");
  }

  // Delete for good, after the question.
  STEP(page.type(".safenet-controls input[type=search]", ""));
  STEP(wait_rows(page, "photos|logo.png"));
  STEP(page.click_button("Delete for good", ".kept-table.browser"));
  STEP(page.wait_text("[role=alertdialog]", "This kept copy cannot be brought back afterwards."));
  STEP(page.wait_text("[role=alertdialog]", "Delete photos for good?"));
  STEP(page.click_button("Delete for good", "[role=alertdialog]"));
  STEP(wait_rows(page, "logo.png"));
  EXPECT_TRUE(fs::is_empty(first.root / ".jyr-versions"));
  STEP(page.click_button("Close", ".modal-footer"));
  STEP(page.wait_gone(".kept-table"));
}

// The text a script answers, or what went wrong.
std::string text_of(Page& page, const std::string& script) {
  auto r = page.s.execute(script);
  if (!r) return "<" + r.error() + ">";
  return r->is_string() ? r->get<std::string>() : r->dump();
}

// Clicks the check box whose label reads `text` inside `scope`.
std::string tick(Page& page, const std::string& text, const std::string& scope) {
  auto r = page.s.wait_until(with_args(
      "const l = [...document.querySelectorAll(a[1] + ' label')].find(l => l.textContent.trim() === a[0]);"
      "if (!l) return null; l.querySelector('input').setAttribute('data-e2e-tick', '1'); return true;",
      {text, scope}));
  if (!r) return "no check box " + text + ": " + r.error();
  auto err = page.click("[data-e2e-tick]");
  (void)page.s.execute("document.querySelectorAll('[data-e2e-tick]').forEach(e => e.removeAttribute('data-e2e-tick'));");
  return err;
}

TEST_F(WindowOnSshd, TheSettingsKeepTheSiteListInASealedFileOnAChosenSiteAndSyncNow) {
  Page& page = *this->page;
  if (!page.has_commands({"site_sync_has_passphrase", "site_sync_set_passphrase", "site_sync_now"}))
    GTEST_SKIP() << "no site sync commands";
  KeptSite server(sshd, {});
  save({server.profile("Sync server", 0)});
  const std::string file = (server.root / "sites.dat").string();

  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text(".settings-body", "Sync sites between devices"));
  STEP(page.wait_text(".site-sync", "Nothing goes through JYR's own servers."));
  STEP(tick(page, "Keep my sites in sync", ".site-sync"));
  STEP(page.present("#st-sync-site"));
  EXPECT_EQ(text_of(page, "const s = document.querySelector('#st-sync-site'); return s.options[s.selectedIndex].textContent;"),
            "Sync server");
  EXPECT_EQ(text_of(page, "return document.querySelector('#st-sync-path').value;"), "/jyr-transfer-sites.dat");
  STEP(page.wait_text("[data-sync-status]", "Not synced yet."));
  STEP(page.type("#st-sync-path", file));
  STEP(page.type("#st-sync-pass", jyr_test::kKeyringSyncPassphrase));
  STEP(tick(page, "Also sync site passwords (inside the sealed file)", ".site-sync"));
  (void)page.s.execute("document.querySelector('.site-sync').scrollIntoView({block: 'center'}); return true;");
  STEP(screenshots(page, "site_sync_settings"));

  STEP(page.click_button("Sync now", ".site-sync"));
  STEP(page.wait_text(".toasts", "Sites synced: 1 in all, 0 added or changed here, 0 removed."));
  STEP(page.wait_text("[data-sync-status]", "Syncs again every 15 minutes."));
  EXPECT_EQ(text_of(page, "return document.querySelector('#st-sync-pass').value;"), "");
  EXPECT_EQ(text_of(page, "return document.querySelector('#st-sync-pass').placeholder;"), "Saved. Type to change.");
  EXPECT_TRUE(fs::exists(file));
  // The file is sealed: neither the site's name nor its password can be read in it.
  {
    std::ifstream in(file, std::ios::binary);
    const std::string sealed{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(sealed.substr(0, 8), "JYRSYNC1");
    EXPECT_EQ(sealed.find("Sync server"), std::string::npos);
    EXPECT_EQ(sealed.find(sshd.at("SSHD_PASSWORD")), std::string::npos);
  }
  auto stored = page.command("get_settings");
  EXPECT_EQ(stored["siteSync"]["path"], file);
  EXPECT_EQ(stored["siteSync"]["includePasswords"], true);
  EXPECT_TRUE(stored["siteSync"]["lastSync"].is_number());
  (void)page.s.execute("document.querySelector('.site-sync').scrollIntoView({block: 'center'}); return true;");
  STEP(screenshots(page, "site_sync_synced"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".settings-body"));
}

}  // namespace
