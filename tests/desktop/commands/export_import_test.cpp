/*
 * Runs the profile export and import commands on a store and a temporary folder, and checks what
 * they return, what is on disk and what the store holds afterwards. Exports start from profiles
 * saved through the fixture and are compared with expected text or read back in; imports mostly
 * start from files the test writes itself. Both commands return the number of profiles as a JSON
 * number. Failure tests check the error and, in many cases, that the target or the store is
 * unchanged. Two tests change settings of the whole process, the file-size limit and the umask,
 * and put them back before they check the export results.
 */
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>

#include "core/store/profiles.hpp"
#include "profiles_fixture.hpp"

namespace {

using namespace profiles_test;
using jyr_core::CoreError;
namespace cmd = jyr_transfer_lib::commands;
namespace store = jyr_core::store;
namespace fs = std::filesystem;

// The helpers call the command functions directly with a finished path. PathsWithANulAreRefused
// goes through `call` with JSON text instead, because there the decoding of the argument matters.
class ExportImport : public ProfilesFixture {
 protected:
  jyr_core::Result<Json> export_to(const fs::path& p) { return cmd::export_profiles(state, p.string()); }
  jyr_core::Result<Json> import_from(const fs::path& p) { return cmd::import_profiles(state, p.string()); }

  // Lists what the store holds now. It returns a value, so it cannot use ASSERT, which needs a
  // void function; a failed listing is recorded as a test failure and gives an empty list.
  std::vector<jyr_core::Profile> stored() {
    auto r = store::list_profiles(*state.store);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<jyr_core::Profile>{};
  }

  // A complete SFTP profile with every optional part set.
  static Json full_profile() {
    Json p = profile_json("full-1", "Full");
    p["folder"] = "Work";
    p["auth"] = {{"type", "key_file"}, {"path", "/home/bob/.ssh/id_ed25519"}};
    p["remote_path"] = "/srv/www";
    p["local_path"] = "/home/bob/www";
    // An explicit false, which must not be mixed up with "not set": the layout test expects false
    // for this profile and null for the minimal one.
    p["passive_mode"] = false;
    p["favorite"] = true;
    // The letter outside ASCII and the quotes check the writing of strings: the export keeps the
    // letter as UTF-8 and escapes the quotes.
    p["notes"] = "Zürich \"main\" box";
    p["web_url"] = "https://example.com";
    p["web_root"] = "/srv/www/htdocs";
    p["proxy"] = {{"kind", "http"}, {"host", "proxy.local"}, {"port", 3128}, {"username", "pu"}};
    p["jump"] = {{"host", "jump.local"}, {"port", 2222}, {"username", "ju"}, {"auth", {{"type", "agent"}}}};
    p["region"] = "eu-west-1";
    p["keep_deleted_days"] = 30;
    p["versions_path"] = "/srv/.versions";
    return p;
  }
};

TEST_F(ExportImport, EmptyExport) {
  auto r = export_to(dir / "empty.json");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Having nothing to export is a success with count 0, and the file is still written, with an
  // empty list in it.
  EXPECT_EQ(*r, Json(0));
  EXPECT_EQ(jyr_test::read_file(dir / "empty.json"),
            "{\n  \"format\": \"jyr-transfer-profiles\",\n  \"profiles\": [],\n  \"version\": 1\n}");
}

TEST_F(ExportImport, ExportLayoutSortsMembersAtEveryLevel) {
  save_ok(save_args(full_profile()));
  Json minimal = profile_json("min-1", "minimal");
  save_ok(save_args(minimal));
  auto r = export_to(dir / "out.json");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json(2));
  // Compared byte by byte: two spaces of indent, members in alphabetical order whatever order
  // full_profile() set them in, parts that are not set written as null, and no line break at the
  // end.
  const std::string expected = R"({
  "format": "jyr-transfer-profiles",
  "profiles": [
    {
      "auth": {
        "path": "/home/bob/.ssh/id_ed25519",
        "type": "key_file"
      },
      "favorite": true,
      "folder": "Work",
      "host": "example.com",
      "id": "full-1",
      "jump": {
        "auth": {
          "type": "agent"
        },
        "host": "jump.local",
        "port": 2222,
        "username": "ju"
      },
      "keep_deleted_days": 30,
      "local_path": "/home/bob/www",
      "managed": false,
      "name": "Full",
      "notes": "Zürich \"main\" box",
      "passive_mode": false,
      "port": 22,
      "protocol": "sftp",
      "proxy": {
        "host": "proxy.local",
        "kind": "http",
        "port": 3128,
        "username": "pu"
      },
      "region": "eu-west-1",
      "remote_path": "/srv/www",
      "username": "bob",
      "versions_path": "/srv/.versions",
      "web_root": "/srv/www/htdocs",
      "web_url": "https://example.com"
    },
    {
      "auth": {
        "type": "password"
      },
      "favorite": false,
      "folder": null,
      "host": "example.com",
      "id": "min-1",
      "jump": null,
      "keep_deleted_days": 0,
      "local_path": null,
      "managed": false,
      "name": "minimal",
      "notes": null,
      "passive_mode": null,
      "port": 22,
      "protocol": "sftp",
      "proxy": null,
      "region": null,
      "remote_path": null,
      "username": "bob",
      "versions_path": null,
      "web_root": null,
      "web_url": null
    }
  ],
  "version": 1
})";
  EXPECT_EQ(jyr_test::read_file(dir / "out.json"), expected);
}

TEST_F(ExportImport, RoundTripSavesEveryProfileAgainUnderNewIds) {
  save_ok(save_args(full_profile()));
  // An anonymous site has an empty user name. It has to pass the checks when saved and again at
  // each import.
  Json ftp = profile_json("ftp-1", "Anonymous mirror");
  ftp["protocol"] = "ftp";
  ftp["port"] = 21;
  ftp["username"] = "";
  ftp["auth"] = {{"type", "anonymous"}};
  save_ok(save_args(ftp));
  auto before = stored();
  ASSERT_TRUE(export_to(dir / "sites.json").has_value());

  // Each round adds both profiles again: 2 saved and 2 times 2 imported make the 6 expected below.
  for (int round = 1; round <= 2; ++round) {
    auto r = import_from(dir / "sites.json");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, Json(2));
  }
  auto after = stored();
  ASSERT_EQ(after.size(), 6u) << "importing twice gives two copies";
  // Six different ids mean that no import reused the id in the file, which would have overwritten
  // or clashed with the original.
  std::set<std::string> ids;
  for (const auto& p : after) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 6u);
  for (const auto& original : before) {
    int copies = 0;
    for (const auto& p : after) {
      // The original itself is left out, or the count would come to 3 and not 2.
      if (p.id == original.id) continue;
      auto same = p;
      // The id is the one member allowed to differ. With it set equal, the comparison covers the
      // rest of the profile.
      same.id = original.id;
      if (same == original) ++copies;
    }
    EXPECT_EQ(copies, 2) << original.name;
  }
}

TEST_F(ExportImport, FailedExportLeavesTheOlderFileWhole) {
  save_ok(save_args(full_profile()));
  const fs::path target = dir / "sites.json";
  jyr_test::write_file(target, "older export");

  // A file-size limit makes the write of the new document fail part-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process when a write goes over the limit. When it is ignored, the
  // write returns an error, which is what the export has to handle.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The document for a full profile is far longer than 64 bytes, so the write cannot finish. Only
  // the soft limit is lowered; the hard one stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = export_to(target);
  // Put back before any check, because the limit holds for every file the process writes,
  // including later ones of the test run.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(r.error().to_command_error().code, "STORAGE_IO");
  EXPECT_EQ(jyr_test::read_file(target), "older export");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no fixed order, so they are sorted before the comparison.
  // "data" is there besides the export target.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"data", "sites.json"})) << "no temporary file is left behind";

  // With the limit lifted the same export works, so the failed attempt left nothing that stands in
  // its way.
  ASSERT_TRUE(export_to(target).has_value());
  EXPECT_NE(jyr_test::read_file(target), "older export");
}

TEST_F(ExportImport, ExportFailures) {
  auto folder = export_to(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), CoreError::path(dir.path().string() + " is not a regular file"));
  // The export does not create missing parent folders; the absent path is reported as such.
  auto missing = export_to(dir / "no" / "such" / "x.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_command_error().code, "PATH_NOT_FOUND");
}

TEST_F(ExportImport, ExportFollowsASymbolicLink) {
  jyr_test::write_file(dir / "real.json", "old");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  ASSERT_TRUE(export_to(dir / "link.json").has_value());
  // Replacing the name link.json itself would turn the link into a plain file and leave real.json
  // with its old text. The new text has to land in the file that the link points to.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_NE(jyr_test::read_file(dir / "real.json"), "old");
}

TEST_F(ExportImport, RelativeOrEmptyPathsAreRefusedBeforeAnyFileWork) {
  for (const char* p : {"", "sites.json", "./sites.json"}) {
    // Both commands have the same signature, so one loop can hold them to the same rule and the
    // same error text.
    for (auto* command : {&cmd::export_profiles, &cmd::import_profiles}) {
      auto r = (*command)(state, p);
      ASSERT_FALSE(r.has_value()) << p;
      EXPECT_EQ(r.error(), CoreError::path(std::string(p) + " is not an absolute path"));
      EXPECT_EQ(r.error().to_command_error().code, "PATH_INVALID");
    }
  }
  // A relative path would have been resolved against the working directory, so that is where a
  // stray file would show.
  EXPECT_FALSE(fs::exists("sites.json"));
}

TEST_F(ExportImport, JsonShapes) {
  Json p1 = profile_json("x", "one");
  // The same id as the profile above. Both are imported all the same, since ids in the file are
  // not used as keys in the store.
  Json p2 = profile_json("x", "two");
  jyr_test::write_file(dir / "bare.json", Json::array({p1, p2}).dump());
  EXPECT_EQ(*import_from(dir / "bare.json"), Json(2));

  // Neither the format name nor the version is checked, and unknown members are ignored; only
  // `profiles` decides. This adds one site to the two from the bare list.
  Json other = {{"format", "something else"}, {"version", 99}, {"extra", true}, {"profiles", Json::array({p1})}};
  jyr_test::write_file(dir / "other.json", other.dump(2));
  EXPECT_EQ(*import_from(dir / "other.json"), Json(1));
  EXPECT_EQ(stored().size(), 3u);

  // Four shapes that are valid JSON but no export: no list at all, an object where the list
  // belongs, a bare string, and a list whose element is no profile. The store must stay at 3 sites
  // after them.
  for (const char* text : {R"({"format":"jyr-transfer-profiles","version":1})", R"({"profiles":{"a":1}})", R"("text")",
                           R"({"profiles": [1]})"}) {
    jyr_test::write_file(dir / "bad.json", text);
    auto r = import_from(dir / "bad.json");
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid) << text;
  }
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ExportImport, OneUnreadableProfileFailsTheWholeImport) {
  // The good profile comes first on purpose. A loop that saved while reading would already have
  // stored it when it met the bad one, so an empty store at the end shows that the list is read in
  // full before anything is saved.
  Json good = profile_json("x", "good");
  Json bad = profile_json("y", "bad");
  bad.erase("host");
  jyr_test::write_file(dir / "f.json", Json::array({good, bad}).dump());
  auto r = import_from(dir / "f.json");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
  EXPECT_NE(r.error().text().find("missing field `host`"), std::string::npos) << r.error().text();
  EXPECT_EQ(stored().size(), 0u);
}

TEST_F(ExportImport, InvalidProfilesAreSkippedAndNotCounted) {
  // This one reads without error but is not a valid site. Unlike a profile that cannot be read, it
  // is passed over and the others are kept: 3 in the file, 2 counted and stored.
  Json port0 = profile_json("x", "port zero");
  port0["port"] = 0;
  jyr_test::write_file(dir / "f.json", Json::array({profile_json("a", "a"), port0, profile_json("b", "b")}).dump());
  EXPECT_EQ(*import_from(dir / "f.json"), Json(2));
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(ExportImport, ImportPlantsNoOrganisationSites) {
  Json managed = profile_json("m", "Department share");
  managed["managed"] = true;
  // Profiles with the protocol "device" are not taken over, so only the first of the two is
  // counted. That one loses its `managed` mark on the way in.
  Json device = profile_json("d", "My laptop");
  device["protocol"] = "device";
  device["managed"] = true;
  jyr_test::write_file(dir / "f.json", Json::array({managed, device}).dump());
  EXPECT_EQ(*import_from(dir / "f.json"), Json(1));
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "Department share");
  EXPECT_FALSE(list[0].managed) << "an imported site is the user's own, editable and deletable";
}

TEST_F(ExportImport, SizeLimit) {
  // 10 times 1024 times 1024 bytes, the largest file that is still accepted.
  const std::size_t limit = 10'485'760;
  // Two bytes of brackets and limit - 2 spaces give exactly the limit. JSON allows the spaces, so
  // the text is a valid empty list and its size alone decides the outcome.
  std::string exact = "[]" + std::string(limit - 2, ' ');
  jyr_test::write_file(dir / "exact.json", exact);
  auto r = import_from(dir / "exact.json");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json(0));

  // One more space makes it limit + 1 bytes, and the content is still valid JSON.
  jyr_test::write_file(dir / "over.json", exact + " ");
  auto over = import_from(dir / "over.json");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), CoreError::invalid("file is too large to be a profile export"));
}

TEST_F(ExportImport, KindDetectionAndReadFailures) {
  std::string xml = jyr_test::read_file(std::string(JYR_SOURCE_DIR) + "/tests/desktop/import/sitemanager_current.xml");
  // The kind is told from the content: white space in front does not hide that the file is XML.
  jyr_test::write_file(dir / "sites.xml", "  \n\t" + xml);
  auto r = import_from(dir / "sites.xml");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json(6));
  for (const auto& p : stored()) EXPECT_EQ(p.folder, std::optional<std::string>("Imported from FileZilla"));

  // A byte order mark is not skipped like white space, so this file is not taken for XML and fails
  // in the JSON reader.
  jyr_test::write_file(dir / "bom.xml", "\xEF\xBB\xBF" + xml);
  auto bom = import_from(dir / "bom.xml");
  ASSERT_FALSE(bom.has_value());
  EXPECT_EQ(bom.error().kind(), CoreError::Kind::Invalid) << "read as JSON";

  jyr_test::write_file(dir / "empty.xml", "<FileZilla3><Servers/></FileZilla3>");
  EXPECT_EQ(import_from(dir / "empty.xml").error(), CoreError::invalid("no servers found in the FileZilla export"));

  // The byte E9 on its own is not valid UTF-8. That is reported as a failure to read the file
  // (Io), not as bad JSON (Invalid).
  jyr_test::write_file(dir / "latin1.json", "[\"caf\xE9\"]");
  auto latin1 = import_from(dir / "latin1.json");
  ASSERT_FALSE(latin1.has_value());
  EXPECT_EQ(latin1.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(latin1.error().to_command_error().code, "STORAGE_IO");

  auto missing = import_from(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_command_error().code, "PATH_NOT_FOUND");

  jyr_test::write_file(dir / "syntax.json", "[\n  {\"id\": }\n]");
  auto syntax = import_from(dir / "syntax.json");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_EQ(syntax.error().kind(), CoreError::Kind::Invalid);
  // The missing value stands on the second of the three lines, and the message has to say so, to
  // help the user find it.
  EXPECT_NE(syntax.error().text().find("line 2"), std::string::npos) << syntax.error().text();
}

// More lenient than the reading of chat messages, where a field given twice is an error.
TEST_F(ExportImport, DuplicateKeysKeepTheirLastValue) {
  // The file is read as one JSON value first, so a key given twice anywhere keeps its last value.
  jyr_test::write_file(dir / "dup.json",
                       R"({"format":"a","format":"b","profiles":[{"id":"a","name":"one","name":"two",)"
                       R"("protocol":"sftp","host":"h","port":22,"username":"u","auth":{"type":"password"},)"
                       R"("extra":{"k":1,"k":2}}]})");
  auto r = import_from(dir / "dup.json");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, Json(1));
  auto list = stored();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "two");
}

}  // namespace

namespace {

// Only a regular file is replaced or read. Exporting onto a FIFO or a folder, or importing one, is
// refused at once, without blocking on the FIFO, and the target stays what it was.
TEST_F(ExportImport, WhatIsNoRegularFileIsNeitherReplacedNorRead) {
  save_ok(save_args(full_profile()));
  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "link-to-pipe");
  fs::create_directory(dir / "folder");
  // The link is followed when the kind of file is checked, yet the error names the path as the
  // caller gave it.
  for (const fs::path& p : {fifo, dir / "link-to-pipe", dir / "folder"}) {
    SCOPED_TRACE(p.string());
    // A plain open of a FIFO waits until the other end is opened too, so a check made too late
    // would show as a hang here and not as a failed comparison.
    auto exported = export_to(p);
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error(), CoreError::path(p.string() + " is not a regular file"));
    auto imported = import_from(p);
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), CoreError::path(p.string() + " is not a regular file"));
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // This device never comes to an end, so reading it until the end would not return.
  auto device = import_from("/dev/zero");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), CoreError::path("/dev/zero is not a regular file"));
  std::size_t left = 0;
  // With position 0, rfind can match only at the very start, so this counts the names that begin
  // with ".pipe". The comparison gives 0 or 1, which is added up.
  for (const auto& e : fs::directory_iterator(dir.path())) left += e.path().filename().string().rfind(".pipe", 0) == 0;
  EXPECT_EQ(left, 0u) << "no temporary file is left behind";
}

// A NUL in a path would cut it short at the system call: "a\0.json" would write "a".
TEST_F(ExportImport, PathsWithANulAreRefused) {
  save_ok(save_args(full_profile()));
  // Creates a valid export under the name that the second path would have if it were cut at the
  // NUL. An import of the cut path would then succeed and add a site, which the count at the end
  // would reveal.
  ASSERT_TRUE(export_to(dir / "x").has_value());
  for (const char* command : {"export_profiles", "import_profiles"}) {
    // The doubled backslash puts the six characters of a JSON escape into the text. The NUL itself
    // appears only when the command's arguments are decoded.
    for (const std::string& p : {(dir / "a").string() + "\\u0000.json", (dir / "x").string() + "\\u0000y"}) {
      SCOPED_TRACE(std::string(command) + " " + p);
      auto a = call(command, R"({"path":")" + p + R"("})");
      ASSERT_FALSE(a.ok);
      EXPECT_EQ(a.value["code"], "PATH_INVALID");
      EXPECT_EQ(a.value["message"], "invalid path: path contains a NUL byte");
    }
  }
  // "a" was never created by the test, so its presence would mean that an export had written to
  // the cut path.
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(stored().size(), 1u) << "nothing was imported";
}

// The export names every host and user: it is written 0600 whatever the umask, also over a file
// that was readable by others.
TEST_F(ExportImport, TheExportFileIsTheOwnersAlone) {
  save_ok(save_args(full_profile()));
  // With a umask of 0 the system takes no permission away from new files, so the 0600 expected
  // below has to come from the export itself.
  const mode_t old_mask = ::umask(0);
  auto fresh = export_to(dir / "fresh.json");
  jyr_test::write_file(dir / "old.json", "{}");
  // Sets the older file to readable by everyone, to show that its mode is not carried over to the
  // new one.
  ASSERT_EQ(::chmod((dir / "old.json").c_str(), 0644), 0);
  auto replaced = export_to(dir / "old.json");
  ::umask(old_mask);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  ASSERT_TRUE(replaced.has_value()) << replaced.error().display();
  for (const char* name : {"fresh.json", "old.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mask drops the bits for the file type and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

}  // namespace
