// The SFTP client against a scripted server on a socketpair, read by the client's own reader or
// through a link: faults that a real server does not make on demand (silence, oversized and
// malformed packets, limits, replies cut anywhere).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <array>
#include <functional>
#include <mutex>
#include <thread>

#include "core/fs/sftp/client.hpp"
#include "core/fs/sftp/wire.hpp"

namespace sftp = jyr_core::fs::sftp;
namespace wire = jyr_core::fs::sftp::wire;
using jyr_core::CoreError;

namespace {

// Reads one packet body from fd; empty at the end.
std::vector<std::uint8_t> read_packet(int fd) {
  std::uint8_t head[4];
  std::size_t got = 0;
  while (got < 4) {
    ssize_t n = ::read(fd, head + got, 4 - got);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
  std::vector<std::uint8_t> body(len);
  got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, body.data() + got, len - got);
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  return body;
}

void write_bytes(int fd, const std::vector<std::uint8_t>& b) { [[maybe_unused]] auto n = ::write(fd, b.data(), b.size()); }

std::uint32_t id_of(const std::vector<std::uint8_t>& body) {
  return (std::uint32_t{body[1]} << 24) | (body[2] << 16) | (body[3] << 8) | body[4];
}

// A server thread: answers INIT with `version`, then hands every request to `on_request`.
struct Scripted {
  int sv[2];
  std::thread server;
  explicit Scripted(wire::Packet version,
                    std::function<void(int fd, const std::vector<std::uint8_t>&)> on_request) {
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    server = std::thread([this, version = std::move(version), on_request]() mutable {
      if (read_packet(sv[1]).empty()) return;
      write_bytes(sv[1], version.finish());
      for (;;) {
        auto req = read_packet(sv[1]);
        if (req.empty()) return;
        on_request(sv[1], req);
      }
    });
  }
  ~Scripted() {
    ::shutdown(sv[1], SHUT_RDWR);
    server.join();
    ::close(sv[1]);
    if (pump.joinable()) {
      ::shutdown(sv[0], SHUT_RDWR);
      pump.join();
      ::close(sv[0]);
    }
  }
  jyr_core::Result<std::shared_ptr<sftp::Client>> start(sftp::ClientOptions o = {}) {
    return sftp::Client::start(sv[0], sv[0], o);
  }

  // The client over a link whose receiver gets what the server sends in reads of at most
  // `piece` bytes, on a thread of its own (as the SSH I/O thread hands it over).
  struct SocketLink final : sftp::Link {
    int fd;
    explicit SocketLink(int f) : fd(f) {}
    jyr_core::Result<void> write(std::span<const std::uint8_t> data) override {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return jyr_core::fail(CoreError::connection("gone"));
        off += static_cast<std::size_t>(n);
      }
      return {};
    }
    void close() override { ::shutdown(fd, SHUT_RDWR); }
  };
  std::thread pump;
  jyr_core::Result<std::shared_ptr<sftp::Client>> start_linked(std::size_t piece, sftp::ClientOptions o = {}) {
    return sftp::Client::start(
        [this, piece](std::shared_ptr<sftp::LinkReceiver> receiver) -> jyr_core::Result<std::shared_ptr<sftp::Link>> {
          pump = std::thread([this, piece, receiver] {
            std::vector<std::uint8_t> buf(piece);
            for (;;) {
              ssize_t n = ::read(sv[0], buf.data(), buf.size());
              if (n <= 0) break;
              receiver->on_bytes(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
            }
            receiver->on_end(CoreError::connection("the connection to the site was lost (channel closed)"));
          });
          return std::make_shared<SocketLink>(sv[0]);
        },
        o);
  }
};

wire::Packet v3() {
  wire::Packet p(wire::kVersion, std::nullopt);
  p.u32(3);
  return p;
}

TEST(ScriptedSftp, ARequestWithoutAnAnswerTimesOut) {
  Scripted s(v3(), [](int, const std::vector<std::uint8_t>&) {});
  sftp::ClientOptions o;
  o.request_timeout = std::chrono::milliseconds(200);
  auto c = s.start(o);
  ASSERT_TRUE(c) << c.error().display();
  auto r = (*c)->realpath(".");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "connection error: SFTP request timed out");
}

TEST(ScriptedSftp, AnOversizedPacketIsAProtocolErrorForEveryWaitingRequest) {
  Scripted s(v3(), [](int fd, const std::vector<std::uint8_t>&) {
    write_bytes(fd, {0x7F, 0xFF, 0xFF, 0xFF, 101});
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  auto r = (*c)->realpath(".");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Protocol)) << r.error().display();
  EXPECT_FALSE((*c)->is_open());
  auto later = (*c)->lstat("/");
  EXPECT_FALSE(later);
}

TEST(ScriptedSftp, AMalformedReplyEndsTheStream) {
  Scripted s(v3(), [](int fd, const std::vector<std::uint8_t>& req) {
    wire::Packet p(wire::kName, id_of(req));
    p.u32(5).str("only one");
    write_bytes(fd, p.finish());
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  auto r = (*c)->realpath(".");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Protocol));
}

TEST(ScriptedSftp, StatusMessagesAreKeptAsTheServerSentThem) {
  Scripted s(v3(), [](int fd, const std::vector<std::uint8_t>& req) {
    wire::Packet p(wire::kStatus, id_of(req));
    p.u32(3).str("Zugriff verweigert: /etc/shadow").str("de");
    write_bytes(fd, p.finish());
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  auto r = (*c)->remove("/etc/shadow");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "permission denied: Zugriff verweigert: /etc/shadow");
}

TEST(ScriptedSftp, WithoutLimitsNoLimitsRequestIsSentAndChunksAre32KiB) {
  std::atomic<int> extended{0};
  Scripted s(v3(), [&](int, const std::vector<std::uint8_t>& req) {
    if (req[0] == wire::kExtended) ++extended;
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  EXPECT_EQ(extended.load(), 0);
  EXPECT_EQ((*c)->read_chunk(), 32u * 1024);
  EXPECT_EQ((*c)->write_chunk(), 32u * 1024);
}

TEST(ScriptedSftp, AnnouncedLimitsSizeTheReadsAndWrites) {
  wire::Packet version(wire::kVersion, std::nullopt);
  version.u32(3).str("limits@openssh.com").str("1");
  Scripted s(std::move(version), [](int fd, const std::vector<std::uint8_t>& req) {
    wire::Packet p(wire::kExtendedReply, id_of(req));
    p.u64(100000).u64(64 * 1024).u64(48 * 1024).u64(0);
    write_bytes(fd, p.finish());
  });
  auto c = s.start();
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ((*c)->read_chunk(), 64u * 1024);
  EXPECT_EQ((*c)->write_chunk(), 48u * 1024);
}

TEST(ScriptedSftp, APacketLimitWithNoRoomForDataRefusesTheWrite) {
  wire::Packet version(wire::kVersion, std::nullopt);
  version.u32(3).str("limits@openssh.com").str("1");
  Scripted s(std::move(version), [](int fd, const std::vector<std::uint8_t>& req) {
    if (req[0] == wire::kExtended) {
      wire::Packet p(wire::kExtendedReply, id_of(req));
      p.u64(20).u64(0).u64(0).u64(0);
      write_bytes(fd, p.finish());
    }
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  jyr_core::runtime::CancelToken cancel;
  sftp::FileWriter w(**c, "h", 0, cancel);
  std::vector<std::uint8_t> data(10, 1);
  auto r = w.write_all(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: configured SFTP packet limit is too small for a write");
}

TEST(ScriptedSftp, RepliesForUnknownIdsAreIgnored) {
  Scripted s(v3(), [](int fd, const std::vector<std::uint8_t>& req) {
    wire::Packet stray(wire::kStatus, 999999);
    stray.u32(0).str("").str("");
    write_bytes(fd, stray.finish());
    wire::Packet p(wire::kName, id_of(req));
    p.u32(1).str("/home/x").str("").attrs({});
    write_bytes(fd, p.finish());
  });
  auto c = s.start();
  ASSERT_TRUE(c);
  auto r = (*c)->realpath(".");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "/home/x");
}

}  // namespace

namespace {

// A server of one file whose reads it records (offset, length), answering as sftp-server does:
// the bytes asked for that the file holds, or EOF at and past its end.
struct OneFile {
  // The client may be gone before the answers to the reads it dropped: no SIGPIPE for those.
  static void send_bytes(int fd, const std::vector<std::uint8_t>& b) {
    [[maybe_unused]] auto n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
  }

  std::string content;
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;

  void answer(int fd, const std::vector<std::uint8_t>& req) {
    auto u32_at = [&](std::size_t at) {
      return (std::uint32_t{req[at]} << 24) | (std::uint32_t{req[at + 1]} << 16) | (std::uint32_t{req[at + 2]} << 8) |
             req[at + 3];
    };
    if (req[0] == wire::kOpen) {
      wire::Packet p(wire::kHandle, id_of(req));
      p.str("h");
      send_bytes(fd, p.finish());
    } else if (req[0] == wire::kRead) {
      const std::size_t after_handle = 5 + 4 + u32_at(5);
      const std::uint64_t offset = (std::uint64_t{u32_at(after_handle)} << 32) | u32_at(after_handle + 4);
      const std::uint32_t len = u32_at(after_handle + 8);
      {
        std::lock_guard lk(mu);
        reads.emplace_back(offset, len);
      }
      if (offset >= content.size()) {
        wire::Packet p(wire::kStatus, id_of(req));
        p.u32(wire::kFxEof).str("EOF").str("");
        send_bytes(fd, p.finish());
      } else {
        const std::size_t n = std::min<std::size_t>(len, content.size() - offset);
        wire::Packet p(wire::kData, id_of(req));
        p.bytes(std::span(reinterpret_cast<const std::uint8_t*>(content.data()) + offset, n));
        send_bytes(fd, p.finish());
      }
    } else {
      wire::Packet p(wire::kStatus, id_of(req));
      p.u32(wire::kFxOk).str("").str("");
      send_bytes(fd, p.finish());
    }
  }
};

// With the size known, a small file is read in one round trip: the reads up to its size and one
// at its end go out together, and nothing more. A file that grew since is still read whole.
TEST(ScriptedSftp, AReadOfAFileOfKnownSizeAsksForItAndItsEndAtOnce) {
  struct Case {
    std::size_t actual, expected;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;  // the first ones, in order
  };
  const std::vector<Case> cases = {
      {4096, 4096, {{0, 4096}, {4096, 32768}}},
      {0, 0, {{0, 32768}}},
      {40000, 40000, {{0, 32768}, {32768, 7232}, {40000, 32768}}},
      // It grew: the read at the old end brings data, and reading goes on from there.
      {50000, 4096, {{0, 4096}, {4096, 32768}}},
  };
  for (const auto& c : cases) {
    OneFile file;
    file.content.resize(c.actual);
    for (std::size_t i = 0; i < c.actual; ++i) file.content[i] = static_cast<char>('a' + i % 26);
    Scripted s(v3(), [&](int fd, const std::vector<std::uint8_t>& req) { file.answer(fd, req); });
    auto client = s.start();
    ASSERT_TRUE(client) << client.error().display();
    auto h = (*client)->open("/f", wire::kOpenRead);
    ASSERT_TRUE(h) << h.error().display();
    jyr_core::runtime::CancelToken never;
    sftp::FileReader reader(**client, *h, 0, never);
    reader.expect_size(c.expected);
    std::string got;
    std::array<std::uint8_t, 8192> buf{};
    for (;;) {
      auto n = reader.read(buf);
      ASSERT_TRUE(n) << n.error().display();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, file.content) << c.actual;
    std::lock_guard lk(file.mu);
    ASSERT_GE(file.reads.size(), c.reads.size()) << c.actual;
    EXPECT_EQ(std::vector(file.reads.begin(), file.reads.begin() + static_cast<std::ptrdiff_t>(c.reads.size())), c.reads)
        << c.actual;
    if (c.actual == c.expected) {
      EXPECT_EQ(file.reads.size(), c.reads.size()) << c.actual;
    }
  }
}

// Over a link the replies come in whatever pieces the channel gives: cut at any byte, or many
// in one piece. Each reaches its request; a length no packet may have ends the stream.
TEST(ScriptedSftp, OverALinkRepliesCutAnywhereOrJoinedReachTheirRequests) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{256 * 1024}}) {
    OneFile file;
    file.content.resize(300'000);
    for (std::size_t i = 0; i < file.content.size(); ++i) file.content[i] = static_cast<char>(i * 131 ^ (i >> 9));
    Scripted s(v3(), [&](int fd, const std::vector<std::uint8_t>& req) { file.answer(fd, req); });
    auto client = s.start_linked(piece);
    ASSERT_TRUE(client) << piece << ": " << client.error().display();
    auto h = (*client)->open("/f", wire::kOpenRead);
    ASSERT_TRUE(h) << h.error().display();
    jyr_core::runtime::CancelToken never;
    sftp::FileReader reader(**client, *h, 0, never);
    std::string got;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      auto n = reader.read(buf);
      ASSERT_TRUE(n) << piece << ": " << n.error().display();
      if (*n == 0) break;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_TRUE(got == file.content) << piece;
    EXPECT_TRUE((*client)->close_handle(*h)) << piece;
  }
  Scripted oversized(v3(), [](int fd, const std::vector<std::uint8_t>&) {
    write_bytes(fd, {0x7F, 0xFF, 0xFF, 0xFF, 101});
  });
  auto c = oversized.start_linked(3);
  ASSERT_TRUE(c) << c.error().display();
  auto r = (*c)->realpath(".");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(CoreError::Kind::Protocol)) << r.error().display();
  EXPECT_FALSE((*c)->is_open());
}

// A server that says nothing after the channel opened: the start over a link times out and
// closes the link.
TEST(ScriptedSftp, OverALinkASilentServerTimesOutTheStart) {
  std::atomic<bool> closed{false};
  struct Silent final : sftp::Link {
    std::atomic<bool>& closed;
    explicit Silent(std::atomic<bool>& c) : closed(c) {}
    jyr_core::Result<void> write(std::span<const std::uint8_t>) override { return {}; }
    void close() override { closed = true; }
  };
  sftp::ClientOptions o;
  o.request_timeout = std::chrono::milliseconds(100);
  auto c = sftp::Client::start([&](std::shared_ptr<sftp::LinkReceiver>) -> jyr_core::Result<std::shared_ptr<sftp::Link>> {
    return std::make_shared<Silent>(closed);
  }, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().display(), "connection error: SFTP request timed out");
  EXPECT_TRUE(closed.load());
}

TEST(ScriptedSftp, ClientDefaults) {
  sftp::ClientOptions o;
  EXPECT_EQ(o.max_in_flight, 64u);
  EXPECT_EQ(o.default_chunk, 32u * 1024);
}

}  // namespace
