#pragma once

// The connector: turns a saved site profile into a connected backend. It fetches the secrets,
// checks the login mode against the protocol, asks the organisation provider for managed sites
// and the user's own computers, chooses the SSH route, and hands the decided parameters to the
// backend's connect operation (core/connector/backends.hpp). It does no network work itself.
//
//   connector::ConnectorContext ctx{store, secrets, prompter, org};   // made once at setup
//   auto fs = connector::connect_by_id(ctx, profile_id, token);
//   if (!fs) return fail(fs.error());    // PasswordRequired, host-key, login, TLS, ... unchanged
//
// Secrets are looked up in the session map first, then in the keychain, under "profile:{id}",
// "jump:{id}" and "proxy:{id}". The connect time-out is max(3, connectTimeoutSecs) seconds, read
// from the settings at every connect. Nothing is retried and nothing falls back.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/connector/params.hpp"
#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/prompter.hpp"
#include "core/records/profile.hpp"
#include "core/records/settings.hpp"
#include "core/runtime/cancel.hpp"
#include "core/secrets.hpp"
#include "core/store/store.hpp"

namespace jyr_core::connector {

// What the application gives the connector for organisation sites and the user's computers.
class OrgProvider {
 public:
  virtual ~OrgProvider() = default;
  // The (user name, secret) of an organisation-managed site, or none when the server has none.
  virtual Result<std::optional<std::pair<std::string, std::string>>> site_credentials(const Profile& profile) = 0;
  // The (call URL, bearer token) of one of the user's own computers.
  virtual Result<std::pair<std::string, std::string>> device_endpoint(const Profile& profile) = 0;
};

// The connector's one shared context, made at setup and never changed.
struct ConnectorContext {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<Secrets> secrets;
  std::shared_ptr<Prompter> prompter;  // null: keyboard-interactive questions cannot be asked
  std::shared_ptr<OrgProvider> org;    // null: managed and device sites are refused
};

// Connects the profile (read only) to a new backend that the caller owns.
Result<std::shared_ptr<fs::FileSystem>> connect(const ConnectorContext& ctx, const Profile& profile,
                                                const runtime::CancelToken& token = {});
// Loads the profile (NotFound "profile {id}") and connects it.
Result<std::shared_ptr<fs::FileSystem>> connect_by_id(const ConnectorContext& ctx, std::string_view profile_id,
                                                      const runtime::CancelToken& token = {});

// The secret of the key: the session map's value, else the keychain's answer (none, a value or
// its Secret error).
Result<std::optional<std::string>> lookup_secret(const Secrets& secrets, std::string_view key);
// The profile's proxy with its stored password ("proxy:{id}", looked up only for a non-empty user
// name); none without a proxy.
Result<std::optional<proxy::ProxyParams>> proxy_params(const Secrets& secrets, const Profile& profile);
// The SSH login of a login mode: password and ask need the secret (else PasswordRequired with the
// label), key_file takes it as passphrase, agent drops it, anonymous is Invalid.
Result<SshLogin> ssh_auth(const AuthMode& auth, std::optional<std::string> secret, std::string_view label);
// max(3, connectTimeoutSecs) seconds.
std::chrono::milliseconds connect_timeout(const Settings& settings);

}  // namespace jyr_core::connector
