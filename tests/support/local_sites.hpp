#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/engine/connector.hpp"
#include "core/fs/fs.hpp"

namespace jyr_test {

// A FileSystem that hands every call to another and can make a number of its uploads or
// downloads fail part way, for tests that need faults on a real disk.
class FaultyFs : public jyr_core::fs::FileSystem {
 public:
  explicit FaultyFs(std::shared_ptr<jyr_core::fs::FileSystem> inner) : inner_(std::move(inner)) {}

  // The next `times` uploads (downloads) fail with a Connection error after `after_bytes` bytes.
  void fail_uploads(int times, std::uint64_t after_bytes = 0);
  void fail_downloads(int times, std::uint64_t after_bytes = 0);

  std::string label() const override { return inner_->label(); }
  jyr_core::Result<std::string> home() override { return inner_->home(); }
  jyr_core::Result<std::vector<jyr_core::fs::Entry>> list(std::string_view p) override { return inner_->list(p); }
  jyr_core::Result<std::optional<jyr_core::fs::Entry>> stat(std::string_view p) override { return inner_->stat(p); }
  jyr_core::Result<void> mkdir(std::string_view p) override { return inner_->mkdir(p); }
  jyr_core::Result<void> remove_file(std::string_view p) override { return inner_->remove_file(p); }
  jyr_core::Result<void> remove_dir(std::string_view p) override { return inner_->remove_dir(p); }
  jyr_core::Result<void> rename(std::string_view a, std::string_view b) override { return inner_->rename(a, b); }
  jyr_core::Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteWriter& sink,
                                           const jyr_core::runtime::CancelToken& cancel) override;
  jyr_core::Result<jyr_core::fs::Bytes> read_range(std::string_view p, std::uint64_t o, std::uint64_t l) override {
    return inner_->read_range(p, o, l);
  }
  jyr_core::Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteReader& source,
                                         const jyr_core::runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return inner_->writes_in_place(); }
  bool is_alive() const override { return inner_->is_alive(); }
  bool has_shell() const override { return inner_->has_shell(); }
  jyr_core::Result<void> close() override { return inner_->close(); }
  std::string join(std::string_view d, std::string_view n) const override { return inner_->join(d, n); }
  std::string parent(std::string_view p) const override { return inner_->parent(p); }
  jyr_core::Result<void> ensure_dir(std::string_view p) override { return inner_->ensure_dir(p); }
  jyr_core::Result<void> sync_folder(std::string_view p) override { return inner_->sync_folder(p); }

 private:
  struct Faults {
    int times = 0;
    std::uint64_t after = 0;
  };
  // Takes one fault of the kind, if any is left.
  std::optional<std::uint64_t> take(Faults& f);

  std::shared_ptr<jyr_core::fs::FileSystem> inner_;
  std::mutex mu_;
  Faults uploads_, downloads_;
};

// The local-disk stand-in for the connector: every profile id reaches a site on this computer's
// disk (a new LocalFs per connection, behind one shared FaultyFs so faults can be injected), or
// the backend given for it with set_site. Counts its connects.
class LocalSiteConnector : public jyr_core::engine::ProfileConnector {
 public:
  LocalSiteConnector();

  // Connections to this profile id answer this backend.
  void set_site(std::string profile_id, std::shared_ptr<jyr_core::fs::FileSystem> fs);
  // The next `times` connects fail with this error.
  void fail_connects(jyr_core::CoreError error, int times);
  // The disk site's fault injector.
  FaultyFs& disk() { return *disk_; }
  int connects() const { return connects_.load(); }

  // Reads faults from the environment: JYR_TEST_UPLOAD_FAULTS="N" or "N:BYTES" makes the first N
  // uploads to the disk site fail (after BYTES bytes); JYR_TEST_DOWNLOAD_FAULTS likewise.
  void faults_from_env();

  jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> connect_by_id(
      std::string_view profile_id, const jyr_core::runtime::CancelToken& cancel) override;

 private:
  std::shared_ptr<FaultyFs> disk_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<jyr_core::fs::FileSystem>, std::less<>> sites_;
  std::optional<jyr_core::CoreError> connect_error_;
  int connect_failures_ = 0;
  std::atomic<int> connects_{0};
};

}  // namespace jyr_test
