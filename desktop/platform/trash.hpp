#pragma once

// The user's trash: files and folders moved there can be put back from the desktop's file
// manager, unlike a delete.
//
//   auto trash = platform::system_trash();
//   if (auto moved = trash->move_to_trash({"/home/u/a.txt", "/home/u/old"}); !moved) show(moved.error());
//
// The system trash is the freedesktop one, through GIO (g_file_trash): an item on the file
// system of the home trash (${XDG_DATA_HOME:-~/.local/share}/Trash) goes there, with its
// "files/" entry and its "info/*.trashinfo" record; an item on another mount goes to that mount's
// own trash folder, and where there is none the move fails. GLib reads XDG_DATA_HOME once per
// process, at its first use.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace jyr_transfer_lib::platform {

class Trash {
 public:
  virtual ~Trash() = default;

  // Moves the items into the trash, in the given order; a relative path counts from the working
  // folder. Every item must exist before any is moved. The first failure ends the call with a
  // text that names the item and the system's reason; items moved before it stay in the trash.
  virtual tl::expected<void, std::string> move_to_trash(const std::vector<std::string>& paths) = 0;
};

// The freedesktop trash of this computer.
std::shared_ptr<Trash> system_trash();

}  // namespace jyr_transfer_lib::platform
