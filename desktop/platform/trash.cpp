#include "desktop/platform/trash.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/fs/byte_names.hpp"

namespace jyr_transfer_lib::platform {

namespace {

class GioTrash final : public Trash {
 public:
  tl::expected<void, std::string> move_to_trash(const std::vector<std::string>& paths) override {
    // Every item is looked at first, so one that is missing moves nothing. The paths are the
    // text form of the local file system (names that are not UTF-8 written as escapes).
    for (const auto& path : paths) {
      struct ::stat st {};
      if (::lstat(jyr_core::fs::bytes_from_text(path).c_str(), &st) != 0) {
        int err = errno;
        return tl::unexpected(fmt::format("{}: {}", path, std::strerror(err)));
      }
    }
    for (const auto& path : paths) {
      GFile* file = g_file_new_for_path(jyr_core::fs::bytes_from_text(path).c_str());
      GError* error = nullptr;
      gboolean ok = g_file_trash(file, nullptr, &error);
      g_object_unref(file);
      if (!ok) {
        std::string why = error && error->message ? error->message : "the trash refused it";
        if (error) g_error_free(error);
        // GIO's texts mostly name the file already; the path leads in any case.
        if (why.find(path) == std::string::npos) why = fmt::format("{}: {}", path, why);
        return tl::unexpected(std::move(why));
      }
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<Trash> system_trash() { return std::make_shared<GioTrash>(); }

}  // namespace jyr_transfer_lib::platform
