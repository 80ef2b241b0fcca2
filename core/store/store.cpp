#include "core/store/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace jyr_core::store {

const std::string_view kSchemaSql = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS transfer_jobs (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  profile_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  local_path TEXT NOT NULL,
  remote_path TEXT NOT NULL,
  is_dir INTEGER NOT NULL,
  state TEXT NOT NULL,
  bytes_total INTEGER,
  bytes_done INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0,
  conflict_policy TEXT NOT NULL,
  verify INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL,
  next_attempt_at INTEGER,
  error TEXT,
  error_code TEXT,
  conflict TEXT,
  digest TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  version INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_jobs_state ON transfer_jobs(state, priority DESC, created_at);
CREATE INDEX IF NOT EXISTS idx_jobs_parent ON transfer_jobs(parent_id);
-- The scheduler reads the queued jobs of one site at a time.
CREATE INDEX IF NOT EXISTS idx_jobs_site ON transfer_jobs(state, profile_id, priority DESC, created_at);

CREATE TABLE IF NOT EXISTS known_hosts (
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  algorithm TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (host, port, algorithm)
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  finished_at INTEGER NOT NULL,
  direction TEXT NOT NULL,
  site TEXT NOT NULL,
  dest_site TEXT,
  source TEXT NOT NULL,
  destination TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  seconds REAL NOT NULL,
  result TEXT NOT NULL,
  error TEXT,
  digest TEXT
);

CREATE INDEX IF NOT EXISTS idx_history_time ON history(finished_at DESC);

CREATE TABLE IF NOT EXISTS schedules (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS profile_tombstones (
  id TEXT PRIMARY KEY,
  deleted_at INTEGER NOT NULL
);
)sql";

namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_dir(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder it creates; an existing folder is fine.
Result<void> create_folders(const std::filesystem::path& p) {
  if (p.empty()) return {};
  if (::mkdir(p.c_str(), kFolderMode) == 0) return {};
  int err = errno;
  if (err == ENOENT && p.has_parent_path() && p.parent_path() != p) {
    if (auto r = create_folders(p.parent_path()); !r) return r;
    if (::mkdir(p.c_str(), kFolderMode) == 0) return {};
    err = errno;
  }
  if (is_dir(p)) return {};
  return fail(CoreError::from_errno(err));
}

// The database and its companions hold every profile and host key: owner-only. A new file is made 0600
// before SQLite opens it (SQLite gives its -wal and -shm files the mode of the database file); files
// left wider by an older build are narrowed.
void secure_files(const std::filesystem::path& db) {
  int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = db.string() + suffix;
    struct stat st{};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      ::chmod(name.c_str(), kFileMode);
    }
  }
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& data_dir) {
  std::filesystem::path db_path = data_dir / kDatabaseFileName;
  if (db_path.has_parent_path()) {
    if (auto r = create_folders(db_path.parent_path()); !r) return fail(r.error());
  }
  secure_files(db_path);

  auto conn = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE);
  if (!conn) return fail(conn.error());
  if (auto r = conn->busy_timeout(kBusyTimeoutMs); !r) return fail(r.error());
  // With the write-ahead log, NORMAL syncs at checkpoints instead of at every commit: a commit
  // survives the program being killed, and the database stays sound through a power loss (which
  // may take the last commits with it). The job table takes several commits per transferred file.
  if (auto r = conn->execute("PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
  if (auto r = conn->execute_batch(kSchemaSql); !r) return fail(r.error());

  {
    auto st = conn->prepare("SELECT 1 FROM pragma_table_info('transfer_jobs') WHERE name = 'dest_profile_id'");
    if (!st) return fail(st.error());
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) {
      if (auto r = conn->execute("ALTER TABLE transfer_jobs ADD COLUMN dest_profile_id TEXT"); !r) {
        return fail(r.error());
      }
    }
  }
  // Where a job keeps the size and time of the source its partial file was started from.
  {
    auto st = conn->prepare("SELECT 1 FROM pragma_table_info('transfer_jobs') WHERE name = 'source_stamp'");
    if (!st) return fail(st.error());
    auto has = st->step();
    if (!has) return fail(has.error());
    if (!*has) {
      if (auto r = conn->execute("ALTER TABLE transfer_jobs ADD COLUMN source_stamp TEXT"); !r) {
        return fail(r.error());
      }
    }
  }
  if (auto r = conn->execute("INSERT OR IGNORE INTO meta(key, value) VALUES ('schema_version', '1')"); !r) {
    return fail(r.error());
  }
  return Store(std::make_shared<Inner>(std::move(*conn), std::move(db_path)));
}

}  // namespace jyr_core::store
