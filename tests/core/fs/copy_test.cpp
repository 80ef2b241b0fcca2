#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/fs/copy.hpp"
#include "core/fs/local.hpp"
#include "tests/support/temp_dir.hpp"

using namespace jyr_core;
using namespace jyr_core::fs;

namespace {

// Yields `total` bytes (i % 251) in pieces of at most `piece` bytes, and records each request.
class PatternReader : public ByteReader {
 public:
  PatternReader(std::size_t total, std::size_t piece) : total_(total), piece_(piece) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    requests.push_back(buf.size());
    std::size_t n = std::min({buf.size(), piece_, total_ - pos_});
    for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((pos_ + i) % 251);
    pos_ += n;
    return n;
  }
  std::vector<std::size_t> requests;

 private:
  std::size_t total_, piece_, pos_ = 0;
};

// Keeps what it gets, records the size of every write and whether it was flushed; can cancel a
// token after a number of writes, or fail on one.
class RecordingWriter : public ByteWriter {
 public:
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    if (fail_at && writes.size() == *fail_at) return fail(CoreError::io(IoKind::BrokenPipe, "pipe closed"));
    writes.push_back(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    if (cancel_after && writes.size() == *cancel_after) token->cancel();
    return {};
  }
  Result<void> flush() override {
    ++flushes;
    return {};
  }
  std::vector<std::size_t> writes;
  Bytes bytes;
  int flushes = 0;
  std::optional<std::size_t> fail_at, cancel_after;
  const runtime::CancelToken* token = nullptr;
};

}  // namespace

TEST(CopyStream, WritesEachChunkAsReadAndCountsBytes) {
  PatternReader reader(600 * 1024, 600 * 1024);
  RecordingWriter writer;
  runtime::CancelToken token;
  auto n = copy_stream(reader, writer, token);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 614400u);
  EXPECT_EQ(writer.writes, (std::vector<std::size_t>{262144, 262144, 90112}));
  for (auto r : reader.requests) EXPECT_EQ(r, kCopyChunk);  // every read asks for the whole buffer
  EXPECT_EQ(writer.flushes, 0);
  for (std::size_t i = 0; i < writer.bytes.size(); ++i) {
    ASSERT_EQ(writer.bytes[i], i % 251) << i;
  }
}

TEST(CopyStream, SmallPiecesAreWrittenAsSmallPieces) {
  PatternReader reader(10, 3);
  RecordingWriter writer;
  runtime::CancelToken token;
  ASSERT_EQ(copy_and_flush(reader, writer, token).value(), 10u);
  EXPECT_EQ(writer.writes, (std::vector<std::size_t>{3, 3, 3, 1}));
  EXPECT_EQ(writer.flushes, 1);
}

TEST(CopyStream, EmptyReaderGivesZeroAndStillFlushes) {
  PatternReader reader(0, 1);
  RecordingWriter writer;
  runtime::CancelToken token;
  EXPECT_EQ(copy_stream(reader, writer, token).value(), 0u);
  EXPECT_EQ(writer.flushes, 0);
  EXPECT_EQ(copy_and_flush(reader, writer, token).value(), 0u);
  EXPECT_EQ(writer.flushes, 1);
}

TEST(CopyStream, TokenCancelledBeforeTheCallReadsAndWritesNothing) {
  PatternReader reader(1000, 1000);
  RecordingWriter writer;
  runtime::CancelToken token;
  token.cancel();
  auto n = copy_and_flush(reader, writer, token);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(n.error().display(), "operation cancelled");
  EXPECT_TRUE(reader.requests.empty());
  EXPECT_TRUE(writer.writes.empty());
  EXPECT_EQ(writer.flushes, 0);
}

TEST(CopyStream, TokenCancelledDuringTheCopyKeepsWrittenBytesAndSkipsFlush) {
  PatternReader reader(1 << 20, 1 << 20);
  RecordingWriter writer;
  runtime::CancelToken token;
  writer.token = &token;
  writer.cancel_after = 2;
  auto n = copy_and_flush(reader, writer, token);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(CoreError::Kind::Cancelled));
  EXPECT_EQ(writer.bytes.size(), 2 * kCopyChunk);
  EXPECT_EQ(reader.requests.size(), 2u);  // no read after the cancel
  EXPECT_EQ(writer.flushes, 0);
}

TEST(CopyStream, WriterFailureIsReturnedUnchanged) {
  PatternReader reader(1 << 20, 1 << 20);
  RecordingWriter writer;
  writer.fail_at = 1;
  runtime::CancelToken token;
  auto n = copy_and_flush(reader, writer, token);
  ASSERT_FALSE(n);
  ASSERT_TRUE(n.error().is(CoreError::Kind::Io));
  EXPECT_EQ(n.error().io_error().kind, IoKind::BrokenPipe);
  EXPECT_EQ(writer.flushes, 0);
}

TEST(ReadUpTo, StopsAtLengthOrEnd) {
  struct Case {
    std::size_t total, piece;
    std::uint64_t len;
    std::size_t expect;
  } cases[] = {
      {100, 100, 0, 0},      // length 0 reads nothing
      {100, 100, 40, 40},    // stops at the length
      {30, 30, 40, 30},      // ends early
      {100, 7, 100, 100},    // small pieces: keeps reading
      {300000, 999, 300000, 300000},
  };
  for (const auto& c : cases) {
    PatternReader reader(c.total, c.piece);
    auto got = read_up_to(reader, c.len);
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_EQ(got->size(), c.expect) << c.total << "/" << c.len;
    for (std::size_t i = 0; i < got->size(); ++i) {
      ASSERT_EQ((*got)[i], i % 251);
    }
    if (c.len == 0) {
      EXPECT_TRUE(reader.requests.empty());
    }
  }
}

// The buffer grows with the data: a large length on a short reader does not take the whole
// length up front, and what is returned holds only what was read.
TEST(ReadUpTo, DoesNotReserveTheRequestedLengthBeforeReading) {
  PatternReader reader(10, 10);
  auto got = read_up_to(reader, kMaxReadLength);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 10u);
  ASSERT_FALSE(reader.requests.empty());
  EXPECT_LE(reader.requests.front(), 64u * 1024);
  EXPECT_LE(got->capacity(), 64u * 1024);
}

TEST(ReadUpTo, RefusesLengthAboveTheLimitWithoutReading) {
  PatternReader reader(10, 10);
  auto got = read_up_to(reader, kMaxReadLength + 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(CoreError::Kind::Invalid));
  EXPECT_EQ(got.error().display(), "invalid input: a ranged read may ask for at most 64 MiB");
  EXPECT_TRUE(reader.requests.empty());

  PatternReader huge(10, 10);
  EXPECT_FALSE(read_up_to(huge, UINT64_MAX));
}

TEST(ReadRange, LocalRefusesLengthAboveTheLimitAndReadsAtTheLimit) {
  jyr_test::TempDir dir;
  jyr_test::write_file(dir / "f", "0123456789");
  LocalFs fs;
  auto over = fs.read_range((dir / "f").string(), 0, kMaxReadLength + 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(CoreError::Kind::Invalid));
  auto at = fs.read_range((dir / "f").string(), 2, kMaxReadLength);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(at->begin(), at->end()), "23456789");
}
