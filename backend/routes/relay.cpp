#include "relay.h"

#include "log.h"

namespace lr::routes::relay {

admin::Reply call(const Spec& spec, const api::Request& r) {
  admin::Call c;
  c.method = spec.method;
  c.url = spec.root ? admin::root_url(spec.path) : admin::public_url(spec.path);
  c.timeout_s = spec.timeout_s;
  c.bridge_headers = spec.bridge_headers;
  for (const auto& [name, mode] : spec.query) {
    const bool given = r.raw.has_param(name);
    const nlohmann::json v = r.query.contains(name) ? r.query[name] : nlohmann::json();
    if (v.is_null()) continue;
    std::string value = v.is_string() ? v.get<std::string>() : v.dump();
    if (mode == Send::WhenGiven && !given) continue;
    if (mode == Send::WhenNonEmpty && value.empty()) continue;
    c.query.emplace_back(name, value);
  }
  if (spec.body == Body::Json) {
    c.body = r.body.dump();
  } else if (spec.body == Body::Raw) {
    c.body = r.raw.body.empty() ? std::string("[]") : r.raw.body;
  }
  return admin::perform(c);
}

void fail_transport(const Spec& spec, const admin::Reply& reply) {
  if (spec.failure_prefix.empty()) {
    log_line("[admin-bridge] " + spec.method + " " + spec.path + " failed: " + reply.failure());
    throw api::HttpError(500, "Internal Server Error");
  }
  throw api::HttpError(502, spec.failure_prefix + reply.failure());
}

api::Handler handler(Spec spec) {
  return [spec = std::move(spec)](api::Request& r) -> api::Response {
    admin::Reply reply = call(spec, r);
    if (reply.transport_error) fail_transport(spec, reply);
    return reply.relay();
  };
}

}  // namespace lr::routes::relay
