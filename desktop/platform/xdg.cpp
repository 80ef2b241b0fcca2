/*
 * Works out the program's per-user folders from the environment afresh on each call: base() picks
 * the root, then app_folder() appends the bundle identifier. It only builds paths, so a returned
 * folder may not exist yet.
 */
#include "desktop/platform/xdg.hpp"

#include <cstdlib>

#include "core/version.hpp"
#include "desktop/platform/host.hpp"

namespace jyr_transfer_lib::platform {

namespace xdg {

namespace {

jyr_core::Result<std::filesystem::path> base(const char* variable, const char* home_relative) {
  const char* v = std::getenv(variable);
  // An unset, empty or relative value falls through to HOME: XDG_DATA_HOME=data with HOME=/home/u
  // gives /home/u/.local/share.
  if (v && *v && std::filesystem::path(v).is_absolute()) return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return jyr_core::fail(jyr_core::CoreError::not_found("no home folder (HOME is not set)"));
  return std::filesystem::path(home) / home_relative;
}

}  // namespace

jyr_core::Result<std::filesystem::path> app_folder(Folder folder) {
  jyr_core::Result<std::filesystem::path> b;
  switch (folder) {
    case Folder::Data:
    case Folder::Logs:
      b = base("XDG_DATA_HOME", ".local/share");
      break;
    case Folder::Config:
      b = base("XDG_CONFIG_HOME", ".config");
      break;
    case Folder::Cache:
      b = base("XDG_CACHE_HOME", ".cache");
      break;
  }
  if (!b) return b;
  auto dir = *b / jyr_core::kBundleId;
  // Logs shares the Data root, so moving XDG_DATA_HOME moves both.
  if (folder == Folder::Logs) dir /= "logs";
  return dir;
}

}  // namespace xdg

jyr_core::Result<std::filesystem::path> default_data_dir() { return xdg::app_folder(xdg::Folder::Data); }

}  // namespace jyr_transfer_lib::platform
