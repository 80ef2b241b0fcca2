#pragma once

// What the connector asks the organisation service: the login of a department site (fetched from
// the server, cached for Timings::org_credentials_ttl) and the call address of one of the user's
// computers.

#include <memory>
#include <utility>

#include "core/connector/connector.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib::org {

// (user name, secret) of an "org:" profile: from the cache while fresh, else POST
// /sites/{id}/credentials (whose "level" also updates the site's access level).
jyr_core::Result<std::pair<std::string, std::string>> site_credentials(OrgState& state, std::string_view profile_id);
// ("{server}/api/v1/remote/{device id}/call", token) of a "device:" profile; no request is made.
jyr_core::Result<std::pair<std::string, std::string>> device_endpoint(OrgState& state, std::string_view profile_id);

// The provider the setup hands the connector.
class Provider final : public jyr_core::connector::OrgProvider {
 public:
  explicit Provider(std::shared_ptr<OrgState> state) : state_(std::move(state)) {}
  jyr_core::Result<std::optional<std::pair<std::string, std::string>>> site_credentials(
      const jyr_core::Profile& profile) override;
  jyr_core::Result<std::pair<std::string, std::string>> device_endpoint(const jyr_core::Profile& profile) override;

 private:
  std::shared_ptr<OrgState> state_;
};

}  // namespace jyr_transfer_lib::org
