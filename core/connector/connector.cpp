#include "core/connector/connector.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/connector/backends.hpp"
#include "core/store/profiles.hpp"
#include "core/store/settings.hpp"

namespace jyr_core::connector {

using runtime::CancelToken;

namespace {

// Guards overrides(). Both are function-local statics, built on first use, so even another
// static's initialiser cannot reach them before they are constructed.
std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}

BackendOverrides& overrides() {
  static BackendOverrides o;
  return o;
}

// The backend's connect operation, or the stand-in a test installed for it.
template <class Params, class Member, class Real>
Result<std::shared_ptr<fs::FileSystem>> open_backend(const Params& params, const CancelToken& token, Member member,
                                                     Real real) {
  std::function<Result<std::shared_ptr<fs::FileSystem>>(const Params&, const CancelToken&)> stand_in;
  {
    std::lock_guard g(overrides_mutex());
    stand_in = overrides().*member;
  }
  if (stand_in) return stand_in(params, token);
  return real(params, token);
}

// KeyFile counts because its secret is the key's passphrase; Agent and Anonymous use nothing
// stored, so the lookup is skipped for them.
bool needs_profile_secret(const AuthMode& auth) {
  return std::holds_alternative<auth_mode::Password>(auth) || std::holds_alternative<auth_mode::KeyFile>(auth) ||
         std::holds_alternative<auth_mode::Ask>(auth);
}

Result<std::shared_ptr<fs::FileSystem>> connect_sftp_profile(const ConnectorContext& ctx, const Profile& profile,
                                                             std::optional<std::string> secret,
                                                             std::chrono::milliseconds timeout,
                                                             const CancelToken& token) {
  // The login is settled before the route, so a missing password is reported without any jump or
  // proxy secret being looked up.
  auto login = ssh_auth(profile.auth, std::move(secret), profile.name);
  if (!login) return fail(login.error());

  SftpParams params;
  params.host = profile.host;
  params.port = profile.port;
  params.username = profile.username;
  params.login = std::move(*login);
  params.connect_timeout = timeout;
  params.prompter = ctx.prompter;

  if (!profile.jump) {
    auto proxy = proxy_params(*ctx.secrets, profile);
    if (!proxy) return fail(proxy.error());
    if (*proxy) {
      params.route = ssh_route::Proxy{std::move(**proxy)};
    } else {
      params.route = ssh_route::Direct{};
    }
  } else {
    const JumpHost& jump = *profile.jump;
    std::optional<std::string> jump_secret;
    // Finding no stored secret is not an error yet: ssh_auth decides, refusing a password login
    // but letting a key file go on without a passphrase.
    if (!std::holds_alternative<auth_mode::Agent>(jump.auth)) {
      auto s = lookup_secret(*ctx.secrets, secret_keys::jump(profile.id));
      if (!s) return fail(s.error());
      jump_secret = std::move(*s);
    }
    // For a profile named "web" the PasswordRequired error carries "web (jump host)", which tells
    // a missing jump secret apart from the profile's own.
    auto jump_login = ssh_auth(jump.auth, std::move(jump_secret), fmt::format("{} (jump host)", profile.name));
    if (!jump_login) return fail(jump_login.error());
    auto proxy = proxy_params(*ctx.secrets, profile);
    if (!proxy) return fail(proxy.error());
    // With a jump host the proxy travels inside JumpRoute. The route is one choice, so setting
    // ssh_route::Proxy here would lose the jump host.
    params.route = JumpRoute{jump.host, jump.username, std::move(*jump_login), std::move(*proxy), jump.port};
  }
  params.known_hosts = std::make_shared<StoreKnownHosts>(ctx.store);
  return open_backend(params, token, &BackendOverrides::sftp, connect_sftp);
}

Result<std::shared_ptr<fs::FileSystem>> connect_ftp_profile(const ConnectorContext& ctx, const Profile& profile,
                                                            std::optional<std::string> secret,
                                                            std::chrono::milliseconds timeout,
                                                            const CancelToken& token) {
  FtpParams params;
  params.protocol = profile.protocol;
  params.host = profile.host;
  params.port = profile.port;
  params.passive_mode = profile.passive_mode;
  params.connect_timeout = timeout;
  if (std::holds_alternative<auth_mode::Anonymous>(profile.auth)) {
    params.username = "anonymous";
    params.password = "guest-access@";
  } else if (std::holds_alternative<auth_mode::Password>(profile.auth) ||
             std::holds_alternative<auth_mode::Ask>(profile.auth)) {
    if (!secret) return fail(CoreError::password_required(profile.name));
    params.username = profile.username;
    params.password = std::move(*secret);
  } else {
    return fail(CoreError::invalid("key files and SSH agents are only supported for SFTP"));
  }
  auto proxy = proxy_params(*ctx.secrets, profile);
  if (!proxy) return fail(proxy.error());
  params.proxy = std::move(*proxy);
  return open_backend(params, token, &BackendOverrides::ftp, connect_ftp);
}

}  // namespace

std::chrono::milliseconds connect_timeout(const Settings& settings) {
  // Seconds beyond what milliseconds can hold saturate instead of wrapping.
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  // A setting of 0 gives 3 seconds, so 3000 ms. At the upper end kMaxSecs is 9223372036854775, and
  // times 1000 that is 9223372036854775000, still below the int64 maximum, so the multiplication
  // cannot overflow.
  std::uint64_t secs = std::clamp<std::uint64_t>(settings.connect_timeout_secs, 3, kMaxSecs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs) * 1000);
}

Result<std::optional<std::string>> lookup_secret(const Secrets& secrets, std::string_view key) {
  return secrets.lookup(key);
}

Result<std::optional<proxy::ProxyParams>> proxy_params(const Secrets& secrets, const Profile& profile) {
  if (!profile.proxy) return std::optional<proxy::ProxyParams>();
  const ProxyConfig& cfg = *profile.proxy;
  // ProxyParams is filled by position as host, port, kind, while connect_ftp fills ProxyConfig
  // with the kind first; mind the order when either type changes.
  proxy::ProxyParams p{cfg.host, cfg.port, cfg.kind, cfg.username, std::nullopt};
  if (cfg.username && !cfg.username->empty()) {
    auto pw = lookup_secret(secrets, secret_keys::proxy(profile.id));
    // Only a failed lookup stops here; without a stored password the user name is passed on alone.
    if (!pw) return fail(pw.error());
    p.password = std::move(*pw);
  }
  return std::optional<proxy::ProxyParams>(std::move(p));
}

Result<SshLogin> ssh_auth(const AuthMode& auth, std::optional<std::string> secret, std::string_view label) {
  if (std::holds_alternative<auth_mode::Password>(auth) || std::holds_alternative<auth_mode::Ask>(auth)) {
    if (!secret) return fail(CoreError::password_required(std::string(label)));
    return SshLogin(ssh_login::Password{std::move(*secret)});
  }
  if (const auto* key = std::get_if<auth_mode::KeyFile>(&auth)) {
    return SshLogin(ssh_login::KeyFile{key->path, std::move(secret)});
  }
  if (std::holds_alternative<auth_mode::Agent>(auth)) return SshLogin(ssh_login::Agent{});
  return fail(CoreError::invalid("SFTP does not support anonymous login"));
}

Result<std::shared_ptr<fs::FileSystem>> connect(const ConnectorContext& ctx, const Profile& given,
                                                const CancelToken& token) {
  // 1. Settings and the time-out.
  auto settings = store::load_settings(*ctx.store);
  if (!settings) return fail(settings.error());
  const auto timeout = connect_timeout(*settings);

  // 2. The user's own computers.
  if (given.protocol == Protocol::Device) {
    if (!ctx.org) return fail(CoreError::auth("sign in to your organisation to reach your computers"));
    auto endpoint = ctx.org->device_endpoint(given);
    if (!endpoint) return fail(endpoint.error());
    DeviceParams params{std::move(endpoint->first), std::move(endpoint->second), given.name, timeout};
    return open_backend(params, token, &BackendOverrides::device, connect_device);
  }

  // 3. Organisation-managed sites.
  std::optional<Profile> managed_copy;
  std::optional<std::string> secret;
  bool have_secret = false;
  if (given.managed) {
    if (!ctx.org) return fail(CoreError::auth("sign in to your organisation to use this site"));
    auto creds = ctx.org->site_credentials(given);
    if (!creds) return fail(creds.error());
    // An empty answer is no failure: the site goes on with its own user name, login mode and
    // stored secret.
    if (*creds) {
      managed_copy = given;
      managed_copy->username = std::move((*creds)->first);
      // The saved mode might be Agent or Anonymous, for which the later steps would drop or refuse
      // the supplied secret; Password makes them use it.
      managed_copy->auth = auth_mode::Password{};
      secret = std::move((*creds)->second);
      have_secret = true;
    }
  }
  const Profile& profile = managed_copy ? *managed_copy : given;

  // 4. The profile secret.
  if (!have_secret && needs_profile_secret(profile.auth)) {
    auto s = lookup_secret(*ctx.secrets, secret_keys::profile(profile.id));
    if (!s) return fail(s.error());
    secret = std::move(*s);
  }

  // 5. By protocol.
  switch (profile.protocol) {
    case Protocol::Sftp: return connect_sftp_profile(ctx, profile, std::move(secret), timeout, token);
    case Protocol::Ftp:
    case Protocol::Ftps:
    case Protocol::FtpsImplicit: return connect_ftp_profile(ctx, profile, std::move(secret), timeout, token);
    case Protocol::S3:
      // The login mode is not checked for S3: the user name serves as access key and the secret as
      // secret key, so a mode that skips the lookup, such as Agent, ends here as PasswordRequired.
      if (!secret) return fail(CoreError::password_required(profile.name));
      return open_backend(S3Params{profile.host, profile.port, profile.region, profile.username, std::move(*secret), timeout},
                          token, &BackendOverrides::s3, connect_s3);
    case Protocol::Webdavs:
    case Protocol::Webdav: {
      std::string password;
      // Anonymous sites keep the empty password, though profile.username is still passed on.
      if (!std::holds_alternative<auth_mode::Anonymous>(profile.auth)) {
        if (!secret) return fail(CoreError::password_required(profile.name));
        password = std::move(*secret);
      }
      return open_backend(WebDavParams{profile.host, profile.port, profile.protocol == Protocol::Webdavs,
                                       profile.username, std::move(password), timeout},
                          token, &BackendOverrides::webdav, connect_webdav);
    }
    case Protocol::Device: break;  // handled above
  }
  return fail(CoreError::invalid("unknown protocol"));
}

Result<std::shared_ptr<fs::FileSystem>> connect_by_id(const ConnectorContext& ctx, std::string_view profile_id,
                                                      const CancelToken& token) {
  auto profile = store::get_profile(*ctx.store, profile_id);
  if (!profile) return fail(profile.error());
  return connect(ctx, *profile, token);
}

BackendOverrides set_backend_overrides(BackendOverrides o) {
  std::lock_guard g(overrides_mutex());
  // Replaces the whole set, not single members: a nested ScopedBackends that sets only ftp sends
  // sftp back to the real function until it ends. Scopes must end in reverse order, since each
  // puts back what it found.
  return std::exchange(overrides(), std::move(o));
}

CoreError backend_unavailable(std::string_view name) {
  return CoreError::protocol(fmt::format("the {} backend is not available in this build", name));
}

}  // namespace jyr_core::connector
