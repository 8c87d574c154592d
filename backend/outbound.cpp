/*
 * Sends ingest events to the admin server and keeps the ones it refuses in the SQLite table
 * outbound_queue, from which a background thread sends them again. post_or_enqueue tries the
 * network first and writes a row only on failure. hold writes a row through the caller's
 * connection and puts its id in a process-wide held set that drains skip until send_held or unhold
 * releases it. drain_outbound_queue runs one drain at a time and settles each row on its own. The
 * Drainer thread repeats drains in batches of 20, sleeping on a condition variable until an event
 * is queued or stop is called.
 */
#include "outbound.h"

#include <algorithm>
#include <set>
#include <vector>

#include "admin_client.h"
#include "db.h"
#include "log.h"

namespace lr::outbound {
namespace {

// IF NOT EXISTS lets every opener run this statement. The autoincrement id gives the oldest-first
// order that drains follow.
const char* const kCreate =
    "CREATE TABLE IF NOT EXISTS outbound_queue ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, payload_json TEXT NOT NULL, "
    "attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, "
    "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)";

// Each call opens a connection of its own and makes sure the table exists, so queueing works even
// before anything else created it.
std::unique_ptr<db::Connection> open_queue() {
  auto c = db::open_separate();
  c->exec(kCreate);
  return c;
}

struct Sent {
  bool accepted = false;
  std::string failure;  // when not accepted
  long status = 0;
};

// Makes one POST with a 10 s limit and sorts the reply into accepted, a request failure, or an
// HTTP status. For example, a 503 gives "HTTP 503 at <url>", which becomes the row's last_error.
Sent send(const std::string& kind, const std::string& body, http::Client& client) {
  const std::string url = ingest_url(kind);
  admin::Reply r = admin::perform(
      {.method = "POST", .url = url, .body = body, .timeout_s = 10.0, .bridge_headers = false}, client);
  Sent s;
  s.status = r.status;
  if (r.ok()) {
    s.accepted = true;
  } else if (r.transport_error) {
    s.failure = r.failure() + " at " + url;
  } else {
    s.failure = "HTTP " + std::to_string(r.status) + " at " + url;
  }
  return s;
}

// Rows this process is sending itself (see hold); the drainer passes over them.
std::mutex& held_mutex() {
  // A function-local static is built on first use, so it never depends on the order in which
  // globals are initialised.
  static std::mutex m;
  return m;
}
std::set<int64_t>& held_ids() {
  // Every read or change of this set locks held_mutex first.
  static std::set<int64_t> ids;
  return ids;
}
bool is_held(int64_t id) {
  std::lock_guard lk(held_mutex());
  return held_ids().count(id) > 0;
}
// Erasing an id that is not held does nothing, so releasing twice does no harm.
void release(int64_t id) {
  std::lock_guard lk(held_mutex());
  held_ids().erase(id);
}

std::string body_of(const json& payload) {
  // Invalid UTF-8 cannot stop an event: it travels with replacement characters.
  return payload.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One drain at a time, so a row is never sent twice by two overlapping drains.
std::mutex& drain_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string ingest_url(const std::string& kind) { return admin::root_url("/admin/api/ingest/" + kind); }

json post_or_enqueue(const std::string& kind, const json& payload, http::Client& client) {
  const std::string body = body_of(payload);
  Sent s = send(kind, body, client);
  if (s.accepted) {
    return json{{"ok", true}, {"queued", false}, {"sent", true}, {"status", s.status}, {"url", ingest_url(kind)}};
  }
  {
    // The connection is dropped at the end of this block, before the drainer is woken.
    auto c = open_queue();
    c->prepare_uncached("INSERT INTO outbound_queue(kind, payload_json, last_error) VALUES (?, ?, ?)")
        .bind_all(kind, body, s.failure)
        .run();
  }
  // The woken drainer waits one period before its next pass, because this event has just failed.
  drainer().notify_queued();
  return json{{"ok", false}, {"queued", true}, {"sent", false}, {"error", s.failure}};
}

int64_t hold(db::Connection& conn, const std::string& kind, const json& payload) {
  // The caller's connection may not have the table yet, so the statement is run here too.
  conn.exec(kCreate);
  conn.prepare("INSERT INTO outbound_queue(kind, payload_json, last_error) VALUES (?, ?, 'not sent yet')")
      .bind_all(kind, body_of(payload))
      .run();
  // The id comes from the caller's connection, the one that inserted the row.
  const int64_t id = conn.last_insert_rowid();
  // Marked before the caller's transaction commits, so no drain ever sees the row unmarked.
  std::lock_guard lk(held_mutex());
  held_ids().insert(id);
  return id;
}

void unhold(int64_t id) { release(id); }

// The send happens first. The row is then deleted or updated through a connection of its own, not
// the caller's.
json send_held(int64_t id, const std::string& kind, const json& payload, http::Client& client) {
  Sent s = send(kind, body_of(payload), client);
  try {
    auto c = open_queue();
    if (s.accepted) {
      c->prepare_uncached("DELETE FROM outbound_queue WHERE id = ?").bind(1, id).run();
    } else {
      c->prepare_uncached("UPDATE outbound_queue SET attempts = attempts + 1, last_error = ? WHERE id = ?")
          .bind_all(s.failure, id)
          .run();
    }
  } catch (...) {
    // On a database failure the id is released before rethrowing, so the drainer can still take
    // the row.
    release(id);
    throw;
  }
  release(id);
  if (s.accepted) {
    return json{{"ok", true}, {"queued", false}, {"sent", true}, {"status", s.status}, {"url", ingest_url(kind)}};
  }
  drainer().notify_queued();
  return json{{"ok", false}, {"queued", true}, {"sent", false}, {"error", s.failure}};
}

// Rows are read in id order. Held rows are skipped and do not count toward the limit, and a
// negative limit takes no rows. For example, with limit 20 and rows 1 to 30 where 3 and 7 are
// held, rows 1 to 22 without 3 and 7 are taken.
json drain_outbound_queue(int limit, http::Client& client) {
  std::lock_guard lk(drain_mutex());
  auto c = open_queue();
  struct Row {
    int64_t id;
    std::string kind;
    std::string payload;
  };
  std::vector<Row> rows;
  {
    auto st = c->prepare_uncached("SELECT id, kind, payload_json FROM outbound_queue ORDER BY id ASC");
    while (st.step() && rows.size() < static_cast<size_t>(std::max(limit, 0))) {
      const int64_t id = st.col_int(0);
      if (!is_held(id)) rows.push_back({id, st.col_text(1), st.col_text(2)});
    }
  }
  int attempted = 0, sent = 0;
  // Each row is settled in its own statement: no write transaction stays open across the
  // network waits, so queueing and the other writers are never held up by a drain.
  for (const Row& row : rows) {
    ++attempted;
    // The parse only checks that the stored text is valid. A row that fails it is deleted without
    // a send, because it could never be sent.
    json payload = json::parse(row.payload, nullptr, false);
    if (payload.is_discarded()) {
      c->prepare_uncached("DELETE FROM outbound_queue WHERE id = ?").bind(1, row.id).run();
      continue;
    }
    // The stored text is sent unchanged, not dumped again.
    Sent s = send(row.kind, row.payload, client);
    if (s.accepted) {
      c->prepare_uncached("DELETE FROM outbound_queue WHERE id = ?").bind(1, row.id).run();
      ++sent;
    } else {
      c->prepare_uncached("UPDATE outbound_queue SET attempts = attempts + 1, last_error = ? WHERE id = ?")
          .bind_all(s.failure, row.id)
          .run();
    }
  }
  // remaining counts every row, including held rows and rows beyond the limit.
  auto count = c->prepare_uncached("SELECT COUNT(*) FROM outbound_queue");
  int64_t remaining = count.step() ? count.col_int(0) : 0;
  return json{{"ok", true}, {"attempted", attempted}, {"sent", sent}, {"remaining", remaining}};
}

int64_t queued_count() {
  auto c = db::open_separate();
  if (!c->table_exists("outbound_queue")) return 0;
  auto st = c->prepare_uncached("SELECT COUNT(*) FROM outbound_queue");
  return st.step() ? st.col_int(0) : 0;
}

// ---------------- drainer ----------------

Drainer::Drainer(std::chrono::milliseconds period) : period_(period) {}

Drainer::~Drainer() { stop(); }

// After stop has joined the thread it is no longer joinable, so start can run it again. stop_ is
// cleared for that reason.
void Drainer::start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

// The flag is set under the lock and the notify comes after it. A thread cannot join itself, so
// stop called from the drainer thread only sets the flag.
void Drainer::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Drainer::notify_queued() {
  {
    std::lock_guard lk(mu_);
    // The flag survives a notify that arrives while the loop is busy draining, because the loop
    // checks it before it sleeps.
    queued_ = true;
  }
  cv_.notify_all();
}

bool Drainer::running() const {
  std::lock_guard lk(mu_);
  return thread_.joinable() && !stop_;
}

uint64_t Drainer::passes() const {
  std::lock_guard lk(mu_);
  return passes_;
}

// For example, 45 rows that are all accepted take batches leaving 25, then 5, then 0. A batch that
// sends nothing ends the inner loop at once. After each pass the loop sleeps without a time limit
// only when nothing remains and nothing was queued. Otherwise it waits one period.
void Drainer::loop() {
  for (;;) {
    int64_t remaining = 0;
    try {
      // Whole batches while they make progress; a batch that sends nothing means the admin
      // server is still refusing, so wait a period before trying again.
      for (;;) {
        // This check makes no network call when the queue is empty.
        if (queued_count() == 0) break;
        json r = drain_outbound_queue(20);
        remaining = r["remaining"].get<int64_t>();
        if (remaining == 0 || r["sent"].get<int>() == 0) break;
        std::lock_guard lk(mu_);
        if (stop_) return;
      }
    } catch (const std::exception& e) {
      log_line(std::string("[outbound] drain failed: ") + exception_type_name(e) + ": " + e.what());
      // Setting remaining to 1 forces a wait of one period instead of a sleep with no time limit.
      remaining = 1;  // try again after a period
    }
    std::unique_lock lk(mu_);
    ++passes_;
    // Waking every waiter lets tests that wait on passes() see the new count.
    cv_.notify_all();
    if (stop_) return;
    if (remaining == 0 && !queued_) {
      cv_.wait(lk, [this] { return stop_ || queued_; });
      if (stop_) return;
    }
    // An event was just queued (its send failed) or some remain: retry after a period.
    queued_ = false;
    // A notify during this wait only sets queued_ again and does not end the wait. The next pass
    // picks up the row after the period.
    if (cv_.wait_for(lk, period_, [this] { return stop_; })) return;
  }
}

Drainer& drainer() {
  // Built with the 3-minute default period. At exit its destructor stops and joins the thread.
  static Drainer d;
  return d;
}

}  // namespace lr::outbound
