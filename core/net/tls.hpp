#pragma once

// TLS (OpenSSL) over any connected Stream, as a Stream itself.
//
//   auto tcp = net::tcp_connect(host, port, timeout, token);
//   net::TlsOptions opts;
//   opts.server_name = host;                       // checked against the certificate
//   auto tls = net::tls_connect(std::move(*tcp), opts, token);
//   ...
//   // FTPS data connection resuming the control connection's session:
//   net::TlsOptions data_opts{.server_name = host, .resume = (*control_tls)->session()};
//   auto data = net::tls_connect(std::move(*data_tcp), data_opts, token);
//   (*data)->session_reused();                     // true when the server accepted it
//   (*data)->close_notify(token);                  // end a data transfer politely
//
// Verification is always on: the chain must lead to a root of the system's store, found the
// standard OpenSSL way (SSL_CTX_set_default_verify_paths), so SSL_CERT_FILE and SSL_CERT_DIR
// work as for every OpenSSL program; tests point SSL_CERT_FILE at their test CA (the "ca" peer
// of scripts/peers.d writes CA_FILE into ca.env). The name check covers DNS names and IP
// literals (the certificate's IP address entries); SNI is sent for DNS names only. TLS 1.2 is
// the oldest version offered.
//
// A read answers every record that has already arrived, up to the size of the buffer, without
// waiting for more; a write sends the records of one call in a few large socket writes. So a
// bulk transfer moves whole copy chunks, and a conversation still gets each reply at once.
//
// Failures: CoreError::tls("certificate verify failed: {reason}") for a refused certificate or
// name, CoreError::tls("{OpenSSL's reason}") for other TLS failures, and the inner stream's own
// errors unchanged (Cancelled, Io TimedOut, Io ConnectionReset, ...). A peer that ends the TCP
// connection without a TLS close alert gives an Io error of kind UnexpectedEof, unless
// `allow_unclean_end` is set, when it reads as a clean end (0).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/stream.hpp"

typedef struct ssl_session_st SSL_SESSION;

namespace jyr_core::net {

// A TLS session that a later connection to the same server may resume. Shared and immutable.
class TlsSession {
 public:
  explicit TlsSession(SSL_SESSION* owned);  // takes one reference
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;
  SSL_SESSION* get() const { return session_; }

 private:
  SSL_SESSION* session_;
};

struct TlsOptions {
  // The name the certificate must carry: a DNS name or an IP literal (brackets allowed). Required.
  std::string server_name;
  // A session of an earlier connection to offer for resumption.
  std::shared_ptr<const TlsSession> resume;
  // Read the end of the TCP stream without a close alert as a clean end.
  bool allow_unclean_end = false;
};

class TlsStream final : public Stream {
 public:
  ~TlsStream() override;

  Result<std::size_t> read_some(std::span<std::uint8_t> buf, const runtime::CancelToken& token) override;
  Result<void> write_all(std::span<const std::uint8_t> data, const runtime::CancelToken& token) override;
  // Sends the close alert when that can be done within a second, then shuts the inner stream down.
  void shutdown() override;
  void set_timeout(std::optional<std::chrono::milliseconds> timeout) override;
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  int native_handle() const override;
  std::string peer_address() const override;

  // Sends the close alert (once); the stream can still read what the peer sends after it.
  Result<void> close_notify(const runtime::CancelToken& token);
  // The newest resumable session of this connection (under TLS 1.3 it arrives after the
  // handshake, with the first data read); none before the handshake has finished.
  std::shared_ptr<const TlsSession> session() const;
  // True when the handshake resumed the offered session.
  bool session_reused() const;
  // "TLSv1.3", "TLSv1.2".
  std::string protocol_version() const;
  // The stream under TLS.
  Stream& inner() { return *inner_; }

  struct Impl;

 private:
  friend Result<std::unique_ptr<TlsStream>> tls_connect(std::unique_ptr<Stream>, const TlsOptions&,
                                                        const runtime::CancelToken&);
  TlsStream(std::unique_ptr<Stream> inner, std::unique_ptr<Impl> impl);
  Result<std::size_t> read_failure(int rc);
  std::unique_ptr<Stream> inner_;
  std::unique_ptr<Impl> impl_;
};

// Runs the client handshake over `inner` (the inner stream's time-out and deadline bound it).
Result<std::unique_ptr<TlsStream>> tls_connect(std::unique_ptr<Stream> inner, const TlsOptions& options,
                                               const runtime::CancelToken& token);

// Loads the system's trusted roots into an OpenSSL SSL_CTX* (given as void* so that callers need
// no OpenSSL header), the same way tls_connect does: for libcurl's CURLOPT_SSL_CTX_FUNCTION.
Result<void> use_system_roots(void* ssl_ctx);

}  // namespace jyr_core::net
