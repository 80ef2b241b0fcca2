// The real program under Xvfb, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/notification_service.hpp"
#include "tests/support/page_steps.hpp"
#include "tests/support/webdriver.hpp"

namespace {

using jyr_test::DrivenApp;

TEST(Window, PageCallsAppInfoAndShowsItsAnswer) {
  auto app = DrivenApp::start();
  ASSERT_TRUE(app) << app.error();
  auto& s = (*app)->session();
  auto title = s.title();
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "JYR Transfer");
  // The page calls app_info through the window's bridge and gets the program's answer.
  auto info = s.execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.jyr.postMessage({cmd: 'app_info', args: '{}'}).then(done, (e) => done(String(e)));");
  ASSERT_TRUE(info) << info.error() << "\n" << (*app)->program_output();
  auto reply = jyr_test::Json::parse(info->get<std::string>());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["value"]["version"], "0.3.7");
  EXPECT_EQ(reply["value"]["platform"], "linux");
  EXPECT_EQ(reply["value"]["data_dir"], (*app)->data_dir().string());
  // A key given twice is refused with the dispatcher's own text, not folded into one.
  auto twice = s.execute_async(
      "const done = arguments[0];"
      "window.webkit.messageHandlers.jyr.postMessage({cmd: 'delete_profile', args: '{\"id\":\"a\",\"id\":\"b\"}'})"
      ".then(done, (e) => done(String(e)));");
  ASSERT_TRUE(twice) << twice.error();
  auto refused = jyr_test::Json::parse(twice->get<std::string>());
  EXPECT_EQ(refused["ok"], false);
  EXPECT_NE(refused["error"].dump().find("duplicate"), std::string::npos) << refused;
  // The page itself asks app_info and shows the answer (the settings dialog's information line).
  ASSERT_TRUE(s.set_window_size(1280, 820));
  // The bridge answers before the page has drawn its toolbar.
  auto drawn = s.wait_until("return document.querySelector(\"button[aria-label='Settings']\") !== null;");
  ASSERT_TRUE(drawn) << drawn.error() << "\n" << (*app)->program_output();
  auto gear = s.find("button[aria-label='Settings']");
  ASSERT_TRUE(gear) << gear.error() << "\n" << (*app)->program_output();
  ASSERT_TRUE(s.click(*gear));
  auto line = s.wait_text("[data-info-line]", "JYR Transfer 0.3.7");
  ASSERT_TRUE(line) << line.error() << "\n" << (*app)->program_output();
  EXPECT_NE(line->find("linux"), std::string::npos) << *line;
  EXPECT_NE(line->find((*app)->data_dir().string()), std::string::npos) << *line;
  ASSERT_TRUE(s.execute("document.querySelector('[data-info-line]').scrollIntoView(); return true;"));
  auto png = jyr_test::artifact_path("window_boot.png");
  auto saved = s.save_screenshot(png);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

}  // namespace

namespace {

TEST(Window, WithoutADisplayTheProgramSaysSoInOneLineAndExits) {
  jyr_test::TempDir home("jyr-nodisplay");
  auto out = home / "out.txt";
  auto p = jyr_test::ChildProcess::start(
      {jyr_test::jyr_transfer_path()},
      {.env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_DATA_HOME", home.path().string()}},
       .output_file = out.string()});
  ASSERT_TRUE(p) << p.error();
  auto status = p->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  std::string text = jyr_test::read_file(out);
  EXPECT_EQ(text, "jyr-transfer needs a graphical display, and neither DISPLAY nor WAYLAND_DISPLAY is set\n");
  // Nothing was started: no database was made.
  EXPECT_FALSE(std::filesystem::exists(home / "app.jyr.transfer"));
}

}  // namespace

namespace {

TEST(Window, ClosingTheMainWindowEndsTheProgram) {
  auto app = DrivenApp::start();
  ASSERT_TRUE(app) << app.error();
  auto& s = (*app)->session();
  ASSERT_TRUE(s.wait_until("return document.readyState === 'complete';"));
  auto left = s.call("DELETE", "/window");
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(*left, jyr_test::Json::array());
  // The program went without a crash report.
  auto out = (*app)->program_output();
  EXPECT_EQ(out.find("Segmentation"), std::string::npos) << out;
  EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
}

}  // namespace

namespace {

// The main window as the program makes it: its title, its first size, and a minimum size that a
// resize cannot go below. The test starts the program itself so that no driver sets a size first.
TEST(Window, TheMainWindowOpensAt1280By820AndKeepsItsMinimumOf900By600) {
  DrivenApp::Options o;
  o.attach = true;
  auto app = DrivenApp::start(o);
  ASSERT_TRUE(app) << app.error();
  auto& s = (*app)->session();
  EXPECT_EQ(s.title(), "JYR Transfer");
  auto rect = s.call("GET", "/window/rect");
  ASSERT_TRUE(rect) << rect.error();
  EXPECT_EQ((*rect)["width"], 1280) << *rect;
  EXPECT_EQ((*rect)["height"], 820) << *rect;
  struct Case {
    int width, height;
    int got_width, got_height;
  };
  const Case cases[] = {
      {600, 400, 900, 600},     // both below the minimum
      {1000, 700, 1000, 700},   // above it: as asked
      {700, 750, 900, 750},     // only the width below
      {1100, 300, 1100, 600},   // only the height below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto set = s.call("POST", "/window/rect", jyr_test::Json{{"width", c.width}, {"height", c.height}});
    ASSERT_TRUE(set) << set.error();
    // The size the window has now, read back from the window, and the page's own view of it.
    auto now = s.call("GET", "/window/rect");
    ASSERT_TRUE(now) << now.error();
    EXPECT_EQ((*now)["width"], c.got_width) << *now;
    EXPECT_EQ((*now)["height"], c.got_height) << *now;
    auto inner = s.wait_until("return window.innerWidth === " + std::to_string(c.got_width) + " ? window.innerHeight : null;");
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(*inner, c.got_height);
  }
}

}  // namespace

namespace {

// A batch of transfers that ends with a failure shows one notice through the desktop's
// notification service: the program on a private session bus with a stand-in daemon.
TEST(Window, AFailedBatchShowsItsCompletionNoticeOnTheDesktop) {
  jyr_test::TempDir dir("jyr-notice");
  auto bus = jyr_test::SessionBus::start(dir / "bus");
  ASSERT_TRUE(bus) << bus.error();
  auto notices = jyr_test::NotificationService::start((*bus)->address());
  ASSERT_TRUE(notices) << notices.error();
  DrivenApp::Options o;
  o.env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  auto app = DrivenApp::start(o);
  ASSERT_TRUE(app) << app.error();
  jyr_test::Page page{(*app)->session()};

  // One attempt per job, and a site where nothing listens: the download fails at once.
  jyr_test::Json settings = page.command("get_settings");
  settings["maxAttempts"] = 1;
  page.command("save_settings", {{"settings", settings}});
  jyr_test::Json saved = page.command(
      "save_profile",
      {{"req",
        {{"profile",
          {{"id", ""}, {"name", "Nowhere"}, {"protocol", "sftp"}, {"host", "127.0.0.1"},
           {"port", jyr_test::free_port()}, {"username", "nobody"}, {"auth", {{"type", "agent"}}}}},
         {"secret", nullptr},
         {"remember", false},
         {"proxy_secret", nullptr},
         {"jump_secret", nullptr}}}});
  ASSERT_TRUE(saved.is_object() && saved.contains("id")) << saved;
  page.command("queue_add",
               {{"items", jyr_test::Json::array({{{"profile_id", saved["id"]},
                                                 {"direction", "download"},
                                                 {"local_path", (dir / "report.pdf").string()},
                                                 {"remote_path", "/report.pdf"},
                                                 {"is_dir", false},
                                                 {"size", 1000}}})}});
  auto got = (*notices)->wait_for(1);
  ASSERT_EQ(got.size(), 1u) << (*app)->program_output();
  EXPECT_EQ(got[0].app_name, "JYR Transfer");
  EXPECT_EQ(got[0].summary, "Some transfers failed");
  EXPECT_EQ(got[0].body, "1 file failed. Open JYR Transfer to retry.");
}

}  // namespace
