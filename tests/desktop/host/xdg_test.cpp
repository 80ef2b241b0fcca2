/*
 * Checks where the program puts its data, logs, configuration and cache, by setting the
 * environment variables for the length of a test and calling app_folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/platform/xdg.hpp"
#include "tests/support/env_var.hpp"

namespace {

using jyr_transfer_lib::platform::xdg::Folder;
using jyr_transfer_lib::platform::xdg::app_folder;


// A relative or empty variable counts as unset, so "relative/data" gives the default below HOME.
// Logs have no variable of their own and lie in the data folder.
TEST(Xdg, EachFolderFollowsItsVariableOrTheDefaultUnderHome) {
  jyr_test::EnvVar home("HOME", "/home/u");
  struct Case {
    Folder folder;
    const char* variable;
    std::optional<std::string> value;
    const char* expected;
  };
  const Case cases[] = {
      {Folder::Data, "XDG_DATA_HOME", "/x/data", "/x/data/app.jyr.transfer"},
      {Folder::Data, "XDG_DATA_HOME", std::nullopt, "/home/u/.local/share/app.jyr.transfer"},
      {Folder::Data, "XDG_DATA_HOME", "relative/data", "/home/u/.local/share/app.jyr.transfer"},
      {Folder::Data, "XDG_DATA_HOME", "", "/home/u/.local/share/app.jyr.transfer"},
      {Folder::Logs, "XDG_DATA_HOME", "/x/data", "/x/data/app.jyr.transfer/logs"},
      {Folder::Config, "XDG_CONFIG_HOME", "/x/config", "/x/config/app.jyr.transfer"},
      {Folder::Config, "XDG_CONFIG_HOME", std::nullopt, "/home/u/.config/app.jyr.transfer"},
      {Folder::Cache, "XDG_CACHE_HOME", "/x/cache", "/x/cache/app.jyr.transfer"},
      {Folder::Cache, "XDG_CACHE_HOME", std::nullopt, "/home/u/.cache/app.jyr.transfer"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so that each case has its own setting of the variable.
    jyr_test::EnvVar v(c.variable, c.value);
    auto dir = app_folder(c.folder);
    ASSERT_TRUE(dir) << c.variable;
    EXPECT_EQ(dir->string(), c.expected) << c.variable << "=" << c.value.value_or("(unset)");
  }
}

// Both must be missing: with HOME gone, an absolute XDG_DATA_HOME would still name a folder. The
// result is an error with a reason instead of a path relative to the working directory.
TEST(Xdg, WithoutHomeOrVariableThereIsNoFolder) {
  jyr_test::EnvVar home("HOME", std::nullopt);
  jyr_test::EnvVar data("XDG_DATA_HOME", std::nullopt);
  auto dir = app_folder(Folder::Data);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "not found: no home folder (HOME is not set)");
}

}  // namespace
