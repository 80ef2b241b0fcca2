#include <gtest/gtest.h>

#include "core/fs/fs.hpp"
#include "core/log/sinks.hpp"
#include "tests/support/memory_fs.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using jyr_test::MemoryFs;
using Strings = std::vector<std::string>;

namespace {

// A backend that keeps every default: only the fourteen required operations, all refusing.
class Bare : public FileSystem {
 public:
  std::string label() const override { return "bare"; }
  Result<std::string> home() override { return "/"; }
  Result<std::vector<Entry>> list(std::string_view) override { return fail(CoreError::storage("no")); }
  Result<std::optional<Entry>> stat(std::string_view) override { return fail(CoreError::storage("no")); }
  Result<void> mkdir(std::string_view) override { return fail(CoreError::storage("no")); }
  Result<void> remove_file(std::string_view) override { return fail(CoreError::storage("no")); }
  Result<void> remove_dir(std::string_view) override { return fail(CoreError::storage("no")); }
  Result<void> rename(std::string_view, std::string_view) override { return fail(CoreError::storage("no")); }
  Result<std::uint64_t> download(std::string_view, std::uint64_t, ByteWriter&, const runtime::CancelToken&) override {
    return fail(CoreError::storage("no"));
  }
  Result<Bytes> read_range(std::string_view, std::uint64_t, std::uint64_t) override {
    return fail(CoreError::storage("no"));
  }
  Result<std::uint64_t> upload(std::string_view, std::uint64_t, ByteReader&, const runtime::CancelToken&) override {
    return fail(CoreError::storage("no"));
  }
  bool writes_in_place() const override { return false; }
  bool is_alive() const override { return true; }
  bool has_shell() const override { return false; }
};

template <class T>
std::string protocol_text(const Result<T>& r) {
  if (r) return "<success>";
  if (!r.error().is(CoreError::Kind::Protocol)) return "<other kind> " + r.error().display();
  return r.error().text();
}

}  // namespace

TEST(Defaults, RefusalsHaveTheirExactTextsWhateverTheArguments) {
  Bare fs;
  for (std::string arg : {"", "ls -la", "/etc/passwd"}) {
    EXPECT_EQ(protocol_text(fs.run(arg)), "this connection cannot run commands; use SFTP");
    EXPECT_EQ(protocol_text(fs.chmod(arg, 0755)), "this connection cannot change permissions");
    EXPECT_EQ(protocol_text(fs.chown(arg, 0, std::nullopt)), "this connection cannot change owners");
    EXPECT_EQ(protocol_text(fs.chown(arg, std::nullopt, std::nullopt)), "this connection cannot change owners");
  }
  EXPECT_EQ(protocol_text(fs.open_terminal(80, 24)), "this connection has no terminal; use SFTP");
  EXPECT_EQ(protocol_text(fs.open_terminal(0, 0)), "this connection has no terminal; use SFTP");
  EXPECT_EQ(fs.run("x").error().display(), "protocol error: this connection cannot run commands; use SFTP");
  EXPECT_EQ(fs.run("x").error().to_command_error().code, "PROTOCOL_ERROR");
  EXPECT_TRUE(fs.close());
  EXPECT_TRUE(fs.close());
}

TEST(Defaults, JoinTable) {
  Bare fs;
  struct {
    const char *dir, *name, *want;
  } cases[] = {
      {"/", "x", "/x"},     {"/a", "x", "/a/x"}, {"/a/", "x", "/a/x"}, {"", "x", "/x"},
      {"/a", "/x", "/a//x"},  // the name is never inspected
      {"a", "..", "a/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(fs.join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(Defaults, ParentTable) {
  Bare fs;
  struct {
    const char *path, *want;
  } cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a"}, {"/a", "/"},   {"a", "/"},        {"/", "/"},
      {"", "/"},      {"//", "/"},     {"/a//b", "/a/"}, {"a/b", "a"}, {"/a/b//", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(fs.parent(c.path), c.want) << "'" << c.path << "'";
  EXPECT_EQ(default_parent("/x/y"), "/x");
  EXPECT_EQ(default_join("/x", "y"), "/x/y");
}

// ---- ensure_dir ----

TEST(EnsureDir, EmptyPathAndRootMakeNoCall) {
  MemoryFs fs;
  EXPECT_TRUE(fs.ensure_dir(""));
  EXPECT_TRUE(fs.ensure_dir("/"));
  EXPECT_TRUE(fs.calls().empty());
}

TEST(EnsureDir, CreatesMissingAncestorsOneCallAtATimeInOrder) {
  MemoryFs fs;
  fs.add_dir("/a");
  ASSERT_TRUE(fs.ensure_dir("/a/b/c"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /a/b/c", "stat /a/b", "stat /a", "mkdir /a/b", "mkdir /a/b/c"}));
  EXPECT_EQ(fs.kind_of("/a/b/c"), EntryKind::Dir);
}

TEST(EnsureDir, ExistingFolderNeedsOneStat) {
  MemoryFs fs;
  fs.add_dir("/a/b");
  ASSERT_TRUE(fs.ensure_dir("/a/b"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /a/b"}));
}

TEST(EnsureDir, RelativeNameWithDefaultParentMakesOneFolder) {
  MemoryFs fs;
  ASSERT_TRUE(fs.ensure_dir("a"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat a", "mkdir a"}));
}

TEST(EnsureDir, NonFolderInTheWayFailsAndCreatesNothing) {
  for (auto kind : {EntryKind::File, EntryKind::Symlink, EntryKind::Other}) {
    MemoryFs fs;
    if (kind == EntryKind::File) fs.add_file("/a/f", "x");
    if (kind == EntryKind::Symlink) fs.add_symlink("/a/f", "/a");
    if (kind == EntryKind::Other) fs.add_other("/a/f");
    auto before = fs.paths();
    for (const char* p : {"/a/f", "/a/f/g"}) {
      auto r = fs.ensure_dir(p);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(CoreError::Kind::Path));
      EXPECT_EQ(r.error().text(), "/a/f exists and is not a directory");
    }
    EXPECT_EQ(fs.paths(), before);
  }
}

TEST(EnsureDir, MkdirRaceIsForgivenWhenTheFolderExistsAfterwards) {
  MemoryFs fs;
  fs.add_dir("/a");
  // Another writer creates the folder just before our mkdir reaches the server.
  fs.before_call([&](const MemoryFs::Call& c) {
    if (c.op == MemoryFs::Op::Mkdir && c.path == "/a/b") fs.add_dir("/a/b");
  });
  ASSERT_TRUE(fs.ensure_dir("/a/b"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /a/b", "stat /a", "mkdir /a/b", "stat /a/b"}));
}

TEST(EnsureDir, MkdirFailureIsReturnedWhenNoFolderAppeared) {
  MemoryFs fs;
  fs.add_dir("/a");
  fs.fail_on(MemoryFs::Op::Mkdir, "/a/b", CoreError::permission("mkdir refused"));
  auto r = fs.ensure_dir("/a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::permission("mkdir refused"));
  EXPECT_EQ(fs.call_texts().back(), "stat /a/b");
}

TEST(EnsureDir, ErrorOfTheCheckingStatReplacesTheMkdirError) {
  MemoryFs fs;
  fs.add_dir("/a");
  fs.fail_on(MemoryFs::Op::Mkdir, "/a/b", CoreError::permission("mkdir refused"));
  int stats = 0;
  fs.before_call([&](const MemoryFs::Call& c) {
    if (c.op == MemoryFs::Op::Stat && c.path == "/a/b" && ++stats == 2) {
      fs.fail_on(MemoryFs::Op::Stat, "/a/b", CoreError::connection("gone"), 1);
    }
  });
  auto r = fs.ensure_dir("/a/b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::connection("gone"));
}

TEST(EnsureDir, StatErrorAndAncestorErrorPassUp) {
  MemoryFs fs;
  fs.fail_on(MemoryFs::Op::Stat, "/a", CoreError::connection("lost"));
  auto r = fs.ensure_dir("/a/b/c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::connection("lost"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /a/b/c", "stat /a/b", "stat /a"}));
}

// ---- remove_all ----

TEST(RemoveAll, MissingPathSucceedsAndRemovesNothing) {
  MemoryFs fs;
  fs.add_file("/keep", "x");
  ASSERT_TRUE(fs.remove_all("/nothing"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /nothing"}));
  EXPECT_TRUE(fs.exists("/keep"));
}

TEST(RemoveAll, WalksDepthFirstInListOrder) {
  MemoryFs fs;
  fs.add_file("/t/a", "1");
  fs.add_file("/t/d/x", "2");
  fs.add_file("/t/z", "3");
  ASSERT_TRUE(fs.remove_all("/t"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /t", "list /t", "stat /t/a", "remove_file /t/a", "stat /t/d", "list /t/d",
                                      "stat /t/d/x", "remove_file /t/d/x", "remove_dir /t/d", "stat /t/z",
                                      "remove_file /t/z", "remove_dir /t"}));
  EXPECT_TRUE(fs.paths().empty());
}

TEST(RemoveAll, SymbolicLinkIsRemovedItselfAndNeverEntered) {
  MemoryFs fs;
  fs.add_file("/other/precious", "keep me");
  fs.add_symlink("/t/link", "/other");
  ASSERT_TRUE(fs.remove_all("/t"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /t", "list /t", "stat /t/link", "remove_file /t/link", "remove_dir /t"}));
  EXPECT_EQ(fs.content("/other/precious"), "keep me");
}

TEST(RemoveAll, FailureMidwayLeavesTheRestAndTheFolder) {
  MemoryFs fs;
  fs.add_file("/t/a", "1");
  fs.add_file("/t/b", "2");
  fs.add_file("/t/c", "3");
  fs.fail_on(MemoryFs::Op::RemoveFile, "/t/b", CoreError::permission("locked"));
  auto r = fs.remove_all("/t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::permission("locked"));
  EXPECT_EQ(fs.paths(), (Strings{"/t", "/t/b", "/t/c"}));
  EXPECT_EQ(fs.call_texts().back(), "remove_file /t/b");
}

TEST(RemoveAll, ListErrorIsReturned) {
  MemoryFs fs;
  fs.add_file("/t/a", "1");
  fs.fail_on(MemoryFs::Op::List, "/t", CoreError::connection("lost"));
  auto r = fs.remove_all("/t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::connection("lost"));
  EXPECT_TRUE(fs.exists("/t/a"));
}

// A listing must never hold the folder itself, "." or ".."; a faulty server that sends them
// must not send the walk round in circles or up the tree.
TEST(RemoveAll, PassesOverEntriesThatCannotBeChildren) {
  MemoryFs fs;
  fs.add_file("/d/f", "x");
  fs.add_file("/keep", "y");
  const auto entry = jyr_test::listed_entry;
  fs.set_listing("/d", {entry(".", "/d", EntryKind::Dir), entry("..", "/", EntryKind::Dir),
                        entry("d", "/d", EntryKind::Dir), entry("", "/d/", EntryKind::Dir),
                        entry("f", "/d/f", EntryKind::File)});
  jyr_core::log::ScopedCapture capture;
  ASSERT_TRUE(fs.remove_all("/d"));
  EXPECT_EQ(fs.call_texts(), (Strings{"stat /d", "list /d", "stat /d/f", "remove_file /d/f", "remove_dir /d"}));
  EXPECT_TRUE(fs.exists("/keep"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].target, "jyr_core::fs");
  EXPECT_EQ(records[0].level, jyr_core::log::Level::Warn);
  EXPECT_EQ(records[1].message, "memory: passing over listed entry \"..\" of /d");
}
