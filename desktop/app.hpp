#pragma once

namespace jyr_transfer_lib {

// The program: installs logging, runs the start-up sequence and hands over to the host.
int run(int argc, char** argv);

}  // namespace jyr_transfer_lib
