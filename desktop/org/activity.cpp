/*
 * Runs a background task that empties the activity queue of OrgState in batches. upload_pending,
 * guarded by activity_mu, keeps it to one task: scheduling sets it, and the task clears it when it
 * gives up or finds nothing left. The task holds only a weak reference while it sleeps, so it does
 * not keep the state alive between batches.
 */
#include "desktop/org/activity.hpp"

#include "core/log/log.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task.hpp"
#include "core/runtime/timings.hpp"
#include "desktop/org/request.hpp"

namespace jyr_transfer_lib::org {

namespace {

void run_uploader(const std::weak_ptr<OrgState>& weak) {
  while (true) {
    jyr_core::runtime::CancelToken stop;
    if (auto state = weak.lock()) {
      stop = state->stop;
    } else {
      return;
    }
    const bool waited = jyr_core::runtime::sleep_for(stop, jyr_core::runtime::timings().org_activity_delay);
    auto state = weak.lock();
    if (!state) return;

    Json batch = Json::array();
    std::uint64_t epoch = 0;
    {
      std::lock_guard lk(state->activity_mu);
      // The flag is cleared under the same lock as the emptiness test; otherwise an entry added in
      // between could find an uploader still pending that is about to end.
      if (!waited || state->activity.empty()) {
        state->upload_pending = false;
        return;
      }
      for (const auto& e : state->activity) batch.push_back(e);
      epoch = state->activity_epoch;
    }

    auto sent = org_request(*state, "POST", "/activity", batch);
    const bool keep = !sent && sent.error().kind() == jyr_core::CoreError::Kind::Connection;
    if (!sent) JYR_DEBUG(kLogTarget, "organisation: activity not sent yet ({}); keeping it", sent.error().display());

    std::lock_guard lk(state->activity_mu);
    if (!keep && epoch == state->activity_epoch) {
      // Accepted, or refused by the server: those entries are done. Entries recorded meanwhile stay.
      const auto n = std::min(batch.size(), state->activity.size());
      // The batch was copied from the front and new entries go to the back: with 3 sent and 2
      // added meanwhile, the first 3 go and the loop sends the other 2.
      state->activity.erase(state->activity.begin(), state->activity.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (keep || state->activity.empty()) {
      state->upload_pending = false;
      return;
    }
  }
}

}  // namespace

void schedule_activity_upload(const std::shared_ptr<OrgState>& state) {
  {
    std::lock_guard lk(state->activity_mu);
    if (state->upload_pending) return;
    state->upload_pending = true;
  }
  auto task = jyr_core::runtime::spawn("org-activity", [weak = std::weak_ptr<OrgState>(state)] { run_uploader(weak); });
  if (!task) {
    std::lock_guard lk(state->activity_mu);
    state->upload_pending = false;
  }
}

}  // namespace jyr_transfer_lib::org
