/*
 * Carries whole byte buffers from one writer to one reader through a queue bounded by its total
 * bytes. Both ends share one state under one mutex: write() waits on `writable` for room, read()
 * waits on `readable` for data or the end. The writer's end and the reader's departure are
 * separate flags: an ended pipe still hands out what it has buffered, a departed reader discards
 * it.
 */
#include "core/runtime/byte_pipe.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace jyr_core::runtime {

namespace detail {

struct BytePipeState {
  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  std::deque<Bytes> chunks;
  // Sum of the sizes in `chunks`; both change together under `mu`.
  std::size_t buffered = 0;
  std::size_t max_bytes = 1;
  bool ended = false;                // closed or failed by the writer
  std::optional<CoreError> failure;  // set when the writer failed
  bool reader_gone = false;
};

}  // namespace detail

namespace {

CoreError reader_gone_error() { return CoreError::io(IoKind::BrokenPipe, "byte pipe reader is gone"); }

}  // namespace

BytePipeWriter& BytePipeWriter::operator=(BytePipeWriter&& o) noexcept {
  if (this != &o) {
    if (st_) end(CoreError::io(IoKind::UnexpectedEof, "byte pipe writer went away before the end of data"));
    st_ = std::move(o.st_);
  }
  return *this;
}

BytePipeWriter::~BytePipeWriter() {
  // No effect after close() or fail(), as end() keeps the first outcome; a moved-from writer has
  // no state left to end.
  if (st_) end(CoreError::io(IoKind::UnexpectedEof, "byte pipe writer went away before the end of data"));
}

Result<void> BytePipeWriter::write(Bytes chunk, const CancelToken& token) {
  if (!st_) return jyr_core::fail(CoreError::io(IoKind::BrokenPipe, "byte pipe is closed"));
  std::unique_lock lk(st_->mu);
  if (st_->ended) return jyr_core::fail(CoreError::io(IoKind::BrokenPipe, "byte pipe is closed"));
  if (chunk.empty()) {
    if (st_->reader_gone) return jyr_core::fail(reader_gone_error());
    return {};
  }
  // With max_bytes 10 and 6 buffered, 4 more bytes fit and 5 wait; a buffer of 25 waits until
  // nothing is buffered, then goes in alone.
  auto room = [&] {
    return st_->reader_gone || st_->buffered == 0 || st_->buffered + chunk.size() <= st_->max_bytes;
  };
  token.wait_until_or_cancel(lk, st_->writable, room);
  // room() also holds when the reader is gone, so this test comes first. Free room wins over a
  // cancel: the write still succeeds.
  if (st_->reader_gone) return jyr_core::fail(reader_gone_error());
  if (!room()) return jyr_core::fail(CoreError::cancelled());
  st_->buffered += chunk.size();
  st_->chunks.push_back(std::move(chunk));
  st_->readable.notify_one();
  return {};
}

void BytePipeWriter::close() { end(std::nullopt); }

void BytePipeWriter::fail(CoreError error) { end(std::move(error)); }

void BytePipeWriter::end(std::optional<CoreError> error) {
  if (!st_) return;
  std::lock_guard lk(st_->mu);
  if (st_->ended) return;
  st_->ended = true;
  st_->failure = std::move(error);
  st_->readable.notify_all();
}

bool BytePipeWriter::is_closed() const {
  if (!st_) return true;
  std::lock_guard lk(st_->mu);
  return st_->reader_gone;
}

BytePipeReader& BytePipeReader::operator=(BytePipeReader&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

BytePipeReader::~BytePipeReader() { release(); }

void BytePipeReader::release() {
  // Locals go in reverse order: the lock, the buffers, then this reference, so the mutex is
  // unlocked before the state can be destroyed.
  auto st = std::move(st_);
  if (!st) return;
  std::deque<Bytes> dropped;  // freed after the lock is released
  std::lock_guard lk(st->mu);
  st->reader_gone = true;
  dropped.swap(st->chunks);
  st->buffered = 0;
  st->writable.notify_all();
}

Result<std::optional<Bytes>> BytePipeReader::read(const CancelToken& token) {
  if (!st_) return std::optional<Bytes>();
  std::unique_lock lk(st_->mu);
  auto ready = [&] { return !st_->chunks.empty() || st_->ended; };
  token.wait_until_or_cancel(lk, st_->readable, ready);
  // Buffered data comes before the end, a failure or a cancel.
  if (!st_->chunks.empty()) {
    Bytes chunk = std::move(st_->chunks.front());
    st_->chunks.pop_front();
    st_->buffered -= chunk.size();
    // Room was made; a writer waiting with a big buffer may need all of it, so wake it every time.
    st_->writable.notify_all();
    return std::optional<Bytes>(std::move(chunk));
  }
  if (!st_->ended) return jyr_core::fail(CoreError::cancelled());
  // The failure stays in the state, so later reads report it again.
  if (st_->failure) return jyr_core::fail(*st_->failure);
  return std::optional<Bytes>();
}

std::pair<BytePipeWriter, BytePipeReader> byte_pipe(std::size_t max_bytes) {
  auto st = std::make_shared<detail::BytePipeState>();
  st->max_bytes = max_bytes == 0 ? 1 : max_bytes;
  return {BytePipeWriter(st), BytePipeReader(st)};
}

}  // namespace jyr_core::runtime
