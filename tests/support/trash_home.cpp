/*
 * Creates one sandbox per process through function-local statics; home_trash() goes through
 * trash_sandbox(), so asking for the path also sets XDG_DATA_HOME.
 */
#include "tests/support/trash_home.hpp"

#include <cstdlib>

#include "tests/support/temp_dir.hpp"

namespace jyr_test {

const std::filesystem::path& trash_sandbox() {
  static TempDir dir("jyr-trash");
  static const bool set = [] {
    std::filesystem::create_directories(dir / "data");
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    return true;
  }();
  (void)set;
  return dir.path();
}

std::filesystem::path home_trash() { return trash_sandbox() / "data" / "Trash"; }

}  // namespace jyr_test
