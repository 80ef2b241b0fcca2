/*
 * Finds, downloads, verifies and installs a signed update, then starts the new program in place of
 * the running one. `check` turns the server's manifest into an UpdateInfo, `download` turns that
 * into a verified archive on disk, and `install` verifies the archive again, unpacks it beside the
 * installation and exchanges the two folders. All three read the configuration and key fixed by
 * `build` and change neither. `restart_program` replaces the process image but keeps the process
 * id, so children of the earlier program are still this process's children, and the last function
 * here waits for them.
 */
#include "desktop/updates/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs/http/client.hpp"
#include "core/log/log.hpp"
#include "core/runtime/task.hpp"
#include "core/version.hpp"

namespace jyr_transfer_lib::updates {

using jyr_core::CoreError;
using jyr_core::Json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::updates";

// The announced size of a reply: a plain decimal Content-Length, else unknown.
std::optional<std::uint64_t> plain_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  // 19 digits cannot overflow: 9999999999999999999 is below 2^64, while some 20-digit numbers are
  // not. A longer or malformed length counts as unknown and does not fail the download.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + std::uint64_t(ch - '0');
  }
  return n;
}

using Sink = std::function<bool(const char*, std::size_t, std::optional<std::uint64_t> total)>;

// The time the update server has to accept the connection.
constexpr std::chrono::seconds kConnectTimeout{20};

// One GET through the program's HTTP client (the system's roots, its user agent and time-outs, no
// redirects; the callers accept only https addresses), the token checked while it runs. `sink`
// gets each piece of the body with the announced size; the answer is the HTTP status.
jyr_core::Result<long> http_get(const std::string& url, const jyr_core::runtime::CancelToken& token, const Sink& sink) {
  auto client = jyr_core::http::build_client(kConnectTimeout);
  if (!client) return jyr_core::fail(client.error());
  // Cancellation is asked first, because a cancelled transfer also surfaces as a transport error
  // and would otherwise be reported as a connection problem.
  auto failed = [&](const jyr_core::http::Error& e) -> CoreError {
    if (token.is_cancelled()) return CoreError::cancelled();
    if (e.cause) return *e.cause;
    return CoreError::connection(fmt::format("{}: {}", url, e.description));
  };
  jyr_core::http::Request request{"GET", url};
  request.cancel = token;
  auto response = client->send(std::move(request));
  if (!response) return jyr_core::fail(failed(response.error()));
  std::optional<std::uint64_t> total;
  if (auto length = response->header("content-length")) total = plain_length(*length);
  for (;;) {
    auto piece = response->next_piece(&token);
    if (!piece) return jyr_core::fail(failed(piece.error()));
    // A result without a piece marks the end of the body.
    if (!*piece) break;
    const auto& bytes = **piece;
    if (!sink(reinterpret_cast<const char*>(bytes.data()), bytes.size(), total)) {
      return jyr_core::fail(CoreError::connection(fmt::format("{}: the download could not be stored", url)));
    }
  }
  // A cancellation that arrives after the last piece still counts, so the caller does not go on
  // with the finished body.
  if (token.is_cancelled()) return jyr_core::fail(CoreError::cancelled());
  // The caller judges the status only after the body has gone through the sink, so the body of an
  // error reply lands there too.
  return static_cast<long>(response->status());
}

// Gives the dotted numbers of a version, or an empty list if a part is not a number: "1.4.0-beta"
// gives {1, 4, 0} with `pre` set, "1.x" gives {}.
std::vector<long> version_numbers(std::string_view v, bool& pre) {
  pre = false;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    pre = true;
    v = v.substr(0, dash);
  }
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::vector<long> out;
  std::size_t start = 0;
  // The `<=` lets a trailing dot be seen: for "1." the second round finds an empty part and
  // refuses the text, instead of reading it as 1.
  while (start <= v.size()) {
    auto dot = v.find('.', start);
    auto part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Nine digits at most, so a part fits even a 32-bit long.
    if (part.empty() || part.size() > 9) return {};
    long n = 0;
    for (char ch : part) {
      if (ch < '0' || ch > '9') return {};
      n = n * 10 + (ch - '0');
    }
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Answers nothing if either text is not a version. Two pre-releases with the same numbers count as
// equally new, since the text after the dash is not compared.
std::optional<bool> is_newer(std::string_view candidate, std::string_view current) {
  bool cpre = false, npre = false;
  auto c = version_numbers(candidate, cpre);
  auto n = version_numbers(current, npre);
  if (c.empty() || n.empty()) return std::nullopt;
  // The shorter list is filled with zeros, so 1.2 equals 1.2.0. `n` then takes the size `c` has
  // just been given.
  c.resize(std::max(c.size(), n.size()), 0);
  n.resize(c.size(), 0);
  // Compared number by number, not as text, so 1.10.0 is newer than 1.9.9.
  if (c != n) return c > n;
  return npre && !cpre;  // the release after its pre-release
}

// /opt/app/bin/program gives /opt/app. If the link cannot be read the path is empty, which
// `install` refuses. Ask before installing: after the exchange the running binary lies in the
// folder that gets removed, and the link no longer leads to the installation.
fs::path running_install_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().parent_path();
}

jyr_core::Result<Updater> Updater::build(UpdateConfig config) {
  if (config.endpoint.rfind("https://", 0) != 0)
    return jyr_core::fail(CoreError::invalid(
        fmt::format("the update endpoint {} is refused: updates come only over https", config.endpoint)));
  // A malformed key fails here, so an existing Updater holds a parsed key.
  auto key = minisign::parse_embedded_public_key(config.public_key);
  if (!key) return jyr_core::fail(key.error());
  if (config.current_version.empty()) config.current_version = jyr_core::kVersion;
  return Updater(std::move(config), *key);
}

// Success without a value means there is nothing to install; a reply that cannot be understood is
// an error.
jyr_core::Result<std::optional<UpdateInfo>> Updater::check(const jyr_core::runtime::CancelToken& token) const {
  std::string body;
  Sink sink = [&](const char* p, std::size_t n, std::optional<std::uint64_t>) {
    // Refusing a piece makes http_get stop and fail, so a body over 1 MiB ends as a connection
    // error.
    if (body.size() + n > 1024 * 1024) return false;  // a manifest is small
    body.append(p, n);
    return true;
  };
  auto status = http_get(config_.endpoint, token, sink);
  if (!status) return jyr_core::fail(status.error());
  if (*status == 204) return std::optional<UpdateInfo>();
  if (*status != 200)
    return jyr_core::fail(CoreError::protocol(fmt::format("the update server answered HTTP {}", *status)));
  Json m;
  try {
    m = Json::parse(body);
  } catch (const std::exception&) {
    return jyr_core::fail(CoreError::protocol("the update manifest is not JSON"));
  }
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return jyr_core::fail(CoreError::protocol("the update manifest has no version"));
  UpdateInfo info;
  info.version = m["version"].get<std::string>();
  // "v1.5.0" becomes "1.5.0"; version_numbers would refuse the letter.
  if (info.version.size() && info.version[0] == 'v') info.version.erase(0, 1);
  auto newer = is_newer(info.version, config_.current_version);
  if (!newer) return jyr_core::fail(CoreError::protocol(fmt::format("the update manifest's version {} is no version", info.version)));
  // Returned before the platform entry is looked at, so a manifest for the current version need
  // not list this platform.
  if (!*newer) return std::optional<UpdateInfo>();
  if (m.contains("notes") && m["notes"].is_string()) info.notes = m["notes"].get<std::string>();
  // Points into `m`, which must stay unchanged while `p` is used.
  const Json* p = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(config_.platform))
    p = &m["platforms"][config_.platform];
  if (!p || !p->is_object() || !p->contains("url") || !(*p)["url"].is_string() || !p->contains("signature") ||
      !(*p)["signature"].is_string())
    return jyr_core::fail(
        CoreError::protocol(fmt::format("the update manifest has no signed archive for {}", config_.platform)));
  info.url = (*p)["url"].get<std::string>();
  info.signature = (*p)["signature"].get<std::string>();
  // The archive address comes from the manifest, so the https test `build` made on the endpoint
  // does not cover it.
  if (info.url.rfind("https://", 0) != 0)
    return jyr_core::fail(CoreError::invalid(fmt::format("the update archive address {} is not https", info.url)));
  return std::optional<UpdateInfo>(std::move(info));
}

jyr_core::Result<Downloaded> Updater::download(const UpdateInfo& info, const Progress& progress,
                                               const jyr_core::runtime::CancelToken& token) const {
  // An unsigned or malformed signature is refused before a byte is fetched.
  auto sig = minisign::parse_signature(info.signature);
  if (!sig) return jyr_core::fail(sig.error());
  std::error_code ec;
  fs::create_directories(config_.work_dir, ec);
  // Two names in one folder: content lies under ".download" until its signature has passed, and
  // the rename then gives it the ".archive" name.
  fs::path part = config_.work_dir / fmt::format("jyr-transfer-{}.download", info.version);
  fs::path done = config_.work_dir / fmt::format("jyr-transfer-{}.archive", info.version);
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) return jyr_core::fail(CoreError::from_errno(errno, part.string()));
  Sink sink = [&](const char* p, std::size_t n, std::optional<std::uint64_t> total) {
    out.write(p, std::streamsize(n));
    if (!out) return false;
    // Progress gets the size of this piece, not the sum so far; adding up is the receiver's part.
    if (progress) progress(n, total);
    return true;
  };
  auto status = http_get(info.url, token, sink);
  // Closing writes out the buffered bytes. It must come before verify_file, which opens the file
  // by its path and would otherwise miss the end.
  out.close();
  if (!status) {
    fs::remove(part, ec);
    return jyr_core::fail(status.error());
  }
  if (*status != 200) {
    fs::remove(part, ec);
    return jyr_core::fail(CoreError::protocol(fmt::format("the update server answered HTTP {} for the archive", *status)));
  }
  if (auto v = minisign::verify_file(key_, *sig, part); !v) {
    fs::remove(part, ec);
    return jyr_core::fail(v.error());
  }
  fs::rename(part, done, ec);
  if (ec) return jyr_core::fail(CoreError::from_errno(ec.value(), done.string()));
  return Downloaded{info, done};
}

namespace {

// A relative name without ".." components.
bool inside(const std::string& name) {
  // The loop compares whole components, so "a/../b" is refused while "a..b" passes.
  if (name.empty() || name.front() == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// Accepts the compressions libarchive knows, but only tar inside. After an error, the entries
// already written stay in `into`; the caller removes the folder.
jyr_core::Result<void> unpack(const fs::path& archive, const fs::path& into) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  struct archive* w = archive_write_disk_new();
  // libarchive checks ".." and symlinks too when it writes, which covers a link unpacked earlier
  // in the path of a later entry. Its flag against absolute paths is not set, because the names
  // get `into` put in front below.
  archive_write_disk_set_options(w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                        ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  // Frees both handles on the way out. The error texts belong to the handles, so they are
  // formatted into the result before this runs.
  auto done = [&](jyr_core::Result<void> r) {
    archive_read_free(a);
    archive_write_free(w);
    return r;
  };
  if (archive_read_open_filename(a, archive.c_str(), 1 << 16) != ARCHIVE_OK)
    return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive cannot be read: {}", archive_error_string(a)))));
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK)
      return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive is damaged: {}", archive_error_string(a)))));
    std::string name = archive_entry_pathname(e);
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    // "./" is the archive's root, which exists already as `into`.
    if (name.empty() || name == ".") continue;
    // Every entry stays inside the new folder: no absolute names, no way up.
    if (!inside(name))
      return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive holds the unsafe name {}", name))));
    archive_entry_set_pathname(e, (into / name).c_str());
    // A hard link names its target by its path in the archive, so it needs the same check and the
    // same folder in front as the entry's name; otherwise it would be looked up from the working
    // directory.
    if (const char* link = archive_entry_hardlink(e)) {
      std::string l = link;
      while (l.rfind("./", 0) == 0) l.erase(0, 2);
      if (!inside(l))
        return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive holds the unsafe link {}", l))));
      archive_entry_set_hardlink(e, (into / l).c_str());
    }
    if (archive_write_header(w, e) != ARCHIVE_OK)
      return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive holds {} that cannot be unpacked: {}", name, archive_error_string(w)))));
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Each block is written at its own offset, so gaps in sparse files are kept. An entry without
    // data ends the loop at once.
    while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(w, buf, size, offset) != ARCHIVE_OK)
        return done(jyr_core::fail(CoreError::invalid(fmt::format("unpacking {} failed: {}", name, archive_error_string(w)))));
    }
    // Only the end of the entry's data is a good end; a cut-off archive stops with another code.
    if (r != ARCHIVE_EOF)
      return done(jyr_core::fail(CoreError::invalid(fmt::format("the update archive is damaged: {}", archive_error_string(a)))));
    archive_write_finish_entry(w);
  }
  return done({});
}

}  // namespace

jyr_core::Result<void> Updater::install(const Downloaded& update) const {
  auto sig = minisign::parse_signature(update.info.signature);
  if (!sig) return jyr_core::fail(sig.error());
  // Verified again although `download` did so, because the file has been lying on disk since then
  // and may have changed.
  if (auto v = minisign::verify_file(key_, *sig, update.archive); !v) return jyr_core::fail(v.error());
  const fs::path& dir = config_.install_dir;
  std::error_code ec;
  // Without the marker, a wrong install_dir would have its whole folder exchanged and deleted.
  if (dir.empty() || !fs::exists(dir / kInstallMarker, ec))
    return jyr_core::fail(CoreError::invalid(fmt::format(
        "{} is not an installation of JYR Transfer (it has no {}); the update is not installed", dir.string(),
        kInstallMarker)));
  // A sibling of the install folder, since a rename cannot cross file systems: /opt/app and
  // process 41 give /opt/.app.update-41.
  fs::path fresh = dir.parent_path() / fmt::format(".{}.update-{}", dir.filename().string(), ::getpid());
  fs::remove_all(fresh, ec);
  if (!fs::create_directory(fresh, ec))
    return jyr_core::fail(CoreError::from_errno(ec.value(), fresh.string()));
  ::chmod(fresh.c_str(), 0755);
  if (auto r = unpack(update.archive, fresh); !r) {
    fs::remove_all(fresh, ec);
    return r;
  }
  // Tested before the exchange, so an archive with the wrong content leaves the installation as it
  // was.
  if (!fs::exists(fresh / "bin" / "jyr-transfer", ec) || !fs::exists(fresh / kInstallMarker, ec)) {
    fs::remove_all(fresh, ec);
    return jyr_core::fail(CoreError::invalid("the update archive holds no bin/jyr-transfer and installation marker"));
  }
  // One atomic step: the new folder takes the install folder's name, the old one the new's.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, because remove_all may change errno.
    int err = errno;
    fs::remove_all(fresh, ec);
    return jyr_core::fail(CoreError::from_errno(err, "swapping in the new installation"));
  }
  // Since the exchange, `fresh` names the old installation. The running program keeps its deleted
  // binary open until it ends or is replaced. Errors in this cleaning up are ignored, as the new
  // version is already in place.
  fs::remove_all(fresh, ec);
  fs::remove(update.archive, ec);
  JYR_DEBUG(kTarget, "installed {} into {}", update.info.version, dir.string());
  return {};
}

// Returns only on failure, since a successful execv replaces the process. The path comes from
// `install_dir`, so after an install it leads to the new binary.
jyr_core::Result<void> restart_program(const fs::path& install_dir, const std::vector<std::string>& argv) {
  fs::path exe = install_dir / "bin" / "jyr-transfer";
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(exe.string());
  // The pointers lead into the strings of `args`, which must not change from here on. execv needs
  // the null pointer at the end.
  std::vector<char*> p;
  for (auto& a : args) p.push_back(a.data());
  p.push_back(nullptr);
  ::execv(exe.c_str(), p.data());
  return jyr_core::fail(CoreError::from_errno(errno, exe.string()));
}

}  // namespace jyr_transfer_lib::updates

namespace jyr_transfer_lib::updates {

// A snapshot that includes children which have ended but were not waited for. If /proc cannot be
// read, the list is empty.
std::vector<ChildProcess> child_processes(int parent) {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // "pid (name) state ppid ...": the name may hold spaces and parentheses, so read after the last ')'.
    auto close = stat.rfind(')');
    // A process that ended since the folder was listed leaves the text empty; it is skipped.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // For "812 (a) b) S 700 ..." the scan starts after the last parenthesis and reads state S and
    // parent 700.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      out.push_back(ChildProcess{std::stoi(name), state});
  }
  return out;
}

// Call this before the program starts children of its own: those would be found too, and their
// exit status taken from the code waiting for them.
std::size_t reap_children_of_earlier_program() {
  // A process started afresh has no children: one call says so without reading every process.
  siginfo_t info{};
  // WNOHANG keeps the call from waiting and WNOWAIT leaves an ended child to be collected below.
  // Zero is also the answer while children still run, so only ECHILD means there are none.
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return 0;
  auto children = child_processes(::getpid());
  for (const auto& child : children) {
    const int pid = child.pid;
    // One detached task per child, each waiting for its own process id, so a long-running child
    // delays neither the start nor the others, and children started later are not touched.
    jyr_core::runtime::spawn(fmt::format("reap {}", pid), [pid] {
      // A signal can interrupt the wait, which is then repeated; any other error ends it.
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  if (!children.empty())
    JYR_DEBUG(kTarget, "waiting for {} process(es) left by the program before the restart", children.size());
  return children.size();
}

}  // namespace jyr_transfer_lib::updates
