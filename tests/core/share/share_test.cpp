/*
 * Builds a small tree of real files and symbolic links in a temporary folder and checks how client
 * paths map onto it. resolve turns a slash path into the root or a Target, check_writable adds the
 * rules for changes, and the open functions take a Target, or a folder plus a relative name, and
 * give back a descriptor. The same refusal text is expected at both stages, because the disk can
 * change between them. Several tests rely on that order: resolve first, then replace a link, then
 * open the Target resolved earlier.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/share.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace stdfs = std::filesystem;
using jyr_core::CoreError;
using jyr_core::share::check_writable;
using jyr_core::share::open_beneath;
using jyr_core::share::open_parent_beneath;
using jyr_core::share::resolve;
using jyr_core::share::Root;
using jyr_core::share::SharedFolder;
using jyr_core::share::Target;

// One text stands for links that lead out, refused components and refusals at open time, so
// callers cannot tell these cases apart by message.
constexpr const char* kLeaves = "that path leaves the shared folders";

// The loop ends on end of file and on a read error alike, so a failed read shows up as a text that
// is too short in the caller's comparison.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Replaces (or creates) a symbolic link in one step, as an attacker would between check and use.
void swap_link(const stdfs::path& link, const stdfs::path& target) {
  // create_symlink fails if the name is taken, so the new link is made under a second name in the
  // same directory and then renamed. rename replaces the link itself, not what it points to, and
  // also works when nothing has the name yet.
  auto tmp = link.string() + ".new";
  stdfs::create_symlink(target, tmp);
  stdfs::rename(tmp, link);
}

// googletest builds a new fixture object for each test, so a test may delete, relink or replace
// parts of the tree and list without touching the next one.
class ShareTest : public ::testing::Test {
 protected:
  // The files come first: no directory is created here separately, so write_file has to make the
  // parents, and the links need docs to exist already.
  void SetUp() override {
    docs = tmp / "docs";
    outside = tmp / "outside";
    jyr_test::write_file(docs / "sub" / "file.txt", "inside");
    jyr_test::write_file(outside / "secret.txt", "secret");
    jyr_test::write_file(tmp / "docs2" / "x", "sibling");
    stdfs::create_symlink("sub", docs / "hop");                        // relative, stays inside
    stdfs::create_symlink(outside, docs / "out");                      // to outside
    stdfs::create_symlink("../outside", docs / "rel-out");             // relative way out
    stdfs::create_symlink("../docs2", docs / "sibling");               // sibling with the same prefix
    stdfs::create_symlink(outside / "new.txt", docs / "dangling");     // dangling, to outside
    stdfs::create_symlink("../nowhere/new.txt", docs / "dangling-rel"); // dangling, relative way out
    stdfs::create_symlink("later.txt", docs / "dangling-in");          // dangling, inside
    note = tmp / "note.txt";
    jyr_test::write_file(note, "note");
    stdfs::create_symlink(note, tmp / "note-link");
    // Order matters, since tests refer to entries by index. The name docs appears twice: if lookup
    // took the later entry, /docs/sub/file.txt would land in outside. ro has the same directory as
    // docs, so a different answer for the two can come only from the name or the read-only flag.
    folders = {{"docs", docs.string(), false},
               {"ro", docs.string(), true},
               {"docs", outside.string(), false},
               {"note", note.string(), false},                        // a single shared file
               {"note-link", (tmp / "note-link").string(), false}};  // a shared file reached through a link
  }

  // Uses EXPECT because googletest's ASSERT macros need a function returning void. On an error or
  // a Root the caller gets an empty Target, whose fields then fail the caller's own comparisons.
  Target target_of(const std::string& path) {
    auto r = resolve(folders, path);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().display());
    if (!r || !std::holds_alternative<Target>(*r)) return {};
    return std::get<Target>(*r);
  }

  // ASSERT_FALSE leaves just this helper, so loops that call it go on to their next path.
  void expect_error(const std::string& path, CoreError::Kind kind, const std::string& text) {
    auto r = resolve(folders, path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind(), kind) << path;
    EXPECT_EQ(r.error().text(), text) << path;
  }

  jyr_test::TempDir tmp{"jyr-share"};
  stdfs::path docs, outside, note;
  std::vector<SharedFolder> folders;
};

TEST_F(ShareTest, SlashesAloneAreTheRoot) {
  // Root is a successful result of its own, not an error and not a Target with an empty path.
  for (const char* p : {"/", "//", "///"}) {
    auto r = resolve(folders, p);
    ASSERT_TRUE(r) << p;
    EXPECT_TRUE(std::holds_alternative<Root>(*r)) << p;
  }
}

TEST_F(ShareTest, PathsMustStartWithSlash) {
  // The empty string is refused like a name without a slash; it does not count as the root.
  for (const char* p : {"", "docs/a", "docs"}) expect_error(p, CoreError::Kind::Path, "paths start with /");
}

TEST_F(ShareTest, TheShareItselfAndPlacesInside) {
  // The expected local path keeps the link's own name: resolving checks where the link leads but
  // does not replace it with note.txt.
  const std::string link = (tmp / "note-link").string();
  struct Case {
    const char* path;
    std::string local;
    bool is_share;
    const char* relative;
    std::size_t folder;  // index in `folders`
  } cases[] = {
      {"/docs", docs.string(), true, "", 0},  // first match in list order
      {"/docs//sub/file.txt/", (docs / "sub/file.txt").string(), false, "sub/file.txt", 0},
      // Nothing can lie below a file: the check climbs back to the file, which is inside.
      {"/docs/sub/file.txt/x", (docs / "sub/file.txt/x").string(), false, "sub/file.txt/x", 0},
      // A shared file is the share itself, and a place named below it climbs back to it.
      {"/note", note.string(), true, "", 3},
      {"/note/", note.string(), true, "", 3},
      {"/note/x", note.string() + "/x", false, "x", 3},
      {"/note/x/y", note.string() + "/x/y", false, "x/y", 3},
      {"/note-link", link, true, "", 4},
      {"/note-link/x", link + "/x", false, "x", 4},
  };
  // For "/docs//sub/file.txt/", the name docs selects entry 0, the doubled and trailing slashes
  // vanish, and relative becomes "sub/file.txt", which is appended to the local folder. With
  // "/note/" nothing remains after the name, so is_share is true and relative is empty.
  for (const auto& c : cases) {
    auto t = target_of(c.path);
    EXPECT_EQ(t.local, c.local) << c.path;
    EXPECT_EQ(t.is_share, c.is_share) << c.path;
    EXPECT_EQ(t.relative, c.relative) << c.path;
    // Compares the whole entry, not its name, because entries 0 and 2 are both called docs.
    EXPECT_EQ(t.folder, folders[c.folder]) << c.path;
  }
}

TEST_F(ShareTest, PlacesThatDoNotExistYetAreCheckedByTheirNearestAncestor) {
  // Here sub exists and new does not, so sub is the place that decides. The missing tail is still
  // kept in full in local.
  auto t = target_of("/docs/sub/new/deeper/file.txt");
  EXPECT_EQ(t.local, (docs / "sub/new/deeper/file.txt").string());
  // A link inside the share that stays inside is fine, also with missing places below it.
  EXPECT_EQ(target_of("/docs/hop/file.txt").relative, "hop/file.txt");
  // relative keeps the link's name and is not rewritten to sub/missing, so a later open walks
  // through hop again and meets whatever it points to by then.
  EXPECT_EQ(target_of("/docs/hop/missing").relative, "hop/missing");
  EXPECT_EQ(target_of("/docs/dangling-in").relative, "dangling-in");
}

TEST_F(ShareTest, DangerousComponentsAreRefusedEvenWhenTheyStayInside) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte inside the string. As a plain C string that case would end at
  // "/docs/a", an ordinary missing place that resolves. "/docs/./sub" and "/docs/sub/.." would
  // both stay inside, which shows that the component itself is refused, wherever it leads.
  for (std::string p : {"/docs/../x"s, "/docs/./sub"s, "/docs/sub/.."s, "/docs/a:b"s, "/docs/a\\b"s, "/docs/a\0b"s,
                        "/../docs"s}) {
    expect_error(p, CoreError::Kind::Permission, kLeaves);
  }
}

TEST_F(ShareTest, UnknownNamesAreComparedExactly) {
  // The message repeats the name as it was asked for, with its capital letter.
  expect_error("/Docs/a", CoreError::Kind::NotFound, "no shared folder called Docs");
}

TEST_F(ShareTest, LinksOutOfTheShareAreRefused) {
  // docs2 begins with the same characters as docs, so comparing bare string prefixes would accept
  // /docs/sibling/x; the comparison has to end at a component boundary. For /docs/out/new.txt the
  // file is missing, and the nearest existing place is the outside folder.
  for (const char* p : {"/docs/out", "/docs/out/secret.txt", "/docs/out/new.txt", "/docs/rel-out/secret.txt",
                        "/docs/sibling/x", "/docs/dangling", "/docs/dangling/below", "/docs/dangling-rel"}) {
    expect_error(p, CoreError::Kind::Permission, kLeaves);
  }
}

TEST_F(ShareTest, ALinkToTheShareByAbsolutePathIsRefused) {
  // Absolute links are never followed beneath a share, even when they point back into it.
  stdfs::create_symlink(docs / "sub", docs / "abs-in");
  expect_error("/docs/abs-in/file.txt", CoreError::Kind::Permission, kLeaves);
}

TEST_F(ShareTest, MissingSharedFolder) {
  // remove_all deletes links without following them, so outside survives although docs held links
  // to it.
  stdfs::remove_all(docs);
  stdfs::remove(note);  // note-link is left dangling
  struct {
    const char* path;
    const char* name;
  } cases[] = {{"/docs", "docs"}, {"/docs/sub/file.txt", "docs"}, {"/note", "note"},
               {"/note/x", "note"}, {"/note-link", "note-link"}, {"/note-link/x", "note-link"}};
  // A missing share must be reported as such for places below it too. Climbing to the nearest
  // existing ancestor would otherwise end above the share and give the refusal for leaving it.
  for (const auto& c : cases) {
    expect_error(c.path, CoreError::Kind::NotFound,
                 fmt::format("the shared folder {} is missing on this computer", c.name));
  }
}

TEST_F(ShareTest, ASharedFolderReachedThroughALinkWorks) {
  // The folder the user shares may itself be an absolute link; the rule against absolute links
  // concerns places beneath it. local keeps the docs-link spelling.
  stdfs::create_symlink(docs, tmp / "docs-link");
  folders = {{"l", (tmp / "docs-link").string(), false}};
  EXPECT_EQ(target_of("/l/sub/file.txt").local, (tmp / "docs-link/sub/file.txt").string());
  expect_error("/l/out/secret.txt", CoreError::Kind::Permission, kLeaves);
}

TEST_F(ShareTest, CheckWritable) {
  struct Case {
    const char* path;
    const char* text;  // nullptr: allowed
  } cases[] = {
      {"/", "the list of shared folders cannot be changed from here"},
      {"//", "the list of shared folders cannot be changed from here"},
      {"/ro", "ro is shared read-only"},  // read-only comes before the shared-folder-itself rule
      {"/ro/sub/file.txt", "ro is shared read-only"},
      {"/docs", "a shared folder itself cannot be changed from here; work inside it"},
      {"/note", "a shared folder itself cannot be changed from here; work inside it"},
      {"/docs/out/secret.txt", kLeaves},
      {"/docs/sub/file.txt", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_writable(folders, c.path);
    if (!c.text) {
      ASSERT_TRUE(r) << c.path;
      EXPECT_FALSE(r->is_share);
      continue;
    }
    ASSERT_FALSE(r) << c.path;
    EXPECT_TRUE(r.error().is(CoreError::Kind::Permission)) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
  }
  // A malformed path keeps its Path kind here instead of becoming a Permission error; display puts
  // "invalid path: " before the text.
  auto bad = check_writable(folders, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid path: paths start with /");
}

TEST_F(ShareTest, ChooseFileText) {
  auto e = jyr_core::share::error_choose_file();
  EXPECT_TRUE(e.is(CoreError::Kind::Permission));
  EXPECT_EQ(e.text(), "choose a file inside a shared folder");
}

TEST_F(ShareTest, OpenBeneathReadsInsideTheShare) {
  auto t = target_of("/docs/hop/file.txt");
  auto fd = open_beneath(t, O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().display();
  EXPECT_EQ(read_fd(fd->get()), "inside");
  // The caller passed no O_CLOEXEC, so open_beneath adds it, and child processes do not inherit
  // the descriptor across exec.
  EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);

  // An empty relative path opens the share itself. The loop below needs the same for shares that
  // are files, one of them reached through a link.
  auto dir = open_beneath(target_of("/docs"), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir) << dir.error().display();

  for (const char* shared_file : {"/note", "/note-link"}) {
    auto file = open_beneath(target_of(shared_file), O_RDONLY);
    ASSERT_TRUE(file) << shared_file << ": " << file.error().display();
    EXPECT_EQ(read_fd(file->get()), "note") << shared_file;
  }
}

TEST_F(ShareTest, ALinkSwappedAfterTheCheckIsRefusedAtOpen) {
  auto t = target_of("/docs/hop/secret.txt");  // hop -> sub: inside, the file is simply missing
  swap_link(docs / "hop", outside);             // now hop leads out, and secret.txt exists there

  auto fd = open_beneath(t, O_RDONLY);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().is(CoreError::Kind::Permission));
  EXPECT_EQ(fd.error().text(), kLeaves);

  // O_TRUNC would already empty the file during the open, so a refusal reported afterwards would
  // come too late; the content check below catches that.
  auto created = open_beneath(t, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text(), kLeaves);
  EXPECT_EQ(jyr_test::read_file(outside / "secret.txt"), "secret");

  auto parent = open_parent_beneath(t);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().text(), kLeaves);
}

TEST_F(ShareTest, ALinkMadeDanglingAfterTheCheckCannotCreateOutside) {
  auto t = target_of("/docs/sub/report.txt");
  ASSERT_TRUE(check_writable(folders, "/docs/sub/report.txt"));
  swap_link(docs / "sub" / "report.txt", outside / "planted.txt");
  // With a plain open, O_CREAT follows a dangling link and creates its target. The name was free
  // when it was checked, so only the open itself can notice the link.
  auto fd = open_beneath(t, O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), kLeaves);
  EXPECT_FALSE(stdfs::exists(outside / "planted.txt"));
}

TEST_F(ShareTest, OpenBeneathCreatesInsideAndReportsOtherErrorsByKind) {
  auto t = target_of("/docs/sub/made.txt");
  auto fd = open_beneath(t, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd) << fd.error().display();
  ASSERT_EQ(::write(fd->get(), "ok", 2), 2);
  EXPECT_EQ(jyr_test::read_file(docs / "sub" / "made.txt"), "ok");

  // A missing file inside a present share is an Io error with its own NotFound, unlike the
  // CoreError NotFound that resolve gives for a missing share.
  auto gone = open_beneath(folders[0], "sub/none.txt", O_RDONLY);
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().is(CoreError::Kind::Io));
  EXPECT_EQ(gone.error().io_error().kind, jyr_core::IoKind::NotFound);
}

TEST_F(ShareTest, OpenBeneathRefusesRelativeNamesThatStepOut) {
  // These names go straight to open_beneath without passing resolve, so it has to apply the
  // component rules itself. "./sub" would stay inside and is refused all the same.
  for (const char* rel : {"/etc/passwd", "..", "../outside/secret.txt", "sub/../../outside", "./sub", "a:b"}) {
    auto fd = open_beneath(folders[0], rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error().text(), kLeaves) << rel;
  }
  auto missing = open_beneath(SharedFolder{"gone", (tmp / "gone").string(), false}, "x", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "the shared folder gone is missing on this computer");
}

TEST_F(ShareTest, OpenParentBeneathGivesTheFolderAndTheName) {
  auto t = target_of("/docs/hop/newdir");
  auto parent = open_parent_beneath(t);
  ASSERT_TRUE(parent) << parent.error().display();
  EXPECT_EQ(parent->name, "newdir");
  // hop is followed because it is not the last component, so the new directory appears in sub.
  ASSERT_EQ(::mkdirat(parent->dir.get(), parent->name.c_str(), 0755), 0);
  EXPECT_TRUE(stdfs::is_directory(docs / "sub" / "newdir"));

  // The last component is not followed: the *at calls act on the link itself.
  auto link = open_parent_beneath(folders[0], "out");
  ASSERT_TRUE(link);
  ASSERT_EQ(::unlinkat(link->dir.get(), link->name.c_str(), 0), 0);
  EXPECT_TRUE(stdfs::exists(outside / "secret.txt"));
  EXPECT_FALSE(stdfs::is_symlink(docs / "out"));

  // An empty name means the share itself, which has no last component to hand back and whose
  // parent lies outside.
  auto none = open_parent_beneath(folders[0], "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), kLeaves);
}

}  // namespace
