/*
 * Wraps a file system so that chosen transfers break part way, and hands such a disk, or a backend
 * set for the id, to whoever connects. A transfer first takes a fault under the lock. If it gets
 * one, its sink or source is wrapped in a cutter on the stack and the inner file system runs as
 * usual, so the failure reaches it from the stream. Connect failures are counted separately, in
 * the connector.
 */
#include "tests/support/local_sites.hpp"

#include <cstdlib>
#include <string>

#include "core/fs/local.hpp"

namespace jyr_test {

using jyr_core::CoreError;
using jyr_core::Result;

namespace {

// A writer that takes `limit` bytes, then fails.
class CutWriter final : public jyr_core::fs::ByteWriter {
 public:
  CutWriter(jyr_core::fs::ByteWriter& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  Result<void> write_all(std::span<const std::uint8_t> data) override {
    // With a limit of 10, writes of 6 and 6 bytes deliver 6, then 4 and the error. A write ending
    // exactly on the limit still succeeds.
    if (data.size() > left_) {
      if (left_ > 0) {
        if (auto r = inner_.write_all(data.first(left_)); !r) return r;
        left_ = 0;
      }
      return jyr_core::fail(CoreError::connection("injected download failure"));
    }
    left_ -= data.size();
    return inner_.write_all(data);
  }
  Result<void> flush() override { return inner_.flush(); }

 private:
  jyr_core::fs::ByteWriter& inner_;
  std::uint64_t left_;
};

// A reader that gives `limit` bytes, then fails.
class CutReader final : public jyr_core::fs::ByteReader {
 public:
  CutReader(jyr_core::fs::ByteReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // Checked before the inner reader is asked, so a source of exactly `limit` bytes fails too, on
    // the read that would have found its end.
    if (left_ == 0) return jyr_core::fail(CoreError::connection("injected upload failure"));
    if (buf.size() > left_) buf = buf.first(left_);
    auto n = inner_.read(buf);
    // Counts what was really read, as a read may return less than the buffer holds.
    if (n) left_ -= *n;
    return n;
  }

 private:
  jyr_core::fs::ByteReader& inner_;
  std::uint64_t left_;
};

// "3:100" gives three faults after 100 bytes and "3" gives three at byte 0. Text that atoi can't
// read gives 0 times, which take() treats as no fault.
std::optional<std::pair<int, std::uint64_t>> parse_faults(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string s(text);
  auto colon = s.find(':');
  int times = std::atoi(s.substr(0, colon).c_str());
  std::uint64_t after = colon == std::string::npos ? 0 : std::strtoull(s.c_str() + colon + 1, nullptr, 10);
  return std::make_pair(times, after);
}

}  // namespace

void FaultyFs::fail_uploads(int times, std::uint64_t after_bytes) {
  std::lock_guard lk(mu_);
  uploads_ = {times, after_bytes};
}

void FaultyFs::fail_downloads(int times, std::uint64_t after_bytes) {
  std::lock_guard lk(mu_);
  downloads_ = {times, after_bytes};
}

// Check and decrement share one lock, so parallel transfers can't take the same fault. It is spent
// when the transfer starts, even if that transfer ends before the cut.
std::optional<std::uint64_t> FaultyFs::take(Faults& f) {
  std::lock_guard lk(mu_);
  if (f.times <= 0) return std::nullopt;
  --f.times;
  return f.after;
}

Result<std::uint64_t> FaultyFs::download(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteWriter& sink,
                                         const jyr_core::runtime::CancelToken& cancel) {
  if (auto after = take(downloads_)) {
    CutWriter cut(sink, *after);
    return inner_->download(path, offset, cut, cancel);
  }
  return inner_->download(path, offset, sink, cancel);
}

Result<std::uint64_t> FaultyFs::upload(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteReader& source,
                                       const jyr_core::runtime::CancelToken& cancel) {
  if (auto after = take(uploads_)) {
    CutReader cut(source, *after);
    return inner_->upload(path, offset, cut, cancel);
  }
  return inner_->upload(path, offset, source, cancel);
}

LocalSiteConnector::LocalSiteConnector() : disk_(std::make_shared<FaultyFs>(std::make_shared<jyr_core::fs::LocalFs>())) {}

void LocalSiteConnector::set_site(std::string profile_id, std::shared_ptr<jyr_core::fs::FileSystem> fs) {
  std::lock_guard lk(mu_);
  sites_[std::move(profile_id)] = std::move(fs);
}

void LocalSiteConnector::fail_connects(CoreError error, int times) {
  std::lock_guard lk(mu_);
  connect_error_ = std::move(error);
  connect_failures_ = times;
}

void LocalSiteConnector::faults_from_env() {
  if (auto f = parse_faults(std::getenv("JYR_TEST_UPLOAD_FAULTS"))) disk_->fail_uploads(f->first, f->second);
  if (auto f = parse_faults(std::getenv("JYR_TEST_DOWNLOAD_FAULTS"))) disk_->fail_downloads(f->first, f->second);
}

Result<std::shared_ptr<jyr_core::fs::FileSystem>> LocalSiteConnector::connect_by_id(
    std::string_view profile_id, const jyr_core::runtime::CancelToken& cancel) {
  if (cancel.is_cancelled()) return jyr_core::fail(CoreError::cancelled());
  // Injected failures count as connects; calls cancelled beforehand do not.
  ++connects_;
  std::lock_guard lk(mu_);
  if (connect_failures_ > 0 && connect_error_) {
    --connect_failures_;
    return jyr_core::fail(*connect_error_);
  }
  auto it = sites_.find(profile_id);
  if (it != sites_.end()) return it->second;
  return std::static_pointer_cast<jyr_core::fs::FileSystem>(disk_);
}

}  // namespace jyr_test
