// The transfer queue against servers that send what no well-kept server sends: one odd entry of a
// listing never stops the queue, and the good files of the same folder still transfer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/engine/engine.hpp"
#include "core/fs/ftp/ftp_fs.hpp"
#include "core/fs/byte_names.hpp"
#include "core/fs/local.hpp"
#include "core/text.hpp"
#include "core/records/profile.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "desktop/commands/queue.hpp"
#include "tests/desktop/hostile/hostile_queue.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/hostile_ftp.hpp"
#include "tests/support/file_io.hpp"
#include "tests/support/hostile_http.hpp"
#include "tests/support/local_sites.hpp"
#include "tests/support/scripted_sftp_server.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace hostile_test;
using jyr_core::Json;
namespace engine = jyr_core::engine;
namespace commands = jyr_transfer_lib::commands;

// The parameter picks the backend that is scripted: 0 is SFTP, 1 is FTP, 2 is S3. The three
// servers are built for every case, but only the picked one is filled and handed to start(). One
// folder download then goes through the queue, which turns it into a job for each file, and the
// test reads the outcome back with listed() and job_of().
class HugeSize : public HostileQueue, public ::testing::WithParamInterface<int> {
 protected:
  jyr_test::ScriptedSftpServer sftp_;
  jyr_test::HostileFtp ftp_;
  jyr_test::HostileS3 s3_;
};

// A folder holding ok.txt beside huge.bin, which the listing gives 2^63 bytes (one more than the
// largest signed 64-bit number), over SFTP, FTP and S3.
TEST_P(HugeSize, ASizeOf2To63FailsItsOwnFileAndNothingElse) {
  // Unsigned on purpose: 2^63 is 9223372036854775808, while a signed 64-bit number ends at
  // 9223372036854775807, so any signed step on the way would change it.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  std::string folder;
  std::shared_ptr<jyr_core::fs::FileSystem> fs;
  switch (GetParam()) {
    case 0:
      sftp_.add_dir("/data");
      sftp_.add_file("/data/ok.txt", "fine");
      sftp_.add_file("/data/huge.bin", "tiny");
      // The content stays the 4 bytes of "tiny"; only the listing lies about the size.
      sftp_.set_listed_size("/data/huge.bin", huge);
      fs = sftp_.connect();
      folder = "/data";
      break;
    case 1:
      // The listing is written out by hand here, so it has to agree with the two files added
      // below. huge.bin stands first, which puts the odd entry ahead of the good one.
      ftp_.set_listing("MLSD", "/data", {"type=file;size=9223372036854775808; huge.bin", "type=file;size=4; ok.txt"});
      ftp_.add_file("/data/huge.bin", "tiny");
      ftp_.add_file("/data/ok.txt", "fine");
      fs = *jyr_core::fs::ftp::connect(jyr_core::Protocol::Ftp, "127.0.0.1", ftp_.port(), "u", "p", true,
                                       std::nullopt, std::nullopt, 5s);
      folder = "/data";
      break;
    default:
      s3_.add_file("data/ok.txt", "fine");
      s3_.add_file("data/huge.bin", "tiny");
      s3_.set_listed_size("data/huge.bin", "9223372036854775808");
      fs = s3_.fs();
      folder = "/b/data";
      break;
  }
  ASSERT_TRUE(fs);
  // maxAttempts stays at its default of 1, so the first failure of huge.bin is final and the wait
  // below needs no retries.
  start(fs);
  const auto local = dir_.path() / "down";
  auto added = commands::queue_add(*state_, Json::array({download(folder, local, true)}));
  ASSERT_TRUE(added) << added.error().display();

  // Both files are waited for together, since neither is promised to end first. The state is
  // compared by the last part of the remote path, so the same check fits the S3 paths too.
  ASSERT_TRUE(eventually([&] { return ended("ok.txt", "completed") && ended("huge.bin", "failed"); }))
      << listed().dump();
  EXPECT_EQ(read_all(local / "ok.txt"), "fine");
  auto bad = job_of("huge.bin");
  ASSERT_TRUE(bad);
  // The listed size must come back from the queue unchanged, not negative, clamped or replaced by
  // the 4 bytes that arrived.
  EXPECT_EQ((*bad)["bytes_total"].get<std::uint64_t>(), huge);
  EXPECT_EQ((*bad)["error_code"], "TRANSFER_INTEGRITY");
  EXPECT_EQ((*bad)["error"], "integrity check failed: size mismatch: expected 9223372036854775808 bytes, destination has 4");

  // The queue keeps working across a restart, and the folder goes with its children.
  state_->engine->shutdown();
  // The old engine's workers must have ended before the engine is replaced, because running jobs
  // use the state. The new engine is built on the same store, so what it lists is what was kept
  // there.
  ASSERT_TRUE(state_->engine->wait_workers_ended(std::chrono::seconds(30)));
  state_->engine = engine::Engine::create(connector_, state_->store, std::make_shared<jyr_core::fs::local::LocalFs>());
  ASSERT_TRUE(state_->engine->start());
  auto all = listed();
  // Three jobs: the folder, ok.txt and huge.bin. The history below holds one record fewer.
  ASSERT_EQ(all.size(), 3u);
  auto history = commands::history_list(*state_, std::nullopt, 100, 0);
  ASSERT_TRUE(history) << history.error().display();
  EXPECT_EQ(history->size(), 2u);
  for (const auto& j : all) {
    // Only the folder's job is removed by its id; the empty list afterwards shows that the two
    // file jobs went with it. The loop runs over the copy taken above, so removing does not
    // disturb it.
    if (j["is_dir"] == true) ASSERT_TRUE(commands::queue_remove(*state_, j["id"].get<std::string>()));
  }
  EXPECT_EQ(listed().size(), 0u);
}

// The names must follow the order of the switch in the test, and differ from each other, as
// GoogleTest requires of a suite's parameter names.
INSTANTIATE_TEST_SUITE_P(Backends, HugeSize, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "Sftp" : info.param == 1 ? "Ftp" : "S3");
});

// A server that lists 19 bytes and then sends a body without end, over S3, WebDAV and SFTP: the
// download stops at the 19 bytes, fails once (no retry) and leaves no more on the disk.
class EndlessBody : public HostileQueue, public ::testing::WithParamInterface<int> {
 protected:
  jyr_test::HostileS3 s3_;
  jyr_test::HostileDav dav_;
  jyr_test::ScriptedSftpServer sftp_;
};

// The parameter order differs from HugeSize: 0 is S3, 1 is WebDAV, 2 is SFTP. The job must fail by
// itself as soon as the body passes the listed size; otherwise the transfer would have no end and
// the wait would run out.
TEST_P(EndlessBody, ADownloadNeverWritesPastTheSizeTheServerGave) {
  const std::string content = "nineteen bytes long";
  ASSERT_EQ(content.size(), 19u);
  // The WebDAV and SFTP servers offer the same calls, so one generic lambda fills either. S3 is
  // filled apart because it takes keys without a leading slash.
  auto endless_in_data = [&](auto& server) {
    server.add_dir("/data");
    server.add_file("/data/endless.bin", content);
    server.set_endless("/data/endless.bin");
  };
  std::string path;
  std::shared_ptr<jyr_core::fs::FileSystem> fs;
  switch (GetParam()) {
    case 0:
      s3_.add_file("data/endless.bin", content);
      s3_.set_endless("data/endless.bin");
      fs = s3_.fs();
      path = "/b/data/endless.bin";
      break;
    case 1:
      endless_in_data(dav_);
      fs = dav_.fs();
      path = "/data/endless.bin";
      break;
    default:
      endless_in_data(sftp_);
      fs = sftp_.connect();
      path = "/data/endless.bin";
      break;
  }
  // Five attempts are allowed so that the count of 1 checked below proves the failure is not
  // retried; with the default of 1 it would prove nothing.
  start(fs, 5);
  std::filesystem::create_directories(dir_.path() / "down");
  const auto local = dir_.path() / "down" / "endless.bin";
  ASSERT_TRUE(commands::queue_add(*state_, Json::array({download(path, local, false)})));
  ASSERT_TRUE(eventually([&] { return ended("endless.bin", "failed"); })) << listed().dump();
  auto job = job_of("endless.bin");
  EXPECT_EQ((*job)["error_code"], "PROTOCOL_ERROR");
  EXPECT_EQ((*job)["error"], "protocol error: the server sent more than the 19 bytes of " + path);
  EXPECT_EQ((*job)["attempts"], 1);
  // Every file in the folder is summed, not just endless.bin, since the bytes may be left in a
  // partial file under another name. No file at all passes too.
  std::uintmax_t on_disk = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "down")) on_disk += e.file_size();
  EXPECT_LE(on_disk, 19u);
}

INSTANTIATE_TEST_SUITE_P(Servers, EndlessBody, ::testing::Values(0, 1, 2), [](const auto& info) {
  return std::string(info.param == 0 ? "S3" : info.param == 1 ? "WebDav" : "Sftp");
});

// Names of 248 to 255 bytes: the partial file's suffix would pass the 255 bytes a name may have.
TEST_F(HostileQueue, ANameOf255BytesDownloadsThroughAShortenedPartialFile) {
  jyr_test::ScriptedSftpServer sftp;
  sftp.add_dir("/data");
  // 251 bytes and ".txt" make 255, and the other name has 255 without an extension. The suffix
  // ".jyrpart" takes 8 bytes, so it fits unshortened only after names of up to 247.
  const std::string long_a(251, 'a');
  const std::string long_b(255, 'b');
  sftp.add_file("/data/" + long_a + ".txt", "first");
  sftp.add_file("/data/" + long_b, "second");
  start(sftp.connect());
  const auto local = dir_.path() / "down";
  ASSERT_TRUE(commands::queue_add(*state_, Json::array({download("/data", local, true)})));
  ASSERT_TRUE(eventually([&] { return ended(long_a + ".txt", "completed") && ended(long_b, "completed"); }))
      << listed().dump();
  EXPECT_EQ(read_all(local / (long_a + ".txt")), "first");
  EXPECT_EQ(read_all(local / long_b), "second");
  // Exactly the two finished files: no partial file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(local), std::filesystem::directory_iterator()), 2);
}

// A resumed S3 download from a server that ignores Range: the file is asked for again from its
// first byte, once, instead of the job giving up.
TEST_F(HostileQueue, AResumeTheServerIgnoresStartsTheFileAgainFromZeroOnce) {
  jyr_test::HostileS3 s3;
  std::string content(300'000, 'c');
  // The repeating alphabet makes misplaced bytes visible. 100,000 % 26 is 4, so the byte at that
  // offset is 'e'; a whole file appended there would put 'a' in its place and fail the comparison
  // of the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  s3.add_file("data/big.bin", content);
  s3.set_ignores_range("data/big.bin");
  // The first answer breaks off after a third of the file: the next attempt resumes.
  s3.add_rule({.method = "GET", .path = "/b/data/big.bin", .status = 200,
               .headers = {{"Content-Type", "application/octet-stream"}}, .body = content, .cut_after = 100'000,
               .times = 1});
  start(s3.fs(), 3);
  std::filesystem::create_directories(dir_.path() / "down");
  const auto local = dir_.path() / "down" / "big.bin";
  ASSERT_TRUE(commands::queue_add(*state_, Json::array({download("/b/data/big.bin", local, false)})));
  // Either ending stops the wait, so a job that gives up is reported with its error at once
  // instead of after the time limit.
  ASSERT_TRUE(eventually([&] { return ended("big.bin", "completed") || ended("big.bin", "failed"); })) << listed().dump();
  auto job = job_of("big.bin");
  EXPECT_EQ((*job)["state"], "completed") << job->dump();
  // The counter stands at 1 although three GETs are sent, so starting again from zero uses up no
  // attempt of its own.
  EXPECT_EQ((*job)["attempts"], 1);
  EXPECT_EQ(read_all(local), content);
  std::vector<std::string> ranges;
  // Only the GETs of the file itself count; one without a Range header is noted as "none".
  for (const auto& r : s3.received())
    if (r.line == "GET /b/data/big.bin") ranges.push_back(r.header("range").value_or("none"));
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[0], "none");
  // The resume must start past byte 0 and run to the end of the file. The exact offset is left
  // open: it depends on how much of the broken answer was kept.
  EXPECT_THAT(ranges[1], ::testing::MatchesRegex("bytes=[1-9][0-9]*-"));
  EXPECT_EQ(ranges[2], "none");
}

TEST(PartPath, LongNamesAreCutUniqueAndRecognisable) {
  EXPECT_EQ(engine::part_path("/d/a.txt"), "/d/a.txt.jyrpart");
  EXPECT_EQ(engine::part_path("a.txt"), "a.txt.jyrpart");
  // The longest name that keeps its full text: 247 + 8 = 255.
  const std::string at_limit(247, 'x');
  EXPECT_EQ(engine::part_path("/d/" + at_limit), "/d/" + at_limit + ".jyrpart");
  const std::string over(248, 'x');
  const std::string cut = engine::part_path("/d/" + over);
  EXPECT_EQ(cut.rfind("/d/xxxx", 0), 0u);
  // The 3 bytes of "/d/" are taken off, because the limit holds for the name and not for the path.
  EXPECT_EQ(cut.size() - 3, 255u);
  EXPECT_TRUE(cut.ends_with(".jyrpart"));
  // Both names are nothing but x, so cutting alone would give them one partial file to share. The
  // shortened name must still tell them apart.
  EXPECT_NE(cut, engine::part_path("/d/" + std::string(249, 'x')));
  // Cut at a character, counted in the name's bytes: an escaped byte is one byte.
  std::string e_acute;
  // 130 characters of 2 bytes make 260 bytes. A cut at an odd byte would split a character, so the
  // result may end up shorter than 255 and is checked with "at most".
  for (int i = 0; i < 130; ++i) e_acute += "\xC3\xA9";
  const std::string utf8 = engine::part_path("/d/" + e_acute);
  EXPECT_TRUE(jyr_core::text::is_valid_utf8(utf8));
  EXPECT_LE(utf8.size() - 3, 255u);
  std::string latin1;
  // Each "\xE9" is 4 characters of text but one byte on the disk: 1000 characters stand for 250
  // bytes, and 250 + 8 = 258 still needs a cut. The length is therefore measured after turning the
  // text back into bytes.
  for (int i = 0; i < 250; ++i) latin1 += "\\xE9";
  const std::string escaped = engine::part_path("/d/" + latin1);
  EXPECT_LE(jyr_core::fs::bytes_from_text(escaped).size() - 3, 255u);
  EXPECT_TRUE(escaped.ends_with(".jyrpart"));
}

}  // namespace
