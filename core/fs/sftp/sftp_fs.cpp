#include "core/fs/sftp/sftp_fs.hpp"

#include <fmt/format.h>

#include "core/fs/byte_names.hpp"
#include "core/fs/copy.hpp"
#include "core/fs/sftp/errors.hpp"
#include "core/log/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace jyr_core::fs::sftp {

namespace {
constexpr const char* kTarget = "jyr_core::fs::sftp";

}  // namespace

bool is_safe_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string_view::npos;
}

Entry entry_from_attrs(std::string name, std::string path, const wire::Attrs& a) {
  Entry e;
  e.hidden = !name.empty() && name[0] == '.';
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = EntryKind::Other;
  if (a.permissions) {
    switch (*a.permissions & 0xF000) {
      case 0x4000:
        e.kind = EntryKind::Dir;
        break;
      case 0x8000:
        e.kind = EntryKind::File;
        break;
      case 0xA000:
        e.kind = EntryKind::Symlink;
        break;
      default:
        break;
    }
    e.permissions = fs::permission_text(*a.permissions);
  }
  e.size = e.kind == EntryKind::File ? a.size.value_or(0) : 0;
  if (a.mtime) e.modified = static_cast<std::int64_t>(*a.mtime);
  if (a.uid) e.owner = std::to_string(*a.uid);
  if (a.gid) e.group = std::to_string(*a.gid);
  return e;
}

SftpFs::SftpFs(std::shared_ptr<SshConnection> ssh, std::shared_ptr<Client> client, std::string label)
    : ssh_(std::move(ssh)), client_(std::move(client)), label_(std::move(label)) {}

SftpFs::~SftpFs() { close(); }

// Names and paths cross to the server as the server's own bytes; the rest of the program sees
// their text form (fs::text_from_bytes), so a name that is not UTF-8 still names its file.
Result<std::string> SftpFs::home() {
  auto home = client_->realpath(".");
  if (!home) return home;
  return text_from_bytes(*home);
}

Result<std::vector<Entry>> SftpFs::list(std::string_view path) {
  auto names = client_->list_dir(bytes_from_text(path));
  if (!names) return fail(names.error());
  std::vector<Entry> out;
  out.reserve(names->size());
  bool slash = !path.empty() && path.back() == '/';
  for (auto& n : *names) {
    if (n.name == "." || n.name == "..") continue;
    std::string name = text_from_bytes(n.name);
    if (!is_safe_name(n.name)) {
      JYR_WARN(kTarget, "SFTP: skipping {} in the listing of {}: unsafe entry name", text::escape_controls(name), path);
      continue;
    }
    std::string child = slash ? fmt::format("{}{}", path, name) : fmt::format("{}/{}", path, name);
    out.push_back(entry_from_attrs(std::move(name), std::move(child), n.attrs));
  }
  return out;
}

Result<std::optional<Entry>> SftpFs::stat(std::string_view path) {
  auto a = client_->lstat(bytes_from_text(path));
  if (!a) {
    if (a.error().is(CoreError::Kind::NotFound)) return std::optional<Entry>();
    return fail(a.error());
  }
  return std::optional<Entry>(entry_from_attrs(std::string(paths::file_name(path)), std::string(path), *a));
}

Result<void> SftpFs::mkdir(std::string_view path) { return client_->mkdir(bytes_from_text(path)); }
Result<void> SftpFs::remove_file(std::string_view path) { return client_->remove(bytes_from_text(path)); }
Result<void> SftpFs::remove_dir(std::string_view path) { return client_->rmdir(bytes_from_text(path)); }
Result<void> SftpFs::rename(std::string_view from, std::string_view to) {
  return client_->rename(bytes_from_text(from), bytes_from_text(to));
}

Result<std::uint64_t> SftpFs::download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                       const runtime::CancelToken& cancel) {
  return read_into(path, offset, std::nullopt, sink, cancel);
}

Result<std::uint64_t> SftpFs::download_expecting(std::string_view path, std::uint64_t offset,
                                                 std::uint64_t expected_size, ByteWriter& sink,
                                                 const runtime::CancelToken& cancel) {
  return read_into(path, offset, expected_size, sink, cancel);
}

Result<std::uint64_t> SftpFs::read_into(std::string_view path, std::uint64_t offset,
                                        std::optional<std::uint64_t> expected_size, ByteWriter& sink,
                                        const runtime::CancelToken& cancel) {
  auto h = client_->open(bytes_from_text(path), wire::kOpenRead);
  if (!h) return fail(h.error());
  std::uint64_t copied = 0;
  Result<std::uint64_t> r = 0;
  {
    FileReader in(*client_, *h, offset, cancel);
    if (expected_size) in.expect_size(*expected_size);
    r = copy_and_flush(in, sink, cancel);
  }
  client_->close_handle_nowait(*h);
  if (!r) return fail(r.error());
  copied = *r;
  return copied;
}

Result<Bytes> SftpFs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) {
  if (auto ok = check_read_length(length); !ok) return fail(ok.error());
  if (length == 0) return Bytes{};
  auto h = client_->open(bytes_from_text(path), wire::kOpenRead);
  if (!h) return fail(h.error());
  runtime::CancelToken never;
  Result<Bytes> r;
  {
    FileReader in(*client_, *h, offset, never, length > UINT64_MAX - offset ? UINT64_MAX : offset + length);
    r = read_up_to(in, length);
  }
  client_->close_handle_nowait(*h);
  return r;
}

Result<std::uint64_t> SftpFs::upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                                     const runtime::CancelToken& cancel) {
  auto flags = offset == 0 ? (wire::kOpenWrite | wire::kOpenCreat | wire::kOpenTrunc) : wire::kOpenWrite;
  auto h = client_->open(bytes_from_text(path), flags);
  if (!h) return fail(h.error());
  FileWriter out(*client_, *h, offset, cancel);
  auto copied = copy_stream(source, out, cancel);
  if (!copied) return fail(copied.error());
  if (auto done = out.finish(); !done) return fail(done.error());
  return *copied;
}

bool SftpFs::is_alive() const {
  if (ssh_ && !ssh_->alive()) return false;
  return client_->is_open();
}

Result<CommandOutput> SftpFs::run(std::string_view command) {
  if (!ssh_) return FileSystem::run(command);
  return ssh_->run(std::string(command));
}

Result<TerminalHandle> SftpFs::open_terminal(std::uint32_t cols, std::uint32_t rows) {
  if (!ssh_) return FileSystem::open_terminal(cols, rows);
  return ssh_->open_terminal(cols, rows);
}

Result<void> SftpFs::chmod(std::string_view path, std::uint32_t mode) {
  wire::Attrs a;
  a.permissions = mode & 07777;
  return client_->setstat(bytes_from_text(path), a);
}

Result<void> SftpFs::set_modified(std::string_view path, std::int64_t unix_seconds) {
  if (unix_seconds < 0 || unix_seconds > static_cast<std::int64_t>(UINT32_MAX))
    return fail(CoreError::invalid(fmt::format("SFTP cannot store the time {}", unix_seconds)));
  wire::Attrs a;
  a.atime = static_cast<std::uint32_t>(unix_seconds);
  a.mtime = static_cast<std::uint32_t>(unix_seconds);
  return client_->setstat(path, a);
}

Result<void> SftpFs::chown(std::string_view path, std::optional<std::uint32_t> uid, std::optional<std::uint32_t> gid) {
  const std::string bytes = bytes_from_text(path);
  auto cur = client_->lstat(bytes);
  if (!cur) return fail(cur.error());
  wire::Attrs a;
  a.uid = uid ? uid : cur->uid;
  a.gid = gid ? gid : cur->gid;
  if (!a.uid || !a.gid) {
    // Version 3 sends both ids or neither.
    if (!a.uid && !a.gid) return {};
  }
  return client_->setstat(bytes, a);
}

Result<void> SftpFs::close() {
  client_->shutdown();
  if (ssh_) ssh_->disconnect();
  return {};
}

Result<std::shared_ptr<SftpFs>> connect(ConnectParams params) {
  std::string label = fmt::format("sftp://{}@{}:{}", params.user, params.host, params.port);
  ConnectRequest req{std::move(params.login), std::move(params.route), params.host, params.port, params.user,
                     params.known, params.prompter, params.timeout, params.cancel};
  auto ssh = open_routed_session(std::move(req));
  if (!ssh) return fail(ssh.error());
  auto client = Client::start(
      [&](std::shared_ptr<LinkReceiver> receiver) { return (*ssh)->open_subsystem_link("sftp", std::move(receiver)); },
      params.client_options);
  if (!client) return fail(client.error());
  JYR_INFO(kTarget, "SFTP: session ready on {}:{}", params.host, params.port);
  return std::make_shared<SftpFs>(std::move(*ssh), std::move(*client), std::move(label));
}

Result<std::shared_ptr<SftpFs>> over_stream(int read_fd, int write_fd, std::string label, ClientOptions options) {
  auto client = Client::start(read_fd, write_fd, options);
  if (!client) return fail(client.error());
  return std::make_shared<SftpFs>(nullptr, std::move(*client), std::move(label));
}

}  // namespace jyr_core::fs::sftp
