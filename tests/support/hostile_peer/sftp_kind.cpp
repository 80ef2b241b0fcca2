// The SFTP kind: SFTP version 3 spoken raw over a TCP connection (no SSH), for what a real
// server does not do on demand: sizes of 2^63 and more, names with '/', CR or LF in them, a file
// whose reads never end, a folder that contains itself. One connection at a time.
//
// Calls: {"op":"dir", "path"}, {"op":"file", "path", "content"},
//   {"op":"listing_only", "dir", "name", "mode", "size"}  a child the folder's listing carries
//       whatever it is; every request on its path fails "no such file"
//   {"op":"listed_size", "path", "size" (number)}, {"op":"endless", "path"}: every READ answers
//       the bytes asked, all 'x'; {"op":"self_containing", "path"}
//   {"op":"requests"} -> {"requests": [{"line": "OPENDIR /data"}, {"line": "READ /data/ok.txt 0"}, ...]}
//   {"op":"read", "path"} -> {"exists": bool, "content": text or null}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/fs/sftp/wire.hpp"
#include "tests/support/hostile_peer/instance.hpp"
#include "tests/support/scripted_tree.hpp"

namespace jyr_hostile {

namespace wire = jyr_core::fs::sftp::wire;
using jyr_test::tree::child_path;
using jyr_test::tree::name_of;
using jyr_test::tree::parent_of;
using jyr_test::tree::trimmed;

namespace {

// Octal modes with the POSIX file-type bits in front, 040000 for a directory and 0100000 for a
// regular file. Attributes carry no other sign of the type, so a client tells folders from files
// by these bits.
constexpr std::uint32_t kDirMode = 040755;
constexpr std::uint32_t kFileMode = 0100644;
// One fixed time for every node, so nothing a client reads depends on when the test runs.
constexpr std::uint32_t kTime = 1700000000;

// TCP is a byte stream and one read may return less than asked, hence the loop. False means the
// peer closed or the read failed, and the bytes read so far are then of no use.
bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads one frame: a four-byte big-endian length, then that many bytes beginning with the packet
// type. The head 00 00 01 2C announces 300 bytes. None ends the connection, as the start of the
// next frame can't be found after a bad one.
std::optional<std::vector<std::uint8_t>> read_packet(int fd) {
  std::uint8_t head[4];
  if (!read_exact(fd, head, 4)) return std::nullopt;
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | head[3];
  // Checked before the buffer is made, so a wild length can't ask for gigabytes of memory.
  if (len == 0 || len > wire::kMaxPacket) return std::nullopt;
  std::vector<std::uint8_t> body(len);
  if (!read_exact(fd, body.data(), len)) return std::nullopt;
  return body;
}

bool write_all(int fd, const std::vector<std::uint8_t>& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would by
    // default end the whole process and with it every other instance.
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The STATUS reply that ends a request without data, whether it succeeded or failed. "en" is the
// language tag of the message.
std::vector<std::uint8_t> status(std::uint32_t id, std::uint32_t code, std::string_view message) {
  wire::Packet p(wire::kStatus, id);
  p.u32(code).str(message).str("en");
  return p.finish();
}

// Works with two sides: control calls arrive through call(), and one thread of its own accepts and
// serves clients. They share the tree, the handles and the request lines under mu_, which is taken
// per call or per request and never while waiting on the socket.
class Sftp final : public Instance {
 public:
  explicit Sftp(Log log) : log_(std::move(log)) {
    Node root;
    root.dir = true;
    root.mode = kDirMode;
    nodes_["/"] = root;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the kernel picks a free one, and getsockname()
    // then reads it back into the same struct.
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("sftp: cannot listen");
    port_ = ntohs(a.sin_port);
    // Started last, when the root and the port are in place. port_ does not change afterwards, so
    // port() reads it without the lock.
    thread_ = std::thread([this] { accept_loop(); });
  }

  // The thread may be blocked in accept or in a read. Shutting down both sockets wakes it in
  // either place, and stopping_ covers a connection accepted just in between.
  ~Sftp() override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
      if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    }
    ::shutdown(listener_, SHUT_RDWR);
    // Joined without the lock, since the thread needs mu_ to finish. The listener is closed only
    // after this, so its descriptor number can't be given to another socket while the thread still
    // uses it.
    thread_.join();
    ::close(listener_);
  }

  int port() const override { return port_; }

  Json call(const std::string& op, const Json& args) override {
    std::lock_guard lk(mu_);
    if (op == "requests") {
      Json out = Json::array();
      for (const auto& r : requests_) out.push_back(Json{{"line", text_of(r)}});
      return Json{{"requests", std::move(out)}};
    }
    // Handled before the common path lookup below, because this call has "dir" and "name" but no
    // "path", and bytes_of() would refuse it.
    if (op == "listing_only") {
      add_listing_only(bytes_of(args, "dir"), bytes_of(args, "name"), args.at("mode").get<std::uint32_t>(),
                       args.value("size", std::uint64_t{0}));
      return Json::object();
    }
    const std::string path = trimmed(bytes_of(args, "path"));
    if (op == "dir" || op == "file") {
      Node n;
      n.dir = op == "dir";
      n.mode = n.dir ? kDirMode : kFileMode;
      if (!n.dir) n.content = bytes_of(args, "content");
      jyr_test::tree::put(nodes_, path, std::move(n));
    } else if (op == "listed_size") {
      // A 64-bit number that only the attributes show: a file of four bytes can claim 2^63 while
      // READ still ends after four.
      nodes_[path].listed_size = args.at("size").get<std::uint64_t>();
    } else if (op == "endless") {
      nodes_[path].endless = true;
    } else if (op == "self_containing") {
      loops_.push_back(path);
    } else if (op == "read") {
      auto it = nodes_.find(path);
      // A folder answers exists true and null content, a missing path exists false and null
      // content.
      if (it == nodes_.end() || it->second.dir) return Json{{"exists", it != nodes_.end()}, {"content", nullptr}};
      return Json{{"exists", true}, {"content", text_of(it->second.content)}};
    } else {
      throw BadCall("sftp has no call " + op);
    }
    return Json::object();
  }

 private:
  struct Node {
    bool dir = false;
    std::uint32_t mode = 0;
    std::string content;
    // Replaces the real size in every attribute reply when set.
    std::optional<std::uint64_t> listed_size;
    bool endless = false;
    // Marks a node made by add_listing_only(). Its content holds the name to show, not file data.
    bool listing_only = false;
    std::vector<std::string> children;  // names, in the order added
  };
  // Keeps a path and not a Node pointer, because REMOVE and RENAME can erase the node while the
  // handle is open; each request looks the path up again.
  struct OpenHandle {
    std::string path;
    bool dir = false;
    // READDIR sends a whole folder in one reply, so one flag is enough to answer end of file the
    // next time.
    bool listed = false;
  };

  // Adds a child whose name may hold '/', CR or LF and so can't serve as part of a path. The node
  // goes under a made-up key and the real name into its content. The folder must exist already,
  // otherwise the call is refused.
  void add_listing_only(const std::string& dir, std::string name, std::uint32_t mode, std::uint64_t size) {
    auto parent = nodes_.find(trimmed(dir));
    if (parent == nodes_.end()) throw BadCall("sftp: no folder " + text_of(dir));
    // Kept under a key no request path reaches.
    const std::string key = fmt::format("\x01{}\x01{}", parent->first, parent->second.children.size());
    // The entry is the key with one more byte 1 in front. READDIR knows such entries by that first
    // byte and strips exactly one to get back to the key, which itself starts with byte 1.
    parent->second.children.push_back("\x01" + key);
    Node n;
    n.mode = mode;
    n.listed_size = size;
    n.listing_only = true;
    n.content = std::move(name);
    nodes_[key] = std::move(n);
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Also the normal way out: the destructor's shutdown of the listener makes accept fail.
      if (fd < 0) return;
      {
        std::lock_guard lk(mu_);
        // Checked under the same lock that publishes conn_. Either the destructor sees the
        // connection and shuts it down, or this sees stopping_; without the check the destructor
        // could wait forever for a client that stays connected.
        if (stopping_) {
          ::close(fd);
          return;
        }
        conn_ = fd;
        // Handles belong to one connection. The counter for their names runs on, so a handle from
        // an earlier connection does not match a new one.
        handles_.clear();
      }
      log_("connection accepted");
      // Runs without the lock, as it blocks on the client; answer() takes the lock for each
      // request. The next client waits in the listen queue until this returns.
      serve(fd);
      std::lock_guard lk(mu_);
      // Cleared under the lock and before the close, so the destructor can't shut down a
      // descriptor number that has since been reused.
      conn_ = -1;
      ::close(fd);
    }
  }

  // The first packet must be INIT; anything else ends the connection. VERSION is the one reply
  // without a request id, hence the nullopt. After that requests are answered strictly in the
  // order they arrive.
  void serve(int fd) {
    auto init = read_packet(fd);
    if (!init || init->empty() || (*init)[0] != wire::kInit) return;
    wire::Packet version(wire::kVersion, std::nullopt);
    version.u32(3);
    if (!write_all(fd, version.finish())) return;
    while (auto req = read_packet(fd)) {
      auto reply = answer(*req);
      // An empty reply means the packet was too short to hold a request id, so there is nothing to
      // address an answer to. It is skipped and the connection goes on.
      if (!reply.empty() && !write_all(fd, reply)) return;
    }
  }

  // Hides listing-only nodes, so a request on one fails like a missing path. On success `real` is
  // the key to use with nodes_.
  Node* resolve(const std::string& raw, std::string* real = nullptr) {
    Node* n = jyr_test::tree::find(nodes_, loops_, raw, real);
    return n && n->listing_only ? nullptr : n;
  }

  // Called with mu_ held. The line is kept as raw bytes, so READ can compare it with paths, and
  // becomes text only for the log and in the "requests" answer.
  void record(std::string line) {
    log_(text_of(line));
    requests_.push_back(std::move(line));
  }

  // The HANDLE reply of a newly opened file or folder.
  std::vector<std::uint8_t> new_handle(std::uint32_t id, const std::string& path, bool dir) {
    std::string h = fmt::format("h{}", next_handle_++);
    handles_[h] = OpenHandle{path, dir, false};
    wire::Packet p(wire::kHandle, id);
    p.str(h);
    return p.finish();
  }

  std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& request);

  Log log_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  int conn_ = -1;
  std::map<std::string, Node> nodes_;
  std::map<std::string, OpenHandle> handles_;
  std::uint32_t next_handle_ = 1;
  std::vector<std::string> loops_;
  std::vector<std::string> requests_;
};

// Answers one request under the lock. Fields are read in wire order, so the order of the in.str()
// and in.u32() calls in each case matters. A missing string counts as empty and a missing number
// as zero, which lets a cut-off request still get a reply.
std::vector<std::uint8_t> Sftp::answer(const std::vector<std::uint8_t>& request) {
  wire::Reader in(request);
  auto type = in.u8();
  auto id_v = in.u32();
  if (!type || !id_v) return {};
  const std::uint32_t id = *id_v;
  std::lock_guard lk(mu_);

  auto attrs_of = [](const Node& n) {
    wire::Attrs a;
    a.permissions = n.mode;
    // A scripted size wins over everything, then folders show 4096, then files their content's
    // length.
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
      record("REALPATH " + path);
      // An empty path or "." is the start folder, here the root. Other paths come back unchanged,
      // without a check that they exist.
      if (path.empty() || path == ".") path = "/";
      wire::Packet p(wire::kName, id);
      p.u32(1).str(path).str(path).attrs({});
      return p.finish();
    }
    // The tree has no symbolic links, so both requests give the same answer and differ only in the
    // recorded line.
    case wire::kLstat:
    case wire::kStat: {
      std::string path = text(in.str());
      record((*type == wire::kLstat ? "LSTAT " : "STAT ") + path);
      Node* n = resolve(path);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      wire::Packet p(wire::kAttrs, id);
      p.attrs(attrs_of(*n));
      return p.finish();
    }
    case wire::kOpendir: {
      std::string path = text(in.str());
      record("OPENDIR " + path);
      std::string real;
      Node* n = resolve(path, &real);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      if (!n->dir) return status(id, wire::kFxFailure, "Not a directory");
      // Opens the stored path, not the one asked for, so READDIR finds the children even when the
      // request came through a self-containing folder.
      return new_handle(id, real, true);
    }
    case wire::kReaddir: {
      std::string h = text(in.str());
      auto it = handles_.find(h);
      if (it == handles_.end() || !it->second.dir) return status(id, wire::kFxFailure, "bad handle");
      record("READDIR " + it->second.path);
      if (it->second.listed) return status(id, wire::kFxEof, "End of file");
      it->second.listed = true;
      const Node& dir = nodes_[it->second.path];
      wire::Packet p(wire::kName, id);
      // Counts "." and ".." along with the children: three children announce five entries. The
      // number must equal the entries written below, or the client misreads the packet.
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
      // Succeeds for an unknown handle as well, and leaves no line in the record.
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kOpen: {
      std::string path = text(in.str());
      auto flags = in.u32().value_or(0);
      record(fmt::format("OPEN {} {}", path, flags));
      std::string real;
      Node* n = resolve(path, &real);
      // Only an open for writing can create or empty a file. A new file needs the create flag and
      // an existing parent; without the truncate flag the old content stays and WRITE changes it
      // in place.
      if (flags & wire::kOpenWrite) {
        if (!n) {
          if (!(flags & wire::kOpenCreat) || !resolve(parent_of(trimmed(path))))
            return status(id, wire::kFxNoSuchFile, "No such file");
          real = trimmed(path);
          nodes_[parent_of(real)].children.push_back(name_of(real));
          Node f;
          f.mode = kFileMode;
          nodes_[real] = f;
          // Points at the node in the map and not at the local copy, which ends with this block.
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
      // One line for a run of reads of one file.
      if (requests_.empty() || requests_.back().rfind("READ " + it->second.path, 0) != 0)
        record(fmt::format("READ {} {}", it->second.path, offset));
      const Node& n = nodes_[it->second.path];
      std::string data;
      if (n.endless) {
        // Ignores the offset and never reports the end, so a client that reads until end of file
        // does not finish by itself.
        data.assign(len, 'x');
      } else if (offset < n.content.size()) {
        // substr() stops at the end of the content: with ten bytes, a read of 100 at offset 8
        // returns two, and the next one at offset 10 gets end of file. An empty file gets it on
        // the first read.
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
      // Grows the content with zero bytes up to the end of this write. Two bytes at offset 5 into
      // "abc" make seven bytes, with zeros at 3 and 4. Writes that arrive out of order therefore
      // still land in their places.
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
      // Recorded but not applied, so times and modes stay as they were. The success lets a client
      // that sets them after an upload carry on.
      record("SETSTAT " + text(in.str()));
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kMkdir: {
      std::string path = trimmed(text(in.str()));
      record("MKDIR " + path);
      // SFTP version 3 has no status code for a path that exists already, so the general failure
      // stands for it.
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
      record((*type == wire::kRemove ? "REMOVE " : "RMDIR ") + path);
      std::string real;
      Node* n = resolve(path, &real);
      if (!n) return status(id, wire::kFxNoSuchFile, "No such file");
      // Refuses the wrong kind of request: REMOVE on a folder and RMDIR on a file both fail.
      if (n->dir != (*type == wire::kRmdir)) return status(id, wire::kFxFailure, "Failure");
      // Listing-only children count too, so a folder that holds one can't be removed.
      if (n->dir && !n->children.empty()) return status(id, wire::kFxFailure, "Directory not empty");
      // The name leaves the parent's list together with the node; otherwise READDIR would look the
      // name up with operator[] and list an empty node.
      std::erase(nodes_[parent_of(real)].children, name_of(real));
      nodes_.erase(real);
      return status(id, wire::kFxOk, "Success");
    }
    case wire::kRename: {
      std::string from = trimmed(text(in.str()));
      std::string to = trimmed(text(in.str()));
      record("RENAME " + from + " " + to);
      auto it = nodes_.find(from);
      // Files only. A folder's descendants are stored under full paths, so moving one would mean
      // changing all their keys too.
      if (it == nodes_.end() || it->second.dir) return status(id, wire::kFxNoSuchFile, "No such file");
      // An existing target is refused and not replaced, so a client has to remove it first.
      if (nodes_.count(to)) return status(id, wire::kFxFailure, "Failure");
      // Taken out before the erase, which destroys the node that `it` points to.
      Node moved = std::move(it->second);
      nodes_.erase(it);
      std::erase(nodes_[parent_of(from)].children, name_of(from));
      nodes_[parent_of(to)].children.push_back(name_of(to));
      nodes_[to] = std::move(moved);
      return status(id, wire::kFxOk, "Success");
    }
    default:
      // The recorded type number lets a test see which request the client tried before it got the
      // unsupported status.
      record(fmt::format("UNSUPPORTED {}", *type));
      return status(id, wire::kFxOpUnsupported, "Unsupported");
  }
}

}  // namespace

std::unique_ptr<Instance> make_sftp(Log log) { return std::make_unique<Sftp>(std::move(log)); }

}  // namespace jyr_hostile
