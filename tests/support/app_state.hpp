#pragma once

// An application state over a new database, for handler and service tests:
//
//   auto state = jyr_test::stored_app_state(dir.path());      // engine not started
//   jyr_test::TestApp app(state);

#include <filesystem>
#include <memory>

#include "core/engine/connector.hpp"
#include "desktop/state.hpp"

namespace jyr_test {

// The store in `dir`, secrets in memory only, a signed-out organisation state, the connector's
// context over them, and an engine that reaches sites through `sites` (the local-disk stand-in
// when none is given) and is not started. Null, with the failure reported, when the database
// cannot be opened.
std::shared_ptr<jyr_transfer_lib::AppState> stored_app_state(
    const std::filesystem::path& dir, std::shared_ptr<jyr_core::engine::ProfileConnector> sites = nullptr);

}  // namespace jyr_test
