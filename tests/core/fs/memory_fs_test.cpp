#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/memory_fs.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;
using jyr_test::MemoryFs;

namespace {

// Remembers the bytes and raises a flag after the first write.
class FlagWriter : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    wrote.store(true);
    return {};
  }
  Bytes bytes;
  std::atomic<bool> wrote{false};
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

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
  ASSERT_EQ(fs.upload("/d/f", 5, src2, token).value(), 2u);
  EXPECT_EQ(fs.content("/d/f"), "hello!!");
  ASSERT_TRUE(fs.rename("/d", "/e"));
  EXPECT_EQ(fs.paths(), (std::vector<std::string>{"/e", "/e/f"}));
  auto listed = fs.list("/e").value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, "/e/f");
  EXPECT_EQ(listed[0].size, 7u);
  EXPECT_FALSE(fs.mkdir("/x/y"));
  EXPECT_EQ(fs.stat("/none").value(), std::nullopt);
}

TEST(MemoryFs, FailsATransferAfterSomeBytes) {
  MemoryFs fs;
  runtime::CancelToken token;
  fs.add_file("/f", std::string(1000, 'a'));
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
  EXPECT_EQ(fs.content("/g")->size(), 100u);
}

TEST(MemoryFs, StallsUntilCancelled) {
  MemoryFs fs;
  fs.add_file("/f", std::string(1000, 'a'));
  fs.stall_transfers_after(10);
  runtime::CancelToken token;
  FlagWriter sink;
  std::thread canceller([&] {
    // Cancel once the download has written its first bytes (bounded wait).
    for (int i = 0; i < 5000 && !sink.wrote.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    token.cancel();
  });
  auto r = fs.download("/f", 0, sink, token);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(sink.bytes.size(), 10u);
}

TEST(MemoryFs, StallWithoutCancelEndsAfterItsLimit) {
  MemoryFs fs;
  fs.add_file("/f", "abc");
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
  fs.report_size("/d/f", 99);
  EXPECT_EQ(fs.stat("/d/f").value()->size, 99u);
  EXPECT_EQ(fs.list("/d").value()[0].size, 99u);

  fs.fail_on(MemoryFs::Op::Rename, "/d/f", CoreError::permission("rename refused"), 1);
  EXPECT_EQ(fs.rename("/d/f", "/d/g").error(), CoreError::permission("rename refused"));
  EXPECT_TRUE(fs.rename("/d/f", "/d/g"));  // only once

  std::vector<Entry> hostile;
  for (std::string name : std::vector<std::string>{"..", ".", "a/b", "../x", std::string("nul\0byte", 8), "line\nbreak", ""})
    hostile.push_back(jyr_test::listed_entry(name, "/d/" + name));
  fs.set_listing("/d", hostile);
  EXPECT_EQ(fs.list("/d").value(), hostile);
}

TEST(MemoryFs, RecordsCallsAndIsSafeForConcurrentUse) {
  MemoryFs fs;
  fs.add_dir("/d");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&fs, t] {
      runtime::CancelToken token;
      for (int i = 0; i < 50; ++i) {
        auto path = "/d/f" + std::to_string(t) + "_" + std::to_string(i);
        auto data = Bytes(100, 'x');
        SpanReader src(data);
        ASSERT_TRUE(fs.upload(path, 0, src, token));
        ASSERT_TRUE(fs.stat(path).value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(fs.calls().size(), 400u);
  EXPECT_EQ(fs.list("/d").value().size(), 200u);
}
