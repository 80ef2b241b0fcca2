#include "desktop/app.hpp"

namespace jyr_transfer_lib {

int run(int, char**) { return 0; }

}  // namespace jyr_transfer_lib
