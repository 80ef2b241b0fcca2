#pragma once

// Our SFTP version 3 client over one byte stream: the "sftp" subsystem channel as a link (the
// SSH connection's I/O thread hands it the replies), or descriptors (the pipes of a local
// sftp-server), which a reader thread of its own reads. Requests from any number of threads are
// multiplexed by request id; every request has its own timer.
//
//   auto c = Client::start(fd, fd, {});
//   auto home = (*c)->realpath(".");
//   auto h = (*c)->open("/tmp/x", wire::kOpenRead, {});
//   FileReader in(**c, *h, 0, cancel);   // a ByteReader with up to 64 reads in flight
//
// Server status messages are kept as the server sent them (the language tag is dropped).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs/byte_io.hpp"
#include "core/fs/sftp/link.hpp"
#include "core/fs/sftp/wire.hpp"
#include "core/runtime/cancel.hpp"

namespace jyr_core::fs::sftp {

struct ClientOptions {
  // How long one request may wait for its reply.
  std::chrono::milliseconds request_timeout{30'000};
  // Reads or writes of one file in flight at once.
  std::size_t max_in_flight = 64;
  // The data size of one read or write when the server announces no limits.
  std::uint32_t default_chunk = 32 * 1024;
};

// The server's limits@openssh.com answer; 0 means no limit given.
struct Limits {
  std::uint64_t max_packet_length = 0;
  std::uint64_t max_read_length = 0;
  std::uint64_t max_write_length = 0;
  std::uint64_t max_open_handles = 0;
};

namespace detail {
struct ClientState;
struct Pending;
}  // namespace detail

class Client {
 public:
  // Runs the version exchange over the descriptors (taken over; they may be the same) and, when
  // the server offers limits@openssh.com, asks for its limits. Errors are Connection or Protocol.
  static Result<std::shared_ptr<Client>> start(int read_fd, int write_fd, ClientOptions options = {});
  // The same over a link that `open` makes for the client's receiver (SshConnection's
  // open_subsystem_link); the link is closed again when the start fails.
  using LinkOpener = std::function<Result<std::shared_ptr<Link>>(std::shared_ptr<LinkReceiver>)>;
  static Result<std::shared_ptr<Client>> start(const LinkOpener& open, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A request in flight: its reply comes from wait().
  using Ticket = std::shared_ptr<detail::Pending>;
  // Sends a finished packet built with `id` from next_id().
  Result<Ticket> send(std::uint32_t id, wire::Packet& packet);
  // The reply of a request, within its time-out; Cancelled when `cancel` fires first (the
  // request is dropped and a late reply ignored).
  Result<wire::Reply> wait(const Ticket& ticket, const runtime::CancelToken* cancel = nullptr);
  std::uint32_t next_id();

  // The operations. Status replies other than OK come back through map_sftp_status.
  Result<std::string> realpath(std::string_view path);
  Result<std::vector<wire::NameEntry>> list_dir(std::string_view path);
  Result<wire::Attrs> lstat(std::string_view path);
  Result<void> mkdir(std::string_view path);
  Result<void> remove(std::string_view path);
  Result<void> rmdir(std::string_view path);
  // posix-rename@openssh.com where the server offers it (an existing target is replaced), else
  // the version 3 RENAME.
  Result<void> rename(std::string_view from, std::string_view to);
  Result<void> setstat(std::string_view path, const wire::Attrs& attrs);
  Result<std::string> open(std::string_view path, std::uint32_t flags);
  Result<void> close_handle(const std::string& handle);
  // Sends CLOSE for a handle without waiting for the answer.
  void close_handle_nowait(const std::string& handle);

  // Status replies: OK or the mapped error.
  static Result<void> expect_ok(const Result<wire::Reply>& reply);

  bool has_extension(std::string_view name) const;
  const Limits& limits() const { return limits_; }
  // The data size of one read request and of one write request.
  std::uint32_t read_chunk() const;
  std::uint32_t write_chunk() const;
  const ClientOptions& options() const { return options_; }
  // False once the stream has ended or failed.
  bool is_open() const;
  // Ends the stream: waiting requests fail, the link is closed or the reader thread ends.
  // Idempotent.
  void shutdown();

 private:
  friend class FileReader;
  friend class FileWriter;
  Client(std::shared_ptr<detail::ClientState> st, ClientOptions options);
  // The rest of a start once the server's version packet is in and replies are read: the
  // version and extensions, then the limits.
  Result<void> begin(std::span<const std::uint8_t> version);
  // Forgets a request whose answer nobody waits for any more.
  void drop(const Ticket& ticket);
  Result<wire::Reply> call(std::uint32_t id, wire::Packet& packet);

  std::shared_ptr<detail::ClientState> st_;
  ClientOptions options_;
  std::vector<std::pair<std::string, std::string>> extensions_;
  Limits limits_;
};

// The bytes of an open remote file from `offset` to its end, or to `end` (exclusive) when given,
// with reads pipelined: the number in flight starts small and doubles with every full reply, up
// to the client's maximum. With an end nothing past it is asked for, and the reads it needs are
// sent at once (up to the maximum). Failures are CoreError Io (the stream's error), a cancel is
// Cancelled.
class FileReader final : public ByteReader {
 public:
  FileReader(Client& client, std::string handle, std::uint64_t offset, const runtime::CancelToken& cancel,
             std::optional<std::uint64_t> end = std::nullopt);
  ~FileReader() override;
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  // The file's size as last seen, told before the first read: the reads are cut to end there,
  // and they and one more that should meet the end go out at once (up to the maximum), so a
  // small file costs one round trip. Past that size nothing more is asked for until that last
  // read shows that the file grew; it is then read on to its end as without the hint.
  void expect_size(std::uint64_t size);

 private:
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    Client::Ticket ticket;
  };
  void fill();
  void discard_in_flight();

  Client& client_;
  std::string handle_;
  std::uint64_t next_offset_;
  const runtime::CancelToken& cancel_;
  std::deque<InFlight> in_flight_;
  std::size_t window_ = 4;
  bool eof_ = false;
  std::optional<std::uint64_t> end_;
  std::optional<std::uint64_t> expected_;
  std::vector<std::uint8_t> current_;
  std::size_t current_pos_ = 0;
};

// Writes into an open remote file from `offset` on, with up to the client's maximum of write
// requests in flight. finish() waits for every answer and closes the handle; a write the server
// refuses fails the next call or finish(). Without finish() the handle is closed unanswered.
class FileWriter final : public ByteWriter {
 public:
  FileWriter(Client& client, std::string handle, std::uint64_t offset, const runtime::CancelToken& cancel);
  ~FileWriter() override;
  Result<void> write_all(std::span<const std::uint8_t> data) override;
  // Every write answered, then CLOSE answered; errors are CoreError Io.
  Result<void> finish();

 private:
  Result<void> collect_one();

  Client& client_;
  std::string handle_;
  std::uint64_t offset_;
  const runtime::CancelToken& cancel_;
  std::deque<Client::Ticket> in_flight_;
  bool closed_ = false;
};

// A CoreError of the SFTP layer as the I/O error of a file stream (kinds that keep the retry rule).
CoreError as_stream_error(const CoreError& err);

}  // namespace jyr_core::fs::sftp
