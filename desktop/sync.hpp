#pragma once

// Opening the two sides of folder work (compare, sync, scheduled jobs, remote search).

#include <memory>

#include "core/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/schedule.hpp"
#include "core/runtime/cancel.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::sync {

// A new backend for the endpoint, owned (and closed) by the caller: this computer's disk for an
// endpoint without a profile, else a new connection through the connector. No organisation
// access check and no session is involved.
jyr_core::Result<std::shared_ptr<jyr_core::fs::FileSystem>> open_endpoint(AppState& state,
                                                                          const jyr_core::Endpoint& endpoint,
                                                                          const jyr_core::runtime::CancelToken& token = {});

}  // namespace jyr_transfer_lib::sync
