// ftp::connect: one step a function, in the order they run.
#include <fmt/format.h>

#include "core/fs/byte_names.hpp"
#include "core/fs/copy.hpp"
#include "core/fs/ftp/ftp_fs.hpp"
#include "core/log/log.hpp"
#include "core/net/tcp.hpp"
#include "core/proxy.hpp"
#include "core/runtime/timings.hpp"

namespace jyr_core::fs::ftp {

namespace {

constexpr const char* kTarget = "jyr_core::fs::ftp";

std::string upper_name(Protocol protocol) {
  std::string name(protocol_text(protocol));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

struct Route {
  std::string host;
  std::uint16_t port = 0;
  std::optional<proxy::ProxyParams> proxy;
};

// Step 3: the TCP stream of the control connection, direct or through the proxy.
Result<std::unique_ptr<net::TcpStream>> open_tcp(const Route& route, std::chrono::milliseconds timeout,
                                                 const runtime::CancelToken& token) {
  if (route.proxy) return proxy::connect_via_proxy(*route.proxy, route.host, route.port, timeout, token);
  return net::tcp_connect(route.host, route.port, timeout, token);
}

// Step 3: the connection up to the greeting, with TLS at once for implicit FTPS and after
// AUTH TLS, PBSZ 0 and PROT P for explicit FTPS.
ClientResult<std::unique_ptr<Client>> open_control(Protocol protocol, const Route& route, ClientSettings settings,
                                                   std::chrono::steady_clock::time_point deadline,
                                                   const runtime::CancelToken& token) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto tcp = open_tcp(route, std::max(left, std::chrono::milliseconds(1)), token);
  if (!tcp) {
    // The proxy's own failures pass unchanged; map_error keeps a Connection text as it is.
    return client_fail(ClientError::from_core(tcp.error()));
  }
  net::TcpStream* raw = tcp->get();
  // A cancel ends a wait for the server here at once (the greeting, the TLS set-up).
  runtime::CancelRegistration stop = token.on_cancel([raw] { raw->shutdown(); });
  auto client = std::make_unique<Client>(std::move(*tcp), raw, std::move(settings));
  client->set_deadline(deadline);
  const std::string tls_name(net::strip_brackets(route.host));
  if (protocol == Protocol::FtpsImplicit) {
    if (auto t = client->start_tls(tls_name); !t) return client_fail(t.error());
  }
  auto greeting = client->read_reply();
  if (!greeting) return client_fail(greeting.error());
  if (greeting->code != 220) return client_fail(ClientError::from_reply(*greeting));
  if (protocol == Protocol::Ftps) {
    // A server that refuses AUTH TLS cannot be reached over FTPS at all: a TLS fault, not one
    // that a retry mends.
    auto auth = client->command("AUTH TLS");
    if (!auth) return client_fail(auth.error());
    if (auth->code != 234) {
      ClientError refused = ClientError::from_reply(*auth);  // its text decoded and masked
      refused.kind = ClientError::Kind::Tls;
      refused.text = fmt::format("the server refused AUTH TLS: {} {}", refused.code, refused.text);
      return client_fail(std::move(refused));
    }
    if (auto t = client->start_tls(tls_name); !t) return client_fail(t.error());
    if (auto r = client->expect("PBSZ 0", 200); !r) return client_fail(r.error());
    if (auto r = client->expect("PROT P", 200); !r) return client_fail(r.error());
  } else if (protocol == Protocol::FtpsImplicit) {
    // Many implicit-TLS servers (vsftpd among them) still start with clear data connections
    // and refuse TLS on them until PROT P. A server that protects data anyway may refuse the
    // two commands; only a broken connection ends the attempt.
    for (const char* line : {"PBSZ 0", "PROT P"}) {
      auto r = client->command(line);
      if (!r) return client_fail(r.error());
    }
  }
  return client;
}

// Step 7: USER, and PASS when the server asks for it.
ClientResult<void> log_in(Client& c, const std::string& user_line, const std::string& pass_line) {
  auto r = c.command(user_line);
  if (!r) return client_fail(r.error());
  if (r->code == 230) return {};
  if (r->code != 331) return client_fail(ClientError::from_reply(*r));
  auto p = c.expect(pass_line, 230);
  if (!p) return client_fail(p.error());
  return {};
}

// Step 9: whether the server lists with MLSD, tells the facts of one path with MLST, and can set
// modification times. A failing FEAT
// only means no.
Features ask_features(Client& c) {
  auto r = c.command("FEAT");
  if (!r || r->code != 211) return {};
  return features_of(*r);
}

// Step 10: a LIST of "/" in extended passive mode; any failure switches to PASV. The waits of its
// data connection end by the connect's deadline.
void probe_passive(Client& c) {
  runtime::CancelToken never;
  auto data = c.open_data("LIST /", never);
  bool ok = false;
  if (data) {
    BytesWriter sink;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
      auto n = data->stream().read_some(buf, never);
      if (!n) break;
      if (*n == 0) {
        ok = true;
        break;
      }
    }
    if (ok) {
      ok = static_cast<bool>(c.finish_data(std::move(*data)));
    } else {
      c.abort_transfer(std::move(*data));
    }
  }
  if (!ok) {
    JYR_DEBUG(kTarget, "FTP: extended passive mode failed the probe; using PASV");
    c.settings().mode = DataMode::Passive;
  }
}

// Step 11: the start folder, "/" when PWD does not say.
std::string ask_home(Client& c) {
  auto r = c.command("PWD");
  if (!r || r->code != 257) return "/";
  return text_from_bytes(parse_pwd(r->text()).value_or("/"));
}

}  // namespace

Result<std::shared_ptr<FtpFs>> connect(Protocol protocol, std::string host, std::uint16_t port, std::string user,
                                       std::string password, bool passive, std::optional<ProxyConfig> proxy,
                                       std::optional<std::string> proxy_password,
                                       std::chrono::milliseconds connect_timeout, const runtime::CancelToken& cancel) {
  if (!is_ftp_family(protocol)) return fail(CoreError::invalid("not an FTP protocol"));
  const std::string name = upper_name(protocol);
  // Step 1.
  const std::string address = fmt::format("{}:{}", host, port);
  JYR_INFO(kTarget, "{}: connecting to {}", name, address);
  if (protocol == Protocol::Ftp) {
    JYR_WARN(kTarget, "FTP: connection is not encrypted; credentials and data are sent in cleartext");
  }
  if (protocol == Protocol::FtpsImplicit && proxy) {
    return fail(CoreError::invalid("implicit FTPS cannot go through a proxy; use explicit FTPS"));
  }
  // Step 6, early: the login lines are checked before anything is sent.
  const std::string login = user.empty() ? std::string("anonymous") : user;
  auto user_line = command_line("USER", login);
  if (!user_line) return fail(user_line.error());
  auto pass_line = command_line("PASS", password);
  if (!pass_line) return fail(pass_line.error());

  Route route{host, port, std::nullopt};
  if (proxy) {
    route.proxy = proxy::ProxyParams{proxy->host, proxy->port, proxy->kind, proxy->username, proxy_password};
  }
  // Steps 4 and 5.
  ClientSettings settings;
  settings.mode = (passive || proxy) ? DataMode::ExtendedPassive : DataMode::Active;
  settings.address_workaround = true;
  if (route.proxy) {
    // Through a proxy the control connection's peer is the proxy, so the data connections name
    // the server as the profile does, with the port of the data-mode reply.
    auto params = *route.proxy;
    settings.data_host = host;
    settings.opener = [params](const std::string& data_host, std::uint16_t data_port,
                               const runtime::CancelToken& token) -> Result<std::unique_ptr<net::Stream>> {
      auto s = proxy::connect_via_proxy(params, data_host, data_port, runtime::timings().ftp_idle_timeout, token);
      if (!s) return fail(CoreError::io(IoKind::Other, s.error().display()));
      return std::unique_ptr<net::Stream>(std::move(*s));
    };
  }
  if (protocol != Protocol::Ftp) {
    settings.data_tls = true;
    settings.tls_name = std::string(net::strip_brackets(host));
  }

  // Steps 2 and 3, under the connect deadline.
  const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
  auto opened = open_control(protocol, route, std::move(settings), deadline, cancel);
  if (!opened) {
    const auto& err = opened.error();
    if (cancel.is_cancelled()) return fail(CoreError::cancelled());
    bool timed_out = err.kind == ClientError::Kind::Io &&
                     (err.io_kind == IoKind::TimedOut || std::chrono::steady_clock::now() >= deadline);
    if (timed_out) {
      return fail(CoreError::connection(fmt::format("timed out connecting to {}", address)));
    }
    return fail(map_error(err));
  }
  Client& c = **opened;

  // Steps 7 to 11, under the same deadline: a server that stops answering, or whose data
  // connection stays silent, ends the attempt by the connect time-out; a cancel ends them too.
  runtime::CancelRegistration stop = cancel.on_cancel([&c] { c.shutdown(); });
  auto past_deadline = [&] { return std::chrono::steady_clock::now() >= deadline; };
  auto step_failed = [&](const ClientError& err) {
    if (cancel.is_cancelled()) return CoreError::cancelled();
    if (past_deadline()) return CoreError::connection(fmt::format("timed out connecting to {}", address));
    return map_error(err);
  };
  if (auto r = log_in(c, *user_line, *pass_line); !r) return fail(step_failed(r.error()));
  if (auto r = c.expect("TYPE I", 200); !r) return fail(step_failed(r.error()));
  const Features features = ask_features(c);
  if (passive) probe_passive(c);
  std::string home = ask_home(c);
  stop.reset();
  if (cancel.is_cancelled()) return fail(CoreError::cancelled());
  if (past_deadline() || !c.alive()) return fail(CoreError::connection(fmt::format("timed out connecting to {}", address)));
  c.set_deadline(std::nullopt);

  // Steps 12 and 13.
  JYR_INFO(kTarget, "{}: logged in as {}, home {}", name, login, home);
  std::string label = fmt::format("{}://{}@{}:{}", protocol_text(protocol), login, host, port);
  return std::make_shared<FtpFs>(std::move(*opened), std::move(label), std::move(home), features);
}

}  // namespace jyr_core::fs::ftp
