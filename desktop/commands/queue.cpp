/*
 * Puts transfers into the engine's queue, steers the jobs in it, and reads back the queue and the
 * history. New requests are checked as a whole before the engine gets them. Changes to jobs go
 * through the engine, while lists are read straight from the store. Handlers that edit job fields
 * through change_job wake the engine once the edit is in place. The history commands work on the
 * history table alone and leave the jobs as they are.
 */
#include "desktop/commands/queue.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "core/engine/engine.hpp"
#include "core/engine/job_json.hpp"
#include "core/paths.hpp"
#include "core/records/conflict_policy_json.hpp"
#include "core/store/profiles.hpp"
#include "core/store/rows.hpp"
#include "core/store/store.hpp"
#include "core/white_space.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/commands/args.hpp"
#include "desktop/org/access.hpp"

namespace jyr_transfer_lib::commands {

namespace engine = jyr_core::engine;
using engine::JobState;
using jyr_core::CoreError;
using jyr_core::TransferDirection;

namespace {

// The most rows one history reply can hold. A larger limit is cut to this without an error, so a
// caller that wants more must page with offset.
constexpr std::uint64_t kHistoryPageLimit = 1000;

// Checks one request without changing it; the normalised paths are dropped and only their errors
// count. What local_path means depends on the direction: for Copy it follows the rules of a remote
// path, otherwise it is a path on this computer and must begin with "/".
Result<void> check_request(AppState& state, const engine::NewTransfer& t) {
  if (t.direction == TransferDirection::Copy) {
    if (auto n = jyr_core::paths::normalize_remote(t.local_path); !n) return jyr_core::fail(n.error());
    // A copy may come without a destination profile; then only its path is checked.
    if (t.dest_profile_id) {
      if (auto p = jyr_core::store::get_profile(*state.store, *t.dest_profile_id); !p) return jyr_core::fail(p.error());
    }
  } else if (t.local_path.empty() || t.local_path.front() != '/') {
    return jyr_core::fail(CoreError::path(fmt::format("{} is not an absolute path", t.local_path)));
  }
  if (auto n = jyr_core::paths::normalize_remote(t.remote_path); !n) return jyr_core::fail(n.error());
  if (auto p = jyr_core::store::get_profile(*state.store, t.profile_id); !p) return jyr_core::fail(p.error());
  // Without organisation state there is no access rule to apply. The check comes last, so it only
  // sees requests whose paths and profiles have passed.
  if (state.org) {
    if (auto a = org::check_transfer_access(*state.org, t); !a) return jyr_core::fail(a.error());
  }
  return {};
}

// Turns a bare success into the null reply, for engine calls that have nothing to report.
Result<Json> done(const Result<void>& r) {
  if (!r) return jyr_core::fail(r.error());
  return Json(nullptr);
}

}  // namespace

Result<Json> queue_add(AppState& state, Json items) {
  auto requests = engine::read_new_transfers(items);
  if (!requests) return jyr_core::fail(requests.error());
  if (auto ok = check_arg_paths(*requests); !ok) return jyr_core::fail(ok.error());
  // All requests are checked before the first is queued: one bad path among ten means that none of
  // the ten goes in.
  for (const auto& t : *requests) {
    if (auto r = check_request(state, t); !r) return jyr_core::fail(r.error());
  }
  auto jobs = state.engine->enqueue(*requests);
  if (!jobs) return jyr_core::fail(jobs.error());
  return engine::jobs_to_json(*jobs);
}

Result<Json> queue_list(AppState& state) {
  auto jobs = engine::list_jobs(*state.store);
  if (!jobs) return jyr_core::fail(jobs.error());
  return engine::jobs_to_json(*jobs);
}

Result<Json> queue_pause(AppState& state, std::string id) { return done(state.engine->pause(id)); }
Result<Json> queue_resume(AppState& state, std::string id) { return done(state.engine->resume(id)); }
Result<Json> queue_cancel(AppState& state, std::string id) { return done(state.engine->cancel(id)); }
Result<Json> queue_remove(AppState& state, std::string id) { return done(state.engine->remove(id)); }

Result<Json> queue_clear_finished(AppState& state) {
  auto n = state.engine->clear_finished();
  if (!n) return jyr_core::fail(n.error());
  return Json(*n);
}

Result<Json> queue_set_priority(AppState& state, std::string id, std::int64_t priority) {
  auto r = state.engine->change_job(id, [&](engine::TransferJob& j) { j.priority = priority; });
  if (!r) return jyr_core::fail(r.error());
  // Woken after the change, so that the engine finds the new priority when it looks.
  state.engine->wake();
  return Json(nullptr);
}

Result<Json> queue_resolve_conflict(AppState& state, std::string id, jyr_core::ConflictPolicy policy,
                                    bool apply_to_all) {
  // Ask is the question itself and not an answer to it, so it cannot settle a conflict.
  if (policy == jyr_core::ConflictPolicy::Ask)
    return jyr_core::fail(CoreError::invalid("choose overwrite, skip, rename or overwrite if newer"));
  auto job = engine::load_job(*state.store, id);
  if (!job) return jyr_core::fail(job.error());
  std::vector<std::string> targets{id};
  // A job without a parent has no siblings, so apply_to_all then changes nothing beyond the job
  // itself.
  if (apply_to_all && job->parent_id) {
    auto siblings = engine::list_children(*state.store, *job->parent_id);
    if (!siblings) return jyr_core::fail(siblings.error());
    // Only siblings still waiting or stopped at a conflict are taken. With a chosen, b Queued, c
    // Active and d in Conflict, the targets are a, b and d; c keeps its policy.
    for (const auto& s : *siblings)
      if (s.id != id && (s.state == JobState::Queued || s.state == JobState::Conflict)) targets.push_back(s.id);
  }
  for (const auto& t : targets) {
    auto r = state.engine->change_job(t, [&](engine::TransferJob& j) {
      j.conflict_policy = policy;
      // The state is read inside the change, not taken from the list loaded earlier. A job in
      // Conflict goes back to Queued and loses its conflict record; one in another state only gets
      // the policy, for use if it meets a conflict later.
      if (j.state == JobState::Conflict) {
        j.state = JobState::Queued;
        j.conflict.reset();
      }
    });
    if (!r) return jyr_core::fail(r.error());
  }
  state.engine->wake();
  return Json(nullptr);
}

namespace {

// Calls one engine operation, given as a member pointer, on each job that is in one of the states
// when the list is read. Jobs added afterwards are not covered. The first failure ends the run,
// and the jobs already handled stay changed.
Result<Json> for_each_listed(AppState& state, std::span<const JobState> states,
                             Result<void> (engine::Engine::*op)(std::string_view)) {
  auto jobs = engine::list_jobs_in_states(*state.store, states);
  if (!jobs) return jyr_core::fail(jobs.error());
  for (const auto& j : *jobs) {
    if (auto r = ((*state.engine).*op)(j.id); !r) return jyr_core::fail(r.error());
  }
  return Json(nullptr);
}

}  // namespace

Result<Json> queue_pause_all(AppState& state) {
  // The states of a job that waits or runs. Paused and Conflict are left out, so a job waiting for
  // an answer keeps its question.
  static constexpr std::array<JobState, 5> kStates = {JobState::Queued, JobState::RetryWait, JobState::Preparing,
                                                      JobState::Active, JobState::Verifying};
  return for_each_listed(state, kStates, &engine::Engine::pause);
}

Result<Json> queue_resume_all(AppState& state) {
  static constexpr std::array<JobState, 1> kStates = {JobState::Paused};
  return for_each_listed(state, kStates, &engine::Engine::resume);
}

// Builds a LIKE pattern that finds the search text anywhere and takes its wildcards literally:
// 50%_a becomes %50\%\_a%. Going character by character keeps an added backslash from being
// escaped again. The backslash must match the ESCAPE clauses of the query in history_list.
std::string history_pattern(std::string_view search) {
  std::string escaped;
  for (char c : search) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '%') escaped += "\\%";
    else if (c == '_') escaped += "\\_";
    else escaped += c;
  }
  return "%" + escaped + "%";
}

Result<Json> history_list(AppState& state, std::optional<std::string> search, std::uint64_t limit,
                          std::uint64_t offset) {
  // A blank search becomes the empty text and so the pattern %%, which the query compares with to
  // let every row through. A typed % cannot be taken for it, since it arrives escaped as %\%%.
  std::string text = search && !jyr_core::text::is_blank(*search) ? *search : std::string();
  const std::string pattern = history_pattern(text);
  const auto capped = static_cast<std::int64_t>(std::min(limit, kHistoryPageLimit));
  // SQLite integers are signed. Without the cap, an offset of 2^63 would turn negative in the
  // cast, and SQLite reads a negative OFFSET as 0, which would give the first page again.
  const auto skip = static_cast<std::int64_t>(std::min<std::uint64_t>(offset, INT64_MAX));
  auto rows = state.store->with_conn([&](jyr_core::store::Connection& c)
                                         -> Result<std::vector<jyr_core::store::HistoryEntry>> {
    // The id settles the order of rows with the same finished_at, so pages do not repeat or miss
    // such rows while the table stays the same. A null dest_site or error makes its LIKE null,
    // which counts as no match and leaves the other columns to decide.
    auto st = c.prepare_cached(
        "SELECT id, finished_at, direction, site, dest_site, source, destination, bytes, seconds, result, error, "
        "digest FROM history WHERE ?1 = '%%' OR source LIKE ?1 ESCAPE '\\' OR destination LIKE ?1 ESCAPE '\\' "
        "OR site LIKE ?1 ESCAPE '\\' OR dest_site LIKE ?1 ESCAPE '\\' OR error LIKE ?1 ESCAPE '\\' "
        "ORDER BY finished_at DESC, id DESC LIMIT ?2 OFFSET ?3");
    if (!st) return jyr_core::fail(st.error());
    if (auto b = st->bind_all(pattern, capped, skip); !b) return jyr_core::fail(b.error());
    return st->query_map(jyr_core::store::read_history_row);
  });
  if (!rows) return jyr_core::fail(rows.error());
  Json out = Json::array();
  for (const auto& h : *rows) {
    Json j = Json::object();
    j["id"] = h.id;
    j["finished_at"] = h.finished_at;
    j["direction"] = std::string(jyr_core::transfer_direction_text(h.direction));
    j["site"] = h.site;
    // An absent value is written as null, so every entry has the same keys.
    j["dest_site"] = h.dest_site ? Json(*h.dest_site) : Json(nullptr);
    j["source"] = h.source;
    j["destination"] = h.destination;
    j["bytes"] = h.bytes;
    j["seconds"] = h.seconds;
    j["result"] = h.result;
    j["error"] = h.error ? Json(*h.error) : Json(nullptr);
    j["digest"] = h.digest ? Json(*h.digest) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

Result<Json> history_clear(AppState& state) {
  // Empties the whole table, whatever search the caller's list was showing.
  auto r = state.store->with_conn([](jyr_core::store::Connection& c) { return c.execute("DELETE FROM history"); });
  if (!r) return jyr_core::fail(r.error());
  return Json(nullptr);
}

void register_queue_commands(AppHandle& app) {
  auto& r = app.registry();
  r.add("queue_add", &queue_add);
  r.add("queue_list", &queue_list);
  r.add("queue_pause", &queue_pause);
  r.add("queue_resume", &queue_resume);
  r.add("queue_cancel", &queue_cancel);
  r.add("queue_remove", &queue_remove);
  r.add("queue_clear_finished", &queue_clear_finished);
  r.add("queue_set_priority", &queue_set_priority);
  r.add("queue_resolve_conflict", &queue_resolve_conflict);
  r.add("queue_pause_all", &queue_pause_all);
  r.add("queue_resume_all", &queue_resume_all);
  r.add("history_list", &history_list);
  r.add("history_clear", &history_clear);
}

}  // namespace jyr_transfer_lib::commands
