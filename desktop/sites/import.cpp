/*
 * Turns a site list on disk into profiles, and profiles back into a document that can replace a
 * file. Reading goes from a size-limited read through a UTF-8 check to one of two parsers, chosen
 * by the first character that is not white space. The XML side cuts out server blocks by text
 * search and fills one profile from each, with defaults for missing elements. The JSON side takes
 * the whole list or fails. Writing goes through a temporary file in the target's directory, so a
 * reader of the target sees the old content or the new, never a part.
 */
#include "desktop/sites/import.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/json/json.hpp"
#include "core/paths.hpp"
#include "core/records/profile_json.hpp"
#include "core/white_space.hpp"
#include "desktop/commands/args.hpp"

namespace jyr_transfer_lib::import {

using jyr_core::AuthMode;
namespace auth_mode = jyr_core::auth_mode;
using jyr_core::CoreError;
using jyr_core::fail;
using jyr_core::Json;
using jyr_core::Protocol;
namespace text = jyr_core::text;

// ---------------------------------------------------------------------------------------------
// Site-manager XML

std::string unescape_xml(std::string_view in) {
  // The ampersand must come last. "&amp;lt;" then ends as the text "&lt;"; decoded first, it would
  // become "&lt;" early and then be decoded again to "<".
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  std::string s(in);
  for (const auto& [from, to] : kEntities) {
    if (s.find(from) == std::string::npos) continue;
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // The search resumes after each hit in the old string, so replaced text is not scanned again
    // in the same pass: "&amp;amp;" gives "&amp;".
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out.append(to);
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
  }
  return s;
}

namespace {

// In UTF-8 the second and later bytes of a character have the top bits 10.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

// The first two fields are skipped; after them each segment is a byte count, a space and that many
// bytes. The count lets a name contain spaces: "1 0 7 my docs 1 a" takes "my docs", then "a", and
// gives "/my docs/a".
std::optional<std::string> decode_remote_dir(std::string_view s) {
  std::size_t first = s.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = s.find(' ', first + 1);
  // With a single space, as in "1 0", there are no segments and the result is the root "/".
  std::string_view rest = second == std::string_view::npos ? std::string_view{} : s.substr(second + 1);
  std::string path;
  bool any = false;
  while (!rest.empty()) {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto len = jyr_core::ascii::parse_unsigned(rest.substr(0, sp));
    if (!len) return std::nullopt;
    std::string_view tail = rest.substr(sp + 1);
    // A count past the end would cut a name short, so the whole path is refused.
    if (*len > tail.size()) return std::nullopt;
    // A count that stops inside a multi-byte character is refused too, as it would leave invalid
    // UTF-8: "é" is two bytes, so a count of 1 fails.
    if (*len < tail.size() && is_continuation(tail[*len])) return std::nullopt;
    path += '/';
    path.append(tail.substr(0, *len));
    any = true;
    rest = text::trim_unicode_start(tail.substr(*len));
  }
  if (!any) return std::string("/");
  return path;
}

std::optional<std::string> tag_text(std::string_view block, std::string_view name) {
  // The opening is matched without its ">", so that a tag carrying attributes is found as well;
  // the text starts after the next ">".
  std::string open = "<";
  open += name;
  std::size_t at = block.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t gt = block.find('>', at + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  std::size_t from = gt + 1;
  std::string close = "</";
  close += name;
  close += '>';
  std::size_t to = block.find(close, from);
  if (to == std::string_view::npos) return std::nullopt;
  return std::string(text::trim_unicode(block.substr(from, to - from)));
}

namespace {

// Only the Host element is required. Everything else falls back to a default, so an incomplete
// entry still gives a site.
std::optional<Profile> read_server(std::string_view block) {
  auto host_raw = tag_text(block, "Host");
  if (!host_raw) return std::nullopt;

  Profile p;
  std::string proto = tag_text(block, "Protocol").value_or("0");
  std::uint16_t default_port = 21;
  // Only 1 and 3 move the default port. 4 keeps 21, since explicit TLS starts on the ordinary FTP
  // port.
  if (proto == "1") {
    p.protocol = Protocol::Sftp;
    default_port = 22;
  } else if (proto == "3") {
    p.protocol = Protocol::FtpsImplicit;
    default_port = 990;
  } else if (proto == "4") {
    p.protocol = Protocol::Ftps;
  } else {
    p.protocol = Protocol::Ftp;
  }
  // A missing or unreadable port gives the protocol's default, so an SFTP block without one gets
  // 22. The bound of 65535 keeps the cast below from wrapping.
  auto port = jyr_core::ascii::parse_unsigned(tag_text(block, "Port").value_or(""), 65535);
  p.port = port ? static_cast<std::uint16_t>(*port) : default_port;

  auto decoded = [&](std::string_view name) -> std::optional<std::string> {
    auto raw = tag_text(block, name);
    if (!raw) return std::nullopt;
    return unescape_xml(*raw);
  };
  std::string user = decoded("User").value_or("");
  // A missing logon type counts as "1", which ends in the password mode like other values not
  // listed here. The mode is set without reading any password from the block.
  std::string logon = tag_text(block, "Logontype").value_or("1");
  if (logon == "0") {
    p.auth = auth_mode::Anonymous{};
    // An anonymous login must not carry a user name left over in the entry.
    user.clear();
  } else if (logon == "2" || logon == "3") {
    p.auth = auth_mode::Ask{};
  } else if (logon == "5") {
    p.auth = auth_mode::KeyFile{decoded("Keyfile").value_or("")};
  } else {
    p.auth = auth_mode::Password{};
  }

  // Current exports name the site in a Name element; older ones put the name after the last
  // child element; without either the site is named after its host as written.
  std::string name = decoded("Name").value_or("");
  if (name.empty()) {
    // The block ends before "</Server>", so the text after its last ">" is what follows the last
    // child: "<Port>22</Port>My site" gives "My site".
    std::size_t last = block.rfind('>');
    std::string_view after = last == std::string_view::npos ? block : block.substr(last + 1);
    name = unescape_xml(text::trim_unicode(after));
  }
  p.name = name.empty() ? *host_raw : std::move(name);

  p.host = unescape_xml(*host_raw);
  p.username = std::move(user);
  // A malformed directory decodes to nothing and does not reject the site.
  if (auto dir = tag_text(block, "RemoteDir")) p.remote_path = decode_remote_dir(*dir);
  if (auto local = decoded("LocalDir"); local && !local->empty()) p.local_path = std::move(*local);
  // Without the element the profile keeps its own default; with it, every value but MODE_ACTIVE
  // means passive.
  if (auto pasv = tag_text(block, "PasvMode")) p.passive_mode = *pasv != "MODE_ACTIVE";
  if (auto notes = decoded("Comments"); notes && !notes->empty()) p.notes = std::move(*notes);
  p.folder = std::string(kImportedFolder);
  return p;
}

}  // namespace

Result<std::vector<Profile>> parse_site_manager_xml(std::string_view src) {
  // A plain scan for the server blocks, not an XML parse: a hand-edited or damaged file still
  // gives every block that is whole, and nothing outside the text is ever loaded.
  static constexpr std::string_view kOpen = "<Server>";
  static constexpr std::string_view kClose = "</Server>";
  std::vector<Profile> out;
  std::string_view rest = src;
  for (;;) {
    std::size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) break;
    // Dropping the opening tag first makes the search below find a closing tag that comes after
    // it.
    rest.remove_prefix(open + kOpen.size());
    std::size_t close = rest.find(kClose);
    if (close == std::string_view::npos) break;  // an unclosed block ends the scan
    if (auto p = read_server(rest.substr(0, close))) out.push_back(std::move(*p));
    rest.remove_prefix(close + kClose.size());
  }
  if (out.empty()) return fail(CoreError::invalid("no servers found in the FileZilla export"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files

Result<void> check_absolute(std::string_view path) {
  // A C call given a path with an embedded NUL would stop there and act on a shorter path.
  if (auto ok = jyr_core::paths::check_no_nul(path); !ok) return ok;
  if (path.empty() || path.front() != '/') return fail(CoreError::path(fmt::format("{} is not an absolute path", path)));
  return {};
}

namespace {

tl::unexpected<CoreError> errno_error(int err) { return fail(CoreError::from_errno(err)); }

// Owns one descriptor and closes it on every way out of a function. It cannot be copied, as two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor does not close a descriptor the caller now owns.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

CoreError not_a_file(std::string_view path) { return CoreError::path(fmt::format("{} is not a regular file", path)); }

// Reads the whole file, refusing more than `limit` bytes and anything but a regular file. The
// open does not block: a FIFO without a writer would otherwise hold it for ever.
Result<std::string> read_limited(const std::string& path, std::uintmax_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(not_a_file(path));
  // Refuses an oversized file before reading any of it; the check in the loop works on the bytes
  // really read.
  if (static_cast<std::uintmax_t>(st.st_size) > limit)
    return fail(CoreError::invalid("file is too large to be a profile export"));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    if (got == 0) break;
    data.append(buf, static_cast<std::size_t>(got));
    // The file grew after its size was checked.
    if (data.size() > limit) return fail(CoreError::invalid("file is too large to be a profile export"));
  }
  return data;
}

}  // namespace

namespace {

// JSON import: an object with a "profiles" member, or a bare array of profiles. Every element
// must read as a profile, or nothing is imported.
Result<std::vector<Profile>> read_profiles_json(std::string_view text) {
  auto doc = jyr_core::json::decode_document(text);
  if (!doc) return fail(CoreError::invalid(doc.error().text()));
  // Points into the decoded document rather than copying, so doc must outlive it. An object
  // without "profiles" is passed on whole for the decoder to judge.
  const Json* list = &*doc;
  if (doc->is_object())
    if (auto it = doc->find("profiles"); it != doc->end()) list = &*it;
  auto profiles = jyr_core::json::decode_value<std::vector<Profile>>(*list);
  if (!profiles) return fail(CoreError::invalid(profiles.error().text()));
  // A path of a site is refused as the same path given to save_profile would be.
  if (auto ok = commands::check_arg_paths(*profiles); !ok) return fail(ok.error());
  return std::move(*profiles);
}

}  // namespace

Result<std::vector<Profile>> read_profiles_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error(errno);
  if (!S_ISREG(st.st_mode)) return fail(not_a_file(path));
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxImportBytes)
    return fail(CoreError::invalid("file is too large to be a profile export"));
  // The type and size are checked again on the open descriptor, because the path may name another
  // file by now.
  auto data = read_limited(path, kMaxImportBytes);
  if (!data) return tl::unexpected(data.error());
  if (!text::is_valid_utf8(*data))
    return fail(CoreError::io(jyr_core::IoKind::InvalidData, "stream did not contain valid UTF-8"));

  // Trimmed only to choose the parser; both get the full text.
  std::string_view rest = text::trim_unicode_start(*data);
  if (!rest.empty() && rest.front() == '<') return parse_site_manager_xml(*data);
  return read_profiles_json(*data);
}

namespace {

Json sorted(const Json& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string, const Json*>> items;
    items.reserve(v.size());
    // Pointers to the children are sorted instead of the values, which avoids copying whole
    // subtrees. Arrays below keep their order, and only their elements are sorted inside.
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Json out = Json::object();
    for (auto& [k, child] : items) out[k] = sorted(*child);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& child : v) out.push_back(sorted(child));
    return out;
  }
  return v;
}

}  // namespace

Result<std::string> export_document(const std::vector<Profile>& profiles) {
  Json list = Json::array();
  for (const auto& p : profiles) list.push_back(p.to_json());
  Json doc = Json::object();
  doc["format"] = "jyr-transfer-profiles";
  doc["profiles"] = std::move(list);
  doc["version"] = 1;
  // dump throws when a string is not valid UTF-8; that becomes an error result here.
  try {
    return sorted(doc).dump(2);
  } catch (const std::exception& e) {
    return fail(CoreError::database(e.what()));
  }
}

namespace {

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered: if 60 of 100 go out, the next turn offers the other
    // 40.
    ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::string random_suffix() {
  static std::atomic<unsigned> counter{0};
  // If the random source cannot be read this stays 0, and the process id and counter still tell
  // names apart between running processes and between calls.
  std::uint64_t r = 0;
  if (std::FILE* f = std::fopen("/dev/urandom", "rb")) {
    if (std::fread(&r, sizeof r, 1, f) != 1) r = 0;
    std::fclose(f);
  }
  return fmt::format("{}-{}-{:016x}", ::getpid(), counter.fetch_add(1), r);
}

}  // namespace

Result<void> write_file_replacing(const std::string& path_in, std::string_view data) {
  std::string target = path_in;
  struct stat lst {};
  // rename replaces a link itself, not the file behind it, so the link is resolved first.
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  // The split needs a slash in the path, as an absolute path has. "/a.json" gives the directory
  // "/" and the base "a.json".
  std::size_t slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::string base = target.substr(slash + 1);

  // Only a regular file is replaced: renaming over a FIFO, a device or a socket would destroy it.
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && !S_ISREG(old.st_mode)) return fail(not_a_file(path_in));

  std::string tmp;
  int raw = -1;
  // O_EXCL refuses a name that already exists, and only that refusal is retried with a new suffix.
  // The temporary file shares the target's directory because rename cannot cross file systems.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = fmt::format("{}/.{}.{}.tmp", dir == "/" ? "" : dir, base, random_suffix());
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) return errno_error(errno);
  }
  if (raw < 0) return errno_error(EEXIST);
  Fd fd(raw);
  // The error number is passed in, so it is read before unlink can change errno.
  auto abandon = [&](int err) {
    ::unlink(tmp.c_str());
    return errno_error(err);
  };
  if (auto w = write_all(fd.get(), data); !w) {
    ::unlink(tmp.c_str());
    return w;
  }
  // The export names every host and user: it is the owner's alone, whatever the umask or the
  // mode of a file it replaces.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(errno);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // close can still report a failed write, so it is checked before the old file is replaced.
  // Releasing the descriptor first prevents a second close.
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(errno);
  // Syncing the directory makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

}  // namespace jyr_transfer_lib::import
