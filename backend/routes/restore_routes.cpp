/*
 * Serves the restore allowance routes and the legacy restore start and finish routes.
 * allowance_for reads the month's restored bytes and the subscription from the backend's own
 * public routes over loopback through own_get, and turns them into an Allowance. restore_month and
 * user_tier shape that Allowance as JSON, and legacy_start checks it with fits before it opens a
 * ledger row. legacy_finish closes the row through ledger_finish, which also adds the bytes of a
 * successful job to a per-user monthly total, and then posts those bytes to the ingest route. Each
 * ledger function runs kLedgerSql inside its own transaction first, so the tables exist whichever
 * route is called first.
 */
#include "routes/restore_routes.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "config.h"
#include "db.h"
#include "http_client.h"
#include "identity.h"
#include "log.h"
#include "text.h"

using nlohmann::json;

namespace lr::routes::restore_routes {
namespace {

// The port set by set_loopback_port. loopback_port falls back to config::backend_port() when this
// is zero or negative. The atomic makes a set and a read on different threads well defined.
std::atomic<int> g_port{0};

// Both statements use IF NOT EXISTS, so running them at the start of every ledger transaction
// changes nothing once the tables exist. The primary key on (user_id, month) is what lets the
// finish upsert add to an existing total.
const char* const kLedgerSql = R"SQL(
CREATE TABLE IF NOT EXISTS restore_ledger (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id TEXT NOT NULL,
  requested_bytes INTEGER NOT NULL DEFAULT 0,
  allowed_bytes INTEGER,
  status TEXT NOT NULL,
  error TEXT,
  started_at TEXT NOT NULL,
  finished_at TEXT
);
CREATE TABLE IF NOT EXISTS restore_ledger_month (
  user_id TEXT NOT NULL,
  month TEXT NOT NULL,
  bytes_restored INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, month)
);
)SQL";

// Formats t as UTC into a 64-byte buffer. The formats used here are far shorter than that.
std::string utc_text(std::time_t t, const char* fmt) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// GET one of the backend's own routes; the parsed body, or nullopt on any failure.
std::optional<json> own_get(const std::string& path_and_query) {
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(loopback_port()) + path_and_query;
  req.headers = {{"Accept", "application/json"}};
  // The call gives up after 8 seconds, and own_get then returns nullopt.
  req.timeout_s = 8;
  http::Response r = http::default_client().perform(req);
  if (!r.ok()) return std::nullopt;
  // Parsing with exceptions turned off: a malformed body becomes a discarded value rather than an
  // exception, and the next line turns that into nullopt.
  json body = json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// Integers pass through unchanged, and floats are truncated toward zero (2.7 gives 2, 1.9e3 gives
// 1900). Strings, null and anything else give nullopt.
std::optional<int64_t> as_int(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return std::nullopt;
}

// An absent value becomes JSON null, so "no limit" shows as null rather than as 0.
json opt_json(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

// The first n code points of UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  // Counts only lead bytes, because a byte with top bits 10 continues a character. On reaching
  // lead byte n+1 it returns everything before it, so a multi-byte character is never split. For
  // n=2 on "aéb" (bytes a, C3, A9, b), it counts a and C3, then at b count is 2 and it returns
  // "aé".
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  // With n or fewer code points, the whole string is returned.
  return s;
}

json month_answer(const Allowance& a) {
  // The window comes from the current clock, separately from the loopback calls that built the
  // allowance.
  auto [start, end] = month_window(std::time(nullptr));
  return json{{"used", a.used},
              {"limit", opt_json(a.limit)},
              {"remaining", opt_json(a.remaining)},
              {"window_start", start},
              {"window_end", end}};
}

api::Response restore_month(api::Request& r) {
  std::string email = text::trim(r.query["user_id"].get<std::string>());
  if (email.empty()) {
    // A blank user_id gets zero usage, no limit and an empty window, without any loopback call.
    return json{{"used", 0}, {"limit", nullptr}, {"remaining", nullptr}, {"window_start", ""}, {"window_end", ""}};
  }
  return month_answer(allowance_for(email));
}

api::Response user_tier(api::Request& r) {
  std::string email = text::trim(r.query["user_id"].get<std::string>());
  // A blank user_id gets only the status. Every other answer also carries the month fields from
  // month_answer.
  if (email.empty()) return json{{"status", "no_plan"}};
  Allowance a = allowance_for(email);
  json out = month_answer(a);
  const json& sub = a.subscription;
  // The plan counts as present only when the admin server returned a subscription object;
  // otherwise the expiry and plan fields are null.
  const bool has = sub.is_object();
  out["status"] = has ? "ok" : "no_plan";
  out["tier_expiry"] = has ? sub.value("current_period_end", json(nullptr)) : json(nullptr);
  out["plan"] = {{"code", has ? sub.value("plan_code", json(nullptr)) : json(nullptr)},
                 {"name", has ? sub.value("plan_name", json(nullptr)) : json(nullptr)}};
  return out;
}

api::Response legacy_start(api::Request& r) {
  const std::string user = text::trim(r.body["user_id"].get<std::string>());
  // A missing or non-integer bytes_planned counts as 0, so the request then passes whenever used
  // does not exceed the limit.
  const int64_t planned = r.body["bytes_planned"].is_number_integer() ? r.body["bytes_planned"].get<int64_t>() : 0;
  Allowance a = allowance_for(user);
  if (!fits(a, planned)) return json{{"status", "error"}, {"code", "OVER_LIMIT"}};
  std::optional<int64_t> id;
  try {
    // allowed_bytes stores the remaining allowance, which is NULL when there is no limit.
    id = ledger_start(user, planned, a.remaining);
  } catch (const std::exception& e) {
    log_line(std::string("[restore] ledger start failed: ") + e.what());
  }
  if (!id) {
    using namespace std::chrono;
    // When the ledger insert failed, the job id is the current epoch milliseconds, so the caller
    // still gets a running job. A finish with that id updates no row, but it can still add to the
    // monthly total.
    id = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  return json{{"status", "running"}, {"job_id", *id}};
}

api::Response legacy_finish(api::Request& r) {
  const int64_t job_id = r.body["job_id"].get<int64_t>();
  const std::string user = text::trim(r.body["user_id"].get<std::string>());
  const int64_t bytes = r.body["bytes_restored"].get<int64_t>();
  std::optional<std::string> error;
  // Only a string counts as an error. A null error, the route's default, means success.
  if (r.body.contains("error") && r.body["error"].is_string()) error = r.body["error"].get<std::string>();
  try {
    // A ledger failure is only logged: the report below still runs, and the route answers ok
    // either way.
    ledger_finish(job_id, user, bytes, error);
  } catch (const std::exception& e) {
    log_line(std::string("[restore] ledger finish failed: ") + e.what());
  }
  if (!error && bytes > 0) {
    try {
      // The reported e-mail is the local identity's, not the request's user_id. An empty identity
      // skips the report.
      std::string email = identity::email();
      if (!email.empty()) {
        http::Request req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(loopback_port()) + "/v2/ingest/restore";
        req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        req.body = json{{"email", email}, {"bytes", bytes}}.dump();
        req.timeout_s = 5;
        // The response is ignored. Only exceptions are caught below.
        http::default_client().perform(req);
      }
    } catch (const std::exception&) {
      // The report is best effort: the admin server learns restored bytes from the events too.
    }
  }
  return json{{"ok", true}};
}

}  // namespace

// Builds the first second of the next UTC month by setting the day to 1 and the time to midnight,
// then moving to the next month; tm_mon 11 rolls over to 0 of the next year. timegm converts that
// back to epoch seconds.
std::pair<std::string, std::string> month_window(std::time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::tm next = tm;
  next.tm_mday = 1;
  next.tm_hour = next.tm_min = next.tm_sec = 0;
  if (++next.tm_mon == 12) {
    next.tm_mon = 0;
    ++next.tm_year;
  }
  std::time_t next_start = timegm(&next);
  char start[48];
  std::snprintf(start, sizeof start, "%04d-%02d-01T00:00:00Z", tm.tm_year + 1900, tm.tm_mon + 1);
  // The end is one second before the next month begins, so it is the last second of the current
  // month whatever its length. The start is written directly as day 01 at midnight.
  return {start, utc_text(next_start - 1, "%Y-%m-%dT%H:%M:%SZ")};
}

// The year-month key for restore_ledger_month rows.
std::string month_dashed(std::time_t now) { return utc_text(now, "%Y-%m"); }

void set_loopback_port(int port) { g_port = port; }
int loopback_port() {
  int p = g_port.load();
  return p > 0 ? p : config::backend_port();
}

Allowance allowance_for(const std::string& email_in) {
  // The e-mail is trimmed and URL-encoded once here, then used in both query strings.
  const std::string email = http::url_encode_query(text::trim(email_in));
  Allowance a;
  if (auto usage = own_get("/v2/public/usage/month?email=" + email); usage && usage->is_object()) {
    // The two loopback calls fail independently. A failed usage call leaves used at 0, and
    // value_or(0) also covers a missing or non-numeric bytes_restored.
    a.used = as_int(usage->value("bytes_restored", json(nullptr))).value_or(0);
  }
  if (auto detail = own_get("/v2/public/subscription/detail?email=" + email); detail && detail->is_object()) {
    json sub = detail->value("subscription", json(nullptr));
    if (sub.is_object()) {
      a.subscription = sub;
      // A subscription without a numeric monthly_restore_b leaves the limit empty, which means no
      // monthly limit.
      a.limit = as_int(sub.value("monthly_restore_b", json(nullptr)));
    }
  }
  // remaining is set only when a limit is known, and it never goes below 0: a limit of 100 with
  // 130 used gives 0.
  if (a.limit) a.remaining = std::max<int64_t>(0, *a.limit - a.used);
  return a;
}

// The check is inclusive: with 60 used and a limit of 100, a plan of 40 fits and a plan of 41 does
// not.
bool fits(const Allowance& a, int64_t planned) { return !a.limit || a.used + planned <= *a.limit; }

std::optional<int64_t> ledger_start(const std::string& user, int64_t requested,
                                    std::optional<int64_t> allowed) {
  return db::with_db_retry([&]() -> std::optional<int64_t> {
    db::Tx tx;
    auto& c = tx.conn();
    c.exec(kLedgerSql);
    c.prepare(
         "INSERT INTO restore_ledger (user_id, requested_bytes, allowed_bytes, status, started_at)"
         " VALUES (?, ?, ?, 'running', CURRENT_TIMESTAMP)")
        .bind_all(user, requested, allowed)
        .run();
    // The new row's rowid becomes the job id, which later comes back to ledger_finish.
    return c.last_insert_rowid();
  });
}

void ledger_finish(int64_t job_id, const std::string& user, int64_t bytes_restored,
                   const std::optional<std::string>& error) {
  // The month is read once, outside the retry, so every retry writes to the same month key.
  const std::string month = month_dashed(std::time(nullptr));
  db::with_db_retry([&] {
    db::Tx tx;
    auto& c = tx.conn();
    c.exec(kLedgerSql);
    // On error, the stored text is cut to 2000 code points by first_chars. On success the status
    // is "done" and the error is NULL.
    c.prepare(
         "UPDATE restore_ledger SET status = ?, error = ?, finished_at = CURRENT_TIMESTAMP"
         " WHERE id = ?")
        .bind_all(error ? "error" : "done",
                  error ? std::optional<std::string>(first_chars(*error, 2000)) : std::nullopt, job_id)
        .run();
    if (!error && bytes_restored > 0) {
      // Runs in the same transaction as the status update. ON CONFLICT adds to the month's
      // existing total: 300 bytes and then 200 bytes leave 500.
      c.prepare(
           "INSERT INTO restore_ledger_month (user_id, month, bytes_restored) VALUES (?, ?, ?)"
           " ON CONFLICT(user_id, month) DO UPDATE SET bytes_restored = bytes_restored + excluded.bytes_restored")
          .bind_all(user, month, bytes_restored)
          .run();
    }
  });
}

int64_t ledger_month_total(const std::string& user, const std::string& month) {
  return db::with_db_retry([&]() -> int64_t {
    db::Tx tx;
    auto& c = tx.conn();
    c.exec(kLedgerSql);
    auto st = c.prepare("SELECT bytes_restored FROM restore_ledger_month WHERE user_id = ? AND month = ?");
    st.bind_all(user, month);
    // Gives 0 when there is no row for that user and month.
    return st.step() ? st.col_int(0) : 0;
  });
}

api::Router router() {
  using api::Field;
  using api::Type;
  // Both GET routes declare user_id with an empty-string default, and the handlers treat a blank
  // value as "no user". The start and finish routes also declare items, mode and counts, which
  // neither handler reads.
  return {"restore_routes", "", {
      {"GET", "/v2/usage/restore-month", api::no_body({Field{"user_id", Type::String, false, {}, {}, ""}}),
       restore_month},
      {"GET", "/v2/user/tier", api::no_body({Field{"user_id", Type::String, false, {}, {}, ""}}), user_tier},
      {"POST", "/v2/restore/start",
       api::object_body({Field{"user_id", Type::String, true},
                         Field{"items", Type::Array, false, {}, {}, json::array()},
                         Field{"mode", Type::String, false, {}, {}, "auto"},
                         Field{"bytes_planned", Type::Int, false, {}, {}, nullptr, true}}),
       legacy_start},
      {"POST", "/v2/restore/finish",
       api::object_body({Field{"job_id", Type::Int, true},
                         Field{"user_id", Type::String, true},
                         Field{"bytes_restored", Type::Int, true},
                         Field{"counts", Type::Object, false, {}, {},
                               json{{"created", 0}, {"renamed", 0}, {"skipped", 0}, {"failed", 0}}},
                         Field{"error", Type::String, false, {}, {}, nullptr, true}}),
       legacy_finish},
  }};
}

}  // namespace lr::routes::restore_routes
