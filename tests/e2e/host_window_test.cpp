// The desktop host's traffic with its pages, through jyr-host-fixture (tests/tools) under Xvfb and
// WebKitWebDriver: replies and rejections, events and byte channels from other threads, a second
// window, held-back close requests, automation dialogs, an asynchronous scheme and the page's
// content security policy.
#include <gtest/gtest.h>

#include "tests/support/webdriver.hpp"

namespace {

using jyr_test::DrivenApp;
using jyr_test::Json;

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    DrivenApp::Options o;
    o.binary = std::string(JYR_BINARY_DIR) + "/bin/jyr-host-fixture";
    auto a = DrivenApp::start(o);
    ASSERT_TRUE(a) << a.error();
    app = std::move(*a);
    auto ready = s().wait_text("#info", "0.3.7");
    ASSERT_TRUE(ready) << ready.error() << "\n" << app->program_output();
  }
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
