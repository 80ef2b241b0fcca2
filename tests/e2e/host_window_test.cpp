// The desktop host's traffic with its pages, through jyr-host-fixture (tests/tools) under Xvfb and
// WebKitWebDriver: replies and rejections, events and byte channels from other threads, a second
// window, held-back close requests, automation dialogs, an asynchronous scheme and the page's
// content security policy; the opener and notifications against a private session bus and XDG
// folders of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/notification_service.hpp"
#include "tests/support/webdriver.hpp"

namespace {

using jyr_test::DrivenApp;
using jyr_test::Json;

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    DrivenApp::Options o;
    o.binary = std::string(JYR_BINARY_DIR) + "/bin/jyr-host-fixture";
    more_options(o);
    if (HasFatalFailure()) return;
    auto a = DrivenApp::start(o);
    ASSERT_TRUE(a) << a.error();
    app = std::move(*a);
    auto ready = s().wait_text("#info", "0.3.7");
    ASSERT_TRUE(ready) << ready.error() << "\n" << app->program_output();
  }
  // What a fixture adds to the program's options.
  virtual void more_options(DrivenApp::Options& o) { (void)o; }
  jyr_test::WebDriverSession& s() { return app->session(); }

  // Runs jyr.invoke(cmd, args) in the page; {ok, value} or {ok:false, error}.
  Json invoke(const std::string& cmd, Json args = Json::object()) {
    auto v = s().execute_async("const done = arguments[arguments.length - 1];"
                               "window.jyr.invoke(arguments[0], arguments[1])"
                               ".then((value) => done({ok: true, value}), (error) => done({ok: false, error}));",
                               Json::array({cmd, args}));
    EXPECT_TRUE(v) << v.error();
    return v ? *v : Json();
  }
  jyr_test::Expected<std::string> wait_event(const std::string& needle) { return s().wait_text("#events", needle); }
  // Pings every window until the one labelled `label` answers (its page may still be loading).
  jyr_test::Expected<jyr_test::Json> wait_pong(const std::string& label) {
    return s().wait_until("window.jyr.emit('ping', null); return document.getElementById('events').textContent"
                          ".includes('pong {\"label\":\"" + label + "\"}');");
  }

  std::unique_ptr<DrivenApp> app;
};

TEST_F(HostWindow, RepliesResolveAndCommandErrorsRejectWithTheirObject) {
  EXPECT_EQ(invoke("slow"), (Json{{"ok", true}, {"value", "late"}}));
  Json failed = invoke("fail");
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["code"], "INVALID_INPUT");
  EXPECT_EQ(failed["error"]["message"], "invalid input: host is required");
  EXPECT_EQ(invoke("no_such_command")["error"], "Command no_such_command not found");
}

TEST_F(HostWindow, EventsAndChannelChunksFromAnotherThreadArriveInOrder) {
  invoke("emit", Json{{"event", "engine"}, {"payload", {{"n", 1}}}});
  EXPECT_TRUE(wait_event(R"(engine {"n":1})"));
  Json chunks = Json::array();
  std::string all;
  for (char c = 'a'; c <= 'z'; ++c) {
    chunks.push_back(std::string(3, c));
    all += std::string(3, c);
  }
  invoke("channel", Json{{"id", 5}, {"chunks", chunks}});
  auto ended = s().wait_until("return document.getElementById('channel').dataset.ended;");
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(*ended, "5");
  EXPECT_EQ(*s().execute("return document.getElementById('channel').textContent;"), all);
}

TEST_F(HostWindow, ASecondWindowLoadsThePageAndPagesTalkAcrossWindows) {
  EXPECT_EQ(invoke("open_window", Json{{"label", "editor"}})["ok"], true);
  // The main page pings every window; the editor's page answers with its own label.
  auto pong = wait_pong("editor");
  EXPECT_TRUE(pong) << pong.error();
  Json again = invoke("open_window", Json{{"label", "editor"}});
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(again["error"], "invalid input: a window labelled editor is open");
}

TEST_F(HostWindow, ACloseRequestCanBeHeldBackAndTheDestroyedHookRuns) {
  ASSERT_EQ(invoke("open_window", Json{{"label", "editor"}})["ok"], true);
  ASSERT_TRUE(wait_pong("editor"));
  ASSERT_TRUE(s().execute("document.getElementById('events').textContent = ''; return true;"));
  invoke("hold_close", Json{{"hold", true}});
  EXPECT_EQ(invoke("close_window", Json{{"label", "editor"}})["value"], true);
  ASSERT_TRUE(wait_event(R"(close-requested {"label":"editor"})"));
  // Held back: the editor still answers pings.
  EXPECT_TRUE(wait_pong("editor"));
  EXPECT_EQ(*s().execute("return document.getElementById('events').textContent.includes('window-destroyed');"),
            false);
  invoke("hold_close", Json{{"hold", false}});
  invoke("close_window", Json{{"label", "editor"}});
  EXPECT_TRUE(wait_event(R"(window-destroyed {"label":"editor"})"));
}

TEST_F(HostWindow, InAutomationDialogsTakeTheTestsAnswerOrAreCancelled) {
  ASSERT_TRUE(s().queue_dialog_answer("/tmp/picked.txt"));
  EXPECT_EQ(invoke("open_dialog")["value"], "/tmp/picked.txt");
  EXPECT_EQ(invoke("open_dialog")["value"], nullptr);  // nothing queued: the user cancelled
}

TEST_F(HostWindow, AFurtherSchemeAnswersLaterFromAnotherThread) {
  auto size = s().execute_async(
      "const done = arguments[0]; const img = new Image();"
      "img.onload = () => done([img.naturalWidth, img.naturalHeight]); img.onerror = () => done('error');"
      "img.src = 'jyrmedia://x/dot.png';");
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, Json::array({2, 3}));
}

TEST_F(HostWindow, InlineScriptsAndOtherPagesAreKeptOut) {
  // The content security policy allows scripts only from the program.
  EXPECT_EQ(*s().execute("return window.inlineRan === undefined;"), true);
  // Another address does not load in the window (the driver waits for a load that never comes).
  ASSERT_TRUE(s().call("POST", "/timeouts", Json{{"pageLoad", 2000}}));
  (void)s().call("POST", "/url", Json{{"url", "data:text/html,<p>elsewhere</p>"}});
  auto href = s().execute("return location.href;");
  ASSERT_TRUE(href) << href.error();
  EXPECT_EQ(href->get<std::string>().rfind("jyr://app/", 0), 0u) << *href;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

// The program on a private session bus with a stand-in notification daemon, and with XDG folders
// in which a test application is the default for the scheme "jyrtest" and for plain text: it
// appends each address it is given to a file.
class HostFacilities : public HostWindow {
 protected:
  void more_options(DrivenApp::Options& o) override {
    auto bus = jyr_test::SessionBus::start(dir / "bus");
    ASSERT_TRUE(bus) << bus.error();
    session_bus = std::move(*bus);
    auto service = jyr_test::NotificationService::start(session_bus->address());
    ASSERT_TRUE(service) << service.error();
    notices = std::move(*service);

    fs::path handler = dir / "open-handler";
    jyr_test::write_file(handler, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    ::chmod(handler.c_str(), 0755);
    jyr_test::write_file(dir / "share" / "applications" / "jyr-test-opener.desktop",
                         "[Desktop Entry]\nType=Application\nName=JYR test opener\nExec=" + handler.string() +
                             " %u\nMimeType=x-scheme-handler/jyrtest;text/plain;\nNoDisplay=true\n");
    jyr_test::write_file(dir / "config" / "mimeapps.list",
                         "[Default Applications]\nx-scheme-handler/jyrtest=jyr-test-opener.desktop\n"
                         "text/plain=jyr-test-opener.desktop\n\n[Added Associations]\n"
                         "x-scheme-handler/jyrtest=jyr-test-opener.desktop;\ntext/plain=jyr-test-opener.desktop;\n");
    o.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus->address();
    o.env["XDG_DATA_HOME"] = (dir / "share").string();
    o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
    o.env["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  }
  // The lines the test application was given, once there are `count` of them (or the wait ran out).
  std::vector<std::string> opened_lines(std::size_t count) {
    std::vector<std::string> lines;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      lines.clear();
      std::ifstream f(opened);
      for (std::string l; std::getline(f, l);) lines.push_back(l);
      if (lines.size() >= count || std::chrono::steady_clock::now() >= end) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  jyr_test::TempDir dir{"jyr-facilities"};
  fs::path opened = dir / "opened.txt";
  std::unique_ptr<jyr_test::SessionBus> session_bus;
  std::unique_ptr<jyr_test::NotificationService> notices;
};

TEST_F(HostFacilities, TheOpenerHandsFilesAndAddressesToTheDefaultApplication) {
  fs::path notes = dir / "my notes.txt";
  jyr_test::write_file(notes, "hello");
  struct Case {
    std::string given;
    std::string received;
  };
  // A path goes out as a file address (escaped), which the launch hands to the application as
  // the local file's path again; an address of a scheme goes as it is.
  const std::string file_uri = "file://" + (dir / "my%20notes.txt").string();
  const Case cases[] = {
      {"jyrtest://files.example/a%20b?x=1#top", "jyrtest://files.example/a%20b?x=1#top"},
      {notes.string(), notes.string()},
      {file_uri, notes.string()},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(invoke("open_url", Json{{"url", c.given}}), (Json{{"ok", true}, {"value", nullptr}}));
    auto lines = opened_lines(++n);
    ASSERT_EQ(lines.size(), n) << app->program_output();
    EXPECT_EQ(lines.back(), c.received);
  }
}

TEST_F(HostFacilities, AnAddressNoApplicationOpensIsAFailureThatSaysSo) {
  Json r = invoke("open_url", Json{{"url", "jyrnothing://x/y"}});
  EXPECT_EQ(r["ok"], false) << r;
  EXPECT_EQ(r["error"].get<std::string>().rfind("invalid input: cannot open jyrnothing://x/y: ", 0), 0u) << r;
  EXPECT_FALSE(fs::exists(opened));  // nothing was launched
}

TEST_F(HostFacilities, ALinkToAnotherAddressGoesToTheOpenerOnlyWhenThePersonClicksIt) {
  // A script that navigates away opens nothing, and the window stays on the program's page.
  ASSERT_TRUE(s().execute("location.href = 'jyrtest://by-script/'; return true;"));
  ASSERT_TRUE(s().execute("const a = document.createElement('a'); a.id = 'out'; a.textContent = 'out';"
                          "a.href = 'jyrtest://by-click/page'; document.body.prepend(a); return true;"));
  auto link = s().find("#out");
  ASSERT_TRUE(link) << link.error();
  ASSERT_TRUE(s().click(*link));
  auto lines = opened_lines(1);
  ASSERT_EQ(lines.size(), 1u) << app->program_output();
  EXPECT_EQ(lines[0], "jyrtest://by-click/page");
  auto href = s().execute("return location.href;");
  ASSERT_TRUE(href) << href.error();
  EXPECT_EQ(href->get<std::string>().rfind("jyr://app/", 0), 0u) << *href;
  EXPECT_EQ(opened_lines(1).size(), 1u);  // the script's address never came
}

TEST_F(HostFacilities, ANotificationReachesTheDesktopsNotificationService) {
  EXPECT_EQ(invoke("notify", Json{{"title", "Transfers finished"}, {"body", "3 files, 1.5 KB"}})["ok"], true);
  EXPECT_EQ(invoke("notify", Json{{"title", "Some transfers failed"}, {"body", "1 file failed. Open JYR Transfer to retry."}})["ok"], true);
  auto got = notices->wait_for(2);
  ASSERT_EQ(got.size(), 2u) << app->program_output();
  EXPECT_EQ(got[0].summary, "Transfers finished");
  EXPECT_EQ(got[0].body, "3 files, 1.5 KB");
  EXPECT_EQ(got[0].app_name, "JYR Transfer");
  EXPECT_EQ(got[1].summary, "Some transfers failed");
  EXPECT_EQ(got[1].body, "1 file failed. Open JYR Transfer to retry.");
}

// The notification went out from the window's thread, which waited for the service's answer: a
// service that hangs held the window up for the length of the bus's time-out (25 s).
TEST_F(HostFacilities, ANotificationServiceThatNeverAnswersDoesNotHoldTheWindowUp) {
  notices->set_hanging(true);
  // The reply reaches the page through the window's thread, after the notification was handed on.
  auto took = s().execute_async(
      "const done = arguments[arguments.length - 1]; const t0 = performance.now();"
      "window.jyr.invoke('notify', {title: 'Transfers finished', body: '1 file'})"
      ".then(() => done(performance.now() - t0), (e) => done(String(e)));");
  ASSERT_TRUE(took) << took.error();
  ASSERT_TRUE(took->is_number()) << *took;
  ASSERT_EQ(notices->wait_for(1).size(), 1u) << app->program_output();
  // A page answered in milliseconds; a window that waited for the service, in 25 s.
  EXPECT_LT(took->get<double>(), 10000.0);
  EXPECT_TRUE(s().execute("return 1 + 1;"));
}

}  // namespace
