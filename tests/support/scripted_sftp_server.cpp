#include "tests/support/scripted_sftp_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs/sftp/wire.hpp"
#include "tests/support/scripted_tree.hpp"

namespace jyr_test {

namespace wire = jyr_core::fs::sftp::wire;
using tree::child_path;
using tree::name_of;
using tree::parent_of;
using tree::trimmed;

namespace {

constexpr std::uint32_t kDirMode = 040755;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kTime = 1700000000;

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_packet(int fd) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | head[3];
  if (len == 0 || len > wire::kMaxPacket) return std::nullopt;
  std::vector<std::uint8_t> body(len);
  if (!read_exact(fd, body.data(), len)) return std::nullopt;
  return body;
}

bool write_all(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::uint8_t> status(std::uint32_t id, std::uint32_t code, std::string_view message) {
  wire::Packet p(wire::kStatus, id);
  p.u32(code).str(message).str("en");
  return p.finish();
}

}  // namespace

ScriptedSftpServer::ScriptedSftpServer() {
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_);
  Node root;
  root.dir = true;
  root.mode = kDirMode;
  nodes_["/"] = root;
}

ScriptedSftpServer::~ScriptedSftpServer() {
  if (fds_[1] >= 0) ::shutdown(fds_[1], SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fds_[1] >= 0) ::close(fds_[1]);
  if (!connected_ && fds_[0] >= 0) ::close(fds_[0]);
}

void ScriptedSftpServer::add_node(const std::string& path, Node node) {
  std::lock_guard lk(mu_);
  tree::put(nodes_, path, std::move(node));
}

void ScriptedSftpServer::add_dir(const std::string& path) {
  Node n;
  n.dir = true;
  n.mode = kDirMode;
  add_node(path, std::move(n));
}

void ScriptedSftpServer::add_file(const std::string& path, std::string content) {
  Node n;
  n.mode = kFileMode;
  n.content = std::move(content);
  add_node(path, std::move(n));
}

void ScriptedSftpServer::add_listing_only(const std::string& dir, std::string name, std::uint32_t mode,
                                          std::uint64_t size) {
  std::lock_guard lk(mu_);
  auto parent = nodes_.find(trimmed(dir));
  if (parent == nodes_.end()) return;
  // Kept under a key no request path reaches.
  const std::string key = fmt::format("\x01{}\x01{}", parent->first, parent->second.children.size());
  parent->second.children.push_back("\x01" + key);
  Node n;
  n.mode = mode;
  n.listed_size = size;
  n.listing_only = true;
  n.content = std::move(name);
  nodes_[key] = std::move(n);
}

void ScriptedSftpServer::set_listed_size(const std::string& path, std::uint64_t size) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(path)].listed_size = size;
}

void ScriptedSftpServer::set_endless(const std::string& path) {
  std::lock_guard lk(mu_);
  nodes_[trimmed(path)].endless = true;
}

void ScriptedSftpServer::set_self_containing(const std::string& dir) {
  std::lock_guard lk(mu_);
  self_containing_.push_back(trimmed(dir));
}

std::shared_ptr<jyr_core::fs::sftp::SftpFs> ScriptedSftpServer::connect() {
  if (connected_) return nullptr;
  connected_ = true;
  thread_ = std::thread([this] { serve(); });
  auto fs = jyr_core::fs::sftp::over_stream(fds_[0], fds_[0], "sftp://scripted");
  return fs ? *fs : nullptr;
}

std::vector<std::string> ScriptedSftpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t ScriptedSftpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

std::optional<std::string> ScriptedSftpServer::file(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = nodes_.find(trimmed(path));
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.content;
}

ScriptedSftpServer::Node* ScriptedSftpServer::resolve(const std::string& raw, std::string* real) {
  Node* n = tree::find(nodes_, self_containing_, raw, real);
  return n && n->listing_only ? nullptr : n;
}

void ScriptedSftpServer::serve() {
  const int fd = fds_[1];
  auto init = read_packet(fd);
  if (!init || init->empty() || (*init)[0] != wire::kInit) return;
  wire::Packet version(wire::kVersion, std::nullopt);
  version.u32(3);
  if (!write_all(fd, version.finish())) return;
  while (auto req = read_packet(fd)) {
    auto reply = answer(*req);
    if (!reply.empty() && !write_all(fd, reply)) return;
  }
}

std::vector<std::uint8_t> ScriptedSftpServer::new_handle(std::uint32_t id, const std::string& path, bool dir) {
  std::string h = fmt::format("h{}", next_handle_++);
  handles_[h] = OpenHandle{path, dir, false};
  wire::Packet p(wire::kHandle, id);
  p.str(h);
  return p.finish();
}

std::vector<std::uint8_t> ScriptedSftpServer::answer(const std::vector<std::uint8_t>& request) {
  wire::Reader in(request);
  auto type = in.u8();
  auto id_v = in.u32();
  if (!type || !id_v) return {};
  const std::uint32_t id = *id_v;
  std::lock_guard lk(mu_);

  auto attrs_of = [](const Node& n) {
    wire::Attrs a;
    a.permissions = n.mode;
    a.size = n.listed_size ? *n.listed_size : n.dir ? 4096 : n.content.size();
    a.uid = 1000;
    a.gid = 1000;
    a.atime = kTime;
    a.mtime = kTime;
    return a;
  };
  auto text = [&](std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); };

  switch (*type) {
    case wire::kRealpath: {
      std::string path = text(in.str());
      requests_.push_back("REALPATH " + path);
      if (path.empty() || path == ".") path = "/";
      wire::Packet p(wire::kName, id);
      p.u32(1).str(path).str(path).attrs({});
      return p.finish();
    }
    case wire::kLstat:
    case wire::kStat: {
      std::string path = text(in.str());
      requests_.push_back((*type == wire::kLstat ? "LSTAT " : "STAT ") + path);
      Node* n = resolve(path);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      wire::Packet p(wire::kAttrs, id);
      p.attrs(attrs_of(*n));
      return p.finish();
    }
    case wire::kOpendir: {
      std::string path = text(in.str());
      requests_.push_back("OPENDIR " + path);
      std::string real;
      Node* n = resolve(path, &real);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      if (!n->dir) return status(id, wire::kFxFailure, "Not a directory");
      return new_handle(id, real, true);
    }
    case wire::kReaddir: {
      std::string h = text(in.str());
      auto it = handles_.find(h);
      if (it == handles_.end() || !it->second.dir) return status(id, wire::kFxFailure, "bad handle");
      requests_.push_back("READDIR " + it->second.path);
      if (it->second.listed) return status(id, wire::kFxEof, "End of file");
      it->second.listed = true;
      const Node& dir = nodes_[it->second.path];
      wire::Packet p(wire::kName, id);
      p.u32(static_cast<std::uint32_t>(dir.children.size() + 2));
      wire::Attrs self = attrs_of(dir);
      p.str(".").str(".").attrs(self);
      p.str("..").str("..").attrs(self);
      for (const auto& name : dir.children) {
        if (!name.empty() && name[0] == '\x01') {
          const Node& only = nodes_[name.substr(1)];
          p.str(only.content).str(only.content).attrs(attrs_of(only));
          continue;
        }
        const Node& child = nodes_[child_path(it->second.path, name)];
        p.str(name).str(name).attrs(attrs_of(child));
      }
      return p.finish();
    }
    case wire::kClose: {
      std::string h = text(in.str());
      handles_.erase(h);
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kOpen: {
      std::string path = text(in.str());
      auto flags = in.u32().value_or(0);
      requests_.push_back(fmt::format("OPEN {} {}", path, flags));
      std::string real;
      Node* n = resolve(path, &real);
      if (flags & wire::kOpenWrite) {
        if (!n) {
          if (!(flags & wire::kOpenCreat) || !resolve(parent_of(trimmed(path))))
            return status(id, wire::kFxNoSuchFile, "No such file");
          real = trimmed(path);
          nodes_[parent_of(real)].children.push_back(name_of(real));
          Node f;
          f.mode = kFileMode;
          nodes_[real] = f;
          n = &nodes_[real];
        }
        if (flags & wire::kOpenTrunc) n->content.clear();
      } else if (!n) {
        return status(id, wire::kFxNoSuchFile, "No such file");
      }
      if (n->dir) return status(id, wire::kFxFailure, "Is a directory");
      return new_handle(id, real, false);
    }
    case wire::kRead: {
      std::string h = text(in.str());
      auto offset = in.u64().value_or(0);
      auto len = in.u32().value_or(0);
      auto it = handles_.find(h);
      if (it == handles_.end()) return status(id, wire::kFxFailure, "bad handle");
      if (requests_.empty() || requests_.back().rfind("READ " + it->second.path, 0) != 0)
        requests_.push_back(fmt::format("READ {} {}", it->second.path, offset));
      const Node& n = nodes_[it->second.path];
      std::string data;
      if (n.endless) {
        data.assign(len, 'x');
      } else if (offset < n.content.size()) {
        data = n.content.substr(offset, len);
      } else {
        return status(id, wire::kFxEof, "End of file");
      }
      wire::Packet p(wire::kData, id);
      p.str(data);
      return p.finish();
    }
    case wire::kWrite: {
      std::string h = text(in.str());
      auto offset = in.u64().value_or(0);
      std::string data = text(in.str());
      auto it = handles_.find(h);
      if (it == handles_.end()) return status(id, wire::kFxFailure, "bad handle");
      Node& n = nodes_[it->second.path];
      if (n.content.size() < offset + data.size()) n.content.resize(offset + data.size());
      n.content.replace(offset, data.size(), data);
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kFstat: {
      std::string h = text(in.str());
      auto it = handles_.find(h);
      if (it == handles_.end()) return status(id, wire::kFxFailure, "bad handle");
      wire::Packet p(wire::kAttrs, id);
      p.attrs(attrs_of(nodes_[it->second.path]));
      return p.finish();
    }
    case wire::kSetstat: {
      requests_.push_back("SETSTAT " + text(in.str()));
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kMkdir: {
      std::string path = trimmed(text(in.str()));
      requests_.push_back("MKDIR " + path);
      if (resolve(path)) return status(id, wire::kFxFailure, "Failure");
      if (!resolve(parent_of(path))) return status(id, wire::kFxNoSuchFile, "No such file");
      nodes_[parent_of(path)].children.push_back(name_of(path));
      Node d;
      d.dir = true;
      d.mode = kDirMode;
      nodes_[path] = d;
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kRemove:
    case wire::kRmdir: {
      std::string path = trimmed(text(in.str()));
      requests_.push_back((*type == wire::kRemove ? "REMOVE " : "RMDIR ") + path);
      std::string real;
      Node* n = resolve(path, &real);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      if (n->dir != (*type == wire::kRmdir)) return status(id, wire::kFxFailure, "Failure");
      if (n->dir && !n->children.empty()) return status(id, wire::kFxFailure, "Directory not empty");
      auto& siblings = nodes_[parent_of(real)].children;
      std::erase(siblings, name_of(real));
      nodes_.erase(real);
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kRename: {
      std::string from = trimmed(text(in.str()));
      std::string to = trimmed(text(in.str()));
      requests_.push_back("RENAME " + from + " " + to);
      auto it = nodes_.find(from);
      if (it == nodes_.end() || it->second.dir) return status(id, wire::kFxNoSuchFile, "No such file");
      if (nodes_.count(to)) return status(id, wire::kFxFailure, "Failure");
      Node moved = std::move(it->second);
      nodes_.erase(it);
      std::erase(nodes_[parent_of(from)].children, name_of(from));
      nodes_[parent_of(to)].children.push_back(name_of(to));
      nodes_[to] = std::move(moved);
      return status(id, wire::kFxOk, "Success");
    }
    default: requests_.push_back(fmt::format("UNSUPPORTED {}", *type)); return status(id, wire::kFxOpUnsupported, "Unsupported");
  }
}

}  // namespace jyr_test
