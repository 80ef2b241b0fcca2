#pragma once

// The SFTP backend of the FileSystem interface: our SFTP client over the "sftp" subsystem
// channel of a logged-in SSH connection (session.hpp opens it).
//
//   auto fs = sftp::connect(params);          // Result<std::shared_ptr<SftpFs>>
//   auto entries = (*fs)->list("/srv/www");

#include <memory>
#include <string>

#include "core/fs/fs.hpp"
#include "core/fs/sftp/client.hpp"
#include "core/fs/sftp/connection.hpp"
#include "core/fs/sftp/session.hpp"

namespace jyr_core::fs::sftp {

class SftpFs final : public FileSystem {
 public:
  SftpFs(std::shared_ptr<SshConnection> ssh, std::shared_ptr<Client> client, std::string label);
  ~SftpFs() override;

  std::string label() const override { return label_; }
  Result<std::string> home() override;
  Result<std::vector<Entry>> list(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<void> mkdir(std::string_view path) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> remove_dir(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::uint64_t> download_expecting(std::string_view path, std::uint64_t offset, std::uint64_t expected_size,
                                          ByteWriter& sink, const runtime::CancelToken& cancel) override;
  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                 const runtime::CancelToken& cancel) override;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                               const runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return false; }
  bool is_alive() const override;
  bool has_shell() const override { return ssh_ != nullptr; }
  Result<CommandOutput> run(std::string_view command) override;
  Result<TerminalHandle> open_terminal(std::uint32_t cols, std::uint32_t rows) override;
  Result<void> chmod(std::string_view path, std::uint32_t mode) override;
  // SETSTAT with both times set to it (SFTP v3 sets them together); a time outside the
  // protocol's 32-bit range is refused.
  Result<void> set_modified(std::string_view path, std::int64_t unix_seconds) override;
  Result<void> chown(std::string_view path, std::optional<std::uint32_t> uid,
                     std::optional<std::uint32_t> gid) override;
  Result<void> close() override;

  Client& client() { return *client_; }

 private:
  // download, with the file's size as last seen when it is known.
  Result<std::uint64_t> read_into(std::string_view path, std::uint64_t offset,
                                  std::optional<std::uint64_t> expected_size, ByteWriter& sink,
                                  const runtime::CancelToken& cancel);

  std::shared_ptr<SshConnection> ssh_;  // null for a client over a local sftp-server
  std::shared_ptr<Client> client_;
  std::string label_;
};

// An Entry from a listed name and its attributes.
Entry entry_from_attrs(std::string name, std::string path, const wire::Attrs& attrs);

// True when a name from a listing can become a path: not empty, ".", "..", and without "/",
// NUL, CR or LF.
bool is_safe_name(std::string_view name);

// The parameters of one SFTP connection, as the connector builds them.
struct ConnectParams {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  SshLogin login;
  SshRoute route;
  // The connect time-out of the network steps; a login question's wait does not count (session.hpp).
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(20);
  runtime::CancelToken cancel;         // ends the connect at once: Cancelled
  std::shared_ptr<Prompter> prompter;  // null for background work: nobody is asked
  std::shared_ptr<KnownHostsLookup> known;
  ClientOptions client_options;
};

// Opens the routed, logged-in session, the "sftp" subsystem and the SFTP client.
Result<std::shared_ptr<SftpFs>> connect(ConnectParams params);

// An SftpFs over an SFTP stream of our own (a local sftp-server's pipes): no SSH, no shell.
Result<std::shared_ptr<SftpFs>> over_stream(int read_fd, int write_fd, std::string label, ClientOptions options = {});

}  // namespace jyr_core::fs::sftp
