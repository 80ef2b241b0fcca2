/*
 * Carries out file calls from another computer inside the shared folders and builds the reply
 * frames. handle_paced_call first books a slot with CallContext::admit, sleeps until it comes and
 * passes the call to handle_call, which picks the do_ function by "op". These resolve the shared
 * path again for each call and then work through descriptors opened beneath the shared folder.
 * Their errors become JSON replies, while successful reads are answered with binary frames.
 */
#include "desktop/org/host_calls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "core/base64.hpp"
#include "core/fs/local.hpp"
#include "core/runtime/sleep.hpp"

namespace jyr_transfer_lib::remote_host {

namespace {

using jyr_core::CoreError;
using jyr_core::Result;
using jyr_core::fail;
using jyr_core::fs::Entry;
namespace share = jyr_core::share;

constexpr const char* kSessionEnded = "the shared folders changed; try again";

// A missing field and one of another type both read as empty, so a malformed call ends in an
// ordinary error reply instead of a JSON exception.
std::string text_field(const Json& call, const char* key) {
  auto it = call.find(key);
  return it != call.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts only unsigned integers: a missing, negative, fractional or text value counts as 0.
std::uint64_t number_field(const Json& call, const char* key) {
  auto it = call.find(key);
  return it != call.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The requested path without its trailing "/" ("/" stays "/").
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Avoids a double slash at the root: "/" and "a" give "/a", "/docs/" and "a" give "/docs/a".
std::string child_path(const std::string& dir, const std::string& name) {
  std::string base = trimmed(dir);
  if (base == "/") return "/" + name;
  return base + "/" + name;
}

Entry folder_entry(const std::string& name, const std::string& path) {
  Entry e;
  e.name = name;
  e.path = path;
  e.kind = jyr_core::fs::EntryKind::Dir;
  return e;
}

CoreError errno_error(std::string_view what) { return CoreError::from_errno(errno, what); }

// A shared folder itself has no parent inside the tree, so it is opened and examined by its
// descriptor. Anything deeper is examined by name in its opened parent without following a final
// link, so a link is described as a link. The entry carries the shown path, not the local one.
Result<Entry> stat_target(const share::Target& t, const std::string& shown) {
  struct ::stat st {};
  if (t.relative.empty()) {
    auto fd = share::open_beneath(t, O_RDONLY | O_DIRECTORY);
    if (!fd) return fail(fd.error());
    if (::fstat(fd->get(), &st) != 0) return fail(errno_error(shown));
  } else {
    auto parent = share::open_parent_beneath(t);
    if (!parent) return fail(parent.error());
    if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error(shown));
  }
  Entry e = jyr_core::fs::local::entry_from_metadata(t.local, st);
  if (t.is_share) e.name = t.folder.name;
  e.path = shown;
  return e;
}

Result<Json> do_list(CallContext& ctx, const std::string& path) {
  auto where = share::resolve(ctx.folders, path);
  if (!where) return fail(where.error());
  Json out = Json::array();
  // The root exists only in the shared tree, so its entries are built from the folder list without
  // touching the disk.
  if (std::holds_alternative<share::Root>(*where)) {
    for (const auto& f : ctx.folders) out.push_back(entry_json(folder_entry(f.name, "/" + f.name)));
    return out;
  }
  const auto& t = std::get<share::Target>(*where);
  auto fd = share::open_beneath(t, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(fd.error());
  const int dirfd = fd->get();
  // The stream gets a duplicate because closedir closes the descriptor it was given, while fd
  // closes the original and dirfd is still needed for the fstatat calls below.
  DIR* dir = ::fdopendir(::dup(dirfd));
  if (!dir) return fail(errno_error(path));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  while (auto* ent = ::readdir(dir)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    Entry e = jyr_core::fs::local::entry_from_metadata(t.local + "/" + name, st);
    e.name = name;
    e.path = child_path(path, name);
    out.push_back(entry_json(e));
  }
  return out;
}

Result<Json> do_stat(CallContext& ctx, const std::string& path) {
  auto where = share::resolve(ctx.folders, path);
  if (!where) return fail(where.error());
  if (std::holds_alternative<share::Root>(*where)) return entry_json(folder_entry("/", "/"));
  auto e = stat_target(std::get<share::Target>(*where), trimmed(path));
  if (!e) {
    // A missing path is a successful answer of null, so that the other computer can tell "does not
    // exist" from a failure. Not found may come as the error's own kind or as the kind of its
    // underlying I/O error.
    if (e.error().is(CoreError::Kind::NotFound) ||
        (e.error().source() && e.error().source()->kind == jyr_core::IoKind::NotFound))
      return Json(nullptr);
    return fail(e.error());
  }
  return entry_json(*e);
}

Result<std::string> do_read(CallContext& ctx, const std::string& path, std::uint64_t offset, std::uint64_t len) {
  auto where = share::resolve(ctx.folders, path);
  if (!where) return fail(where.error());
  if (std::holds_alternative<share::Root>(*where)) return fail(share::error_choose_file());
  auto fd = share::open_beneath(std::get<share::Target>(*where), O_RDONLY);
  if (!fd) return fail(fd.error());
  // A longer request is cut, not refused: a len of 10 MiB reads at most 4 MiB, and the caller has
  // to continue from the offset it reached.
  std::string out(std::min(len, kMaxReadBytes), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::pread(fd->get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    // End of file: the reply is shorter than asked, and empty when the offset lies at or past the
    // end.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<void> do_write(CallContext& ctx, const Json& call, const std::string& path) {
  auto target = share::check_writable(ctx.folders, path);
  if (!target) return fail(target.error());
  const std::string data = text_field(call, "data");
  // Bounds the text before it is decoded, at 3 bytes per 4 characters. The 2 extra bytes allow for
  // padding: a full 4194304 bytes encode to 5592408 characters, which count here as 4194306. The
  // exact size is checked after decoding.
  if (data.size() / 4 * 3 > kMaxWriteBytes + 2) return fail(CoreError::invalid("too much data in one write"));
  auto bytes = jyr_core::base64::decode(data);
  if (!bytes) return fail(CoreError::invalid("unreadable file data"));
  if (bytes->size() > kMaxWriteBytes) return fail(CoreError::invalid("too much data in one write"));
  auto truncate = call.find("truncate");
  const bool from_start = truncate != call.end() && truncate->is_boolean() && truncate->get<bool>();
  // A truncating write starts at 0 whatever "offset" says; without truncation the data is laid
  // over the existing content.
  const std::uint64_t offset = from_start ? 0 : number_field(call, "offset");
  auto fd = share::open_beneath(*target, O_WRONLY | O_CREAT | (from_start ? O_TRUNC : 0), 0644);
  if (!fd) return fail(fd.error());
  struct ::stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error(path));
  if (!S_ISREG(st.st_mode)) return fail(share::error_choose_file());
  // The file may only grow by what fits above the reserve.
  const std::uint64_t end = offset + bytes->size();
  // Only bytes past the present end count: 30 bytes at offset 90 of a 100-byte file end at 120, a
  // growth of 20. After a truncation the size is 0, so all the data counts.
  const std::uint64_t growth = end > static_cast<std::uint64_t>(st.st_size) ? end - static_cast<std::uint64_t>(st.st_size) : 0;
  struct ::statvfs vfs {};
  if (growth > 0 && ::fstatvfs(fd->get(), &vfs) == 0) {
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // The first comparison keeps the unsigned subtraction from wrapping. With 300 MiB free, a
    // growth of 50 MiB would leave 250 MiB, less than the reserve, and is refused.
    if (free_bytes < growth || free_bytes - growth < kDiskReserve)
      return fail(CoreError::storage("not enough free space on the other computer"));
  }
  std::size_t put = 0;
  // pwrite may store only part of the data, so the loop goes on from what was put; an interrupted
  // call is repeated.
  while (put < bytes->size()) {
    const auto n = ::pwrite(fd->get(), bytes->data() + put, bytes->size() - put, static_cast<off_t>(offset + put));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    put += static_cast<std::size_t>(n);
  }
  return {};
}

// Each operation names the last path component relative to its opened parent, so it acts on that
// entry itself, not on what a link there points to. handle_call passes only four operation names,
// which is why the final branch can take the rest as a rename.
Result<void> do_change(CallContext& ctx, const std::string& op, const Json& call, const std::string& path) {
  auto target = share::check_writable(ctx.folders, path);
  if (!target) return fail(target.error());
  auto parent = share::open_parent_beneath(*target);
  if (!parent) return fail(parent.error());
  int rc = 0;
  if (op == "mkdir") {
    rc = ::mkdirat(parent->dir.get(), parent->name.c_str(), 0755);
  } else if (op == "remove_file") {
    rc = ::unlinkat(parent->dir.get(), parent->name.c_str(), 0);
  } else if (op == "remove_dir") {
    rc = ::unlinkat(parent->dir.get(), parent->name.c_str(), AT_REMOVEDIR);
  } else {  // rename
    const std::string to_path = text_field(call, "to");
    auto to = share::check_writable(ctx.folders, to_path);
    if (!to) return fail(to.error());
    auto to_parent = share::open_parent_beneath(*to);
    if (!to_parent) return fail(to_parent.error());
    // Both ends have passed check_writable by now. An existing file at the destination is
    // replaced, as renameat does.
    rc = ::renameat(parent->dir.get(), parent->name.c_str(), to_parent->dir.get(), to_parent->name.c_str());
  }
  if (rc != 0) return fail(errno_error(path));
  return {};
}

Reply json_reply(std::uint64_t id, Json result) {
  Json r = Json::object();
  r["id"] = id;
  r["ok"] = true;
  r["result"] = std::move(result);
  r["type"] = "reply";
  // File names need not be valid UTF-8; the replace handler substitutes such bytes, where the
  // default would throw.
  return {false, r.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

Reply error_reply(std::uint64_t id, const CoreError& e) {
  std::string kind = "other";
  const auto* io = e.source();
  if (e.is(CoreError::Kind::Permission) || (io && io->kind == jyr_core::IoKind::PermissionDenied)) kind = "permission";
  // Tested last, so "not_found" wins over "permission" if both apply.
  if (e.is(CoreError::Kind::NotFound) || (io && io->kind == jyr_core::IoKind::NotFound)) kind = "not_found";
  Json r = Json::object();
  r["error"] = e.display();
  r["id"] = id;
  r["kind"] = kind;
  r["ok"] = false;
  r["type"] = "reply";
  return {false, r.dump(-1, ' ', false, Json::error_handler_t::replace)};
}

// Big-endian, whatever the byte order of the machine: id 258 gives six zero bytes, then 1 and 2.
std::string id_bytes(std::uint64_t id) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
  return out;
}

}  // namespace

std::optional<std::chrono::steady_clock::time_point> CallContext::admit(std::chrono::steady_clock::time_point now) {
  using std::chrono::seconds;
  std::lock_guard lk(rate_mu);
  // After two idle seconds no booking can still matter, so the window restarts at this call.
  if (now - second >= seconds(2)) {
    second = now;
    calls = next_calls = 0;
  } else if (now - second >= seconds(1)) {
    // Moves by exactly one second, so that calls already promised the start of this second are
    // counted in it. Of 4001 calls arriving together in a fresh window, 2000 run at once, 2000 a
    // second after its start, and the last is refused without taking a slot.
    second += seconds(1);
    calls = next_calls;
    next_calls = 0;
  }
  if (calls < kCallsPerSecond) {
    ++calls;
    // The caller reads the clock before taking the lock, so another thread may have moved the
    // window past its `now`.
    return std::max(now, second);
  }
  if (next_calls < kCallsPerSecond) {
    ++next_calls;
    return second + seconds(1);
  }
  return std::nullopt;
}

Json entry_json(const Entry& e) { return jyr_core::fs::entry_to_json(e); }

Reply handle_call(CallContext& ctx, const Json& call, std::uint64_t id) {
  // Checked before any file is touched, since the folders in ctx may no longer be the ones shared.
  if (ctx.session.is_cancelled()) return error_reply(id, CoreError::connection(kSessionEnded));
  const std::string op = text_field(call, "op");
  const std::string path = text_field(call, "path");
  auto done = [&](Result<void> r) { return r ? json_reply(id, nullptr) : error_reply(id, r.error()); };
  if (op == "home") return json_reply(id, "/");
  if (op == "list" || op == "stat") {
    auto r = op == "list" ? do_list(ctx, path) : do_stat(ctx, path);
    return r ? json_reply(id, std::move(*r)) : error_reply(id, r.error());
  }
  if (op == "read") {
    auto r = do_read(ctx, path, number_field(call, "offset"), number_field(call, "len"));
    if (!r) return error_reply(id, r.error());
    return {true, id_bytes(id) + *r};
  }
  if (op == "write") return done(do_write(ctx, call, path));
  if (op == "mkdir" || op == "rename" || op == "remove_dir" || op == "remove_file") return done(do_change(ctx, op, call, path));
  return error_reply(id, CoreError::invalid("unknown request " + op));
}

Reply handle_paced_call(CallContext& ctx, const Json& call, std::uint64_t id) {
  const auto now = std::chrono::steady_clock::now();
  const auto start = ctx.admit(now);
  if (!start) return error_reply(id, CoreError::connection("too many requests; try again in a moment"));
  // The wait happens outside admit, so rate_mu is free for other calls; it ends early when the
  // session is cancelled.
  if (*start > now && !jyr_core::runtime::sleep_for(ctx.session, *start - now))
    return error_reply(id, CoreError::connection(kSessionEnded));
  return handle_call(ctx, call, id);
}

}  // namespace jyr_transfer_lib::remote_host
