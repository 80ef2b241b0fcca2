// WebDAV listings that name entries outside the folder asked for: only the folder's direct
// children on the same server are listed, and a mirror with delete deletes nothing else.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/fs/local.hpp"
#include "core/fs/webdav/webdav.hpp"
#include "core/records/profile.hpp"
#include "core/secrets.hpp"
#include "core/store/profiles.hpp"
#include "core/sync/compare.hpp"
#include "desktop/sync/sync.hpp"
#include "tests/support/app_state.hpp"
#include "tests/support/hostile_http.hpp"
#include "tests/desktop/hostile/log_lines.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using jyr_core::fs::webdav::child_name;

// Checks the rule for one href first, and the whole path from listing to mirror in the test after
// it. child_name gives the entry's name, or nothing with the reason in its last argument; the
// listing logs a warning for each href left out for a reason, and compare and mirror work only on
// the entries that remain.
TEST(WebDavChildName, OnlyDirectChildrenOfTheFolderOnTheSameServer) {
  const std::string base = "http://127.0.0.1:8080";
  struct Case {
    const char* href;
    const char* folder;
    std::optional<std::string> name;
    // Empty for an accepted name and also for the folder's own href, which WebDAV servers list
    // beside the children: it is left out without a reason to report.
    const char* why;
  } cases[] = {
      {"/dav/loop/ok.txt", "/dav/loop", "ok.txt", ""},
      {"/dav/loop/sub/", "/dav/loop", "sub", ""},
      {"http://127.0.0.1:8080/dav/loop/a%20b", "/dav/loop", "a b", ""},
      {"HTTP://127.0.0.1:8080/dav/loop/x", "/dav/loop/", "x", ""},
      {"/dav/loop/caf%E9.txt", "/dav/loop", "caf\\xE9.txt", ""},
      {"/dav/caf%E9/x", "/dav/caf\\xE9", "x", ""},
      {"/x", "/", "x", ""},
      {"/dav/loop/", "/dav/loop", std::nullopt, ""},
      {"/dav/loop", "/dav/loop/", std::nullopt, ""},
      {"/dav/loop/%2e%2e%2F%2e%2e%2FX", "/dav/loop", std::nullopt, "unsafe entry name"},
      {"/dav/loop/a%2Fb", "/dav/loop", std::nullopt, "unsafe entry name"},
      {"/dav/loop/%2e%2e", "/dav/loop", std::nullopt, "unsafe entry name"},
      {"/dav/loop/a%00b", "/dav/loop", std::nullopt, "unsafe entry name"},
      {"http://127.0.0.2:3199/elsewhere/X", "/dav/loop", std::nullopt, "it names another server"},
      {"http://127.0.0.1:8081/dav/loop/X", "/dav/loop", std::nullopt, "it names another server"},
      {"/totally/other/X", "/dav/loop", std::nullopt, "it is not in this folder"},
      {"/dav/loop/sub/deeper.txt", "/dav/loop", std::nullopt, "it is not in this folder"},
      {"/dav/looping/x", "/dav/loop", std::nullopt, "it is not in this folder"},
  };
  // Names are judged after decoding: "%2e%2e%2F%2e%2e%2FX" is "../../X". The folder is matched by
  // whole parts, so "/dav/looping/x" is not inside "/dav/loop" although the text begins alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    // Fresh for every case, so a reason from the case before cannot pass for this one's.
    std::string why;
    EXPECT_EQ(child_name(c.href, base, c.folder, &why), c.name);
    EXPECT_EQ(why, c.why);
  }
  std::string why;
  // A default port left out equals the same port written: 80 for http, 443 for https. Comparing
  // the addresses as text would take these for other servers.
  EXPECT_EQ(child_name("http://h/a", "http://h:80", "/", &why), "a");
  EXPECT_EQ(child_name("https://h:443/a", "https://h", "/", &why), "a");
}

TEST(WebDavListing, HrefsOutsideTheFolderAreNeverListedNorDeletedByAMirror) {
  jyr_test::HostileDav dav;
  dav.add_dir("/dav");
  dav.add_dir("/dav/loop");
  dav.add_file("/dav/loop/ok.txt", "x");
  // Each of these fails another way: a decoded climb out of the folder, another server, another
  // path, a separator inside the name, and a file one level too deep.
  const std::vector<std::string> outside = {"/dav/loop/%2e%2e%2F%2e%2e%2F%2e%2e%2FX", "http://127.0.0.2:3199/elsewhere/X",
                                            "/totally/other/X", "/dav/loop/a%2Fb", "/dav/loop/sub/deeper.txt"};
  for (const auto& h : outside) dav.add_href("/dav/loop", h, false, 3);

  jyr_core::log::ScopedCapture logs;
  auto fs = dav.fs();
  auto entries = fs->list("/dav/loop");
  ASSERT_TRUE(entries) << entries.error().display();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().path, "/dav/loop/ok.txt");
  // One warning for each of the five hrefs. They are counted here, before the compare below lists
  // the folder again.
  EXPECT_EQ(hostile_test::count_lines(logs, jyr_core::log::Level::Warn, "WebDAV: skipping "), outside.size());

  // Mirroring an empty folder of this computer onto /dav/loop, deleting what only the site has.
  jyr_test::TempDir dir;
  auto state = jyr_test::stored_app_state(dir.path() / "data");
  ASSERT_TRUE(state);
  jyr_core::Profile p;
  p.id = "dav";
  p.name = "Hostile WebDAV";
  p.protocol = jyr_core::Protocol::Webdav;
  p.host = "127.0.0.1";
  p.port = dav.port();
  p.username = "ann";
  p.auth = jyr_core::auth_mode::Password{};
  ASSERT_TRUE(jyr_core::store::save_profile(*state->store, p, 1));
  // The key must be built from the profile's id, "dav", the same id that the site's endpoint below
  // carries.
  state->secrets->session_set(jyr_core::secret_keys::profile("dav"), "pw");
  std::filesystem::create_directories(dir.path() / "empty");
  auto local = std::make_shared<jyr_core::fs::local::LocalFs>();
  // The empty local folder is the left side, so whatever the site lists exists only on the right
  // and becomes a candidate for deletion.
  auto rows = jyr_core::sync::compare_trees(local, (dir.path() / "empty").string(), fs, "/dav/loop", {},
                                            jyr_core::runtime::CancelToken());
  ASSERT_TRUE(rows) << rows.error().display();
  // Writes the chosen actions into the rows, so it has to run before apply_items gets them.
  jyr_transfer_lib::sync::plan_actions(*rows, jyr_core::SyncMode::LeftToRight, true);
  // An endpoint without a profile id is this computer; the other one reaches the same scripted
  // server through the saved profile.
  auto applied = jyr_transfer_lib::sync::apply_items(*state, jyr_core::Endpoint{std::nullopt, (dir.path() / "empty").string()},
                                                     jyr_core::Endpoint{"dav", "/dav/loop"}, *rows);
  ASSERT_TRUE(applied) << applied.error().display();
  EXPECT_EQ(applied->deleted, 1u);
  // The server's own record is checked besides the reported count: it shows which path was
  // deleted, and would show a DELETE that the count leaves out.
  std::vector<std::string> deletes;
  for (const auto& r : dav.requests())
    if (r.rfind("DELETE ", 0) == 0) deletes.push_back(r);
  EXPECT_EQ(deletes, (std::vector<std::string>{"DELETE /dav/loop/ok.txt"}));
}

}  // namespace
