/*
 * Makes the SQLite calls behind the connection, statement, row and transaction types and turns
 * result codes into Results. A statement works through the connection it came from: it checks that
 * connection's cancel state before each step, asks it for error texts and, if cached, hands its
 * handle back on release. SQLite keeps one current error message per connection, so an error is
 * built before further calls can replace it. Transactions run their BEGIN and COMMIT through the
 * same cached statements, while rollback goes straight to SQLite.
 */
#include "core/store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace jyr_core::store {

namespace {

ValueType to_value_type(int t) {
  switch (t) {
    case SQLITE_INTEGER: return ValueType::Integer;
    case SQLITE_FLOAT: return ValueType::Real;
    case SQLITE_TEXT: return ValueType::Text;
    case SQLITE_BLOB: return ValueType::Blob;
    default: return ValueType::Null;
  }
}

// Connections opened here give extended result codes, whose low byte is the primary code:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
bool is_error(int rc) {
  int primary = rc & 0xff;
  return primary != SQLITE_OK && primary != SQLITE_ROW && primary != SQLITE_DONE;
}

}  // namespace

std::string_view value_type_name(ValueType t) {
  switch (t) {
    case ValueType::Null: return "Null";
    case ValueType::Integer: return "Integer";
    case ValueType::Real: return "Real";
    case ValueType::Text: return "Text";
    case ValueType::Blob: return "Blob";
  }
  return "Null";
}

// ---- Row ----

int Row::column_count() const { return sqlite3_column_count(stmt_); }

std::string Row::column_name(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? std::string(n) : std::string();
}

ValueType Row::column_type(int index) const { return to_value_type(sqlite3_column_type(stmt_, index)); }

CoreError Row::type_error(int index, ValueType found) const {
  return CoreError::database(
      fmt::format("Invalid column type {} at index: {}, name: {}", value_type_name(found), index, column_name(index)));
}

CoreError Row::range_error(int index, std::int64_t value) const {
  return CoreError::database(fmt::format("Integer {} out of range at index {}", value, index));
}

Result<std::int64_t> Row::get_int64(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::database(fmt::format("Invalid column index: {}", index)));
  }
  // The type is checked first because SQLite's column readers convert silently: the text "12"
  // would otherwise read as the integer 12.
  auto t = column_type(index);
  if (t != ValueType::Integer) return fail(type_error(index, t));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Row::get_double(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::database(fmt::format("Invalid column index: {}", index)));
  }
  auto t = column_type(index);
  // An integer is accepted as a double, so a stored 3 reads as 3.0; beyond 2^53 the result may be
  // rounded.
  if (t == ValueType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  if (t != ValueType::Real) return fail(type_error(index, t));
  return sqlite3_column_double(stmt_, index);
}

Result<std::string> Row::get_text(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::database(fmt::format("Invalid column index: {}", index)));
  }
  auto t = column_type(index);
  if (t != ValueType::Text) return fail(type_error(index, t));
  // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form just
  // produced. The length also covers any embedded NUL bytes.
  const unsigned char* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  if (!p) return fail(conn_->error(sqlite3_errcode(conn_->handle())));
  std::string_view bytes(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
  if (!text::is_valid_utf8(bytes)) {
    return fail(CoreError::database(
        fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index)));
  }
  return std::string(bytes);
}

Result<std::string> Row::get_bytes(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::database(fmt::format("Invalid column index: {}", index)));
  }
  auto t = column_type(index);
  if (t != ValueType::Text && t != ValueType::Blob) return fail(type_error(index, t));
  const void* p = t == ValueType::Text ? static_cast<const void*>(sqlite3_column_text(stmt_, index))
                                       : sqlite3_column_blob(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty string here.
  if (!p) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<Blob> Row::get_blob(int index) const {
  if (index < 0 || index >= column_count()) {
    return fail(CoreError::database(fmt::format("Invalid column index: {}", index)));
  }
  auto t = column_type(index);
  if (t != ValueType::Blob) return fail(type_error(index, t));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  Blob b;
  if (p && n > 0) b.bytes.assign(p, p + n);
  return b;
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      sql_(std::move(o.sql_)),
      cached_(o.cached_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement held so far must go first, or its handle would be overwritten and never
    // finalised or cached.
    release();
    conn_ = std::exchange(o.conn_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    sql_ = std::move(o.sql_);
    cached_ = o.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A null stmt_ marks a statement that was moved from or already released, so a handle is given up
// once.
void Statement::release() {
  if (!stmt_) return;
  if (cached_ && conn_) {
    // The reset ends a run that was left half way, which could otherwise keep a lock while the
    // statement sits in the cache. Clearing the bindings stops the next user from inheriting old
    // values.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    conn_->return_to_cache(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Result<void> Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(conn_->error(rc));
}

Result<void> Statement::bind(int index, std::int64_t v) {
  return check_bind(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(v)));
}

Result<void> Statement::bind(int index, double v) { return check_bind(sqlite3_bind_double(stmt_, index, v)); }

Result<void> Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before the statement is stepped.
  return check_bind(sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, const Blob& v) {
  return check_bind(sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind(int index, Null) { return check_bind(sqlite3_bind_null(stmt_, index)); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

Result<bool> Statement::step() {
  // sqlite3_interrupt only stops statements that are already running. This check catches a token
  // cancelled between two steps.
  if (conn_->cancel_requested()) {
    sqlite3_reset(stmt_);
    return fail(CoreError::cancelled());
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // sqlite3_reset gives back the same error code; the message stays with the connection.
  CoreError err = conn_->error(rc);
  sqlite3_reset(stmt_);
  return fail(std::move(err));
}

Result<int> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return fail(r.error());
    if (!*r) break;
  }
  // SQLite counts only INSERT, UPDATE and DELETE here. After another kind of statement, such as
  // BEGIN, the number still belongs to an earlier one.
  return sqlite3_changes(conn_->handle());
}

// The result code is dropped because sqlite3_reset merely repeats the error of the last step,
// which step() has already reported.
void Statement::reset() { sqlite3_reset(stmt_); }

// ---- Transaction ----

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (!conn_) return fail(CoreError::database("transaction already finished"));
  auto st = conn_->prepare_cached("COMMIT");
  if (!st) return fail(st.error());
  // COMMIT passes through step(), so a cancelled token makes it fail and the transaction is rolled
  // back.
  auto r = st->run();
  if (!r) return fail(r.error());  // still open: the destructor rolls it back
  conn_ = nullptr;
  return {};
}

// SQLite may end a transaction by itself after some errors, such as a full disk. The autocommit
// test skips the ROLLBACK then, as there is nothing left to undo.
void Transaction::rollback() {
  if (!conn_) return;
  // Run directly, past the cancel check: a cancelled call must still leave no open transaction.
  if (!sqlite3_get_autocommit(conn_->handle())) sqlite3_exec(conn_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  conn_ = nullptr;
}

// ---- InterruptScope ----

InterruptScope::InterruptScope(Connection* conn, const runtime::CancelToken& token)
    : conn_(conn), previous_(conn->active_token_) {
  // The token is set before the callback is registered, so error() can already report an interrupt
  // from it as cancelled.
  conn_->active_token_ = token;
  sqlite3* db = conn_->db_;
  reg_ = token.on_cancel([db] { sqlite3_interrupt(db); });
}

InterruptScope::InterruptScope(InterruptScope&& o) noexcept
    : conn_(std::exchange(o.conn_, nullptr)), previous_(std::move(o.previous_)), reg_(std::move(o.reg_)) {}

// Scopes on one connection must end in the reverse order of their creation, since each puts back
// the token it found. A moved-from scope has a null conn_ and restores nothing.
InterruptScope::~InterruptScope() {
  reg_.reset();  // waits for a callback that is running right now
  if (conn_) conn_->active_token_ = std::move(previous_);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails, and its message is copied before
    // the handle is closed. Without a handle only the code's general text is available.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(CoreError::database(std::move(msg)));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// Live statements, transactions and interrupt scopes point to the Connection object itself and do
// not follow a move. Move a connection only while none of them exists.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)), active_token_(std::move(o.active_token_)) {
  // Both objects must not list the same handles, or each destructor would finalise them.
  o.cache_.clear();
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
    o.cache_.clear();
    active_token_ = std::move(o.active_token_);
  }
  return *this;
}

Connection::~Connection() {
  // Idle statements are finalised before the close. With sqlite3_close_v2, a statement still held
  // elsewhere delays the real closing until it is finalised.
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
}

CoreError Connection::error(int rc) const {
  // An interrupt counts as a cancellation only if the active token was cancelled; otherwise it is
  // reported as a database error.
  if ((rc & 0xff) == SQLITE_INTERRUPT && cancel_requested()) return CoreError::cancelled();
  const char* msg = db_ ? sqlite3_errmsg(db_) : nullptr;
  // sqlite3_errmsg speaks of the latest call; fall back to the code's own text when it says nothing.
  if (!msg || !*msg || std::string_view(msg) == "not an error") msg = sqlite3_errstr(rc);
  return CoreError::database(msg);
}

Result<void> Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return fail(error(rc));
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error(rc));
  }
  // Empty text or a lone comment compiles without error but yields no statement.
  if (!stmt) return fail(CoreError::database("SQL contains no statements"));
  // Refuse a second statement after the first rather than silently ignore it.
  std::size_t used = static_cast<std::size_t>(tail - sql.data());
  if (used < sql.size()) {
    sqlite3_stmt* extra = nullptr;
    // The rest is compiled to see whether it holds anything: "SELECT 1; -- x" passes because a
    // comment gives no statement, while "SELECT 1; SELECT 2" is refused. A rest that does not
    // compile is refused too.
    int rc2 = sqlite3_prepare_v2(db_, tail, static_cast<int>(sql.size() - used), &extra, nullptr);
    bool more = rc2 != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(stmt);
      return fail(CoreError::database("Multiple statements provided"));
    }
  }
  return Statement(this, stmt, std::string(sql), false);
}

// A hit is taken out of the list, so two live statements with the same SQL never share a handle.
// The second one is prepared anew, and both may later sit in the cache under equal text.
Result<Statement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      sqlite3_stmt* stmt = it->second;
      std::string text = std::move(it->first);
      cache_.erase(it);
      return Statement(this, stmt, std::move(text), true);
    }
  }
  auto st = prepare(sql);
  if (!st) return fail(st.error());
  // This flag makes release() return the handle to the cache instead of finalising it.
  st->cached_ = true;
  return std::move(*st);
}

void Connection::return_to_cache(std::string sql, sqlite3_stmt* stmt) {
  cache_.emplace_front(std::move(sql), stmt);
  // New entries go to the front, so a 33rd pushes out the one at the back, which was returned
  // longest ago.
  while (cache_.size() > kCacheCapacity) {
    sqlite3_finalize(cache_.back().second);
    cache_.pop_back();
  }
}

Result<void> Connection::execute_batch(std::string_view sql) {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    if (cancel_requested()) return fail(CoreError::cancelled());
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(error(rc));
    }
    p = tail;
    if (!stmt) continue;  // white space or a comment
    // One step completes a statement that yields no rows. SQLITE_ROW is not an error to
    // is_error(), so a query simply ends after its first row.
    rc = sqlite3_step(stmt);
    if (is_error(rc)) {
      CoreError err = error(rc);
      sqlite3_finalize(stmt);
      return fail(std::move(err));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

// IMMEDIATE asks for the write lock at once, so a conflict with another writer shows up here and
// not at the first write. SQLite does not nest BEGIN, so this fails while a transaction is open.
Result<Transaction> Connection::transaction() {
  auto st = prepare_cached("BEGIN IMMEDIATE");
  if (!st) return fail(st.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return Transaction(this);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

// Autocommit is off between BEGIN and the matching COMMIT or ROLLBACK, so true means that no
// transaction is open.
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace jyr_core::store
