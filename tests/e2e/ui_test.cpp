// The web UI in the real window: jyr-transfer --automation under Xvfb, driven through
// WebKitWebDriver, on a data folder of its own and the keyring peer's Secret Service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/support/peers.hpp"
#include "tests/support/page_steps.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::DrivenApp;
using jyr_test::Page;
using jyr_test::phone_screenshot;
using jyr_test::pose_as_phone;
using jyr_test::press;
using jyr_test::with_args;
using jyr_test::Json;
using jyr_test::WebDriverSession;

// Starts the program on `xdg_data` (kept across restarts) with the keyring's session bus.
std::unique_ptr<DrivenApp> start_app(const fs::path& xdg_data) {
  // An ASSERT cannot be used here, since it returns from a function without a value. The failure
  // is recorded with EXPECT and a null pointer goes back, so each caller must check the result
  // before it uses the session.
  auto keyring = jyr_test::peer_env("keyring");
  EXPECT_TRUE(keyring) << keyring.error();
  if (!keyring) return nullptr;
  return jyr_test::start_driven_app(
      {{"XDG_DATA_HOME", xdg_data.string()}, {"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")}});
}

// Yields a JSON null when no site has that name, so a caller tests is_null before it reads fields.
// With duplicates the first one in the list wins.
Json find_site(const Json& list, const std::string& name) {
  for (const auto& p : list)
    if (p["name"] == name) return p;
  return nullptr;
}

TEST(UiSites, CreateEditDuplicateAndDeleteASiteWithItsPasswordInTheKeyring) {
  jyr_test::TempDir data("jyr-ui-sites");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};

  // Ctrl+S opens the site manager; with no sites it starts on a new one.
  STEP(page.click("body"));
  STEP(page.ctrl("s"));
  STEP(page.wait_text(".modal-header h2", "Site Manager"));
  // Waiting for this text also shows that the data folder really started empty.
  STEP(page.wait_text(".site-entries", "No saved sites yet."));

  // Saving an empty form shows the form's messages and sends nothing.
  STEP(page.type("#sf-name", ""));
  STEP(page.click_button("Save", ".site-form"));
  STEP(page.wait_text(".site-form", "Give the site a name."));
  STEP(page.wait_text(".site-form", "Enter the server host name or IP address."));
  // Asked of the program and not read from the page, so it proves that nothing was stored,
  // whatever the form displays.
  EXPECT_TRUE(page.command("list_profiles").empty());

  STEP(page.type("#sf-name", "Office"));
  STEP(page.type("#sf-host", "files.example.org"));
  STEP(page.type("#sf-user", "ann"));
  STEP(page.type("#sf-secret", "e2e-Pa55-word"));
  // The messages must disappear while the fields are being filled, before the second Save.
  STEP(page.wait_gone(".site-form .error"));
  STEP(page.click_button("Save", ".site-form"));
  STEP(page.wait_text(".site-entries", "SFTP · files.example.org"));
  // From here on, what the page displays and what the program has stored are checked separately:
  // the list entry through the page, the fields through the command.
  Json saved = find_site(page.command("list_profiles"), "Office");
  ASSERT_FALSE(saved.is_null());
  EXPECT_EQ(saved["has_secret"], true) << "the password went to the keyring";
  // No port was typed; 22 is the form's default for SFTP.
  EXPECT_EQ(saved["port"], 22);

  // Edit: the protocol change moves the default port; the saved form shows the keyring placeholder.
  STEP(page.choose("#sf-protocol", "ftps_implicit"));
  STEP(page.type("#sf-notes", "Front office"));
  STEP(page.click_button("Save", ".site-form"));
  STEP(page.wait_text(".site-entries", "FTPS implicit · files.example.org"));
  Json edited = find_site(page.command("list_profiles"), "Office");
  // The same id shows that the save changed the existing site instead of adding a second one.
  EXPECT_EQ(edited["id"], saved["id"]);
  // The port follows the protocol as long as it was the old default: choosing implicit FTPS moved
  // it from 22 to 990 without any typing.
  EXPECT_EQ(edited["port"], 990);
  EXPECT_EQ(edited["notes"], "Front office");
  // Read by script because a placeholder is an attribute and not part of the page's text. The
  // password itself is not put back into the form.
  auto placeholder = page.s.execute("return document.querySelector('#sf-secret').placeholder;");
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(*placeholder, "Saved in the system keyring. Type to replace.");

  // Duplicate selects the copy.
  STEP(page.click("button[title=Duplicate]"));
  // The copy shows up some time after the click, so the count is polled; reading it once could
  // still see one entry.
  auto two = page.s.wait_until("return document.querySelectorAll('.site-entry').length === 2;");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(page.command("list_profiles").size(), 2u);

  // Delete asks first; Cancel keeps the site, "Delete site" removes it.
  STEP(page.click_button("Delete", ".site-form-actions"));
  STEP(page.wait_text("[role=alertdialog]", "Files on the server are not affected."));
  STEP(page.click_button("Cancel", "[role=alertdialog]"));
  STEP(page.wait_gone("[role=alertdialog]"));
  EXPECT_EQ(page.command("list_profiles").size(), 2u);
  // The second round confirms. Cancel has to leave the dialog reusable, and it is opened again
  // here by the same button.
  STEP(page.click_button("Delete", ".site-form-actions"));
  STEP(page.click_button("Delete site", "[role=alertdialog]"));
  auto one = page.s.wait_until("return document.querySelectorAll('.site-entry').length === 1;");
  ASSERT_TRUE(one) << one.error();
  Json left = page.command("list_profiles");
  ASSERT_EQ(left.size(), 1u);
  // The site that is left has the original id, so the one deleted was the copy. This is the check
  // that Duplicate had moved the selection to it.
  EXPECT_EQ(left[0]["id"], saved["id"]);

  // Escape closes the dialog and the focus goes back to where it was.
  STEP(page.click("body"));
  // One key source with a press and a release, in the form the WebDriver actions command expects.
  // Json::array is spelled out because a braced list whose elements look like name and value pairs
  // would otherwise become a JSON object.
  auto esc = page.s.call("POST", "/actions",
                         Json{{"actions", Json::array({{{"type", "key"},
                                                        {"id", "kb"},
                                                        {"actions", Json::array({{{"type", "keyDown"}, {"value", jyr_test::keys::kEscape}},
                                                                                 {{"type", "keyUp"}, {"value", jyr_test::keys::kEscape}}})}}})}});
  ASSERT_TRUE(esc) << esc.error();
  STEP(page.wait_gone(".site-manager"));
}

// A site-manager XML export of another program (two sites) and a bare site list (one site).
struct SampleFiles {
  jyr_test::TempDir dir{"jyr-ui-files"};
  fs::path xml = dir.path() / "sitemanager.xml";
  fs::path list = dir.path() / "sites.json";
  SampleFiles() {
    // Each stream is a temporary, closed at the end of its statement, so the file is complete
    // before anything reads it. The first name contains an escaped ampersand and must arrive as
    // "Shop & Co"; the second server has no port element.
    std::ofstream(xml) << R"(<?xml version="1.0" encoding="UTF-8"?>
<FileZilla3><Servers><Folder>Clients
<Server><Host>ftp.example.com</Host><Port>21</Port><Protocol>0</Protocol><Logontype>1</Logontype><User>bob</User>Shop &amp; Co</Server>
<Server><Host>sftp.example.com</Host><Protocol>1</Protocol><Logontype>2</Logontype><User>carol</User>Backups</Server>
</Folder></Servers></FileZilla3>
)";
    // A plain array of sites, without the object holding "format" and "profiles" that the
    // program's own export writes.
    std::ofstream(list) << R"([{"id":"x","name":"Listed","protocol":"sftp","host":"list.example.net","port":2222,)"
                           R"("username":"dave","auth":{"type":"agent"},"favorite":true}])";
  }
};

TEST(UiSites, ImportsASiteManagerXmlFileAndASiteListAndExportsThem) {
  jyr_test::TempDir data("jyr-ui-import");
  SampleFiles files;
  auto& xml = files.xml;
  auto& list = files.list;
  // Placed beside the samples and not in the program's data folder.
  auto exported = files.dir.path() / "export.json";

  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(page.click_button("Site Manager", ".toolbar"));

  // The answer has to be queued before the click: WebDriver cannot operate a native file dialog,
  // so the next one that the program would open takes this path instead.
  ASSERT_TRUE(page.s.queue_dialog_answer(xml.string()));
  STEP(page.click_button("Import…", ".site-list"));
  STEP(page.wait_text(".toasts", "Imported 2 sites. Passwords are not imported"));
  STEP(page.wait_text(".site-entries", "Shop & Co"));
  STEP(page.wait_text(".site-entries", "Imported from FileZilla"));

  ASSERT_TRUE(page.s.queue_dialog_answer(list.string()));
  STEP(page.click_button("Import…", ".site-list"));
  // One site gets the singular wording, which also tells this message from the one of the first
  // import.
  STEP(page.wait_text(".toasts", "Imported 1 site. Passwords are not imported"));
  STEP(page.wait_text(".site-entries", "Listed"));
  // Two sites from the XML file and one from the list: the second import adds to the first and
  // does not replace it.
  EXPECT_EQ(page.command("list_profiles").size(), 3u);

  // A cancelled dialog does nothing.
  ASSERT_TRUE(page.s.queue_dialog_answer(std::nullopt));
  STEP(page.click_button("Export…", ".site-list"));

  // The cancelled dialog has used up its empty answer, so this path goes to the second click.
  ASSERT_TRUE(page.s.queue_dialog_answer(exported.string()));
  STEP(page.click_button("Export…", ".site-list"));
  STEP(page.wait_text(".toasts", "Exported 3 sites (without passwords)."));
  // The file is opened only after the message has confirmed the export; reading it earlier could
  // find it missing or half written.
  std::ifstream in(exported);
  Json file = Json::parse(in);
  EXPECT_EQ(file["format"], "jyr-transfer-profiles");
  EXPECT_EQ(file["profiles"].size(), 3u);
}

TEST(UiSettings, ChangedSettingsAreShownAgainAfterARestart) {
  jyr_test::TempDir data("jyr-ui-settings");
  {
    // The program lives in this inner block. It has to end before the second start below, which
    // uses the same data folder.
    auto app = start_app(data.path());
    ASSERT_TRUE(app);
    Page page{app->session()};
    STEP(page.click("body"));
    STEP(page.ctrl(","));
    STEP(page.wait_text(".modal-header h2", "Settings"));
    STEP(page.wait_text("[data-info-line]", "JYR Transfer 0.3.7 · linux · data in "));
    // Out-of-range numbers are clamped as they are typed.
    STEP(page.type("#st-max", "500"));
    STEP(page.type("#st-timeout", "45"));
    STEP(page.choose("#st-when", "hours"));
    STEP(page.choose("#st-theme", "dark"));
    // The theme changes as soon as it is chosen, before Save.
    auto dark = page.s.wait_until("return document.documentElement.dataset.theme === 'dark';");
    ASSERT_TRUE(dark) << dark.error();
    STEP(page.click_button("Save", ".modal-footer"));
    STEP(page.wait_gone(".settings-body"));
    Json s = page.command("get_settings");
    // 500 was typed and 100 is stored, the upper end of the allowed range.
    EXPECT_EQ(s["maxConcurrent"], 100);
    EXPECT_EQ(s["connectTimeoutSecs"], 45);
    EXPECT_EQ(s["theme"], "dark");
    // Choosing "hours" was enough: no hours were entered, so the schedule has the form's defaults,
    // 8 to 18.
    EXPECT_EQ(s["limitSchedule"], (Json{{"fromHour", 8}, {"toHour", 18}}));
  }
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  // Checked before any dialog is opened, so the stored theme must be applied by the start itself.
  auto dark = page.s.wait_until("return document.documentElement.dataset.theme === 'dark';");
  ASSERT_TRUE(dark) << dark.error();
  STEP(page.click_button("Site Manager", ".toolbar"));
  STEP(page.wait_text(".modal-header h2", "Site Manager"));
  STEP(page.click("button[aria-label=Close]"));
  STEP(page.wait_gone(".site-manager"));
  STEP(page.click("button[title=Settings]"));
  // While the dialog is still being built, the ?. yields undefined instead of throwing, so the
  // condition is merely false and the wait goes on. Field values are strings, hence '100' and not
  // 100.
  auto shown = page.s.wait_until(
      "const v = id => document.querySelector(id)?.value;"
      "return v('#st-max') === '100' && v('#st-timeout') === '45' && v('#st-theme') === 'dark' && v('#st-when') === 'hours';");
  EXPECT_TRUE(shown) << shown.error();
  // Cancel after choosing Light returns to the stored dark theme.
  STEP(page.choose("#st-theme", "light"));
  auto light = page.s.wait_until("return document.documentElement.dataset.theme === 'light';");
  ASSERT_TRUE(light) << light.error();
  STEP(page.click_button("Cancel", ".modal-footer"));
  // The preview of Light has to be undone, not just left unsaved. The wait for light above makes
  // sure that there was something to undo.
  auto back = page.s.wait_until("return document.documentElement.dataset.theme === 'dark';");
  EXPECT_TRUE(back) << back.error();
}

TEST(UiLog, TheMessageLogShowsTheProgramsLinesAndFollowsNewOnes) {
  jyr_test::TempDir data("jyr-ui-log");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(page.wait_text(".bottom-tabs", "Message log"));
  // The empty id in the request below asks for a new site. With no secrets in it and "remember"
  // off, nothing has to be stored in the keyring.
  STEP(page.click_button("Message log", ".bottom-tabs"));
  // A line that arrives while the page runs: saving a site logs it.
  Json req = {{"req",
               {{"profile",
                 {{"id", ""}, {"name", "Logged"}, {"protocol", "sftp"}, {"host", "log.example"}, {"port", 22},
                  {"username", "eve"}, {"auth", {{"type", "agent"}}}}},
                {"secret", nullptr},
                {"remember", false},
                {"proxy_secret", nullptr},
                {"jump_secret", nullptr}}}};
  page.command("save_profile", req);
  STEP(page.wait_text(".log-list", "site manager: saved profile"));
  // The level filter and the search narrow what is drawn.
  STEP(page.choose(".log-controls select", "3"));
  // True for an empty list as well, which is right here: the level may hide each line there is.
  // The condition is polled because the list is drawn again after the choice.
  auto none = page.s.wait_until("return ![...document.querySelectorAll('[data-log-line]')].some(l => l.textContent.includes('saved profile'));");
  EXPECT_TRUE(none) << none.error();
  // Back to the lowest level first; otherwise the line searched for next would still be hidden.
  STEP(page.choose(".log-controls select", "0"));
  STEP(page.type("input[aria-label='Search log']", "saved profile"));
  // The length test is needed because every() is true for an empty list, so a search that hid
  // everything would pass without it.
  auto only = page.s.wait_until(
      "const l = [...document.querySelectorAll('[data-log-line]')];"
      "return l.length > 0 && l.every(x => x.textContent.includes('saved profile'));");
  EXPECT_TRUE(only) << only.error();
  // Clear empties the view.
  STEP(page.click("button[title='Clear the log view']"));
  STEP(page.wait_text(".log-list", "No messages."));
}

// An SFTP connection made from the window: the message log's warnings hold none that the
// program's own libssh set-up causes (known-hosts files that libssh cannot open). What libssh
// itself says on every connect to OpenSSH stays (see below).
TEST(UiLog, AnSftpConnectLeavesNoWarningOfTheProgramsOwnSshSetUp) {
  jyr_test::TempDir data("jyr-ui-ssh-log");
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(jyr_test::quick_connect_sshd(page, *sshd));
  STEP(page.click_button("Message log", ".bottom-tabs"));
  // Must come before the level filter. This line is not a warning and would be hidden by it, and
  // waiting for it makes sure that the connection's messages have reached the list before they are
  // read.
  STEP(page.wait_text(".log-list", "SFTP: session ready"));
  STEP(page.choose(".log-controls select", "2"));  // warnings and errors
  // The texts are fetched in one script, so the list cannot be redrawn between reading one line
  // and the next.
  auto lines = page.s.execute("return [...document.querySelectorAll('[data-log-line]')].map(l => l.textContent);");
  ASSERT_TRUE(lines && lines->is_array());
  // An empty list passes: the test forbids three texts and does not require that there are
  // warnings.
  for (const auto& l : *lines) {
    const std::string text = l.get<std::string>();
    EXPECT_EQ(text.find("known_hosts"), std::string::npos) << text;
    EXPECT_EQ(text.find("/dev/null"), std::string::npos) << text;
    EXPECT_EQ(text.find("not a regular file"), std::string::npos) << text;
  }
  // The theme is set directly on the document, just for the picture; the stored setting stays as
  // it was. with_args hands the value over as a[0], so it need not be quoted into the script.
  for (const std::string theme : {"light", "dark"}) {
    (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
    STEP(page.screenshot("log_sftp_connect_" + theme + ".png"));
  }
}

TEST(UiFocus, TabStaysInsideADialogAndEscapeGivesTheFocusBack) {
  jyr_test::TempDir data("jyr-ui-focus");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  const std::string &tab = jyr_test::keys::kTab, &shift = jyr_test::keys::kShift, &escape = jyr_test::keys::kEscape;
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text(".modal-header h2", "Settings"));
  // The starting point for the key presses below, and a check that opening the dialog moves the
  // focus into it.
  auto first = page.s.wait_until("return document.activeElement && document.activeElement.id === 'st-theme';");
  EXPECT_TRUE(first) << "the first field takes the focus: " << first.error();
  for (int i = 0; i < 40; ++i) {
    // Two steps forward, then one back with Shift. The 40 presses are 27 forward and 13 back, so
    // the focus travels 14 places on balance and both directions are tried all along the way.
    STEP(press(page.s, tab, i % 3 == 2 ? std::vector<std::string>{shift} : std::vector<std::string>{}));
    // closest gives null when the focused element is outside a dialog, for example when the focus
    // fell back to the body; the double negation turns that into false.
    auto inside = page.s.execute("return !!document.activeElement.closest('.modal');");
    ASSERT_TRUE(inside);
    // Fatal, so the message names the first press that left the dialog and later presses add no
    // further failures.
    ASSERT_EQ(*inside, true) << "Tab left the dialog after " << i + 1 << " presses";
  }
  STEP(press(page.s, escape));
  STEP(page.wait_gone(".settings-body"));
  // The button that was clicked to open the dialog is found again by its title.
  auto back = page.s.wait_until("return document.activeElement && document.activeElement.title === 'Settings';");
  EXPECT_TRUE(back) << "the focus returns to the settings button: " << back.error();
}

// Opens the site manager on its first site, scrolled to the top of the form.
std::string open_site_manager(Page& page) {
  if (auto e = page.click_button("Site Manager", ".toolbar"); !e.empty()) return e;
  if (auto e = page.wait_text(".modal-header h2", "Site Manager"); !e.empty()) return e;
  auto r = page.s.execute("document.querySelector('.site-form-body').scrollTop = 0; return true;");
  return r ? "" : r.error();
}

// Whether the connection test's result box is where the user looks: wholly in the window and
// not scrolled out of the form, right above the "Test connection" button. Empty when it is.
std::string result_in_view(Page& page) {
  // Three tests, whose complaints are joined into one text. The box must lie within the window. At
  // two opposite corners, 4 pixels in, and at the centre, the topmost element must belong to the
  // box, which fails when something covers it or the form has scrolled it away. And it must end
  // above the button, at most 40 pixels away: a box ending at 500 passes with the button at 512
  // and is reported with the button at 545.
  auto r = page.s.execute(R"(
    const box = document.querySelector('[data-test-result]');
    if (!box) return 'no result box';
    const b = box.getBoundingClientRect();
    const button = [...document.querySelectorAll('.site-form-actions button')].find((x) => x.textContent === 'Test connection');
    const t = button.getBoundingClientRect();
    const out = [];
    if (b.top < 0 || b.bottom > innerHeight || b.left < 0 || b.right > innerWidth) out.push('outside the window');
    for (const [x, y] of [[b.left + 4, b.top + 4], [b.right - 4, b.bottom - 4], [(b.left + b.right) / 2, (b.top + b.bottom) / 2]]) {
      const at = document.elementFromPoint(x, y);
      if (!box.contains(at)) out.push(`covered at ${Math.round(x)},${Math.round(y)} by ${at?.className}`);
    }
    if (b.bottom > t.top + 1 || t.top - b.bottom > 40) out.push(`not beside the button (box ends at ${b.bottom}, button at ${t.top})`);
    return out.join('; ');)");
  if (!r) return r.error();
  // The script returns text in each case, empty when all is well. Anything else is dumped and so
  // is not empty: a null becomes "null" and counts as a failure.
  return r->is_string() ? r->get<std::string>() : r->dump();
}

TEST(UiSites, TheConnectionTestsResultShowsBesideItsButton) {
  jyr_test::TempDir data("jyr-ui-test-result");
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  for (auto [w, h] : {std::pair{1280, 820}, {900, 600}}) {
    // Adds the window size to each failure message, since both passes run the same lines.
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ASSERT_TRUE(page.s.set_window_size(w, h));
    STEP(page.click_button("Site Manager", ".toolbar"));
    STEP(page.present("#sf-host"));
    STEP(page.type("#sf-name", "Test server"));
    // The site is never saved in this test: the connection test works on what the form holds at
    // the moment.
    STEP(page.type("#sf-host", sshd->at("SSHD_HOST")));
    STEP(page.type("#sf-port", sshd->at("SSHD_PORT")));
    // A small window shows the login fields only after the form is scrolled, as a person would.
    (void)page.s.execute("document.querySelector('#sf-secret').scrollIntoView({block: 'center'}); return true;");
    STEP(page.type("#sf-user", sshd->at("SSHD_USER")));
    STEP(page.type("#sf-secret", sshd->at("SSHD_PASSWORD")));
    // The host key is not trusted yet: the failure, with its hint.
    STEP(page.click_button("Test connection", ".site-form-actions"));
    // The server is there and the password is right, so the missing trust in its host key is what
    // fails. This gives a dependable failure without waiting for a timeout.
    STEP(page.wait_text("[data-test-result]", "host key"));
    STEP(result_in_view(page));
    // Pictures are taken in the small window only, where space is tight; taking them for both
    // sizes would overwrite the files, as the names do not contain the size.
    if (w == 900) {
      for (const std::string theme : {"light", "dark"}) {
        (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
        STEP(page.screenshot("sites_test_failed_" + theme + ".png"));
      }
    }
    // Trust is stored by the program while the form stays open, so the second click tests the same
    // entries again.
    jyr_test::trust_sshd_host_keys(page, *sshd, sshd->at("SSHD_HOST"));
    STEP(page.click_button("Test connection", ".site-form-actions"));
    STEP(page.wait_text("[data-test-result]", "Connected to sftp://"));
    // Checked again because the new text may give the box another height.
    STEP(result_in_view(page));
    if (w == 900) {
      for (const std::string theme : {"light", "dark"}) {
        (void)page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
        STEP(page.screenshot("sites_test_passed_" + theme + ".png"));
      }
    }
    // Both sizes share one running program. Without this the second pass would find the host key
    // already trusted, and the failure it waits for would not come.
    page.command("forget_host", {{"host", sshd->at("SSHD_HOST")}, {"port", std::stoi(sshd->at("SSHD_PORT"))}});
    STEP(press(page.s, jyr_test::keys::kEscape));
    STEP(page.wait_gone(".site-manager"));
  }
}

TEST(UiScreens, MainWindowSiteManagerAndSettingsInBothThemes) {
  jyr_test::TempDir data("jyr-ui-screens");
  SampleFiles files;
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  STEP(page.click_button("Site Manager", ".toolbar"));
  for (const auto& f : {files.xml, files.list}) {
    // One answer for each import; a queued answer serves a single dialog.
    ASSERT_TRUE(page.s.queue_dialog_answer(f.string()));
    STEP(page.click_button("Import…", ".site-list"));
    STEP(page.wait_text(".toasts", "Imported"));
    // The message is removed before the next round. Both rounds wait for the word "Imported", so a
    // message left over from the first would satisfy the wait of the second too early. It would
    // also be in the pictures.
    STEP(page.click("button[aria-label=Dismiss]"));
    STEP(page.wait_gone(".toast"));
  }
  STEP(page.click("button[aria-label=Close]"));
  STEP(page.wait_gone(".site-manager"));

  for (const std::string theme : {"light", "dark"}) {
    // The rest of the loop leaves each dialog closed again, so that the second theme starts from
    // the same plain main window.
    STEP(page.set_theme(theme));
    STEP(page.screenshot("ui_main_" + theme + ".png"));
    STEP(open_site_manager(page));
    STEP(page.screenshot("ui_site_manager_" + theme + ".png"));
    STEP(page.click("button[aria-label=Close]"));
    STEP(page.wait_gone(".site-manager"));
    STEP(page.click("button[title=Settings]"));
    STEP(page.wait_text("[data-info-line]", "JYR Transfer 0.3.7"));
    STEP(page.screenshot("ui_settings_" + theme + ".png"));
    // The end of the dialog: known hosts and the information line.
    ASSERT_TRUE(page.s.execute("document.querySelector('.modal-body').scrollTop = 1e6; return true;"));
    STEP(page.screenshot("ui_settings_" + theme + "_end.png"));
    // Cancel and not Save, so the visit for the picture stores no settings.
    STEP(page.click_button("Cancel", ".modal-footer"));
    STEP(page.wait_gone(".settings-body"));
  }
}

// A site nobody answers for: a run against it fails at once with a connection error.
Json save_unreachable_site(Page& page, const std::string& name) {
  // Port 1 on the loopback address refuses the connection without leaving this computer. The empty
  // id makes it a new site; the id given to it is in the reply, and callers need that to choose
  // the site in a form.
  Json profile = {{"id", ""},       {"name", name},      {"folder", nullptr},   {"protocol", "sftp"},
                  {"host", "127.0.0.1"}, {"port", 1},     {"username", "ann"},   {"auth", {{"type", "password"}}},
                  {"remote_path", nullptr}, {"local_path", nullptr}, {"passive_mode", nullptr}, {"favorite", false},
                  {"notes", nullptr}, {"web_url", nullptr}, {"web_root", nullptr}};
  // The password is sent along and remembered, so the stored site is complete and a later run can
  // take it from the keyring.
  Json saved = page.command("save_profile", {{"req",
                                              {{"profile", profile},
                                               {"secret", "e2e-Pa55-word"},
                                               {"remember", true},
                                               {"proxy_secret", nullptr},
                                               {"jump_secret", nullptr}}}});
  // The page learns of the new site as it would from the site manager.
  (void)page.s.execute("window.__jyrEvent && window.__jyrEvent('sites-changed', null); return true;");
  return saved;
}

// Toasts lie over the dialogs' footers; a person would wait or dismiss them.
std::string dismiss_toasts(Page& page) {
  (void)page.s.execute("document.querySelectorAll('.toast button').forEach(b => b.click()); return true;");
  // With no message on the page the script clicks nothing and this wait is already fulfilled, so
  // the helper may be called at any time.
  return page.wait_gone(".toast");
}

// The menu entry and the dialog's heading are passed separately because they differ: the entry
// ends in an ellipsis and the heading does not. The first step that fails ends the sequence and
// its error is returned.
std::string open_tool(Page& page, const std::string& entry, const std::string& title) {
  if (auto e = page.click_button("Tools", ".toolbar"); !e.empty()) return e;
  if (auto e = page.click_button(entry, ".tools-menu"); !e.empty()) return e;
  return page.wait_text(".modal-header h2", title);
}

TEST(UiSchedules, CreateAJobRunItNowAndSeeItsResult) {
  jyr_test::TempDir data("jyr-ui-schedules");
  // The job's local side is a folder of its own, apart from the program's data.
  jyr_test::TempDir local("jyr-ui-schedules-local");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  Json site = save_unreachable_site(page, "Web server");
  ASSERT_TRUE(site.is_object());

  STEP(open_tool(page, "Scheduled jobs…", "Scheduled jobs"));
  STEP(page.wait_text(".modal.schedules", "No scheduled jobs yet."));
  STEP(page.click_button("New job", ".modal-footer"));
  // Both sides on this computer are refused by the program; the editor stays open.
  STEP(page.click_button("Save job", ".job-editor"));
  STEP(page.wait_text(".toasts", "pick a site on at least one side"));
  // The editor must still be there, since the next steps go on filling in the same form.
  STEP(page.present(".job-editor"));

  // The options are chosen by the site's id, as the save returned it, and not by the name on
  // display.
  STEP(page.choose("select[aria-label='Left location']", site["id"].get<std::string>()));
  STEP(page.type("input[aria-label='Left folder']", "/srv/www"));
  STEP(page.type("input[aria-label='Right folder']", local.path().string()));
  STEP(page.click_button("Save job", ".job-editor"));
  // Neither the name nor the time was entered: "Nightly backup", daily at 02:00, is what a new job
  // starts with.
  STEP(page.wait_text(".toasts", "Saved “Nightly backup”: every day at 02:00."));
  STEP(page.wait_gone(".job-editor"));
  STEP(page.wait_text(".job-row", "Every day at 02:00 · Left → right"));
  STEP(page.wait_text(".job-row", "Web server /srv/www → This computer " + local.path().string()));
  STEP(page.wait_text(".job-row", "Not run yet"));

  STEP(page.click_button("Run now", ".job-row"));
  STEP(page.wait_text(".toasts", "Running “Nightly backup”…"));
  // The runner's event reloads the list with the outcome, marked as failed.
  STEP(page.wait_text(".job-last.error", "Failed: connection error"));
  // The page has shown the outcome; this checks that it was stored with the job as well.
  Json jobs = page.command("schedules_list");
  ASSERT_EQ(jobs.size(), 1u);
  // rfind with position 0 tests for a prefix. What follows it is the detail of the error and is
  // left open.
  EXPECT_EQ(jobs[0]["last_result"].get<std::string>().rfind("Failed: connection error", 0), 0u) << jobs.dump();

  // Turning it off keeps every other field.
  STEP(page.click(".job-row input[type=checkbox]"));
  STEP(page.present(".job-row.off"));
  Json off = page.command("schedules_list")[0];
  // The whole object is compared and not just the flag, so a toggle that reset, say, the last
  // result or a folder would be noticed.
  Json want = jobs[0];
  want["enabled"] = false;
  EXPECT_EQ(off, want);
  // Switched on again, so the pictures at the end show an active job.
  STEP(page.click(".job-row input[type=checkbox]"));
  STEP(page.wait_gone(".job-row.off"));

  // Auto-upload: a watched folder for the site.
  STEP(dismiss_toasts(page));
  STEP(page.click_button("Close", ".modal-footer"));
  STEP(page.wait_gone(".modal.schedules"));
  STEP(open_tool(page, "Auto-upload on save…", "Auto-upload on save"));
  STEP(page.wait_text(".modal.auto-upload", "No folders yet. Choose Add folder… to start."));
  ASSERT_TRUE(page.s.queue_dialog_answer(local.path().string()));
  STEP(page.click_button("Add folder…", ".modal-footer"));
  STEP(page.present(".watch-row"));
  // Split at the commas, this gives " *.map", " " and " dist ". Trimming the parts and dropping
  // the empty one leaves "*.map" and "dist", the list expected below.
  STEP(page.type("input[aria-label='Also leave out']", " *.map, , dist "));
  STEP(page.click_button("Save", ".modal-footer"));
  STEP(page.wait_text(".toasts", "Watching 1 folder. Saved files upload automatically."));
  Json watches = page.command("get_settings")["watches"];
  ASSERT_EQ(watches.size(), 1u);
  EXPECT_EQ(watches[0]["localPath"], local.path().string());
  // The site was not chosen by hand; the new row took the only one there is. The remote folder was
  // not entered either and starts as "/".
  EXPECT_EQ(watches[0]["profileId"], site["id"]);
  EXPECT_EQ(watches[0]["remotePath"], "/");
  EXPECT_EQ(watches[0]["exclude"], Json::array({"*.map", "dist"}));

  STEP(dismiss_toasts(page));
  STEP(page.click_button("Close", ".modal-footer"));
  STEP(page.wait_gone(".modal.auto-upload"));

  for (const std::string theme : {"light", "dark"}) {
    STEP(page.set_theme(theme));
    // Must come before the dialogs are opened, as a message left over from the steps above could
    // cover the Close button.
    STEP(dismiss_toasts(page));
    STEP(open_tool(page, "Auto-upload on save…", "Auto-upload on save"));
    STEP(page.present(".watch-row"));
    STEP(page.screenshot("ui_auto_upload_" + theme + ".png"));
    STEP(page.click_button("Close", ".modal-footer"));
    STEP(page.wait_gone(".modal.auto-upload"));
    STEP(open_tool(page, "Scheduled jobs…", "Scheduled jobs"));
    // The outcome of the earlier run is still shown when the dialog is opened anew, so the picture
    // has a failed job in it.
    STEP(page.wait_text(".job-last", "Failed"));
    STEP(page.screenshot("ui_schedules_" + theme + ".png"));
    STEP(page.click_button("Edit", ".job-row"));
    STEP(page.present(".job-editor"));
    STEP(page.screenshot("ui_schedule_editor_" + theme + ".png"));
    // The editor is left first and the dialog around it second; nothing that the editor holds is
    // saved.
    STEP(page.click_button("Cancel", ".job-editor"));
    STEP(page.click_button("Close", ".modal-footer"));
    STEP(page.wait_gone(".modal.schedules"));
  }
}

}  // namespace

// Compare and sync in the window: this computer against a folder on the sshd peer (on this same
// disk), a mirror with one deletion confirmed, one row set to Skip by hand, and the queue running
// the copies; screenshots of the result table in both themes.
TEST(UiCompareSync, CompareAFolderWithAnSftpFolderChangeARowAndSyncWithADeletion) {
  auto sshd = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd) << sshd.error();
  const auto& env = *sshd;
  jyr_test::TempDir data("jyr-ui-compare");
  jyr_test::TempDir work("jyr-ui-compare-files");
  const std::string left = (work.path() / "site").string();
  // The two sides together have five files: same.txt is equal, index.html and notes.txt differ,
  // css/site.css exists only on the left and old.txt only on the right. The counts expected below
  // follow from this.
  jyr_test::write_file(work.path() / "site/index.html", "<h1>new</h1>");
  jyr_test::write_file(work.path() / "site/same.txt", "same");
  jyr_test::write_file(work.path() / "site/notes.txt", "keep mine");
  jyr_test::write_file(work.path() / "site/css/site.css", "body{}");
  // The server's folder, on this disk and handed to the server's user.
  const std::string right = env.at("SSHD_ROOT") + "/ui-compare-" + std::to_string(::getpid());
  fs::remove_all(right);
  jyr_test::write_file(fs::path(right) / "same.txt", "same");
  jyr_test::write_file(fs::path(right) / "index.html", "<h1>old page</h1>");
  jyr_test::write_file(fs::path(right) / "notes.txt", "the server's own notes");
  jyr_test::write_file(fs::path(right) / "old.txt", "gone soon");
  // The sync writes and deletes as the server's user, who has to own these files. The call needs
  // the right to change owners, and the test stops here without it.
  ASSERT_EQ(std::system(("chown -R " + env.at("SSHD_USER") + " '" + right + "'").c_str()), 0);
  const int port = std::stoi(env.at("SSHD_PORT"));
  Json profile = {{"id", "web"},      {"name", "Web server"}, {"protocol", "sftp"},
                  {"host", "127.0.0.1"}, {"port", port},      {"username", env.at("SSHD_USER")},
                  {"auth", {{"type", "password"}}}};
  {
    // A first run only to prepare the site and its host keys. It ends with this block, and the
    // second run loads them at its start, so the page needs no notice of a new site.
    auto first = start_app(data.path());
    ASSERT_TRUE(first);
    Page page{first->session()};
    page.command("save_profile", {{"req",
                                   {{"profile", profile},
                                    {"secret", env.at("SSHD_PASSWORD")},
                                    {"remember", true},
                                    {"proxy_secret", nullptr},
                                    {"jump_secret", nullptr}}}});
    page.command("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", "ssh-ed25519"},
                                    {"fingerprint", env.at("SSHD_HOSTKEY_ED25519")}});
    page.command("trust_host_key", {{"host", "127.0.0.1"}, {"port", port}, {"algorithm", "ecdsa-sha2-nistp256"},
                                    {"fingerprint", env.at("SSHD_HOSTKEY_ECDSA")}});
  }
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};

  STEP(page.click_button("Tools", ".toolbar"));
  STEP(page.click_button("Compare & sync folders…", ".tools-menu"));
  STEP(page.wait_text(".modal-header h2", "Compare & sync folders"));
  STEP(page.wait_text(".compare-intro", "Pick two folders, then Compare."));
  // Two folders of this computer are refused before anything is sent.
  STEP(page.type("[aria-label='Left folder']", left));
  STEP(page.type("[aria-label='Right folder']", right));
  STEP(page.click_button("Compare", ".modal-footer"));
  STEP(page.wait_text(".toasts", "Pick a site on at least one side."));
  STEP(page.click(".toast button[aria-label=Dismiss]"));
  STEP(page.wait_gone(".toast"));
  STEP(page.choose("[aria-label='Right location']", "web"));
  STEP(page.click_button("Compare", ".modal-footer"));
  STEP(page.wait_text(".compare-table", "Only on left"));
  STEP(page.wait_text(".compare-table", "Only on right"));
  STEP(page.wait_text(".compare-table", "Web server"));
  // The differences are index.html, notes.txt, css/site.css and old.txt. Three go to the server;
  // old.txt exists only there and, without the mirror option, is counted but not touched.
  STEP(page.wait_text(".modal-footer", "4 difference(s) · 3 → Web server, 0 → This computer"));
  STEP(page.wait_text(".modal-footer", "Compare again"));

  // The mirror plans the server's extra file for deletion; one row is kept by hand.
  STEP(page.click("#compare-mirror"));
  // Now old.txt has an action too: it is the one file to delete.
  STEP(page.wait_text(".modal-footer", "4 difference(s) · 3 → Web server, 0 → This computer, 1 to delete"));
  STEP(page.choose("[aria-label='Action for notes.txt']", "skip"));
  // Skipping notes.txt lowers the copies from 3 to 2. The number of differences stays 4, as the
  // files still differ.
  STEP(page.wait_text(".modal-footer", "4 difference(s) · 2 → Web server, 0 → This computer, 1 to delete"));
  STEP(page.screenshot("compare-sync-light.png"));
  // The script returns nothing, so only its success is checked here, not a value.
  ASSERT_TRUE(app->session().execute("document.documentElement.setAttribute('data-theme', 'dark');"));
  STEP(page.screenshot("compare-sync-dark.png"));
  ASSERT_TRUE(app->session().execute("document.documentElement.setAttribute('data-theme', 'light');"));

  STEP(page.click_button("Sync", ".modal-footer"));
  // The confirmation opens above the tool window.
  auto asked = app->session().wait_until(
      "const d = [...document.querySelectorAll('[role=alertdialog], [role=dialog]')].pop();"
      "return d && d.textContent.includes('Delete files while syncing?') &&"
      "  d.textContent.includes('1 item(s) will be deleted from the server permanently.');");
  ASSERT_TRUE(asked) << asked.error();
  STEP(page.screenshot("compare-sync-confirm.png"));
  STEP(page.click_button("Sync and delete"));
  // The two numbers are the footer's: index.html and css/site.css are queued, while old.txt is
  // already deleted when this message appears.
  STEP(page.wait_text(".toasts", "Sync started: 2 transfer(s) queued, 1 deleted."));
  STEP(page.wait_gone(".compare-table"));

  // The queue carries the copies out; a second comparison then finds only the kept row.
  auto done = app->session().wait_until(
      "return window.webkit.messageHandlers.jyr.postMessage({cmd: 'queue_list', args: '{}'}).then(t => {"
      "  const r = JSON.parse(t); return r.ok && r.value.length > 0 && r.value.every(j => j.state === 'completed');});",
      std::chrono::seconds(60));
  ASSERT_TRUE(done) << done.error() << "\n" << page.command("queue_list").dump();
  // Compared by checksum, so the result depends on the contents and not on the times that the
  // copies were given. This goes straight to the program, without the window's table and its
  // skipped row.
  Json rows = page.command("compare_folders",
                           {{"left", {{"profile_id", nullptr}, {"path", left}}},
                            {"right", {{"profile_id", "web"}, {"path", right}}},
                            {"options", {{"compare_by", "checksum"}}},
                            {"mode", "left_to_right"},
                            {"deleteExtra", true}});
  std::vector<std::string> changed;
  for (const auto& r : rows)
    if (r["status"] != "same") changed.push_back(r["rel_path"].get<std::string>());
  // The row set to Skip is the only one left that differs, so the hand-made choice was respected
  // and both copies arrived intact.
  EXPECT_EQ(changed, std::vector<std::string>{"notes.txt"}) << rows.dump();
  EXPECT_FALSE(fs::exists(fs::path(right) / "old.txt"));
  fs::remove_all(right);
}

// Opens the menu and picks one entry. The menu has to be closed when this is called, as the first
// click is on the button that opens it.
std::string phone_menu(Page& page, const std::string& entry) {
  if (auto e = page.click(".phone-header button[aria-label=Menu]"); !e.empty()) return e;
  return page.click_button(entry, ".phone-menu");
}

TEST(UiPhone, APhoneGetsThePhoneShellWithTheSameViewsAndDialogs) {
  jyr_test::TempDir data("jyr-ui-phone");
  auto app = start_app(data.path());
  ASSERT_TRUE(app);
  Page page{app->session()};
  // 900 pixels is wider than a phone, so what brings up the phone layout is the pose that follows
  // and not this size alone.
  ASSERT_TRUE(page.s.set_window_size(900, 1000));
  STEP(pose_as_phone(page));
  auto marked = page.s.wait_until("return document.documentElement.classList.contains('mobile');");
  EXPECT_TRUE(marked) << "the page is marked mobile: " << marked.error();
  // One script fetches both facts: the desktop frame is absent and the phone header carries the
  // program's name.
  auto shell = page.s.execute("return [!!document.querySelector('.frame'), document.querySelector('.phone-header h1').textContent];");
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, (Json{false, "JYR Transfer"}));
  STEP(page.wait_text(".phone-view-title", "Files"));
  STEP(page.wait_text(".phone-running", "0 running"));
  STEP(page.present(".phone-body .file-pane"));

  // The menu offers the views one at a time; Escape closes it.
  STEP(phone_menu(page, "Message log"));
  // Choosing an entry also closes the menu; the views checked next would otherwise lie beneath it.
  STEP(page.wait_gone(".phone-menu"));
  STEP(page.wait_text(".phone-view-title", "Message log"));
  STEP(page.present(".phone-body .log-panel"));
  STEP(page.click(".phone-header button[aria-label=Menu]"));
  // Escape is sent only once the menu is there; a key that came too early would have nothing to
  // close.
  STEP(page.present(".phone-menu"));
  STEP(press(page.s, jyr_test::keys::kEscape));
  STEP(page.wait_gone(".phone-menu"));
  STEP(phone_menu(page, "Files"));
  STEP(page.wait_text(".phone-view-title", "Files"));

  for (const std::string theme : {"light", "dark"}) {
    STEP(phone_menu(page, "Settings"));
    STEP(page.choose("#st-theme", theme));
    // The theme is waited for while the dialog is still open, so the picture of the settings
    // already has the new colours.
    auto applied = page.s.wait_until(with_args("return document.documentElement.dataset.theme === a[0];", {theme}));
    ASSERT_TRUE(applied) << applied.error();
    STEP(phone_screenshot(page, "ui_phone_settings_" + theme + ".png"));
    // Saved, so the pictures after this one keep the theme once the dialog has closed.
    STEP(page.click_button("Save", ".modal-footer"));
    STEP(page.wait_gone(".settings-body"));
    STEP(phone_screenshot(page, "ui_phone_" + theme + ".png"));
    STEP(page.click(".phone-header button[aria-label=Menu]"));
    STEP(page.present(".phone-menu"));
    STEP(phone_screenshot(page, "ui_phone_menu_" + theme + ".png"));
    STEP(page.click_button("Site Manager", ".phone-menu"));
    STEP(page.wait_text(".modal-header h2", "Site Manager"));
    STEP(phone_screenshot(page, "ui_phone_site_manager_" + theme + ".png"));
    STEP(page.click("button[aria-label=Close]"));
    STEP(page.wait_gone(".site-manager"));
  }

  // Back to a wide window with a mouse and a desktop browser: the frame returns.
  ASSERT_TRUE(page.s.execute("delete navigator.userAgent; return true;"));
  // Deleting the property uncovers the browser's own value on the prototype again, so the page
  // sees a desktop browser when the size changes. The page is not reloaded: the layout has to
  // switch while it runs.
  ASSERT_TRUE(page.s.set_window_size(1280, 820));
  STEP(page.present(".frame .toolbar"));
  // The mark on the document must go as well, because styles tied to it would otherwise still
  // apply to the desktop frame.
  auto unmarked = page.s.wait_until("return !document.documentElement.classList.contains('mobile');");
  EXPECT_TRUE(unmarked) << unmarked.error();
}
