// compare_folders and sync_folders through the dispatcher, as the page calls them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log/sinks.hpp"
#include "desktop/sync/sync_commands.hpp"
#include "tests/desktop/sync/sync_fixture.hpp"
#include "tests/support/command_call.hpp"

namespace {

using jyr_core::Json;

class SyncCommands : public jyr_test::SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    // Has to follow the base SetUp, which creates app_.
    jyr_transfer_lib::commands::register_sync_commands(app_->app);
  }
  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    return jyr_test::call_command(app_->app, name, std::move(args));
  }
  // Being a member, it records log lines for the whole life of the fixture, so a test can search
  // them after its call.
  jyr_core::log::ScopedCapture capture_;
  // A null profile_id stands for this computer, while site() below gives the id of a saved
  // profile.
  static Json here(const std::string& path) { return Json{{"profile_id", nullptr}, {"path", path}}; }
  static Json site(const std::string& id, const std::string& path) { return Json{{"profile_id", id}, {"path", path}}; }
  static Json options() {
    return Json{{"compare_by", "size_time"}, {"tolerance_secs", 61}, {"include_hidden", false},
                {"exclude", Json::array({".DS_Store"})}};
  }
  // The argument keys must match what the command expects: deleteExtra is in camel case, while the
  // fields inside options use underscores.
  Json compare(Json left, Json right, const std::string& mode, bool delete_extra) {
    return Json{{"left", std::move(left)}, {"right", std::move(right)}, {"options", options()},
                {"mode", mode}, {"deleteExtra", delete_extra}};
  }
};

TEST_F(SyncCommands, CompareAnswersThePlannedRowsAndLogsBothSides) {
  jyr_test::write_file(local("l/new.txt"), "n");
  jyr_test::write_file(local("l/.DS_Store"), "x");
  server("s1")->add_file("/r/old.txt", "o");
  auto r = call("compare_folders", compare(here(local("l")), site("s1", "/r"), "left_to_right", true));
  ASSERT_TRUE(r.ok) << r.text;
  // Three files exist on the two sides, but .DS_Store is both hidden and excluded by the options,
  // so two rows remain.
  ASSERT_EQ(r.value.size(), 2u) << r.text;
  // The whole row is compared as text, key order and the null for the absent side included. Only
  // the modified time is taken from the answer itself, because it depends on when the file was
  // written.
  EXPECT_EQ(r.value[0].dump(),
            R"({"rel_path":"new.txt","status":"left_only","left":{"is_dir":false,"size":1,"modified":)" +
                r.value[0]["left"]["modified"].dump() + R"(},"right":null,"action":"copy_right"})");
  EXPECT_EQ(r.value[1]["rel_path"], "old.txt");
  EXPECT_EQ(r.value[1]["action"], "delete_right");
  int closes = 0;
  for (const auto& c : server("s1")->calls()) closes += c.op == jyr_test::MemoryFs::Op::Close;
  // The compare opens a connection of its own and must close it before answering.
  EXPECT_EQ(closes, 1);
  bool line = false;
  for (const auto& e : capture_.records()) line = line || e.message == "compare: local " + local("l") + " with site s1 /r";
  EXPECT_TRUE(line);
}

TEST_F(SyncCommands, CompareErrorsAreCommandErrorsOfTheirKind) {
  // Neither folder exists here, since /r was not created on s1 either, and the message names the
  // left one. A missing source is an error even without delete extra.
  auto missing = call("compare_folders", compare(here(local("nope")), site("s1", "/r"), "left_to_right", false));
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "PATH_NOT_FOUND");
  EXPECT_EQ(missing.value["message"], "not found: folder " + local("nope"));
  auto no_site = call("compare_folders", compare(here(local("l")), site("gone", "/r"), "left_to_right", false));
  ASSERT_FALSE(no_site.ok);
  EXPECT_EQ(no_site.value["message"], "not found: profile gone");
}

TEST_F(SyncCommands, AMirrorFromAMissingRightFolderIsRefusedAtCompare) {
  jyr_test::write_file(local("l/precious.txt"), "p");
  // Here the missing right folder is the source of a mirror. Taken as empty, it would plan
  // delete_left for precious.txt, so the command refuses before a page could show such a plan.
  auto mirror = call("compare_folders", compare(here(local("l")), site("s1", "/gone"), "right_to_left", true));
  ASSERT_FALSE(mirror.ok) << mirror.text;
  EXPECT_EQ(mirror.value["message"], "not found: folder /gone");
  // Without delete extra, or the other way round, a missing right folder is an empty one.
  auto plain = call("compare_folders", compare(here(local("l")), site("s1", "/gone"), "right_to_left", false));
  ASSERT_TRUE(plain.ok) << plain.text;
  // The file is left_only, and right to left without deletion has nothing to do for it.
  EXPECT_EQ(plain.value[0]["action"], "skip");
  // Now the right side is the target, and a target that does not exist yet simply receives
  // everything.
  auto other_way = call("compare_folders", compare(here(local("l")), site("s1", "/gone"), "left_to_right", true));
  ASSERT_TRUE(other_way.ok) << other_way.text;
  EXPECT_EQ(other_way.value[0]["action"], "copy_right");
}

TEST_F(SyncCommands, TwoFoldersOnThisComputerCompareButDoNotSync) {
  jyr_test::write_file(local("l/a"), "a");
  auto r = call("compare_folders", compare(here(local("l")), here(local("r")), "left_to_right", false));
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_EQ(r.value.size(), 1u);
  // The compared rows go back unchanged as items, as the answer of one command is the input of the
  // other. The plan holds a copy_right for "a", which is what the refusal is about.
  auto s = call("sync_folders", {{"left", here(local("l"))}, {"right", here(local("r"))}, {"items", r.value}});
  ASSERT_FALSE(s.ok);
  EXPECT_EQ(s.value["code"], "INVALID_INPUT");
  EXPECT_EQ(s.value["message"], "invalid input: sync between two folders on this computer is not supported");
}

TEST_F(SyncCommands, SyncAnswersTheOutcomeAndLogsIt) {
  // The folder /r is created only further down, so an empty list succeeds even though the right
  // folder is missing.
  auto empty = call("sync_folders", {{"left", here(local("l"))}, {"right", site("s1", "/r")}, {"items", Json::array()}});
  ASSERT_TRUE(empty.ok) << empty.text;
  EXPECT_EQ(empty.text, R"({"queued":0,"deleted":0,"errors":[]})");
  jyr_test::write_file(local("l/up.txt"), "u");
  server("s1")->add_dir("/r");
  // The row has no "right" key and a null modified time. Both are accepted: a side that is left
  // out counts as absent, and a time may be unknown.
  auto items = Json::array({Json{{"rel_path", "up.txt"},
                                 {"status", "left_only"},
                                 {"left", {{"is_dir", false}, {"size", 1}, {"modified", nullptr}}},
                                 {"action", "copy_right"}}});
  auto r = call("sync_folders", {{"left", here(local("l"))}, {"right", site("s1", "/r")}, {"items", items}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, R"({"queued":1,"deleted":0,"errors":[]})");
  bool logged = false;
  for (const auto& e : capture_.records())
    logged = logged || e.message == "sync: 1 transfer(s) queued, 0 deletion(s), 0 error(s)";
  EXPECT_TRUE(logged);
}

TEST_F(SyncCommands, UnreadableRowsAreRefusedByTheDispatcherNamingTheField) {
  struct Case {
    Json item;
    const char* needle;
  };
  // In turn: a row without an action, a side without its size, and a status that does not exist.
  // An action must not be guessed, since it decides between copying and deleting.
  for (const auto& c : {Case{Json{{"rel_path", "a"}, {"status", "same"}}, "missing field `action`"},
                        Case{Json{{"rel_path", "a"}, {"status", "same"}, {"action", "skip"},
                                  {"left", {{"is_dir", false}, {"modified", nullptr}}}},
                             "missing field `size`"},
                        Case{Json{{"rel_path", "a"}, {"status", "older"}, {"action", "skip"}}, "older"}}) {
    auto r = call("sync_folders",
                  {{"left", here(local("l"))}, {"right", site("s1", "/r")}, {"items", Json::array({c.item})}});
    ASSERT_FALSE(r.ok) << c.item.dump();
    EXPECT_THAT(r.text, ::testing::HasSubstr(c.needle)) << r.text;
    // The command's name in the text tells the caller which call had the bad argument.
    EXPECT_THAT(r.text, ::testing::HasSubstr("sync_folders")) << r.text;
  }
}

}  // namespace
