// search_start and search_cancel on this computer's disk: the streamed batches and their end
// over a tree of 50,000 entries, the result cap, cancel, and the failures before a walk starts.

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/search/search.hpp"
#include "tests/desktop/files/search_events.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using jyr_core::Json;

// 50,000 entries: 500 folders of 99 files (every 10th a ".log"), in 10 groups of 50.
class BigTree {
 public:
  // With 99 files numbered 0 to 98, the numbers 0, 10 and so on to 90 become logs: 10 a folder and
  // 5000 in the tree.
  static constexpr int kGroups = 10, kFolders = 50, kFiles = 99;
  static constexpr int kEntries = kGroups + kGroups * kFolders + kGroups * kFolders * kFiles;

  BigTree() {
    for (int g = 0; g < kGroups; ++g) {
      for (int f = 0; f < kFolders; ++f) {
        auto folder = dir_ / fmt::format("g{:02}", g) / fmt::format("f{:02}", f);
        stdfs::create_directories(folder);
        for (int i = 0; i < kFiles; ++i) {
          // The temporary stream creates an empty file and closes it at the end of the statement.
          // The numbers are padded to two digits, so that sorting by name gives the numeric order.
          std::ofstream(folder / fmt::format("item{:02}.{}", i, i % 10 == 0 ? "log" : "txt"));
        }
      }
    }
  }
  std::string root() const { return dir_.path().string(); }

 private:
  jyr_test::TempDir dir_{"jyr-search-tree"};
};

// Built on first use and then shared, as making the files is slow. It is handed out as const, and
// the tests must leave the tree on disk unchanged, because their counts depend on it.
const BigTree& big_tree() {
  static BigTree tree;
  return tree;
}

class SearchCommands : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the sink is detached while events_ and sites_ still
  // exist.
  void TearDown() override { sites_.host().set_sink({}); }

  // Without a profile_id the place is this computer's disk.
  jyr_test::CommandAnswer start(const std::string& path, Json query, Json profile_id = nullptr) {
    return jyr_test::call_command(sites_.app(), "search_start",
                                  {{"place", {{"profile_id", profile_id}, {"path", path}}}, {"query", query}});
  }
  static std::uint64_t found_in(const std::vector<Json>& events) {
    std::uint64_t n = 0;
    for (const auto& e : events) {
      if (e["type"] == "batch") n += e["found"].size();
    }
    return n;
  }

  jyr_test::SiteSessions sites_;
  // Must stay below sites_, whose host it is built from.
  jyr_test::SearchEvents events_{sites_.host()};
};

TEST_F(SearchCommands, AWholeTreeStreamsOneBatchPerFolderThenDone) {
  const auto& tree = big_tree();
  auto r = start(tree.root(), {{"name", "*.LOG"}, {"kind", "file"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value.get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  auto got = events_.until_done(id);
  ASSERT_FALSE(got.empty()) << "no done event";

  // 1 root + 10 groups + 500 folders make 511 batches, and the done event makes 512. Folders
  // without a match, such as the root, are included.
  const std::size_t folders = 1 + BigTree::kGroups + BigTree::kGroups * BigTree::kFolders;
  ASSERT_EQ(got.size(), folders + 1);
  std::uint64_t scanned = 0;
  // Stops before the last event, which is the done event with other keys. The count of scanned
  // folders already includes the folder the batch is about, so it starts at 1.
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    const auto& b = got[i];
    std::vector<std::string> keys;
    for (auto& [k, v] : b.items()) keys.push_back(k);
    ASSERT_THAT(keys, testing::ElementsAre("type", "id", "found", "folders_scanned", "current"));
    EXPECT_EQ(b["folders_scanned"], ++scanned);
    for (const auto& e : b["found"]) EXPECT_THAT(e["name"].get<std::string>(), testing::EndsWith(".log"));
  }
  // The walk goes down before it goes sideways: after g00 comes its first subfolder, not g01.
  EXPECT_EQ(got[0]["current"], tree.root());
  EXPECT_EQ(got[1]["current"], tree.root() + "/g00");
  EXPECT_EQ(got[2]["current"], tree.root() + "/g00/f00");
  // 10 logs in each of 500 folders are 5000, exactly the limit on results, so a lower limit would
  // cut this search short.
  EXPECT_EQ(found_in(got), static_cast<std::uint64_t>(BigTree::kGroups * BigTree::kFolders * 10));
  const Json& done = got.back();
  std::vector<std::string> keys;
  for (auto& [k, v] : done.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("type", "id", "errors", "error", "cancelled"));
  EXPECT_EQ(done["errors"], Json::array());
  EXPECT_TRUE(done["error"].is_null());
  EXPECT_EQ(done["cancelled"], false);
  // The search left the registry when it ended: cancelling it now does nothing.
  EXPECT_FALSE(sites_.app().managed().get<jyr_transfer_lib::search::Searches>()->contains(id));
}

TEST_F(SearchCommands, ResultsStopAtFiveThousand) {
  // A pattern without a wildcard matches any name that contains it, so all 49,500 files qualify
  // and no folder does.
  auto r = start(big_tree().root(), {{"name", "item"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto got = events_.until_done(r.value.get<std::string>());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(found_in(got), 5000u);
  // Reaching the limit is a normal end and must not look like a cancel.
  EXPECT_EQ(got.back()["cancelled"], false);
  // 99 results a folder: the 51st file folder holds the 5000th.
  EXPECT_EQ(got[got.size() - 2]["found"].size(), 5000u - 50 * 99);
}

TEST_F(SearchCommands, ACancelledSearchEndsBeforeTheNextFolderWithCancelledSet) {
  // The walk is held in its first batch until the cancel has been sent.
  events_.hold_next_batch();
  auto r = start(big_tree().root(), {{"name", "nothing-matches-this"}});
  ASSERT_TRUE(r.ok) << r.text;
  auto id = r.value.get<std::string>();
  ASSERT_TRUE(events_.first_batch(id));
  auto c = jyr_test::call_command(sites_.app(), "search_cancel", {{"id", id}});
  // Released only after the cancel was answered, so the walk finds it when it goes on. That makes
  // exactly one batch and the done event certain.
  events_.release();
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_TRUE(c.value.is_null());
  auto got = events_.until_done(id);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["type"], "batch");
  EXPECT_EQ(got[1]["type"], "done");
  EXPECT_EQ(got[1]["cancelled"], true);
  EXPECT_EQ(got[1]["errors"], Json::array());
  EXPECT_TRUE(got[1]["error"].is_null());
}

TEST_F(SearchCommands, CancellingAnUnknownSearchAnswersNull) {
  auto c = jyr_test::call_command(sites_.app(), "search_cancel", {{"id", "never-started"}});
  ASSERT_TRUE(c.ok) << c.text;
  EXPECT_TRUE(c.value.is_null());
}

TEST_F(SearchCommands, APlaceThatCannotBeListedSendsOnlyDoneWithTheError) {
  auto r = start((sites_.scratch() / "missing").string(), Json::object());
  // The start still succeeds here: the folder is first read by the running search, so the error
  // arrives in its done event.
  ASSERT_TRUE(r.ok) << r.text;
  auto got = events_.until_done(r.value.get<std::string>());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["type"], "done");
  EXPECT_EQ(got[0]["error"], "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(got[0]["errors"], Json::array());
}

TEST_F(SearchCommands, AnUnknownSiteFailsTheStartAndSendsNothing) {
  // An unknown profile, in contrast, is found while the command is still being answered, so there
  // is no search id to wait for.
  auto r = start("/", Json::object(), "no-such-profile");
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PATH_NOT_FOUND") << r.text;
}

TEST_F(SearchCommands, AQueryKeyGivenTwiceOrAnUnknownKindIsRefused) {
  // Sent as raw text, because a Json object cannot hold the same key twice.
  auto twice = jyr_test::call_command_text(
      sites_.app(), "search_start", R"({"place":{"profile_id":null,"path":"/"},"query":{"name":"a","name":"b"}})");
  EXPECT_FALSE(twice.ok);
  EXPECT_THAT(twice.text, testing::HasSubstr("duplicate field `name`"));
  auto kind = start("/", {{"kind", "folder"}});
  EXPECT_FALSE(kind.ok);
  EXPECT_THAT(kind.text, testing::HasSubstr("folder"));
}

}  // namespace
