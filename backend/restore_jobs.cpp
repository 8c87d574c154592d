/*
 * Keeps restore jobs and their items in the restore database. begin checks for a running job, then
 * inserts the job row and one pending row per usable item, all in one immediate write transaction.
 * item_done and item_failed each update one item and bump the job's counters together. finish
 * turns leftover pending items into abandoned failures and rewrites the counters from the items.
 * Every call opens its own connection, and WriteTx undoes whatever a throwing step left
 * uncommitted.
 */
#include "restore_jobs.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "db.h"
#include "restore_db.h"

namespace lr::restore_jobs {
namespace {

// A write transaction on a fresh connection: BEGIN IMMEDIATE takes the write lock up front,
// so a read-then-write (begin's running-job check) cannot interleave with another writer.
class WriteTx {
 public:
  explicit WriteTx(db::Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }
  // Rolls back only when commit did not complete, so an exception from any statement undoes the
  // partial writes. Errors from ROLLBACK are swallowed because a destructor must not throw.
  ~WriteTx() {
    if (!done_) {
      try {
        c_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }
  void commit() {
    c_.exec("COMMIT");
    // done_ is set only after COMMIT returns, so a failing COMMIT still gets a rollback attempt in
    // the destructor.
    done_ = true;
  }

 private:
  db::Connection& c_;
  bool done_ = false;
};

// When several rows say running, the latest started_at wins; for iso_now timestamps the text order
// matches time order.
std::optional<json> running_on(db::Connection& c) {
  auto st = c.prepare(
      "SELECT * FROM restore_jobs WHERE status = 'running' ORDER BY started_at DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  return st.row_json();
}

// Strings pass as they are, null becomes empty (begin then skips it as an id), and anything else
// becomes its JSON text, e.g. 7 -> "7".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Falls back to 0. Floats truncate (12.9 -> 12), and strings count only when wholly numeric ("12"
// -> 12, "12kb" -> 0). Out-of-range strings, booleans and null also give 0.
int64_t int_of(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      size_t used = 0;
      long long n = std::stoll(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) return n;
    } catch (const std::exception&) {
    }
  }
  return 0;
}

}  // namespace

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  // Microseconds since the epoch are split into whole seconds for gmtime_r and a remainder for the
  // six-digit fraction, e.g. 1500000 -> second 1, fraction 500000.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(us % 1000000));
  return buf;
}

std::string new_job_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a job id");
  // Sets the version nibble to 4 and the variant bits to 10, the layout of a random UUID.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

std::optional<json> running_job() {
  restore_db::ensure_schema();
  auto c = restore_db::open();
  return running_on(*c);
}

json begin(const BeginInput& in) {
  restore_db::ensure_schema();
  auto c = restore_db::open();
  WriteTx tx(*c);
  // Checked inside the write transaction, so no other begin can insert a running job between this
  // check and the insert below.
  if (auto job = running_on(*c)) {
    return json{{"ok", false},
                {"error", "restore_already_running"},
                {"running_job",
                 {{"job_id", (*job)["id"]},
                  {"started_at", (*job)["started_at"]},
                  {"items_planned", (*job)["items_planned"]},
                  {"items_restored", (*job)["items_restored"]},
                  {"items_failed", (*job)["items_failed"]},
                  {"restore_base", (*job)["restore_base"]}}}};
  }
  // Validated after the running check, so a running job is reported even for an empty payload.
  if (in.restore_base.empty() || !in.items.is_array() || in.items.empty()) {
    return json{{"ok", false}, {"error", "invalid_payload"}};
  }
  const std::string job_id = new_job_id();
  const std::string started_at = in.started_at.value_or(iso_now());
  // Counts every array entry, including those skipped below. For example, [{id:1}, 5] plans 2 but
  // stores 1 item; finish later recounts from the stored rows.
  const int64_t items_planned = static_cast<int64_t>(in.items.size());
  c->prepare(
       "INSERT INTO restore_jobs (id, user_id, restore_base, status, items_planned, bytes_planned,"
       " items_restored, bytes_restored, items_failed, started_at, finished_at)"
       " VALUES (?, ?, ?, 'running', ?, ?, 0, 0, 0, ?, NULL)")
      .bind_all(job_id, in.user_id, in.restore_base, items_planned, in.bytes_planned, started_at)
      .run();
  auto ins = c->prepare(
      "INSERT INTO restore_items (job_id, item_id, path, size, status, error)"
      " VALUES (?, ?, ?, ?, 'pending', NULL)");
  for (const json& item : in.items) {
    if (!item.is_object()) continue;
    std::string id = item.contains("id") ? text_of(item["id"]) : "";
    if (id.empty()) continue;
    // A missing or null path falls back to the id.
    std::string path = item.contains("path") && !item["path"].is_null() ? text_of(item["path"]) : id;
    int64_t size = item.contains("size") ? int_of(item["size"]) : 0;
    ins.bind_all(job_id, id, path, size).run();
    // reset lets the single prepared statement be bound again for the next item.
    ins.reset();
  }
  tx.commit();
  return json{{"ok", true},
              {"job_id", job_id},
              {"items_planned", items_planned},
              {"bytes_planned", in.bytes_planned},
              {"started_at", started_at}};
}

// COALESCE treats a NULL counter as 0. The counters are bumped even when no item row matches or
// the item was already done, but finish's recount overwrites them.
void item_done(const std::string& job_id, const std::string& item_id, int64_t bytes) {
  auto c = restore_db::open();
  WriteTx tx(*c);
  c->prepare(
       "UPDATE restore_items SET status = 'done', error = NULL, size = ?"
       " WHERE job_id = ? AND item_id = ?")
      .bind_all(bytes, job_id, item_id)
      .run();
  c->prepare(
       "UPDATE restore_jobs SET items_restored = COALESCE(items_restored, 0) + 1,"
       " bytes_restored = COALESCE(bytes_restored, 0) + ? WHERE id = ?")
      .bind_all(bytes, job_id)
      .run();
  tx.commit();
}

void item_failed(const std::string& job_id, const std::string& item_id, const std::string& error) {
  auto c = restore_db::open();
  WriteTx tx(*c);
  c->prepare(
       "UPDATE restore_items SET status = 'failed', error = ? WHERE job_id = ? AND item_id = ?")
      .bind_all(error, job_id, item_id)
      .run();
  c->prepare("UPDATE restore_jobs SET items_failed = COALESCE(items_failed, 0) + 1 WHERE id = ?")
      .bind_all(job_id)
      .run();
  tx.commit();
}

// A plain read on its own connection, without a transaction.
json pending_items(const std::string& job_id) {
  auto c = restore_db::open();
  auto st = c->prepare(
      "SELECT item_id, path, size FROM restore_items WHERE job_id = ? AND status = 'pending'"
      " ORDER BY item_id");
  st.bind(1, job_id);
  json out = json::array();
  while (st.step()) out.push_back(st.row_json());
  return out;
}

json finish(const std::string& job_id, const std::string& status) {
  const std::string finished_at = iso_now();
  auto c = restore_db::open();
  WriteTx tx(*c);
  // Must run before the count, so that abandoned items are counted as failed.
  c->prepare(
       "UPDATE restore_items SET status = 'failed', error = 'abandoned'"
       " WHERE job_id = ? AND status = 'pending'")
      .bind_all(job_id)
      .run();
  auto counts = c->prepare(
      "SELECT COUNT(*), COALESCE(SUM(status = 'done'), 0), COALESCE(SUM(status = 'failed'), 0),"
      " COALESCE(SUM(CASE WHEN status = 'done' THEN size ELSE 0 END), 0)"
      " FROM restore_items WHERE job_id = ?");
  counts.bind(1, job_id);
  // An aggregate without GROUP BY always yields one row, so the result of step is not checked.
  counts.step();
  const int64_t planned = counts.col_int(0), restored = counts.col_int(1),
                failed = counts.col_int(2), bytes = counts.col_int(3);
  counts.reset();

  json job = nullptr;
  {
    auto st = c->prepare("SELECT * FROM restore_jobs WHERE id = ?");
    st.bind(1, job_id);
    // With no row for this id, the update below changes nothing, yet a summary is still returned
    // with started_at null and bytes_planned 0.
    if (st.step()) job = st.row_json();
  }
  // Kept only when stored as an integer; any other stored value is written back as 0.
  const int64_t bytes_planned =
      job.is_object() && job["bytes_planned"].is_number_integer() ? job["bytes_planned"].get<int64_t>() : 0;
  c->prepare(
       "UPDATE restore_jobs SET items_planned = ?, items_restored = ?, items_failed = ?,"
       " bytes_restored = ?, bytes_planned = ?, status = ?, finished_at = ? WHERE id = ?")
      .bind_all(planned, restored, failed, bytes, bytes_planned, status, finished_at, job_id)
      .run();
  tx.commit();

  json user_id = nullptr;
  // A numeric user_id is reported as text, e.g. 38 -> "38".
  if (job.is_object() && !job["user_id"].is_null()) user_id = text_of(job["user_id"]);
  return json{{"restore_id", job_id},
              {"user_id", user_id},
              {"status", status},
              {"bytes_planned", bytes_planned},
              {"bytes_restored", bytes},
              {"items_planned", planned},
              {"items_restored", restored},
              {"items_failed", failed},
              {"started_at", job.is_object() ? job["started_at"] : json(nullptr)},
              {"finished_at", finished_at}};
}

}  // namespace lr::restore_jobs
