#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/fs/fs.hpp"

namespace jyr_core::fs::local {

// The backend of this computer's disk: a thin layer over the operating system's file calls.
// Paths are handed to the system exactly as given (no normalising, resolving or restricting).
// Stateless: any number of calls may run on one value at once, from any threads.
class LocalFs final : public FileSystem {
 public:
  std::string label() const override { return "local"; }
  Result<std::string> home() override;
  Result<std::vector<Entry>> list(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<void> mkdir(std::string_view path) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> remove_dir(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                 const runtime::CancelToken& cancel) override;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  // Ends with a full sync of the file to the storage device: success means the data is on disk.
  Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                               const runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return false; }
  bool is_alive() const override { return true; }
  bool has_shell() const override { return false; }
  // Sets mode AND 0o7777, following a symbolic link.
  Result<void> chmod(std::string_view path, std::uint32_t mode) override;
  // utimensat on the object itself (a link is not followed); the access time stays.
  Result<void> set_modified(std::string_view path, std::int64_t unix_seconds) override;
  // Changes the owner and group of the path itself (a link is not followed).
  Result<void> chown(std::string_view path, std::optional<std::uint32_t> uid,
                     std::optional<std::uint32_t> gid) override;
  // fsync of the folder itself: a rename in it is on disk once this returns. Calls for one
  // folder at the same time share a sync that starts after all of them were made.
  Result<void> sync_folder(std::string_view path) override;
  std::string join(std::string_view dir, std::string_view name) const override;
  std::string parent(std::string_view path) const override;
};

// The entry of a path from its metadata (read without following a final link).
Entry entry_from_metadata(std::string_view path, const struct ::stat& st);

// Local path joining: a name starting with "/" replaces dir; an empty dir gives the name;
// otherwise dir, "/" (left out when dir already ends with one) and name.
std::string join(std::string_view dir, std::string_view name);
// The path without its last component (a plain name, "." or "..") and the separators before it;
// the path unchanged when it has none ("/" and "").
std::string parent(std::string_view path);
// The last component when it is a plain name, else none ("/", ".", "..", "").
std::optional<std::string_view> file_name(std::string_view path);
// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace jyr_core::fs::local

namespace jyr_core::fs {
using local::LocalFs;
}
