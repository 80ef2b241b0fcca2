#include "desktop/org/presence.hpp"

#include "core/runtime/sleep.hpp"
#include "core/runtime/timings.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/org/request.hpp"
#include "desktop/sessions/sessions.hpp"
#include "desktop/state.hpp"

namespace jyr_transfer_lib::org {

namespace {

using jyr_core::engine::JobState;
using jyr_core::engine::TransferJob;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kPrefix = "org:";

std::string site_of(std::string_view profile_id) { return std::string(profile_id.substr(kPrefix.size())); }

// The last non-empty segment between "/" and "\", else the whole path.
std::string last_segment(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0) {
    const auto cut = path.find_last_of("/\\", end - 1);
    const std::size_t begin = cut == std::string::npos ? 0 : cut + 1;
    if (begin < end) return path.substr(begin, end - begin);
    if (cut == std::string::npos) break;
    end = cut;
  }
  return path;
}

std::optional<OJson> transfer_entry(const TransferJob& job) {
  if (job.is_dir || job.state == JobState::Completed || job.state == JobState::Failed ||
      job.state == JobState::Cancelled)
    return std::nullopt;
  const bool copy = job.direction == jyr_core::TransferDirection::Copy;
  std::string site;
  std::string path;
  if (copy && job.dest_profile_id && job.dest_profile_id->starts_with(kPrefix)) {
    site = site_of(*job.dest_profile_id);
    path = job.local_path;
  } else if (job.profile_id.starts_with(kPrefix)) {
    site = site_of(job.profile_id);
    path = job.remote_path;
  } else {
    return std::nullopt;
  }
  const bool upload = job.direction == jyr_core::TransferDirection::Upload;
  OJson e = OJson::object();
  e["bytes_done"] = job.bytes_done;
  e["bytes_total"] = job.bytes_total ? OJson(*job.bytes_total) : OJson(nullptr);
  e["direction"] = std::string(jyr_core::transfer_direction_text(job.direction));
  e["name"] = last_segment(upload ? job.local_path : job.remote_path);
  e["path"] = path;
  e["site_id"] = site;
  e["state"] = std::string(jyr_core::engine::job_state_text(job.state));
  return e;
}

struct Live {
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<jyr_core::store::Store> store;
};

std::optional<Live> app_parts(OrgState& state) {
  AppLease app(state);
  if (!app) return std::nullopt;
  auto s = app->state();
  if (!s) return std::nullopt;
  return Live{s->sessions, s->store};
}

}  // namespace

OJson presence_report(std::span<const std::optional<std::string>> session_profiles, std::span<const TransferJob> jobs) {
  OJson connections = OJson::array();
  for (const auto& id : session_profiles) {
    if (id && id->starts_with(kPrefix)) connections.push_back(site_of(*id));
  }
  OJson transfers = OJson::array();
  for (const auto& job : jobs) {
    if (transfers.size() >= kPresenceTransfers) break;
    if (auto e = transfer_entry(job)) transfers.push_back(std::move(*e));
  }
  OJson body = OJson::object();
  body["connections"] = std::move(connections);
  body["transfers"] = std::move(transfers);
  return body;
}

void presence_loop(const std::shared_ptr<OrgState>& state, const jyr_core::runtime::CancelToken& token) {
  std::optional<OJson> last;
  // The first report is due at once.
  auto sent_at = std::chrono::steady_clock::now() - 2 * jyr_core::runtime::timings().presence_resend;
  for (;;) {
    const auto t = jyr_core::runtime::timings();
    if (!jyr_core::runtime::sleep_for(token, t.presence_round)) return;
    {
      std::lock_guard lk(state->mu);
      if (!state->session_token) return;
    }
    auto parts = app_parts(*state);
    if (!parts) continue;
    std::vector<std::optional<std::string>> profiles;
    if (parts->sessions) profiles = parts->sessions->profile_ids();
    std::vector<TransferJob> jobs;
    if (parts->store) {
      if (auto listed = jyr_core::engine::list_jobs(*parts->store)) jobs = std::move(*listed);
    }
    auto body = presence_report(profiles, jobs);
    const auto now = std::chrono::steady_clock::now();
    if (last && *last == body && now - sent_at < t.presence_resend) continue;
    auto sent = org_request(*state, "PUT", "/presence", Json(body));
    if (sent) {
      last = std::move(body);
      sent_at = now;
    } else if (!sent.error().is(jyr_core::CoreError::Kind::Connection)) {
      return;
    }
  }
}

}  // namespace jyr_transfer_lib::org
