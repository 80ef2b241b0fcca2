#include "desktop/org/remote_host.hpp"

namespace jyr_transfer_lib::remote_host {

jyr_core::runtime::Notify& reconcile_wakeup() {
  static jyr_core::runtime::Notify wakeup;
  return wakeup;
}

}  // namespace jyr_transfer_lib::remote_host
