#include "core/net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/net/tcp.hpp"

namespace jyr_core::net {

using runtime::CancelToken;

namespace {

// The first reason in OpenSSL's error queue (the queue is emptied).
std::string ssl_error_text(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    if (!out.empty()) continue;
    if (const char* reason = ERR_reason_error_string(e)) {
      out = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      out = buf;
    }
  }
  return out.empty() ? std::string(fallback) : out;
}

// How much TLS reads from the socket at once: a whole copy chunk of records, so that one read
// of a bulk transfer takes in as many records as the socket holds, not one header and one body
// at a time.
constexpr std::size_t kReadAhead = 256 * 1024 + 2 * (16 * 1024 + 256);
// Records of one write are collected up to this size (a copy chunk and the overhead of its
// records) and sent together.
constexpr std::size_t kWriteBatch = 256 * 1024 + 32 * 1024;

// What the BIO under one SSL object reaches: the inner stream and the token of the call in
// progress; a failure of the inner stream is kept so that the caller gets it unchanged.
struct BioCtx {
  Stream* inner = nullptr;
  const CancelToken* token = nullptr;
  std::optional<CoreError> error;
  bool eof = false;
  // While set, records are collected in `out` instead of being sent one by one; the writer
  // sends them with flush_out.
  bool batch = false;
  std::vector<std::uint8_t> out;
  // While set, a read that would have to wait for the socket is refused (retry) instead.
  bool no_wait = false;
};

Result<void> flush_out(BioCtx& ctx) {
  if (ctx.out.empty()) return {};
  CancelToken none;
  auto r = ctx.inner->write_all(ctx.out, ctx.token ? *ctx.token : none);
  ctx.out.clear();
  return r;
}

int bio_write_ex(BIO* b, const char* data, size_t len, size_t* written) {
  auto* ctx = static_cast<BioCtx*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (ctx->batch) {
    if (ctx->out.size() + len > kWriteBatch) {
      if (auto f = flush_out(*ctx); !f) {
        if (!ctx->error) ctx->error = f.error();
        return 0;
      }
    }
    ctx->out.insert(ctx->out.end(), reinterpret_cast<const std::uint8_t*>(data),
                    reinterpret_cast<const std::uint8_t*>(data) + len);
    *written = len;
    return 1;
  }
  CancelToken none;
  auto r = ctx->inner->write_all({reinterpret_cast<const std::uint8_t*>(data), len}, ctx->token ? *ctx->token : none);
  if (!r) {
    if (!ctx->error) ctx->error = r.error();
    return 0;
  }
  *written = len;
  return 1;
}

// True when a read of the inner stream would not wait: its socket holds bytes (or its end).
bool readable_now(const Stream& inner) {
  const int fd = inner.native_handle();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

int bio_read_ex(BIO* b, char* data, size_t len, size_t* read) {
  auto* ctx = static_cast<BioCtx*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (ctx->no_wait && !readable_now(*ctx->inner)) {
    BIO_set_retry_read(b);
    return 0;
  }
  CancelToken none;
  auto n = ctx->inner->read_some({reinterpret_cast<std::uint8_t*>(data), len}, ctx->token ? *ctx->token : none);
  if (!n) {
    if (!ctx->error) ctx->error = n.error();
    return 0;
  }
  if (*n == 0) {
    ctx->eof = true;
    *read = 0;
    return 0;
  }
  *read = *n;
  return 1;
}

long bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* ctx = static_cast<BioCtx*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return ctx && ctx->eof ? 1 : 0;
    default: return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO*) { return 1; }

BIO_METHOD* stream_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "jyr stream");
    BIO_meth_set_write_ex(m, bio_write_ex);
    BIO_meth_set_read_ex(m, bio_read_ex);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

int new_session_cb(SSL* ssl, SSL_SESSION* session);

// The client context, made again when SSL_CERT_FILE or SSL_CERT_DIR changed, so that the roots
// are always the ones the environment names now.
struct ContextCache {
  std::mutex mu;
  std::string key;
  SSL_CTX* ctx = nullptr;
};

ContextCache& context_cache() {
  static ContextCache c;
  return c;
}

std::string roots_key() {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  return fmt::format("{}\n{}", file ? file : "", dir ? dir : "");
}

// A new SSL object of the current client context.
Result<SSL*> new_ssl() {
  auto& cache = context_cache();
  std::lock_guard g(cache.mu);
  auto key = roots_key();
  if (!cache.ctx || cache.key != key) {
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return fail(CoreError::tls(ssl_error_text("cannot create the TLS context")));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      auto text = ssl_error_text("cannot load the trusted roots");
      SSL_CTX_free(ctx);
      return fail(CoreError::tls(text));
    }
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, new_session_cb);
    if (cache.ctx) SSL_CTX_free(cache.ctx);  // SSL objects made from it keep their own reference
    cache.ctx = ctx;
    cache.key = std::move(key);
  }
  SSL* ssl = SSL_new(cache.ctx);
  if (!ssl) return fail(CoreError::tls(ssl_error_text("cannot create the TLS connection")));
  return ssl;
}

}  // namespace

struct TlsStream::Impl {
  SSL* ssl = nullptr;
  BioCtx bio;
  bool allow_unclean_end = false;
  bool close_sent = false;
  // The end or failure that a read met after it already had bytes to answer: the next read
  // answers it.
  std::optional<Result<std::size_t>> pending_end;
  mutable std::mutex session_mu;
  std::shared_ptr<const TlsSession> latest;

  ~Impl() {
    if (ssl) SSL_free(ssl);
  }

  // Prepares the BIO context for one call.
  void begin(const CancelToken& token) {
    ERR_clear_error();
    bio.token = &token;
    bio.error.reset();
  }
};

namespace {

int new_session_cb(SSL* ssl, SSL_SESSION* session) {
  auto* impl = static_cast<TlsStream::Impl*>(SSL_get_app_data(ssl));
  if (!impl) return 0;
  auto s = std::make_shared<const TlsSession>(session);  // takes the reference the callback hands over
  std::lock_guard g(impl->session_mu);
  impl->latest = std::move(s);
  return 1;
}

}  // namespace

TlsSession::TlsSession(SSL_SESSION* owned) : session_(owned) {}
TlsSession::~TlsSession() {
  if (session_) SSL_SESSION_free(session_);
}

TlsStream::TlsStream(std::unique_ptr<Stream> inner, std::unique_ptr<Impl> impl)
    : inner_(std::move(inner)), impl_(std::move(impl)) {}

TlsStream::~TlsStream() = default;

Result<std::unique_ptr<TlsStream>> tls_connect(std::unique_ptr<Stream> inner, const TlsOptions& options,
                                               const CancelToken& token) {
  if (!inner) return fail(CoreError::tls("no connection to run TLS over"));
  auto name = std::string(strip_brackets(options.server_name));
  if (name.empty()) return fail(CoreError::tls("no server name to check the certificate against"));
  if (token.is_cancelled()) return fail(CoreError::cancelled());

  auto ssl = new_ssl();
  if (!ssl) return fail(ssl.error());
  auto impl = std::make_unique<TlsStream::Impl>();
  impl->ssl = *ssl;
  impl->allow_unclean_end = options.allow_unclean_end;
  // Without this, OpenSSL treats the unclean end as fatal and no longer offers the session.
  if (options.allow_unclean_end) SSL_set_options(impl->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_read_ahead(impl->ssl, 1);
  SSL_set_default_read_buffer_len(impl->ssl, kReadAhead);
  impl->bio.inner = inner.get();
  SSL_set_app_data(impl->ssl, impl.get());

  BIO* bio = BIO_new(stream_bio_method());
  if (!bio) return fail(CoreError::tls(ssl_error_text("cannot create the TLS connection")));
  BIO_set_data(bio, &impl->bio);
  SSL_set_bio(impl->ssl, bio, bio);

  X509_VERIFY_PARAM* param = SSL_get0_param(impl->ssl);
  if (is_ip_literal(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) != 1) {
      return fail(CoreError::tls(fmt::format("cannot check the address {}", name)));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(impl->ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(impl->ssl, name.c_str()) != 1) {
      return fail(CoreError::tls(fmt::format("cannot check the name {}", name)));
    }
  }
  if (options.resume && SSL_set_session(impl->ssl, options.resume->get()) != 1) {
    ERR_clear_error();  // a session that cannot be offered only costs a full handshake
  }

  impl->begin(token);
  int rc = SSL_connect(impl->ssl);
  impl->bio.token = nullptr;
  if (rc != 1) {
    if (impl->bio.error) return fail(*impl->bio.error);
    long verify = SSL_get_verify_result(impl->ssl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return fail(CoreError::tls(fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify))));
    }
    if (impl->bio.eof) {
      ERR_clear_error();
      return fail(CoreError::tls("the server closed the connection during the handshake"));
    }
    return fail(CoreError::tls(ssl_error_text("handshake failed")));
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(inner), std::move(impl)));
}

// What a failed SSL_read_ex means for the caller: the end of the stream (0) or an error.
Result<std::size_t> TlsStream::read_failure(int rc) {
  int err = SSL_get_error(impl_->ssl, rc);
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return std::size_t{0};
  }
  if (impl_->bio.error) {
    ERR_clear_error();
    return fail(*impl_->bio.error);
  }
  if (impl_->bio.eof) {
    ERR_clear_error();
    if (impl_->allow_unclean_end) return std::size_t{0};
    return fail(CoreError::io(IoKind::UnexpectedEof, "the peer ended the TLS connection without a close alert"));
  }
  return fail(CoreError::tls(ssl_error_text("read failed")));
}

Result<std::size_t> TlsStream::read_some(std::span<std::uint8_t> buf, const CancelToken& token) {
  if (buf.empty()) return std::size_t{0};
  if (impl_->pending_end) return *impl_->pending_end;
  impl_->begin(token);
  std::size_t n = 0;
  int rc = SSL_read_ex(impl_->ssl, buf.data(), buf.size(), &n);
  if (rc != 1) {
    impl_->bio.token = nullptr;
    return read_failure(rc);
  }
  // Whatever else has already arrived fills the rest of the buffer, record after record,
  // without waiting for more: a bulk transfer moves whole chunks, a conversation is answered
  // as soon as its first record is in.
  while (n < buf.size() && SSL_has_pending(impl_->ssl) == 1) {
    impl_->bio.no_wait = true;
    std::size_t more = 0;
    rc = SSL_read_ex(impl_->ssl, buf.data() + n, buf.size() - n, &more);
    impl_->bio.no_wait = false;
    if (rc == 1) {
      n += more;
      continue;
    }
    if (SSL_get_error(impl_->ssl, rc) == SSL_ERROR_WANT_READ && !impl_->bio.error && !impl_->bio.eof) {
      ERR_clear_error();
      break;
    }
    // The end (or a failure) right behind the data: the data now, the end with the next read.
    impl_->pending_end = read_failure(rc);
    break;
  }
  impl_->bio.token = nullptr;
  return n;
}

Result<void> TlsStream::write_all(std::span<const std::uint8_t> data, const CancelToken& token) {
  // The records of one call leave in a few large socket writes rather than one write each.
  std::size_t done = 0;
  impl_->bio.batch = true;
  while (done < data.size()) {
    impl_->begin(token);
    std::size_t n = 0;
    int rc = SSL_write_ex(impl_->ssl, data.data() + done, data.size() - done, &n);
    if (rc != 1) {
      impl_->bio.batch = false;
      impl_->bio.out.clear();
      impl_->bio.token = nullptr;
      if (impl_->bio.error) {
        ERR_clear_error();
        return fail(*impl_->bio.error);
      }
      return fail(CoreError::tls(ssl_error_text("write failed")));
    }
    done += n;
  }
  impl_->bio.batch = false;
  auto flushed = flush_out(impl_->bio);
  impl_->bio.token = nullptr;
  if (!flushed) return fail(flushed.error());
  return {};
}

Result<void> TlsStream::close_notify(const CancelToken& token) {
  if (impl_->close_sent) return {};
  impl_->close_sent = true;
  impl_->begin(token);
  int rc = SSL_shutdown(impl_->ssl);
  impl_->bio.token = nullptr;
  if (rc >= 0) {
    ERR_clear_error();
    return {};
  }
  if (impl_->bio.error) {
    ERR_clear_error();
    return fail(*impl_->bio.error);
  }
  return fail(CoreError::tls(ssl_error_text("cannot send the close alert")));
}

void TlsStream::shutdown() {
  if (!impl_->close_sent) {
    inner_->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    CancelToken none;
    (void)close_notify(none);
  }
  inner_->shutdown();
}

void TlsStream::set_timeout(std::optional<std::chrono::milliseconds> timeout) { inner_->set_timeout(timeout); }

void TlsStream::set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  inner_->set_deadline(deadline);
}

int TlsStream::native_handle() const { return inner_->native_handle(); }

std::string TlsStream::peer_address() const { return inner_->peer_address(); }

std::shared_ptr<const TlsSession> TlsStream::session() const {
  {
    std::lock_guard g(impl_->session_mu);
    if (impl_->latest) return impl_->latest;
  }
  SSL_SESSION* s = SSL_get1_session(impl_->ssl);
  if (!s) return nullptr;
  return std::make_shared<const TlsSession>(s);
}

bool TlsStream::session_reused() const { return SSL_session_reused(impl_->ssl) == 1; }

std::string TlsStream::protocol_version() const { return SSL_get_version(impl_->ssl); }

Result<void> use_system_roots(void* ssl_ctx) {
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) != 1) {
    return fail(CoreError::tls(ssl_error_text("cannot load the trusted roots")));
  }
  return {};
}

}  // namespace jyr_core::net
