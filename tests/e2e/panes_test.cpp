// The file panes in the real window: jyr-transfer --automation under Xvfb, driven through
// WebKitWebDriver, with a home folder of its own on this computer and, for the site side, the
// sshd peer. Screenshots in both themes go to build/artifacts/.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/page_steps.hpp"
#include "tests/support/png_image.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::button;
using jyr_test::double_click;
using jyr_test::DrivenApp;
using jyr_test::Json;
using jyr_test::mouse;
using jyr_test::move_to;
using jyr_test::Page;
using jyr_test::press;
using jyr_test::right_click;
using jyr_test::with_args;

using namespace jyr_test::keys;

void write_file(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A home folder as a person has it: a few folders, files with numbers in their names, a hidden file.
struct Home {
  jyr_test::TempDir dir{"jyr-panes-home"};
  Home() {
    write_file(dir / "Documents" / "report 10.txt", "ten");
    write_file(dir / "Documents" / "report 2.txt", "two");
    write_file(dir / "Documents" / "Budget.ods", std::string(3000, 'b'));
    fs::create_directories(dir / "Documents" / "Letters");
    fs::create_directories(dir / "Music");
    write_file(dir / "notes.txt", "notes");
    write_file(dir / ".profile", "hidden");
  }
  fs::path path() const { return dir.path(); }
};

std::unique_ptr<DrivenApp> start_app(const fs::path& home, std::map<std::string, std::string> more = {}) {
  more["HOME"] = home.string();
  return jyr_test::start_driven_app(std::move(more));
}

const std::string kLocal = "[data-pane-key=main-local]";
const std::string kRemote = "[data-pane-key=main-remote]";

// The names of a pane's rows, in the order shown, joined by "|".
std::string row_names(Page& page, const std::string& pane) {
  auto r = page.s.execute(with_args("return [...document.querySelectorAll(a[0] + ' .file-rows .file-row')]"
                                    ".sort((x, y) => x.dataset.index - y.dataset.index)"
                                    ".map(r => r.querySelector('.name').textContent).join('|');",
                                    {pane}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string wait_rows(Page& page, const std::string& pane, const std::string& names) {
  auto r = page.s.wait_until(with_args("return [...document.querySelectorAll(a[0] + ' .file-rows .file-row')]"
                                       ".sort((x, y) => x.dataset.index - y.dataset.index)"
                                       ".map(r => r.querySelector('.name').textContent).join('|') === a[1];",
                                       {pane, names}));
  return r ? "" : "rows are " + row_names(page, pane) + ", not " + names;
}

// The row of `name` in a pane, as a selector (the rows carry their paths).
std::string row(const std::string& pane, const fs::path& path) {
  return pane + " .file-row[data-path=" + Json(path.string()).dump() + "]";
}

std::string selected_names(Page& page, const std::string& pane) {
  auto r = page.s.execute(with_args("return [...document.querySelectorAll(a[0] + ' .file-row.selected .name')].map(n => n.textContent).sort().join('|');", {pane}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string wait_selected(Page& page, const std::string& pane, const std::string& names) {
  auto r = page.s.wait_until(with_args("return [...document.querySelectorAll(a[0] + ' .file-row.selected .name')].map(n => n.textContent).sort().join('|') === a[1];", {pane, names}));
  return r ? "" : "selected are " + selected_names(page, pane) + ", not " + names;
}

// Presses the mouse on one element, moves in steps past the drag threshold and lets go on another.
std::string drag(Page& page, const std::string& from, const std::string& to) {
  Json pointer_by = {{"type", "pointerMove"}, {"duration", 50}, {"origin", "pointer"}, {"x", 3}, {"y", 0}};
  Json further = pointer_by;
  further["x"] = 12;
  further["y"] = 4;
  return mouse(page, {from, to},
               Json::array({move_to(0), button("pointerDown", 0), pointer_by, further, move_to(1, 0, 0, 200), move_to(1, 2, 1, 50),
                            button("pointerUp", 0)}),
               "drag " + from + " to " + to);
}

TEST(UiPanes, TheLocalPaneBrowsesMakesRenamesAndDeletesInTheHomeFolder) {
  Home home;
  auto app = start_app(home.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  const auto h = home.path();
  if (!page.has_commands({"local_list", "local_mkdir", "local_rename", "local_delete"})) GTEST_SKIP() << "no local file commands";

  // A person who starts the program sees the home folder in the local pane of the first tab;
  // folders first, the hidden file left out and counted.
  STEP(wait_rows(page, kLocal, "Documents|Music|notes.txt"));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "3 items (1 hidden)"));
  STEP(page.wait_text(kLocal + " .crumbs", "/"));
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    STEP(page.screenshot("panes_home_" + theme + ".png"));
  }
  STEP(page.click(kLocal + " button[aria-label='Show hidden files']"));
  STEP(wait_rows(page, kLocal, "Documents|Music|.profile|notes.txt"));
  STEP(page.click(kLocal + " button[aria-label='Show hidden files']"));

  // Into Documents by a double click: numbers in names sort by value.
  STEP(double_click(page, row(kLocal, h / "Documents")));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 2.txt|report 10.txt"));
  STEP(page.wait_text(kLocal + " .crumbs", "Documents"));
  // The Size header sorts by size; a second click reverses it, folders staying first.
  STEP(page.click(kLocal + " [role=columnheader]:nth-child(2)"));
  STEP(wait_rows(page, kLocal, "Letters|report 2.txt|report 10.txt|Budget.ods"));
  STEP(page.click(kLocal + " [role=columnheader]:nth-child(2)"));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 10.txt|report 2.txt"));
  STEP(page.click(kLocal + " [role=columnheader]:nth-child(1)"));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 2.txt|report 10.txt"));
  // The filter: a pattern over the whole name.
  STEP(page.type(kLocal + " .filter-input", "*.TXT"));
  STEP(wait_rows(page, kLocal, "report 2.txt|report 10.txt"));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "2 items (2 hidden)"));
  STEP(page.type(kLocal + " .filter-input", "nothing*"));
  STEP(page.wait_text(kLocal + " .pane-empty", "No files match the filter."));
  STEP(page.type(kLocal + " .filter-input", ""));

  // Keys on the list: Down, Shift+Down, End, Home, Ctrl+A, then Backspace to the parent.
  STEP(page.click(row(kLocal, h / "Documents" / "Letters")));
  STEP(wait_selected(page, kLocal, "Letters"));
  STEP(press(page.s, kDown));
  STEP(wait_selected(page, kLocal, "Budget.ods"));
  STEP(press(page.s, kDown, {kShift}));
  STEP(wait_selected(page, kLocal, "Budget.ods|report 2.txt"));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "2 selected · "));
  STEP(press(page.s, kEnd));
  STEP(wait_selected(page, kLocal, "report 10.txt"));
  STEP(press(page.s, kHome));
  STEP(wait_selected(page, kLocal, "Letters"));
  STEP(press(page.s, "a", {kCtrl}));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "4 selected"));
  STEP(press(page.s, kUp));
  STEP(press(page.s, kEnter));  // opens the cursor row, the folder Letters
  STEP(page.wait_text(kLocal + " .pane-empty", "This folder is empty."));
  STEP(press(page.s, kBackspace));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 2.txt|report 10.txt"));

  // The path bar: Enter goes to the typed folder.
  STEP(page.type(kLocal + " .path-input", h.string()));
  STEP(press(page.s, kEnter));
  STEP(wait_rows(page, kLocal, "Documents|Music|notes.txt"));

  // New folder from the toolbar.
  STEP(page.click(kLocal + " button[aria-label='New folder']"));
  STEP(page.wait_text(".modal-header h2", "New folder"));
  STEP(page.type("#prompt-dialog-text", "Projects"));
  STEP(page.click_button("OK", ".modal-footer"));
  STEP(wait_rows(page, kLocal, "Documents|Music|Projects|notes.txt"));
  EXPECT_TRUE(fs::is_directory(h / "Projects"));

  // Rename with F2 on the selected row.
  STEP(page.click(row(kLocal, h / "Projects")));
  STEP(press(page.s, kF2));
  STEP(page.wait_text(".modal-body label", "New name for “Projects”"));
  STEP(page.type("#prompt-dialog-text", "Work"));
  STEP(press(page.s, kEnter));
  STEP(wait_rows(page, kLocal, "Documents|Music|Work|notes.txt"));
  EXPECT_TRUE(fs::is_directory(h / "Work"));
  EXPECT_FALSE(fs::exists(h / "Projects"));

  // Dragging a file onto a folder row moves it there.
  STEP(drag(page, row(kLocal, h / "notes.txt"), row(kLocal, h / "Work")));
  STEP(page.wait_text(".toasts", "Moved “notes.txt” into Work."));
  STEP(wait_rows(page, kLocal, "Documents|Music|Work"));
  EXPECT_TRUE(fs::exists(h / "Work" / "notes.txt"));

  // The context menu from a right click, worked with the keyboard: Down moves through the
  // enabled items, Escape closes it.
  STEP(right_click(page, row(kLocal, h / "Music")));
  STEP(page.present(".context-menu"));
  auto first = page.s.wait_until("return document.activeElement && document.activeElement.textContent === 'Open';");
  EXPECT_TRUE(first) << "the menu takes the focus on its first enabled item";
  STEP(press(page.s, kDown));
  auto second = page.s.wait_until("return document.activeElement && document.activeElement.classList.contains('menu-item') && document.activeElement.textContent !== 'Open';");
  EXPECT_TRUE(second);
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0];", {theme}));
    STEP(page.screenshot("panes_menu_" + theme + ".png"));
  }
  STEP(press(page.s, kEscape));
  STEP(page.wait_gone(".context-menu"));

  // Delete asks first; Cancel keeps it, Delete permanently removes it for good.
  STEP(page.click(row(kLocal, h / "Work")));
  STEP(press(page.s, kDelete));
  STEP(page.wait_text(".modal-header h2", "Delete 1 item?"));
  STEP(page.wait_text(".modal-body", "Move to Trash keeps the items recoverable. Delete permanently cannot be undone."));
  STEP(page.screenshot("panes_delete_dark.png"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".modal"));
  EXPECT_TRUE(fs::exists(h / "Work"));
  STEP(page.click(row(kLocal, h / "Work")));
  STEP(press(page.s, kDelete));
  STEP(page.click_button("Delete permanently", ".modal-footer"));
  STEP(wait_rows(page, kLocal, "Documents|Music"));
  EXPECT_FALSE(fs::exists(h / "Work"));

  // Move to Trash through the context menu, chosen with the keyboard.
  STEP(right_click(page, row(kLocal, h / "Music")));
  STEP(page.present(".context-menu"));
  // Up from the first item wraps to the last: Refresh, Search in this folder…, then the delete item.
  for (int i = 0; i < 3; ++i) STEP(press(page.s, kUp));
  auto on_delete = page.s.wait_until("return document.activeElement && document.activeElement.textContent === 'Delete / Move to Trash…';");
  ASSERT_TRUE(on_delete) << on_delete.error();
  STEP(press(page.s, kEnter));
  STEP(page.click_button("Move to Trash", ".modal-footer"));
  STEP(wait_rows(page, kLocal, "Documents"));
  EXPECT_FALSE(fs::exists(h / "Music"));
  EXPECT_TRUE(fs::exists(app->home() / "data" / "Trash" / "files" / "Music")) << "moved to the trash, not deleted";

  // F5 lists the folder again, with what changed on the disk meanwhile.
  write_file(h / "later.txt");
  STEP(page.click(row(kLocal, h / "Documents")));
  STEP(press(page.s, kF5));
  STEP(wait_rows(page, kLocal, "Documents|later.txt"));
}

// Opens the context menu on an element and chooses an item by its text.
std::string menu_choose(Page& page, const std::string& css, const std::string& label) {
  if (auto e = right_click(page, css); !e.empty()) return e;
  if (auto e = page.present(".context-menu"); !e.empty()) return e;
  return page.click_button(label, ".context-menu");
}

TEST(UiPanes, ASiteTakesADroppedUploadRenamesDeletesIntoTheSafeNetRestoresSearchesAndChangesPermissions) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto keyring = jyr_test::peer_env("keyring");
  ASSERT_TRUE(keyring) << keyring.error();
  Home home;
  const auto h = home.path();
  // The site's start folder, owned by the test user of the server.
  const fs::path root = fs::path(sshd->at("SSHD_ROOT")) / ("panes-" + h.filename().string());
  fs::remove_all(root);
  write_file(root / "index.html", "<h1>hello</h1>");
  struct passwd* pw = ::getpwnam(sshd->at("SSHD_USER").c_str());
  ASSERT_NE(pw, nullptr);
  for (const auto& p : {root, root / "index.html"}) ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ::chmod((root / "index.html").c_str(), 0644);

  auto app = start_app(h, {{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
  ASSERT_TRUE(app);
  Page page{app->session()};
  if (!page.has_commands({"local_list", "remote_list", "remote_rename", "remote_delete", "remote_versions", "remote_restore",
                           "remote_set_attrs", "search_start"}))
    GTEST_SKIP() << "no remote file commands";

  // Connect from the site manager; the first connection asks about the host key.
  STEP(jyr_test::connect_sshd_site(page, *sshd, "Test server", root.string(), {{"keep_deleted_days", 7}}));
  STEP(wait_rows(page, kRemote, "index.html"));
  STEP(wait_rows(page, kLocal, "Documents|Music|notes.txt"));
  STEP(page.wait_text(kRemote + " .pane-title", sshd->at("SSHD_USER")));

  // Upload by dragging a local file onto the site's pane; the finished transfer lists it there.
  STEP(drag(page, row(kLocal, h / "notes.txt"), kRemote + " .file-body"));
  STEP(wait_rows(page, kRemote, "index.html|notes.txt"));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    STEP(page.screenshot("panes_site_" + theme + ".png"));
  }

  // Files dropped from the desktop: the host hands the page their paths and the point of the drop
  // ("jyr-file-drop"); on the site's pane they are uploaded into its folder.
  auto dropped = page.s.execute(
      with_args("const r = document.querySelector(a[1]).getBoundingClientRect();"
                "window.__jyrEvent('jyr-file-drop', {paths: [a[0]], x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2)});"
                "return true;",
                {(h / "Documents" / "report 2.txt").string(), kRemote + " .file-body"}));
  ASSERT_TRUE(dropped);
  STEP(wait_rows(page, kRemote, "index.html|notes.txt|report 2.txt"));
  EXPECT_TRUE(fs::exists(root / "report 2.txt"));

  // Three panes: the extra one shows the remote side of the open tab chosen in its selector.
  STEP(page.click(".pane-count button[title='3 panes']"));
  STEP(page.present("[data-pane-key=extra-0]"));
  auto tab_id = page.s.execute("return [...document.querySelectorAll('[data-pane-key=extra-0] select option')].map(o => o.value).find(v => v);");
  ASSERT_TRUE(tab_id && tab_id->is_string());
  STEP(page.choose("[data-pane-key=extra-0] select", tab_id->get<std::string>()));
  STEP(wait_rows(page, "[data-pane-key=extra-0]", "index.html|notes.txt|report 2.txt"));
  STEP(page.screenshot("panes_three_dark.png"));
  STEP(page.click(".pane-count button[title='2 panes']"));
  STEP(page.wait_gone("[data-pane-key=extra-0]"));

  // Rename on the server with F2.
  STEP(page.click(row(kRemote, root / "notes.txt")));
  STEP(press(page.s, kF2));
  STEP(page.type("#prompt-dialog-text", "readme.txt"));
  STEP(press(page.s, kEnter));
  STEP(wait_rows(page, kRemote, "index.html|readme.txt|report 2.txt"));
  EXPECT_TRUE(fs::exists(root / "readme.txt"));

  // Delete: the site keeps deleted files in JYR Safe Net, and the confirmation says so.
  STEP(page.click(row(kRemote, root / "readme.txt")));
  STEP(press(page.s, kDelete));
  STEP(page.wait_text(".modal-header h2", "Delete 1 item on the server?"));
  STEP(page.wait_text(".modal-body", "JYR Safe Net keeps deleted items on this site"));
  STEP(page.click_button("Delete", "[role=alertdialog]"));
  STEP(wait_rows(page, kRemote, "index.html|report 2.txt"));
  EXPECT_FALSE(fs::exists(root / "readme.txt"));

  // Restore it from the Safe Net of the folder.
  STEP(page.click(kRemote + " .file-body"));
  STEP(menu_choose(page, kRemote + " .file-body", "JYR Safe Net: deleted here…"));
  STEP(page.wait_text(".kept-table", "readme.txt"));
  STEP(page.wait_text(".kept-table", "Deleted"));
  STEP(page.screenshot("panes_safenet_dark.png"));
  STEP(page.click_button("Restore", ".kept-table"));
  STEP(page.wait_text(".toasts", "Restored readme.txt."));
  STEP(page.wait_text(".kept-table", "Nothing kept here."));
  STEP(page.click_button("Close", ".modal-footer"));
  STEP(wait_rows(page, kRemote, "index.html|readme.txt|report 2.txt"));
  EXPECT_TRUE(fs::exists(root / "readme.txt"));

  // Search the site's folder by name.
  STEP(menu_choose(page, kRemote + " .file-body", "Search in this folder…"));
  STEP(page.wait_text(".modal-header h2", "Search Test server"));
  STEP(page.type("#sr-name", "read"));
  STEP(page.click_button("Search", ".search-form"));
  STEP(page.wait_text(".search-count", "Done."));
  STEP(page.wait_text(".search-results", "readme.txt"));
  STEP(page.wait_text(".search-count", "1 found"));
  STEP(page.screenshot("panes_search_dark.png"));
  STEP(page.click_button("Close", ".modal-footer"));
  STEP(page.wait_gone(".search-form"));

  // Permissions: 600 typed as a number, sent with its folder mode.
  STEP(page.click(row(kRemote, root / "index.html")));
  STEP(menu_choose(page, row(kRemote, root / "index.html"), "Permissions…"));
  STEP(page.wait_text(".modal-header h2", "Permissions of index.html"));
  auto start = page.s.execute("return document.querySelector('#perm-number').value;");
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, "644");
  STEP(page.type("#perm-number", "600"));
  STEP(page.wait_text(".perm-dialog", ""));
  (void)page.s.execute("document.documentElement.dataset.theme = 'light';");
  STEP(page.screenshot("panes_permissions_light.png"));
  STEP(page.click_button("Change", ".modal-footer"));
  STEP(page.wait_text(".toasts", "Changed 1 item."));
  struct ::stat st {};
  ASSERT_EQ(::stat((root / "index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(root);
}

// Watches the keys the list handles: once the page has handled a key (a few microtasks after its
// handlers, before any frame can show it), which rows in view the list does not hold. A row that
// is not there is drawn blank at the new scroll position until the list catches up.
const char* kWatchRows = R"(
  const [pane] = a;
  window.__rowChecks = [];
  window.addEventListener('keydown', (e) => {
    Promise.resolve().then(() => Promise.resolve()).then(() => {
      const body = document.querySelector(pane + ' .file-body');
      const rows = [...body.querySelectorAll('.file-row')];
      const height = rows[0]?.offsetHeight || 26;
      const drawn = new Set(rows.map((r) => +r.dataset.index));
      const count = +document.querySelector(pane + ' [role=grid]').getAttribute('aria-rowcount');
      const first = Math.floor(body.scrollTop / height);
      const last = Math.min(count, Math.ceil((body.scrollTop + body.clientHeight) / height)) - 1;
      const missing = [];
      for (let i = first; i <= last; i++) if (!drawn.has(i)) missing.push(i);
      const cursor = body.querySelector('.file-row.cursor');
      window.__rowChecks.push({key: e.key, first, last, missing, cursor: cursor ? +cursor.dataset.index : null});
    });
  });
  return true;)";

// The boxes of the names of the rows in view (in the picture's pixels), at least 12 px of each shown.
Json name_boxes(Page& page, const std::string& pane) {
  auto r = page.s.execute(with_args(
      "const body = document.querySelector(a[0] + ' .file-body').getBoundingClientRect();"
      "const k = window.devicePixelRatio || 1;"
      "return [...document.querySelectorAll(a[0] + ' .file-rows .file-row')].map((r) => {"
      "  const n = r.querySelector('.name').getBoundingClientRect();"
      "  const top = Math.max(n.top, body.top), bottom = Math.min(n.bottom, body.bottom);"
      "  return {index: +r.dataset.index, name: r.querySelector('.name').textContent,"
      "          left: Math.round(n.left * k), right: Math.round(n.right * k), top: Math.round(top * k), bottom: Math.round(bottom * k)};"
      "}).filter((b) => b.bottom - b.top >= 12 * k);",
      {pane}));
  return r ? *r : Json();
}

// Every row in view shows its name in the window's picture.
std::string rows_drawn_in(Page& page, const std::string& pane, const std::string& shot_name) {
  auto png = page.s.screenshot_png();
  if (!png) return png.error();
  {
    std::ofstream f(jyr_test::artifact_path(shot_name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(png->data()), std::streamsize(png->size()));
  }
  auto image = jyr_test::decode_png(*png);
  if (!image) return image.error();
  Json boxes = name_boxes(page, pane);
  if (!boxes.is_array() || boxes.empty()) return "no rows in view: " + boxes.dump();
  std::string blank;
  for (const auto& b : boxes)
    if (!image->has_ink(b["left"], b["top"], b["right"], b["bottom"])) blank += " " + b["name"].get<std::string>();
  return blank.empty() ? "" : "drawn blank in " + shot_name + ":" + blank;
}

TEST(UiPanes, KeysThatMoveTheCursorLeaveEveryRowInViewDrawn) {
  Home home;
  const fs::path long_dir = home.path() / "Long";
  for (int i = 0; i < 300; ++i) write_file(long_dir / fmt::format("file-{:03}.txt", i));
  auto app = start_app(home.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(double_click(page, row(kLocal, long_dir)));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "300 items"));
  STEP(page.click(row(kLocal, long_dir / "file-000.txt")));
  ASSERT_TRUE(page.s.execute(with_args(kWatchRows, {kLocal})));

  // Each key with the row the cursor lands on: the jumps to the ends, a page up and down, and
  // single steps that scroll the list by a row at its edges.
  struct Key {
    std::string key;
    int cursor;
  };
  std::vector<Key> keys = {{kEnd, 299}, {kPageUp, 284}, {kPageUp, 269}, {kHome, 0}};
  for (int i = 1; i <= 14; ++i) keys.push_back({kDown, i});
  keys.push_back({kPageDown, 29});
  keys.push_back({kEnd, 299});
  for (int i = 298; i >= 288; --i) keys.push_back({kUp, i});
  keys.push_back({kPageDown, 299});
  keys.push_back({kHome, 0});
  for (std::size_t n = 0; n < keys.size(); ++n) {
    SCOPED_TRACE("key " + std::to_string(n + 1) + ", cursor to " + std::to_string(keys[n].cursor));
    STEP(press(page.s, keys[n].key));
    auto check = page.s.wait_until(with_args("return window.__rowChecks[a[0]] ?? null;", {n}));
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ((*check)["missing"], Json::array()) << "rows in view that the list did not hold: " << check->dump();
    EXPECT_EQ((*check)["cursor"], keys[n].cursor) << check->dump();
    const int first = (*check)["first"], last = (*check)["last"];
    EXPECT_TRUE(first <= keys[n].cursor && keys[n].cursor <= last) << "the cursor row is in view: " << check->dump();
  }

  // What the window shows after the jumps, in both themes.
  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    STEP(page.click(row(kLocal, long_dir / "file-000.txt")));
    STEP(press(page.s, kEnd));
    STEP(page.wait_text(kLocal + " .file-row.cursor", "file-299.txt"));
    STEP(rows_drawn_in(page, kLocal, "panes_keys_end_" + theme + ".png"));
    STEP(press(page.s, kPageUp));
    STEP(page.wait_text(kLocal + " .file-row.cursor", "file-284.txt"));
    STEP(rows_drawn_in(page, kLocal, "panes_keys_pageup_" + theme + ".png"));
    STEP(press(page.s, kHome));
    for (int i = 0; i < 12; ++i) STEP(press(page.s, kDown));
    STEP(page.wait_text(kLocal + " .file-row.cursor", "file-012.txt"));
    STEP(rows_drawn_in(page, kLocal, "panes_keys_down_" + theme + ".png"));
  }
}

// The sshd peer's folder for one test, owned by the site's user, with the files given.
fs::path site_folder(const std::map<std::string, std::string>& sshd, const std::string& name,
                     const std::vector<std::string>& files) {
  const fs::path root = fs::path(sshd.at("SSHD_ROOT")) / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& f : files) write_file(root / f, "kept " + f);
  struct passwd* pw = ::getpwnam(sshd.at("SSHD_USER").c_str());
  if (pw) {
    for (const auto& e : fs::recursive_directory_iterator(root)) (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown(root.c_str(), pw->pw_uid, pw->pw_gid);
  }
  return root;
}

// The labels of the context menu's items on an element, joined by "|"; the menu stays open.
// The menu is asked for by the page's own contextmenu event at the element's centre: under the
// driver a right click also reports a left click, which the page may pair with a click just
// before it into a double click (which transfers a file).
std::string open_menu_labels(Page& page, const std::string& css) {
  if (auto e = page.present(css); !e.empty()) return e;
  auto opened = page.s.execute(with_args(
      "const el = document.querySelector(a[0]); const r = el.getBoundingClientRect();"
      "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true, button: 2,"
      "  clientX: r.left + r.width / 2, clientY: r.top + r.height / 2})); return true;",
      {css}));
  if (!opened) return opened.error();
  if (auto e = page.present(".context-menu"); !e.empty()) return e;
  auto r = page.s.execute("return [...document.querySelectorAll('.context-menu .menu-item')].map(b => b.textContent).join('|');");
  return r && r->is_string() ? r->get<std::string>() : "";
}

// Sets the site's "Keep deleted and overwritten files for (days)" in the Site Manager and saves it.
std::string set_keep_days(Page& page, const std::string& site, int days) {
  if (auto e = page.click_button("Site Manager", ".toolbar"); !e.empty()) return e;
  if (auto e = page.wait_text(".site-entries", site); !e.empty()) return e;
  if (auto e = page.click(".site-entry"); !e.empty()) return e;
  // A number field: its whole text selected, then the new number typed over it.
  if (auto e = page.click("#sf-days"); !e.empty()) return e;
  if (auto e = press(page.s, "a", {kCtrl}); !e.empty()) return e;
  auto id = page.s.find("#sf-days");
  if (!id) return id.error();
  if (auto v = page.s.call("POST", "/element/" + *id + "/value", Json{{"text", std::to_string(days)}}); !v) return v.error();
  auto typed = page.s.wait_until(with_args("return document.querySelector('#sf-days').value === a[0];", {std::to_string(days)}));
  if (!typed) return "keep days: " + typed.error();
  if (auto e = page.click_button("Save", ".site-form-actions"); !e.empty()) return e;
  auto saved = page.s.wait_until(
      "const b = [...document.querySelectorAll('.site-form-actions button')].find(b => b.textContent === 'Save'); return b && b.disabled;");
  if (!saved) return "not saved: " + saved.error();
  if (auto e = press(page.s, kEscape); !e.empty()) return e;
  return page.wait_gone(".site-manager");
}

TEST(UiPanes, KeepDaysChangedWhileConnectedKeepTheNextDeletedFileAndTheDialogSaysSo) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto keyring = jyr_test::peer_env("keyring");
  ASSERT_TRUE(keyring) << keyring.error();
  Home home;
  const fs::path root = site_folder(*sshd, "keep-days", {"renamed-notes.txt", "b.txt"});
  auto app = start_app(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
  ASSERT_TRUE(app);
  Page page{app->session()};
  if (!page.has_commands({"remote_delete", "remote_has_versions", "remote_versions"})) GTEST_SKIP() << "no Safe Net commands";
  STEP(jyr_test::connect_sshd_site(page, *sshd, "Shop", root.string(), {{"keep_deleted_days", 0}}));
  STEP(wait_rows(page, kRemote, "b.txt|renamed-notes.txt"));
  // A folder typed that the site does not have leaves the site's folder shown.
  STEP(page.type(kRemote + " .path-input", (root / "no-such-folder").string()));
  STEP(press(page.s, kEnter));
  STEP(page.wait_text(kRemote + " .path-error", "not found"));
  STEP(wait_rows(page, kRemote, "b.txt|renamed-notes.txt"));
  STEP(page.wait_text(kRemote + " [data-pane-footer]", "2 items"));
  STEP(press(page.s, kEscape));
  STEP(page.wait_gone(kRemote + " .path-error"));
  std::string labels = open_menu_labels(page, row(kRemote, root / "renamed-notes.txt"));
  EXPECT_NE(labels.find("|Delete…|"), std::string::npos) << labels;
  EXPECT_EQ(labels.find("Safe Net"), std::string::npos) << labels;
  STEP(press(page.s, kEscape));
  STEP(page.wait_gone(".context-menu"));

  // Keep days switched on while connected: the next delete keeps a copy, the menu and the
  // dialog say so, and the kept copy is there to restore.
  STEP(set_keep_days(page, "Shop", 7));
  STEP(page.present(kRemote + "[data-keeps-versions='1']"));
  labels = open_menu_labels(page, row(kRemote, root / "renamed-notes.txt"));
  EXPECT_NE(labels.find("Delete (kept for restore)…"), std::string::npos) << labels;
  EXPECT_NE(labels.find("Earlier versions of renamed-notes.txt…"), std::string::npos) << labels;
  STEP(page.click_button("Delete (kept for restore)…", ".context-menu"));
  STEP(page.wait_text(".modal-header h2", "Delete 1 item on the server?"));
  STEP(page.wait_text(".modal-body", "JYR Safe Net keeps deleted items on this site"));
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
    STEP(page.screenshot("panes_delete_kept_" + theme + ".png"));
  }
  STEP(page.click_button("Delete", "[role=alertdialog]"));
  STEP(wait_rows(page, kRemote, "b.txt"));
  bool kept = false;
  for (const auto& e : fs::recursive_directory_iterator(root / ".jyr-versions"))
    kept = kept || e.path().filename().string().rfind("renamed-notes.txt~", 0) == 0;
  EXPECT_TRUE(kept) << "a copy of renamed-notes.txt is in the site's Safe Net";
  labels = open_menu_labels(page, kRemote + " .file-body");
  STEP(page.click_button("JYR Safe Net: deleted here…", ".context-menu"));
  STEP(page.wait_text(".kept-table", "renamed-notes.txt"));
  // The name has the room the table has: it is not cut.
  auto cut = page.s.execute("const n = document.querySelector('.kept-table .kept-row:not(.kept-head) .name');"
                            "return n.scrollWidth > n.clientWidth + 0.5 ? n.textContent : '';");
  EXPECT_EQ(cut.value_or(Json("?")), "") << "the kept copy's name is cut";
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
    STEP(page.screenshot("panes_safenet_list_" + theme + ".png"));
  }
  STEP(page.click_button("Close", ".modal-footer"));

  // Switched off again: the dialog warns that nothing comes back.
  STEP(set_keep_days(page, "Shop", 0));
  STEP(page.present(kRemote + "[data-keeps-versions='0']"));
  STEP(page.click(row(kRemote, root / "b.txt")));
  STEP(press(page.s, kDelete));
  STEP(page.wait_text(".modal-header h2", "Permanently delete 1 item on the server?"));
  STEP(page.wait_text(".modal-body", "Servers have no trash: this cannot be undone."));
  STEP(page.screenshot("panes_delete_permanent_dark.png"));
  STEP(page.click_button("Cancel", "[role=alertdialog]"));
  EXPECT_TRUE(fs::exists(root / "b.txt"));
  EXPECT_EQ(page.command("queue_list"), Json::array()) << "nothing was transferred on the way";
  fs::remove_all(root);
}

TEST(UiPanes, AFolderThatCannotBeListedLeavesTheShownOneAndIsToldBesideThePath) {
  Home home;
  const auto h = home.path();
  auto app = start_app(h);
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(wait_rows(page, kLocal, "Documents|Music|notes.txt"));
  const std::string typed = (h / "Documnets").string();
  STEP(page.type(kLocal + " .path-input", typed));
  STEP(press(page.s, kEnter));
  STEP(page.wait_text(kLocal + " .path-error", "No such file or directory"));
  // The folder shown stays: its rows, its breadcrumbs, its count; the typed path stays to be mended.
  STEP(wait_rows(page, kLocal, "Documents|Music|notes.txt"));
  STEP(page.wait_text(kLocal + " .crumbs", h.filename().string()));
  STEP(page.wait_text(kLocal + " [data-pane-footer]", "3 items (1 hidden)"));
  EXPECT_FALSE(page.s.execute(with_args("return document.querySelector(a[0] + ' .pane-error') !== null;", {kLocal})).value_or(true));
  EXPECT_EQ(page.s.execute(with_args("return document.querySelector(a[0] + ' .path-input').value;", {kLocal})).value_or(Json()), typed);
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
    STEP(page.screenshot("panes_path_missing_" + theme + ".png"));
  }
  // Mended and sent again, it opens; the message is gone.
  STEP(page.type(kLocal + " .path-input", (h / "Documents").string()));
  STEP(page.wait_gone(kLocal + " .path-error"));
  STEP(press(page.s, kEnter));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 2.txt|report 10.txt"));
  // A folder that went away after it was listed, opened from the list, is told the same way.
  fs::remove_all(h / "Documents" / "Letters");
  STEP(double_click(page, row(kLocal, h / "Documents" / "Letters")));
  STEP(page.wait_text(kLocal + " .path-error", "No such file or directory"));
  STEP(wait_rows(page, kLocal, "Letters|Budget.ods|report 2.txt|report 10.txt"));
  STEP(page.wait_text(kLocal + " .crumbs", "Documents"));
}

// With three panes each is narrow: its breadcrumbs show whole words only; the first ones fold
// into "…", which opens the folder above the first one shown.
TEST(UiPanes, NarrowPanesShowWholeBreadcrumbs) {
  Home home;
  const fs::path deep = home.path() / "Projects" / "Customer reports" / "2026 quarterly" / "January invoices";
  write_file(deep / "invoice-0001.pdf");
  auto app = start_app(home.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(page.type(kLocal + " .path-input", deep.string()));
  STEP(press(page.s, kEnter));
  STEP(wait_rows(page, kLocal, "invoice-0001.pdf"));
  // Measured only once the page shows the chosen number of panes: until then the crumbs are
  // those of the wider panes before.
  const char* kCrumbsWhole = R"(
    if (document.querySelectorAll('[data-pane-key].file-pane').length !== a[2]) return null;
    const bar = document.querySelector(a[0] + ' .crumbs');
    const b = bar.getBoundingClientRect();
    const crumbs = [...bar.querySelectorAll('.crumb')];
    const cut = crumbs.filter((c) => { const r = c.getBoundingClientRect();
      return r.left < b.left - 0.5 || r.right > b.right + 0.5 || c.scrollWidth > c.clientWidth + 0.5; });
    const last = crumbs[crumbs.length - 1];
    return cut.length === 0 && last && last.textContent === a[1] ? crumbs.map((c) => c.textContent).join('|') : null;)";
  for (int panes : {3, 2}) {
    SCOPED_TRACE(std::to_string(panes) + " panes");
    STEP(page.click(".pane-count button[title='" + std::to_string(panes) + " panes']"));
    auto whole = page.s.wait_until(with_args(kCrumbsWhole, {kLocal, "January invoices", panes}));
    ASSERT_TRUE(whole) << whole.error();
    if (panes == 3) {
      EXPECT_EQ(whole->get<std::string>().rfind("…|", 0), 0u) << *whole;
      for (const std::string theme : {"light", "dark"}) {
        (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
        STEP(page.screenshot("panes_three_crumbs_" + theme + ".png"));
      }
      // The folded crumb opens the folder above the first crumb shown.
      const std::string shown = whole->get<std::string>();
      STEP(page.click(kLocal + " .crumb.folded"));
      // The path field shows the deep folder until the pane has moved up.
      auto opened = page.s.wait_until(with_args(
          "const v = document.querySelector(a[0] + ' .path-input').value; return v && v !== a[1] ? v : null;",
          {kLocal, deep.string()}));
      ASSERT_TRUE(opened);
      EXPECT_TRUE(deep.string().rfind(opened->get<std::string>(), 0) == 0 && opened->get<std::string>() != deep.string()) << *opened;
      STEP(page.type(kLocal + " .path-input", deep.string()));
      STEP(press(page.s, kEnter));
      STEP(wait_rows(page, kLocal, "invoice-0001.pdf"));
    }
  }
}

// A server that now shows a key of another type than the one trusted for it (here the trusted key
// is an RSA key; the server has none) was a dead end, refused as a changed key. It is asked about,
// with the old key named, and the person keeps or replaces it.
TEST(UiPanes, AHostThatNowShowsAnotherTypeOfKeyIsAskedAboutWithTheOldKeyNamed) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto keyring = jyr_test::peer_env("keyring");
  ASSERT_TRUE(keyring) << keyring.error();
  Home home;
  auto app = start_app(home.path(), {{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
  ASSERT_TRUE(app);
  Page page{app->session()};
  if (!page.has_commands({"remote_list", "trust_host_key", "list_known_hosts"})) GTEST_SKIP() << "no remote commands";
  const int port = std::stoi(sshd->at("SSHD_PORT"));
  const std::string host = sshd->at("SSHD_HOST");
  page.command("forget_host", {{"host", host}, {"port", port}});
  page.command("trust_host_key", {{"host", host}, {"port", port}, {"algorithm", "ssh-rsa"},
                                  {"fingerprint", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}});
  page.command("save_profile", jyr_test::sshd_site_request(*sshd, "Rekeyed server", sshd->at("SSHD_ROOT")));
  ASSERT_TRUE(page.s.execute("window.__jyrEvent('sites-changed', null); return true;"));

  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    STEP(page.click_button("Site Manager", ".toolbar"));
    STEP(page.wait_text(".site-entries", "Rekeyed server"));
    STEP(page.click(".site-entry"));
    STEP(page.click_button("Connect", ".site-form-actions"));
    STEP(page.wait_text(".modal-header h2", "New type of host key"));
    STEP(page.wait_text(".modal-body", "ssh-rsa"));
    STEP(page.screenshot("hostkey_other_type_" + theme + ".png"));
    STEP(page.click_button("Cancel", ".modal-footer"));
    STEP(page.wait_text(kRemote, "Not connected."));
  }

  STEP(page.click_button("Site Manager", ".toolbar"));
  STEP(page.click(".site-entry"));
  STEP(page.click_button("Connect", ".site-form-actions"));
  STEP(page.wait_text(".modal-header h2", "New type of host key"));
  STEP(page.click_button("Trust, replace the old key", ".modal-footer"));
  STEP(page.wait_text(kRemote + " .pane-title", sshd->at("SSHD_USER")));
  Json keys = page.command("list_known_hosts", Json::object());
  std::vector<std::string> types;
  for (const auto& k : keys)
    if (k["host"] == host && k["port"] == port) types.push_back(k["algorithm"].get<std::string>());
  EXPECT_EQ(types, std::vector<std::string>{"ssh-ed25519"});
}

}  // namespace
