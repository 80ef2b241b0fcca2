#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/terminal.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs {

enum class EntryKind { File, Dir, Symlink, Other };

// "file", "dir", "symlink" or "other".
std::string_view entry_kind_text(EntryKind kind);
// The kind of one of those texts; none for any other text.
std::optional<EntryKind> entry_kind_from_text(std::string_view text);

// One file-system object as `list` and `stat` answer it. Field order is the JSON key order.
struct Entry {
  std::string name;                        // last component of the path
  std::string path;                        // full path in the backend's own form
  EntryKind kind = EntryKind::File;
  std::uint64_t size = 0;                  // 0 where no length applies (folders, links)
  std::optional<std::int64_t> modified;    // Unix seconds
  std::optional<std::string> permissions;  // "rwxr-xr-x"
  bool hidden = false;                     // the name begins with "."
  std::optional<std::string> owner;        // name, or the decimal user id
  std::optional<std::string> group;        // name, or the decimal group id

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The result of `run`.
struct CommandOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::uint32_t> exit_status;  // absent when the server reported none

  friend bool operator==(const CommandOutput&, const CommandOutput&) = default;
};

// The one interface through which the system reaches storage.
//
// Every operation is a blocking call. Immediate operations (label, writes_in_place, is_alive,
// has_shell, join, parent) return at once, never wait on the connection and cannot fail; the
// others return their result or a CoreError. A backend object is shared (std::shared_ptr) and
// may be called from several threads at once: each backend is safe for concurrent calls and
// serialises inside whatever its connection cannot do in parallel.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // 1. A short name of the connection for log lines and messages ("local").
  virtual std::string label() const = 0;
  // 2. The folder where a new session starts.
  virtual Result<std::string> home() = 0;
  // 3. The objects directly inside a folder, in the backend's own order, never the folder
  //    itself, "." or "..". Each entry's path is the child's full path.
  virtual Result<std::vector<Entry>> list(std::string_view path) = 0;
  // 4. The entry of the object (a symbolic link describes itself); none when nothing is there.
  virtual Result<std::optional<Entry>> stat(std::string_view path) = 0;
  // 5. Creates one folder.
  virtual Result<void> mkdir(std::string_view path) = 0;
  // 6. Removes one non-folder object.
  virtual Result<void> remove_file(std::string_view path) = 0;
  // 7. Removes one empty folder.
  virtual Result<void> remove_dir(std::string_view path) = 0;
  // 8. Moves an object to a new path.
  virtual Result<void> rename(std::string_view from, std::string_view to) = 0;
  // 9. Writes the object's bytes from `offset` to its end into `sink`; answers the bytes this
  //    call wrote. Fails with Cancelled when `cancel` fires; bytes already written stay.
  virtual Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                         const runtime::CancelToken& cancel) = 0;
  // 9b. download, told the object's size as it was last seen. Only a hint: an object that
  //     changed since is still read to its end. A backend may use it to ask for all of a small
  //     object at once instead of finding its end by reading past it.
  virtual Result<std::uint64_t> download_expecting(std::string_view path, std::uint64_t offset,
                                                   std::uint64_t expected_size, ByteWriter& sink,
                                                   const runtime::CancelToken& cancel) {
    (void)expected_size;
    return download(path, offset, sink, cancel);
  }
  // 10. At most `length` bytes from `offset`; fewer at the end; none for length 0.
  virtual Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) = 0;
  // 11. Stores the reader's bytes. Offset 0 creates or replaces; a larger offset keeps the
  //     first `offset` bytes and writes after them (a backend that cannot resume refuses it).
  //     Answers the bytes taken from the reader by this call.
  virtual Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                       const runtime::CancelToken& cancel) = 0;
  // 12. True when an upload writes the final object under its own name in one piece.
  virtual bool writes_in_place() const = 0;
  // 13. False once the backend knows its connection is gone.
  virtual bool is_alive() const = 0;
  // 14. True when run and open_terminal work.
  virtual bool has_shell() const = 0;

  // 15. Runs one command line on the server. Default: Protocol
  //     "this connection cannot run commands; use SFTP".
  virtual Result<CommandOutput> run(std::string_view command);
  // 16. Opens an interactive shell of the given size. Default: Protocol
  //     "this connection has no terminal; use SFTP".
  virtual Result<TerminalHandle> open_terminal(std::uint32_t cols, std::uint32_t rows);
  // 17. Sets permission bits. Default: Protocol "this connection cannot change permissions".
  virtual Result<void> chmod(std::string_view path, std::uint32_t mode);
  // 18. Sets user and group; an absent id stays. Default: Protocol "this connection cannot change owners".
  virtual Result<void> chown(std::string_view path, std::optional<std::uint32_t> uid,
                             std::optional<std::uint32_t> gid);
  // 19. Ends the connection. Default: succeeds and does nothing.
  virtual Result<void> close();
  // 20. Joins a folder path and a name. Default: "{folder}{name}" when the folder ends with
  //     "/", else "{folder}/{name}" (so an empty folder gives "/name").
  virtual std::string join(std::string_view dir, std::string_view name) const;
  // 21. The parent folder of a path. Default: the remote-path parent rule (paths::parent).
  virtual std::string parent(std::string_view path) const;
  // 22. Makes sure the folder exists, creating missing ancestors first. Default: built from
  //     stat, parent and mkdir, one call at a time.
  virtual Result<void> ensure_dir(std::string_view path);
  // 23. Removes the object and, for a folder, everything below it, depth first, without
  //     following symbolic links. Default: built from stat, list, remove_file and remove_dir.
  virtual Result<void> remove_all(std::string_view path);
  // 24. Sets the object's modification time (Unix seconds), so that a finished transfer carries
  //     its source's time. Default: Protocol "this connection cannot set modification times".
  virtual Result<void> set_modified(std::string_view path, std::int64_t unix_seconds);
  // 25. Makes the folder's entries as they stand now (names created, renamed or removed in it)
  //     survive a crash or power loss. Default: succeeds and does nothing (a server keeps its
  //     own files).
  virtual Result<void> sync_folder(std::string_view path);
};

// True when a listed entry of `folder` can be a child of it: its name is not empty, "." or ".."
// and its path is not the folder's own. Walks over listings (remove_all, apply_attrs) pass
// over any other entry, which a faulty or hostile server could send and which would otherwise
// send the walk round in circles or out of the tree.
bool is_child_entry(const Entry& entry, std::string_view folder);

// True for a listed name that can stand for a child of the folder it was listed in: not empty,
// "." or "..", and without "/", "\", NUL, CR or LF. Joined to a folder, any other name could
// lead out of it, or show as something it is not.
bool is_safe_name(std::string_view name);

// The low nine permission bits as "rwxr-xr-x" (0o400 first, "-" for a clear bit).
std::string permission_text(std::uint32_t mode);

// The default join and parent rules, for backends and callers that need them directly.
std::string default_join(std::string_view dir, std::string_view name);
std::string default_parent(std::string_view path);

// The error of a download asked to continue at an offset from a server that sends the file from
// its start instead: Protocol "the server cannot continue from the middle of a file". The engine
// then asks for the whole file again, once.
CoreError resume_refused();
bool is_resume_refused(const CoreError& error);

// One entry as a JSON object with the keys "name", "path", "kind", "size", "modified",
// "permissions", "hidden", "owner", "group" in that order; absent fields are null.
Json entry_to_json(const Entry& entry);
// A list of entries as a JSON array of those objects.
Json entries_to_json(const std::vector<Entry>& entries);
// The compact text of that array ("[]" when empty).
std::string serialize_entries(const std::vector<Entry>& entries);
// The same text appended to `out`, written one entry at a time (no document of the whole list).
void append_entries_json(std::string& out, const std::vector<Entry>& entries);
void append_entries_json(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries);

// Reads one entry from JSON text with the strict record reader: "name", "path", "kind", "size"
// and "hidden" are required; "modified", "permissions", "owner" and "group" may be missing or
// null; unknown keys are ignored; a key given twice or an unknown kind is refused (CoreError
// Database with the reader's message, as for every record). core/fs/entry_json.hpp describes
// Entry to the reader for records that hold entries.
Result<Entry> read_entry(std::string_view json_text);
// Reads a JSON array of entry objects under the same rules.
Result<std::vector<Entry>> read_entries(std::string_view json_text);

}  // namespace jyr_core::fs
