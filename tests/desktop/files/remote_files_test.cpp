// The remote file commands and the Safe Net commands, one table of cases run on a session of
// every backend: the local disk, SFTP (sshd), FTP (vsftpd, and FTPS on proftpd), S3 (s3rver) and
// WebDAV (rclone). The FTP rows run once more with every name beginning with a dot, since FTP
// servers leave such names out of a plain listing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/sessions/sessions.hpp"
#include "tests/desktop/files/search_events.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
using jyr_test::file_content;
using jyr_test::OpenSite;
using jyr_test::put_file;
using jyr_test::SiteKind;

// One row of the table: a backend, and whether every name the cases make begins with a dot.
struct Row {
  SiteKind kind;
  // Defaults to false, so a row without dots names just its backend.
  bool dots = false;
};

// What the backends cannot do the same way.
bool changes_permissions(SiteKind k) {
  // Decides which half of the permissions test a backend has to pass. A kind not listed here, as
  // S3 and WebDav now, is expected to refuse the change.
  return k == SiteKind::Local || k == SiteKind::Sftp || k == SiteKind::Ftp || k == SiteKind::Proftpd;
}

// Each test calls open first: call, at, put, get and kind all work on the site_ it fills. Files
// are prepared and checked through the session's own file system, so a command is never checked by
// another command alone.
class RemoteFiles : public ::testing::TestWithParam<Row> {
 protected:
  // A session of this backend in an empty work folder; `keep_days` above 0 turns the Safe Net on.
  void open(std::uint32_t keep_days = 0) {
    // The ASSERTs here need a function that returns void, so the opened session is handed over
    // through site_ and not as a result.
    auto site = sites_.open(GetParam().kind, "site", [&](jyr_core::Profile& p) { p.keep_deleted_days = keep_days; });
    ASSERT_TRUE(site) << site.error();
    site_ = std::move(*site);
  }
  // A name of the cases as this row writes it ("a.txt", or ".a.txt" in a row with dots).
  std::string nm(const std::string& name) const {
    // A name that already has its dot stays as it is, so ".jyr-versions" is the same in each row,
    // and an empty name stays empty.
    return GetParam().dots && !name.empty() && name.front() != '.' ? "." + name : name;
  }
  // Adds the session id to its own copy of the arguments, so {} is enough for a command that needs
  // nothing else.
  jyr_test::CommandAnswer call(const std::string& name, Json args) {
    args["sessionId"] = site_.session_id;
    return jyr_test::call_command(sites_.app(), name, std::move(args));
  }
  // The path of a relative path in the work folder, each of its names as nm writes it.
  std::string at(const std::string& rel) const {
    // For "a/deep" in a row with dots the loop first takes characters 0 to 1, then 2 to 6, and
    // gives the work folder plus "/.a/.deep". An empty rel gives the work folder with a slash at
    // the end.
    std::string out = site_.folder;
    std::size_t start = 0;
    while (start <= rel.size()) {
      // After the last slash find answers npos, which min turns into the end of the string. start
      // then becomes size + 1 and the loop ends.
      const std::size_t slash = std::min(rel.find('/', start), rel.size());
      out += "/" + nm(rel.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  }
  void put(const std::string& rel, const std::string& content) {
    auto r = put_file(*site_.fs, at(rel), content);
    ASSERT_TRUE(r) << r.error();
  }
  std::string get(const std::string& rel) { return file_content(*site_.fs, at(rel)); }
  // Empty both when nothing is there and when the stat itself failed. EXPECT_FALSE(kind(...))
  // therefore asks whether there is an entry, not which kind it is.
  std::optional<jyr_core::fs::EntryKind> kind(const std::string& rel) {
    auto st = site_.fs->stat(at(rel));
    if (!st || !*st) return std::nullopt;
    return (*st)->kind;
  }
  static std::vector<std::string> names(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["name"].get<std::string>());
    // Sorted, so that the comparison does not rest on the order in which a backend lists its
    // entries.
    std::sort(out.begin(), out.end());
    return out;
  }

  jyr_test::SiteSessions sites_;
  // Filled by open. Being declared after sites_, it is destroyed before it.
  OpenSite site_;
};

TEST_P(RemoteFiles, ListingAnswersTheNormalisedFolderItsParentAndItsEntries) {
  open();
  ASSERT_TRUE(site_.fs->mkdir(at("sub")));
  put("sub/a.txt", "a");
  // Unlike local_list, which gives the path back as it was sent, this command answers the cleaned
  // path: the "." step and the last slash are gone.
  auto r = call("remote_list", {{"path", site_.folder + "/./" + nm("sub") + "/"}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["path"], at("sub"));
  EXPECT_EQ(r.value["parent"], site_.folder);
  EXPECT_THAT(names(r.value["entries"]), testing::ElementsAre(nm("a.txt")));
  EXPECT_EQ(r.value["entries"][0]["path"], at("sub/a.txt"));
  EXPECT_EQ(r.value["entries"][0]["size"], 1);

  // Three spellings of the top folder. The last is resolved from the text alone, as the test makes
  // no folder "/a".
  for (const char* root : {"", ".", "/a/.."}) {
    auto top = call("remote_list", {{"path", root}});
    ASSERT_TRUE(top.ok) << root << ": " << top.text;
    EXPECT_EQ(top.value["path"], "/");
    EXPECT_TRUE(top.value["parent"].is_null());
  }
}

TEST_P(RemoteFiles, MkdirMakesAFolder) {
  open();
  auto r = call("remote_mkdir", {{"path", at("made")}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(kind("made"), jyr_core::fs::EntryKind::Dir);
}

TEST_P(RemoteFiles, RenameOntoAnExistingItemIsRefusedAndChangesNothing) {
  open();
  put("a.txt", "a");
  put("b.txt", "b");
  // Some backends would replace the target in a bare rename, so both contents are read back to
  // show that neither file was touched.
  auto r = call("remote_rename", {{"from", at("a.txt")}, {"to", at("b.txt")}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "INVALID_INPUT");
  EXPECT_EQ(r.value["message"], "invalid input: " + at("b.txt") + " already exists");
  EXPECT_EQ(get("a.txt"), "a");
  EXPECT_EQ(get("b.txt"), "b");
}

TEST_P(RemoteFiles, RenameMovesAFileAndAFolderWithItsContents) {
  open();
  put("a.txt", "a");
  ASSERT_TRUE(site_.fs->mkdir(at("d")));
  put("d/in.txt", "in");
  // Moves the file into d before d itself is renamed, so the folder rename has to carry along an
  // entry that arrived by a rename as well as one written there.
  ASSERT_TRUE(call("remote_rename", {{"from", at("a.txt")}, {"to", at("d/moved.txt")}}).ok);
  auto r = call("remote_rename", {{"from", at("d")}, {"to", at("e")}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(get("e/in.txt"), "in");
  EXPECT_EQ(get("e/moved.txt"), "a");
  // The old names must be gone too; a backend that renames by copying could otherwise leave the
  // source behind.
  EXPECT_FALSE(kind("d"));
  EXPECT_FALSE(kind("a.txt"));
}

TEST_P(RemoteFiles, DeleteWithoutASafeNetRemovesAFolderTreeForGood) {
  open();
  auto made = site_.fs->ensure_dir(at("t/x"));
  ASSERT_TRUE(made) << made.error().debug();
  put("t/x/y.txt", "y");
  put("other.txt", "o");
  auto r = call("remote_delete", {{"targets", {at("t"), at("other.txt")}}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(kind("t"));
  EXPECT_FALSE(kind("other.txt"));
  // Both targets were the only things in the work folder, so an empty listing also shows that no
  // versions folder was made while the Safe Net is off.
  auto left = site_.fs->list(site_.folder);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_P(RemoteFiles, TheSafeNetKeepsADeletedFileAndPutsItBackThenPurgesACopy) {
  open(30);
  ASSERT_TRUE(site_.fs->mkdir(at("docs")));
  put("docs/report.txt", "v1");
  // Already true before anything was deleted: the answer follows from the Safe Net being on, not
  // from copies being there.
  ASSERT_TRUE(call("remote_has_versions", {}).value.get<bool>());

  ASSERT_TRUE(call("remote_delete", {{"targets", {at("docs/report.txt")}}}).ok);
  EXPECT_FALSE(kind("docs/report.txt"));
  // Asked with a slash at the end here and without one further down; both name the same folder.
  auto listed = call("remote_versions", {{"dir", at("docs") + "/"}});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_EQ(listed.value.size(), 1u) << listed.text;
  const Json copy = listed.value[0];
  std::vector<std::string> keys;
  for (auto& [k, v] : copy.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("path", "original", "name", "action", "at", "is_dir", "size"));
  EXPECT_EQ(copy["name"], nm("report.txt"));
  EXPECT_EQ(copy["action"], "deleted");
  EXPECT_EQ(copy["original"], at("docs/report.txt"));
  // The copy lies under the versions folder at the same relative path as the original, with "~"
  // and a suffix added to the name. The test leaves the suffix open.
  EXPECT_THAT(copy["path"].get<std::string>(), testing::StartsWith(at(".jyr-versions/docs/report.txt~")));

  // A new file took the place meanwhile: it is kept as overwritten, the old one comes back.
  put("docs/report.txt", "v2");
  // Restoring takes the path of the copy, not the original path; the command works out where it
  // belongs and answers that.
  auto restored = call("remote_restore", {{"path", copy["path"]}});
  ASSERT_TRUE(restored.ok) << restored.text;
  EXPECT_EQ(restored.value, at("docs/report.txt"));
  EXPECT_EQ(get("docs/report.txt"), "v1");
  auto after = call("remote_versions", {{"dir", at("docs")}});
  // Still one, but a different one: the v1 copy moved back to its place, and v2 went into the
  // versions folder when v1 replaced it.
  ASSERT_EQ(after.value.size(), 1u) << after.text;
  EXPECT_EQ(after.value[0]["action"], "overwritten");

  auto purged = call("remote_purge_version", {{"path", after.value[0]["path"]}});
  ASSERT_TRUE(purged.ok) << purged.text;
  EXPECT_TRUE(call("remote_versions", {{"dir", at("docs")}}).value.empty());
}

// Each delete finds the versions folder the first one made (a dot folder in the site's top folder).
TEST_P(RemoteFiles, EveryDeleteIsKeptNotOnlyTheFirst) {
  open(30);
  put("one.txt", "1");
  put("two.txt", "2");
  // Two separate commands and not one with two targets, because the second delete has to cope with
  // a versions folder that already exists.
  for (const char* name : {"one.txt", "two.txt"}) {
    auto r = call("remote_delete", {{"targets", {at(name)}}});
    ASSERT_TRUE(r.ok) << name << ": " << r.text;
  }
  auto copies = call("remote_versions", {{"dir", site_.folder}});
  ASSERT_TRUE(copies.ok) << copies.text;
  std::vector<std::string> kept;
  for (const auto& c : copies.value) kept.push_back(c["name"].get<std::string>());
  std::sort(kept.begin(), kept.end());
  EXPECT_THAT(kept, testing::ElementsAre(nm("one.txt"), nm("two.txt")));
}

TEST_P(RemoteFiles, DeletingInsideTheVersionsFolderIsForGood) {
  open(30);
  put("old.txt", "o");
  ASSERT_TRUE(call("remote_delete", {{"targets", {at("old.txt")}}}).ok);
  auto copies = call("remote_versions", {{"dir", site_.folder}});
  ASSERT_EQ(copies.value.size(), 1u) << copies.text;
  // The target is the kept copy itself. Were it kept again, each attempt to clear the versions
  // folder would only add another copy.
  ASSERT_TRUE(call("remote_delete", {{"targets", {copies.value[0]["path"]}}}).ok);
  EXPECT_TRUE(call("remote_versions", {{"dir", site_.folder}}).value.empty());
  // Lists the folder directly as well, so a leftover that remote_versions does not report would
  // still be found. The folder itself remains, only empty.
  auto versions = site_.fs->list(at(".jyr-versions"));
  ASSERT_TRUE(versions) << versions.error().display();
  EXPECT_TRUE(versions->empty());
}

TEST_P(RemoteFiles, TextIsWrittenReadBackAndAStaleSaveIsRefused) {
  open();
  auto w = call("remote_write_text", {{"path", at("n.txt")}, {"content", "hello"}});
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(w.value["path"], at("n.txt"));
  EXPECT_EQ(w.value["size"], 5);
  auto r = call("remote_read_text", {{"path", at("n.txt")}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.value["content"], "hello");
  EXPECT_EQ(r.value["size"], 5);
  // The file has 5 bytes and the save expects 1, so it is refused as stale although nobody changed
  // the file in between.
  auto stale = call("remote_write_text", {{"path", at("n.txt")}, {"content", "x"}, {"expectedSize", 1}});
  ASSERT_FALSE(stale.ok);
  EXPECT_THAT(stale.value["message"].get<std::string>(), testing::HasSubstr("changed on the server"));
  EXPECT_EQ(get("n.txt"), "hello");
}

TEST_P(RemoteFiles, PermissionsChangeWhereTheProtocolHasThemAndAreRefusedElsewhere) {
  open();
  put("p.txt", "p");
  auto r = call("remote_set_attrs", {{"targets", {at("p.txt")}}, {"fileMode", 0600}, {"apply", "selected"}});
  if (changes_permissions(GetParam().kind)) {
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value, 1);
    auto st = site_.fs->stat(at("p.txt"));
    ASSERT_TRUE(st && *st);
    // This is 0600 written out: read and write for the owner, nothing for group and others.
    EXPECT_EQ((*st)->permissions, "rw-------");
  } else {
    // A backend without permissions must say so with an error; a silent success would let the
    // caller believe that the mode had changed.
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR");
    EXPECT_EQ(r.value["message"], "protocol error: this connection cannot change permissions");
  }
}

TEST_P(RemoteFiles, ACommandOnAClosedSessionIsAConnectionError) {
  open();
  // A local session is excused from a successful disconnect. The line after this removes the
  // session from the registry directly, so it is gone in every row.
  ASSERT_TRUE(call("disconnect", {}).ok || GetParam().kind == SiteKind::Local);
  (void)sites_.state().sessions->remove(site_.session_id);
  auto r = call("remote_list", {{"path", site_.folder}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "CONNECTION");
  EXPECT_EQ(r.value["message"], "connection error: this session is no longer connected");
}

// A search opens a connection of its own through the site's profile (or the disk for "local").
TEST_P(RemoteFiles, ASearchWalksTheSiteOnItsOwnConnection) {
  open();
  // Created before the search starts, so that its first batch cannot be missed.
  jyr_test::SearchEvents events(sites_.host());
  ASSERT_TRUE(site_.fs->ensure_dir(at("a/deep")));
  put("a/deep/Report.TXT", "r");
  put("a/notes.md", "n");
  put("top.txt", "t");
  // A null profile_id stands for this computer's disk; the other backends pass the profile the
  // search should connect with.
  Json place = {{"profile_id", GetParam().kind == SiteKind::Local ? Json(nullptr) : Json(site_.profile_id)},
                {"path", site_.folder}};
  // Rows with dots ask for hidden entries, as all their names begin with a dot. The pattern is in
  // lower case and still has to find Report.TXT.
  auto r = jyr_test::call_command(sites_.app(), "search_start", {{"place", place}, {"query", {{"name", "*.txt"}, {"include_hidden", GetParam().dots}}}});
  ASSERT_TRUE(r.ok) << r.text;
  auto got = events.until_done(r.value.get<std::string>());
  // Detaches the sink while events is still alive, since events is a local of this test and goes
  // away before the host does.
  sites_.host().set_sink({});
  ASSERT_FALSE(got.empty());
  std::vector<std::string> found, folders;
  for (const auto& e : got) {
    if (e["type"] != "batch") continue;
    folders.push_back(e["current"].get<std::string>());
    for (const auto& f : e["found"]) found.push_back(f["path"].get<std::string>());
  }
  EXPECT_THAT(found, testing::ElementsAre(at("top.txt"), at("a/deep/Report.TXT")));
  // Each folder sends a batch, even one without a match such as a, and a parent comes before its
  // subfolders.
  EXPECT_THAT(folders, testing::ElementsAre(site_.folder, at("a"), at("a/deep")));
  EXPECT_EQ(got.back()["errors"], Json::array());
  EXPECT_TRUE(got.back()["error"].is_null());
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteFiles,
                         testing::Values(Row{SiteKind::Local}, Row{SiteKind::Sftp}, Row{SiteKind::Ftp},
                                         Row{SiteKind::Ftp, true}, Row{SiteKind::Proftpd}, Row{SiteKind::Proftpd, true},
                                         Row{SiteKind::S3}, Row{SiteKind::WebDav}),
                         [](const testing::TestParamInfo<Row>& info) {
                           // GoogleTest needs a different name for each row, and Ftp and Proftpd
                           // appear twice; the suffix keeps the two apart.
                           return jyr_test::site_kind_name(info.param.kind) + (info.param.dots ? "_dots" : "");
                         });

}  // namespace
