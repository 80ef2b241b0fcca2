#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"

namespace jyr_test {

// An in-memory FileSystem for tests of the subsystems above the backends. Paths use "/" and
// the interface's default join and parent; "/" always exists and the empty path names nothing
// (as for the local backend: stat answers absent, the other operations fail with ENOENT).
// download, read_range and upload follow links for the content, as the local backend does: a
// relative target counts from the link's own folder, and more than 40 links give ELOOP.
// Only a link named by the last component is followed; a link in the middle of a path is not
// resolved. stat, list, rename, remove_file, chmod and chown act on the link itself. It
// records every call it gets (for order-of-effects tests) and can inject faults. Safe for
// concurrent calls.
class MemoryFs : public jyr_core::fs::FileSystem {
 public:
  enum class Op {
    Home, List, Stat, Mkdir, RemoveFile, RemoveDir, Rename, Download, ReadRange, Upload,
    Run, OpenTerminal, Chmod, Chown, Close, SetModified, SyncFolder,
  };
  // One recorded call. text() is e.g. "stat /a/b", "rename /a /b", "chmod /a 755",
  // "chown /a 1000 -", "download /f 0", "upload /f 0", "read_range /f 10 5", "set_modified /f 100",
  // "sync_folder /a".
  struct Call {
    Op op;
    std::string path;
    std::string extra;
    std::string text() const;
  };

  MemoryFs();

  // ---- contents ----
  // Creates a folder and its missing ancestors.
  void add_dir(std::string_view path, std::uint32_t mode = 0755);
  // Creates (or replaces) a file, and the missing ancestor folders.
  void add_file(std::string_view path, std::string_view content, std::uint32_t mode = 0644);
  void add_symlink(std::string_view path, std::string_view target);
  // A device, pipe or socket: kind other.
  void add_other(std::string_view path);
  bool exists(std::string_view path) const;
  std::optional<jyr_core::fs::EntryKind> kind_of(std::string_view path) const;
  std::optional<std::string> content(std::string_view path) const;
  std::optional<std::uint32_t> mode(std::string_view path) const;
  std::optional<std::int64_t> modified(std::string_view path) const;
  std::optional<std::uint32_t> uid(std::string_view path) const;
  std::optional<std::uint32_t> gid(std::string_view path) const;
  // Every path held, sorted ("/" excluded).
  std::vector<std::string> paths() const;
  // The modification time given to new and uploaded objects (default 1700000000).
  void set_now(std::int64_t seconds);

  // ---- behaviour ----
  void set_label(std::string label);
  void set_home(std::string home);
  void set_writes_in_place(bool v);
  void set_alive(bool v);
  // false: chmod, chown and set_modified keep the interface's refusals.
  void set_attrs_supported(bool v);
  // Largest piece a download writes at once, and asks an upload's reader for (default 64 KiB).
  void set_chunk(std::size_t bytes);

  // ---- faults ----
  // The operation on that path fails with `err` (an empty path matches every path), `times`
  // times (0: every time). The check comes after the call is recorded and the hook has run.
  void fail_on(Op op, std::string path, jyr_core::CoreError err, int times = 0);
  // Downloads (uploads) write (store) this many bytes, counted per call, then fail with `err`.
  void fail_download_after(std::uint64_t bytes, jyr_core::CoreError err);
  void fail_upload_after(std::uint64_t bytes, jyr_core::CoreError err);
  // Downloads and uploads move this many bytes, then wait until their token is cancelled and
  // fail with Cancelled (after `limit` without a cancel they fail with a time-out instead).
  void stall_transfers_after(std::uint64_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // stat and list report this size for the path, whatever its content.
  void report_size(std::string_view path, std::uint64_t size);
  // list of that folder answers exactly these entries (hostile names included).
  void set_listing(std::string_view path, std::vector<jyr_core::fs::Entry> entries);
  // Runs before every operation (outside the lock), e.g. to create a folder "a moment earlier".
  void before_call(std::function<void(const Call&)> hook);
  void clear_faults();

  // ---- the record ----
  std::vector<Call> calls() const;
  std::vector<std::string> call_texts() const;
  void clear_calls();

  // ---- FileSystem ----
  std::string label() const override;
  jyr_core::Result<std::string> home() override;
  jyr_core::Result<std::vector<jyr_core::fs::Entry>> list(std::string_view path) override;
  jyr_core::Result<std::optional<jyr_core::fs::Entry>> stat(std::string_view path) override;
  jyr_core::Result<void> mkdir(std::string_view path) override;
  jyr_core::Result<void> remove_file(std::string_view path) override;
  jyr_core::Result<void> remove_dir(std::string_view path) override;
  jyr_core::Result<void> rename(std::string_view from, std::string_view to) override;
  jyr_core::Result<std::uint64_t> download(std::string_view path, std::uint64_t offset,
                                           jyr_core::fs::ByteWriter& sink,
                                           const jyr_core::runtime::CancelToken& cancel) override;
  jyr_core::Result<jyr_core::fs::Bytes> read_range(std::string_view path, std::uint64_t offset,
                                                   std::uint64_t length) override;
  jyr_core::Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset,
                                         jyr_core::fs::ByteReader& source,
                                         const jyr_core::runtime::CancelToken& cancel) override;
  bool writes_in_place() const override;
  bool is_alive() const override;
  bool has_shell() const override { return false; }
  jyr_core::Result<jyr_core::fs::CommandOutput> run(std::string_view command) override;
  jyr_core::Result<jyr_core::fs::TerminalHandle> open_terminal(std::uint32_t cols, std::uint32_t rows) override;
  jyr_core::Result<void> chmod(std::string_view path, std::uint32_t mode) override;
  jyr_core::Result<void> chown(std::string_view path, std::optional<std::uint32_t> uid,
                               std::optional<std::uint32_t> gid) override;
  jyr_core::Result<void> close() override;
  jyr_core::Result<void> set_modified(std::string_view path, std::int64_t unix_seconds) override;
  // Fails with ENOENT (ENOTDIR) unless the path is a folder.
  jyr_core::Result<void> sync_folder(std::string_view path) override;

 private:
  struct Node {
    jyr_core::fs::EntryKind kind = jyr_core::fs::EntryKind::File;
    std::string data;  // file content, or a link's target
    std::uint32_t mode = 0644;
    std::optional<std::uint32_t> uid, gid;
    std::int64_t modified = 0;
  };
  struct Fault {
    Op op;
    std::string path;
    jyr_core::CoreError err;
    int left;  // 0: unlimited
  };

  // The injected faults of one download or upload, taken under the lock when it starts.
  struct TransferFaults {
    std::optional<std::pair<std::uint64_t, jyr_core::CoreError>> fail_after;
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall_limit{0};
    std::size_t chunk = 0;

    // The fault due once `done` bytes have moved, if any.
    std::optional<jyr_core::CoreError> due(std::uint64_t done, const jyr_core::runtime::CancelToken& cancel,
                                           const char* what) const;
    // The next piece: at most a chunk, and never past the point of a fault.
    std::uint64_t piece(std::uint64_t done, std::uint64_t left) const;
  };

  static constexpr int kMaxLinkHops = 40;

  static std::string key(std::string_view path);
  // The key whose content `k` reaches once links are followed; it may name nothing (a dangling
  // link). Fails with ELOOP after kMaxLinkHops links.
  jyr_core::Result<std::string> follow_locked(std::string k) const;
  // Records the call, runs the hook and answers an injected fault, if any.
  std::optional<jyr_core::CoreError> enter(Op op, std::string_view path, std::string extra = {});
  void add_locked(const std::string& k, Node node);
  void ensure_parents_locked(const std::string& k);
  jyr_core::fs::Entry entry_locked(const std::string& k, const Node& n) const;
  std::vector<std::string> children_locked(const std::string& k) const;
  TransferFaults transfer_faults_locked(bool upload) const;
  // The file whose content `path` reaches once links are followed.
  jyr_core::Result<const Node*> file_locked(std::string_view path) const;

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::vector<Call> calls_;
  std::vector<Fault> faults_;
  std::map<std::string, std::uint64_t> sizes_;
  std::map<std::string, std::vector<jyr_core::fs::Entry>> listings_;
  std::function<void(const Call&)> hook_;
  std::optional<std::pair<std::uint64_t, jyr_core::CoreError>> download_fail_, upload_fail_;
  std::optional<std::uint64_t> stall_after_;
  std::chrono::milliseconds stall_limit_{30000};
  std::string label_ = "memory";
  std::string home_ = "/";
  bool in_place_ = false;
  bool alive_ = true;
  bool attrs_ = true;
  std::size_t chunk_ = 64 * 1024;
  std::int64_t now_ = 1700000000;
};

// An entry with just a name, a path and a kind, for set_listing.
jyr_core::fs::Entry listed_entry(std::string name, std::string path,
                                 jyr_core::fs::EntryKind kind = jyr_core::fs::EntryKind::File);

}  // namespace jyr_test
