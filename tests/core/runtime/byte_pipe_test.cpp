/*
 * Drives a bounded pipe that passes whole byte buffers from a writer to a reader, and checks
 * order, back-pressure and the ways either end can stop. Most tests fill the pipe, act on one end
 * and then use drain() to collect the buffers together with how the stream ended. Calls that may
 * block take a token, usually a Watchdog's, so a stuck wait turns into a failed check.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <thread>

#include "core/runtime/byte_pipe.hpp"
#include "tests/core/runtime/bounded.hpp"

using jyr_core::CoreError;
using jyr_core::IoKind;
using jyr_core::runtime::byte_pipe;
using jyr_core::runtime::BytePipeReader;
using jyr_core::runtime::BytePipeWriter;
using jyr_core::runtime::Bytes;
using jyr_core::runtime::CancelToken;
using jyr_test::eventually;
using namespace std::chrono_literals;

namespace {

// Builds `n` bytes counting up from `first`, wrapping from 255 to 0: bytes(4, 254) is 254, 255, 0,
// 1. Buffers with different `first` values differ, so a swap shows up.
Bytes bytes(std::size_t n, std::uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Reads to the end; the buffers read and how the stream ended.
struct Drained {
  std::vector<Bytes> chunks;
  jyr_core::Result<void> end;
};

// Loops on read(), which has three outcomes: an error is copied into `end`, an empty optional is
// the clean end and leaves `end` in its default success state, and a buffer is moved into
// `chunks`. Buffers read before an error are kept.
Drained drain(BytePipeReader& rx, const CancelToken& token) {
  Drained d;
  for (;;) {
    auto r = rx.read(token);
    if (!r) {
      d.end = jyr_core::fail(r.error());
      return d;
    }
    if (!*r) return d;
    d.chunks.push_back(std::move(**r));
  }
}

}  // namespace

TEST(BytePipe, HandsWholeBuffersOverInOrder) {
  // The 1 MiB bound is far above the 50,000 bytes written, so the writer does not depend on the
  // reader for room.
  auto [tx, rx] = byte_pipe(1 << 20);
  std::thread writer([tx = std::move(tx)]() mutable {
    jyr_test::Watchdog dog;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(tx.write(bytes(1000, static_cast<std::uint8_t>(i)), dog.token()));
    tx.close();
  });
  jyr_test::Watchdog dog;
  auto d = drain(rx, dog.token());
  writer.join();
  ASSERT_TRUE(d.end) << d.end.error().display();
  ASSERT_EQ(d.chunks.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(d.chunks[i], bytes(1000, static_cast<std::uint8_t>(i)));
}

// The reader drains what was written either way, then tells the two ends apart.
TEST(BytePipe, TellsAClosedWriterFromAFailedOne) {
  struct Case {
    const char* name;
    std::function<void(BytePipeWriter&)> end;
    std::optional<CoreError> error;  // none: a clean end of data
  };
  auto source_error = CoreError::io(IoKind::ConnectionReset, "peer reset");
  // A failure is not overwritten by a later close. In the "dropped" case the writer is moved into
  // a local that dies with the lambda, with neither close() nor fail() called.
  std::vector<Case> cases = {
      {"closed", [](BytePipeWriter& w) { w.close(); }, std::nullopt},
      {"failed", [&](BytePipeWriter& w) { w.fail(source_error); }, source_error},
      {"failed then closed", [&](BytePipeWriter& w) { w.fail(source_error); w.close(); }, source_error},
      {"dropped", [](BytePipeWriter& w) { auto gone = std::move(w); },
       CoreError::io(IoKind::UnexpectedEof, "byte pipe writer went away before the end of data")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = byte_pipe(64);
    jyr_test::Watchdog dog;
    ASSERT_TRUE(tx.write(bytes(10), dog.token()));
    c.end(tx);
    auto d = drain(rx, dog.token());
    ASSERT_EQ(d.chunks.size(), 1u);
    if (c.error) {
      ASSERT_FALSE(d.end);
      EXPECT_EQ(d.end.error(), *c.error);
    } else {
      EXPECT_TRUE(d.end);
    }
    // The end stays put.
    auto again = rx.read(dog.token());
    EXPECT_EQ(again.has_value(), !c.error.has_value());
  }
}

TEST(BytePipe, WriterWaitsWhileTheByteBoundIsReached) {
  auto [tx, rx] = byte_pipe(100);
  jyr_test::Watchdog dog;
  ASSERT_TRUE(tx.write(bytes(60), dog.token()));
  std::atomic<bool> second{false};
  std::thread writer([&] {
    ASSERT_TRUE(tx.write(bytes(60), dog.token()));  // 120 > 100: waits for the reader
    second = true;
    // A buffer larger than the whole bound still goes through once the pipe is empty.
    ASSERT_TRUE(tx.write(bytes(250), dog.token()));
    tx.close();
  });
  // A slow start of the writer cannot fail the next check, since nothing is read until drain()
  // below.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(second.load());
  auto d = drain(rx, dog.token());
  writer.join();
  EXPECT_TRUE(second.load());
  ASSERT_TRUE(d.end);
  ASSERT_EQ(d.chunks.size(), 3u);
  EXPECT_EQ(d.chunks[2].size(), 250u);
  // An untouched watchdog proves that the reader made the room, not a cancel.
  EXPECT_FALSE(dog.token().is_cancelled());
}

TEST(BytePipe, DroppingTheReaderMakesWritesFail) {
  auto [tx, rx] = byte_pipe(10);
  jyr_test::Watchdog dog;
  ASSERT_TRUE(tx.write(bytes(10), dog.token()));
  std::atomic<int> result{-1};
  // `result` stays -1 while the write is blocked, then becomes 1 for BrokenPipe and 0 for any
  // other outcome.
  std::thread writer([&] {
    auto r = tx.write(bytes(5), dog.token());  // blocked: the pipe is full
    result = (!r && r.error().io_error().kind == IoKind::BrokenPipe) ? 1 : 0;
  });
  std::this_thread::sleep_for(20ms);
  { auto gone = std::move(rx); }
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  writer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.write(bytes(1), dog.token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_error().kind, IoKind::BrokenPipe);
}

TEST(BytePipe, CancelEndsBothEndsWaits) {
  auto [tx, rx] = byte_pipe(4);
  CancelToken token;
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token.cancel();
  });
  // The pipe is empty and its writer still alive, so the cancel is what ends this read.
  auto r = rx.read(token);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Cancelled));
  canceller.join();

  jyr_test::Watchdog dog;
  // Fills the pipe under the watchdog's token, because `token` is already cancelled by now.
  ASSERT_TRUE(tx.write(bytes(4), dog.token()));
  auto w = tx.write(bytes(4), token);  // full and cancelled
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(CoreError::Kind::Cancelled));
  // The pipe itself is still fine.
  tx.close();
  auto d = drain(rx, dog.token());
  EXPECT_TRUE(d.end);
  // One buffer, not two: the cancelled write left nothing behind in the pipe.
  EXPECT_EQ(d.chunks.size(), 1u);
}
