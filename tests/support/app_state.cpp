/*
 * Builds the application state that handler and service tests run against, around one store that
 * the state, the connector context and the engine share.
 */
#include "tests/support/app_state.hpp"

#include <gtest/gtest.h>

#include "core/connector/connector.hpp"
#include "core/engine/engine.hpp"
#include "core/fs/local.hpp"
#include "core/secrets.hpp"
#include "core/store/store.hpp"
#include "desktop/org/state.hpp"
#include "tests/support/local_sites.hpp"

namespace jyr_test {

std::shared_ptr<jyr_transfer_lib::AppState> stored_app_state(const std::filesystem::path& dir,
                                                             std::shared_ptr<jyr_core::engine::ProfileConnector> sites) {
  auto opened = jyr_core::store::Store::open(dir);
  if (!opened) {
    // ADD_FAILURE marks the test as failed but does not end it, so the caller must still check for
    // null before using the state.
    ADD_FAILURE() << opened.error().display();
    return nullptr;
  }
  auto state = std::make_shared<jyr_transfer_lib::AppState>();
  state->store = std::make_shared<jyr_core::store::Store>(std::move(*opened));
  state->secrets = std::make_shared<jyr_core::Secrets>(std::make_unique<jyr_core::MemorySecretStore>());
  state->org = std::make_shared<jyr_transfer_lib::org::OrgState>();
  // The context takes its own shares of the store and the secrets, so both must be set on the
  // state before this step.
  state->connector = std::make_shared<jyr_core::connector::ConnectorContext>(
      jyr_core::connector::ConnectorContext{state->store, state->secrets, nullptr, nullptr});
  // The engine reaches sites through this object and not through the context above, so a test can
  // replace the sites alone.
  if (!sites) sites = std::make_shared<LocalSiteConnector>();
  state->engine =
      jyr_core::engine::Engine::create(std::move(sites), state->store, std::make_shared<jyr_core::fs::local::LocalFs>());
  return state;
}

}  // namespace jyr_test
