/*
 * Carries a transfer job between its struct, its JSON and its row in transfer_jobs. new_job builds
 * a job, insert_job and insert_jobs store it, and read_job_row brings it back, relying on the
 * column order of kJobColumns. changed_job checks a state move on a copy without storing it, while
 * update_job and write_job store a job and refuse a copy whose version is no longer the stored
 * one. save_progress stands outside that version check and writes only the byte counts. The
 * queries that return whole jobs share read_jobs, which may also write, since it repairs rows it
 * cannot read.
 */
#include "core/engine/job.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/engine/job_json.hpp"
#include "core/fs/byte_names.hpp"
#include "core/ids.hpp"
#include "core/json/json.hpp"
#include "core/log/log.hpp"
#include "core/records/conflict_policy_json.hpp"
#include "core/runtime/clock.hpp"
#include "core/store/profiles.hpp"
#include "core/store/store.hpp"
#include "core/text.hpp"

namespace jyr_core::engine {

namespace {

constexpr const char* kTarget = "jyr_core::engine";
// A text's position is the numeric value of its JobState, used as an index one way and cast back
// the other, so the order must follow the enum. The texts are also stored in the state column and
// repeated in SQL literals such as 'queued' and 'completed'; after a renaming, old rows would read
// as Failed.
constexpr std::array<std::string_view, 10> kStateTexts = {"queued",   "preparing", "active",    "paused",
                                                          "retry_wait", "verifying", "completed", "failed",
                                                          "cancelled",  "conflict"};

template <class T>
Json opt_json(const std::optional<T>& v) {
  if (!v) return nullptr;
  return Json(*v);
}

// A value of the wrong type, such as a string, makes get throw; parse_conflict catches that and
// reports no conflict.
std::optional<std::int64_t> json_time(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::int64_t>();
}

}  // namespace

std::string_view job_state_text(JobState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// Matches the exact text, case included. The caller decides what an unknown text means:
// read_job_row takes it as Failed.
std::optional<JobState> job_state_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i)
    if (kStateTexts[i] == text) return static_cast<JobState>(i);
  return std::nullopt;
}

// The table of allowed state moves, asked by changed_job before a change is accepted. Verifying
// can be entered only from Active, and Conflict only from Preparing.
bool can_move(JobState from, JobState to) {
  using S = JobState;
  // Staying in the same state is allowed, so a change that touches other fields only, even of a
  // completed job, passes.
  if (from == to) return true;
  switch (from) {
    case S::Queued: return to == S::Preparing || to == S::Paused || to == S::Cancelled;
    // Preparing may end in every other state but Verifying, since that one follows a transfer that
    // was Active.
    case S::Preparing: return to != S::Verifying;
    case S::Active:
      return to == S::Queued || to == S::Paused || to == S::RetryWait || to == S::Verifying || to == S::Completed ||
             to == S::Failed || to == S::Cancelled;
    case S::Paused: return to == S::Queued || to == S::Cancelled;
    case S::RetryWait:
      return to == S::Queued || to == S::Preparing || to == S::Paused || to == S::Failed || to == S::Cancelled;
    case S::Verifying:
      return to == S::Queued || to == S::Paused || to == S::RetryWait || to == S::Completed || to == S::Failed ||
             to == S::Cancelled;
    case S::Completed: return false;
    // A failed or cancelled job can only start over through Queued; it cannot jump straight back
    // to Preparing or Active.
    case S::Failed: return to == S::Queued;
    case S::Cancelled: return to == S::Queued;
    case S::Conflict: return to == S::Queued || to == S::Completed || to == S::Cancelled;
  }
  return false;
}

Json conflict_to_json(const ConflictInfo& info) {
  Json j = Json::object();
  j["source_size"] = info.source_size;
  j["source_modified"] = opt_json(info.source_modified);
  j["dest_size"] = info.dest_size;
  j["dest_modified"] = opt_json(info.dest_modified);
  return j;
}

// The text stored in the conflict column. It holds only numbers and nulls, so a plain dump cannot
// meet ill-formed UTF-8.
std::string conflict_text(const ConflictInfo& info) { return conflict_to_json(info).dump(); }

// Accepts an object with the keys of conflict_to_json or an array of the same four values in the
// same order, such as [10,null,12,1700]. Everything else gives no conflict instead of an error, so
// a bad conflict text does not make the whole job unreadable.
std::optional<ConflictInfo> parse_conflict(std::string_view text) {
  try {
    Json v = Json::parse(text);
    ConflictInfo info;
    if (v.is_object()) {
      // More than four keys are accepted and the extra ones ignored. With four or more keys but a
      // needed one absent, at throws and the catch below answers.
      if (v.size() < 4) return std::nullopt;
      info.source_size = v.at("source_size").get<std::uint64_t>();
      info.source_modified = json_time(v.at("source_modified"));
      info.dest_size = v.at("dest_size").get<std::uint64_t>();
      info.dest_modified = json_time(v.at("dest_modified"));
    } else if (v.is_array() && v.size() == 4) {
      info.source_size = v[0].get<std::uint64_t>();
      info.source_modified = json_time(v[1]);
      info.dest_size = v[2].get<std::uint64_t>();
      info.dest_modified = json_time(v[3]);
    } else {
      return std::nullopt;
    }
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Absent optional values are written as null, not left out, so every job object has the same set
// of keys.
Json job_to_json(const TransferJob& job) {
  Json j = Json::object();
  j["id"] = job.id;
  j["parent_id"] = opt_json(job.parent_id);
  j["profile_id"] = job.profile_id;
  j["dest_profile_id"] = opt_json(job.dest_profile_id);
  j["direction"] = std::string(transfer_direction_text(job.direction));
  j["local_path"] = job.local_path;
  j["remote_path"] = job.remote_path;
  j["is_dir"] = job.is_dir;
  j["state"] = std::string(job_state_text(job.state));
  j["bytes_total"] = opt_json(job.bytes_total);
  j["bytes_done"] = job.bytes_done;
  j["priority"] = job.priority;
  j["conflict_policy"] = std::string(conflict_policy_text(job.conflict_policy));
  j["verify"] = job.verify;
  j["attempts"] = job.attempts;
  j["max_attempts"] = job.max_attempts;
  j["next_attempt_at"] = opt_json(job.next_attempt_at);
  j["error"] = opt_json(job.error);
  j["error_code"] = opt_json(job.error_code);
  j["conflict"] = job.conflict ? conflict_to_json(*job.conflict) : Json(nullptr);
  j["digest"] = opt_json(job.digest);
  j["created_at"] = job.created_at;
  j["updated_at"] = job.updated_at;
  j["started_at"] = opt_json(job.started_at);
  j["finished_at"] = opt_json(job.finished_at);
  j["version"] = job.version;
  return j;
}

Json jobs_to_json(std::span<const TransferJob> jobs) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& job : jobs) a.push_back(job_to_json(job));
  return a;
}

std::string serialize_job(const TransferJob& job) {
  // The replace handler writes ill-formed UTF-8 as the replacement character; with the default
  // handler dump would throw on it, and one odd path or error text would lose the whole output.
  return job_to_json(job).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string serialize_jobs(std::span<const TransferJob> jobs) {
  return jobs_to_json(jobs).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<NewTransfer> read_new_transfer(const Json& value) { return json::read_value<NewTransfer>(value); }

Result<std::vector<NewTransfer>> read_new_transfers(const Json& value) {
  return json::read_value<std::vector<NewTransfer>>(value);
}

// Wall-clock time in whole seconds, fraction cut off. Jobs made within the same second share a
// created_at, which is why the ordered queries below add rowid as the last sort key.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(runtime::clock()->wall_now().time_since_epoch()).count();
}

// Builds a queued job in memory with a fresh id and stores nothing. The parent may be null;
// expand_folder passes the folder job so that its children inherit from it.
TransferJob new_job(const Settings& settings, const NewTransfer& request, const TransferJob* parent) {
  TransferJob job;
  job.id = ids::new_uuid_v4();
  if (parent) job.parent_id = parent->id;
  job.profile_id = request.profile_id;
  job.dest_profile_id = request.dest_profile_id;
  job.direction = request.direction;
  job.local_path = request.local_path;
  job.remote_path = request.remote_path;
  job.is_dir = request.is_dir;
  job.state = JobState::Queued;
  job.bytes_total = request.size;
  // What the request states wins, then the parent's value, then the default. With a parent of
  // priority 5, a request without a priority gives 5 and a request with 0 gives 0. The policy and
  // verify below follow the same order.
  job.priority = request.priority ? *request.priority : parent ? parent->priority : 0;
  job.conflict_policy = request.conflict_policy ? *request.conflict_policy
                        : parent                ? parent->conflict_policy
                                                : settings.default_conflict_policy;
  job.verify = request.verify ? *request.verify : parent ? parent->verify : settings.verify_by_default;
  // The attempt limit comes from the settings in force now, not from the parent, so a child can
  // have another limit than its folder job.
  job.max_attempts = settings.max_attempts;
  job.created_at = job.updated_at = now_secs();
  return job;
}

// The last name of the source path, with trailing separators ignored: for "/a/docs/" end stops at
// 7 and begin at 3, giving "docs".
std::string job_file_name(const TransferJob& job) {
  const std::string& path = source_path(job);
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && fs::is_separator_at(path, end - 1)) --end;
    if (end == 0) break;
    std::size_t begin = end;
    while (begin > 0 && !fs::is_separator_at(path, begin - 1)) --begin;
    return path.substr(begin, end - begin);
  }
  // Reached when the path is empty or made of separators only; it has no last name, so it is
  // returned whole.
  return path;
}

// The path of the partial file, in the same folder as the destination. It depends on dest alone,
// so a later attempt at the same destination finds the same partial file.
std::string part_path(std::string_view dest) {
  const auto slash = dest.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : dest.substr(0, slash + 1);
  // The limit applies to the bytes of the name, not to its text form, so the name is turned into
  // bytes before it is measured, hashed and cut. For "/a/b.txt" the folder is "/a/" and the name
  // "b.txt".
  const std::string name = fs::bytes_from_text(dest.substr(folder.size()));
  if (name.size() + kPartSuffix.size() <= kMaxNameBytes) return fmt::format("{}{}", dest, kPartSuffix);
  // FNV-1a of the whole name.
  std::uint64_t h = 1469598103934665603ull;
  // The hash covers the name before it is cut, so two long names that differ only in the part cut
  // off still get different marks.
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Padding to 16 hex digits keeps the mark at 17 bytes with the tilde, whatever the hash value.
  const std::string mark = fmt::format("~{:016x}", h);
  // What is left for the name once the suffix and mark are counted. This is always less than
  // name.size() here, because the name did not fit even without the mark, so name[keep] below is
  // the first byte dropped.
  std::size_t keep = kMaxNameBytes - kPartSuffix.size() - mark.size();
  // Not inside a UTF-8 sequence: back up over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return fmt::format("{}{}{}{}", folder, fs::text_from_bytes(name.substr(0, keep)), mark, kPartSuffix);
}

// For a copy between sites remote_path is the path on the source site and local_path the path on
// the destination site, so only an upload reads from local_path. The result refers into the job
// and must not outlive it.
const std::string& source_path(const TransferJob& job) {
  return job.direction == TransferDirection::Upload ? job.local_path : job.remote_path;
}

// The mirror of source_path: a download and a copy both write to local_path. expand_folder fills
// the paths of child jobs by the same rule.
const std::string& dest_path(const TransferJob& job) {
  return job.direction == TransferDirection::Upload ? job.remote_path : job.local_path;
}

// ---- the table ----

const std::string_view kJobColumns =
    "id, parent_id, profile_id, direction, local_path, remote_path, is_dir, state, bytes_total, bytes_done, "
    "priority, conflict_policy, verify, attempts, max_attempts, next_attempt_at, error, error_code, conflict, "
    "digest, created_at, updated_at, started_at, finished_at, version, dest_profile_id";

namespace {

// Reads column `i` into `out`, giving up on the first failure.
template <class T>
bool take(const store::Row& row, int i, T& out, std::optional<CoreError>& err) {
  // Once err is set, later reads do nothing, so read_job_row can read all columns in a row, test
  // err once at the end and still report the first failure.
  if (err) return false;
  auto v = row.get<T>(i);
  if (!v) {
    err = v.error();
    return false;
  }
  out = std::move(*v);
  return true;
}

// Reads a text column as the stored bytes. Paths are stored in their text form (fs::text_from_bytes,
// so that a name a server gave as bytes reaches the server as those bytes again); rows written by
// older builds may hold a server's raw bytes instead, which read as that text form. Any other text
// that is not UTF-8 has each ill-formed sequence replaced.
bool take_text(const store::Row& row, int i, std::string& out, std::optional<CoreError>& err, bool path = false) {
  if (err) return false;
  auto v = row.get_bytes(i);
  if (!v) {
    err = v.error();
    return false;
  }
  if (text::is_valid_utf8(*v)) {
    out = std::move(*v);
  } else {
    out = path ? fs::text_from_bytes(*v) : text::lossy_utf8(*v);
  }
  return true;
}

bool take_text(const store::Row& row, int i, std::optional<std::string>& out, std::optional<CoreError>& err) {
  if (err) return false;
  // NULL is tested before the text is read, so that an absent value stays distinct from an empty
  // one.
  if (row.column_type(i) == store::ValueType::Null) {
    out.reset();
    return true;
  }
  std::string v;
  if (!take_text(row, i, v, err)) return false;
  out = std::move(v);
  return true;
}

// Binds the values in the order of kJobColumns, as parameters 1 to 26 of insert_row. A new column
// has to take the same place in this list, in kJobColumns, in the INSERT and in read_job_row.
Result<void> bind_all_columns(store::Statement& st, const TransferJob& job) {
  std::optional<std::string> conflict;
  if (job.conflict) conflict = conflict_text(*job.conflict);
  return st.bind_all(job.id, job.parent_id, job.profile_id, std::string(transfer_direction_text(job.direction)),
                     job.local_path, job.remote_path, job.is_dir, std::string(job_state_text(job.state)),
                     job.bytes_total, job.bytes_done, job.priority,
                     std::string(conflict_policy_text(job.conflict_policy)), job.verify,
                     static_cast<std::int64_t>(job.attempts), static_cast<std::int64_t>(job.max_attempts),
                     job.next_attempt_at, job.error, job.error_code, conflict, job.digest, job.created_at,
                     job.updated_at, job.started_at, job.finished_at, job.version, job.dest_profile_id);
}

// What a job's column may hold, for making an unreadable row readable again.
enum class Col { Text, OptText, Int, OptInt, U32 };
struct ColumnRule {
  std::string_view name;
  Col kind;
};
// Covers each column of kJobColumns. A column left out here would keep its bad value through the
// repair, and its row would fail again on the second read.
constexpr ColumnRule kColumnRules[] = {
    {"id", Col::Text},           {"parent_id", Col::OptText},   {"profile_id", Col::Text},
    {"direction", Col::Text},    {"local_path", Col::Text},     {"remote_path", Col::Text},
    {"is_dir", Col::Int},        {"state", Col::Text},          {"bytes_total", Col::OptInt},
    {"bytes_done", Col::Int},    {"priority", Col::Int},        {"conflict_policy", Col::Text},
    {"verify", Col::Int},        {"attempts", Col::U32},        {"max_attempts", Col::U32},
    {"next_attempt_at", Col::OptInt}, {"error", Col::OptText},  {"error_code", Col::OptText},
    {"conflict", Col::OptText},  {"digest", Col::OptText},      {"created_at", Col::Int},
    {"updated_at", Col::Int},    {"started_at", Col::OptInt},   {"finished_at", Col::OptInt},
    {"version", Col::Int},       {"dest_profile_id", Col::OptText},
};

// One UPDATE that stops a job for good, with its reason, and replaces every value that does not
// read as its column's type by a plain one, so that the row reads again and can be removed.
const std::string& stop_unreadable_sql() {
  // Built once, on the first call, and the same text afterwards, which lets prepare_cached reuse
  // the statement.
  static const std::string sql = [] {
    std::string set;
    for (const auto& c : kColumnRules) {
      // These five are set by the fixed part of the statement below; naming a column here too
      // would assign it twice.
      if (c.name == "state" || c.name == "error" || c.name == "error_code" || c.name == "finished_at" ||
          c.name == "version")
        continue;
      const std::string n(c.name);
      std::string value;
      switch (c.kind) {
        case Col::Text:
          // The value is kept where it can be: real text stays as it is and a blob or number is
          // cast, so the id and the paths of the stopped job remain recognisable.
          value = fmt::format("CASE WHEN typeof({0}) = 'text' THEN {0} WHEN {0} IS NULL THEN '' ELSE CAST({0} AS TEXT) END", n);
          break;
        case Col::OptText:
          value = fmt::format("CASE WHEN {0} IS NULL OR typeof({0}) = 'text' THEN {0} ELSE CAST({0} AS TEXT) END", n);
          break;
        case Col::Int: value = fmt::format("CASE WHEN typeof({0}) = 'integer' THEN {0} ELSE 0 END", n); break;
        case Col::OptInt: value = fmt::format("CASE WHEN typeof({0}) = 'integer' THEN {0} ELSE NULL END", n); break;
        case Col::U32:
          // The attempt counts are read into 32-bit unsigned fields, so being an integer is not
          // enough: 3 stays 3, but -1 and 4294967296 become 0.
          value = fmt::format("CASE WHEN typeof({0}) = 'integer' AND {0} BETWEEN 0 AND 4294967295 THEN {0} ELSE 0 END", n);
          break;
      }
      set += fmt::format("{} = {}, ", n, value);
    }
    // Each entry in the set text ends in a comma, so state follows it directly. Raising the
    // version makes a copy of the job loaded earlier stale. The row is found by rowid because its
    // id may itself be unreadable.
    return fmt::format(
        "UPDATE transfer_jobs SET {}state = 'failed', error = ?2, error_code = 'INTERNAL_DB', finished_at = ?3, "
        "version = CASE WHEN typeof(version) = 'integer' THEN version + 1 ELSE 1 END WHERE rowid = ?1",
        set);
  }();
  return sql;
}

// Reads every row of a job query whose column 26 is the rowid. A row that does not read as a job
// must not stop the queue: it is stopped for good (failed, with the reason), made readable, and
// the query is read once more. Only the failures of the statement itself fail the read.
template <class F>
auto read_jobs(store::Connection& c, store::Statement& st, F&& read) -> Result<std::vector<store::row_value_t<F>>> {
  using T = store::row_value_t<F>;
  // At most two rounds: the first repairs what it could not read, the second returns whatever
  // reads by then.
  for (int round = 0;; ++round) {
    std::vector<T> out;
    std::vector<std::pair<std::int64_t, CoreError>> unreadable;
    for (;;) {
      auto has = st.step();
      if (!has) return fail(has.error());
      if (!*has) break;
      store::Row r = st.row();
      auto v = read(r);
      if (v) {
        out.push_back(std::move(*v));
        continue;
      }
      // The rowid comes after the 26 job columns, at index 26. Without it the row could not be
      // repaired, so failing to read it fails the query.
      auto rowid = r.get<std::int64_t>(26);
      if (!rowid) return fail(rowid.error());
      unreadable.emplace_back(*rowid, std::move(v.error()));
    }
    // The read is ended before the repair updates the same table. SQLite keeps the bound
    // parameters over a reset, so the second round asks the same question.
    st.reset();
    // Rows still unreadable in the second round are logged and left out. After a repair the row is
    // failed: a query for queued jobs no longer returns it, while list_jobs shows it with its
    // reason.
    if (unreadable.empty() || round > 0) {
      for (const auto& [rowid, e] : unreadable)
        JYR_ERROR(kTarget, "queue: the transfer in row {} still cannot be read: {}", rowid, e.display());
      return out;
    }
    for (const auto& [rowid, e] : unreadable) {
      JYR_ERROR(kTarget, "queue: the transfer in row {} cannot be read and is stopped: {}", rowid, e.display());
      auto stop = c.prepare_cached(stop_unreadable_sql());
      if (!stop) return fail(stop.error());
      auto reason = fmt::format("the stored transfer could not be read ({})", e.display());
      if (auto b = stop->bind_all(rowid, reason, now_secs()); !b) return fail(b.error());
      if (auto done = stop->run(); !done) return fail(done.error());
    }
  }
}

// Shared by the list queries with at most one text parameter. The SQL must select kJobColumns
// followed by rowid, as read_jobs expects.
Result<std::vector<TransferJob>> query_jobs(const store::Store& store, const std::string& sql,
                                            std::optional<std::string_view> param = std::nullopt) {
  return store.with_conn([&](store::Connection& c) -> Result<std::vector<TransferJob>> {
    auto st = c.prepare_cached(sql);
    if (!st) return fail(st.error());
    if (param) {
      if (auto b = st->bind(1, *param); !b) return fail(b.error());
    }
    return read_jobs(c, *st, [](const store::Row& r) { return read_job_row(r); });
  });
}

// Makes a list for an SQL IN, such as 'queued','paused'. The texts come from kStateTexts and
// contain no quotes, so they can stand as literals.
std::string states_list(std::span<const JobState> states) {
  std::string out;
  for (JobState s : states) {
    if (!out.empty()) out += ",";
    out += fmt::format("'{}'", job_state_text(s));
  }
  return out;
}

}  // namespace

// The indexes are positions in kJobColumns, so the query must select those columns first and in
// that order.
Result<TransferJob> read_job_row(const store::Row& row) {
  TransferJob j;
  std::optional<CoreError> err;
  std::string direction, state, policy;
  std::optional<std::string> conflict;
  take_text(row, 0, j.id, err);
  take_text(row, 1, j.parent_id, err);
  take_text(row, 2, j.profile_id, err);
  take_text(row, 3, direction, err);
  take_text(row, 4, j.local_path, err, true);
  take_text(row, 5, j.remote_path, err, true);
  take(row, 6, j.is_dir, err);
  take_text(row, 7, state, err);
  take(row, 8, j.bytes_total, err);
  take(row, 9, j.bytes_done, err);
  take(row, 10, j.priority, err);
  take_text(row, 11, policy, err);
  take(row, 12, j.verify, err);
  take(row, 13, j.attempts, err);
  take(row, 14, j.max_attempts, err);
  take(row, 15, j.next_attempt_at, err);
  take_text(row, 16, j.error, err);
  take_text(row, 17, j.error_code, err);
  take_text(row, 18, conflict, err);
  take_text(row, 19, j.digest, err);
  take(row, 20, j.created_at, err);
  take(row, 21, j.updated_at, err);
  take(row, 22, j.started_at, err);
  take(row, 23, j.finished_at, err);
  take(row, 24, j.version, err);
  take_text(row, 25, j.dest_profile_id, err);
  if (err) return fail(*err);
  // Unknown texts do not fail the row: a direction reads as Download, a state as Failed, which
  // keeps the job from running, and a policy as Ask.
  j.direction = direction == "copy"     ? TransferDirection::Copy
                : direction == "upload" ? TransferDirection::Upload
                                        : TransferDirection::Download;
  j.state = job_state_from_text(state).value_or(JobState::Failed);
  j.conflict_policy = conflict_policy_from_text(policy).value_or(ConflictPolicy::Ask);
  if (conflict) j.conflict = parse_conflict(*conflict);
  return j;
}

namespace {

Result<void> insert_row(store::Connection& c, const TransferJob& job) {
  auto st = c.prepare_cached(
      "INSERT INTO transfer_jobs(id, parent_id, profile_id, direction, local_path, remote_path, is_dir, state, "
      "bytes_total, bytes_done, priority, conflict_policy, verify, attempts, max_attempts, next_attempt_at, error, "
      "error_code, conflict, digest, created_at, updated_at, started_at, finished_at, version, dest_profile_id) "
      "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22,?23,?24,?25,?26)");
  if (!st) return fail(st.error());
  if (auto b = bind_all_columns(*st, job); !b) return fail(b.error());
  auto r = st->run();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

Result<void> insert_job(const store::Store& store, const TransferJob& job) {
  return store.with_conn([&](store::Connection& c) { return insert_row(c, job); });
}

Result<void> insert_jobs(const store::Store& store, std::span<const TransferJob> jobs) {
  // No transaction is opened for an empty list.
  if (jobs.empty()) return {};
  // One transaction for all rows: an error at the third job undoes the first two as well.
  return store.with_transaction([&](store::Connection& c) -> Result<void> {
    for (const auto& job : jobs)
      if (auto r = insert_row(c, job); !r) return r;
    return {};
  });
}

namespace {

// The versioned write on a connection: the number of rows it changed (0 or 1). A given stamp
// is set by the same statement.
Result<int> write_row(store::Connection& c, const TransferJob& job, std::int64_t now,
                      const std::optional<std::optional<std::string>>& stamp = std::nullopt) {
  // The WHERE clause is the lock: a job read at version 7 is written only while the row is still
  // at 7, which then becomes 8. Otherwise no row matches and the count is 0. The id, parent,
  // sites, direction and attempt limit are not written.
  auto st = c.prepare_cached(
      "UPDATE transfer_jobs SET state=?2, bytes_total=?3, bytes_done=?4, priority=?5, conflict_policy=?6, "
      "verify=?7, attempts=?8, next_attempt_at=?9, error=?10, error_code=?11, conflict=?12, digest=?13, "
      "updated_at=?14, started_at=?15, finished_at=?16, local_path=?17, remote_path=?18, version=version+1, "
      // A completed job has no partial file left to resume.
      "source_stamp=CASE WHEN ?2 = 'completed' THEN NULL WHEN ?20 THEN ?21 ELSE source_stamp END "
      "WHERE id=?1 AND version=?19");
  if (!st) return fail(st.error());
  std::optional<std::string> conflict;
  if (job.conflict) conflict = conflict_text(*job.conflict);
  std::optional<std::string> new_stamp;
  // The stamp has three cases: no outer value keeps the stored stamp, an outer value with nothing
  // inside clears it, and a text replaces it. That is why stamp.has_value() is bound apart from
  // the value.
  if (stamp) new_stamp = *stamp;
  auto b = st->bind_all(job.id, std::string(job_state_text(job.state)), job.bytes_total, job.bytes_done,
                        job.priority,
                        std::string(conflict_policy_text(job.conflict_policy)), job.verify,
                        static_cast<std::int64_t>(job.attempts), job.next_attempt_at, job.error, job.error_code,
                        conflict, job.digest, now, job.started_at, job.finished_at, job.local_path,
                        job.remote_path, job.version, stamp.has_value(), new_stamp);
  if (!b) return fail(b.error());
  return st->run();
}

CoreError stale_version(const TransferJob& job) {
  return CoreError::database(fmt::format("job {} was modified concurrently (stale version {})", job.id, job.version));
}

Result<std::optional<TransferJob>> read_row(store::Connection& c, std::string_view id) {
  // The rowid must follow kJobColumns directly, since read_jobs looks for it at index 26.
  auto st = c.prepare_cached(fmt::format("SELECT {}, rowid FROM transfer_jobs WHERE id = ?1", kJobColumns));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  auto rows = read_jobs(c, *st, [](const store::Row& r) { return read_job_row(r); });
  if (!rows) return fail(rows.error());
  // No such row is an empty optional, not an error; load_job turns it into not_found.
  if (rows->empty()) return std::optional<TransferJob>();
  return std::optional<TransferJob>(std::move(rows->front()));
}

}  // namespace

Result<void> update_job(const store::Store& store, TransferJob& job) {
  const std::int64_t now = now_secs();
  auto written = store.with_conn([&](store::Connection& c) { return write_job(c, job, now); });
  if (!written) return fail(written.error());
  // Only after a successful write does the caller's job follow the row, so it can be written again
  // without a reload. On failure it keeps its old version.
  job.version += 1;
  job.updated_at = now;
  return {};
}

// Applies the change to a copy and then checks the move, so current is untouched when the move is
// refused. Moving a completed job to Queued, for instance, gives an error. Nothing is stored here.
Result<TransferJob> changed_job(const TransferJob& current, const std::function<void(TransferJob&)>& change) {
  TransferJob job = current;
  const JobState before = job.state;
  change(job);
  if (!can_move(before, job.state)) {
    return fail(CoreError::invalid(
        fmt::format("cannot move a {} transfer to {}", job_state_text(before), job_state_text(job.state))));
  }
  return job;
}

// Takes a connection so that it can share a transaction with other writes, such as a history row.
// The job is const: its version in memory stays behind the row, and a caller that goes on using it
// has to advance it, as update_job does.
Result<void> write_job(store::Connection& c, const TransferJob& job, std::int64_t now,
                       const std::optional<std::optional<std::string>>& stamp) {
  auto changed = write_row(c, job, now, stamp);
  if (!changed) return fail(changed.error());
  // Zero rows means that the version has moved on or the job is gone; both are reported as a stale
  // version.
  if (*changed == 0) return fail(stale_version(job));
  return {};
}

Result<void> save_progress(const store::Store& store, std::string_view id, std::uint64_t bytes_done,
                           std::optional<std::uint64_t> bytes_total) {
  return store.with_conn([&](store::Connection& c) -> Result<void> {
    // Neither tests nor raises the version, so frequent progress writes do not make a job copy
    // held elsewhere stale. An unknown total keeps the stored one, and an id without a row changes
    // nothing and still succeeds.
    auto st = c.prepare_cached(
        "UPDATE transfer_jobs SET bytes_done = ?2, bytes_total = COALESCE(?3, bytes_total) WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(id, bytes_done, bytes_total); !b) return fail(b.error());
    auto r = st->run();
    if (!r) return fail(r.error());
    return {};
  });
}

Result<TransferJob> load_job(const store::Store& store, std::string_view id) {
  auto got = store.with_conn([&](store::Connection& c) { return read_row(c, id); });
  if (!got) return fail(got.error());
  if (!*got) return fail(CoreError::not_found(fmt::format("job {}", id)));
  return std::move(**got);
}

// Direct children only, oldest first. expand_folder uses their source paths to avoid queuing a
// file twice.
Result<std::vector<TransferJob>> list_children(const store::Store& store, std::string_view parent_id) {
  return query_jobs(store,
                    fmt::format("SELECT {}, rowid FROM transfer_jobs WHERE parent_id = ?1 ORDER BY created_at, rowid",
                                kJobColumns),
                    parent_id);
}

Result<std::vector<TransferJob>> list_jobs(const store::Store& store) {
  return query_jobs(store,
                    fmt::format("SELECT {}, rowid FROM transfer_jobs ORDER BY priority DESC, created_at, rowid", kJobColumns));
}

// An empty list of states matches no job, as SQLite accepts an empty IN list.
Result<std::vector<TransferJob>> list_jobs_in_states(const store::Store& store, std::span<const JobState> states) {
  return query_jobs(store, fmt::format("SELECT {}, rowid FROM transfer_jobs WHERE state IN ({}) ORDER BY priority DESC, "
                                       "created_at, rowid",
                                       kJobColumns, states_list(states)));
}

// Returns each site with a queued job once, in ascending order. With queued jobs for a, a and b
// the steps find a, then b, then nothing. INDEXED BY makes the prepare fail if the index is
// missing, instead of falling back to a table scan.
Result<std::vector<std::string>> queued_sites(store::Connection& c) {
  // A walk over idx_jobs_site: each step seeks past the site before it.
  auto first = c.prepare_cached(
      "SELECT profile_id FROM transfer_jobs INDEXED BY idx_jobs_site WHERE state = 'queued' "
      "ORDER BY profile_id LIMIT 1");
  if (!first) return fail(first.error());
  auto got = first->query_optional([](const store::Row& r) { return r.get<std::string>(0); });
  if (!got) return fail(got.error());
  std::vector<std::string> sites;
  if (!*got) return sites;
  sites.push_back(std::move(**got));
  auto next = c.prepare_cached(
      "SELECT profile_id FROM transfer_jobs INDEXED BY idx_jobs_site WHERE state = 'queued' AND profile_id > ?1 "
      "ORDER BY profile_id LIMIT 1");
  if (!next) return fail(next.error());
  for (;;) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset has
    // to come before the bind.
    next->reset();
    if (auto b = next->bind(1, sites.back()); !b) return fail(b.error());
    auto after = next->query_optional([](const store::Row& r) { return r.get<std::string>(0); });
    if (!after) return fail(after.error());
    if (!*after) return sites;
    sites.push_back(std::move(**after));
  }
}

Result<std::vector<QueuedJob>> list_queued_for_site(const store::Store& store, std::string_view profile_id,
                                                   std::size_t limit, const QueuedJob* after) {
  return store.with_conn([&](store::Connection& c) { return list_queued_for_site(c, profile_id, limit, after); });
}

// Returns one page of a site's queued jobs, highest priority first and oldest first within a
// priority. Pass the last job of a page as after to get the next one, or null to start from the
// top.
Result<std::vector<QueuedJob>> list_queued_for_site(store::Connection& c, std::string_view profile_id,
                                                   std::size_t limit, const QueuedJob* after) {
  // The condition repeats the sort order. After a job with priority 5, created_at 100 and rowid 7
  // come the lower priorities, then within 5 the later times, then at time 100 the rowids above 7.
  // Changing one without the other would skip or repeat jobs.
  auto st = c.prepare_cached(fmt::format(
      "SELECT {}, rowid FROM transfer_jobs INDEXED BY idx_jobs_site WHERE state = 'queued' AND profile_id = ?1 "
      "AND (?3 IS NULL OR priority < ?3 OR (priority = ?3 AND (created_at > ?4 OR (created_at = ?4 AND rowid > ?5)))) "
      "ORDER BY priority DESC, created_at, rowid LIMIT ?2",
      kJobColumns));
  if (!st) return fail(st.error());
  // Left empty for the first page; ?3 is then NULL and the whole position test is passed over.
  std::optional<std::int64_t> priority, created_at, rowid;
  if (after) {
    priority = after->job.priority;
    created_at = after->job.created_at;
    rowid = after->rowid;
  }
  if (auto b = st->bind_all(profile_id, static_cast<std::int64_t>(limit), priority, created_at, rowid); !b)
    return fail(b.error());
  return read_jobs(c, *st, [](const store::Row& r) -> Result<QueuedJob> {
    auto job = read_job_row(r);
    if (!job) return fail(job.error());
    // The rowid is kept with the job because the next page needs it to tell apart jobs of equal
    // priority and time.
    auto id = r.get<std::int64_t>(26);
    if (!id) return fail(id.error());
    return QueuedJob{*id, std::move(*job)};
  });
}

Result<bool> any_job_in_states(const store::Store& store, std::span<const JobState> states) {
  return store.with_conn([&](store::Connection& c) -> Result<bool> {
    auto st = c.prepare_cached(
        fmt::format("SELECT 1 FROM transfer_jobs WHERE state IN ({}) LIMIT 1", states_list(states)));
    if (!st) return fail(st.error());
    // A step that finds a row gives true; LIMIT 1 spares the search for more.
    return st->step();
  });
}

// Gives a name in every case: a failed lookup yields a fixed text instead of an error, so that
// history rows can still be written for a site that is gone.
std::string site_name(const store::Store& store, std::string_view profile_id) {
  auto p = store::get_profile(store, profile_id);
  if (!p) return "deleted site";
  return p->name;
}

// The two optionals inside keep two cases apart: no row for the id, which becomes not_found, and a
// row whose stamp is NULL, which is returned as an empty value.
Result<std::optional<std::string>> load_source_stamp(const store::Store& store, std::string_view id) {
  auto got = store.with_conn([&](store::Connection& c) -> Result<std::optional<std::optional<std::string>>> {
    auto st = c.prepare_cached("SELECT source_stamp FROM transfer_jobs WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, id); !b) return fail(b.error());
    return st->query_optional([](const store::Row& r) { return r.get<std::optional<std::string>>(0); });
  });
  if (!got) return fail(got.error());
  if (!*got) return fail(CoreError::not_found(fmt::format("job {}", id)));
  return std::move(**got);
}

}  // namespace jyr_core::engine
