/*
 * Serves the queue screen's three routes: a paged list of one status bucket, the bucket counts,
 * and a requeue of rows in error. Each handler reads a query that the route table has already
 * checked and filled with defaults, then passes it to db_queue.
 */
#include "api_queue.h"

#include "db_queue.h"

using nlohmann::json;

namespace lr::routes::api_queue {
namespace {

api::Response list(api::Request& r) {
  std::string bucket = r.query["status"].get<std::string>();
  // Only the exact value "newest" sets this flag; the default "oldest" and any other value pass
  // false.
  bool newest = r.query["order"].get<std::string>() == "newest";
  // An unknown bucket is a failure of the route (500), as the screen only sends the four.
  auto page = db::queue_page(bucket, r.query["limit"].get<int64_t>(), r.query["offset"].get<int64_t>(), newest);
  // The answer carries both the page's rows and the bucket's total, so the screen can page without
  // a second count call.
  return json{{"rows", page.rows}, {"total", page.total}};
}

api::Response stats(api::Request&) { return db::queue_stats(); }

api::Response requeue_errors(api::Request&) {
  // "requeued" carries whatever db::requeue_errors returns for this call.
  return json{{"ok", true}, {"requeued", db::requeue_errors()}};
}

}  // namespace

api::Router router() {
  using api::Type;
  // The table bounds limit to 1..2000 and offset to at least 0, so list never asks for an empty or
  // unbounded page.
  return {"api_queue", "", {
      {"GET",  "/queue",                api::no_body({{.name = "status", .dflt = "pending"},
                                                      {.name = "limit", .type = Type::Int, .min = 1, .max = 2000, .dflt = 250},
                                                      {.name = "offset", .type = Type::Int, .min = 0, .dflt = 0},
                                                      {.name = "order", .dflt = "oldest"}}), list},
      {"GET",  "/queue/stats",          api::no_body(), stats},
      {"POST", "/queue/requeue_errors", api::no_body(), requeue_errors},
  }};
}

}  // namespace lr::routes::api_queue
