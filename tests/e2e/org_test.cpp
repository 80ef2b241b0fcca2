// The organisation's screens in the real window: jyr-transfer --automation under Xvfb, driven
// through WebKitWebDriver, against a tenant of the organisation test server (the org peer), with
// the keyring peer's Secret Service for the session token and the sshd peer behind the department
// site. The system opener hands addresses to a browser of the test's own, which writes them down.
// Screenshots in both themes and in the phone layout go to build/artifacts/.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/org_server.hpp"
#include "tests/support/page_steps.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using jyr_test::DrivenApp;
using jyr_test::Json;
using jyr_test::Page;
using jyr_test::with_args;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The default application for http and https addresses: it appends each address it gets to a file.
struct RecordingBrowser {
  jyr_test::TempDir dir{"jyr-e2e-org-browser"};
  RecordingBrowser() {
    write(dir / "open.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
    fs::permissions(dir / "open.sh", fs::perms::owner_all);
    write(dir / "applications" / "jyr-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + (dir / "open.sh").string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    write(dir / "applications" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/http=jyr-test-browser.desktop\n"
          "x-scheme-handler/https=jyr-test-browser.desktop\n");
  }
  fs::path opened() const { return dir / "opened.txt"; }
  std::string data_dirs() const { return dir.path().string() + ":/usr/share"; }
  // The addresses it was given, once there are `count` (or the wait ran out).
  std::vector<std::string> lines(std::size_t count) const {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
      out.clear();
      std::ifstream f(opened());
      for (std::string l; std::getline(f, l);) out.push_back(l);
      if (out.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
};

// The program on a data folder of its own, the keyring's session bus and the recording browser.
std::unique_ptr<DrivenApp> start_app(const RecordingBrowser& browser) {
  auto keyring = jyr_test::peer_env("keyring");
  EXPECT_TRUE(keyring) << keyring.error();
  if (!keyring) return nullptr;
  return jyr_test::start_driven_app({{"DBUS_SESSION_BUS_ADDRESS", keyring->at("DBUS_SESSION_BUS_ADDRESS")},
                                     {"XDG_DATA_DIRS", browser.data_dirs()}});
}

// The window in a theme, as the settings apply it (the settings cannot open behind the lock).
std::string look(Page& page, const std::string& theme) {
  auto r = page.s.execute(with_args("document.documentElement.dataset.theme = a[0]; return true;", {theme}));
  return r ? "" : r.error();
}

std::string shots(Page& page, const std::string& name) {
  for (const std::string theme : {"light", "dark"}) {
    if (auto e = look(page, theme); !e.empty()) return e;
    if (auto e = page.screenshot(name + "_" + theme + ".png"); !e.empty()) return e;
  }
  return look(page, "light");
}

// The phone layout and back: the browser's name says iPhone, then it says what it said before.
std::string phone_shot(Page& page, const std::string& name, const std::string& view = "") {
  if (auto e = jyr_test::pose_as_phone(page); !e.empty()) return e;
  if (!view.empty()) {
    if (auto e = page.click(".phone-header button[aria-label=Menu]"); !e.empty()) return e;
    auto r = page.s.wait_until(with_args(
        "const b = [...document.querySelectorAll('.phone-menu button')].find(b => b.textContent.startsWith(a[0]));"
        "if (!b) return false; b.click(); return true;",
        {view}));
    if (!r) return "no view " + view + " in the phone menu: " + r.error();
    if (auto e = page.wait_text(".phone-view-title", view); !e.empty()) return e;
  }
  auto shot = jyr_test::phone_screenshot(page, name);
  auto back = page.s.execute("delete navigator.userAgent; window.dispatchEvent(new Event('resize')); return true;");
  if (!back) return back.error();
  if (auto e = page.wait_gone(".phone-shell"); !e.empty()) return e;
  return shot;
}

std::string attr(Page& page, const std::string& css, const std::string& name) {
  auto r = page.s.execute(with_args("return document.querySelector(a[0])?.getAttribute(a[1]) ?? null;", {css, name}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

std::string text_of(Page& page, const std::string& css) {
  auto r = page.s.execute(with_args("return document.querySelector(a[0])?.textContent ?? null;", {css}));
  return r && r->is_string() ? r->get<std::string>() : "";
}

// Polls the server until `check` holds for what it holds.
// Polls `ready` for up to 30 s.
bool within_30s(const std::function<bool()>& ready) {
  for (int i = 0; i < 300; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool server_holds(const jyr_test::OrgServer& server, const std::function<bool(const Json&)>& check) {
  return within_30s([&] { return check(server.state()); });
}

// The server sends a notice down the program's live link, once the program has one open.
bool live_sends(const jyr_test::OrgServer& server, const Json& notice) {
  return within_30s([&] { return server.control("POST", "/live/send", {{"notice", notice}}).value("sent", 0) > 0; });
}

const Json kConfig = {{"name", "Example Research"}, {"tulvex_client_id", "jyr-desktop"}, {"email_login", true}, {"registration", true}};

TEST(UiOrg, TheGateSignsInWithAPasswordAndThroughTheBrowser) {
  auto server = jyr_test::OrgServer::open(false);
  ASSERT_TRUE(server) << server.error();
  server->world({{"config", kConfig}});
  RecordingBrowser browser;
  auto app = start_app(browser);
  ASSERT_TRUE(app);
  Page page{app->session()};

  // Without a server there is no gate. The address is set in the settings' first section, which
  // proves it and hands over to the gate.
  EXPECT_EQ(page.s.execute("return document.querySelector('[data-org-gate]') === null;").value_or(false), true);
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text(".settings-section h3", "Organisation"));
  STEP(page.type("#st-org-server", server->url() + "/"));
  STEP(page.screenshot("org_settings_server.png"));
  STEP(page.click_button("Sign in", "[data-org-section]"));
  STEP(page.wait_gone(".settings-body"));
  STEP(page.wait_text("[data-org-gate] h1", "Sign in to Example Research"));
  STEP(page.wait_text("[data-org-gate]", "Your department's sites appear on their own once you are in."));
  STEP(page.wait_text("[data-org-gate]", "New here? Sign up with Tulvex. An admin approves new accounts before you can use the app."));
  STEP(page.wait_text("[data-org-gate] .org-switch", "New here? Create an account"));
  EXPECT_EQ(page.command("get_settings")["orgServerUrl"], server->url());
  // Nothing behind the gate can be reached, and the site manager's shortcut does nothing.
  EXPECT_EQ(page.s.execute("return document.querySelector('.frame-app').inert;").value_or(false), true);
  STEP(page.ctrl("s"));
  EXPECT_EQ(page.s.execute("return document.querySelector('.site-manager') === null;").value_or(false), true);
  STEP(shots(page, "org_gate"));
  STEP(phone_shot(page, "org_gate_phone.png"));

  // A wrong password is refused with the server's words; the right one opens the window.
  STEP(page.type("#org-email", "ada@example.org"));
  STEP(page.type("#org-password", "not it"));
  STEP(page.click_button("Sign in with email", "[data-org-gate]"));
  STEP(page.wait_text("[data-org-gate] [role=alert]", "wrong e-mail address or password"));
  STEP(page.type("#org-password", "secret"));
  STEP(page.click_button("Sign in with email", "[data-org-gate]"));
  STEP(page.wait_gone("[data-org-gate]"));
  STEP(page.present(".bottom-tabs [data-view=messages]"));
  Json status = page.command("org_status");
  EXPECT_EQ(status["signed_in"], true);
  EXPECT_EQ(status["user"]["email"], "ada@example.org");
  ASSERT_EQ(server->requests("POST", "/auth/password").size(), 2u);

  // The settings show who is signed in; signing out there brings the gate back.
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text("[data-org-section] .org-user", "Ada Admin"));
  STEP(page.wait_text("[data-org-section]", "Research · Example Research"));
  STEP(page.wait_text("[data-org-section] .org-url", server->url()));
  STEP(page.screenshot("org_settings_signed_in.png"));
  STEP(page.click_button("Sign out", "[data-org-section]"));
  STEP(page.present("[data-org-section] #st-org-server"));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_text("[data-org-gate] h1", "Sign in to Example Research"));
  EXPECT_EQ(server->requests("POST", "/auth/logout").size(), 1u);

  // The identity service's sign-in: the browser gets the server's device page, the gate shows the
  // code and waits; once the person confirmed it there, the window opens.
  STEP(page.click_button("Sign in or sign up with Tulvex", "[data-org-gate]"));
  STEP(page.present("[data-org-gate] .org-code"));
  const std::string code = text_of(page, "[data-org-gate] .org-code");
  ASSERT_FALSE(code.empty());
  auto opened = browser.lines(1);
  ASSERT_EQ(opened.size(), 1u) << app->program_output();
  EXPECT_EQ(opened[0], server->url() + "/device/" + code);
  STEP(page.wait_text("[data-org-gate]", "Check that the browser shows this code, then sign in there:"));
  STEP(page.wait_text("[data-org-gate]", "Waiting for you to finish in the browser…"));
  STEP(shots(page, "org_device_code"));
  STEP(page.click_button("Open the sign-in page again", "[data-org-gate]"));
  ASSERT_EQ(browser.lines(2).size(), 2u);
  server->approve_device(code, "ada@example.org");
  STEP(page.wait_gone("[data-org-gate]"));
  EXPECT_EQ(page.command("org_status")["signed_in"], true);
  EXPECT_GE(server->requests("GET", "/auth/device/" + code).size(), 1u);
}

// A remote-access status as the host reports it to the page.
std::string host_says(Page& page, const Json& status) {
  auto r = page.s.execute(with_args("window.__jyrEvent('remote-access', a[0]); return true;", Json::array({status})));
  return r ? "" : r.error();
}

std::string status_line(Page& page) { return text_of(page, "[data-remote-status]"); }

TEST(UiOrg, RemoteAccessSharesTheChosenFoldersAndFollowsTheHostsStatus) {
  auto server = jyr_test::OrgServer::open(false);
  ASSERT_TRUE(server) << server.error();
  server->world({{"config", kConfig}});
  jyr_test::TempDir dirs{"jyr-e2e-org-shares"};
  const fs::path photos = dirs / "home" / "Photos", other = dirs / "backup" / "Photos";
  fs::create_directories(photos);
  fs::create_directories(other);
  RecordingBrowser browser;
  auto app = start_app(browser);
  ASSERT_TRUE(app);
  Page page{app->session()};

  // Signed out there is no such section.
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text(".settings-section h3", "Organisation"));
  EXPECT_EQ(page.s.execute("return document.querySelector('[data-remote-access]') === null;").value_or(false), true);
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".settings-body"));
  page.command("org_set_server", {{"url", server->url()}});
  page.command("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  STEP(page.present(".bottom-tabs [data-view=messages]"));

  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text("[data-remote-access]", "Nobody else can see or reach them"));
  STEP(page.wait_text("[data-remote-status]", "Remote access is off."));  // the host, not switched on yet
  // Picked folders: the same last component twice gets " 2"; a folder listed already changes nothing.
  for (const auto& picked : {photos, other, photos}) {
    ASSERT_TRUE(page.s.queue_dialog_answer(picked.string()));
    STEP(page.click_button("Add a folder…", "[data-remote-access]"));
  }
  STEP(page.wait_text("[data-remote-status]", "Save to apply your changes."));
  auto names = page.s.execute("return [...document.querySelectorAll('.share-row input:not([type])')].map(i => i.value);");
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(*names, Json::array({"Photos", "Photos 2"}));
  EXPECT_EQ(page.s.execute("return document.querySelector('[data-remote-access] > .check input').checked;").value_or(false), true);
  EXPECT_EQ(attr(page, ".share-row:nth-child(2) .share-path", "title"), other.string());
  STEP(page.type(".share-row:nth-child(1) input:not([type])", "Holiday"));
  STEP(page.click(".share-row:nth-child(1) .check input"));
  STEP(page.s.execute("document.querySelector('[data-remote-access]').scrollIntoView(); return true;") ? "" : "scroll");
  STEP(shots(page, "org_remote_access_edit"));
  STEP(page.click_button("Remove", ".share-row:nth-child(2)"));
  STEP(page.click_button("Save", ".modal-footer"));
  STEP(page.wait_gone(".settings-body"));
  Json saved = page.command("get_settings")["remoteAccess"];
  EXPECT_EQ(saved, (Json{{"enabled", true}, {"folders", Json::array({{{"name", "Holiday"}, {"path", photos.string()}, {"readOnly", true}}})}}))
      << saved;

  // Saved, the host connects through the test server and the line says it is on; then the line
  // follows each status the host sends: connecting, on with one folder, a problem, and off.
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text(".share-row .share-path", "Photos"));
  STEP(page.wait_text("[data-remote-status]", "On: your other devices can open this folder while this computer is on."));
  STEP(host_says(page, {{"state", "connecting"}}));
  STEP(page.wait_text("[data-remote-status]", "Connecting to the server…"));
  STEP(host_says(page, {{"state", "on"}, {"folders", 1}}));
  STEP(page.wait_text("[data-remote-status]", "On: your other devices can open this folder while this computer is on."));
  STEP(page.s.execute("document.querySelector('[data-remote-access]').scrollIntoView(); return true;") ? "" : "scroll");
  STEP(shots(page, "org_remote_access_on"));
  STEP(host_says(page, {{"state", "problem"}, {"message", "The server stopped answering."}}));
  STEP(page.wait_text("[data-remote-status].warn", "The server stopped answering. Trying again shortly."));
  STEP(page.click("[data-remote-access] > .check input"));
  STEP(page.wait_text("[data-remote-status]", "Save to apply your changes."));
  STEP(page.click_button("Save", ".modal-footer"));
  STEP(page.wait_gone(".settings-body"));
  EXPECT_EQ(page.command("get_settings")["remoteAccess"]["enabled"], false);
  STEP(page.click("button[title=Settings]"));
  STEP(page.wait_text("[data-remote-status].muted", "Remote access is off."));
  STEP(page.click_button("Cancel", ".modal-footer"));
  STEP(page.wait_gone(".settings-body"));

  // A phone-sized window has no such section.
  STEP(jyr_test::pose_as_phone(page));
  STEP(page.click(".phone-header button[aria-label=Menu]"));
  STEP(page.click_button("Settings", ".phone-menu"));
  STEP(page.wait_text(".settings-section h3", "Organisation"));
  EXPECT_EQ(page.s.execute("return document.querySelector('[data-remote-access]') === null;").value_or(false), true);
}

// Sites of the test user on the sshd peer: one folder for the user's own site, one behind the
// department site, with a file and a folder in it.
struct SshdFolders {
  std::map<std::string, std::string> env;
  fs::path own, dept;
  explicit SshdFolders(std::map<std::string, std::string> e) : env(std::move(e)) {
    const fs::path base = fs::path(env.at("SSHD_ROOT")) / ("org-ui-" + std::to_string(::getpid()));
    fs::remove_all(base);
    own = base / "own";
    dept = base / "dept";
    write(own / "mine.txt", "mine");
    write(dept / "report.txt", "quarterly");
    fs::create_directories(dept / "Plans");
    struct passwd* pw = ::getpwnam(env.at("SSHD_USER").c_str());
    EXPECT_NE(pw, nullptr);
    for (const auto& p : fs::recursive_directory_iterator(base)) (void)::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown(base.c_str(), pw->pw_uid, pw->pw_gid);
  }
  ~SshdFolders() {
    std::error_code ec;
    fs::remove_all(own.parent_path(), ec);
  }
};

TEST(UiOrg, MessagesLastChangesAndTheLockScreenLeaveTheUsersOwnSite) {
  auto sshd_env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(sshd_env) << sshd_env.error();
  SshdFolders folders(*sshd_env);
  const auto& sshd = folders.env;
  auto server = jyr_test::OrgServer::open(false);
  ASSERT_TRUE(server) << server.error();
  const long at = 1767258000;  // 2026-01-01 09:00 UTC
  server->world({
      {"config", kConfig},
      {"sites", Json::array({{{"id", "s1"}, {"name", "Research files"}, {"protocol", "sftp"}, {"host", sshd.at("SSHD_HOST")},
                              {"port", std::stoi(sshd.at("SSHD_PORT"))}, {"username", "research"}, {"login", sshd.at("SSHD_USER")},
                              {"secret", sshd.at("SSHD_PASSWORD")}, {"remote_path", folders.dept.string()}, {"level", "full"}}})},
      {"last_changes", {{"s1", Json::array({{{"path", (folders.dept / "report.txt").string()}, {"user_name", "Bea Boss"},
                                             {"action", "upload"}, {"at", at}}})}}},
      {"messages", Json::array({{{"id", 1}, {"body", "Welcome to the team. The shared plans are in Research files."},
                                 {"from_user_id", "u9"}, {"from_name", "Bea Boss"}, {"audience", "all"}, {"at", at}, {"read", false}}})},
  });
  RecordingBrowser browser;
  auto app = start_app(browser);
  ASSERT_TRUE(app);
  Page page{app->session()};

  // The user's own site, connected in the first tab before any organisation is set.
  STEP(jyr_test::connect_sshd_site(page, sshd, "My server", folders.own.string()));
  STEP(page.wait_text("[data-pane-key=main-remote] .file-rows", "mine.txt"));

  // Signed in elsewhere (the commands the gate and the settings call), the page hears of it.
  page.command("org_set_server", {{"url", server->url()}});
  page.command("org_password_sign_in", {{"email", "ada@example.org"}, {"password", "secret"}});
  STEP(page.wait_text(".bottom-tabs [data-view=messages]", "Messages1"));

  // Messages: opened, the unread one is marked read; a reply goes to the admins.
  STEP(page.click(".bottom-tabs [data-view=messages]"));
  STEP(page.wait_text(".messages-panel .messages-head", "Messages with your department admins"));
  STEP(page.wait_text(".messages-list", "Welcome to the team."));
  STEP(page.wait_text(".messages-list .meta", "Bea Boss · to everyone · "));
  EXPECT_TRUE(server_holds(*server, [](const Json& s) { return s["messages"][0]["read"] == true; }));
  STEP(page.wait_gone(".bottom-tabs [data-view=messages] .badge"));
  EXPECT_EQ(attr(page, ".messages-compose textarea", "placeholder"), "Write to the Research admins…");
  STEP(page.type(".messages-compose textarea", "Thanks, I found them."));
  STEP(page.ctrl(jyr_test::keys::kEnter));
  STEP(page.wait_text(".message.mine .bubble", "Thanks, I found them."));
  STEP(page.wait_text(".message.mine .meta", "You · "));
  EXPECT_EQ(page.s.execute("return document.querySelector('.messages-compose textarea').value;").value_or(nullptr), "");
  EXPECT_TRUE(server_holds(*server, [](const Json& s) {
    return s["messages"].size() == 2 && s["messages"][1]["body"] == "Thanks, I found them.";
  }));
  // A message the server stored and sends down the live link: a toast with the sender, and the
  // open panel shows it and reads it at once.
  const Json arrived = {{"type", "message"},
                        {"message", {{"id", 3}, {"body", "The plans moved to Plans."}, {"from_user_id", "u9"}, {"from_name", "Bea Boss"},
                                     {"audience", "user"}, {"at", at + 60}, {"read", false}}}};
  Json stored = server->state()["messages"];
  stored.push_back(arrived["message"]);
  server->world({{"messages", stored}});
  ASSERT_TRUE(live_sends(*server, arrived)) << "the program opened no live link";
  STEP(page.wait_text(".toasts", "Bea Boss: The plans moved to Plans."));
  STEP(page.wait_text(".messages-list", "The plans moved to Plans."));
  STEP(page.wait_gone(".bottom-tabs [data-view=messages] .badge"));
  EXPECT_TRUE(server_holds(*server, [](const Json& s) { return s["messages"][2]["read"] == true; }));
  STEP(page.s.execute("document.querySelectorAll('.toasts button[aria-label=Dismiss]').forEach(b => b.click()); return true;") ? "" : "dismiss");
  STEP(page.wait_gone(".toasts"));
  STEP(shots(page, "org_messages"));
  STEP(phone_shot(page, "org_messages_phone.png", "Messages"));

  // The department site in a second tab: the last change shows beside its file.
  STEP(page.click("button.tab-add"));
  STEP(page.click_button("Site Manager", ".toolbar"));
  STEP(page.click("[data-site-id='org:s1']"));
  STEP(page.click_button("Connect", ".site-form-actions"));
  STEP(page.wait_text("[data-pane-key=main-remote] .file-rows", "report.txt"));
  STEP(page.wait_text("[data-pane-key=main-remote] .change-tag", "Bea Boss"));
  const std::string tip = attr(page, "[data-pane-key=main-remote] .change-tag", "title");
  EXPECT_EQ(tip.rfind("upload by Bea Boss, ", 0), 0u) << tip;
  EXPECT_NE(tip.find("2026"), std::string::npos) << tip;
  EXPECT_EQ(page.s.execute("return document.querySelectorAll('[data-pane-key=main-remote] .change-tag').length;").value_or(0), 1);
  auto asked = server->requests("GET", "/sites/s1/last-changes");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back()["query"].get<std::string>().find("dir="), std::string::npos);
  STEP(shots(page, "org_last_changes"));

  // The administrator blocks the account: the next request answers so, and the window locks.
  server->world({{"users", Json::array({{{"id", "u1"}, {"name", "Ada Admin"}, {"email", "ada@example.org"}, {"password", "secret"},
                                         {"department", {{"id", "d1"}, {"name", "Research"}}}, {"blocked", true}}})}});
  STEP(page.click("[data-pane-key=main-remote] button[aria-label=Refresh]"));
  STEP(page.wait_text("[role=alertdialog] h2", "Access blocked"));
  STEP(page.wait_text("[role=alertdialog]", "Your account has been blocked by an administrator."));
  STEP(page.wait_text("[role=alertdialog]",
                      "Your department sites were removed from this device. If this is a mistake, contact your department admin."));
  EXPECT_EQ(page.s.execute("return document.querySelector('[role=alertdialog] button[aria-label=Close]') === null;").value_or(false), true);
  // The department tab is disconnected with the reason; the own site's tab is still connected.
  auto dots = page.s.execute("return [...document.querySelectorAll('.tabrow .tab')].map(t => t.querySelector('.dot').getAttribute('aria-label') + ':' + t.title);");
  ASSERT_TRUE(dots) << dots.error();
  EXPECT_EQ(*dots, Json::array({"connected:My server", "disconnected:your account has been blocked by an administrator"})) << *dots;
  STEP(shots(page, "org_lock"));

  // Back to sign-in: the gate, and the user's own site is all the site list holds.
  STEP(page.click_button("Back to sign-in", "[role=alertdialog]"));
  STEP(page.wait_text("[data-org-gate] h1", "Sign in to Example Research"));
  Json sites = page.command("list_profiles");
  ASSERT_EQ(sites.size(), 1u) << sites;
  EXPECT_EQ(sites[0]["name"], "My server");
  EXPECT_EQ(page.command("org_status")["blocked"], nullptr);
}

}  // namespace
