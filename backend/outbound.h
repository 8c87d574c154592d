#pragma once
// Events for the admin server's ingest endpoints ("usage", "restore", "feedback", ...), sent
// once and kept in the local table `outbound_queue` when the admin server does not accept
// them, to be sent again later by the drainer. An event is never lost: it leaves the table
// only when the admin server accepted it (any 2xx) or its stored JSON does not parse.
//
// Usage (upload workers, restore routes, feedback):
//
//   json r = lr::outbound::post_or_enqueue("usage", json{{"email", e}, {"bytes", n}});
//   // r["sent"] / r["queued"]; workers may ignore the result
//
// The request: POST <admin root>/admin/api/ingest/<kind>, the payload as JSON (non-ASCII
// as UTF-8), Content-Type application/json, no authorisation or signature header, 10 s,
// TLS verified. The queue uses fresh database connections of its own and never the shared
// connection's lock, and the network wait happens before any database work, so calling
// this from a worker or a route never holds up other database users.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "db.h"
#include "http_client.h"

namespace lr::outbound {

using json = nlohmann::json;

// <admin root>/admin/api/ingest/<kind>.
std::string ingest_url(const std::string& kind);

// Sends the event once; when that fails, queues it and wakes the drainer.
//   accepted:     {"ok": true, "queued": false, "sent": true, "status": 2xx, "url": URL}
//   not accepted: {"ok": false, "queued": true, "sent": false, "error": text}
// with text "HTTP <status> at <URL>", or "<error type>: <message> at <URL>" when the request
// itself failed. A database failure while queueing throws (db::SqliteError).
json post_or_enqueue(const std::string& kind, const json& payload,
                     http::Client& client = http::default_client());

// An event that must outlive a kill of the process at any moment: `hold` writes it to the
// table through the caller's connection, inside the caller's transaction (so it lands
// together with whatever it reports), and keeps the drainer off it while this process
// sends it; `send_held` then sends it once and deletes it when accepted, or leaves it to
// the drainer. A process killed in between leaves it in the table, and the next start's
// drain sends it. (A kill after the admin server accepted it and before the delete sends
// it twice; a kill while it was sent no longer loses it.)
int64_t hold(db::Connection& conn, const std::string& kind, const json& payload);
json send_held(int64_t id, const std::string& kind, const json& payload, http::Client& client = http::default_client());
// For a held event whose transaction did not commit: the drainer may take that row id again.
void unhold(int64_t id);

// Sends up to `limit` queued events again, oldest first. Accepted and unparsable rows are
// deleted; a failed one gets attempts + 1 and the new failure text in last_error.
// Returns {"ok": true, "attempted": n, "sent": m, "remaining": rows left in the table}.
// Makes no network call when the table is empty. Throws on database failures.
json drain_outbound_queue(int limit = 20, http::Client& client = http::default_client());

// Number of queued events (0 when the table does not exist yet).
int64_t queued_count();

// The background thread that empties the queue: it drains at start, then every `period`
// while events remain; when the queue is empty it sleeps until post_or_enqueue queues one
// (and then waits one period, since that event has just failed). It runs on its own thread,
// so no route or worker ever waits for it. Failures are logged as "[outbound] ..." and the
// thread goes on.
class Drainer {
 public:
  explicit Drainer(std::chrono::milliseconds period = std::chrono::minutes(3));
  ~Drainer();
  Drainer(const Drainer&) = delete;
  Drainer& operator=(const Drainer&) = delete;

  // Starts the thread; a second call while it runs does nothing.
  void start();
  // Wakes the thread and joins it.
  void stop();
  // Tells the thread an event was queued.
  void notify_queued();
  bool running() const;
  // Completed drain passes since start (tests wait on it).
  uint64_t passes() const;

 private:
  void loop();

  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool queued_ = false;
  uint64_t passes_ = 0;
  std::thread thread_;
};

// The process-wide drainer, started at service start.
Drainer& drainer();

}  // namespace lr::outbound
