// The real program under Xvfb, driven through WebKitWebDriver.
#include <gtest/gtest.h>

#include <filesystem>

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
  // The page shows the version and platform that app_info answered.
  auto shown = s.wait_until(
      "const t = document.body.innerText; return t.includes('0.3.7') && t.includes('linux') ? t : null;");
  ASSERT_TRUE(shown) << shown.error() << "\n" << (*app)->program_output();
  // The boot facts came before the page's scripts.
  auto boot = s.execute("return window.__JYR_BOOT__;");
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_EQ((*boot)["label"], "main");
  EXPECT_EQ((*boot)["platform"], "linux");
  EXPECT_EQ((*boot)["automation"], true);
  EXPECT_NE(std::find((*boot)["registered"].begin(), (*boot)["registered"].end(), "app_info"),
            (*boot)["registered"].end());
  ASSERT_TRUE(s.set_window_size(1280, 820));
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
