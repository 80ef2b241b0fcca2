#pragma once

// A thin layer over SQLite 3: one connection, prepared statements with positional binds (?1, ?2, ...),
// typed column reads that fail on a wrong type, a cache of prepared statements keyed by SQL text,
// write transactions that begin IMMEDIATE, and sqlite3_interrupt driven by a CancelToken.
// Every failure is a CoreError::database carrying SQLite's text (or the reader's own text for a column
// of the wrong type); a cancelled call gives CoreError::cancelled.
//
// A Connection is used by one thread at a time (the store's mutex sees to it). Statements, rows and
// transactions borrow the connection and must not outlive it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/runtime/cancel.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace jyr_core::store {

class Connection;

// The bytes of a BLOB parameter or column.
struct Blob {
  std::vector<std::uint8_t> bytes;
};

// SQL NULL as a parameter.
struct Null {};

// SQLite's fundamental type of a column value, by name as the error texts print it.
enum class ValueType { Null, Integer, Real, Text, Blob };
std::string_view value_type_name(ValueType t);

// The current row of a stepped statement. Valid until the statement is stepped, reset or destroyed.
class Row {
 public:
  // Reads column `index` (0-based) as T. Supported: std::int64_t, std::int32_t, std::uint32_t,
  // std::uint16_t, int, bool, double, std::string, Blob, std::uint64_t (see below), and std::optional
  // of any of them (NULL gives none). A value of the wrong type fails with "Invalid column type {Type}
  // at index: {i}, name: {n}"; an integer that does not fit T with "Integer {v} out of range at index
  // {i}"; text that is not valid UTF-8 with "Conversion error from type Text at index: {i}, invalid
  // utf-8 sequence".
  //
  // An unsigned 64-bit value (a size) is kept in an INTEGER column as the signed value with the same
  // bits, so that every value round-trips: 2^63 and more are negative in SQL, and read back as
  // themselves here. Bind a std::uint64_t and read a std::uint64_t; never compare such a column in SQL.
  template <class T>
  Result<T> get(int index) const;

  // The bytes of a TEXT or BLOB column as they are stored, whether UTF-8 or not.
  Result<std::string> get_bytes(int index) const;

  int column_count() const;
  std::string column_name(int index) const;
  ValueType column_type(int index) const;

 private:
  friend class Statement;
  Row(Connection* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}

  Result<std::int64_t> get_int64(int index) const;
  Result<double> get_double(int index) const;
  Result<std::string> get_text(int index) const;
  Result<Blob> get_blob(int index) const;
  CoreError type_error(int index, ValueType found) const;
  CoreError range_error(int index, std::int64_t value) const;
  template <class I>
  Result<I> get_integral(int index) const;

  Connection* conn_;
  sqlite3_stmt* stmt_;
};

template <class T>
struct result_value {
  using type = T;
};
template <class T>
struct result_value<tl::expected<T, CoreError>> {
  using type = T;
};
// The value type of a row-mapping function: T for a function giving Result<T> or T.
template <class F>
using row_value_t = typename result_value<std::remove_cvref_t<std::invoke_result_t<F&, Row&>>>::type;

// A prepared statement. Move-only. A statement taken from the connection's cache goes back to the cache
// (reset, bindings cleared) when destroyed; any other is finalised.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds one value to the positional parameter ?index (1-based).
  Result<void> bind(int index, std::int64_t v);
  Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Result<void> bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Result<void> bind(int index, std::uint16_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  // The same bits as a signed value (see Row::get).
  Result<void> bind(int index, std::uint64_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind(int index, double v);
  Result<void> bind(int index, std::string_view v);
  Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, const Blob& v);
  Result<void> bind(int index, Null);
  Result<void> bind(int index, std::nullptr_t) { return bind(index, Null{}); }
  template <class T>
  Result<void> bind(int index, const std::optional<T>& v) {
    if (!v) return bind(index, Null{});
    return bind(index, *v);
  }

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    Result<void> r{};
    int i = 0;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // Runs one step. True when a row is ready (read it with row()), false when the statement is done.
  Result<bool> step();
  Row row() { return Row(conn_, stmt_); }

  // Steps to the end, ignoring rows; gives the number of rows changed.
  Result<int> run();

  // Resets the statement for another run (the bindings stay).
  void reset();

  // The first row mapped by f (Row& -> Result<T> or T), or "Query returned no rows".
  template <class F>
  auto query_row(F&& f) -> Result<row_value_t<F>>;
  // The first row mapped by f, or none when there is no row.
  template <class F>
  auto query_optional(F&& f) -> Result<std::optional<row_value_t<F>>>;
  // Every row mapped by f, in order. The first failure ends the whole query.
  template <class F>
  auto query_map(F&& f) -> Result<std::vector<row_value_t<F>>>;

  int parameter_count() const;
  sqlite3_stmt* handle() const { return stmt_; }
  const std::string& sql() const { return sql_; }

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, std::string sql, bool cached)
      : conn_(conn), stmt_(stmt), sql_(std::move(sql)), cached_(cached) {}
  Result<void> check_bind(int rc);
  void release();

  Connection* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
  bool cached_ = false;
};

// A write transaction begun with BEGIN IMMEDIATE. Rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Rolls back now; the destructor then does nothing.
  void rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// While alive, cancelling the token interrupts the connection's running statement (sqlite3_interrupt),
// and every later step of the connection fails with CoreError::cancelled.
class InterruptScope {
 public:
  InterruptScope(InterruptScope&& other) noexcept;
  InterruptScope& operator=(InterruptScope&&) = delete;
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
  ~InterruptScope();

 private:
  friend class Connection;
  InterruptScope(Connection* conn, const runtime::CancelToken& token);
  Connection* conn_;
  std::optional<runtime::CancelToken> previous_;
  runtime::CancelRegistration reg_;
};

class Connection {
 public:
  // Opens (flags are SQLITE_OPEN_* values). On failure the handle is closed and the error is
  // CoreError::database with SQLite's text.
  static Result<Connection> open(const std::filesystem::path& path, int flags);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Result<void> busy_timeout(int ms);

  // Prepares one statement anew.
  Result<Statement> prepare(std::string_view sql);
  // Takes the statement for this SQL text from the cache of prepared statements, preparing it on first
  // use. It returns to the cache when the Statement is destroyed.
  Result<Statement> prepare_cached(std::string_view sql);

  // Prepares, binds the arguments to ?1, ?2, ... and runs one statement to its end; gives the number of
  // rows changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind_all(args...); !b) return fail(b.error());
    return st->run();
  }

  // Runs a script of statements one by one. A statement that answers with rows is stepped once and its
  // row ignored. The first failure stops the script; the statements before it stay applied.
  Result<void> execute_batch(std::string_view sql);

  // Begins a write transaction (BEGIN IMMEDIATE).
  Result<Transaction> transaction();

  // Hooks sqlite3_interrupt to the token for the scope's life.
  [[nodiscard]] InterruptScope interruptible(const runtime::CancelToken& token) { return InterruptScope(this, token); }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool is_autocommit() const;
  std::size_t cached_statement_count() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

  // The error for a result code of this connection: cancelled when an interrupt came from the active
  // token, otherwise CoreError::database with SQLite's message.
  CoreError error(int rc) const;
  // True when a token of an interrupt scope has been cancelled.
  bool cancel_requested() const { return active_token_ && active_token_->is_cancelled(); }

  // Statements kept in the cache at most; the least recently used one goes first.
  static constexpr std::size_t kCacheCapacity = 32;

 private:
  friend class Statement;
  friend class InterruptScope;
  explicit Connection(sqlite3* db) : db_(db) {}
  void return_to_cache(std::string sql, sqlite3_stmt* stmt);
  void clear_cache();

  sqlite3* db_ = nullptr;
  // Cache of idle prepared statements, most recently returned first.
  std::list<std::pair<std::string, sqlite3_stmt*>> cache_;
  std::optional<runtime::CancelToken> active_token_;
};

// ---- templates ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class I>
Result<I> Row::get_integral(int index) const {
  auto v = get_int64(index);
  if (!v) return fail(v.error());
  if constexpr (std::is_same_v<I, std::int64_t>) {
    return *v;
  } else {
    static_assert(sizeof(I) < sizeof(std::int64_t), "integer type wider than a column value");
    if (*v < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
        *v > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
      return fail(range_error(index, *v));
    }
    return static_cast<I>(*v);
  }
}

template <class T>
Result<T> Row::get(int index) const {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if (column_type(index) == ValueType::Null) return T{};
    auto v = get<Inner>(index);
    if (!v) return fail(v.error());
    return T{std::move(*v)};
  } else if constexpr (std::is_same_v<T, bool>) {
    auto v = get_int64(index);
    if (!v) return fail(v.error());
    return *v != 0;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    auto v = get_int64(index);
    if (!v) return fail(v.error());
    return static_cast<std::uint64_t>(*v);
  } else if constexpr (std::is_integral_v<T>) {
    return get_integral<T>(index);
  } else if constexpr (std::is_same_v<T, double>) {
    return get_double(index);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return get_text(index);
  } else if constexpr (std::is_same_v<T, Blob>) {
    return get_blob(index);
  } else {
    static_assert(sizeof(T) == 0, "unsupported column type");
  }
}

template <class F>
auto Statement::query_row(F&& f) -> Result<row_value_t<F>> {
  auto got = query_optional(std::forward<F>(f));
  if (!got) return fail(got.error());
  if (!*got) return fail(CoreError::database("Query returned no rows"));
  return std::move(**got);
}

template <class F>
auto Statement::query_optional(F&& f) -> Result<std::optional<row_value_t<F>>> {
  using T = row_value_t<F>;
  auto has = step();
  if (!has) return fail(has.error());
  if (!*has) return std::optional<T>{};
  Row r = row();
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f(r))>, Result<T>>) {
    auto v = f(r);
    if (!v) return fail(v.error());
    return std::optional<T>{std::move(*v)};
  } else {
    return std::optional<T>{f(r)};
  }
}

template <class F>
auto Statement::query_map(F&& f) -> Result<std::vector<row_value_t<F>>> {
  using T = row_value_t<F>;
  std::vector<T> out;
  for (;;) {
    auto has = step();
    if (!has) return fail(has.error());
    if (!*has) break;
    Row r = row();
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f(r))>, Result<T>>) {
      auto v = f(r);
      if (!v) return fail(v.error());
      out.push_back(std::move(*v));
    } else {
      out.push_back(f(r));
    }
  }
  return out;
}

}  // namespace jyr_core::store
