/*
 * Turns a RelayRoute into one admin call and its answer. call builds the request from the route's
 * declared query and body mode, and handler wraps call. A transport failure goes to
 * fail_transport; any other reply is relayed as it is.
 */
#include "relay.h"

#include "log.h"

namespace lr::routes::relay {

admin::Reply call(const RelayRoute& route, const api::Request& r) {
  admin::Call c;
  c.method = route.method;
  c.url = route.root ? admin::root_url(route.path) : admin::public_url(route.path);
  c.timeout_s = route.timeout_s;
  c.bridge_headers = route.bridge_headers;
  for (const auto& [name, mode] : route.query) {
    // The table may fill in a default, so WhenGiven looks at the raw request for whether the
    // caller actually sent the parameter.
    const bool given = r.raw.has_param(name);
    const nlohmann::json v = r.query.contains(name) ? r.query[name] : nlohmann::json();
    if (v.is_null()) continue;
    // Null values are skipped; non-strings are sent as JSON text, so 5 becomes "5".
    std::string value = v.is_string() ? v.get<std::string>() : v.dump();
    if (mode == Send::WhenGiven && !given) continue;
    if (mode == Send::WhenNonEmpty && value.empty()) continue;
    c.query.emplace_back(name, value);
  }
  if (route.body == Body::Json) {
    c.body = r.body.dump();
  } else if (route.body == Body::Raw) {
    c.body = r.raw.body.empty() ? std::string("[]") : r.raw.body;
  }
  return admin::perform(c);
}

void fail_transport(const RelayRoute& route, const admin::Reply& reply) {
  if (route.failure_prefix.empty()) {
    log_line("[admin-bridge] " + route.method + " " + route.path + " failed: " + reply.failure());
    // The caller gets no detail in this 500; the failure appears only in the log line above.
    throw api::HttpError(500, "Internal Server Error");
  }
  throw api::HttpError(502, route.failure_prefix + reply.failure());
}

api::Handler handler(RelayRoute route) {
  return [route = std::move(route)](api::Request& r) -> api::Response {
    admin::Reply reply = call(route, r);
    if (reply.transport_error) fail_transport(route, reply);
    return reply.relay();
  };
}

}  // namespace lr::routes::relay
