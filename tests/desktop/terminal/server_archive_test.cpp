// remote_compress and remote_extract against a real OpenSSH server with zip, unzip and tar, and
// against the same server with a PATH that has no zip and no unzip: names a shell would read as
// code, every archive ending, hostile archives, and the refusals before any tool runs.

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/archive.hpp"
#include "core/connector/known_hosts.hpp"
#include "desktop/org/state.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/site_sessions.hpp"

namespace {

using jyr_core::Json;
namespace stdfs = std::filesystem;
using jyr_transfer_lib::org::AccessLevel;

// Names that mean something to a shell, each a file of its own.
const std::vector<std::string> kNames = {
    "it's here.txt", "$HOME x", "`touch pwned`", "$(touch pwned2)", "new\nline", "-rf", "semi;colon&&true", "é ü",
};

// One member of a test archive: a file with its content, or a symbolic link to `link`.
struct Member {
  std::string name;
  std::string content;
  // When this is not empty the member is a link and `content` is ignored.
  std::string link;
};

// An archive in memory, with the members written as given (libarchive's writer keeps names as
// they are; only its reader cleans them).
std::string archive_of(bool zip, const std::vector<Member>& members) {
  // The members go through libarchive's writer one by one: header first, then the data of regular
  // files. Nothing touches the disk, and the finished bytes are returned for the test to upload.
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    // Restricted pax writes plain tar headers and adds extended ones only where an entry needs
    // them; with the gzip filter the result is a .tar.gz.
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The writer cannot grow this buffer, so an archive has to fit into 1 MiB. The members used here
  // have a few bytes each.
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, content, link] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (link.empty()) {
      // The size has to be known before the header is written, because a tar header states it
      // ahead of the data.
      archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
    } else {
      // A link's target is kept in the entry itself, so it gets neither a size nor data.
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, link.c_str());
    }
    archive_write_header(a, e);
    if (link.empty()) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes what is still pending, such as the zip directory or the end of the gzip stream,
  // into the buffer. `used` is final only after this, and the buffer has to stay alive until then.
  archive_write_close(a);
  archive_write_free(a);
  // Built from a length, since an archive holds zero bytes that would end a C string early.
  return std::string(buf.data(), used);
}

// Opens one SFTP site for each test and calls the two commands on its session. What they did is
// then looked up through the site's own file system, not taken from their answers.
class ServerArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = sites_.open(jyr_test::SiteKind::Sftp);
    ASSERT_TRUE(site) << site.error();
    site_ = *site;
  }
  // The file commands pass over names holding a newline; the server's rm takes everything.
  void TearDown() override { (void)site_.fs->run("rm -rf -- " + jyr_core::archive::shell_quote(site_.folder)); }

  // An empty `session` means the fixture's own site; tests with a second site pass its id. The
  // answer is returned unchecked, because many callers want a refusal.
  jyr_test::CommandAnswer compress(const std::vector<std::string>& paths, const std::string& archive,
                                   const std::string& format, const std::string& session = {}) {
    return jyr_test::call_command(sites_.app(), "remote_compress",
                                  {{"sessionId", session.empty() ? site_.session_id : session},
                                   {"paths", paths},
                                   {"archive", archive},
                                   {"format", format}});
  }
  jyr_test::CommandAnswer extract(const std::string& archive, const std::string& dest, const std::string& session = {}) {
    return jyr_test::call_command(
        sites_.app(), "remote_extract",
        {{"sessionId", session.empty() ? site_.session_id : session}, {"archive", archive}, {"dest", dest}});
  }
  std::string in(const std::string& name) const { return site_.folder + "/" + name; }
  // stat yields a result around an optional; value_or turns a failed call into an empty optional,
  // so an error reads as "does not exist".
  bool exists(const std::string& path) { return site_.fs->stat(path).value_or(std::nullopt).has_value(); }
  void put(const std::string& path, const std::string& content) {
    auto r = jyr_test::put_file(*site_.fs, path, content);
    ASSERT_TRUE(r) << r.error();
  }

  jyr_test::SiteSessions sites_;
  jyr_test::OpenSite site_;
};

// Covers names in three places: the packed files, the archive and the destination. Each holds
// characters that a shell would act on if they were not quoted.
TEST_F(ServerArchives, NamesAShellWouldReadAsCodeArePackedAndUnpackedAsTheyAre) {
  ASSERT_TRUE(site_.fs->mkdir(in("src")));
  std::vector<std::string> paths;
  for (const auto& n : kNames) {
    put(in("src/" + n), "content of " + n);
    paths.push_back(in("src/" + n));
  }
  // The archive names carry a quote, a space, a dollar and backquotes, and the second starts with
  // a dash, which a tool given the bare name would read as an option.
  for (const auto& [format, name] : {std::pair{"zip", "o'k $x.zip"}, std::pair{"tar_gz", "-o'k `x`.tar.gz"}}) {
    SCOPED_TRACE(format);
    auto made = compress(paths, in(name), format);
    ASSERT_TRUE(made.ok) << made.text;
    // The command answers with the path of the archive it made. With zip installed this is the
    // path asked for; the last test in this file shows it can differ.
    EXPECT_EQ(made.value, in(name));
    ASSERT_TRUE(exists(in(name)));
    // None of these nested folders exists yet, so extracting has to make the whole path, quotes in
    // the last name included.
    const std::string dest = in(std::string("out ") + format + "/new/'deep'");
    auto r = extract(in(name), dest);
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value.is_null());
    for (const auto& n : kNames) {
      // unzip leaves control characters out of the names it writes.
      std::string written = n;
      // For zip, "new\nline" is therefore looked for as "newline"; tar keeps the newline.
      if (std::string(format) == "zip") std::erase(written, '\n');
      // The files lie directly in the destination, without "src" in front: members are named
      // relative to the folder that holds the selected items.
      EXPECT_EQ(jyr_test::file_content(*site_.fs, dest + "/" + written), "content of " + n) << n;
    }
  }
  // Nothing ran that a name spelled out.
  for (const auto& where : {in("src"), site_.folder}) {
    // A `touch` that had run would leave its file in the shell's working folder, so both the
    // folder of the packed files and that of the archives are searched.
    EXPECT_FALSE(exists(where + "/pwned")) << where;
    EXPECT_FALSE(exists(where + "/pwned2")) << where;
  }
}

TEST_F(ServerArchives, EveryEndingUnpacksWithItsTool) {
  put(in("data.txt"), "packed by tar");
  struct Case {
    std::string name;
    std::string flag;
  };
  // The flag is tar's letter for the compression: z for gzip, j for bzip2, J for xz, none for a
  // plain tar. The first line thus becomes "tar -czf". The capitals in a.TAR.GZ check that the
  // ending is matched without regard to case.
  for (const auto& c : {Case{"a.TAR.GZ", "z"}, Case{"a.tgz", "z"}, Case{"a.tar.bz2", "j"}, Case{"a.tbz2", "j"},
                        Case{"a.tar.xz", "J"}, Case{"a.txz", "J"}, Case{"a.tar", ""}}) {
    SCOPED_TRACE(c.name);
    auto made = site_.fs->run(fmt::format("tar -c{}f {} -C {} data.txt", c.flag, jyr_core::archive::shell_quote(in(c.name)),
                                          jyr_core::archive::shell_quote(site_.folder)));
    // Two things can go wrong: the command may not run at all, or it may run and end with a status
    // other than 0. The message shows the text of whichever happened.
    ASSERT_TRUE(made && made->exit_status == 0u) << (made ? made->stderr_text : made.error().display());
    auto r = extract(in(c.name), in("x-" + c.name));
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(jyr_test::file_content(*site_.fs, in("x-" + c.name + "/data.txt")), "packed by tar");
  }
  // No a.rar was ever put on the server, so this answer can only come from the name, before the
  // archive is opened.
  auto rar = extract(in("a.rar"), in("x"));
  ASSERT_FALSE(rar.ok);
  EXPECT_EQ(rar.value["code"], "INVALID_INPUT");
  EXPECT_EQ(rar.value["message"],
            "invalid input: not an archive JYR Transfer can extract (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tar.xz)");
  EXPECT_FALSE(exists(in("x")));
}

TEST_F(ServerArchives, AHostileArchiveIsRefusedAndWritesNothing) {
  // The name of the site's folder keeps runs apart. The path is later checked with
  // std::filesystem, which works because the server runs on this machine.
  const std::string outside = fmt::format("/tmp/jyr-hostile-{}", stdfs::path(site_.folder).filename().string());
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const std::string name = zip ? "bad.zip" : "bad.tar.gz";
    // The harmless ok.txt comes first on purpose: extracting member by member until a bad one
    // turned up would leave it behind.
    put(in(name), archive_of(zip, {{"ok.txt", "fine"}, {"../escaped.txt", "up"}, {outside, "absolute"}}));
    auto r = extract(in(name), in("dest"));
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "INVALID_INPUT");
    // The message names both bad members in the order of the archive and leaves ok.txt out.
    EXPECT_EQ(r.value["message"], "invalid input: the archive has members that would be written outside the "
                                  "destination folder: ../escaped.txt, " + outside);
    // Not even the destination folder may be made. From inside it, "../escaped.txt" would land
    // beside it, which is the next path checked.
    EXPECT_FALSE(exists(in("dest")));
    EXPECT_FALSE(exists(in("escaped.txt")));
    EXPECT_FALSE(stdfs::exists(outside));
  }
}

// Links: one that leads outside (absolute, or up through "..") refuses the archive before anything
// is written; links that stay inside are kept; and a member that would be written through a link
// of the destination that leads outside is refused too, while one through a link inside is not.
TEST_F(ServerArchives, LinksLeadingOutsideAreRefusedAndLinksInsideAreKept) {
  const std::string outside = fmt::format("/tmp/jyr-links-{}", stdfs::path(site_.folder).filename().string());
  // The folder has to exist, so that a write through one of the links would succeed and be seen at
  // the end.
  ASSERT_TRUE(site_.fs->run("mkdir -p " + jyr_core::archive::shell_quote(outside)));
  for (bool zip : {true, false}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    const std::string ext = zip ? ".zip" : ".tar.gz";
    // From bad/sub, "../../escaped" climbs over "bad" to "escaped" beside it. The last two members
    // would be written through the links, but it is the links themselves that the message names.
    put(in("bad" + ext), archive_of(zip, {{"ok.txt", "fine"},
                                          {"ln", "", outside},
                                          {"sub/up", "", "../../escaped"},
                                          {"ln/x", "through the link"},
                                          {"sub/up/y", "through the other"}}));
    auto bad = extract(in("bad" + ext), in("bad"));
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["code"], "INVALID_INPUT");
    EXPECT_EQ(bad.value["message"], "invalid input: the archive has links that lead outside the destination folder: "
                                    "ln -> " + outside + ", sub/up -> ../../escaped");
    EXPECT_FALSE(exists(in("bad")));

    // Each format gets a destination of its own; otherwise the "out" link made in the zip round
    // would still be there in the tar round and have its archive refused.
    const std::string dest = in(zip ? "good-zip" : "good-tar");
    // The links resolve inside the destination: bin/tool leads to lib/tool, bin/all and "here" to
    // the destination itself, and "in" to lib.
    put(in("good" + ext), archive_of(zip, {{"lib/tool", "the tool"},
                                           {"bin/tool", "", "../lib/tool"},
                                           {"bin/all", "", ".."},
                                           {"here", "", "."},
                                           {"in", "", "lib"}}));
    auto good = extract(in("good" + ext), dest);
    ASSERT_TRUE(good.ok) << good.text;
    EXPECT_EQ(jyr_test::file_content(*site_.fs, dest + "/bin/tool"), "the tool");
    // Walks through two links in a row: bin/all leads to the destination, "here" stays there, and
    // lib/tool is the file.
    EXPECT_EQ(jyr_test::file_content(*site_.fs, dest + "/bin/all/here/lib/tool"), "the tool");

    // A link in the destination that leads outside, made there by other means: a later archive
    // is not written through it. Through the link inside ("in" -> "lib") it is.
    ASSERT_TRUE(site_.fs->run(fmt::format("ln -s {} {}", jyr_core::archive::shell_quote(outside),
                                          jyr_core::archive::shell_quote(dest + "/out"))));
    put(in("second" + ext), archive_of(zip, {{"in/new.txt", "inside"}, {"out/x", "through the link"}}));
    auto second = extract(in("second" + ext), dest);
    ASSERT_FALSE(second.ok);
    EXPECT_EQ(second.value["message"], "invalid input: the destination folder has links that lead outside it, which "
                                       "the archive would be written through: out");
    // in/new.txt alone would have been allowed, but one refused member refuses the archive, so it
    // was not written either.
    EXPECT_FALSE(exists(dest + "/lib/new.txt"));
    put(in("third" + ext), archive_of(zip, {{"in/new.txt", "inside"}}));
    auto third = extract(in("third" + ext), dest);
    ASSERT_TRUE(third.ok) << third.text;
    EXPECT_EQ(jyr_test::file_content(*site_.fs, dest + "/lib/new.txt"), "inside");
  }
  // Both ln/x and out/x would have ended up as this file. The checks come after both rounds, so
  // they cover zip and tar together.
  EXPECT_FALSE(stdfs::exists(outside + "/x"));
  EXPECT_FALSE(stdfs::exists(outside + "/y"));
  EXPECT_FALSE(exists(in("escaped")));
  EXPECT_TRUE(stdfs::is_empty(outside));
  (void)site_.fs->run("rm -rf -- " + jyr_core::archive::shell_quote(outside));
}

TEST_F(ServerArchives, RefusalsComeBeforeAnyToolRuns) {
  put(in("a"), "a");
  put(in("plain-file"), "not a folder");
  put(in("good.zip"), archive_of(true, {{"inner.txt", "x"}}));
  ASSERT_TRUE(site_.fs->mkdir(in("b")));

  // /x/a and /x/b/ are one folder; /x/a and /y/b are not.
  auto same = compress({in("a"), in("b/")}, in("ab.tar.gz"), "tar_gz");
  EXPECT_TRUE(same.ok) << same.text;
  // The parents are the site's folder and /tmp. That /tmp/b may not exist does not matter, as the
  // paths are compared by their text first.
  auto apart = compress({in("a"), "/tmp/b"}, in("x.zip"), "zip");
  EXPECT_EQ(apart.value["message"], "invalid input: select items from one folder");
  auto none = compress({}, in("x.zip"), "zip");
  EXPECT_EQ(none.value["message"], "invalid input: nothing selected");
  auto relative = compress({"a"}, in("x.zip"), "zip");
  EXPECT_EQ(relative.value["message"], "invalid input: archive paths must be absolute: a");
  // A format that cannot be decoded is answered with a plain string, unlike the refusals above,
  // which are objects with a code and a message.
  auto rar = jyr_test::call_command(sites_.app(), "remote_compress",
                                    {{"sessionId", site_.session_id}, {"paths", {in("a")}}, {"archive", in("x.rar")}, {"format", "rar"}});
  ASSERT_FALSE(rar.ok);
  EXPECT_THAT(rar.value.get<std::string>(), testing::StartsWith("invalid args `format` for command `remote_compress`: "));
  // The three refused zip calls share this target, so one look covers them.
  EXPECT_FALSE(exists(in("x.zip")));

  auto onto_file = extract(in("good.zip"), in("plain-file"));
  ASSERT_FALSE(onto_file.ok);
  EXPECT_THAT(onto_file.value["message"].get<std::string>(), testing::HasSubstr("exists and is not a directory"));
  // The refusal must leave the file in the way as it was, neither replaced nor emptied.
  EXPECT_EQ(jyr_test::file_content(*site_.fs, in("plain-file")), "not a folder");

  auto gone = extract(in("good.zip"), in("d"), "no-such-session");
  EXPECT_EQ(gone.value["code"], "CONNECTION");
  EXPECT_EQ(gone.value["message"], "connection error: this session is no longer connected");
}

TEST_F(ServerArchives, AnFtpSessionCannotRunTools) {
  auto ftp = sites_.open(jyr_test::SiteKind::Ftp, "ftp-site");
  ASSERT_TRUE(ftp) << ftp.error();
  // Neither path exists on the server. That both commands still answer with the protocol error
  // shows that the kind of site is checked before the files.
  auto c = compress({ftp->folder + "/a"}, ftp->folder + "/a.zip", "zip", ftp->session_id);
  auto e = extract(ftp->folder + "/a.zip", ftp->folder + "/a", ftp->session_id);
  for (const auto& r : {c, e}) {
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR");
    EXPECT_EQ(r.value["message"], "protocol error: compressing on the server needs an SFTP (SSH) site");
  }
}

// On an organisation site both commands need full access, and what they did is recorded for
// the organisation; a refused or failed command records nothing.
TEST_F(ServerArchives, AnOrganisationSiteNeedsFullAccessAndRecordsWhatWasDone) {
  auto& org = *sites_.state().org;
  // Sets the access level of the site under the lock that guards it, together with a session
  // token. It can be called again while a session is open.
  auto level = [&](AccessLevel l) {
    std::lock_guard g(org.mu);
    org.levels["org:site"] = l;
    org.session_token = "token";
  };
  // Flattens the recorded entries to "action path detail" under their own lock, so the test can
  // compare them in order.
  auto activity = [&] {
    std::lock_guard g(org.activity_mu);
    std::vector<std::string> out;
    for (const auto& a : org.activity) {
      out.push_back(fmt::format("{} {} {}", a["action"].get<std::string>(), a["path"].get<std::string>(),
                                a["detail"].get<std::string>()));
    }
    return out;
  };
  level(AccessLevel::Upload);
  auto member = sites_.open(jyr_test::SiteKind::Sftp, "org:site");
  ASSERT_TRUE(member) << member.error();
  const std::string dir = member->folder;
  ASSERT_TRUE(jyr_test::put_file(*member->fs, dir + "/a.txt", "a"));
  ASSERT_TRUE(jyr_test::put_file(*member->fs, dir + "/b.txt", "b"));

  auto refused = compress({dir + "/a.txt"}, dir + "/a.zip", "zip", member->session_id);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "PERMISSION_DENIED");
  EXPECT_EQ(refused.value["message"],
            "permission denied: your access to this site is upload; ask your department admin for full access");
  // a.zip was never made, yet the answer speaks of permission and not of a missing file: access is
  // checked first.
  EXPECT_EQ(extract(dir + "/a.zip", dir + "/x", member->session_id).value["code"], "PERMISSION_DENIED");
  EXPECT_FALSE(exists(dir + "/a.zip"));

  // The session opened under the lower level is used on, and its commands now work: the level is
  // looked up at each command and not fixed when the site is opened.
  level(AccessLevel::Full);
  auto made = compress({dir + "/a.txt", dir + "/b.txt"}, dir + "/ab.zip", "zip", member->session_id);
  ASSERT_TRUE(made.ok) << made.text;
  ASSERT_TRUE(extract(dir + "/ab.zip", dir + "/out", member->session_id).ok);
  EXPECT_FALSE(extract(dir + "/missing.zip", dir + "/none", member->session_id).ok);
  // Five commands were called, but only the two that succeeded appear. The "2" in the first entry
  // counts the selected paths.
  EXPECT_THAT(activity(), testing::ElementsAre("compress " + dir + "/ab.zip 2 item(s) zipped",
                                               "extract " + dir + "/ab.zip into " + dir + "/out"));
}

TEST_F(ServerArchives, AServerWithoutZipMakesATarGzAndNamesTheMissingUnzip) {
  auto env = jyr_test::peer_env("sshd");
  ASSERT_TRUE(env);
  // The callback changes the profile before it is used, pointing it at the port of the server
  // without zip. That port has no trusted key yet, so both kinds of host key are stored for it,
  // whichever the handshake settles on.
  auto bare = sites_.open(jyr_test::SiteKind::Sftp, "no-tools", [&](jyr_core::Profile& p) {
    p.port = static_cast<std::uint16_t>(std::stoi(env->at("SSHD_NOTOOLS_PORT")));
    for (auto [algorithm, key] : {std::pair{"ssh-ed25519", "SSHD_HOSTKEY_ED25519"},
                                  std::pair{"ecdsa-sha2-nistp256", "SSHD_HOSTKEY_ECDSA"}}) {
      (void)jyr_core::connector::trust_host_key(*sites_.state().store, p.host, p.port, algorithm, env->at(key), 1);
    }
  });
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_TRUE(jyr_test::put_file(*bare->fs, bare->folder + "/doc.txt", "plain"));
  auto made = compress({bare->folder + "/doc.txt"}, bare->folder + "/doc.zip", "zip", bare->session_id);
  ASSERT_TRUE(made.ok) << made.text;
  // The request for doc.zip is met with doc.tar.gz, so a caller has to use the returned path and
  // not the one it asked for.
  EXPECT_EQ(made.value, bare->folder + "/doc.tar.gz");
  auto back = extract(bare->folder + "/doc.tar.gz", bare->folder + "/back", bare->session_id);
  ASSERT_TRUE(back.ok) << back.text;
  EXPECT_EQ(jyr_test::file_content(*bare->fs, bare->folder + "/back/doc.txt"), "plain");

  // The archive is made here in memory, since this server cannot make a zip itself.
  ASSERT_TRUE(jyr_test::put_file(*bare->fs, bare->folder + "/in.zip", archive_of(true, {{"x", "y"}})));
  auto r = extract(bare->folder + "/in.zip", bare->folder + "/out", bare->session_id);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "PROTOCOL_ERROR");
  // The end of the message is the server shell's own error text, passed on unchanged, so it names
  // the tool that is missing.
  EXPECT_EQ(r.value["message"], "protocol error: the server does not have the tool needed: sh: 1: unzip: not found");
  EXPECT_FALSE(jyr_test::file_content(*bare->fs, bare->folder + "/out/x") == "y");
}

}  // namespace
