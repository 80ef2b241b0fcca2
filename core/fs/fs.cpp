/*
 * Supplies what the storage backends share: default operations, path and name rules, and the JSON
 * form of Entry. Operations a backend may lack either refuse with a Protocol error or succeed
 * without doing anything. ensure_dir and remove_all are composed from virtual calls such as stat,
 * list and mkdir, so overriding one of those changes them too; both stop at the first error they
 * cannot explain and leave finished work in place. Entries are written through entry_to_json and
 * read back by the strict record reader, so keys and kind words must agree with entry_json.hpp.
 */
#include "core/fs/fs.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/byte_names.hpp"
#include "core/fs/entry_json.hpp"
#include "core/fs/walk_guard.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"

namespace jyr_core::fs {

// The same four words stand in Describe<EntryKind>; a word changed only here would be written by
// serialize_entries and then refused by read_entries. The return after the switch covers a value
// outside the enumerators.
std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Dir: return "dir";
    case EntryKind::Symlink: return "symlink";
    case EntryKind::Other: return "other";
  }
  return "other";
}

std::optional<EntryKind> entry_kind_from_text(std::string_view text) {
  if (text == "file") return EntryKind::File;
  if (text == "dir") return EntryKind::Dir;
  if (text == "symlink") return EntryKind::Symlink;
  if (text == "other") return EntryKind::Other;
  return std::nullopt;
}

// ---- defaults -------------------------------------------------------------------------------

Result<CommandOutput> FileSystem::run(std::string_view) {
  return fail(CoreError::protocol("this connection cannot run commands; use SFTP"));
}

Result<TerminalHandle> FileSystem::open_terminal(std::uint32_t, std::uint32_t) {
  return fail(CoreError::protocol("this connection has no terminal; use SFTP"));
}

Result<void> FileSystem::chmod(std::string_view, std::uint32_t) {
  return fail(CoreError::protocol("this connection cannot change permissions"));
}

Result<void> FileSystem::chown(std::string_view, std::optional<std::uint32_t>, std::optional<std::uint32_t>) {
  return fail(CoreError::protocol("this connection cannot change owners"));
}

Result<void> FileSystem::close() { return {}; }

Result<void> FileSystem::sync_folder(std::string_view) { return {}; }

Result<void> FileSystem::set_modified(std::string_view, std::int64_t) {
  return fail(CoreError::protocol("this connection cannot set modification times"));
}

std::string FileSystem::join(std::string_view dir, std::string_view name) const { return default_join(dir, name); }

std::string FileSystem::parent(std::string_view path) const { return default_parent(path); }

std::string default_join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  // The empty test must come first, since back() on an empty view is undefined. "/" and "a" give
  // "/a", not "//a".
  if (dir.empty() || dir.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string default_parent(std::string_view path) { return paths::parent(path); }

// Paths are compared as plain text. remove_tree strips trailing slashes before it asks, so a
// folder passed as "/a/" still matches a listed "/a".
bool is_child_entry(const Entry& entry, std::string_view folder) {
  return !entry.name.empty() && entry.name != "." && entry.name != ".." && entry.path != folder;
}

namespace {
constexpr std::string_view kResumeRefused = "the server cannot continue from the middle of a file";
}  // namespace

CoreError resume_refused() { return CoreError::protocol(std::string(kResumeRefused)); }

// Recognition rests on the kind and the exact text, so an error whose message was wrapped or
// extended on its way up no longer counts.
bool is_resume_refused(const CoreError& error) {
  return error.is(CoreError::Kind::Protocol) && error.text() == kResumeRefused;
}

// The explicit length 5 keeps the NUL inside the search set; a view built from the bare literal
// would end there and miss CR and LF.
bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The name's own bytes: an escaped byte (text_from_bytes) is no separator.
  return bytes_from_text(name).find_first_of(std::string_view("/\\\0\r\n", 5)) == std::string::npos;
}

std::string permission_text(std::uint32_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out(9, '-');
  for (std::size_t i = 0; i < 9; ++i) {
    // The mask walks from 0400 down to 0001: mode 0640 sets positions 0, 1 and 3 and gives
    // "rw-r-----". Higher bits are ignored, so 04755 reads "rwxr-xr-x".
    if (mode & (0400u >> i)) out[i] = kLetters[i];
  }
  return out;
}

// Recurses upwards until a folder exists, then creates on the way back: with only "/a" present,
// "/a/b/c" makes "/a/b" first and "/a/b/c" after it.
Result<void> FileSystem::ensure_dir(std::string_view path) {
  if (path.empty() || path == "/") return {};
  auto st = stat(path);
  if (!st) return fail(std::move(st.error()));
  if (*st) {
    if ((*st)->kind == EntryKind::Dir) return {};
    return fail(CoreError::path(fmt::format("{} exists and is not a directory", path)));
  }
  std::string up = parent(path);
  // A path that is its own parent ends the climb; without this test the recursion would not stop.
  if (up != path) {
    if (auto r = ensure_dir(up); !r) return r;
  }
  auto made = mkdir(path);
  if (made) return {};
  // Another writer may have created it in between.
  auto again = stat(path);
  if (!again) return fail(std::move(again.error()));
  if (*again && (*again)->kind == EntryKind::Dir) return {};
  // Nothing usable is there after all, so the caller gets mkdir's own error, which tells more than
  // the second stat.
  return made;
}

namespace {

Result<void> remove_tree(FileSystem& fs, std::string_view path, WalkGuard& guard) {
  // "link/" would name what a link points to; the object at the path is the link itself.
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto st = fs.stat(path);
  if (!st) return fail(std::move(st.error()));
  // An object that is already gone counts as removed, so a repeated or concurrent removal
  // succeeds.
  if (!*st) return {};
  if ((*st)->kind != EntryKind::Dir) return fs.remove_file(path);
  auto entries = fs.list(path);
  if (!entries) return fail(std::move(entries.error()));
  // The guard is shared by the whole recursion and sees each folder before any of its children is
  // touched; its refusal ends the walk.
  if (auto ok = guard.enter(path, *entries); !ok) return ok;
  for (const auto& e : *entries) {
    if (!is_child_entry(e, path)) {
      JYR_WARN("jyr_core::fs", "{}: passing over listed entry {:?} of {}", fs.label(), e.name, path);
      continue;
    }
    if (auto r = remove_tree(fs, e.path, guard); !r) return r;
  }
  // Comes last because remove_dir takes only an empty folder. An entry passed over above was not
  // deleted, so it may make this call fail.
  return fs.remove_dir(path);
}

}  // namespace

Result<void> FileSystem::remove_all(std::string_view path) {
  WalkGuard guard{std::string(path)};
  return remove_tree(*this, path, guard);
}

// ---- Entry JSON -----------------------------------------------------------------------------

Json entry_to_json(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["path"] = e.path;
  j["kind"] = std::string(entry_kind_text(e.kind));
  j["size"] = e.size;
  // The test is for presence, not value: a time of 0 is written as 0, and only an absent one
  // becomes null.
  j["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  j["permissions"] = e.permissions ? Json(*e.permissions) : Json(nullptr);
  j["hidden"] = e.hidden;
  j["owner"] = e.owner ? Json(*e.owner) : Json(nullptr);
  j["group"] = e.group ? Json(*e.group) : Json(nullptr);
  return j;
}

Json entries_to_json(const std::vector<Entry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(entry_to_json(e));
  return arr;
}

namespace {

// One entry's document at a time: a listing of half a million entries is never held as one.
// Backends give names as UTF-8 text (text_from_bytes); any other byte is written as U+FFFD.
template <class Out>
void append_entries(Out& out, const std::vector<Entry>& entries) {
  out.push_back('[');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    // With the default error handler dump would throw on invalid UTF-8, leaving a half-written
    // array in out.
    const std::string one = entry_to_json(entries[i]).dump(-1, ' ', false, Json::error_handler_t::replace);
    // Inserting by iterators lets one template serve both the string and the byte vector; whatever
    // out already held stays in front.
    out.insert(out.end(), one.begin(), one.end());
  }
  out.push_back(']');
}

}  // namespace

void append_entries_json(std::string& out, const std::vector<Entry>& entries) { append_entries(out, entries); }
void append_entries_json(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries) {
  append_entries(out, entries);
}

std::string serialize_entries(const std::vector<Entry>& entries) {
  std::string out;
  append_entries_json(out, entries);
  return out;
}

Result<Entry> read_entry(std::string_view json_text) { return json::read<Entry>(json_text); }

Result<std::vector<Entry>> read_entries(std::string_view json_text) {
  return json::read<std::vector<Entry>>(json_text);
}

}  // namespace jyr_core::fs
