/*
 * Keeps the backend's state in one SQLite database in a data directory, with uploaded file bodies
 * kept as files in a blobs directory beside it. The constructor creates the directories, applies
 * the schema, restores the in-memory version counter and seeds default plans into an empty
 * database. Methods hold mu_ (directly or through the calls they make) around a prepared statement
 * that prepare caches by its SQL text. The Use wrapper binds values, steps the statement and
 * resets it when it goes out of scope, so the next caller finds it clean. Uploads are written to
 * the tmp directory first, then commit_upload numbers them, moves the file into blobs under its
 * file id and records the version row.
 */
#include "store.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "crypto.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// Every statement is CREATE ... IF NOT EXISTS, so reopening an existing database keeps its rows,
// and changing a table's columns here does not alter a table that already exists. versions_by_name
// serves the newest-version lookup by name and seq.
constexpr const char* kSchema = R"SQL(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS plans(code TEXT PRIMARY KEY, body TEXT NOT NULL,
  seq INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS users(id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL UNIQUE, name TEXT NOT NULL DEFAULT '',
  password_hash TEXT NOT NULL DEFAULT '', plan_code TEXT NOT NULL DEFAULT '',
  sub_status TEXT NOT NULL DEFAULT '', sub_id TEXT NOT NULL DEFAULT '',
  period_start INTEGER NOT NULL DEFAULT 0, period_end INTEGER NOT NULL DEFAULT 0,
  quota_override INTEGER, stored_offset INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE IF NOT EXISTS checkouts(id TEXT PRIMARY KEY, user_id INTEGER NOT NULL,
  plan_code TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS devices(user_id INTEGER NOT NULL, device_id TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_seen TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP, PRIMARY KEY(user_id, device_id));
CREATE TABLE IF NOT EXISTS restored(user_id INTEGER NOT NULL, yyyymm TEXT NOT NULL,
  bytes INTEGER NOT NULL, PRIMARY KEY(user_id, yyyymm));
CREATE TABLE IF NOT EXISTS tokens(token_sha256 TEXT PRIMARY KEY, kind TEXT NOT NULL,
  scope TEXT NOT NULL, user_id INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS versions(file_id TEXT PRIMARY KEY, name TEXT NOT NULL,
  action TEXT NOT NULL, size INTEGER NOT NULL, content_sha1 TEXT, content_md5 TEXT,
  content_type TEXT NOT NULL, info TEXT NOT NULL, upload_ts INTEGER NOT NULL,
  seq INTEGER NOT NULL UNIQUE, sse TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS versions_by_name ON versions(name, seq DESC);
CREATE TABLE IF NOT EXISTS journal(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL,
  body TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS journal_by_kind ON journal(kind, id);
CREATE TABLE IF NOT EXISTS catalogue(user_id INTEGER NOT NULL, ckey TEXT NOT NULL,
  body TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY(user_id, ckey));
CREATE INDEX IF NOT EXISTS catalogue_by_seq ON catalogue(user_id, seq);
CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS stripe(kind TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,
  seq INTEGER NOT NULL, PRIMARY KEY(kind, id));
)SQL";

// Resets a cached statement when a call is done with it, whatever path it leaves by.
class Use {
 public:
  // Use only borrows the statement: the Store's statements_ map owns it and finalizes it in
  // ~Store.
  Use(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  // Without clear_bindings, a parameter the next caller leaves unbound would keep this call's
  // value instead of NULL.
  ~Use() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  Use& bind(int i, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so temporaries such as lower(email) or "sub_"
    // + random_hex(8) can die before step runs.
    sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Use& bind(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // An empty optional binds SQL NULL. This is how missing hashes, a cleared quota and an unchosen
  // user id reach the database.
  Use& bind(int i, const std::optional<std::string>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }
  Use& bind(int i, const std::optional<int64_t>& v) {
    if (v) return bind(i, *v);
    sqlite3_bind_null(st_, i);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as a constraint failure on a duplicate key or SQLITE_BUSY after the
    // busy timeout, throws with the SQL text. The Use destructor still resets the statement during
    // unwinding.
    throw std::runtime_error(std::string("sqlite step failed: ") + sqlite3_errmsg(db_) + " in " +
                             sqlite3_sql(st_));
  }
  // Used for INSERT and UPDATE, where any returned row is ignored.
  void run() { step(); }
  // Reports the rows changed by the connection's most recent INSERT, UPDATE or DELETE, so it must
  // be read right after run while mu_ is still held.
  int changes() const { return sqlite3_changes(db_); }
  sqlite3_stmt* st() const { return st_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
};

// Copies by byte length, so embedded NUL bytes survive. A NULL column comes back as an empty
// string.
std::string col_text(sqlite3_stmt* st, int i) {
  auto p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st, i))
           : std::string();
}

// Keeps NULL apart from an empty string, as the nullable hash columns need.
std::optional<std::string> col_opt_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  return col_text(st, i);
}

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 from reaching tolower as negative values, which
  // would be undefined.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// This order must match the column indexes 0 to 11 that read_user reads.
constexpr const char* kUserColumns =
    "id, email, name, password_hash, plan_code, sub_status, sub_id, period_start, period_end, "
    "quota_override, stored_offset, created_at";

// This order must match read_version's indexes and the eleven placeholders in add_version.
constexpr const char* kVersionColumns =
    "file_id, name, action, size, content_sha1, content_md5, content_type, info, upload_ts, "
    "seq, sse";

FileVersion read_version(sqlite3_stmt* st) {
  FileVersion v;
  v.file_id = col_text(st, 0);
  v.name = col_text(st, 1);
  v.action = col_text(st, 2);
  v.size = sqlite3_column_int64(st, 3);
  v.content_sha1 = col_opt_text(st, 4);
  v.content_md5 = col_opt_text(st, 5);
  v.content_type = col_text(st, 6);
  // Parsing with exceptions off yields a discarded value on malformed text. The next line replaces
  // anything that is not an object, so info is always an object.
  v.info = json::parse(col_text(st, 7), nullptr, false);
  if (!v.info.is_object()) v.info = json::object();
  v.upload_ts = sqlite3_column_int64(st, 8);
  v.seq = sqlite3_column_int64(st, 9);
  v.sse = col_text(st, 10);
  return v;
}

}  // namespace

// token() maps the stored text back to a kind. The return after the switch covers values outside
// the enumeration.
std::string token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::kUpload:
      return "upload";
    case TokenKind::kDownload:
      return "download";
    case TokenKind::kList:
      return "list";
  }
  return "upload";
}

Store::Store(const std::string& data_dir) {
  fs::create_directories(data_dir);
  blob_dir_ = (fs::path(data_dir) / "blobs").string();
  tmp_dir_ = (fs::path(data_dir) / "tmp").string();
  fs::create_directories(blob_dir_);
  fs::create_directories(tmp_dir_);
  std::string path = (fs::path(data_dir) / "devcloud.db").string();
  // sqlite3_open can set db_ even when it fails, so the handle is closed before throwing. A null
  // handle means SQLite could not allocate one.
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open " + path + ": " + msg);
  }
  // A writer blocked by another connection waits up to 5000 ms before step fails with SQLITE_BUSY.
  sqlite3_busy_timeout(db_, 5000);
  exec(kSchema);
  std::lock_guard lock(mu_);
  // Restores the counter so versions made after a restart keep increasing. An empty table gives 0,
  // so the first version gets seq 1.
  Use q(db_, prepare("SELECT COALESCE(MAX(seq), 0) FROM versions"));
  if (q.step()) last_seq_ = sqlite3_column_int64(q.st(), 0);
  Use n(db_, prepare("SELECT COUNT(*) FROM plans"));
  // Only an empty plans table causes seeding and sets fresh_; reset() reseeds but leaves fresh_
  // untouched.
  if (n.step() && sqlite3_column_int64(n.st(), 0) == 0) {
    seed_default_plans();
    fresh_ = true;
  }
}

Store::~Store() {
  // Cached statements are finalized first because sqlite3_close refuses to close a connection that
  // still has unfinalized statements.
  for (auto& [sql, st] : statements_) sqlite3_finalize(st);
  sqlite3_close(db_);
}

// Identical SQL text returns the same statement object, so the caller must hold mu_ while using
// it. A prepare failure throws and caches nothing.
sqlite3_stmt* Store::prepare(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    throw std::runtime_error("sqlite prepare failed: " + std::string(sqlite3_errmsg(db_)) + " in " +
                             sql);
  }
  statements_.emplace(sql, st);
  return st;
}

// Runs text that may hold several statements, as the schema and reset do. The error message quotes
// only the first 80 characters of the SQL.
void Store::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    throw std::runtime_error("sqlite exec failed: " + msg + " in " + sql.substr(0, 80));
  }
}

// The file id is the blob's file name. blob_dir_ is set only in the constructor, so this takes no
// lock.
std::string Store::blob_path(const std::string& file_id) const {
  return (fs::path(blob_dir_) / file_id).string();
}

void Store::reset() {
  std::lock_guard lock(mu_);
  exec(
      "DELETE FROM plans; DELETE FROM users; DELETE FROM checkouts; DELETE FROM devices;"
      "DELETE FROM restored; DELETE FROM tokens; DELETE FROM versions; DELETE FROM journal;"
      "DELETE FROM catalogue; DELETE FROM settings; DELETE FROM stripe;"
      "DELETE FROM sqlite_sequence;");
  std::error_code ec;
  for (const auto& dir : {blob_dir_, tmp_dir_}) {
    // Removal errors are ignored through ec, but create_directories is called without ec, so
    // failing to recreate a directory throws.
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
  }
  seed_default_plans();
}

void Store::seed_default_plans() {
  // Caller holds mu_. Monthly and yearly plans with a price, and one legacy plan that has
  // no stripe_price_id (the backend must leave it out of its list).
  const json defaults = json::parse(R"JSON([
    {"code": "basic-mth", "name": "Basic (Monthly)", "interval": "month", "interval_count": 1,
     "billing_interval": "month", "price_cents": 499, "currency": "USD",
     "stripe_price_id": "price_basic_mth", "storage_quota_b": 107374182400,
     "monthly_restore_b": 10737418240, "max_devices": 2},
    {"code": "basic-yr", "name": "Basic (Yearly)", "interval": "year", "interval_count": 1,
     "billing_interval": "year", "price_cents": 4990, "currency": "USD",
     "stripe_price_id": "price_basic_yr", "storage_quota_b": 107374182400,
     "monthly_restore_b": 10737418240, "max_devices": 2},
    {"code": "pro-mth", "name": "Pro (Monthly)", "interval": "month", "interval_count": 1,
     "billing_interval": "month", "price_cents": 999, "currency": "USD",
     "stripe_price_id": "price_pro_mth", "storage_quota_b": 1099511627776,
     "monthly_restore_b": 107374182400, "max_devices": 5},
    {"code": "legacy-free", "name": "Legacy Free", "interval": "month", "interval_count": 1,
     "billing_interval": "month", "price_cents": 0, "currency": "USD",
     "storage_quota_b": 5368709120, "monthly_restore_b": 1073741824, "max_devices": 1}
  ])JSON");
  // seq runs 1 to 4 in the listed order, which is the order plans() returns. INSERT OR REPLACE
  // overwrites a plan with the same code.
  int64_t seq = 0;
  for (const auto& p : defaults) {
    Use q(db_, prepare("INSERT OR REPLACE INTO plans(code, body, seq) VALUES(?, ?, ?)"));
    q.bind(1, p["code"].get<std::string>()).bind(2, p.dump()).bind(3, ++seq).run();
  }
}

void Store::upsert_plan(const json& plan) {
  std::lock_guard lock(mu_);
  // at("code") throws when the plan has no code.
  std::string code = plan.at("code").get<std::string>();
  Use old(db_, prepare("SELECT body FROM plans WHERE code = ?"));
  old.bind(1, code);
  json merged = json::object();
  // Keys in `plan` override the stored body and absent keys are kept. For example, stored pro-mth
  // with price_cents 999, updated with {"code":"pro-mth","price_cents":1299}, changes only the
  // price.
  if (old.step()) merged = json::parse(col_text(old.st(), 0));
  merged.update(plan);
  // A new code gets max seq + 1 and lists last. An existing code keeps its seq because the
  // conflict branch updates only the body.
  Use q(db_, prepare("INSERT INTO plans(code, body, seq) VALUES(?, ?, "
                     "(SELECT COALESCE(MAX(seq), 0) + 1 FROM plans)) "
                     "ON CONFLICT(code) DO UPDATE SET body = excluded.body"));
  q.bind(1, code).bind(2, merged.dump()).run();
}

std::vector<json> Store::plans() {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  Use q(db_, prepare("SELECT body FROM plans ORDER BY seq"));
  while (q.step()) out.push_back(json::parse(col_text(q.st(), 0)));
  return out;
}

std::optional<json> Store::plan_by_code(const std::string& code) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("SELECT body FROM plans WHERE code = ?"));
  q.bind(1, code);
  if (!q.step()) return std::nullopt;
  return json::parse(col_text(q.st(), 0));
}

std::optional<json> Store::plan_by_price(const std::string& price_id) {
  // Scans the plans() copy without holding mu_ itself. Plans whose stripe_price_id is missing or
  // not a string, such as legacy-free, never match.
  if (price_id.empty()) return std::nullopt;
  for (auto& p : plans()) {
    if (p.value("stripe_price_id", json()).is_string() && p["stripe_price_id"] == price_id) {
      return p;
    }
  }
  return std::nullopt;
}

// Always returns a value. A NULL quota_override leaves the field unset.
std::optional<User> Store::read_user(sqlite3_stmt* st) {
  User u;
  u.id = sqlite3_column_int64(st, 0);
  u.email = col_text(st, 1);
  u.name = col_text(st, 2);
  u.password_hash = col_text(st, 3);
  u.plan_code = col_text(st, 4);
  u.sub_status = col_text(st, 5);
  u.sub_id = col_text(st, 6);
  u.period_start = sqlite3_column_int64(st, 7);
  u.period_end = sqlite3_column_int64(st, 8);
  if (sqlite3_column_type(st, 9) != SQLITE_NULL) u.quota_override = sqlite3_column_int64(st, 9);
  u.stored_offset = sqlite3_column_int64(st, 10);
  u.created_at = col_text(st, 11);
  return u;
}

std::optional<User> Store::user_by_email(const std::string& email) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE email = ?"));
  // Emails are stored lowercased by ensure_user, so ASCII case differences in the lookup still
  // find the user.
  q.bind(1, lower(email));
  if (!q.step()) return std::nullopt;
  return read_user(q.st());
}

std::optional<User> Store::user_by_id(int64_t id) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare(std::string("SELECT ") + kUserColumns + " FROM users WHERE id = ?"));
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return read_user(q.st());
}

std::vector<User> Store::users() {
  std::lock_guard lock(mu_);
  std::vector<User> out;
  Use q(db_, prepare(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY id"));
  while (q.step()) out.push_back(*read_user(q.st()));
  return out;
}

User Store::ensure_user(const std::string& email, const std::string& name,
                        std::optional<int64_t> wanted_id) {
  {
    std::lock_guard lock(mu_);
    // A null wanted_id lets SQLite assign the id. An existing email keeps its id and takes the new
    // name only when the name is non-empty. A wanted_id already used by another email is not
    // covered by ON CONFLICT(email), so step throws.
    Use ins(db_, prepare("INSERT INTO users(id, email, name) VALUES(?, ?, ?) "
                         "ON CONFLICT(email) DO UPDATE SET name = CASE WHEN excluded.name = '' "
                         "THEN users.name ELSE excluded.name END"));
    ins.bind(1, wanted_id).bind(2, lower(email)).bind(3, name).run();
  }
  // The inner scope has already released mu_, which user_by_email takes itself. The row exists
  // after the insert, so the dereference holds.
  return *user_by_email(email);
}

void Store::set_password_hash(int64_t user_id, const std::string& hash) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("UPDATE users SET password_hash = ? WHERE id = ?"));
  q.bind(1, hash).bind(2, user_id).run();
}

void Store::set_subscription(int64_t user_id, const std::string& plan_code,
                             const std::string& status, int64_t period_start, int64_t period_end) {
  std::lock_guard lock(mu_);
  // sub_id is set only while it is empty. A fresh random id is built on each call but is discarded
  // once the user already has one.
  Use q(db_, prepare("UPDATE users SET plan_code = ?, sub_status = ?, period_start = ?, "
                     "period_end = ?, sub_id = CASE WHEN sub_id = '' THEN ? ELSE sub_id END "
                     "WHERE id = ?"));
  q.bind(1, plan_code)
      .bind(2, status)
      .bind(3, period_start)
      .bind(4, period_end)
      .bind(5, "sub_" + random_hex(8))
      .bind(6, user_id)
      .run();
}

void Store::set_quota(int64_t user_id, std::optional<int64_t> quota_override,
                      std::optional<int64_t> stored_offset) {
  std::lock_guard lock(mu_);
  // The two optionals act differently: an empty quota_override clears it to NULL, while an empty
  // stored_offset keeps the current value through COALESCE.
  Use q(db_, prepare("UPDATE users SET quota_override = ?, "
                     "stored_offset = COALESCE(?, stored_offset) WHERE id = ?"));
  q.bind(1, quota_override).bind(2, stored_offset).bind(3, user_id).run();
}

void Store::add_checkout(const std::string& session_id, int64_t user_id,
                         const std::string& plan_code) {
  std::lock_guard lock(mu_);
  // Reusing a session id breaks the primary key, and step throws.
  Use q(db_, prepare("INSERT INTO checkouts(id, user_id, plan_code) VALUES(?, ?, ?)"));
  q.bind(1, session_id).bind(2, user_id).bind(3, plan_code).run();
}

std::optional<std::pair<int64_t, std::string>> Store::checkout(const std::string& session_id) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("SELECT user_id, plan_code FROM checkouts WHERE id = ?"));
  q.bind(1, session_id);
  if (!q.step()) return std::nullopt;
  return std::make_pair(sqlite3_column_int64(q.st(), 0), col_text(q.st(), 1));
}

std::vector<Device> Store::devices(int64_t user_id) {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  // CURRENT_TIMESTAMP has one-second resolution, so devices created in the same second are ordered
  // by device_id.
  Use q(db_, prepare("SELECT device_id, active, created_at, last_seen FROM devices "
                     "WHERE user_id = ? ORDER BY created_at, device_id"));
  q.bind(1, user_id);
  while (q.step()) {
    out.push_back(Device{col_text(q.st(), 0), sqlite3_column_int(q.st(), 1) != 0,
                         col_text(q.st(), 2), col_text(q.st(), 3)});
  }
  return out;
}

void Store::activate_device(int64_t user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  // A new device starts active. A known one is reactivated and gets a new last_seen, while
  // created_at is kept.
  Use q(db_, prepare("INSERT INTO devices(user_id, device_id) VALUES(?, ?) "
                     "ON CONFLICT(user_id, device_id) DO UPDATE SET active = 1, "
                     "last_seen = CURRENT_TIMESTAMP"));
  q.bind(1, user_id).bind(2, device_id).run();
}

bool Store::revoke_device(int64_t user_id, const std::string& device_id) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("UPDATE devices SET active = 0 WHERE user_id = ? AND device_id = ?"));
  q.bind(1, user_id).bind(2, device_id).run();
  // An UPDATE counts every row it matches, so this is false only when the user has no such device.
  // Revoking an inactive device again still returns true.
  return q.changes() > 0;
}

void Store::add_restored_bytes(int64_t user_id, const std::string& yyyymm, int64_t bytes) {
  std::lock_guard lock(mu_);
  // Bytes add up per month key: 100 and then 50 for the same user and month give 150.
  Use q(db_, prepare("INSERT INTO restored(user_id, yyyymm, bytes) VALUES(?, ?, ?) "
                     "ON CONFLICT(user_id, yyyymm) DO UPDATE SET bytes = bytes + excluded.bytes"));
  q.bind(1, user_id).bind(2, yyyymm).bind(3, bytes).run();
}

int64_t Store::restored_bytes(int64_t user_id, const std::string& yyyymm) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("SELECT bytes FROM restored WHERE user_id = ? AND yyyymm = ?"));
  q.bind(1, user_id).bind(2, yyyymm);
  // A month with no row counts as 0.
  return q.step() ? sqlite3_column_int64(q.st(), 0) : 0;
}

void Store::add_token(const std::string& token, const TokenInfo& info) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("INSERT INTO tokens(token_sha256, kind, scope, user_id, expires_at) "
                     "VALUES(?, ?, ?, ?, ?)"));
  // Only the SHA-256 of the token is stored. token() hashes its input the same way to find the
  // row. Adding the same token twice throws on the primary key.
  q.bind(1, sha256_hex(token))
      .bind(2, token_kind_name(info.kind))
      .bind(3, info.scope)
      .bind(4, info.user_id)
      .bind(5, info.expires_at)
      .run();
}

std::optional<TokenInfo> Store::token(const std::string& token) {
  std::lock_guard lock(mu_);
  // Expiry is not checked here. expires_at is handed back for the caller to compare.
  Use q(db_, prepare("SELECT kind, scope, user_id, expires_at FROM tokens WHERE token_sha256 = ?"));
  q.bind(1, sha256_hex(token));
  if (!q.step()) return std::nullopt;
  TokenInfo t;
  std::string kind = col_text(q.st(), 0);
  // Any stored kind text other than download or list reads back as upload.
  t.kind = kind == "download" ? TokenKind::kDownload
           : kind == "list"   ? TokenKind::kList
                              : TokenKind::kUpload;
  t.scope = col_text(q.st(), 1);
  t.user_id = sqlite3_column_int64(q.st(), 2);
  t.expires_at = sqlite3_column_int64(q.st(), 3);
  return t;
}

int Store::expire_tokens(std::optional<TokenKind> kind) {
  std::lock_guard lock(mu_);
  // Tokens are expired by setting expires_at to 0, not deleted. An empty kind binds NULL, so ?1 IS
  // NULL holds and every token is expired. The return value is the count of rows changed.
  Use q(db_, prepare("UPDATE tokens SET expires_at = 0 WHERE ? IS NULL OR kind = ?"));
  std::optional<std::string> k;
  if (kind) k = token_kind_name(*kind);
  q.bind(1, k).bind(2, k).run();
  return q.changes();
}

int64_t Store::next_seq() {
  std::lock_guard lock(mu_);
  // The counter lives in memory under mu_, so concurrent uploads get distinct, increasing seqs.
  return ++last_seq_;
}

std::error_code Store::commit_upload(FileVersion& v, const std::string& tmp_path) {
  // seq is taken before the rename, so a failed rename leaves a gap in the numbering. The caller's
  // v is filled in place.
  v.seq = next_seq();
  // upload_ts is in milliseconds since the Unix epoch.
  v.upload_ts = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::error_code ec;
  std::filesystem::rename(tmp_path, blob_path(v.file_id), ec);
  // The version row is written only after the file sits at its blob path, so a listed version has
  // its blob. On failure the error is returned and nothing is recorded.
  if (!ec) add_version(v);
  return ec;
}

void Store::add_version(const FileVersion& v) {
  std::lock_guard lock(mu_);
  // A duplicate file_id or seq breaks a key and step throws.
  Use q(db_, prepare(std::string("INSERT INTO versions(") + kVersionColumns +
                     ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  q.bind(1, v.file_id)
      .bind(2, v.name)
      .bind(3, v.action)
      .bind(4, v.size)
      .bind(5, v.content_sha1)
      .bind(6, v.content_md5)
      .bind(7, v.content_type)
      .bind(8, v.info.dump())
      .bind(9, v.upload_ts)
      .bind(10, v.seq)
      .bind(11, v.sse)
      .run();
}

std::optional<FileVersion> Store::newest_version(const std::string& name) {
  std::lock_guard lock(mu_);
  // The highest seq is the newest version, found through versions_by_name.
  Use q(db_, prepare(std::string("SELECT ") + kVersionColumns +
                     " FROM versions WHERE name = ? ORDER BY seq DESC LIMIT 1"));
  q.bind(1, name);
  if (!q.step()) return std::nullopt;
  return read_version(q.st());
}

std::optional<FileVersion> Store::version_by_id(const std::string& file_id) {
  std::lock_guard lock(mu_);
  Use q(db_,
        prepare(std::string("SELECT ") + kVersionColumns + " FROM versions WHERE file_id = ?"));
  q.bind(1, file_id);
  if (!q.step()) return std::nullopt;
  return read_version(q.st());
}

void Store::for_each_version(const std::string& start_name, const std::string& prefix,
                             const std::function<bool(const FileVersion&)>& fn) {
  // Rows are copied out in small batches so `fn` never runs under the lock.
  std::string after_name = start_name;
  // The cursor (after_name, after_seq) pages in name order, newest first within a name. With start
  // "b" and -1, the first page takes every version of "b" and all later names. If a page ends at
  // ("c", 7), the next takes older versions of "c" below seq 7, then names after "c".
  int64_t after_seq = -1;  // -1: start with the first version of after_name
  for (;;) {
    std::vector<FileVersion> batch;
    {
      std::lock_guard lock(mu_);
      Use q(db_,
            prepare(std::string("SELECT ") + kVersionColumns +
                    " FROM versions WHERE (name > ?1 OR (name = ?1 AND (?2 < 0 OR seq < ?2)))"
                    " AND substr(name, 1, length(?3)) = ?3 ORDER BY name, seq DESC LIMIT 200"));
      q.bind(1, after_name).bind(2, after_seq).bind(3, prefix);
      while (q.step()) batch.push_back(read_version(q.st()));
    }
    // An empty page means the range is exhausted. The loop also ends when fn returns false.
    if (batch.empty()) return;
    for (const auto& v : batch) {
      if (!fn(v)) return;
    }
    after_name = batch.back().name;
    after_seq = batch.back().seq;
  }
}

bool Store::set_content_sha1(const std::string& file_id, const std::string& content_sha1) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("UPDATE versions SET content_sha1 = ? WHERE file_id = ?"));
  q.bind(1, content_sha1).bind(2, file_id).run();
  // True when a version with that file id exists.
  return q.changes() > 0;
}

int64_t Store::stored_bytes(const std::string& prefix) {
  std::lock_guard lock(mu_);
  // Only 'upload' rows count, and every such version counts, not only the newest of each name.
  Use q(db_, prepare("SELECT COALESCE(SUM(size), 0) FROM versions WHERE action = 'upload' AND "
                     "substr(name, 1, length(?1)) = ?1"));
  q.bind(1, prefix);
  return q.step() ? sqlite3_column_int64(q.st(), 0) : 0;
}

void Store::journal(const std::string& kind, const json& entry) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("INSERT INTO journal(kind, body) VALUES(?, ?)"));
  // Journalled requests may carry bytes that are not UTF-8; keep the entry, replace them.
  q.bind(1, kind).bind(2, entry.dump(-1, ' ', false, json::error_handler_t::replace)).run();
}

std::vector<json> Store::journal_entries(const std::string& kind) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  // Entries come back in the order they were written.
  Use q(db_, prepare("SELECT body FROM journal WHERE kind = ? ORDER BY id"));
  q.bind(1, kind);
  while (q.step()) out.push_back(json::parse(col_text(q.st(), 0)));
  return out;
}

void Store::upsert_catalogue_items(int64_t user_id,
                                   const std::vector<std::pair<std::string, json>>& items) {
  std::lock_guard lock(mu_);
  // One transaction per batch: an ingest of 100,000 rows is one commit, not 100,000.
  exec("BEGIN");
  try {
    int64_t seq = 0;
    {
      // Sequence numbers continue from this user's largest seq, with 0 when the user has none.
      Use q(db_, prepare("SELECT COALESCE(MAX(seq), 0) FROM catalogue WHERE user_id = ?"));
      q.bind(1, user_id);
      if (q.step()) seq = sqlite3_column_int64(q.st(), 0);
    }
    for (const auto& [key, item] : items) {
      // New keys take the next seq. Existing keys keep their old seq and position, though the
      // counter still advances. With max 10 and items a (new), b (stored at 3), c (new), a gets
      // 11, b stays at 3 and c gets 13.
      Use q(db_, prepare("INSERT INTO catalogue(user_id, ckey, body, seq) VALUES(?, ?, ?, ?) "
                         "ON CONFLICT(user_id, ckey) DO UPDATE SET body = excluded.body"));
      q.bind(1, user_id).bind(2, key).bind(3, item.dump()).bind(4, ++seq).run();
    }
    exec("COMMIT");
  } catch (...) {
    // The Use inside the try has already reset its statement during unwinding before ROLLBACK
    // runs. The rollback's result is ignored and the original exception is rethrown.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<json> Store::catalogue(int64_t user_id, int64_t limit, int64_t offset) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  // SQLite treats a negative LIMIT as no upper bound.
  Use q(db_, prepare("SELECT body FROM catalogue WHERE user_id = ? ORDER BY seq LIMIT ? OFFSET ?"));
  q.bind(1, user_id).bind(2, limit).bind(3, offset);
  while (q.step()) out.push_back(json::parse(col_text(q.st(), 0)));
  return out;
}

void Store::put_stripe_object(const std::string& kind, const json& object) {
  std::lock_guard lock(mu_);
  // seq is counted across all kinds. A new object lists newest first in stripe_objects, while an
  // update keeps its seq and position.
  Use q(db_, prepare("INSERT INTO stripe(kind, id, body, seq) VALUES(?1, ?2, ?3, "
                     "(SELECT COALESCE(MAX(seq), 0) + 1 FROM stripe)) "
                     "ON CONFLICT(kind, id) DO UPDATE SET body = excluded.body"));
  // The object must carry an "id" string, or at and get throw.
  q.bind(1, kind).bind(2, object.at("id").get<std::string>()).bind(3, object.dump()).run();
}

std::optional<json> Store::stripe_object(const std::string& kind, const std::string& id) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("SELECT body FROM stripe WHERE kind = ? AND id = ?"));
  q.bind(1, kind).bind(2, id);
  if (!q.step()) return std::nullopt;
  return json::parse(col_text(q.st(), 0));
}

std::vector<json> Store::stripe_objects(const std::string& kind) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  Use q(db_, prepare("SELECT body FROM stripe WHERE kind = ? ORDER BY seq DESC"));
  q.bind(1, kind);
  while (q.step()) out.push_back(json::parse(col_text(q.st(), 0)));
  return out;
}

void Store::clear_stripe() {
  std::lock_guard lock(mu_);
  // Only the stripe table is cleared, and all other state is kept.
  exec("DELETE FROM stripe");
}

void Store::set_setting(const std::string& key, const json& value) {
  std::lock_guard lock(mu_);
  // Values are stored as JSON text, and a key set again replaces its value.
  Use q(db_, prepare("INSERT OR REPLACE INTO settings(k, v) VALUES(?, ?)"));
  q.bind(1, key).bind(2, value.dump()).run();
}

std::optional<json> Store::setting(const std::string& key) {
  std::lock_guard lock(mu_);
  Use q(db_, prepare("SELECT v FROM settings WHERE k = ?"));
  q.bind(1, key);
  if (!q.step()) return std::nullopt;
  // The value is parsed back from JSON. A key that was never set gives an empty optional.
  return json::parse(col_text(q.st(), 0));
}

}  // namespace devcloud
