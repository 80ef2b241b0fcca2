// Listings that carry names no folder can hold ('/', NUL, CR or LF in them, empty, "." or ".."):
// each is left out and said once in the log, at the level of the folder expansion's separator
// warning, and nothing of it reaches the entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_sftp_server.hpp"

namespace {

using jyr_core::log::Level;

const std::vector<std::string> kUnsafe = {"a/b", "evil\r\nname", "", "line\nend", std::string("nul\0in", 6)};

std::vector<std::string> names_of(const std::vector<jyr_core::fs::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(UnsafeNames, SftpLeavesEachOutWithOneWarning) {
  jyr_test::ScriptedSftpServer server;
  server.add_dir("/data");
  server.add_file("/data/ok.txt", "fine");
  for (const auto& n : kUnsafe) server.add_listing_only("/data", n, 0100644, 1);
  auto fs = server.connect();
  ASSERT_TRUE(fs);
  jyr_test::LogCapture logs;
  auto entries = fs->list("/data");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(logs.count(Level::Warn, "SFTP: skipping "), kUnsafe.size());
  EXPECT_EQ(logs.count(Level::Warn, "evil\\r\\nname"), 1u);
  // The "." and ".." every server lists are no news.
  EXPECT_EQ(logs.count(Level::Warn, "skipping . "), 0u);
}

}  // namespace
