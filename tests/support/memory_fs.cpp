/*
 * Keeps a whole remote file system in one ordered map from full path to node, with faults, stalls
 * and false answers that a test can switch on. Each file operation first goes through enter(),
 * which logs the call, runs the test's hook and may answer with an injected error; after that it
 * works on the map under the mutex. Transfers copy their fault settings at the start and move data
 * without the lock, so sinks, sources and stalls don't block other calls. Methods ending in
 * _locked expect the caller to hold the mutex.
 */
#include "tests/support/memory_fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/fs/copy.hpp"
#include "core/paths.hpp"

namespace jyr_test {

using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Result;
using jyr_core::fs::Bytes;
using jyr_core::fs::Entry;
using jyr_core::fs::EntryKind;

namespace {

std::string_view op_name(MemoryFs::Op op) {
  using O = MemoryFs::Op;
  switch (op) {
    case O::Home: return "home";
    case O::List: return "list";
    case O::Stat: return "stat";
    case O::Mkdir: return "mkdir";
    case O::RemoveFile: return "remove_file";
    case O::RemoveDir: return "remove_dir";
    case O::Rename: return "rename";
    case O::Download: return "download";
    case O::ReadRange: return "read_range";
    case O::Upload: return "upload";
    case O::Run: return "run";
    case O::OpenTerminal: return "open_terminal";
    case O::Chmod: return "chmod";
    case O::Chown: return "chown";
    case O::Close: return "close";
    case O::SetModified: return "set_modified";
    case O::SyncFolder: return "sync_folder";
  }
  return "?";
}

CoreError os(int err) { return CoreError::from_errno(err); }

// "/a/b" gives "b". The root would give an empty name, so entry_locked handles it apart.
std::string last_name(const std::string& k) {
  auto pos = k.rfind('/');
  return pos == std::string::npos ? k : k.substr(pos + 1);
}

}  // namespace

// A rename reads "rename /a /b". A command has no path, so it reads "run ls" with a single space.
std::string MemoryFs::Call::text() const {
  std::string out(op_name(op));
  if (!path.empty()) fmt::format_to(std::back_inserter(out), " {}", path);
  if (!extra.empty()) fmt::format_to(std::back_inserter(out), " {}", extra);
  return out;
}

// The root has to be there from the start: mkdir, rename and upload fail with ENOENT when the
// parent isn't in the map.
MemoryFs::MemoryFs() {
  Node root;
  root.kind = EntryKind::Dir;
  root.mode = 0755;
  root.modified = now_;
  nodes_["/"] = root;
}

// "/a/b//" becomes "/a/b", while "/" and the empty path stay as they are. Nothing else is
// normalized, so "/a/../b" is a key of its own.
std::string MemoryFs::key(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Returns the first key that isn't a link, whether or not a node exists there; the callers decide
// what a missing one means. A link "/a/l" to "../b/f" is joined to "/a/../b/f" and gives "/b/f".
Result<std::string> MemoryFs::follow_locked(std::string k) const {
  for (int hops = 0;; ++hops) {
    auto it = nodes_.find(k);
    if (it == nodes_.end() || it->second.kind != EntryKind::Symlink) return k;
    // Exactly kMaxLinkHops links may be followed; one more is an error, which also ends a cycle of
    // links.
    if (hops == kMaxLinkHops) return fail(os(ELOOP));
    const std::string& target = it->second.data;
    if (target.empty()) return fail(os(ENOENT));
    // Paths here hold no links in their middle, so resolving "." and ".." by text reaches the
    // place the system would.
    auto next = jyr_core::paths::normalize_remote(target.front() == '/' ? target : jyr_core::fs::default_parent(k) + "/" + target);
    if (!next) return fail(os(ENOENT));
    k = std::move(*next);
  }
}

// Climbs first and creates on the way back, so for "/a/b/c" in an empty tree "/a" is made before
// "/a/b". An existing parent ends the climb, whatever its kind.
void MemoryFs::ensure_parents_locked(const std::string& k) {
  std::string up = jyr_core::fs::default_parent(k);
  if (up == k || nodes_.count(up)) return;
  ensure_parents_locked(up);
  Node dir;
  dir.kind = EntryKind::Dir;
  dir.mode = 0755;
  dir.modified = now_;
  nodes_[up] = dir;
}

// Replaces any node already at the key. Children are separate keys, so adding a directory again
// keeps them.
void MemoryFs::add_locked(const std::string& k, Node node) {
  if (k.empty()) return;  // the empty path names nothing
  ensure_parents_locked(k);
  node.modified = now_;
  nodes_[k] = std::move(node);
}

void MemoryFs::add_dir(std::string_view path, std::uint32_t mode) {
  std::lock_guard g(mu_);
  Node n;
  n.kind = EntryKind::Dir;
  n.mode = mode;
  add_locked(key(path), n);
}

void MemoryFs::add_file(std::string_view path, std::string_view content, std::uint32_t mode) {
  std::lock_guard g(mu_);
  Node n;
  n.kind = EntryKind::File;
  n.data = std::string(content);
  n.mode = mode;
  add_locked(key(path), n);
}

void MemoryFs::add_symlink(std::string_view path, std::string_view target) {
  std::lock_guard g(mu_);
  Node n;
  n.kind = EntryKind::Symlink;
  n.data = std::string(target);
  n.mode = 0777;
  add_locked(key(path), n);
}

void MemoryFs::add_other(std::string_view path) {
  std::lock_guard g(mu_);
  Node n;
  n.kind = EntryKind::Other;
  add_locked(key(path), n);
}

// This and the lookups below skip enter(), so a test can inspect the tree without adding to the
// call log or using up a fault. They don't follow links either.
bool MemoryFs::exists(std::string_view path) const {
  std::lock_guard g(mu_);
  return nodes_.count(key(path)) != 0;
}

std::optional<EntryKind> MemoryFs::kind_of(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.kind;
}

std::optional<std::string> MemoryFs::content(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  // A link gives nullopt as well, although its target text is held in the same field as file
  // content.
  if (it == nodes_.end() || it->second.kind != EntryKind::File) return std::nullopt;
  return it->second.data;
}

std::optional<std::uint32_t> MemoryFs::mode(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.mode;
}

std::optional<std::int64_t> MemoryFs::modified(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.modified;
}

// Nullopt means either that the path is missing or that no owner was set on it.
std::optional<std::uint32_t> MemoryFs::uid(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.uid;
}

std::optional<std::uint32_t> MemoryFs::gid(std::string_view path) const {
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return std::nullopt;
  return it->second.gid;
}

std::vector<std::string> MemoryFs::paths() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& [k, n] : nodes_) {
    if (k != "/") out.push_back(k);
  }
  return out;
}

// Nodes already in the tree keep their times; only later additions, new directories and uploads
// are stamped with this one.
void MemoryFs::set_now(std::int64_t seconds) {
  std::lock_guard g(mu_);
  now_ = seconds;
}
void MemoryFs::set_label(std::string label) {
  std::lock_guard g(mu_);
  label_ = std::move(label);
}
void MemoryFs::set_home(std::string home) {
  std::lock_guard g(mu_);
  home_ = std::move(home);
}
void MemoryFs::set_writes_in_place(bool v) {
  std::lock_guard g(mu_);
  in_place_ = v;
}
void MemoryFs::set_alive(bool v) {
  std::lock_guard g(mu_);
  alive_ = v;
}
void MemoryFs::set_attrs_supported(bool v) {
  std::lock_guard g(mu_);
  attrs_ = v;
}
void MemoryFs::set_chunk(std::size_t bytes) {
  std::lock_guard g(mu_);
  // A chunk of 0 would make a download loop without progress, and an upload would take its empty
  // read for the end of the source.
  chunk_ = std::max<std::size_t>(bytes, 1);
}

// An empty path matches every path of that operation. A positive `times` is used up by matching
// calls; zero or less keeps failing until clear_faults().
void MemoryFs::fail_on(Op op, std::string path, CoreError err, int times) {
  std::lock_guard g(mu_);
  faults_.push_back({op, path.empty() ? std::string() : key(path), std::move(err), times});
}
// Unlike fail_on, this isn't used up: each later download that gets this far fails until
// clear_faults().
void MemoryFs::fail_download_after(std::uint64_t bytes, CoreError err) {
  std::lock_guard g(mu_);
  download_fail_.emplace(bytes, std::move(err));
}
void MemoryFs::fail_upload_after(std::uint64_t bytes, CoreError err) {
  std::lock_guard g(mu_);
  upload_fail_.emplace(bytes, std::move(err));
}
// Holds for uploads and downloads alike, and wins over a failure set at the same byte count.
void MemoryFs::stall_transfers_after(std::uint64_t bytes, std::chrono::milliseconds limit) {
  std::lock_guard g(mu_);
  stall_after_ = bytes;
  stall_limit_ = limit;
}
// Changes only what list and stat say; transfers still move the real content.
void MemoryFs::report_size(std::string_view path, std::uint64_t size) {
  std::lock_guard g(mu_);
  sizes_[key(path)] = size;
}
// list answers with this before it looks at the tree, so the path need not exist.
void MemoryFs::set_listing(std::string_view path, std::vector<Entry> entries) {
  std::lock_guard g(mu_);
  listings_[key(path)] = std::move(entries);
}
void MemoryFs::before_call(std::function<void(const Call&)> hook) {
  std::lock_guard g(mu_);
  hook_ = std::move(hook);
}
// Leaves the nodes, the call log and settings such as the chunk size and the alive flag as they
// are.
void MemoryFs::clear_faults() {
  std::lock_guard g(mu_);
  faults_.clear();
  sizes_.clear();
  listings_.clear();
  hook_ = nullptr;
  download_fail_.reset();
  upload_fail_.reset();
  stall_after_.reset();
}

std::vector<MemoryFs::Call> MemoryFs::calls() const {
  std::lock_guard g(mu_);
  return calls_;
}
std::vector<std::string> MemoryFs::call_texts() const {
  std::lock_guard g(mu_);
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(c.text());
  return out;
}
void MemoryFs::clear_calls() {
  std::lock_guard g(mu_);
  calls_.clear();
}

std::optional<CoreError> MemoryFs::enter(Op op, std::string_view path, std::string extra) {
  Call call{op, std::string(path), std::move(extra)};
  std::function<void(const Call&)> hook;
  {
    std::lock_guard g(mu_);
    // Logged before any fault is looked up, so failed calls show in the log too.
    calls_.push_back(call);
    hook = hook_;
  }
  // Called without the lock, so the hook may use this object, for example to add a file or a fault
  // that this same call then meets. The local copy stays valid even if the hook clears hook_.
  if (hook) hook(call);
  std::lock_guard g(mu_);
  const std::string k = path.empty() ? std::string() : key(path);
  // The first matching fault in the order they were added answers, and only that one is counted
  // down.
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->op != op || (!it->path.empty() && it->path != k)) continue;
    // Copied first, because the erase below destroys the fault that holds it.
    CoreError err = it->err;
    if (it->left > 0 && --it->left == 0) faults_.erase(it);
    return err;
  }
  return std::nullopt;
}

Entry MemoryFs::entry_locked(const std::string& k, const Node& n) const {
  Entry e;
  e.name = k == "/" ? k : last_name(k);
  e.path = k;
  e.kind = n.kind;
  e.size = n.kind == EntryKind::File ? n.data.size() : 0;
  // A size set by report_size wins for every kind of node, directories and links included.
  if (auto it = sizes_.find(k); it != sizes_.end()) e.size = it->second;
  e.modified = n.modified;
  e.permissions = jyr_core::fs::permission_text(n.mode);
  e.hidden = !e.name.empty() && e.name.front() == '.';
  if (n.uid) e.owner = std::to_string(*n.uid);
  if (n.gid) e.group = std::to_string(*n.gid);
  return e;
}

// Returns direct children only. For "/a" the scan starts at "/a/", takes "/a/b", passes over
// "/a/b/c" and stops at the first key without the prefix. The slash in the prefix keeps a sibling
// like "/ab" out.
std::vector<std::string> MemoryFs::children_locked(const std::string& k) const {
  std::vector<std::string> out;
  const std::string prefix = k == "/" ? "/" : k + "/";
  for (auto it = nodes_.lower_bound(prefix); it != nodes_.end(); ++it) {
    const std::string& p = it->first;
    if (p.compare(0, prefix.size(), prefix) != 0) break;
    // The size check leaves out the root itself, whose key equals the prefix "/".
    if (p.size() > prefix.size() && p.find('/', prefix.size()) == std::string::npos) out.push_back(p);
  }
  return out;
}

// Has to be called without mu_, since a stall blocks here until the limit runs out (a timeout
// error) or the token is cancelled.
std::optional<CoreError> MemoryFs::TransferFaults::due(std::uint64_t done, const jyr_core::runtime::CancelToken& cancel,
                                                       const char* what) const {
  if (stall_after && done >= *stall_after) {
    if (!cancel.wait_for(stall_limit)) return CoreError::io(jyr_core::IoKind::TimedOut, fmt::format("stalled {}", what));
    return CoreError::cancelled();
  }
  if (fail_after && done >= fail_after->first) return fail_after->second;
  return std::nullopt;
}

// Shortens a piece so that it ends exactly on the fault. With chunks of 8 and a failure after 10,
// the pieces are 8 and 2, and then due() reports the error. due() must have passed for the same
// `done`, or the subtractions would wrap around.
std::uint64_t MemoryFs::TransferFaults::piece(std::uint64_t done, std::uint64_t left) const {
  std::uint64_t n = std::min<std::uint64_t>(chunk, left);
  if (fail_after) n = std::min(n, fail_after->first - done);
  if (stall_after) n = std::min(n, *stall_after - done);
  return n;
}

// Returns a copy, so a running transfer needs no lock for its faults and doesn't notice later
// changes to them.
MemoryFs::TransferFaults MemoryFs::transfer_faults_locked(bool upload) const {
  return TransferFaults{upload ? upload_fail_ : download_fail_, stall_after_, stall_limit_, chunk_};
}

// Follows links. The pointer leads into nodes_, so it may be used only while the lock is held and
// the node stays in the map.
Result<const MemoryFs::Node*> MemoryFs::file_locked(std::string_view path) const {
  auto k = follow_locked(key(path));
  if (!k) return fail(k.error());
  auto it = nodes_.find(*k);
  if (it == nodes_.end()) return fail(os(ENOENT));
  if (it->second.kind == EntryKind::Dir) return fail(os(EISDIR));
  return &it->second;
}

std::string MemoryFs::label() const {
  std::lock_guard g(mu_);
  return label_;
}

Result<std::string> MemoryFs::home() {
  if (auto err = enter(Op::Home, {})) return fail(*err);
  std::lock_guard g(mu_);
  return home_;
}

Result<std::vector<Entry>> MemoryFs::list(std::string_view path) {
  if (auto err = enter(Op::List, path)) return fail(*err);
  std::lock_guard g(mu_);
  const std::string k = key(path);
  if (auto it = listings_.find(k); it != listings_.end()) return it->second;
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return fail(os(ENOENT));
  // Links aren't followed here, so listing a link to a directory gives ENOTDIR.
  if (it->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
  std::vector<Entry> out;
  for (const auto& c : children_locked(k)) out.push_back(entry_locked(c, nodes_.at(c)));
  return out;
}

Result<std::optional<Entry>> MemoryFs::stat(std::string_view path) {
  if (auto err = enter(Op::Stat, path)) return fail(*err);
  std::lock_guard g(mu_);
  const std::string k = key(path);
  auto it = nodes_.find(k);
  // A missing path is a successful, empty answer and not an error. A link is described itself, not
  // its target.
  if (it == nodes_.end()) return std::optional<Entry>{};
  return std::optional<Entry>(entry_locked(k, it->second));
}

Result<void> MemoryFs::mkdir(std::string_view path) {
  if (auto err = enter(Op::Mkdir, path)) return fail(*err);
  std::lock_guard g(mu_);
  const std::string k = key(path);
  if (k.empty()) return fail(os(ENOENT));
  if (nodes_.count(k)) return fail(os(EEXIST));
  // The parent must already exist, unlike in add_dir, which creates what is missing.
  auto up = nodes_.find(jyr_core::fs::default_parent(k));
  if (up == nodes_.end()) return fail(os(ENOENT));
  if (up->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
  Node n;
  n.kind = EntryKind::Dir;
  n.mode = 0755;
  n.modified = now_;
  nodes_[k] = n;
  return {};
}

Result<void> MemoryFs::remove_file(std::string_view path) {
  if (auto err = enter(Op::RemoveFile, path)) return fail(*err);
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return fail(os(ENOENT));
  // Anything but a directory can go; for a link it is the link that is removed, not its target.
  if (it->second.kind == EntryKind::Dir) return fail(os(EISDIR));
  nodes_.erase(it);
  return {};
}

Result<void> MemoryFs::remove_dir(std::string_view path) {
  if (auto err = enter(Op::RemoveDir, path)) return fail(*err);
  std::lock_guard g(mu_);
  const std::string k = key(path);
  auto it = nodes_.find(k);
  if (it == nodes_.end()) return fail(os(ENOENT));
  if (it->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
  // Tested before the children, so the root answers EBUSY whether it is empty or not.
  if (k == "/") return fail(os(EBUSY));
  if (!children_locked(k).empty()) return fail(os(ENOTEMPTY));
  nodes_.erase(it);
  return {};
}

Result<void> MemoryFs::rename(std::string_view from, std::string_view to) {
  if (auto err = enter(Op::Rename, from, std::string(to))) return fail(*err);
  std::lock_guard g(mu_);
  const std::string f = key(from), t = key(to);
  auto src = nodes_.find(f);
  if (src == nodes_.end() || t.empty()) return fail(os(ENOENT));
  // Renaming to itself succeeds without a change, but only after the source was found.
  if (f == t) return {};
  auto up = nodes_.find(jyr_core::fs::default_parent(t));
  if (up == nodes_.end()) return fail(os(ENOENT));
  if (up->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
  // A directory can't move below itself, as "/a" to "/a/b" would. The added slash still allows
  // "/a" to "/ab".
  if (t.compare(0, f.size() + 1, f + "/") == 0) return fail(os(EINVAL));
  // An existing target is replaced if both sides are directories and it is empty, or if neither is
  // a directory.
  if (auto dst = nodes_.find(t); dst != nodes_.end()) {
    const bool src_dir = src->second.kind == EntryKind::Dir, dst_dir = dst->second.kind == EntryKind::Dir;
    if (dst_dir && !src_dir) return fail(os(EISDIR));
    if (!dst_dir && src_dir) return fail(os(ENOTDIR));
    if (dst_dir && !children_locked(t).empty()) return fail(os(ENOTEMPTY));
    nodes_.erase(dst);
  }
  // Move the object and everything below it.
  std::vector<std::pair<std::string, Node>> moved;
  // The scan covers the whole map because a node and its children need not be neighbours: "/a-b"
  // sorts between "/a" and "/a/x".
  const std::string prefix = f + "/";
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    if (it->first == f || it->first.compare(0, prefix.size(), prefix) == 0) {
      // Moving "/a" to "/b" turns "/a/x" into "/b" plus "/x". The new keys go in after the scan,
      // so it can't meet them.
      moved.emplace_back(t + it->first.substr(f.size()), std::move(it->second));
      it = nodes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [k, n] : moved) nodes_[k] = std::move(n);
  return {};
}

Result<std::uint64_t> MemoryFs::download(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteWriter& sink,
                                         const jyr_core::runtime::CancelToken& cancel) {
  if (auto err = enter(Op::Download, path, std::to_string(offset))) return fail(*err);
  std::string data;
  TransferFaults faults;
  {
    std::lock_guard g(mu_);
    auto file = file_locked(path);
    if (!file) return fail(file.error());
    // Copied under the lock, so changes made during the download don't show in it. An offset at or
    // past the end leaves nothing to send, and the result is 0.
    if (offset < (*file)->data.size()) data = (*file)->data.substr(offset);
    faults = transfer_faults_locked(false);
  }
  std::uint64_t written = 0;
  auto bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (;;) {
    // Asked before the end is noticed, so a failure set at exactly the number of bytes to send
    // still fires.
    if (auto err = faults.due(written, cancel, "download")) return fail(*err);
    // Looked at before every read, the one that finds the end included.
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    if (written == data.size()) break;
    std::uint64_t n = faults.piece(written, data.size() - written);
    if (auto w = sink.write_all({bytes + written, static_cast<std::size_t>(n)}); !w) return fail(w.error());
    written += n;
  }
  if (auto f = sink.flush(); !f) return fail(f.error());
  // Counts the bytes sent by this call, without the offset.
  return written;
}

Result<Bytes> MemoryFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  if (auto err = enter(Op::ReadRange, path, fmt::format("{} {}", offset, length))) return fail(*err);
  if (auto ok = jyr_core::fs::check_read_length(length); !ok) return fail(ok.error());
  std::lock_guard g(mu_);
  auto file = file_locked(path);
  if (!file) return fail(file.error());
  const std::string& d = (*file)->data;
  if (offset >= d.size()) return Bytes{};
  // The check above keeps the subtraction from wrapping. With 10 bytes, offset 8 and length 5, the
  // result is the last 2.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(length, d.size() - offset));
  return Bytes(d.begin() + static_cast<std::ptrdiff_t>(offset), d.begin() + static_cast<std::ptrdiff_t>(offset + n));
}

Result<std::uint64_t> MemoryFs::upload(std::string_view path, std::uint64_t offset, jyr_core::fs::ByteReader& source,
                                       const jyr_core::runtime::CancelToken& cancel) {
  if (auto err = enter(Op::Upload, path, std::to_string(offset))) return fail(*err);
  std::string k;
  TransferFaults faults;
  {
    std::lock_guard g(mu_);
    // The content goes where a link leads; a dangling link gets its target created.
    auto followed = follow_locked(key(path));
    if (!followed) return fail(followed.error());
    k = std::move(*followed);
    if (k.empty()) return fail(os(ENOENT));
    auto it = nodes_.find(k);
    if (it != nodes_.end() && it->second.kind == EntryKind::Dir) return fail(os(EISDIR));
    // Offset 0 starts afresh, creating the file or emptying it. This happens before the first
    // fault is due, so even an upload that fails after 0 bytes has cleared the old content.
    if (offset == 0) {
      if (it == nodes_.end()) {
        auto up = nodes_.find(jyr_core::fs::default_parent(k));
        if (up == nodes_.end()) return fail(os(ENOENT));
        if (up->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
        Node n;
        n.kind = EntryKind::File;
        n.mode = 0644;
        it = nodes_.emplace(k, n).first;
      }
      it->second.data.clear();
    } else {
      if (it == nodes_.end()) return fail(os(ENOENT));
      // Resuming cuts or fills the file to the offset, so that appending continues there: 10 bytes
      // with offset 6 keep the first 6, and with offset 12 gain two zero bytes.
      it->second.data.resize(offset, '\0');
    }
    it->second.modified = now_;
    faults = transfer_faults_locked(true);
  }
  std::vector<std::uint8_t> buf(faults.chunk);
  std::uint64_t taken = 0;
  for (;;) {
    if (auto err = faults.due(taken, cancel, "upload")) return fail(*err);
    // The length of the source isn't known, so a full chunk stands for what is left; the result
    // never exceeds the buffer.
    auto want = static_cast<std::size_t>(faults.piece(taken, faults.chunk));
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    auto n = source.read({buf.data(), want});
    if (!n) return fail(n.error());
    if (*n == 0) break;
    // Asked again because the token may be cancelled during the read; those bytes are then
    // dropped.
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    {
      std::lock_guard g(mu_);
      // Looked up anew for each piece, since the file may have been removed while the lock was
      // free. Pieces already appended stay when a later one fails.
      auto it = nodes_.find(k);
      if (it == nodes_.end()) return fail(os(ENOENT));
      it->second.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    taken += *n;
  }
  return taken;
}

bool MemoryFs::writes_in_place() const {
  std::lock_guard g(mu_);
  return in_place_;
}

bool MemoryFs::is_alive() const {
  std::lock_guard g(mu_);
  return alive_;
}

Result<jyr_core::fs::CommandOutput> MemoryFs::run(std::string_view command) {
  if (auto err = enter(Op::Run, {}, std::string(command))) return fail(*err);
  return FileSystem::run(command);
}

Result<jyr_core::fs::TerminalHandle> MemoryFs::open_terminal(std::uint32_t cols, std::uint32_t rows) {
  if (auto err = enter(Op::OpenTerminal, {}, fmt::format("{} {}", cols, rows))) return fail(*err);
  return FileSystem::open_terminal(cols, rows);
}

Result<void> MemoryFs::chmod(std::string_view path, std::uint32_t mode) {
  if (auto err = enter(Op::Chmod, path, fmt::format("{:o}", mode))) return fail(*err);
  std::lock_guard g(mu_);
  // With attributes switched off, the base class decides the answer.
  if (!attrs_) return FileSystem::chmod(path, mode);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return fail(os(ENOENT));
  // Keeps the permission, setuid, setgid and sticky bits and drops anything above them. A link's
  // own mode is changed, not its target's.
  it->second.mode = mode & 07777;
  return {};
}

Result<void> MemoryFs::set_modified(std::string_view path, std::int64_t unix_seconds) {
  if (auto err = enter(Op::SetModified, path, std::to_string(unix_seconds))) return fail(*err);
  std::lock_guard g(mu_);
  if (!attrs_) return FileSystem::set_modified(path, unix_seconds);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return fail(os(ENOENT));
  it->second.modified = unix_seconds;
  return {};
}

Result<void> MemoryFs::sync_folder(std::string_view path) {
  if (auto err = enter(Op::SyncFolder, path, {})) return fail(*err);
  // There is nothing to write out, so success only says that the path is a directory.
  std::lock_guard g(mu_);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return fail(os(ENOENT));
  if (it->second.kind != EntryKind::Dir) return fail(os(ENOTDIR));
  return {};
}

Result<void> MemoryFs::chown(std::string_view path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
  // An id left out is logged as "-", so a change of owner alone reads "chown /f 5 -", and the
  // group on the node stays as it was.
  auto id = [](const std::optional<std::uint32_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  if (auto err = enter(Op::Chown, path, fmt::format("{} {}", id(uid), id(gid)))) return fail(*err);
  std::lock_guard g(mu_);
  if (!attrs_) return FileSystem::chown(path, uid, gid);
  auto it = nodes_.find(key(path));
  if (it == nodes_.end()) return fail(os(ENOENT));
  if (uid) it->second.uid = uid;
  if (gid) it->second.gid = gid;
  return {};
}

// Changes no state: is_alive() answers as before, and later calls still work.
Result<void> MemoryFs::close() {
  if (auto err = enter(Op::Close, {})) return fail(*err);
  return {};
}

// Takes name and path as given without checking that they agree; the other fields keep their
// defaults.
Entry listed_entry(std::string name, std::string path, EntryKind kind) {
  Entry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = kind;
  return e;
}

}  // namespace jyr_test
