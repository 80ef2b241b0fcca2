#pragma once

// Messages with the department's administrators, and who last changed the files of a folder of a
// department site. The server's records are passed to the page unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib {
struct AppState;
}

namespace jyr_transfer_lib::org {

// The folder path for a query: unreserved bytes and "/" stay, every other byte becomes %XX.
std::string encode_folder(std::string_view dir);

jyr_core::Result<Json> org_messages(AppState& state, std::optional<std::int64_t> since);
jyr_core::Result<Json> org_send_message(AppState& state, std::string body);
jyr_core::Result<void> org_mark_read(AppState& state, std::vector<std::int64_t> ids);
jyr_core::Result<Json> org_last_changes(AppState& state, std::string profile_id, std::string dir);

}  // namespace jyr_transfer_lib::org
