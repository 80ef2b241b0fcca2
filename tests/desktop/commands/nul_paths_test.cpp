// A NUL in a path would cut it short at the system call ("/tmp/a\0b" names "/tmp/a"), and a watched
// folder cut so ("/\0x" as "/") walked the whole disk for ever at every start. Every path a command
// receives, given alone, in a list or inside a record, is refused before anything is stored or
// touched.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"
#include "core/store/store.hpp"
#include "core/engine/job.hpp"
#include "desktop/app.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_app.hpp"

using jyr_core::Json;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Runs commands through the dispatcher over a stored state. The database folder and the folder
// that the tested paths point into are separate, so checks on one are not disturbed by files of
// the other.
class NulPaths : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use `state_`
  // without checking it again. The app gets its state before the commands are registered.
  void SetUp() override {
    state_ = jyr_test::stored_app_state(data_.path());
    ASSERT_TRUE(state_);
    app_.app.set_state(state_);
    jyr_transfer_lib::register_commands(app_.app);
  }

  // A path below the scratch folder whose text goes on after a NUL: cut there it names `cut`.
  std::string with_nul(const std::string& cut) const { return (dir_ / cut).string() + std::string(1, '\0') + "rest"; }
  // The same folder without the NUL, for the good paths that stand beside a bad one in a case.
  std::string plain(const std::string& name) const { return (dir_ / name).string(); }

  // A valid profile in which members of `over` replace those of the same name or are added. A case
  // can thus differ from a good profile in one path alone, and a refusal can't come from some
  // other member.
  static Json profile(Json over = Json::object()) {
    Json p = {{"id", ""},       {"name", "Site"},         {"folder", nullptr}, {"protocol", "sftp"},
              {"host", "h.example"}, {"port", 22},       {"username", "bob"}, {"auth", {{"type", "password"}}}};
    for (auto& [k, v] : over.items()) p[k] = v;
    return p;
  }
  // Gives no secret, so saving is about the profile's own members.
  static Json save_req(Json profile) {
    return {{"req", {{"profile", std::move(profile)}, {"secret", nullptr}, {"remember", false}}}};
  }
  // Names just the members under test; the other settings are left out of the request.
  static Json settings_with(Json over) {
    Json s = Json::object();
    for (auto& [k, v] : over.items()) s[k] = v;
    return {{"settings", s}};
  }
  // Either side can carry the bad path, as a watch has both a local and a remote one.
  static Json watch(const std::string& local, const std::string& remote) {
    return Json::array({{{"id", "w"}, {"localPath", local}, {"profileId", "p"}, {"remotePath", remote}}});
  }
  // The null profile id goes with paths on this computer in the cases below.
  static Json endpoint(const std::string& path) { return {{"profile_id", nullptr}, {"path", path}}; }
  // A list with one transfer item, in the form `queue_add` takes as its "items".
  static Json transfer(const char* direction, const std::string& local, const std::string& remote) {
    return Json::array({{{"profile_id", "p"},
                         {"dest_profile_id", nullptr},
                         {"direction", direction},
                         {"local_path", local},
                         {"remote_path", remote}}});
  }
  // A complete daily job in which the left folder is the one value that varies, so the path is
  // what gets it refused.
  static Json job(const std::string& left) {
    return {{"id", ""},
            {"name", "Nightly"},
            {"enabled", true},
            {"left", {{"profile_id", "site"}, {"path", left}}},
            {"right", endpoint("/home/ann")},
            {"mode", "left_to_right"},
            {"timetable", {{"every", "daily"}, {"hour", 2}, {"minute", 0}}}};
  }

  // Members are destroyed in reverse order: the app and the state release the database before the
  // object for its folder goes.
  jyr_test::TempDir data_{"jyr-nul-data"};
  jyr_test::TempDir dir_{"jyr-nul-files"};
  std::shared_ptr<jyr_transfer_lib::AppState> state_;
  jyr_test::TestApp app_;
};

}  // namespace

// Sends each command one request with a single bad path and expects the same error from all of
// them. The state of the store and the disk is checked once, after the last case, so a side effect
// of any case shows up there.
TEST_F(NulPaths, EveryPathACommandReceivesIsRefusedBeforeAnythingHappens) {
  // Several bad paths name this existing file when cut at the NUL. A delete, write or mode change
  // that slipped through would therefore hit a real file and be seen below.
  jyr_test::write_file(dir_ / "kept.txt", "kept");
  const std::string bad = with_nul("a");  // cut at the NUL: <dir>/a
  struct Case {
    const char* what;
    const char* command;
    Json args;
  };
  // The `s` suffix keeps what follows the NUL: "/srv\0x"s has 6 characters, while the bare literal
  // would become "/srv" when turned into a string. In the lists of stated paths, attribute targets
  // and remote targets a good path comes first, so a check made item by item during the work would
  // already have handled that one. The remote cases use a session "s" that the test never opens;
  // the expected error thus also shows that the path is judged before the session is looked up.
  const std::vector<Case> cases = {
      {"watched folder", "save_settings", settings_with({{"watches", watch(bad, "/srv")}})},
      {"watched folder's remote path", "save_settings", settings_with({{"watches", watch(plain("w"), "/srv\0x"s)}})},
      {"shared folder", "save_settings",
       settings_with({{"remoteAccess", {{"enabled", false}, {"folders", {{{"name", "n"}, {"path", bad}}}}}}})},
      {"site sync file", "save_settings", settings_with({{"siteSync", {{"profileId", "p"}, {"path", "/s\0y"s}}}})},
      {"profile's local folder", "save_profile", save_req(profile({{"local_path", bad}}))},
      {"profile's remote folder", "save_profile", save_req(profile({{"remote_path", "/home\0x"s}}))},
      {"profile's key file", "save_profile", save_req(profile({{"auth", {{"type", "key_file"}, {"path", bad}}}}))},
      {"jump host's key file", "save_profile",
       save_req(profile({{"jump",
                          {{"host", "j"}, {"port", 22}, {"username", "u"},
                           {"auth", {{"type", "key_file"}, {"path", bad}}}}}}))},
      {"tested profile's key file", "test_connection",
       {{"profile", profile({{"auth", {{"type", "key_file"}, {"path", bad}}}})}, {"secret", nullptr}}},
      {"export file", "export_profiles", {{"path", bad}}},
      {"import file", "import_profiles", {{"path", with_nul("kept.txt")}}},
      {"listed folder", "local_list", {{"path", bad}}},
      {"one of the stated paths", "local_stat", {{"paths", {plain("kept.txt"), bad}}}},
      {"new folder", "local_mkdir", {{"path", bad}}},
      {"rename target", "local_rename", {{"from", plain("kept.txt")}, {"to", bad}}},
      {"deleted target", "local_delete", {{"targets", {with_nul("kept.txt")}}, {"permanent", true}}},
      {"read text file", "local_read_text", {{"path", with_nul("kept.txt")}}},
      {"written text file", "local_write_text",
       {{"path", with_nul("kept.txt")}, {"content", "new"}, {"expectedModified", nullptr}, {"expectedSize", nullptr}}},
      {"attribute target", "local_set_attrs",
       {{"targets", {plain("kept.txt"), with_nul("kept.txt")}},
        {"fileMode", 0777},
        {"dirMode", nullptr},
        {"uid", nullptr},
        {"gid", nullptr},
        {"apply", "selected"}}},
      {"remote folder", "remote_list", {{"sessionId", "s"}, {"path", "/srv\0x"s}}},
      {"remote rename source", "remote_rename", {{"sessionId", "s"}, {"from", "/a\0b"s}, {"to", "/c"}}},
      {"remote deleted target", "remote_delete", {{"sessionId", "s"}, {"targets", {"/ok", "/a\0b"s}}}},
      {"Safe Net folder", "remote_versions", {{"sessionId", "s"}, {"dir", "/a\0b"s}}},
      {"restored copy", "remote_restore", {{"sessionId", "s"}, {"path", "/a\0b"s}}},
      {"upload source", "queue_add", {{"items", transfer("upload", bad, "/srv/a")}}},
      {"download target", "queue_add", {{"items", transfer("download", bad, "/srv/a")}}},
      {"compared folder", "compare_folders",
       {{"left", endpoint(bad)},
        {"right", endpoint(plain("r"))},
        {"options", Json::object()},
        {"mode", "left_to_right"},
        {"deleteExtra", false}}},
      {"synced row", "sync_folders",
       {{"left", endpoint(plain("l"))},
        {"right", endpoint(plain("r"))},
        {"items", {{{"rel_path", "a\0b"s}, {"status", "left_only"}, {"action", "copy_right"}}}}}},
      {"scheduled job's folder", "schedule_save", {{"job", job("/srv\0x"s)}}},
      {"searched folder", "search_start", {{"place", endpoint(bad)}, {"query", {{"name", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ": " + c.what);
    auto a = jyr_test::call_command(app_.app, c.command, c.args);
    // Without an answer there is no value to compare, so the test stops here rather than going on.
    ASSERT_TRUE(a.answered);
    EXPECT_FALSE(a.ok) << a.text;
    EXPECT_EQ(a.value["code"], "PATH_INVALID") << a.text;
    // One fixed text for each command, which does not quote the path.
    EXPECT_EQ(a.value["message"], "invalid path: path contains a NUL byte") << a.text;
  }

  // Nothing was stored and nothing on disk was touched.
  auto settings = jyr_core::store::load_settings(*state_->store);
  // Read straight from the store, so the result does not depend on the commands under test.
  ASSERT_TRUE(settings) << settings.error().display();
  EXPECT_TRUE(settings->watches.empty());
  // The site sync case would have set this one, the watched folder cases the list above.
  EXPECT_FALSE(settings->site_sync.has_value());
  auto profiles = jyr_core::store::list_profiles(*state_->store);
  ASSERT_TRUE(profiles) << profiles.error().display();
  EXPECT_TRUE(profiles->empty());
  // Covers the `schedule_save` case; the command below asks the same question through the
  // dispatcher.
  auto jobs = jyr_core::engine::list_jobs(*state_->store);
  ASSERT_TRUE(jobs) << jobs.error().display();
  EXPECT_TRUE(jobs->empty());
  EXPECT_TRUE(jyr_test::call_command(app_.app, "schedules_list").value.empty());
  // "a" is what `with_nul("a")` names when cut. Creating the folder, exporting or renaming to the
  // cut path would have left it here.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // Also shows that the rename did not take the file away, since kept.txt was its source.
  EXPECT_EQ(jyr_test::read_file(dir_ / "kept.txt"), "kept");
  // The attribute case asked for mode 0777 with kept.txt as its first, good target. A write bit
  // for others would mean that target was changed before the second was refused.
  EXPECT_EQ(fs::status(dir_ / "kept.txt").permissions() & fs::perms::others_write, fs::perms::none);
}

// The same texts anywhere else are no paths: a NUL in a site's notes or a text file's content is
// taken as it is.
TEST_F(NulPaths, ANulInTextsThatAreNoPathsIsKept) {
  auto saved = jyr_test::call_command(app_.app, "save_profile", save_req(profile({{"notes", "a\0b"s}})));
  ASSERT_TRUE(saved.ok) << saved.text;
  // Compared as a whole three-character string, so a text cut to "a" in the reply would fail.
  EXPECT_EQ(saved.value["notes"], "a\0b"s);
  auto written = jyr_test::call_command(
      app_.app, "local_write_text",
      {{"path", plain("t.txt")}, {"content", "x\0y"s}, {"expectedModified", nullptr}, {"expectedSize", nullptr}});
  ASSERT_TRUE(written.ok) << written.text;
  // The file must hold three bytes: x, NUL and y.
  EXPECT_EQ(jyr_test::read_file(dir_ / "t.txt"), "x\0y"s);
}

// An export file is outside input too: a site in it whose folder holds a NUL is refused, and with
// it the whole file, as for any site that does not read.
TEST_F(NulPaths, AnImportedSiteWithANulInAPathImportsNothing) {
  // The NUL stands inside "/home\0ann", so a cut path would name "/home".
  Json site = profile({{"id", "x"}, {"local_path", "/home\0ann"s}});
  jyr_test::write_file(dir_ / "sites.json", Json{{"profiles", Json::array({profile({{"id", "y"}}), site})}}.dump());
  auto a = jyr_test::call_command(app_.app, "import_profiles", {{"path", plain("sites.json")}});
  ASSERT_FALSE(a.ok) << a.text;
  EXPECT_EQ(a.value["message"], "invalid path: path contains a NUL byte");
  auto profiles = jyr_core::store::list_profiles(*state_->store);
  ASSERT_TRUE(profiles) << profiles.error().display();
  EXPECT_TRUE(profiles->empty());
}
