/*
 * Builds one small tree of files and links on the local disk and in the in-memory double, then
 * runs the same calls on both and compares the answers as text. Uploads change a tree, so a test
 * that needs an untouched one builds a new pair of backends. The remaining tests drive the double
 * alone: plain transfers and renames, the limit on link chains, and the faults it can be told to
 * show, such as broken or stalled transfers, wrong sizes and odd listings. Transfers take a cancel
 * token, and the tests that cancel do so either before the call or from a second thread while it
 * runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "core/fs/local.hpp"
#include "tests/support/memory_fs.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using jyr_test::MemoryFs;

namespace {

// Remembers the bytes and raises a flag after the first write.
class FlagWriter : public ByteWriter {
 public:
  // The bytes go in before the flag is raised, so a thread that sees the flag knows that the first
  // write has been stored.
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    wrote.store(true);
    return {};
  }
  Bytes bytes;
  // Atomic because another thread polls it while the download writes. The plain `bytes` has no
  // such protection and is read only by the thread that ran the download.
  std::atomic<bool> wrote{false};
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// One small tree, built the same way on the local disk and in a MemoryFs, so that one table of
// cases shows the double answering as the local backend does.
struct Backend {
  std::string name;
  std::shared_ptr<FileSystem> fs;
  std::string root;                      // the folder holding the tree
  // Shared, so copies of a Backend keep the folder alive until the last one goes. It is null for
  // the memory backend.
  std::shared_ptr<jyr_test::TempDir> dir;  // the local tree's folder, removed at the end

  // A name of the tree as a path of this backend; the empty name stays the empty path.
  std::string at(std::string_view name) const { return name.empty() ? std::string() : root + "/" + std::string(name); }
};

// Returns the local backend first and the memory one second, each with its own root. Every call
// makes a new temporary folder and a new MemoryFs, so changes made by one case do not reach the
// next.
std::vector<Backend> backends_with_tree() {
  struct {
    const char* name;
    const char* content;
  } files[] = {{"f.txt", "hello"}, {"empty.txt", ""}, {"d/g.txt", "inner"}};
  struct {
    const char* name;
    const char* target;  // nullptr: the absolute path of f.txt
  } links[] = {
      {"to-f", "f.txt"},        {"to-to-f", "to-f"},         {"d/up", "../f.txt"}, {"d/dots", "./../d//g.txt"},
      {"abs-f", nullptr},       {"to-d", "d"},               {"dangling", "nothing.txt"},
      {"loop-a", "loop-b"},     {"loop-b", "loop-a"},        {"self", "self"},
  };
  auto dir = std::make_shared<jyr_test::TempDir>("jyr-memfs-local");
  auto memory = std::make_shared<MemoryFs>();
  std::vector<Backend> out{{"local", std::make_shared<LocalFs>(), dir->path().string(), dir},
                           {"memory", memory, "/tree", nullptr}};
  // These references point into the vector, so nothing may be added to `out` while they are in
  // use.
  const Backend &local = out[0], &mem = out[1];
  // Files come before links: storing d/g.txt is what brings the folder d into being, and the links
  // d/up and d/dots need it.
  for (const auto& f : files) {
    jyr_test::write_file(dir->path() / f.name, f.content);
    memory->add_file(mem.at(f.name), f.content);
  }
  for (const auto& l : links) {
    // The target is stored as the text given, without the root in front, so relative links stay
    // relative. Only abs-f gets a full path, and that differs per backend because the roots
    // differ. Targets need not exist when a link is made, which lets the loop and the dangling
    // link be built in any order.
    std::filesystem::create_symlink(l.target ? std::string(l.target) : local.at("f.txt"), local.at(l.name));
    memory->add_symlink(mem.at(l.name), l.target ? std::string(l.target) : mem.at("f.txt"));
  }
  return out;
}

// What a call gave, as one comparable text: "ok", "ok <bytes>" or the error's display.
template <class T>
std::string said(const Result<T>& r, std::string_view bytes = {}) {
  // A failed call gives the error text and ignores `bytes`. A successful one with "hello" gives
  // "ok hello", while empty bytes give plain "ok". The value inside the result, such as a byte
  // count, is not part of the text.
  if (!r) return r.error().display();
  return bytes.empty() ? std::string("ok") : "ok " + std::string(bytes);
}
// Goes through the same display as `said`, so a case table needs to hold just an errno value.
std::string said_errno(int err) { return CoreError::from_errno(err).display(); }

}  // namespace

// Reads follow links to their end, while stat and list describe the link itself. That is why a
// looping or dangling link fails to read with ELOOP or ENOENT and still has the kind Symlink.
TEST(MemoryFsLikeLocal, ContentIsReadThroughLinksAndStatShowsTheLinkItself) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: the reads fail with `err`
    int err;
    std::optional<EntryKind> kind;  // what stat reports for the path itself
  } cases[] = {
      {"f.txt", "hello", 0, EntryKind::File},
      {"to-f", "hello", 0, EntryKind::Symlink},
      {"to-to-f", "hello", 0, EntryKind::Symlink},
      {"d/up", "hello", 0, EntryKind::Symlink},  // a relative target counts from the link's folder
      {"d/dots", "inner", 0, EntryKind::Symlink},
      {"abs-f", "hello", 0, EntryKind::Symlink},
      {"to-d", nullptr, EISDIR, EntryKind::Symlink},
      {"dangling", nullptr, ENOENT, EntryKind::Symlink},
      {"loop-a", nullptr, ELOOP, EntryKind::Symlink},
      {"self", nullptr, ELOOP, EntryKind::Symlink},
      {"", nullptr, ENOENT, std::nullopt},  // the empty path names nothing, not the root
  };
  for (const auto& b : backends_with_tree()) {
    runtime::CancelToken token;
    std::map<std::string, EntryKind> listed;
    auto entries = b.fs->list(b.root);
    ASSERT_TRUE(entries) << b.name;
    // Kept by name, so that the kind in the listing can be held against the kind stat gives for
    // the same entry.
    for (const auto& e : *entries) listed[e.name] = e.kind;
    for (const auto& c : cases) {
      const std::string path = b.at(c.name);
      SCOPED_TRACE(b.name + " " + c.name);
      const std::string content = c.content ? c.content : "";
      BytesWriter whole, tail;
      auto w = b.fs->download(path, 0, whole, token);
      EXPECT_EQ(said(w, text_of(whole.bytes())), c.content ? said(w, content) : said_errno(c.err));
      // The offset counts in the file the link leads to: from 2 on, "hello" leaves "llo" and
      // "inner" leaves "ner".
      auto t = b.fs->download(path, 2, tail, token);
      EXPECT_EQ(said(t, text_of(tail.bytes())), c.content ? said(t, content.substr(2)) : said_errno(c.err));
      // The arguments are offset and length, so 1 and 3 pick "ell" out of "hello" and "nne" out of
      // "inner".
      auto r = b.fs->read_range(path, 1, 3);
      EXPECT_EQ(said(r, r ? text_of(*r) : ""), c.content ? said(r, content.substr(1, 3)) : said_errno(c.err));

      // A path that names nothing is not an error for stat: the call succeeds and holds an empty
      // optional, which is what the empty path gives.
      auto st = b.fs->stat(path).value();
      EXPECT_EQ(st ? std::optional(st->kind) : std::nullopt, c.kind);
      if (st && st->kind == EntryKind::Symlink) {
        // A link has size 0 in both backends, neither the length of its target text nor the size
        // of the file behind it.
        EXPECT_EQ(st->size, 0u);
      }
      // The listing covers the root folder only, so names below d are not looked up in it, nor is
      // the empty name.
      if (!std::string_view(c.name).empty() && std::string_view(c.name).find('/') == std::string_view::npos) {
        EXPECT_EQ(listed.count(c.name) ? std::optional(listed[c.name]) : std::nullopt, c.kind);
      }
    }
  }
}

TEST(MemoryFsLikeLocal, UploadWritesWhereTheLinkLeads) {
  struct Case {
    const char* name;
    // The upload keeps the bytes before the offset and drops the rest before it adds its own. With
    // "hello" and "new", offset 0 gives "new", 2 gives "henew" and 5 gives "hellonew". Where no
    // file exists, any offset above 0 has nothing to continue and fails with ENOENT.
    std::uint64_t offset;
    int err;              // 0: the upload stores "new"
    const char* reached;  // the file that holds the content afterwards (or stays absent)
    const char* content;  // its content; nullptr: it does not exist
  } cases[] = {
      {"to-f", 0, 0, "f.txt", "new"},
      {"to-f", 5, 0, "f.txt", "hellonew"},
      {"d/up", 2, 0, "f.txt", "henew"},
      {"dangling", 0, 0, "nothing.txt", "new"},  // the link's target is created
      {"dangling", 3, ENOENT, "nothing.txt", nullptr},
      {"to-d", 0, EISDIR, "d/g.txt", "inner"},
      {"loop-a", 0, ELOOP, "f.txt", "hello"},
      {"", 0, ENOENT, "f.txt", "hello"},
      {"", 3, ENOENT, "f.txt", "hello"},
  };
  for (const auto& c : cases) {
    // The trees are built anew for each case, because an upload through one link changes f.txt for
    // all the others.
    for (const auto& b : backends_with_tree()) {
      SCOPED_TRACE(b.name + " " + c.name + " at " + std::to_string(c.offset));
      runtime::CancelToken token;
      auto data = bytes_of("new");
      SpanReader src(data);
      auto u = b.fs->upload(b.at(c.name), c.offset, src, token);
      EXPECT_EQ(said(u), c.err ? said_errno(c.err) : "ok");
      BytesWriter sink;
      auto d = b.fs->download(b.at(c.reached), 0, sink, token);
      EXPECT_EQ(said(d, text_of(sink.bytes())), c.content ? said(d, c.content) : said_errno(ENOENT));
      if (!std::string_view(c.name).empty()) {
        // Each named case is a link, so stat has an entry to show even when the link dangles or
        // loops.
        EXPECT_EQ(b.fs->stat(b.at(c.name)).value()->kind, EntryKind::Symlink);  // the link itself stays
      }
    }
  }
}

TEST(MemoryFsLikeLocal, TheEmptyPathNamesNothing) {
  using Op = std::function<std::string(FileSystem&, const Backend&)>;
  // Each operation is turned into text, so calls with different result types fit one table. The
  // backend is passed along for "rename to", which needs a source that exists, so that the empty
  // target is what fails.
  struct Case {
    const char* what;
    Op op;
  } cases[] = {
      {"list", [](FileSystem& fs, const Backend&) { return said(fs.list("")); }},
      {"mkdir", [](FileSystem& fs, const Backend&) { return said(fs.mkdir("")); }},
      {"remove_file", [](FileSystem& fs, const Backend&) { return said(fs.remove_file("")); }},
      {"remove_dir", [](FileSystem& fs, const Backend&) { return said(fs.remove_dir("")); }},
      {"rename from", [](FileSystem& fs, const Backend&) { return said(fs.rename("", "x")); }},
      {"rename to", [](FileSystem& fs, const Backend& b) { return said(fs.rename(b.at("f.txt"), "")); }},
      {"chmod", [](FileSystem& fs, const Backend&) { return said(fs.chmod("", 0600)); }},
      {"chown", [](FileSystem& fs, const Backend&) { return said(fs.chown("", std::nullopt, std::nullopt)); }},
  };
  for (const auto& b : backends_with_tree()) {
    for (const auto& c : cases) EXPECT_EQ(c.op(*b.fs, b), said_errno(ENOENT)) << b.name << " " << c.what;
    EXPECT_EQ(b.fs->stat("").value(), std::nullopt) << b.name;
    // Nothing was created or moved.
    EXPECT_EQ(b.fs->stat(b.at("f.txt")).value()->kind, EntryKind::File) << b.name;
    // The root holds f.txt, empty.txt, the folder d and eight links, which makes 11. The links
    // d/up and d/dots lie inside d and do not count here.
    EXPECT_EQ(b.fs->list(b.root).value().size(), 11u) << b.name;
  }
}

// The empty file is the edge case: it has no data to copy, so a check of the token made only
// between pieces of data would never run, and the download would succeed.
TEST(MemoryFsLikeLocal, ATokenCancelledBeforeADownloadStopsItEvenForAnEmptyFile) {
  for (const auto& b : backends_with_tree()) {
    runtime::CancelToken token;
    token.cancel();
    for (const char* name : {"empty.txt", "f.txt", "to-f"}) {
      BytesWriter sink;
      EXPECT_EQ(said(b.fs->download(b.at(name), 0, sink, token)), CoreError::cancelled().display())
          << b.name << " " << name;
      EXPECT_TRUE(sink.bytes().empty()) << b.name << " " << name;
    }
  }
}

TEST(MemoryFs, FollowsAChainOfFortyLinksButNotOneMore) {
  MemoryFs fs;
  fs.add_file("/l0", "end");
  // Each link names the one before it, so /l40 takes forty steps to reach the file /l0 and /l41
  // takes forty-one.
  for (int i = 1; i <= 41; ++i) fs.add_symlink("/l" + std::to_string(i), "l" + std::to_string(i - 1));
  runtime::CancelToken token;
  // Asking for 10 bytes of a 3-byte file gives the 3 that exist, not an error.
  EXPECT_EQ(text_of(fs.read_range("/l40", 0, 10).value()), "end");
  BytesWriter sink;
  EXPECT_EQ(said(fs.download("/l41", 0, sink, token)), said_errno(ELOOP));
  EXPECT_EQ(said(fs.read_range("/l41", 0, 10)), said_errno(ELOOP));
  auto data = bytes_of("x");
  SpanReader src(data);
  EXPECT_EQ(said(fs.upload("/l41", 0, src, token)), said_errno(ELOOP));
  // The refused upload must not have touched the file at the end of the chain.
  EXPECT_EQ(fs.content("/l0"), "end");
}

TEST(MemoryFs, BehavesLikeABackend) {
  MemoryFs fs;
  runtime::CancelToken token;
  fs.add_dir("/d");
  auto data = bytes_of("hello world");
  SpanReader src(data);
  ASSERT_EQ(fs.upload("/d/f", 0, src, token).value(), 11u);
  BytesWriter sink;
  ASSERT_EQ(fs.download("/d/f", 6, sink, token).value(), 5u);
  EXPECT_EQ(text_of(sink.bytes()), "world");
  EXPECT_EQ(text_of(fs.read_range("/d/f", 2, 3).value()), "llo");
  auto tail = bytes_of("!!");
  SpanReader src2(tail);
  // Continuing at 5 keeps "hello" and cuts off " world". The result counts the 2 bytes sent, not
  // the 7 the file then holds.
  ASSERT_EQ(fs.upload("/d/f", 5, src2, token).value(), 2u);
  EXPECT_EQ(fs.content("/d/f"), "hello!!");
  // Renaming a folder takes its content along, so /d/f must be found as /e/f and no old path may
  // remain.
  ASSERT_TRUE(fs.rename("/d", "/e"));
  EXPECT_EQ(fs.paths(), (std::vector<std::string>{"/e", "/e/f"}));
  auto listed = fs.list("/e").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "/e/f");
  EXPECT_EQ(listed[0].size, 7u);
  // The parent /x does not exist, and mkdir does not create it.
  EXPECT_FALSE(fs.mkdir("/x/y"));
  EXPECT_EQ(fs.stat("/none").value(), std::nullopt);
}

TEST(MemoryFs, FailsATransferAfterSomeBytes) {
  MemoryFs fs;
  runtime::CancelToken token;
  fs.add_file("/f", std::string(1000, 'a'));
  // The first 300 bytes still reach the sink before the error, as when a connection breaks
  // halfway.
  fs.fail_download_after(300, CoreError::io(IoKind::ConnectionReset, "reset"));
  BytesWriter sink;
  auto r = fs.download("/f", 0, sink, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::ConnectionReset);
  EXPECT_EQ(sink.bytes().size(), 300u);

  fs.fail_upload_after(100, CoreError::io(IoKind::BrokenPipe, "pipe"));
  auto data = Bytes(1000, 'b');
  SpanReader src(data);
  auto u = fs.upload("/g", 0, src, token);
  ASSERT_FALSE(u);
  // The 100 bytes that arrived before the failure stay stored, so a caller can find a partial file
  // to continue.
  EXPECT_EQ(fs.content("/g")->size(), 100u);
}

TEST(MemoryFs, StallsUntilCancelled) {
  MemoryFs fs;
  fs.add_file("/f", std::string(1000, 'a'));
  fs.stall_transfers_after(10);
  runtime::CancelToken token;
  FlagWriter sink;
  // The download blocks this thread during the stall, so the cancel has to come from another one.
  std::thread canceller([&] {
    // Cancel once the download has written its first bytes (bounded wait).
    for (int i = 0; i < 5000 && !sink.wrote.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.cancel();
  });
  auto r = fs.download("/f", 0, sink, token);
  // Must come before the assertions: a failed ASSERT leaves the function, and destroying a thread
  // that was not joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(sink.bytes.size(), 10u);
}

TEST(MemoryFs, StallWithoutCancelEndsAfterItsLimit) {
  MemoryFs fs;
  fs.add_file("/f", "abc");
  // The stall starts before the first byte and gives up after 10 ms with TimedOut, so a transfer
  // that nobody cancels cannot hang a test.
  fs.stall_transfers_after(0, std::chrono::milliseconds(10));
  runtime::CancelToken token;
  BytesWriter sink;
  auto r = fs.download("/f", 0, sink, token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::TimedOut);
}

TEST(MemoryFs, WrongSizeRefusedRenameAndHostileListing) {
  MemoryFs fs;
  fs.add_file("/d/f", "abc");
  // The false size shows in both stat and list, although the file holds 3 bytes.
  fs.report_size("/d/f", 99);
  EXPECT_EQ(fs.stat("/d/f").value()->size, 99u);
  EXPECT_EQ(fs.list("/d").value()[0].size, 99u);

  // The last argument is how many times the failure applies, so the second rename with the same
  // paths goes through.
  fs.fail_on(MemoryFs::Op::Rename, "/d/f", CoreError::permission("rename refused"), 1);
  EXPECT_EQ(fs.rename("/d/f", "/d/g").error(), CoreError::permission("rename refused"));
  EXPECT_TRUE(fs.rename("/d/f", "/d/g"));  // only once

  std::vector<Entry> hostile;
  // The length 8 is needed for the name with a zero byte: without it the string would end at that
  // byte and hold just "nul".
  for (std::string name : std::vector<std::string>{"..", ".", "a/b", "../x", std::string("nul\0byte", 8), "line\nbreak", ""})
    hostile.push_back(jyr_test::listed_entry(name, "/d/" + name));
  fs.set_listing("/d", hostile);
  // The listing comes back exactly as set, unfiltered and in order, in place of the folder's real
  // content.
  EXPECT_EQ(fs.list("/d").value(), hostile);
}

TEST(MemoryFs, RecordsCallsAndIsSafeForConcurrentUse) {
  MemoryFs fs;
  fs.add_dir("/d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop changes it while the threads run. It is part of the file
    // name, so no two threads write the same path.
    threads.emplace_back([&fs, t] {
      runtime::CancelToken token;
      for (int i = 0; i < 50; ++i) {
        auto path = "/d/f" + std::to_string(t) + "_" + std::to_string(i);
        auto data = Bytes(100, 'x');
        SpanReader src(data);
        // A failed ASSERT here leaves only this thread's function; the other threads carry on.
        ASSERT_TRUE(fs.upload(path, 0, src, token));
        ASSERT_TRUE(fs.stat(path).value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads times 50 rounds times two calls, upload and stat, make 400; add_dir adds none.
  // The count is taken before the list below, so that call cannot enter it.
  EXPECT_EQ(fs.calls().size(), 400u);
  EXPECT_EQ(fs.list("/d").value().size(), 200u);
}
