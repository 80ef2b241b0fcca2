// The command lines of server-side compress and extract, and what their answers mean: every
// hostile name stays one word for a real shell, paths are absolute and normal before they are
// quoted, the endings choose the tool, and exit statuses become the right errors. The real tools
// run against sshd in tests/desktop/terminal.

#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/archive.hpp"
#include "tests/support/memory_fs.hpp"

namespace {

namespace archive = jyr_core::archive;
using jyr_core::CoreError;
using jyr_core::fs::CommandOutput;

// What /bin/sh makes of a command line: the output of `printf '[%s]'` over its words.
std::string words_of(const std::string& line) {
  // The line is quoted a second time because it passes through two shells: the one popen starts
  // and the /bin/sh named here, which then sees the first quoting untouched. printf repeats its
  // format for each argument, so the words a and b come out as "[a][b]".
  std::string cmd = "/bin/sh -c " + archive::shell_quote("printf '[%s]' " + line);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // This text has no square brackets, so a shell that could not start fails the comparison instead
  // of passing for empty output.
  if (!p) return "<popen failed>";
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Each name would change meaning if left bare: blanks and newlines split words, $ and backquotes
// expand, a leading dash reads as an option, * and ~ become paths. Keep "it's here.txt" first,
// since the compress test matches the start of its command lines up to that name.
const std::vector<std::string> kHostileNames = {
    "it's here.txt", "two  spaces", "$HOME", "${PATH}", "`touch pwned`", "$(touch pwned)", "semi;colon && rm -rf x",
    "a\nb", "-rf", "--help", "back\\slash", "'", "''", "\"double\"", "tab\there", "*", "~", "é ünï", "!bang", "#hash",
};

// A name that split would print two bracket pairs, and one that expanded would print something
// other than itself, so a single equality covers both.
TEST(ShellQuote, EveryNameReachesTheShellAsOneLiteralWord) {
  for (const auto& name : kHostileNames) {
    EXPECT_EQ(words_of(archive::shell_quote(name)), "[" + name + "]") << name;
  }
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // is added and the text is opened again: it's becomes 'it'\''s'.
  EXPECT_EQ(archive::shell_quote("it's here.txt"), "'it'\\''s here.txt'");
}

TEST(ShellQuote, ACompressLineKeepsEveryNameAWordAfterTheEndOfOptions) {
  std::vector<std::string> names(kHostileNames.begin(), kHostileNames.end());
  // zip stores names relative to the working folder, hence the cd in front of it, while tar takes
  // the folder through -C. The quote in o'k.zip checks that the archive path is quoted like the
  // names are.
  auto zip = archive::compress_command("/home/u/my folder", names, "/home/u/o'k.zip", archive::Kind::Zip);
  EXPECT_THAT(zip, testing::StartsWith("cd '/home/u/my folder' && zip -r -q -y '/home/u/o'\\''k.zip' -- 'it'"));
  auto tar = archive::compress_command("/home/u/my folder", names, "/home/u/a.tar.gz", archive::Kind::TarGz);
  EXPECT_THAT(tar, testing::StartsWith("tar -czf '/home/u/a.tar.gz' -C '/home/u/my folder' -- 'it'"));
  // Everything after "--" is the names, one word each, in order.
  std::string expected;
  for (const auto& n : names) expected += "[" + n + "]";
  // The first " -- " is the separator, because neither path before it contains one, and adding 4
  // steps over its two dashes and both spaces. The name "--help" cannot be mistaken for it, as it
  // stands inside quotes.
  EXPECT_EQ(words_of(tar.substr(tar.find(" -- ") + 4)), expected);
}

TEST(ExtractCommand, TheEndingInAnyCaseChoosesTheTool) {
  struct Case {
    std::string archive;
    std::string line;  // empty: refused
  };
  // The ending is compared without regard to case, but the path goes into the command as typed.
  // The last two refusals show that the whole ending counts: ".z" is not ".zip", and a file named
  // just "zip" has no ending.
  const std::vector<Case> cases = {
      {"/home/u/a.zip", "unzip -o -q '/home/u/a.zip' -d '/d'"},
      {"/home/u/A.ZIP", "unzip -o -q '/home/u/A.ZIP' -d '/d'"},
      {"/home/u/A.TAR.GZ", "tar -xzf '/home/u/A.TAR.GZ' -C '/d'"},
      {"/home/u/a.tgz", "tar -xzf '/home/u/a.tgz' -C '/d'"},
      {"/home/u/a.tar.bz2", "tar -xjf '/home/u/a.tar.bz2' -C '/d'"},
      {"/home/u/a.tbz2", "tar -xjf '/home/u/a.tbz2' -C '/d'"},
      {"/home/u/a.tar.xz", "tar -xJf '/home/u/a.tar.xz' -C '/d'"},
      {"/home/u/a.txz", "tar -xJf '/home/u/a.txz' -C '/d'"},
      {"/home/u/a.tar", "tar -xf '/home/u/a.tar' -C '/d'"},
      {"/home/u/a.rar", ""},
      {"a.z", ""},
      {"/home/u/zip", ""},
  };
  for (const auto& c : cases) {
    auto line = archive::extract_command(c.archive, "/d");
    if (c.line.empty()) {
      ASSERT_FALSE(line) << c.archive;
      EXPECT_EQ(line.error().display(),
                "invalid input: not an archive JYR Transfer can extract (.zip, .tar, .tar.gz, .tgz, .tar.bz2, .tar.xz)");
    } else {
      ASSERT_TRUE(line) << c.archive;
      EXPECT_EQ(*line, c.line);
    }
  }
}

// A server whose shell answers each command from a script, in order; the commands are kept.
class ScriptedServer : public jyr_test::MemoryFs {
 public:
  bool has_shell() const override { return true; }
  // The command is recorded before the answer is chosen, so commands that fail are counted too.
  jyr_core::Result<CommandOutput> run(std::string_view command) override {
    commands.emplace_back(command);
    // An exhausted script means success without output. Tests rely on this for steps they don't
    // script: a zip probe finds its tool, and the member and link checks report nothing.
    if (answers.empty()) return CommandOutput{"", "", 0u};
    // The answer is moved out first because pop_front destroys the element that front() refers to.
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::deque<jyr_core::Result<CommandOutput>> answers;
  std::vector<std::string> commands;
};

TEST(Compress, ItemsOfOneFolderArePackedFromThatFolder) {
  ScriptedServer server;
  // The trailing slash of "/home/u/b/" is dropped before the name is taken, giving 'b'. The
  // unscripted probe succeeds, so the archive stays a zip.
  auto made = archive::compress(server, {"/home/u/a", "/home/u/b/"}, "/home/u/ab.zip", archive::Kind::Zip);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, "/home/u/ab.zip");
  EXPECT_THAT(server.commands, testing::ElementsAre("command -v zip", "cd '/home/u' && zip -r -q -y '/home/u/ab.zip' -- 'a' 'b'"));
}

TEST(Compress, PathsAreMadeNormalAndRelativeOnesAreRefused) {
  ScriptedServer server;
  // Empty and "." parts vanish and "x/.." cancels out, so the first path becomes /home/u/a and
  // shares its parent with /home/u/b. Compared as typed, the two would seem to lie in different
  // folders. A tar.gz is asked for directly, so no probe for zip comes first.
  auto made = archive::compress(server, {"/home//u/./x/../a", "/home/u/b"}, "/home/u/../u/t.tar.gz", archive::Kind::TarGz);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(*made, "/home/u/t.tar.gz");
  EXPECT_THAT(server.commands, testing::ElementsAre("tar -czf '/home/u/t.tar.gz' -C '/home/u' -- 'a' 'b'"));

  struct Refusal {
    std::vector<std::string> paths;
    std::string archive;
    std::string text;
  };
  // Items must share one parent, because the command names a single folder and then bare names.
  // The root has no name to put after "--". A path such as "-rf" is turned away for being
  // relative.
  const std::vector<Refusal> refusals = {
      {{}, "/a.zip", "invalid input: nothing selected"},
      {{"/home/u/a", "/home/v/b"}, "/a.zip", "invalid input: select items from one folder"},
      {{"-rf"}, "/a.zip", "invalid input: archive paths must be absolute: -rf"},
      {{"/home/u/a"}, "-x.zip", "invalid input: archive paths must be absolute: -x.zip"},
      {{"/"}, "/a.zip", "invalid input: the root folder cannot be compressed"},
  };
  for (const auto& r : refusals) {
    ScriptedServer s;
    auto refused = archive::compress(s, r.paths, r.archive, archive::Kind::Zip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), r.text);
    // With Kind::Zip the probe would be the first command, so an empty list shows that the paths
    // are checked before even that.
    EXPECT_TRUE(s.commands.empty()) << "a command ran for " << r.text;
  }
}

TEST(Compress, AServerWithoutZipMakesATarGzInstead) {
  struct Case {
    std::string archive;
    jyr_core::Result<CommandOutput> probe;
    std::string made;
  };
  // Any outcome but exit status 0 counts as having no zip: another status, no status at all, or a
  // run that itself fails. The new ending replaces only a lower-case ".zip"; x.ZIP keeps its own
  // and becomes x.ZIP.tar.gz, and a path without an ending just gains one.
  const std::vector<Case> cases = {
      {"/h/x.zip", CommandOutput{"", "", 127u}, "/h/x.tar.gz"},
      {"/h/x.ZIP", CommandOutput{"", "", 1u}, "/h/x.ZIP.tar.gz"},
      {"/h/x", CommandOutput{"", "", std::nullopt}, "/h/x.tar.gz"},
      {"/h/x.zip", jyr_core::fail(CoreError::connection("gone")), "/h/x.tar.gz"},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    // Only the probe is scripted; the tar command that follows takes the default success.
    server.answers.push_back(c.probe);
    auto made = archive::compress(server, {"/h/-n"}, c.archive, archive::Kind::Zip);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, c.made);
    ASSERT_EQ(server.commands.size(), 2u);
    // The name "-n" stays a name because it follows "--". The line is built with the changed
    // archive path, the same one that is returned to the caller.
    EXPECT_EQ(server.commands[1], "tar -czf '" + c.made + "' -C '/h' -- '-n'");
  }
}

TEST(RunOnServer, ExitStatusesBecomeTheirErrors) {
  struct Case {
    CommandOutput out;
    std::string text;  // empty: success
  };
  // Status 127 is the shell's "command not found" and gets an error of its own. For other failures
  // the message is the trimmed stderr, so "disk full" wins over "out"; stdout is used only when
  // stderr is blank, as with " \n". A missing status is a failure, not a success.
  const std::vector<Case> cases = {
      {{"ok", "", 0u}, ""},
      {{"", "  sh: 1: unzip: not found\n", 127u}, "protocol error: the server does not have the tool needed: sh: 1: unzip: not found"},
      {{"out", " disk full \n", 2u}, "storage error: the server reported a problem: disk full"},
      {{"  only stdout\n", " \n", 9u}, "storage error: the server reported a problem: only stdout"},
      {{"", "killed", std::nullopt}, "storage error: the server reported a problem: killed"},
  };
  for (const auto& c : cases) {
    ScriptedServer server;
    server.answers.push_back(c.out);
    auto r = archive::run_on_server(server, "true");
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
}

TEST(Extract, MembersAreCheckedBeforeTheFolderIsMadeAndTheToolRuns) {
  ScriptedServer server;
  auto r = archive::extract(server, "/home/u/../u/a.tgz", "/home/u/out/./new");
  ASSERT_TRUE(r) << r.error().display();
  // The order matters: members, then links, then the tool, each check passing by printing nothing.
  // Both checks are given the normalised paths, the same ones the tool gets.
  ASSERT_EQ(server.commands.size(), 3u);
  EXPECT_EQ(server.commands[0], *archive::unsafe_members_command("/home/u/a.tgz"));
  EXPECT_EQ(server.commands[1], *archive::unsafe_links_command("/home/u/a.tgz", "/home/u/out/new"));
  EXPECT_EQ(server.commands[2], "tar -xzf '/home/u/a.tgz' -C '/home/u/out/new'");
  // The folder is made through the file system interface and not by a shell command, which is why
  // it appears here and not among the three commands.
  EXPECT_TRUE(server.exists("/home/u/out/new"));
}

TEST(Extract, AnArchiveWithMembersOutsideTheFolderIsRefusedAndNothingIsWritten) {
  ScriptedServer server;
  // Exit status 0 with output is the refusal: the check prints one offending member per line, and
  // these lines become the list in the message.
  server.answers.push_back(CommandOutput{"../x\n/tmp/x\na/../../b\n", "", 0u});
  auto r = archive::extract(server, "/home/u/bad.zip", "/home/u/bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "invalid input: the archive has members that would be written outside the destination folder: ../x, "
            "/tmp/x, a/../../b");
  EXPECT_EQ(server.commands.size(), 1u);
  EXPECT_FALSE(server.exists("/home/u/bad"));

  ScriptedServer many;
  std::string listing;
  // Twelve members are reported but only five named, leaving 12 - 5 = 7 for the "and 7 more" at
  // the end.
  for (int i = 0; i < 12; ++i) listing += "../m" + std::to_string(i) + "\n";
  many.answers.push_back(CommandOutput{listing, "", 0u});
  auto named = archive::extract(many, "/h/m.tar", "/h/m");
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().display(), testing::EndsWith("../m0, ../m1, ../m2, ../m3, ../m4 and 7 more"));
}

// What the link check prints becomes the refusal; nothing is made and no tool runs.
TEST(Extract, LinksLeadingOutsideAreRefusedBeforeTheFolderIsMade) {
  struct Case {
    std::string printed;
    std::string text;
  };
  // Each printed line starts with a letter for its kind: L is a link in the archive, with a tab
  // before its target; E is a link already in the destination; F says the check could not be done.
  // When L and E both occur, as in the second case, only the L links are reported.
  const std::vector<Case> cases = {
      {"Lln\t/etc\nLsub/up\t../../x\n",
       "invalid input: the archive has links that lead outside the destination folder: ln -> /etc, sub/up -> ../../x"},
      {"Lbig\t?\nEd\n", "invalid input: the archive has links that lead outside the destination folder: big -> ?"},
      {"Ed\nEd/e\n",
       "invalid input: the destination folder has links that lead outside it, which the archive would be written "
       "through: d, d/e"},
      {"F\n", "storage error: the server reported a problem: the archive's links could not be checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    ScriptedServer server;
    // The first, empty answer lets the member check pass, so that the second one reaches the link
    // check.
    server.answers.push_back(CommandOutput{"", "", 0u});
    server.answers.push_back(CommandOutput{c.printed, "", 0u});
    auto r = archive::extract(server, "/h/a.zip", "/h/a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
    // The extraction would have been the third command.
    EXPECT_EQ(server.commands.size(), 2u);
    EXPECT_FALSE(server.exists("/h/a"));
  }
}

TEST(Extract, AListingThatFailsStopsTheExtract) {
  ScriptedServer server;
  // A listing that could not be made must not be taken for one without unsafe members, though both
  // have an empty stdout; the status tells them apart.
  server.answers.push_back(CommandOutput{"", "sh: 1: unzip: not found", 127u});
  auto r = archive::extract(server, "/h/a.zip", "/h/a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "protocol error: the server does not have the tool needed: sh: 1: unzip: not found");
  EXPECT_EQ(server.commands.size(), 1u);

  ScriptedServer relative;
  auto refused = archive::extract(relative, "a.zip", "/h/a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid input: archive paths must be absolute: a.zip");
  EXPECT_TRUE(relative.commands.empty());
}

// The member check itself, in a real shell over listings written the way unzip -Z1 and GNU tar
// print them: only the members that leave the folder come out.
TEST(UnsafeMembers, TheServerSideFilterPrintsOnlyMembersThatLeaveTheFolder) {
  // A member is reported when it is absolute or has ".." as a whole component, even if it would
  // resolve inside, as "sub/.." does. Dots within a longer name, such as "..hidden", "..." and
  // "file..txt", are harmless. In "a^J../y" the component is "a^J..", so it passes as well.
  const std::string listing =
      "ok.txt\n../x\n/tmp/x\nsub/../../y\nsub/..\n..\\\\win\nC/..hidden\n...\nfile..txt\na^J../y\n"
      "dir/\n\\\\abs\nx/..z/w\n";
  auto line = archive::unsafe_members_command("/h/a.zip");
  ASSERT_TRUE(line);
  // The lister stands in for unzip: it prints the listing above.
  std::string cmd = *line;
  const std::string lister = "unzip -Z1 '/h/a.zip'";
  // The text in lister must match the built command exactly; if it is not found, find returns npos
  // and replace throws. printf '%b' turns each doubled backslash of the listing into one.
  cmd.replace(cmd.find(lister), lister.size(), "printf '%b' " + archive::shell_quote(listing));
  std::string out;
  FILE* p = ::popen(("/bin/sh -c " + archive::shell_quote(cmd)).c_str(), "r");
  ASSERT_TRUE(p);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  // Finding unsafe members is no failure of the check: the status stays 0 and the output alone
  // carries the result.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "../x\n/tmp/x\nsub/../../y\nsub/..\n..\\win\n\\abs\n");

  // In a tar "\\" is no separator, and GNU tar writes it in its escapes ("\\303\\251" for "é").
  auto tar_line = archive::unsafe_members_command("/h/a.tar");
  ASSERT_TRUE(tar_line);
  cmd = *tar_line;
  const std::string tar_lister = "tar -tf '/h/a.tar'";
  // printf '%s\n' prints its arguments untouched, one per line. Under the zip rule the first would
  // look absolute and "..\y" would climb; for tar only "../t" does.
  cmd.replace(cmd.find(tar_lister), tar_lister.size(),
              "printf '%s\\n' " + archive::shell_quote("\\303\\251 x") + " '..\\y' 'a\\n../z' '../t'");
  // The buffer is shared by the three runs, so without clearing it the earlier output would be
  // compared again.
  out.clear();
  p = ::popen(("/bin/sh -c " + archive::shell_quote(cmd)).c_str(), "r");
  ASSERT_TRUE(p);
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // "a\\n../z" is tar's way of writing "a", a newline and "../z": one component "a\n.." then "z".
  EXPECT_EQ(out, "../t\n");

  // A lister that fails keeps its status and its words.
  cmd = *line;
  cmd.replace(cmd.find(lister), lister.size(), "{ echo 'Empty zipfile.'; exit 9; }");
  out.clear();
  p = ::popen(("/bin/sh -c " + archive::shell_quote(cmd)).c_str(), "r");
  ASSERT_TRUE(p);
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  // A plain pipeline would end with the status of its last command, so the check has to carry the
  // lister's 9 past its own filter.
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(out, "Empty zipfile.\n");
}

}  // namespace
