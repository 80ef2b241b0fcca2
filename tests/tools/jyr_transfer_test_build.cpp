// jyr-transfer-test-build: jyr-transfer whose updater takes its address and public key from
// JYR_TEST_UPDATE_ENDPOINT and JYR_TEST_UPDATE_PUBLIC_KEY, so that the update and restart path
// can run against a local server and a key of the test, and leaves out the commands that
// JYR_TEST_WITHOUT_COMMANDS names (separated by commas), as a program would whose subsystems are
// not built. Everything else is the program itself.
#include "desktop/app.hpp"

int main(int argc, char** argv) {
  return jyr_transfer_lib::run(argc, argv, {.test_update_values = true, .test_command_list = true});
}
