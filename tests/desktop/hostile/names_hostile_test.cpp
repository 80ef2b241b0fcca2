// Listings that carry names no folder can hold ('/', NUL, CR or LF in them, empty, "." or ".."):
// each is left out and said once in the log, at the level of the folder expansion's separator
// warning, and nothing of it reaches the entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/byte_io.hpp"
#include "core/fs/ftp/ftp_fs.hpp"
#include "tests/support/hostile_ftp.hpp"
#include "tests/support/hostile_http.hpp"
#include "tests/desktop/hostile/log_lines.hpp"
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
  jyr_core::log::ScopedCapture logs;
  auto entries = fs->list("/data");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "SFTP: skipping "), kUnsafe.size());
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "evil\\r\\nname"), 1u);
  // The "." and ".." every server lists are no news.
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "skipping . "), 0u);
}

// An MLSD listing with the same names, and one whose CR LF cut it in two: the tail on its own
// line ("name") is no entry of its own.
TEST(UnsafeNames, FtpLeavesEachOutWithOneWarningAndNoPhantomEntry) {
  using namespace std::chrono_literals;
  jyr_test::HostileFtp server;
  server.set_listing("MLSD", "/data",
                     {"type=file;size=4; ok.txt", "type=file;size=1; a/b", "type=file;size=1; ",
                      "type=file;size=1; nul" + std::string(1, '\0') + "in", "type=dir; ..", "type=file;size=5; evil",
                      "name"});
  auto fs = jyr_core::fs::ftp::connect(jyr_core::Protocol::Ftp, "127.0.0.1", server.port(), "u", "p", true,
                                       std::nullopt, std::nullopt, 5s);
  ASSERT_TRUE(fs) << fs.error().display();
  jyr_core::log::ScopedCapture logs;
  auto entries = (*fs)->list("/data");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ok.txt", "evil"}));
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "FTP: skipping "), 3u);
}

// S3 keys whose last part is no name a folder can hold, and one longer than any service allows.
TEST(UnsafeNames, S3LeavesEachOutWithOneWarning) {
  jyr_test::HostileS3 s3;
  s3.add_file("data/ok.txt", "fine");
  s3.add_file("data/..", "x");
  s3.add_file("data/line\nend", "x");
  s3.add_file("data/" + std::string(2000, 'k'), "x");
  jyr_core::log::ScopedCapture logs;
  auto entries = s3.fs()->list("/b/data");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"ok.txt"}));
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "S3: skipping "), 3u);
  EXPECT_EQ(hostile_test::count_lines(logs, Level::Warn, "a name of 2000 bytes"), 1u);
}

// A Latin-1 name over FTP: listed readably, and every command on it carries the server's bytes.
TEST(Latin1Names, FtpCommandsCarryTheServersBytes) {
  using namespace std::chrono_literals;
  jyr_test::HostileFtp server;
  server.set_listing("MLSD", "/data", {"type=file;size=5; caf\xe9.txt", "type=file;size=4; ok.txt"});
  server.add_file("/data/caf\xe9.txt", "latin");
  auto fs = jyr_core::fs::ftp::connect(jyr_core::Protocol::Ftp, "127.0.0.1", server.port(), "u", "p", true,
                                       std::nullopt, std::nullopt, 5s);
  ASSERT_TRUE(fs) << fs.error().display();
  auto entries = (*fs)->list("/data");
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(names_of(*entries), (std::vector<std::string>{"caf\\xE9.txt", "ok.txt"}));
  EXPECT_EQ((*entries)[0].path, "/data/caf\\xE9.txt");
  auto st = (*fs)->stat("/data/caf\\xE9.txt");
  ASSERT_TRUE(st && *st);
  EXPECT_EQ((*st)->size, 5u);
  jyr_core::fs::BytesWriter sink;
  auto got = (*fs)->download("/data/caf\\xE9.txt", 0, sink, jyr_core::runtime::CancelToken());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(std::string(sink.bytes().begin(), sink.bytes().end()), "latin");
  ASSERT_TRUE((*fs)->remove_file("/data/caf\\xE9.txt"));
  EXPECT_THAT(server.commands(), ::testing::Contains("RETR /data/caf\xe9.txt"));
  EXPECT_THAT(server.commands(), ::testing::Contains("DELE /data/caf\xe9.txt"));
}

}  // namespace
