// A real OpenSSH server whose folder holds a Latin-1 name (caf\xe9.txt, not UTF-8) beside ok.txt:
// the name is shown readably, every operation reaches the server's own bytes, and the queue that
// carries it keeps working.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/engine/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/text.hpp"
#include "desktop/commands/queue.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using namespace std::chrono_literals;
using jyr_core::Json;
namespace commands = jyr_transfer_lib::commands;
namespace fsys = std::filesystem;

const std::string kLatin1 = "caf\xe9.txt";    // the server's bytes
const std::string kShown = "caf\\xE9.txt";    // the text the program shows and keeps

void write(const fsys::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_all(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Latin1Names, ANameThatIsNotUtf8KeepsTheServersBytesForEveryOperation) {
  jyr_test::SiteSessions sites;
  auto site = sites.open(jyr_test::SiteKind::Sftp);
  ASSERT_TRUE(site) << site.error();
  // The server is this computer: the files are put there as they would be by another program.
  const fsys::path folder = site->folder;
  write(folder / kLatin1, "latin");
  write(folder / "ok.txt", "fine");
  for (const auto& p : {folder / kLatin1, folder / "ok.txt"})
    ASSERT_EQ(::chmod(p.c_str(), 0666), 0);

  // Listed readably, as valid UTF-8 that names the file.
  auto listed = jyr_test::call_command(sites.app(), "remote_list", {{"sessionId", site->session_id}, {"path", site->folder}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_TRUE(jyr_core::text::is_valid_utf8(listed.text));
  std::vector<std::string> names;
  for (const auto& e : listed.value["entries"]) names.push_back(e["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kShown, "ok.txt"}));
  const std::string remote = site->folder + "/" + kShown;
  auto stat = site->fs->stat(remote);
  ASSERT_TRUE(stat && *stat) << (stat ? "missing" : stat.error().display());
  EXPECT_EQ((*stat)->size, 5u);
  EXPECT_EQ((*stat)->name, kShown);

  // A folder download through the queue: both files arrive, the Latin-1 one under its own bytes.
  auto& state = sites.state();
  state.engine = jyr_core::engine::Engine::create(std::make_shared<jyr_core::engine::SiteConnector>(state.connector),
                                                  state.store, std::make_shared<jyr_core::fs::local::LocalFs>());
  ASSERT_TRUE(state.engine->start());
  const fsys::path local = sites.scratch() / "down";
  auto added = commands::queue_add(
      state, Json::array({Json{{"profile_id", site->profile_id}, {"direction", "download"},
                               {"remote_path", site->folder}, {"local_path", local.string()}, {"is_dir", true}}}));
  ASSERT_TRUE(added) << added.error().display();
  auto done = [&] {
    auto jobs = commands::queue_list(state);
    if (!jobs) return false;
    int completed = 0;
    for (const auto& j : *jobs) completed += j["state"] == "completed";
    return completed == 3;
  };
  for (auto until = std::chrono::steady_clock::now() + 60s; !done() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  auto jobs = commands::queue_list(state);
  ASSERT_TRUE(jobs) << jobs.error().display();
  ASSERT_TRUE(done()) << jobs->dump();
  EXPECT_EQ(read_all(local / kLatin1), "latin");
  EXPECT_EQ(read_all(local / "ok.txt"), "fine");
  bool shown = false;
  for (const auto& j : *jobs) shown = shown || j["remote_path"] == remote;
  EXPECT_TRUE(shown) << jobs->dump();
  state.engine->shutdown();
  EXPECT_TRUE(state.engine->wait_workers_ended(std::chrono::seconds(30)));

  // Uploaded under another name and deleted again, by the name the program shows.
  auto up = jyr_test::put_file(*site->fs, site->folder + "/copy-\\xE9", "again");
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(read_all(folder / "copy-\xe9"), "again");
  auto removed = jyr_test::call_command(sites.app(), "remote_delete",
                                        {{"sessionId", site->session_id}, {"targets", Json::array({remote})}});
  ASSERT_TRUE(removed.ok) << removed.text;
  EXPECT_FALSE(fsys::exists(folder / kLatin1));
  EXPECT_TRUE(fsys::exists(folder / "ok.txt"));
}

}  // namespace
