/*
 * Implements the local SQLite store behind one lazily opened shared connection, whose handle,
 * directory and initialised flag sit in a function-local State guarded by open_mu, while the
 * re-entrant db_lock() serialises the statements themselves. shared() opens the file and calls
 * init() on first use, which runs the schema step and then the numbered migrations. Tx keeps a
 * per-thread depth, so only the outermost scope takes db_lock, issues BEGIN and ends with COMMIT
 * or ROLLBACK. open_at drops the connection and bumps the epoch, and Stmt wraps either a
 * connection-cached statement or an owned one-off.
 */
#include "db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <thread>

#include "config.h"
#include "log.h"
#include "text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lr::db {

// Every statement uses IF NOT EXISTS, so running this on each init, or on a database that already
// has the tables, changes nothing.
const char* const kRestoreTablesSql = R"SQL(
CREATE TABLE IF NOT EXISTS restore_jobs (
  id TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  restore_base TEXT NOT NULL,
  status TEXT NOT NULL,
  items_planned INTEGER,
  bytes_planned INTEGER,
  items_restored INTEGER DEFAULT 0,
  bytes_restored INTEGER DEFAULT 0,
  items_failed INTEGER DEFAULT 0,
  started_at TEXT NOT NULL,
  finished_at TEXT
);

CREATE TABLE IF NOT EXISTS restore_items (
  job_id TEXT,
  item_id TEXT,
  path TEXT,
  size INTEGER,
  status TEXT,
  error TEXT,
  PRIMARY KEY (job_id, item_id)
);
)SQL";

namespace {
using text::lower;

// ---- schema, in the order it is created ----
const char* const kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS uploaded_files (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL,
  source_label TEXT,
  rel_path TEXT NOT NULL,
  checksum TEXT,
  b2_key TEXT,
  size INTEGER,
  mtime REAL,
  abs_path TEXT,
  uploaded_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_uploaded_at ON uploaded_files(uploaded_at);
CREATE UNIQUE INDEX IF NOT EXISTS idx_uploaded_user_rel ON uploaded_files(user_id, rel_path);
CREATE INDEX IF NOT EXISTS idx_uploaded_user_checksum ON uploaded_files(user_id, checksum);
CREATE INDEX IF NOT EXISTS idx_uploaded_user_checksum_uploadedat
  ON uploaded_files(user_id, checksum, uploaded_at DESC);

CREATE TABLE IF NOT EXISTS queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  checksum TEXT,
  sha1 TEXT,
  size INTEGER,
  added_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),
  uploading_at INTEGER,
  done_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_queue_status ON queue(status, added_at);
CREATE INDEX IF NOT EXISTS idx_queue_path ON queue(path);
CREATE UNIQUE INDEX IF NOT EXISTS idx_queue_pending_path ON queue(path) WHERE status = 'pending';
-- The queue screen pages through one bucket at a time in id order; the uploading bucket
-- spans four states, so the index is on the bucket, with the rowid (id) as its tail.
CREATE INDEX IF NOT EXISTS idx_queue_bucket ON queue((CASE WHEN status IN ('claimed', 'ticketing', 'ready', 'uploading') THEN 'uploading' ELSE status END));

CREATE TABLE IF NOT EXISTS dirs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  recursive INTEGER NOT NULL DEFAULT 1,
  added_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);

CREATE TABLE IF NOT EXISTS watch_dirs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL UNIQUE,
  recursive INTEGER NOT NULL DEFAULT 1,
  added_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);

CREATE TABLE IF NOT EXISTS restored_suppress (
  user_id TEXT NOT NULL,
  source_label TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  until_ts REAL NOT NULL DEFAULT 0,
  abs_path TEXT,
  PRIMARY KEY (user_id, source_label, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_restored_suppress_abs ON restored_suppress(user_id, abs_path);

CREATE TABLE IF NOT EXISTS seen (
  digest TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  first_path TEXT NOT NULL,
  first_mtime REAL NOT NULL,
  first_seen_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER))
);
CREATE INDEX IF NOT EXISTS idx_seen_size ON seen(size);

CREATE VIEW IF NOT EXISTS v_user_active_plan AS
  SELECT u.id AS user_id,
         u.email AS email,
         s.plan_id AS plan_id,
         p.monthly_restore_b AS monthly_restore_bytes,
         p.storage_quota_b AS storage_quota_bytes,
         p.max_devices AS max_devices
    FROM users u
    LEFT JOIN subscriptions s ON s.user_id = u.id AND s.is_default = 1
    LEFT JOIN plans p ON p.id = s.plan_id;

)SQL";

// Row counts per status and per block of 4096 ids, kept by triggers in the same statement
// as every insert, delete and status change on any connection, so they are exact whatever
// path a row takes (workers, routes, start-up recovery, tools). The queue screen reads its
// totals and the statistics from here instead of counting the table, and finds the block
// where a deep page starts, so paging far into a bucket does not step over every earlier row.
// The table is filled from the queue when it (or any trigger) is created, in one transaction.
const char* const kQueueCountsObjects[] = {"queue_counts", "trg_queue_count_insert",
                                           "trg_queue_count_delete", "trg_queue_count_update"};
// Drops and recreates the table and all three triggers before refilling, so running it again
// always rebuilds the counts from scratch. A row's block is id / 4096: id 10000 lands in block 2.
// The delete trigger only decrements, so a (status, block) row can stay behind with n = 0.
const char* const kQueueCounts = R"SQL(
DROP TRIGGER IF EXISTS trg_queue_count_insert;
DROP TRIGGER IF EXISTS trg_queue_count_delete;
DROP TRIGGER IF EXISTS trg_queue_count_update;
DROP TABLE IF EXISTS queue_counts;
CREATE TABLE queue_counts (
  status TEXT NOT NULL,
  block INTEGER NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (status, block)
) WITHOUT ROWID;
INSERT INTO queue_counts(status, block, n) SELECT status, id / 4096, COUNT(*) FROM queue GROUP BY 1, 2;
CREATE TRIGGER trg_queue_count_insert AFTER INSERT ON queue BEGIN
  INSERT INTO queue_counts(status, block, n) VALUES (NEW.status, NEW.id / 4096, 1)
    ON CONFLICT(status, block) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER trg_queue_count_delete AFTER DELETE ON queue BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE status = OLD.status AND block = OLD.id / 4096;
END;
CREATE TRIGGER trg_queue_count_update AFTER UPDATE OF status, id ON queue
  WHEN OLD.status IS NOT NEW.status OR OLD.id IS NOT NEW.id BEGIN
  UPDATE queue_counts SET n = n - 1 WHERE status = OLD.status AND block = OLD.id / 4096;
  INSERT INTO queue_counts(status, block, n) VALUES (NEW.status, NEW.id / 4096, 1)
    ON CONFLICT(status, block) DO UPDATE SET n = n + 1;
END;
)SQL";

// A pending row falls in exactly one of this index and the claimable one: a NULL checksum or sha1
// makes length() NULL, which fails the claimable test but passes the IS NULL test here.
const char* const kNeedDigestIndex = R"SQL(
CREATE INDEX IF NOT EXISTS idx_queue_need_digest ON queue(id)
  WHERE status = 'pending'
    AND (checksum IS NULL OR length(checksum) != 64 OR sha1 IS NULL OR length(sha1) != 40);
)SQL";

// The rows finished as copies of a content, found again when the first copy's file is gone
// before that content was stored; without it every such lookup walks all done rows.
const char* const kDuplicatesIndex = R"SQL(
CREATE INDEX IF NOT EXISTS idx_queue_duplicates ON queue(checksum)
  WHERE status = 'done' AND error = 'duplicate';
)SQL";

// Rows ready for the upload workers' claim, oldest first: the claim reads the first few in
// id order instead of sorting every pending row on each pass.
const char* const kClaimableIndex = R"SQL(
CREATE INDEX IF NOT EXISTS idx_queue_claimable ON queue(id)
  WHERE status = 'pending' AND length(checksum) = 64 AND length(sha1) = 40;
)SQL";

// Created by migration_1, not by the schema step.
const char* const kVerificationState = R"SQL(
CREATE TABLE IF NOT EXISTS verification_state (
  user_id TEXT PRIMARY KEY,
  last_verification_date DATE,
  last_checkpoint_name TEXT,
  current_cycle INTEGER DEFAULT 1,
  cycle_started_at TIMESTAMP
);
)SQL";

// Reached only through state(). The connection is opened lazily, and initialised records whether
// the schema step has started for the current directory.
struct State {
  std::mutex open_mu;  // guards the two members below (not the database lock)
  std::string dir;     // empty: config::data_dir()
  std::unique_ptr<Connection> conn;
  // Set true before the schema step runs and put back to false if it throws.
  bool initialised = false;
};
// Function-local static: constructed on first call, the same object for the whole process.
State& state() {
  static State s;
  return s;
}

// Default-constructed with empty members, which retry_pause reads as "use the real clock and
// sleep".
RetryClock& retry_clock() {
  static RetryClock c;
  return c;
}

// Nesting depth of this thread's Tx scopes; only the step from 0 to 1 begins a transaction.
thread_local int t_depth = 0;
// Starts at 1 and is only increased, by open_at.
std::atomic<uint64_t> g_epoch{1};

bool has_column(Connection& c, const std::string& table, const std::string& column) {
  auto st = c.prepare_uncached("PRAGMA table_info(" + table + ")");
  while (st.step()) {
    if (st.col_text(1) == column) return true;
  }
  return false;
}

// An index named idx_uploaded_user_rel that predates the unique constraint is replaced.
void ensure_unique_uploaded_index(Connection& c) {
  // No row for the index, or a row whose flag is not 1, leaves unique false and the index is
  // rebuilt.
  auto st = c.prepare("SELECT \"unique\" FROM pragma_index_list('uploaded_files') WHERE name = ?");
  st.bind(1, "idx_uploaded_user_rel");
  bool unique = st.step() && st.col_int(0) == 1;
  st.reset();
  if (!unique) {
    c.exec("DROP INDEX IF EXISTS idx_uploaded_user_rel");
    // Building the unique index throws SqliteError when existing rows already share a (user_id,
    // rel_path) pair, and init_db propagates it.
    c.exec("CREATE UNIQUE INDEX idx_uploaded_user_rel ON uploaded_files(user_id, rel_path)");
  }
}

// Cheap when complete (one look at the schema); rebuilds the counts when any piece is missing.
void ensure_queue_counts(Connection& c) {
  // All four names must be present: finding three of the four counts as incomplete and rebuilds
  // every piece.
  auto st = c.prepare("SELECT COUNT(*) FROM sqlite_master WHERE name IN (?, ?, ?, ?)");
  int i = 0;
  for (const char* name : kQueueCountsObjects) st.bind(++i, name);
  bool complete =
      st.step() && st.col_int(0) == static_cast<int64_t>(std::size(kQueueCountsObjects));
  st.reset();
  if (complete) return;
  // Taking the write lock first keeps a writer on another connection from slipping a row in
  // between the count and the triggers.
  bool own = !c.in_transaction();
  // Inside a caller's transaction the rebuild joins it, and commit or rollback is left to that
  // caller.
  if (own) c.exec("BEGIN IMMEDIATE");
  try {
    c.exec(kQueueCounts);
    if (own) c.exec("COMMIT");
  } catch (...) {
    if (own) {
      try {
        c.exec("ROLLBACK");
      } catch (...) {
      }
    }
    // Re-thrown after the rollback so init() can reset its initialised flag.
    throw;
  }
}

// Each column is checked before it is added, so a database where only some of the columns were
// added can run this again.
void migration_1(Connection& c) {
  static const std::pair<const char*, const char*> kUploadedCols[] = {
      {"sha1", "TEXT"},
      {"last_verified_at", "TIMESTAMP"},
      {"verify_count", "INTEGER DEFAULT 0"},
      {"last_verify_status", "TEXT"},
      {"last_verified_cycle", "INTEGER DEFAULT 0"},
  };
  for (const auto& [name, type] : kUploadedCols) {
    if (!has_column(c, "uploaded_files", name)) {
      c.exec(std::string("ALTER TABLE uploaded_files ADD COLUMN ") + name + " " + type);
    }
  }
  if (!has_column(c, "queue", "sha1")) c.exec("ALTER TABLE queue ADD COLUMN sha1 TEXT");
  c.exec(kVerificationState);
}

using Migration = void (*)(Connection&);
// Kept in ascending order: run_migrations skips every entry whose number is at or below the stored
// user_version.
const std::pair<int, Migration> kMigrations[] = {{1, &migration_1}};

Connection& open_shared_locked(State& s) {
  if (!s.conn) {
    std::string dir = s.dir.empty() ? config::data_dir() : s.dir;
    fs::create_directories(dir);
    std::string path = fs::absolute(fs::path(dir) / "lumarest.db").string();
    // 30 000 ms busy wait, against 5 000 ms for open_separate.
    auto c = Connection::open(path, 30000);
    c->exec("PRAGMA journal_mode=WAL");
    c->exec("PRAGMA synchronous=NORMAL");
    c->exec("PRAGMA foreign_keys=ON");
    // A REPLACE that deletes a conflicting queue row must run the delete trigger too, or
    // the queue counts would drift.
    c->exec("PRAGMA recursive_triggers=ON");
    s.conn = std::move(c);
  }
  return *s.conn;
}

}  // namespace

// ---------------- Stmt ----------------

Stmt::Stmt(sqlite3* db, sqlite3_stmt* stmt, bool owned, std::string sql)
    : db_(db), stmt_(stmt), owned_(owned), sql_(std::move(sql)) {}

// The source's handle is nulled so its destructor neither finalises nor resets the statement.
Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), stmt_(o.stmt_), owned_(o.owned_), sql_(std::move(o.sql_)) {
  o.stmt_ = nullptr;
}

// A cached statement belongs to the connection's cache, so it is only reset and unbound here; only
// a one-off is finalised.
Stmt::~Stmt() {
  if (!stmt_) return;
  if (owned_) {
    sqlite3_finalize(stmt_);
  } else {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
}

void Stmt::fail(int rc) const {
  // rc & 0xff keeps the primary result code, and only the first 120 characters of the SQL go into
  // the message.
  throw SqliteError(rc & 0xff, std::string(sqlite3_errmsg(db_)) + " [" + sql_.substr(0, 120) + "]");
}

Stmt& Stmt::bind(int idx, std::nullptr_t) {
  if (int rc = sqlite3_bind_null(stmt_, idx); rc != SQLITE_OK) fail(rc);
  return *this;
}
Stmt& Stmt::bind(int idx, int64_t v) {
  if (int rc = sqlite3_bind_int64(stmt_, idx, v); rc != SQLITE_OK) fail(rc);
  return *this;
}
Stmt& Stmt::bind(int idx, double v) {
  if (int rc = sqlite3_bind_double(stmt_, idx, v); rc != SQLITE_OK) fail(rc);
  return *this;
}
Stmt& Stmt::bind(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the viewed text need not outlive the bind.
  if (int rc = sqlite3_bind_text(stmt_, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      rc != SQLITE_OK)
    fail(rc);
  return *this;
}
Stmt& Stmt::bind(int idx, const std::optional<std::string>& v) {
  return v ? bind(idx, std::string_view(*v)) : bind(idx, nullptr);
}
Stmt& Stmt::bind(int idx, const std::optional<int64_t>& v) {
  return v ? bind(idx, *v) : bind(idx, nullptr);
}
Stmt& Stmt::bind(int idx, const std::optional<double>& v) {
  return v ? bind(idx, *v) : bind(idx, nullptr);
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset before throwing, so a cached statement that failed is usable again by the next prepare
  // of the same text.
  sqlite3_reset(stmt_);
  fail(rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() { sqlite3_reset(stmt_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Stmt::col_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double Stmt::col_double(int col) const { return sqlite3_column_double(stmt_, col); }
// The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept; a NULL column gives
// an empty string.
std::string Stmt::col_text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}
std::optional<std::string> Stmt::col_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return col_text(col);
}
std::optional<int64_t> Stmt::col_opt_int(int col) const {
  if (is_null(col)) return std::nullopt;
  return col_int(col);
}
std::optional<double> Stmt::col_opt_double(int col) const {
  if (is_null(col)) return std::nullopt;
  return col_double(col);
}
int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

// Blobs fall to the text branch. When two result columns share a name, the later one overwrites
// the earlier in the object.
json Stmt::row_json() const {
  json row = json::object();
  int n = column_count();
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_, i);
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        row[name] = nullptr;
        break;
      case SQLITE_INTEGER:
        row[name] = col_int(i);
        break;
      case SQLITE_FLOAT:
        row[name] = col_double(i);
        break;
      default:
        row[name] = col_text(i);
        break;
    }
  }
  return row;
}

// ---------------- Connection ----------------

std::unique_ptr<Connection> Connection::open(const std::string& path, int busy_ms) {
  sqlite3* db = nullptr;
  // FULLMUTEX opens the handle in SQLite's serialized threading mode.
  int rc = sqlite3_open_v2(path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle, which must be closed; a null handle means SQLite
    // could not allocate one.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw SqliteError(rc & 0xff, "cannot open " + path + ": " + msg);
  }
  sqlite3_busy_timeout(db, busy_ms);
  // Extended codes are turned off, so messages and codes stay primary; the 0xff mask in the error
  // paths keeps that true either way.
  sqlite3_extended_result_codes(db, 0);
  return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::~Connection() {
  // The cached statements are finalised before close_v2; any still outstanding would only delay
  // the real close.
  for (auto& [_, st] : cache_) sqlite3_finalize(st);
  sqlite3_close_v2(db_);
}

void Connection::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(rc & 0xff, msg);
  }
}

// The cache key is the exact SQL text, so texts differing only in spacing compile separately.
// Handles for the same text share one sqlite3_stmt, so only one of them may be stepping at a time.
Stmt Connection::prepare(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
      throw SqliteError(rc & 0xff, std::string(sqlite3_errmsg(db_)) + " [" + sql.substr(0, 120) + "]");
    }
    it = cache_.emplace(sql, st).first;
  }
  return Stmt(db_, it->second, false, sql);
}

Stmt Connection::prepare_uncached(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    throw SqliteError(rc & 0xff, std::string(sqlite3_errmsg(db_)) + " [" + sql.substr(0, 120) + "]");
  }
  return Stmt(db_, st, true, sql);
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
// SQLite leaves autocommit mode while a transaction is open, so a zero means one is active.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

bool Connection::table_exists(const std::string& name) {
  auto st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
  st.bind(1, name);
  return st.step();
}

// ---------------- shared state ----------------

std::recursive_mutex& db_lock() {
  static std::recursive_mutex m;
  return m;
}

// Read under open_mu because open_at may change dir concurrently.
std::string data_dir() {
  State& s = state();
  std::lock_guard lk(s.open_mu);
  return s.dir.empty() ? config::data_dir() : s.dir;
}

std::string main_db_path() { return fs::absolute(fs::path(data_dir()) / "lumarest.db").string(); }

// open_mu is released before init() runs, because init takes db_lock and then open_mu; calling it
// while holding open_mu would reverse that order.
Connection& shared() {
  State& s = state();
  bool need_init = false;
  Connection* c = nullptr;
  {
    std::lock_guard lk(s.open_mu);
    c = &open_shared_locked(s);
    need_init = !s.initialised;
  }
  if (need_init) init();
  return *c;
}

// initialised is set before the schema step because init_db and run_migrations call shared()
// again; seeing true, those calls return without re-entering init.
void init() {
  State& s = state();
  std::lock_guard dblk(db_lock());
  {
    std::lock_guard lk(s.open_mu);
    if (s.initialised) return;
    open_shared_locked(s);
    s.initialised = true;
  }
  try {
    init_db();
    run_migrations();
  } catch (...) {
    std::lock_guard lk(s.open_mu);
    s.initialised = false;
    throw;
  }
}

// Holding db_lock means no thread is inside a scope while the connection is destroyed. References
// obtained from shared() before this call must be fetched again.
void open_at(const std::string& dir) {
  State& s = state();
  std::lock_guard dblk(db_lock());
  std::lock_guard lk(s.open_mu);
  s.conn.reset();
  s.dir = dir;
  s.initialised = false;
  ++g_epoch;
}

uint64_t epoch() { return g_epoch.load(); }

std::unique_ptr<Connection> open_separate() {
  return Connection::open(main_db_path(), 5000);
}

// ---------------- transaction scope ----------------

int tx_depth() { return t_depth; }

// shared() comes before taking db_lock, since a first call may run init(), which takes db_lock on
// its own.
Tx::Tx() : uncaught_at_entry_(std::uncaught_exceptions()) {
  if (t_depth == 0) {
    Connection& c = shared();
    db_lock().lock();
    try {
      c.exec("BEGIN");
    } catch (const SqliteError& e) {
      // An already open transaction on the connection is joined instead of failing; any other
      // error releases the lock, and depth is not raised.
      if (lower(e.what()).find("within a transaction") == std::string::npos) {
        db_lock().unlock();
        throw;
      }
    }
  }
  ++t_depth;
}

// Comparing uncaught-exception counts tells an unwind from a normal exit: a scope built with 0 in
// flight and destroyed while 1 is in flight rolls back.
Tx::~Tx() noexcept(false) {
  if (t_depth > 0) --t_depth;
  if (t_depth != 0) return;
  bool escaping = std::uncaught_exceptions() > uncaught_at_entry_;
  Connection& c = shared();
  if (escaping) {
    try {
      c.exec("ROLLBACK");
    } catch (...) {
    }
    db_lock().unlock();
    return;
  }
  try {
    c.exec("COMMIT");
  } catch (const SqliteError& e) {
    // "no transaction is active" is tolerated, which is the case when the transaction has already
    // been ended on the connection.
    if (lower(e.what()).find("no transaction is active") == std::string::npos) {
      // The transaction cannot stay open under a lock we are about to release.
      try {
        c.exec("ROLLBACK");
      } catch (...) {
      }
      db_lock().unlock();
      // Throws from the destructor only on the normal-exit path, so it never fires during an
      // unwind.
      throw;
    }
  }
  db_lock().unlock();
}

// Ends whatever the outermost scope began, including an outer scope's work when called from a
// nested one; the lock and the depth are left as they were.
void Tx::commit() {
  Connection& c = shared();
  c.exec("COMMIT");
  c.exec("BEGIN");
}

// ---------------- retry ----------------

void set_retry_clock(RetryClock clock) { retry_clock() = std::move(clock); }

// Only SqliteError qualifies, matched case-insensitively by message, so any message containing
// "busy" also counts.
bool is_locked_error(const std::exception& e) {
  if (!dynamic_cast<const SqliteError*>(&e)) return false;
  std::string m = lower(e.what());
  return m.find("database is locked") != std::string::npos || m.find("busy") != std::string::npos;
}

double retry_delay(int n, double now_s, const RetryPolicy& p) {
  double base = std::min(p.max_delay_s, p.base_delay_s * std::pow(2.0, n - 1));
  double frac = now_s - std::floor(now_s);
  return base * (0.75 + 0.5 * frac);
}

namespace detail {
// Logs the attempt, then waits with the injected sleep when set, else a real thread sleep.
void retry_pause(int n, const RetryPolicy& p) {
  RetryClock& rc = retry_clock();
  double now = rc.now ? rc.now() : unix_now_f();
  double delay = retry_delay(n, now, p);
  char line[96];
  std::snprintf(line, sizeof line, "[db] sqlite locked; retrying %d/%d in %.0fms", n, p.max_retries,
                delay * 1000.0);
  log_line(line);
  if (rc.sleep) {
    rc.sleep(delay);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}
}  // namespace detail

// ---------------- schema ----------------

void init_db() {
  // Tables first, so the index check and the counts rebuild find uploaded_files and queue in
  // place.
  std::lock_guard lk(db_lock());
  Connection& c = shared();
  c.exec(kSchema);
  c.exec(kRestoreTablesSql);
  ensure_unique_uploaded_index(c);
  ensure_queue_counts(c);
}

int run_migrations() {
  // Migrations, user_version updates and the indexes share one transaction, so a failing step
  // leaves none of them applied.
  Tx tx;
  Connection& c = tx.conn();
  int version = get_db_version();
  for (const auto& [number, step] : kMigrations) {
    if (number <= version) continue;
    step(c);
    c.exec("PRAGMA user_version = " + std::to_string(number));
    version = number;
  }
  // Rows still waiting for a digest, for the checksum worker's lookup: without it every
  // lookup walks all pending rows that already carry digests, which grows with the queue.
  // It needs the sha1 column, which older tables only have after migration 1.
  c.exec(kNeedDigestIndex);
  c.exec(kDuplicatesIndex);
  // Like the digest index, created after the migrations because it names sha1.
  c.exec(kClaimableIndex);
  return version;
}

// Any failure reads as version 0, which reruns every migration; migration_1 checks before it
// alters, so that rerun is harmless.
int get_db_version() {
  try {
    std::lock_guard lk(db_lock());
    auto st = shared().prepare("PRAGMA user_version");
    return st.step() ? static_cast<int>(st.col_int(0)) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Both wrappers rerun the whole schema step, not only the tables their names mention.
void ensure_uploaded_schema() { init_db(); }
void ensure_restore_suppress_schema() { init_db(); }

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double unix_now_f() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace lr::db
