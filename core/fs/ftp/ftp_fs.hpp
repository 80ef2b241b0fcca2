#pragma once

// FTP and FTPS sites as a FileSystem (see core/fs/fs.hpp for the operations).
//
//   auto fs = ftp::connect(Protocol::Ftps, "ftp.example.com", 21, "anna", password,
//                          /*passive=*/true, std::nullopt, std::nullopt, 20s);
//   auto entries = (*fs)->list("/pub");
//
// One control connection per backend: every operation holds the backend's lock for its whole
// command sequence, data transfer included, so operations on one backend run one at a time.
// Folders are listed with MLSD where FEAT offers it, else with "LIST -a", so that names which
// begin with a dot are seen (a stat is a listing of the parent folder). Without MLST, the
// listing of a folder answers the stats of its names for timings().listing_fresh after it
// was fetched, kept up to date with this connection's own writes (see listing_cache.hpp): a
// folder job lists its folder once in that time, not three times a file. The size of a file
// this connection stored is asked once with SIZE (a listing where SIZE is not offered), so that
// a server that kept fewer bytes than it confirmed is seen.
// Paths go to the server as given; an argument holding CR, LF or NUL is refused before anything
// is sent. A transfer that is broken off is aborted on the server (ABOR, then the replies are
// drained up to a NOOP's); when that fails is_alive answers false.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/fs.hpp"
#include "core/fs/ftp/client.hpp"
#include "core/fs/listing_cache.hpp"
#include "core/records/profile.hpp"

namespace jyr_core::fs::ftp {

class FtpFs final : public FileSystem {
 public:
  // With `features.mlst`, stat asks the server for the facts of the one path (MLST) on the control
  // connection before it lists the parent folder on a data connection.
  FtpFs(std::unique_ptr<Client> client, std::string label, std::string home, Features features);
  ~FtpFs() override;

  std::string label() const override { return label_; }
  Result<std::string> home() override { return home_; }
  Result<std::vector<Entry>> list(std::string_view path) override;
  Result<std::optional<Entry>> stat(std::string_view path) override;
  Result<void> mkdir(std::string_view path) override;
  Result<void> remove_file(std::string_view path) override;
  Result<void> remove_dir(std::string_view path) override;
  Result<void> rename(std::string_view from, std::string_view to) override;
  Result<std::uint64_t> download(std::string_view path, std::uint64_t offset, ByteWriter& sink,
                                 const runtime::CancelToken& cancel) override;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) override;
  Result<std::uint64_t> upload(std::string_view path, std::uint64_t offset, ByteReader& source,
                               const runtime::CancelToken& cancel) override;
  bool writes_in_place() const override { return false; }
  // False once the control connection failed, the server closed it, or a broken-off transfer
  // could not be cleaned up.
  bool is_alive() const override;
  bool has_shell() const override { return false; }
  Result<void> chmod(std::string_view path, std::uint32_t mode) override;
  // MFMT where FEAT offers it, else MDTM with a time where FEAT offers MDTM (vsftpd sets the time
  // so); Protocol "this connection cannot set modification times" on a server with neither.
  Result<void> set_modified(std::string_view path, std::int64_t unix_seconds) override;
  Result<void> close() override;

  // What the connect settled on, for tests and diagnostics.
  bool uses_mlsd() const { return uses_mlsd_; }
  DataMode data_mode() const;
  // True when the last TLS data connection resumed the control connection's TLS session.
  bool last_data_reused() const;

 private:
  // The client, or Connection "the connection is closed" after close.
  Result<Client*> client();
  // One listing with MLSD or LIST. With `only`, just the lines that hold that name are parsed:
  // a line whose entry has the name holds it byte for byte, so the result is the same as the
  // full listing's entries of that name, without parsing every line of a large folder.
  // A reply that refused the listing command leaves its code in `refused`.
  Result<std::vector<Entry>> list_with(Client& c, std::string_view verb, std::string_view path,
                                       std::optional<std::string_view> only = std::nullopt,
                                       std::optional<int>* refused = nullptr);
  // A LIST that shows names beginning with a dot too: "LIST -a" (as vsftpd and proftpd take it;
  // a plain LIST leaves such names out), plain LIST on a server that refuses the option.
  Result<std::vector<Entry>> list_hidden_too(Client& c, std::string_view path, std::optional<std::string_view> only);
  // list, through list_with; the lock held.
  Result<std::vector<Entry>> list_folder(Client& c, std::string_view path, std::optional<std::string_view> only);
  // stat from the listing of the parent folder, kept or fetched now; the lock held.
  Result<std::optional<Entry>> stat_from_listing(Client& c, std::string_view path, std::string_view name);
  // The size SIZE states for a file; none when the server does not offer SIZE or gives no plain
  // 213 answer (a listing then decides); the lock held.
  Result<std::optional<std::uint64_t>> size_on_server(Client& c, std::string_view path);
  // stat with MLST. None when the server gives no answer that settles it (refused, denied, no
  // facts line): the parent folder's listing then decides.
  std::optional<Result<std::optional<Entry>>> stat_with_mlst(std::string_view path, std::string_view name);
  // A command on one path answered with a 2xx; `done` then tells the listings what changed.
  template <typename Done>
  Result<void> simple(std::string_view verb, std::string_view path, Done done);

  mutable std::mutex mu_;  // one command sequence at a time
  std::unique_ptr<Client> client_;
  bool closed_ = false;
  const std::string label_;
  const std::string home_;
  const bool uses_mlsd_;
  const Features features_;
  // False once the server refused MDTM with a time.
  bool mdtm_sets_ = true;
  // Whether the server takes "LIST -a": not known until the first listing.
  enum class ListAll { Unknown, Taken, Refused };
  ListAll list_all_ = ListAll::Unknown;
  fs::ListingCache listings_;
};

// Opens the control connection of an FTP, explicit FTPS or implicit FTPS site, logs in and
// answers the backend. The connect time-out covers reaching the server, its greeting and the
// TLS set-up; the later steps are bounded by the idle time-out of the connection. A cancel ends
// the connect at once (Cancelled).
Result<std::shared_ptr<FtpFs>> connect(Protocol protocol, std::string host, std::uint16_t port, std::string user,
                                       std::string password, bool passive, std::optional<ProxyConfig> proxy,
                                       std::optional<std::string> proxy_password,
                                       std::chrono::milliseconds connect_timeout,
                                       const runtime::CancelToken& cancel = runtime::CancelToken());

}  // namespace jyr_core::fs::ftp
