/*
 * Builds SFTP requests in one growing buffer and turns the server's bytes back into typed values.
 * Packet appends big-endian fields behind four reserved bytes, which finish() fills with the
 * length. In the other direction Framer cuts the incoming stream into packet bodies, using
 * packet_length to find each end, and decode_version and decode_reply read such a body through a
 * Reader. A Reader method answers nullopt when the bytes run out, and the decoders turn that into
 * a Protocol error.
 */
#include "core/fs/sftp/wire.hpp"

#include <fmt/format.h>

namespace jyr_core::fs::sftp::wire {

Packet::Packet(std::uint8_t type, std::optional<std::uint32_t> id) {
  buf_.reserve(64);
  // Room for the length, which is known only at finish(). size() counts these four bytes too.
  buf_.resize(4);
  u8(type);
  if (id) u32(*id);
}

Packet& Packet::u8(std::uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Packet& Packet::u32(std::uint32_t v) {
  // High byte first: 0x01020304 goes out as 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) buf_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

Packet& Packet::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

Packet& Packet::str(std::string_view s) {
  // The length field has 32 bits, so the text must be shorter than 4 GiB. No terminator follows,
  // and a NUL inside the text is sent like any other byte.
  u32(static_cast<std::uint32_t>(s.size()));
  buf_.insert(buf_.end(), s.begin(), s.end());
  return *this;
}

Packet& Packet::bytes(std::span<const std::uint8_t> b) {
  u32(static_cast<std::uint32_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}

Packet& Packet::attrs(const Attrs& a) {
  // The flag word tells the receiver which fields follow, so the conditions here must match those
  // of the writes below, and the writes must keep the protocol's order: size, ids, permissions,
  // times.
  std::uint32_t flags = 0;
  if (a.size) flags |= kAttrSize;
  if (a.uid || a.gid) flags |= kAttrUidGid;
  if (a.permissions) flags |= kAttrPermissions;
  if (a.atime || a.mtime) flags |= kAttrTimes;
  u32(flags);
  if (a.size) u64(*a.size);
  // One flag covers both ids, so setting either sends the pair, with 0 for the absent one. The two
  // times work the same way.
  if (a.uid || a.gid) u32(a.uid.value_or(0)).u32(a.gid.value_or(0));
  if (a.permissions) u32(*a.permissions);
  if (a.atime || a.mtime) u32(a.atime.value_or(0)).u32(a.mtime.value_or(0));
  return *this;
}

// The length leaves out its own four bytes: a type byte and one u32 make 9 bytes in the buffer and
// a length of 5. The reference points into this Packet, so it must not outlive it. Calling again
// without new fields writes the same bytes.
const std::vector<std::uint8_t>& Packet::finish() {
  auto len = static_cast<std::uint32_t>(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
  return buf_;
}

std::optional<std::uint8_t> Reader::u8() {
  if (remaining() < 1) return std::nullopt;
  return data_[pos_++];
}

std::optional<std::uint32_t> Reader::u32() {
  if (remaining() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

std::optional<std::uint64_t> Reader::u64() {
  // When only the high half is there, it stays consumed although the result is nullopt, so a
  // Reader is not to be used further after a failure.
  auto hi = u32();
  if (!hi) return std::nullopt;
  auto lo = u32();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

// The view points into the packet body and nothing is copied. A caller that keeps the text must
// copy it before the body goes away.
std::optional<std::string_view> Reader::str() {
  auto len = u32();
  // The length field is already consumed here, so remaining() counts just the bytes behind it.
  if (!len || *len > remaining()) return std::nullopt;
  std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), *len);
  pos_ += *len;
  return s;
}

std::optional<Attrs> Reader::attrs() {
  auto flags = u32();
  if (!flags) return std::nullopt;
  Attrs a;
  if (*flags & kAttrSize) {
    auto v = u64();
    if (!v) return std::nullopt;
    a.size = *v;
  }
  if (*flags & kAttrUidGid) {
    auto uid = u32();
    auto gid = u32();
    if (!uid || !gid) return std::nullopt;
    a.uid = *uid;
    a.gid = *gid;
  }
  if (*flags & kAttrPermissions) {
    auto v = u32();
    if (!v) return std::nullopt;
    a.permissions = *v;
  }
  if (*flags & kAttrTimes) {
    auto at = u32();
    auto mt = u32();
    if (!at || !mt) return std::nullopt;
    a.atime = *at;
    a.mtime = *mt;
  }
  if (*flags & kAttrExtended) {
    auto count = u32();
    if (!count) return std::nullopt;
    // Each pair needs at least its two length fields; a count the packet cannot hold is refused
    // before any pair is read.
    if (*count > remaining() / 8) return std::nullopt;
    for (std::uint32_t i = 0; i < *count; ++i) {
      // The pairs are read and dropped to move past them; otherwise the next entry of a name
      // listing would start in the middle of this one.
      if (!str() || !str()) return std::nullopt;
    }
  }
  return a;
}

namespace {

CoreError malformed(std::string_view what) { return CoreError::protocol(fmt::format("malformed SFTP {} packet", what)); }

}  // namespace

Result<Reply> decode_reply(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxPacket) return fail(CoreError::protocol("SFTP packet too large"));
  Reader r(body);
  auto type = r.u8();
  auto id = r.u32();
  if (!type || !id) return fail(malformed("reply"));
  Reply reply;
  reply.id = *id;
  switch (*type) {
    case kStatus: {
      auto code = r.u32();
      if (!code) return fail(malformed("status"));
      Status st{*code, {}};
      // Servers of protocol version 3 may leave out the message and the language tag.
      if (r.remaining() > 0) {
        auto msg = r.str();
        if (!msg) return fail(malformed("status"));
        st.message = std::string(*msg);
        // The language tag is checked for shape and then dropped.
        if (r.remaining() > 0 && !r.str()) return fail(malformed("status"));
      }
      reply.body = std::move(st);
      break;
    }
    case kHandle: {
      auto h = r.str();
      // The protocol limits a handle to 256 bytes.
      if (!h || h->size() > 256) return fail(malformed("handle"));
      reply.body = Handle{std::string(*h)};
      break;
    }
    case kData: {
      auto d = r.str();
      if (!d) return fail(malformed("data"));
      reply.body = Data{std::vector<std::uint8_t>(d->begin(), d->end())};
      break;
    }
    case kName: {
      auto count = r.u32();
      // Each entry holds at least two length fields and an attribute flag word.
      if (!count || *count > r.remaining() / 12) return fail(malformed("name"));
      Names names;
      // The count was checked against the packet's size above, so this reserves no more than about
      // 87,000 entries.
      names.entries.reserve(*count);
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto name = r.str();
        // Each read runs only if the one before it succeeded, so the single check of attrs below
        // covers all three fields.
        auto longname = name ? r.str() : std::nullopt;
        auto attrs = longname ? r.attrs() : std::nullopt;
        if (!attrs) return fail(malformed("name"));
        names.entries.push_back(NameEntry{std::string(*name), std::string(*longname), *attrs});
      }
      reply.body = std::move(names);
      break;
    }
    case kAttrs: {
      auto a = r.attrs();
      if (!a) return fail(malformed("attrs"));
      reply.body = AttrsReply{*a};
      break;
    }
    case kExtendedReply: {
      // The layout depends on which extension was asked for, so the bytes after the id are handed
      // over raw. Returning here passes by the left-over check, which would refuse those unread
      // bytes.
      auto rest = body.subspan(body.size() - r.remaining());
      reply.body = ExtendedReply{std::vector<std::uint8_t>(rest.begin(), rest.end())};
      return reply;
    }
    default:
      return fail(CoreError::protocol(fmt::format("unexpected SFTP packet type {}", *type)));
  }
  if (r.remaining() != 0) return fail(malformed("reply"));
  return reply;
}

// VERSION carries no request id: the version number follows the type directly, which is why
// decode_reply cannot read it.
Result<Version> decode_version(std::span<const std::uint8_t> body) {
  if (body.size() > kMaxPacket) return fail(CoreError::protocol("SFTP packet too large"));
  Reader r(body);
  auto type = r.u8();
  if (!type) return fail(malformed("version"));
  if (*type != kVersion) return fail(CoreError::protocol(fmt::format("unexpected SFTP packet type {}", *type)));
  auto version = r.u32();
  if (!version) return fail(malformed("version"));
  Version v{*version, {}};
  // The pairs have no count in front and run to the end of the body. A name without its data is
  // malformed.
  while (r.remaining() > 0) {
    auto name = r.str();
    auto data = name ? r.str() : std::nullopt;
    if (!data) return fail(malformed("version"));
    v.extensions.emplace_back(std::string(*name), std::string(*data));
  }
  return v;
}

// An empty optional means that fewer than four bytes have come and more must be awaited; it is not
// an error.
Result<std::optional<std::uint32_t>> packet_length(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::optional<std::uint32_t>();
  const std::uint32_t len = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                            (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
  if (len > kMaxPacket) return fail(CoreError::protocol(fmt::format("SFTP packet too large ({} bytes)", len)));
  if (len == 0) return fail(CoreError::protocol("malformed SFTP packet (empty)"));
  return std::optional<std::uint32_t>(len);
}

std::size_t Framer::take(std::span<const std::uint8_t> bytes, const Body& body) {
  std::size_t at = 0;
  while (!failed_ && !stopped_) {
    auto length = packet_length(bytes.subspan(at));
    if (!length) {
      failed_ = length.error();
      break;
    }
    // The subtraction cannot wrap: a length was found, so at least four bytes lie behind `at`. The
    // test for a missing length must therefore come first.
    if (!*length || bytes.size() - at - 4 < **length) break;
    const auto packet = bytes.subspan(at + 4, **length);
    // Advanced before the call, so a packet whose callback stops the feed still counts as taken.
    at += 4 + **length;
    if (!body(packet)) stopped_ = true;
  }
  return at;
}

Result<void> Framer::feed(std::span<const std::uint8_t> bytes, const Body& body) {
  if (!failed_ && !stopped_) {
    if (held_.empty()) {
      // Most pieces end with a whole packet: they are read where they lie.
      const std::size_t n = take(bytes, body);
      held_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end());
    } else {
      // A packet begun in an earlier piece is waiting. A 9-byte packet that comes as 6 and 3 bytes
      // is held after the first piece and handed out after the second.
      held_.insert(held_.end(), bytes.begin(), bytes.end());
      const std::size_t n = take(held_, body);
      // Erased only after take() returns, because the views given to `body` point into held_.
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (failed_ || stopped_) held_.clear();
  }
  // After a failure each further call reports the same error; after a stop the calls succeed and
  // ignore their bytes.
  if (failed_) return fail(*failed_);
  return {};
}

}  // namespace jyr_core::fs::sftp::wire
