#pragma once

// End-to-end tests of the window: Xvfb on a display of its own, WebKitWebDriver on a free port,
// and a small WebDriver client that starts the real jyr-transfer in automation mode and drives
// its main window.
//
//   auto app = jyr_test::DrivenApp::start();            // Xvfb + driver + jyr-transfer --automation
//   ASSERT_TRUE(app) << app.error();
//   auto& s = (*app)->session();
//   auto info = s.wait_text("#info", "JYR Transfer");   // polls until the element's text holds it
//   s.set_window_size(1280, 820);
//   s.save_screenshot(jyr_test::artifact_path("boot.png"));
//   s.queue_dialog_answer("/tmp/x/file.txt");           // the next open/save dialog answers this
//   s.execute("return document.title");                 // runs in the page, returns its JSON value
//   s.execute_async("const done = arguments[0]; fetchSomething().then(done);")
//
// Each DrivenApp has its own temporary home for XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME
// and XDG_RUNTIME_DIR (data_dir() is the program's data folder), no session bus unless
// `env` names one, and ends the program, the driver and Xvfb when destroyed. The driver's default
// window is 1024x730: set the size before a screenshot. Waits poll up to a limit (30 s by
// default) and answer an error text when it passes; they assert nothing about time.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace jyr_test {

// The key codes of the WebDriver protocol, for key actions and element values.
namespace keys {
inline const std::string kBackspace = "\xEE\x80\x83", kTab = "\xEE\x80\x84", kEnter = "\xEE\x80\x87";
inline const std::string kShift = "\xEE\x80\x88", kCtrl = "\xEE\x80\x89", kEscape = "\xEE\x80\x8C";
inline const std::string kPageUp = "\xEE\x80\x8E", kPageDown = "\xEE\x80\x8F";
inline const std::string kEnd = "\xEE\x80\x90", kHome = "\xEE\x80\x91", kLeft = "\xEE\x80\x92", kUp = "\xEE\x80\x93";
inline const std::string kRight = "\xEE\x80\x94", kDown = "\xEE\x80\x95", kDelete = "\xEE\x80\x97";
inline const std::string kF2 = "\xEE\x80\xB2", kF5 = "\xEE\x80\xB5";
}  // namespace keys

using Json = nlohmann::ordered_json;
template <class T>
using Expected = tl::expected<T, std::string>;

// build/artifacts/NAME of the plain tree (the folder is created).
std::filesystem::path artifact_path(const std::string& name);
// The jyr-transfer program of the plain tree.
std::string jyr_transfer_path();
// Its test build (tests/tools/jyr_transfer_test_build.cpp), which also reads the JYR_TEST_* variables.
std::string jyr_transfer_test_path();

// An X server without a screen of its own, on the display it chose (-displayfd).
class Xvfb {
 public:
  static Expected<std::unique_ptr<Xvfb>> start(int width = 1400, int height = 1000);
  const std::string& display() const { return display_; }

 private:
  Xvfb(ChildProcess p, std::string d) : proc_(std::move(p)), display_(std::move(d)) {}
  ChildProcess proc_;
  std::string display_;
};

// WebKitWebDriver on a free port of 127.0.0.1 with the given environment (which the programs it
// starts inherit). With a `target` (host:port of a program's WEBKIT_INSPECTOR_SERVER) it drives
// that running program instead of starting one.
class WebDriverServer {
 public:
  static Expected<std::unique_ptr<WebDriverServer>> start(std::map<std::string, std::string> env,
                                                          const std::string& log_file = "",
                                                          const std::string& target = "");
  const std::string& url() const { return url_; }

 private:
  WebDriverServer(ChildProcess p, std::string u) : proc_(std::move(p)), url_(std::move(u)) {}
  ChildProcess proc_;
  std::string url_;
};

// One WebDriver session: the program it started and the window it drives.
class WebDriverSession {
 public:
  // Starts `binary args...` under the driver (webkitgtk:browserOptions) and attaches to its window.
  static Expected<std::unique_ptr<WebDriverSession>> open(const WebDriverServer& server, const std::string& binary,
                                                          const std::vector<std::string>& args);
  // Attaches to the program that a server with a target drives.
  static Expected<std::unique_ptr<WebDriverSession>> attach(const WebDriverServer& server);
  ~WebDriverSession();  // ends the session, which closes the program
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  // One WebDriver command (path below /session/{id}, e.g. "/title"); the reply's "value".
  Expected<Json> call(const std::string& method, const std::string& path, const Json& body = nullptr);

  Expected<std::string> title();
  // The element id of the first element that matches a CSS selector.
  Expected<std::string> find(const std::string& css);
  Expected<std::string> text(const std::string& element_id);
  Expected<void> click(const std::string& element_id);
  // Runs a function body in the page (`arguments` holds args); its return value.
  Expected<Json> execute(const std::string& script, Json args = Json::array());
  // The same for a body that calls its last argument with the result (for promises).
  Expected<Json> execute_async(const std::string& script, Json args = Json::array());
  // Polls until the body returns something truthy; that value.
  Expected<Json> wait_until(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Polls until the element of that selector exists and its text contains `needle`; the text.
  Expected<std::string> wait_text(const std::string& css, const std::string& needle,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  Expected<void> set_window_size(int width, int height);
  Expected<std::vector<std::uint8_t>> screenshot_png();
  Expected<void> save_screenshot(const std::filesystem::path& png);
  // The answer the program's next file dialog gets (nothing = the user cancels).
  Expected<void> queue_dialog_answer(std::optional<std::string> path);

  const std::string& id() const { return id_; }

 private:
  WebDriverSession(std::string base, std::string id) : base_(std::move(base)), id_(std::move(id)) {}
  static Expected<std::unique_ptr<WebDriverSession>> create(const WebDriverServer& server, const Json& caps);
  std::string base_;
  std::string id_;
};

// Xvfb, the driver and jyr-transfer --automation under it, with a temporary home.
class DrivenApp {
 public:
  struct Options {
    std::string binary = jyr_transfer_path();
    std::vector<std::string> args = {"--automation"};
    // More environment for the driver and the program (e.g. DBUS_SESSION_BUS_ADDRESS, JYR_LOG).
    std::map<std::string, std::string> env;
    // The test starts the program itself, with an inspector address, and the driver attaches to
    // it: the window keeps the size the program gave it (a driver that starts the program sets
    // its own default size).
    bool attach = false;
  };
  static Expected<std::unique_ptr<DrivenApp>> start(Options options);
  static Expected<std::unique_ptr<DrivenApp>> start() { return start(Options{}); }

  WebDriverSession& session() { return *session_; }
  // The program's data folder (XDG_DATA_HOME/app.jyr.transfer) and the temporary home.
  std::filesystem::path data_dir() const;
  const std::filesystem::path& home() const { return home_.path(); }
  const std::string& display() const { return xvfb_->display(); }
  // What the driver and the program wrote to their standard streams.
  std::string program_output() const;

 private:
  DrivenApp() = default;
  TempDir home_{"jyr-e2e"};
  std::unique_ptr<Xvfb> xvfb_;
  std::optional<ChildProcess> program_;
  std::unique_ptr<WebDriverServer> driver_;
  std::unique_ptr<WebDriverSession> session_;
};

}  // namespace jyr_test
