#pragma once
// The one relay helper behind every route that forwards a call to the admin server: the
// answer is the admin server's status, body bytes and content type unchanged (so its 4xx
// and 5xx reach the interface as they are); only a transport failure (no connection,
// time-out, TLS) gets an answer of ours. Nothing is retried or queued, and no body or
// header is logged: bodies may carry tokens, headers the admin API key.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "admin_client.h"
#include "api.h"

namespace lr::routes::relay {

enum class Send { Always, WhenGiven, WhenNonEmpty };

enum class Body {
  None,  // no request body
  Json,  // the route's checked JSON body, sent on as JSON
  Raw,   // the raw request bytes unchanged; an empty body becomes "[]"
};

struct RelayRoute {
  std::string method = "GET";
  std::string path;   // below the admin public base ("/public/..."), or the root when `root`
  bool root = false;
  double timeout_s = 15.0;
  // Transport failure: 502 with detail `failure_prefix` + "<type>: <error>"; when empty, the
  // plain 500 "Internal Server Error" (and a log line naming the route).
  std::string failure_prefix;
  // Query values forwarded from the route's declared query, in this order.
  std::vector<std::pair<std::string, Send>> query;
  Body body = Body::None;
  bool bridge_headers = true;
};

// Performs the call a relay route makes (the route's query and body per `route`).
admin::Reply call(const RelayRoute& route, const api::Request& r);
// Throws the transport-failure answer of `route` for a failed reply.
[[noreturn]] void fail_transport(const RelayRoute& route, const admin::Reply& reply);
// A handler that relays.
api::Handler handler(RelayRoute route);

}  // namespace lr::routes::relay
