#pragma once
// The local SQLite store: the one shared connection and the lock that serialises its use,
// transaction scopes, the locked-database retry, fresh separate connections, and the
// schema step with its migrations.
//
// Discipline: every statement on the shared connection runs while the calling thread holds
// db_lock() — inside a Tx scope, inside with_db_retry, or under an explicit lock_guard.
// A thread that already holds the lock may enter scopes and retried operations again.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lr::db {

// An SQLite failure. `code` is the primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, …).
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& msg) : std::runtime_error(msg), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One prepared statement. Statements handed out by Connection::prepare are cached by the
// connection: the handle resets and clears its bindings when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt, bool owned, std::string sql);
  Stmt(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& operator=(Stmt&&) = delete;
  ~Stmt();

  // Binds by 1-based index.
  Stmt& bind(int idx, std::nullptr_t);
  Stmt& bind(int idx, int64_t v);
  Stmt& bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
  Stmt& bind(int idx, double v);
  Stmt& bind(int idx, std::string_view v);
  Stmt& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Stmt& bind(int idx, const std::optional<std::string>& v);
  Stmt& bind(int idx, const std::optional<int64_t>& v);
  Stmt& bind(int idx, const std::optional<double>& v);

  template <typename... A>
  Stmt& bind_all(A&&... args) {
    int i = 0;
    (bind(++i, std::forward<A>(args)), ...);
    return *this;
  }

  // Advances; true when a row is available.
  bool step();
  // Runs to completion, ignoring rows.
  void run();

  bool is_null(int col) const;
  int64_t col_int(int col) const;
  double col_double(int col) const;
  std::string col_text(int col) const;
  std::optional<std::string> col_opt_text(int col) const;
  std::optional<int64_t> col_opt_int(int col) const;
  std::optional<double> col_opt_double(int col) const;
  int column_count() const;
  // The current row as an object keyed by column name, with SQLite's own value types.
  nlohmann::json row_json() const;

  void reset();

 private:
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool owned_;
  std::string sql_;
};

class Connection {
 public:
  // Opens (creating) the file; busy_ms is the busy wait. Throws SqliteError.
  static std::unique_ptr<Connection> open(const std::string& path, int busy_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void exec(const std::string& sql);
  // A cached prepared statement (the same text reuses the compiled statement).
  Stmt prepare(const std::string& sql);
  // A one-off statement, finalised when the handle goes.
  Stmt prepare_uncached(const std::string& sql);
  int64_t last_insert_rowid() const;
  int changes() const;
  bool in_transaction() const;
  bool table_exists(const std::string& name);
  sqlite3* handle() { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// The process-wide re-entrant database lock.
std::recursive_mutex& db_lock();

// Folder of the main database (the data directory unless overridden by open_at).
std::string data_dir();
std::string main_db_path();

// Initialises the database layer: creates the data directory, opens the shared connection,
// runs the schema step and the migrations. Called once when the service loads; later calls
// return at once unless open_at re-pointed the layer.
void init();
// Re-points the database layer at another data directory (tests, tools): closes the shared
// connection; the next init() or shared() opens "<dir>/lumarest.db".
void open_at(const std::string& dir);

// Grows every time open_at re-points the layer, so caches of database content can tell.
uint64_t epoch();

// The shared connection (opened and initialised on first use). Use it only under db_lock().
Connection& shared();

// A fresh connection to the main database for one operation: no pragmas, 5 s busy wait.
std::unique_ptr<Connection> open_separate();

// Transaction scope on the shared connection. Nested scopes in one thread join the outer
// transaction; the outermost commits (or rolls back when an exception escapes).
class Tx {
 public:
  Tx();
  ~Tx() noexcept(false);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Commits what was done so far; later statements run in a new transaction that the
  // outermost scope's end commits.
  void commit();
  Connection& conn() { return shared(); }

 private:
  int uncaught_at_entry_;
};

// Runs f inside one transaction scope and returns its result.
template <typename F>
auto in_tx(F&& f) -> decltype(f(std::declval<Connection&>())) {
  Tx tx;
  return f(tx.conn());
}

// Current nesting depth of this thread's scopes (tests and assertions).
int tx_depth();

// ---- the locked-database retry ----
struct RetryPolicy {
  int max_retries = 6;
  double base_delay_s = 0.05;
  double max_delay_s = 0.6;
};
// Clock and sleep used by the retry, replaceable in tests so they need not sleep.
struct RetryClock {
  std::function<double()> now;            // Unix seconds, fractional
  std::function<void(double)> sleep;      // seconds
};
void set_retry_clock(RetryClock clock);   // empty members restore the real ones
bool is_locked_error(const std::exception& e);
// The delay before retry n (1-based) for a given wall time, jitter included.
double retry_delay(int n, double now_s, const RetryPolicy& p = {});

namespace detail {
void retry_pause(int n, const RetryPolicy& p);
}

template <typename F>
auto with_db_retry(F&& f, RetryPolicy p = {}) -> decltype(f()) {
  int retries = 0;
  for (;;) {
    try {
      std::lock_guard lk(db_lock());
      return f();
    } catch (const SqliteError& e) {
      if (!is_locked_error(e) || retries >= p.max_retries) throw;
    }
    ++retries;
    detail::retry_pause(retries, p);
  }
}

// ---- schema ----
// The restore tables: in the main database's schema step and in the restore database.
extern const char* const kRestoreTablesSql;
void init_db();                        // the schema step, on the shared connection
int run_migrations();                  // returns the resulting user_version
int get_db_version();                  // 0 when unreadable
void ensure_uploaded_schema();
void ensure_restore_suppress_schema();
inline constexpr int kSchemaVersion = 1;

// Unix time in whole seconds.
int64_t unix_now();
double unix_now_f();

}  // namespace lr::db
