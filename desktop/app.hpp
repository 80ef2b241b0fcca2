#pragma once

#include <cstdio>
#include <memory>

#include "core/error.hpp"

namespace jyr_core::log {
class LogStore;
}

namespace jyr_transfer_lib {

class AppHandle;
namespace platform {
class Host;
}

// Installs the logging pipeline (filter from JYR_LOG, the log store, the console) and returns the
// store that the log layer writes to.
std::shared_ptr<jyr_core::log::LogStore> install_logging();

// The start-up sequence: log folder and file, the first log line, the database, the secret store,
// the login prompter, the organisation state, AppState, then the background work of the built
// subsystems. A failure ends start-up with that error.
jyr_core::Result<void> setup_app(AppHandle& app);

// Reports a failed start-up on a console stream (the standard error stream by default), with
// credentials in the error masked.
void report_startup_failure(const jyr_core::CoreError& error, std::FILE* out = stderr);

// Registers the handlers of every built command.
void register_commands(AppHandle& app);

// How a program built on `run` differs from the shipped one.
struct RunOptions {
  // A build for the tests: the updater's address and key may come from the environment
  // (updates::build_config). The shipped program never sets it.
  bool test_update_values = false;
  // A build for the tests: JYR_TEST_WITHOUT_COMMANDS may name commands, separated by commas, that
  // the program leaves out, as a program would whose subsystems are not built. Never set either.
  bool test_command_list = false;
};

// The program: installs logging, runs the start-up sequence and hands over to the host.
int run(int argc, char** argv, const RunOptions& options = {});

}  // namespace jyr_transfer_lib
