#pragma once

// SFTP version 3 packets (draft-ietf-secsh-filexfer-02): building requests and decoding replies.
//
//   wire::Packet p(wire::kOpen, id);
//   p.str(path).u32(flags).attrs({});
//   send(p.finish());
//   auto reply = wire::decode_reply(body);   // body = a packet without its length field
//
// The decoder reads outside input: every length is checked against what is left of the packet
// before anything is copied, so a malformed packet is an error and never an allocation larger
// than the packet itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace jyr_core::fs::sftp::wire {

inline constexpr std::uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6,
                              kLstat = 7, kFstat = 8, kSetstat = 9, kFsetstat = 10, kOpendir = 11,
                              kReaddir = 12, kRemove = 13, kMkdir = 14, kRmdir = 15, kRealpath = 16,
                              kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20, kStatus = 101,
                              kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtended = 200,
                              kExtendedReply = 201;

inline constexpr std::uint32_t kAttrSize = 0x1, kAttrUidGid = 0x2, kAttrPermissions = 0x4, kAttrTimes = 0x8,
                               kAttrExtended = 0x80000000;

inline constexpr std::uint32_t kOpenRead = 0x01, kOpenWrite = 0x02, kOpenAppend = 0x04, kOpenCreat = 0x08,
                               kOpenTrunc = 0x10, kOpenExcl = 0x20;

inline constexpr std::uint32_t kFxOk = 0, kFxEof = 1, kFxNoSuchFile = 2, kFxPermissionDenied = 3, kFxFailure = 4,
                               kFxBadMessage = 5, kFxNoConnection = 6, kFxConnectionLost = 7,
                               kFxOpUnsupported = 8;

// The largest packet the client accepts from a server (length field excluded): room for a read
// reply of 256 KiB and for long listings, and the bound of every buffer the decoder makes.
inline constexpr std::uint32_t kMaxPacket = 1024 * 1024;

// File attributes; an absent field was not sent.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint32_t> atime;
  std::optional<std::uint32_t> mtime;
  friend bool operator==(const Attrs&, const Attrs&) = default;
};

struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

struct Status {
  std::uint32_t code = 0;
  std::string message;
};
struct Handle {
  std::string handle;
};
struct Data {
  std::vector<std::uint8_t> bytes;
};
struct Names {
  std::vector<NameEntry> entries;
};
struct AttrsReply {
  Attrs attrs;
};
struct ExtendedReply {
  std::vector<std::uint8_t> bytes;
};

// One reply of the server, matched to its request by `id`.
struct Reply {
  std::uint32_t id = 0;
  std::variant<Status, Handle, Data, Names, AttrsReply, ExtendedReply> body;
};

// The server's VERSION packet: its version and its extensions (name, data) in order.
struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// A request being built; finish() puts the length in front.
class Packet {
 public:
  // A packet with its type and, for every type but INIT, its request id.
  Packet(std::uint8_t type, std::optional<std::uint32_t> id);
  Packet& u8(std::uint8_t v);
  Packet& u32(std::uint32_t v);
  Packet& u64(std::uint64_t v);
  Packet& str(std::string_view s);
  Packet& bytes(std::span<const std::uint8_t> b);
  Packet& attrs(const Attrs& a);
  // The whole packet, length field first.
  const std::vector<std::uint8_t>& finish();
  std::size_t size() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads fields from a packet body; a short or inconsistent field sets the failure flag.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  std::optional<std::uint8_t> u8();
  std::optional<std::uint32_t> u32();
  std::optional<std::uint64_t> u64();
  std::optional<std::string_view> str();
  std::optional<Attrs> attrs();
  std::size_t remaining() const { return data_.size() - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// The server's reply in `body` (a packet without its length field): CoreError Protocol for a
// packet that is malformed, of an unknown type or has bytes left over.
Result<Reply> decode_reply(std::span<const std::uint8_t> body);
// The server's VERSION packet in `body`.
Result<Version> decode_version(std::span<const std::uint8_t> body);

// The body length of the packet at the front of `bytes` once its 4-byte length field is there;
// CoreError Protocol for a length no packet may have (0, or above kMaxPacket).
Result<std::optional<std::uint32_t>> packet_length(std::span<const std::uint8_t> bytes);

// Cuts a byte stream that comes in pieces of any size into packet bodies.
class Framer {
 public:
  // Called with each packet body in order (a view valid during the call); false stops the feed.
  using Body = std::function<bool(std::span<const std::uint8_t>)>;
  // Hands every packet that `bytes` completes to `body` and keeps what is left for the next
  // piece. After an error (a length no packet may have) or a stop the stream is out of step:
  // the framer takes nothing more.
  Result<void> feed(std::span<const std::uint8_t> bytes, const Body& body);

 private:
  // The whole packets at the front of `bytes`; the bytes they took.
  std::size_t take(std::span<const std::uint8_t> bytes, const Body& body);

  std::vector<std::uint8_t> held_;
  std::optional<CoreError> failed_;
  bool stopped_ = false;
};

}  // namespace jyr_core::fs::sftp::wire
