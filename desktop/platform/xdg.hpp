#pragma once

#include <filesystem>

#include "core/error.hpp"

// The per-user folders of the program, by the XDG base-directory rules: each variable counts only
// when it holds an absolute path; otherwise the default under HOME is used.
//
//   data    ${XDG_DATA_HOME:-~/.local/share}/app.jyr.transfer     (database, machine id)
//   logs    <data>/logs                                           (the log file)
//   config  ${XDG_CONFIG_HOME:-~/.config}/app.jyr.transfer
//   cache   ${XDG_CACHE_HOME:-~/.cache}/app.jyr.transfer
namespace jyr_transfer_lib::platform::xdg {

enum class Folder { Data, Logs, Config, Cache };

// The program's folder of that kind; NotFound when neither the variable nor HOME gives one.
jyr_core::Result<std::filesystem::path> app_folder(Folder folder);

}  // namespace jyr_transfer_lib::platform::xdg
