#pragma once

// The application's SQLite database: one connection behind one mutex, shared by every subsystem.
//
// Every store operation, ours and those of other subsystems, runs its statements inside one
// with_conn (or with_transaction) call, which holds the mutex for the length of the callback. Nobody
// keeps a Statement, Row or Transaction past the callback that made it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"
#include "core/store/sqlite.hpp"

namespace jyr_core::store {

// The database file's name inside the data folder.
inline constexpr std::string_view kDatabaseFileName = "jyr-transfer.db";
// How long a statement that meets another process's lock retries before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

// The schema: one script of idempotent statements, run statement by statement at open.
extern const std::string_view kSchemaSql;

class Store {
 public:
  // Creates the data folder (mode 0700, with any missing parents), opens or creates
  // "jyr-transfer.db" in it (mode 0600; its -wal and -shm companions follow the file's mode), sets the
  // busy time-out, runs the schema, the dest_profile_id migration and the version row. A folder that
  // cannot be made gives CoreError::io; any SQLite failure gives CoreError::database.
  static Result<Store> open(const std::filesystem::path& data_dir);

  // Lends the connection to f (called as f(Connection&)) while the mutex is held; gives f's result.
  template <class F>
  decltype(auto) with_conn(F&& f) const {
    std::lock_guard lock(inner_->mu);
    return std::forward<F>(f)(inner_->conn);
  }

  // The same, with the token hooked to sqlite3_interrupt: a cancel stops the running statement and
  // every later step of the callback fails with CoreError::cancelled.
  template <class F>
  decltype(auto) with_conn(const runtime::CancelToken& token, F&& f) const {
    std::lock_guard lock(inner_->mu);
    auto scope = inner_->conn.interruptible(token);
    return std::forward<F>(f)(inner_->conn);
  }

  // Runs f (giving a Result) inside one write transaction (BEGIN IMMEDIATE) under the mutex:
  // committed when f succeeds, rolled back when f fails or the commit does.
  template <class F>
  auto with_transaction(F&& f) const -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    std::lock_guard lock(inner_->mu);
    auto tx = inner_->conn.transaction();
    if (!tx) return R(fail(tx.error()));
    R r = f(inner_->conn);
    if (!r) return r;  // the transaction's destructor rolls back
    if (auto c = tx->commit(); !c) return R(fail(c.error()));
    return r;
  }

  // The database file's path.
  const std::filesystem::path& path() const { return inner_->path; }

  // Counts the saves of the settings (save_settings counts each after its write), so that a
  // reader can keep the settings it read until the count moves on.
  std::uint64_t settings_generation() const { return inner_->settings_saved.load(std::memory_order_acquire); }
  void count_settings_saved() const { inner_->settings_saved.fetch_add(1, std::memory_order_acq_rel); }

 private:
  struct Inner {
    Inner(Connection c, std::filesystem::path p) : conn(std::move(c)), path(std::move(p)) {}
    std::mutex mu;
    Connection conn;
    std::filesystem::path path;
    std::atomic<std::uint64_t> settings_saved{0};
  };
  explicit Store(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace jyr_core::store
