/*
 * Keeps one retry record per path in the queue_retry table, which every operation creates on first
 * use inside its own transaction. note_failure counts a failure and schedules the next attempt
 * from backoff_seconds; requeue_due later takes the records that are due, re-enqueues those whose
 * file exists and deletes their records. All times come from now(), which set_clock can redirect.
 */
#include "queue_retry.h"
#include "text.h"
#include "text_unicode.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <vector>

#include "db.h"
#include "db_queue.h"

namespace fs = std::filesystem;

namespace lr::queue_retry {
namespace {

std::mutex g_clock_mu;
// Guarded by g_clock_mu; empty means the real Unix clock.
std::function<int64_t()> g_clock;

int64_t now() {
  std::lock_guard lk(g_clock_mu);
  return g_clock ? g_clock() : db::unix_now();
}

using text::lower;

void ensure_table(db::Connection& c) {
  c.prepare(
       "CREATE TABLE IF NOT EXISTS queue_retry (path TEXT PRIMARY KEY, attempts INTEGER NOT NULL DEFAULT 0, "
       "last_error TEXT, next_attempt_at INTEGER NOT NULL DEFAULT 0)")
      .run();
  c.prepare("CREATE INDEX IF NOT EXISTS idx_queue_retry_next ON queue_retry(next_attempt_at)").run();
}

}  // namespace

void set_clock(std::function<int64_t()> f) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(f);
}

// Examples: attempts 0 or 1 give 10 s, 3 gives 40 s, 8 gives 1280 s, and 9 would give 2560 s, so
// the cap of 1800 s applies. Above 12 the shift is skipped altogether.
int64_t backoff_seconds(int64_t attempts) {
  int64_t a = std::max<int64_t>(attempts, 1);
  if (a > 12) return 1800;
  return std::min<int64_t>(1800, 10LL << (a - 1));
}

// Both operations run on the shared connection under the database lock: an upload worker
// calls them from inside its own transaction scope, and a separate connection would wait
// for that very scope's uncommitted writes.
void note_failure(const std::string& path, const std::string& error) {
  if (path.empty()) return;
  std::string l = lower(error);
  // The match is case-insensitive because the error is lowered first; these failures leave any
  // existing record untouched.
  if (l.find("permission denied") != std::string::npos || l.find("checksum_failed") != std::string::npos) return;
  db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    ensure_table(c);
    int64_t t = now();
    int64_t attempts = 1;
    {
      auto st = c.prepare("SELECT attempts FROM queue_retry WHERE path = ?");
      st.bind(1, path);
      if (st.step()) attempts = st.col_int(0) + 1;
    }
    // A fifth failure writes nothing, so the record keeps four attempts and its last due time.
    if (attempts >= 5) return;
    c.prepare(
         "INSERT INTO queue_retry(path, attempts, last_error, next_attempt_at) VALUES (?,?,?,?) "
         "ON CONFLICT(path) DO UPDATE SET attempts = excluded.attempts, last_error = excluded.last_error, "
         "next_attempt_at = excluded.next_attempt_at")
        .bind_all(path, attempts, text::first_chars(error, 300), t + backoff_seconds(attempts))
        .run();
  });
}

int64_t requeue_due(int64_t max) {
  return db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    ensure_table(c);
    int64_t t = now();
    struct Due {
      std::string path;
      int64_t attempts;
    };
    std::vector<Due> due;
    {
      auto st = c.prepare(
          "SELECT path, attempts FROM queue_retry WHERE next_attempt_at <= ? ORDER BY next_attempt_at ASC LIMIT ?");
      st.bind(1, t).bind(2, max);
      while (st.step()) due.push_back({st.col_text(0), st.col_int(1)});
    }
    int64_t count = 0;
    for (const auto& d : due) {
      try {
        std::error_code ec;
        // The attempts count stays as it is; only the due time moves forward.
        if (!fs::exists(d.path, ec)) {
          c.prepare("UPDATE queue_retry SET next_attempt_at = ? WHERE path = ?")
              .bind_all(t + backoff_seconds(std::max<int64_t>(d.attempts, 1)), d.path)
              .run();
          continue;
        }
        // The record is deleted only after the enqueue returns, so a throwing enqueue keeps the
        // record for the next call.
        db::queue_add(d.path);
        c.prepare("DELETE FROM queue_retry WHERE path = ?").bind(1, d.path).run();
        ++count;
      } catch (const std::exception&) {
        // One record's failure leaves it for the next call.
      }
    }
    return count;
  });
}

}  // namespace lr::queue_retry
