#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/shell.hpp"

namespace jyr_transfer_lib {

void register_commands(AppHandle& app) {
  commands::register_shell_commands(app);
}

}  // namespace jyr_transfer_lib
