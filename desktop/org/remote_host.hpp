#pragma once

#include "core/runtime/notify.hpp"

namespace jyr_transfer_lib::remote_host {

// The process-wide wake-up of the remote-access host's reconcile loop: raised after every saved
// settings change so the host compares its running set-up with the stored one at once.
// Raising never blocks; raises while nobody waits are kept as one.
jyr_core::runtime::Notify& reconcile_wakeup();

}  // namespace jyr_transfer_lib::remote_host
