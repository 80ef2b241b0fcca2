#pragma once

// Steps of a person using the page in the real window, for the end-to-end tests:
//
//   jyr_test::Page page{app->session()};
//   STEP(page.click_button("Site Manager", ".toolbar"));   // each step answers an error text
//   STEP(page.type("#sf-name", "Office"));
//   STEP(page.wait_text(".toasts", "Saved"));
//   Json sites = page.command("list_profiles");             // a command through the page's bridge
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/webdriver.hpp"

namespace jyr_test {

// A script with its arguments written in as the array `a` (waits take no arguments).
inline std::string with_args(const std::string& body, const Json& args) {
  return "const a = " + args.dump() + ";" + body;
}

// Small steps of a person using the page. Each returns an error text, empty on success.
struct Page {
  WebDriverSession& s;

  // Waits until an element matches (the page draws after the event that opened it).
  std::string present(const std::string& css) {
    auto r = s.wait_until(with_args("return document.querySelector(a[0]) !== null;", {css}));
    return r ? "" : "no element " + css + ": " + r.error();
  }

  std::string click(const std::string& css) {
    if (auto e = present(css); !e.empty()) return e;
    // An element the page has drawn but not laid out yet (a view opening, a theme redrawing)
    // cannot take a click: the driver calls it not interactable.
    auto shown = s.wait_until(with_args(
        "const el = document.querySelector(a[0]); if (!el) return false;"
        "const r = el.getBoundingClientRect();"
        "return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';",
        {css}));
    if (!shown) return "element " + css + " is not shown: " + shown.error();
    auto id = s.find(css);
    if (!id) return "no element " + css + ": " + id.error();
    auto r = s.click(*id);
    return r ? "" : "click " + css + ": " + r.error();
  }

  // Clicks the first button whose text is `label` inside `scope`.
  std::string click_button(const std::string& label, const std::string& scope = "body") {
    auto r = s.wait_until(
        with_args("const [scope, label] = a;"
                  "const b = [...document.querySelectorAll(scope + ' button')].find(b => b.textContent.trim() === label && !b.disabled);"
                  "if (!b) return null; b.setAttribute('data-e2e-click', '1'); return true;",
                  {scope, label}));
    if (!r) return "no enabled button " + label + ": " + r.error();
    auto err = click("[data-e2e-click]");
    (void)s.execute("document.querySelectorAll('[data-e2e-click]').forEach(e => e.removeAttribute('data-e2e-click'));");
    return err;
  }

  // Replaces the text of an input by typing, as a person would. A command of the driver may return
  // before the page has handled what it sent, so each step waits for the page to show it: the
  // focus (whose handler may reset the field) before the field is emptied, the empty field before
  // the keys, and the typed text before the next step moves the focus on.
  std::string type(const std::string& css, const std::string& text) {
    if (auto e = present(css); !e.empty()) return e;
    auto id = s.find(css);
    if (!id) return "no field " + css;
    auto f = s.click(*id);
    if (!f) return "focus " + css + ": " + f.error();
    auto focused = s.wait_until(with_args("return document.activeElement === document.querySelector(a[0]);", {css}));
    if (!focused) return "focus " + css + ": " + focused.error();
    // Emptied the way an edit reaches the page (an input event through the value setter), then typed.
    auto c = s.execute(
        "const el = document.querySelector(arguments[0]);"
        "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;"
        "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, '');"
        "el.dispatchEvent(new Event('input', {bubbles: true})); return el.value;",
        Json::array({css}));
    if (!c) return "clear " + css + ": " + c.error();
    auto cleared = s.wait_until(with_args("return document.querySelector(a[0])?.value === '';", {css}));
    if (!cleared) return "clear " + css + ": " + cleared.error();
    if (text.empty()) return "";
    auto v = s.call("POST", "/element/" + *id + "/value", Json{{"text", text}});
    if (!v) return "type into " + css + ": " + v.error();
    auto typed = s.wait_until(with_args("return document.querySelector(a[0])?.value === a[1];", {css, text}));
    return typed ? "" : "type into " + css + ": " + typed.error();
  }

  // Chooses an option of a <select> by its value.
  std::string choose(const std::string& css, const std::string& value) {
    auto r = s.wait_until(with_args(
        "const el = document.querySelector(a[0]); if (!el || ![...el.options].some(o => o.value === a[1])) return false;"
        "el.value = a[1]; el.dispatchEvent(new Event('change', {bubbles: true})); return el.value === a[1];",
        {css, value}));
    return r ? "" : "no option " + value + " in " + css + ": " + r.error();
  }

  std::string wait_text(const std::string& css, const std::string& needle) {
    auto r = s.wait_text(css, needle);
    return r ? "" : r.error();
  }

  // Waits until no element matches.
  std::string wait_gone(const std::string& css) {
    auto r = s.wait_until(with_args("return document.querySelector(a[0]) === null;", {css}));
    return r ? "" : css + " is still there: " + r.error();
  }

  // A command sent through the page's own bridge; the reply value.
  Json command(const std::string& name, const Json& args = Json::object()) {
    auto r = s.call("POST", "/execute/async",
                    Json{{"script",
                          "const done = arguments[arguments.length - 1];"
                          "window.webkit.messageHandlers.jyr.postMessage({cmd: arguments[0], args: arguments[1]})"
                          ".then(t => done(t), e => done(JSON.stringify({ok: false, error: String(e)})));"},
                         {"args", Json::array({name, args.dump()})}});
    EXPECT_TRUE(r) << r.error();
    if (!r || !r->is_string()) return nullptr;
    // The reply text itself, so that the program's key order stays as it wrote it.
    Json reply = Json::parse(r->get<std::string>());
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply["value"];
  }

  // Ctrl plus a key, sent to the focused element.
  std::string ctrl(const std::string& key) {
    Json actions = {{"actions",
                     Json::array({{{"type", "key"},
                                   {"id", "keyboard"},
                                   {"actions", Json::array({{{"type", "keyDown"}, {"value", keys::kCtrl}},
                                                            {{"type", "keyDown"}, {"value", key}},
                                                            {{"type", "keyUp"}, {"value", key}},
                                                            {{"type", "keyUp"}, {"value", keys::kCtrl}}})}}})}};
    auto r = s.call("POST", "/actions", actions);
    return r ? "" : "keys: " + r.error();
  }

  // Saves the theme in the settings dialog and waits until the page shows it.
  std::string set_theme(const std::string& theme) {
    if (auto e = click("button[title=Settings]"); !e.empty()) return e;
    if (auto e = choose("#st-theme", theme); !e.empty()) return e;
    if (auto e = click_button("Save", ".modal-footer"); !e.empty()) return e;
    if (auto e = wait_gone(".settings-body"); !e.empty()) return e;
    auto applied = s.wait_until(with_args("return document.documentElement.dataset.theme === a[0];", {theme}));
    return applied ? "" : applied.error();
  }

  // Whether the program has all these commands (the page leaves out the views of missing ones).
  bool has_commands(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      auto r = s.execute(with_args("return (window.__JYR_BOOT__?.registered ?? []).includes(a[0]);", {n}));
      if (!r || *r != true) return false;
    }
    return true;
  }

  std::string screenshot(const std::string& name) {
    auto r = s.save_screenshot(jyr_test::artifact_path(name));
    return r ? "" : r.error();
  }
};

}  // namespace jyr_test

#define STEP(expr)                        \
  do {                                    \
    std::string step_error_ = (expr);     \
    ASSERT_EQ(step_error_, "") << #expr; \
  } while (0)

namespace jyr_test {

// The program under the driver with more environment, its window at 1280x820 and the page drawn;
// null (with the failure reported) when it does not get that far.
inline std::unique_ptr<DrivenApp> start_driven_app(std::map<std::string, std::string> env,
                                                   std::string binary = jyr_transfer_path()) {
  DrivenApp::Options options;
  options.env = std::move(env);
  options.binary = std::move(binary);
  auto app = DrivenApp::start(options);
  EXPECT_TRUE(app) << app.error();
  if (!app) return nullptr;
  auto& s = (*app)->session();
  EXPECT_TRUE(s.set_window_size(1280, 820));
  auto ready = s.wait_until("return document.querySelector('.toolbar') !== null;");
  EXPECT_TRUE(ready) << ready.error() << "\n" << (*app)->program_output();
  return ready ? std::move(*app) : nullptr;
}

// One key pressed and let go, with modifiers held around it.
inline std::string press(WebDriverSession& s, const std::string& key, const std::vector<std::string>& held = {}) {
  Json keys = Json::array();
  for (const auto& m : held) keys.push_back({{"type", "keyDown"}, {"value", m}});
  keys.push_back({{"type", "keyDown"}, {"value", key}});
  keys.push_back({{"type", "keyUp"}, {"value", key}});
  for (const auto& m : held) keys.push_back({{"type", "keyUp"}, {"value", m}});
  auto r = s.call("POST", "/actions", Json{{"actions", Json::array({{{"type", "key"}, {"id", "kb"}, {"actions", keys}}})}});
  return r ? "" : "keys: " + r.error();
}

// The mouse: the element ids of selectors, then one pointer action sequence. In `steps`, an
// "origin" that is a number stands for the element of that index in `css`.
inline std::string mouse(Page& page, const std::vector<std::string>& css, Json steps, const std::string& what) {
  std::vector<Json> origins;
  for (const auto& c : css) {
    if (auto e = page.present(c); !e.empty()) return e;
    auto id = page.s.find(c);
    if (!id) return what + ": " + id.error();
    origins.push_back({{"element-6066-11e4-a52e-4f735466cecf", *id}});
  }
  for (auto& step : steps)
    if (step.contains("origin") && step["origin"].is_number()) step["origin"] = origins.at(step["origin"].get<std::size_t>());
  Json actions = {{"actions", Json::array({{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}, {"actions", steps}}})}};
  auto r = page.s.call("POST", "/actions", actions);
  return r ? "" : what + ": " + r.error();
}

inline Json move_to(int origin, int x = 0, int y = 0, int duration = 0) {
  return {{"type", "pointerMove"}, {"duration", duration}, {"origin", origin}, {"x", x}, {"y", y}};
}
inline Json button(const char* type, int b) { return {{"type", type}, {"button", b}}; }

// A double click on the element, `x` and `y` pixels from its centre.
inline std::string double_click(Page& page, const std::string& css, int x = 0, int y = 0) {
  return mouse(page, {css}, Json::array({move_to(0, x, y), button("pointerDown", 0), button("pointerUp", 0), button("pointerDown", 0), button("pointerUp", 0)}),
               "double click " + css);
}

inline std::string right_click(Page& page, const std::string& css) {
  return mouse(page, {css}, Json::array({move_to(0), button("pointerDown", 2), button("pointerUp", 2)}), "right click " + css);
}

// Makes the page see a phone: the browser's name says iPhone, then a resize asks again.
inline std::string pose_as_phone(Page& page) {
  auto r = page.s.execute(
      "Object.defineProperty(navigator, 'userAgent', {configurable: true, get: () =>"
      " 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Mobile/15E148'});"
      "window.dispatchEvent(new Event('resize')); return true;");
  if (!r) return r.error();
  return page.present(".phone-shell");
}

// The program's window is never narrower than 900 px: the picture draws the page at twice the
// size, as a phone's screen does, which leaves it 450 px wide (the driver cannot click it so).
inline std::string phone_screenshot(Page& page, const std::string& name) {
  if (auto r = page.s.execute("document.documentElement.style.zoom = '2'; return true;"); !r) return r.error();
  auto shot = page.screenshot(name);
  (void)page.s.execute("document.documentElement.style.zoom = ''; return true;");
  return shot;
}

// The `save_profile` arguments of a password site of the sshd peer (its `env`) that starts in
// `root`, with more profile members in `more` (web_url, keep_deleted_days, ...), its password
// remembered.
inline Json sshd_site_request(const std::map<std::string, std::string>& env, const std::string& name,
                              const std::string& root, const Json& more = Json::object()) {
  Json profile = {{"id", ""}, {"name", name}, {"protocol", "sftp"}, {"host", env.at("SSHD_HOST")},
                  {"port", std::stoi(env.at("SSHD_PORT"))}, {"username", env.at("SSHD_USER")},
                  {"auth", {{"type", "password"}}}, {"remote_path", root}};
  for (const auto& [k, v] : more.items()) profile[k] = v;
  return {{"req",
           {{"profile", profile},
            {"secret", env.at("SSHD_PASSWORD")},
            {"remember", true},
            {"proxy_secret", nullptr},
            {"jump_secret", nullptr}}}};
}

// Saves that site and connects it from the site manager, trusting its host key: what a person
// does the first time.
inline std::string connect_sshd_site(Page& page, const std::map<std::string, std::string>& env, const std::string& name,
                                     const std::string& root, const Json& more = Json::object()) {
  page.command("save_profile", sshd_site_request(env, name, root, more));
  // The page hears of sites saved elsewhere through "sites-changed", as it would from site sync.
  if (auto r = page.s.execute("window.__jyrEvent('sites-changed', null); return true;"); !r) return r.error();
  for (auto step : {+[](Page& p, const std::string&) { return p.click_button("Site Manager", ".toolbar"); },
                    +[](Page& p, const std::string& n) { return p.wait_text(".site-entries", n); },
                    +[](Page& p, const std::string&) { return p.click(".site-entry"); },
                    +[](Page& p, const std::string&) { return p.click_button("Connect", ".site-form-actions"); },
                    +[](Page& p, const std::string&) { return p.wait_text(".modal-header h2", "Unknown host key"); },
                    +[](Page& p, const std::string&) { return p.click_button("Trust and connect", ".modal-footer"); }})
    if (auto e = step(page, name); !e.empty()) return e;
  return "";
}

// Trusts the sshd peer's host keys (of both its key types) for `host` and its port, as a person
// does the first time they connect.
inline void trust_sshd_host_keys(Page& page, const std::map<std::string, std::string>& env, const std::string& host) {
  for (const auto& [alg, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"}, {"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}})
    page.command("trust_host_key",
                 {{"host", host}, {"port", std::stoi(env.at("SSHD_PORT"))}, {"algorithm", alg}, {"fingerprint", env.at(key)}});
}

// Connects the sshd peer by the toolbar's quick connect (its host keys trusted first) and waits
// for the site's list in the remote pane.
inline std::string quick_connect_sshd(Page& page, const std::map<std::string, std::string>& env) {
  trust_sshd_host_keys(page, env, "127.0.0.1");
  for (const auto& [field, value] : {std::pair{".qc-host", std::string("127.0.0.1")}, {".qc-user", env.at("SSHD_USER")},
                                     {".qc-pass", env.at("SSHD_PASSWORD")}, {".qc-port", env.at("SSHD_PORT")}})
    if (auto e = page.type(field, value); !e.empty()) return e;
  if (auto e = page.click_button("Quickconnect", ".toolbar"); !e.empty()) return e;
  return page.present("[data-pane-key=main-remote] .file-body");
}

}  // namespace jyr_test
