#pragma once

// Transfer jobs: the record of one queued transfer, its states and the statements on its table.
//
//   auto job = engine::new_job(settings, request, nullptr);
//   engine::insert_job(store, job);
//   job.state = JobState::Paused;
//   engine::update_job(store, job);   // fails when someone else wrote the row in between
//
// The row in `transfer_jobs` is the single truth about a job; everything that changes a job reads
// the row, changes a copy and writes it back under the row's version (see change_job in
// engine.hpp for the reload-and-retry loop).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "core/records/conflict_policy.hpp"
#include "core/records/settings.hpp"
#include "core/records/transfer_direction.hpp"

namespace jyr_core::store {
class Store;
class Row;
class Connection;
}  // namespace jyr_core::store

namespace jyr_core::engine {

// The states of a job, in the order of their texts.
enum class JobState { Queued, Preparing, Active, Paused, RetryWait, Verifying, Completed, Failed, Cancelled, Conflict };

// "queued", "preparing", "active", "paused", "retry_wait", "verifying", "completed", "failed",
// "cancelled", "conflict".
std::string_view job_state_text(JobState state);
std::optional<JobState> job_state_from_text(std::string_view text);

// True when a job may move from one state to the other (always to its own state).
bool can_move(JobState from, JobState to);

// The two files of a conflict as the job saw them when it stopped to ask.
struct ConflictInfo {
  std::uint64_t source_size = 0;
  std::optional<std::int64_t> source_modified;
  std::uint64_t dest_size = 0;
  std::optional<std::int64_t> dest_modified;

  friend bool operator==(const ConflictInfo&, const ConflictInfo&) = default;
};

// {"source_size":..,"source_modified":..,"dest_size":..,"dest_modified":..}, absent times as null.
Json conflict_to_json(const ConflictInfo& info);
std::string conflict_text(const ConflictInfo& info);
// The stored text as an object with the four keys or an array of the four values; none when it
// does not read (a damaged column never stops a job from loading).
std::optional<ConflictInfo> parse_conflict(std::string_view text);

// One row of `transfer_jobs`.
struct TransferJob {
  std::string id;
  std::optional<std::string> parent_id;
  std::string profile_id;
  TransferDirection direction = TransferDirection::Download;
  std::string local_path;
  std::string remote_path;
  bool is_dir = false;
  JobState state = JobState::Queued;
  std::optional<std::uint64_t> bytes_total;
  std::uint64_t bytes_done = 0;
  std::int64_t priority = 0;
  ConflictPolicy conflict_policy = ConflictPolicy::Ask;
  bool verify = false;
  std::uint32_t attempts = 0;
  std::uint32_t max_attempts = 0;
  std::optional<std::int64_t> next_attempt_at;
  std::optional<std::string> error;
  std::optional<std::string> error_code;
  std::optional<ConflictInfo> conflict;
  std::optional<std::string> digest;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> started_at;
  std::optional<std::int64_t> finished_at;
  std::int64_t version = 0;
  std::optional<std::string> dest_profile_id;

  friend bool operator==(const TransferJob&, const TransferJob&) = default;
};

// The JSON object of a job: id, parent_id, profile_id, dest_profile_id, direction, local_path,
// remote_path, is_dir, state, bytes_total, bytes_done, priority, conflict_policy, verify,
// attempts, max_attempts, next_attempt_at, error, error_code, conflict, digest, created_at,
// updated_at, started_at, finished_at, version (in that order; absent values null).
Json job_to_json(const TransferJob& job);
Json jobs_to_json(std::span<const TransferJob> jobs);
std::string serialize_job(const TransferJob& job);
std::string serialize_jobs(std::span<const TransferJob> jobs);

// A request to queue one transfer (the items of queue_add).
struct NewTransfer {
  std::string profile_id;
  std::optional<std::string> dest_profile_id;
  TransferDirection direction = TransferDirection::Download;
  std::string local_path;
  std::string remote_path;
  bool is_dir = false;
  std::optional<std::uint64_t> size;
  std::optional<ConflictPolicy> conflict_policy;
  std::optional<bool> verify;
  std::optional<std::int64_t> priority;

  friend bool operator==(const NewTransfer&, const NewTransfer&) = default;
};

// Reads requests with the strict record reader (object or array form); Database with its text.
Result<NewTransfer> read_new_transfer(const Json& value);
Result<std::vector<NewTransfer>> read_new_transfers(const Json& value);

// The current time in Unix seconds, from the runtime's clock.
std::int64_t now_secs();

// A queued job for the request: a new UUID v4 id; priority, policy and verify flag from the
// request, else the parent, else 0 / defaultConflictPolicy / verifyByDefault; max_attempts from
// the settings; created_at = updated_at = now.
TransferJob new_job(const Settings& settings, const NewTransfer& request, const TransferJob* parent);

// The path that names the file in log lines: local_path for an upload, else remote_path; its
// last non-empty piece split at '/' and '\', or the whole path when there is none.
std::string job_file_name(const TransferJob& job);
// The partial file of a destination path: the path with ".jyrpart" after it, beside it. A name
// that would then pass the 255 bytes a file system allows in one name is cut (at a character) and
// marked with "~" and a digest of the whole name, so that it stays unique and recognisable:
// "<first bytes of the name>~<16 hex digits>.jyrpart".
std::string part_path(std::string_view dest);
inline constexpr std::string_view kPartSuffix = ".jyrpart";
inline constexpr std::size_t kMaxNameBytes = 255;

// The source and destination paths of a job by its direction.
const std::string& source_path(const TransferJob& job);
const std::string& dest_path(const TransferJob& job);

// ---- the table ----

// The 26 columns in table order, as every SELECT lists them.
extern const std::string_view kJobColumns;

// Reads a job from a row of kJobColumns, by position. Unknown direction texts read as download,
// unknown states as failed, unknown policies as ask, an unreadable conflict as none.
Result<TransferJob> read_job_row(const store::Row& row);

Result<void> insert_job(const store::Store& store, const TransferJob& job);
// Inserts every job in one transaction: all of them or none.
Result<void> insert_jobs(const store::Store& store, std::span<const TransferJob> jobs);
// Writes the changeable fields where the id and the record's version match and raises the
// version; the record then carries the new version and updated_at. No row matched: Database
// "job {} was modified concurrently (stale version {})", and the record is left as it was. A
// write that makes the job completed also forgets its source stamp (below).
Result<void> update_job(const store::Store& store, TransferJob& job);
// The change applied to a copy of `current` (the guarded change of Engine::change_held); a move
// can_move does not allow is refused with Invalid "cannot move a {} transfer to {}".
Result<TransferJob> changed_job(const TransferJob& current, const std::function<void(TransferJob&)>& change);
// The versioned write of a changed record on a connection, like update_job but leaving the record
// as it is: the caller raises its version and updated_at (`now`) once the write is committed.
// When `stamp` is given, the source stamp is set by the same statement.
Result<void> write_job(store::Connection& c, const TransferJob& job, std::int64_t now,
                       const std::optional<std::optional<std::string>>& stamp = std::nullopt);
// bytes_done, and bytes_total when given; neither version nor updated_at change.
Result<void> save_progress(const store::Store& store, std::string_view id, std::uint64_t bytes_done,
                           std::optional<std::uint64_t> bytes_total);
// NotFound "job {}" when there is no row.
Result<TransferJob> load_job(const store::Store& store, std::string_view id);
Result<std::vector<TransferJob>> list_children(const store::Store& store, std::string_view parent_id);
Result<std::vector<TransferJob>> list_jobs(const store::Store& store);
Result<std::vector<TransferJob>> list_jobs_in_states(const store::Store& store, std::span<const JobState> states);
// A queued job with its row id, the last key of the admission order.
struct QueuedJob {
  std::int64_t rowid = 0;
  TransferJob job;
};
// The profile ids that have queued jobs, each once, in text order: one index step per site, so
// the cost does not grow with the length of the queue.
Result<std::vector<std::string>> queued_sites(store::Connection& c);
// One page of one site's queued jobs in admission order (priority DESC, created_at, rowid): the
// first `limit` that come after `after` in that order, or from the start without it.
Result<std::vector<QueuedJob>> list_queued_for_site(const store::Store& store, std::string_view profile_id,
                                                   std::size_t limit, const QueuedJob* after);
// The same on a connection the caller holds, for reads that share one hold of the store.
Result<std::vector<QueuedJob>> list_queued_for_site(store::Connection& c, std::string_view profile_id,
                                                   std::size_t limit, const QueuedJob* after);
// True when some job is in one of the states.
Result<bool> any_job_in_states(const store::Store& store, std::span<const JobState> states);
// The profile's name; "deleted site" when it cannot be loaded for any reason.
std::string site_name(const store::Store& store, std::string_view profile_id);

// The source a partial file was started from (size and modification time), kept beside the
// job's row so that a later attempt resumes only from a partial of the same source. Not part of
// the job's record or JSON form.
Result<std::optional<std::string>> load_source_stamp(const store::Store& store, std::string_view id);

}  // namespace jyr_core::engine
