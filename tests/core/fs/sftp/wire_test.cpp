/*
 * Builds SFTP packets with the project's own writer, strips their length prefix and feeds them to
 * the reply decoder. Well-formed replies must decode to the values written, and counts or lengths
 * larger than the packet must be refused. One test then makes random edits to valid packets and
 * runs both decoders on the results. The remaining tests fix how status codes and SSH failures
 * become error kinds and display texts, and the default keep-alive settings.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "core/fs/sftp/connection.hpp"
#include "core/fs/sftp/errors.hpp"
#include "core/fs/sftp/wire.hpp"

namespace sftp = jyr_core::fs::sftp;
namespace wire = jyr_core::fs::sftp::wire;
using jyr_core::CoreError;

namespace {

// Drops the first four bytes of the finished packet, the SFTP length prefix, since decode_reply
// starts at the type byte. The result is a copy, so it outlives the packet it came from.
std::vector<std::uint8_t> body_of(wire::Packet& p) {
  auto& b = p.finish();
  return std::vector<std::uint8_t>(b.begin() + 4, b.end());
}

TEST(SftpWire, StatusKeepsTheServersMessageAndDropsTheLanguageTag) {
  wire::Packet p(wire::kStatus, 7);
  p.u32(2).str("No such file").str("en");
  auto r = wire::decode_reply(body_of(p));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->id, 7u);
  auto& st = std::get<wire::Status>(r->body);
  EXPECT_EQ(st.code, 2u);
  EXPECT_EQ(st.message, "No such file");
}

TEST(SftpWire, NameCountLargerThanThePacketIsRefusedBeforeAnyAllocation) {
  wire::Packet p(wire::kName, 1);
  // The body ends right after this count, so a decoder that reserved room for 4294967295 entries
  // on trust would ask for many gigabytes.
  p.u32(0xFFFFFFFF);
  auto r = wire::decode_reply(body_of(p));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Protocol));
}

TEST(SftpWire, StringLongerThanThePacketIsRefused) {
  wire::Packet p(wire::kData, 1);
  // The string claims 1000 bytes and one follows.
  p.u32(1000).u8(1);
  EXPECT_FALSE(wire::decode_reply(body_of(p)));
}

TEST(SftpWire, ExtendedAttributeCountLargerThanThePacketIsRefused) {
  wire::Packet p(wire::kAttrs, 1);
  p.u32(wire::kAttrExtended).u32(0x7FFFFFFF);
  EXPECT_FALSE(wire::decode_reply(body_of(p)));
}

TEST(SftpWire, UnknownTypeAndTrailingBytesAreProtocolErrors) {
  wire::Packet a(99, 1);
  EXPECT_FALSE(wire::decode_reply(body_of(a)));
  wire::Packet b(wire::kHandle, 1);
  // The handle itself is valid; the single byte left after it is what makes the packet an error.
  b.str("h").u8(0);
  EXPECT_FALSE(wire::decode_reply(body_of(b)));
}

TEST(SftpWire, AttributesRoundTrip) {
  wire::Attrs a;
  // Needs more than 32 bits, so a size cut to 32 bits would come back as 0.
  a.size = 1ull << 40;
  a.uid = 1000;
  a.gid = 100;
  a.permissions = 0100644;
  a.atime = 1;
  a.mtime = 2;
  wire::Packet p(wire::kAttrs, 3);
  p.attrs(a);
  auto r = wire::decode_reply(body_of(p));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<wire::AttrsReply>(r->body).attrs, a);
}

// The kind picks the prefix of the display text. Codes 1 and 4 share the Storage kind, so their
// text also carries the status name, as in "storage error: Eof: No such file".
TEST(SftpErrorMap, StatusTable) {
  struct Case {
    std::uint32_t code;
    CoreError::Kind kind;
    std::string display;
  } cases[] = {
      {2, CoreError::Kind::NotFound, "not found: No such file"},
      {3, CoreError::Kind::Permission, "permission denied: No such file"},
      {4, CoreError::Kind::Storage, "storage error: Failure: No such file"},
      {6, CoreError::Kind::Connection, "connection error: No such file"},
      {7, CoreError::Kind::Connection, "connection error: No such file"},
      {8, CoreError::Kind::Protocol, "protocol error: operation not supported: No such file"},
      {1, CoreError::Kind::Storage, "storage error: Eof: No such file"},
  };
  for (const auto& c : cases) {
    auto e = sftp::map_sftp_status(c.code, "No such file");
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(e.display(), c.display) << c.code;
  }
  // A server message equal to the status name is still appended, which gives "Failure" twice.
  EXPECT_EQ(sftp::map_sftp_status(4, "Failure").display(), "storage error: Failure: Failure");
  EXPECT_EQ(sftp::sftp_timed_out().display(), "connection error: SFTP request timed out");
  EXPECT_EQ(sftp::sftp_unexpected("channel closed").display(),
            "connection error: the connection to the site was lost (channel closed)");
  EXPECT_TRUE(sftp::map_ssh_error(sftp::SshFailure::KeepAliveTimeout, "x").is(CoreError::Kind::Connection));
  EXPECT_TRUE(sftp::map_ssh_error(sftp::SshFailure::Other, "bad signature").is(CoreError::Kind::Protocol));
}

// Random mutations of valid replies: the decoder answers or refuses, never crashes, and never
// keeps more than the packet holds.
TEST(SftpWire, MutatedPacketsNeverCrashTheDecoder) {
  std::vector<std::vector<std::uint8_t>> seeds;
  {
    wire::Packet p(wire::kStatus, 1);
    p.u32(4).str("Failure").str("en");
    seeds.push_back(body_of(p));
  }
  {
    wire::Packet p(wire::kName, 2);
    p.u32(2).str("a").str("-rw-r--r-- 1 a a 0 a").attrs({1, 2, 3, 0100644, 5, 6}).str("b").str("b").attrs({});
    seeds.push_back(body_of(p));
  }
  {
    wire::Packet p(wire::kData, 3);
    std::vector<std::uint8_t> d(100, 7);
    p.bytes(d);
    seeds.push_back(body_of(p));
  }
  {
    wire::Packet p(wire::kAttrs, 4);
    p.u32(wire::kAttrSize | wire::kAttrExtended).u64(9).u32(1).str("k").str("v");
    seeds.push_back(body_of(p));
  }
  {
    // A version packet carries no request id, hence nullopt; the number 3 follows the type byte
    // directly.
    wire::Packet p(wire::kVersion, std::nullopt);
    p.u32(3).str("limits@openssh.com").str("1");
    seeds.push_back(body_of(p));
  }
  // The fixed seed repeats the same edits on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(12345);
  std::uint64_t executions = 0;
  for (int round = 0; round < 200000; ++round) {
    auto pkt = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
        case 0:
          if (!pkt.empty()) pkt[rng() % pkt.size()] = static_cast<std::uint8_t>(rng());
          break;
        case 1:
          // The new size is between 0 and size - 1, so a packet can become empty; the empty checks
          // in the other cases avoid a modulo by zero.
          if (!pkt.empty()) pkt.resize(rng() % pkt.size());
          break;
        case 2:
          pkt.insert(pkt.begin() + static_cast<long>(pkt.empty() ? 0 : rng() % pkt.size()),
                     static_cast<std::uint8_t>(rng()));
          break;
        case 3:
          // The index runs from 0 to size - 5, which keeps both writes inside the packet. On the
          // first byte of a big-endian length, 0xFF makes the value at least 0xFF000000.
          if (pkt.size() > 9) {
            // A length field somewhere set to a large value.
            std::size_t at = rng() % (pkt.size() - 4);
            pkt[at] = 0xFF;
            pkt[at + 1] = static_cast<std::uint8_t>(rng());
          }
          break;
      }
    }
    auto r = wire::decode_reply(pkt);
    if (r) {
      if (auto* d = std::get_if<wire::Data>(&r->body)) {
        EXPECT_LE(d->bytes.size(), pkt.size());
      }
      if (auto* n = std::get_if<wire::Names>(&r->body)) {
        // A loose bound: an entry takes several bytes on the wire, so the entry count can't exceed
        // the byte count.
        EXPECT_LE(n->entries.size(), pkt.size());
      }
    }
    (void)wire::decode_version(pkt);
    executions += 2;
  }
  std::printf("decoder executions: %llu\n", static_cast<unsigned long long>(executions));
}

}  // namespace

namespace {

TEST(SftpDefaults, TheDesignsIntervalsAndSizes) {
  sftp::SshTimings t;
  EXPECT_EQ(t.keepalive_interval, std::chrono::seconds(30));
  EXPECT_EQ(t.keepalive_max, 3);
}

}  // namespace
