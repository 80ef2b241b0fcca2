#pragma once

// A home trash of the test program's own. GLib reads XDG_DATA_HOME once, at its first use in the
// process, so a test file that trashes things points it into a temporary folder before main:
//
//   const bool kTrashHome = (jyr_test::trash_sandbox(), true);   // at namespace scope
//   auto items = jyr_test::trash_sandbox() / "items";            // same file system as the trash
//   ... jyr_test::home_trash() / "files" / "note.txt" ...

#include <filesystem>

namespace jyr_test {

// The temporary folder holding XDG_DATA_HOME ("data") and room for the items to trash; set up on
// the first call and removed when the program ends.
const std::filesystem::path& trash_sandbox();

// $XDG_DATA_HOME/Trash, with its "files" and "info" folders once something went there.
std::filesystem::path home_trash();

}  // namespace jyr_test
