// remote_compress and remote_extract: archives made and unpacked on the server of an open session.
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "desktop/org/access.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/terminal/terminal.hpp"

namespace jyr_transfer_lib::terminal {

using jyr_core::CoreError;
using jyr_core::Json;
using jyr_core::Result;
namespace fs = jyr_core::fs;

namespace {

constexpr const char* kTarget = "jyr_transfer_lib::terminal";

// An activity entry for the session's site, when the session is still open and has a profile.
void record(AppState& state, const std::string& session_id, std::string_view action, const std::string& path,
            std::string detail) {
  // The session is looked up afresh, because it may have been closed while the archive work was
  // running; in that case no entry is made.
  auto session = state.sessions->get(session_id);
  if (!session || !session->profile_id) return;
  org::record_activity(*state.org, *session->profile_id, action, path, std::move(detail));
}

}  // namespace

// Gives the backend of an open session once three tests pass, in this order: the session exists,
// its profile grants full access, and the backend has a shell. A session without a profile has
// nothing to check access against and skips the second test.
Result<std::shared_ptr<fs::FileSystem>> shell_session(AppState& state, const std::string& session_id) {
  // As it is: no liveness test and no reconnection here.
  auto session = state.sessions->get(session_id);
  if (!session) return jyr_core::fail(CoreError::connection("this session is no longer connected"));
  if (session->profile_id) {
    if (auto ok = org::check_access(*state.org, *session->profile_id, org::AccessLevel::Full); !ok) {
      return jyr_core::fail(std::move(ok.error()));
    }
  }
  if (!session->fs->has_shell()) {
    return jyr_core::fail(CoreError::protocol("compressing on the server needs an SFTP (SSH) site"));
  }
  return std::move(session->fs);
}

Result<Json> remote_compress(AppState& state, std::string session_id, std::vector<std::string> paths,
                             std::string archive, jyr_core::archive::Kind format) {
  auto backend = shell_session(state, session_id);
  if (!backend) return jyr_core::fail(std::move(backend.error()));
  // The log line, the activity entry and the answer all use the path that comes back from this
  // call, not the one that was asked for.
  auto made = jyr_core::archive::compress(**backend, paths, archive, format);
  if (!made) return jyr_core::fail(std::move(made.error()));
  JYR_INFO(kTarget, "server: created {}", *made);
  // Reached only after success, so a failed archive leaves no activity entry.
  record(state, session_id, "compress", *made, fmt::format("{} item(s) zipped", paths.size()));
  return Json(*made);
}

Result<void> remote_extract(AppState& state, std::string session_id, std::string archive, std::string dest) {
  auto backend = shell_session(state, session_id);
  if (!backend) return jyr_core::fail(std::move(backend.error()));
  // A failure is returned as it came, before anything is logged or recorded.
  if (auto r = jyr_core::archive::extract(**backend, archive, dest); !r) return r;
  JYR_INFO(kTarget, "server: extracted {} into {}", archive, dest);
  // The entry is filed under the archive's path; the destination appears only in the detail text.
  record(state, session_id, "extract", archive, fmt::format("into {}", dest));
  return {};
}

}  // namespace jyr_transfer_lib::terminal
