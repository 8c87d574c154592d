/*
 * Serves two GET routes that forward an email query to the admin server's public profile and
 * subscription-status endpoints without the bridge headers, answering with its JSON. A transport
 * failure becomes 502 and an upstream error keeps its status, with the start of the body as
 * detail. An unparseable body also becomes 502. Subscription status further refuses a content type
 * lacking "json" before parsing.
 */
#include "admin_proxy_routes.h"

#include "admin_client.h"

using nlohmann::json;

namespace lr::routes::admin_proxy_routes {
namespace {

// Keeps error details short; substr copes with strings shorter than n.
std::string head(const std::string& s, size_t n) { return s.substr(0, n); }

// A GET without the bridge headers, whose error statuses come back as {"detail": ...}.
admin::Reply plain_get(const std::string& path, const std::string& email, double timeout_s) {
  return admin::perform(
      {.url = admin::public_url(path), .query = {{"email", email}}, .timeout_s = timeout_s, .bridge_headers = false});
}

api::Response profile(api::Request& r) {
  admin::Reply reply = plain_get("/public/users/profile", r.query["email"].get<std::string>(), 10.0);
  if (reply.transport_error) throw api::HttpError(502, "proxy error: " + reply.failure());
  // Any status that is not ok is passed on here, while subscription_status only stops at 400 and
  // above.
  if (!reply.ok()) {
    std::string detail = head(reply.body, 400);
    throw api::HttpError(static_cast<int>(reply.status), detail.empty() ? "upstream error" : detail);
  }
  json body = reply.parsed();
  if (body.is_discarded()) throw api::HttpError(502, "proxy error: the answer is not JSON");
  return body;
}

api::Response subscription_status(api::Request& r) {
  admin::Reply reply = plain_get("/public/subscription/status", r.query["email"].get<std::string>(), 10.0);
  if (reply.transport_error) throw api::HttpError(502, "proxy error: " + reply.failure());
  if (reply.status >= 400) {
    std::string detail = head(reply.body, 200);
    throw api::HttpError(static_cast<int>(reply.status), detail.empty() ? "upstream error" : detail);
  }
  // "application/json; charset=utf-8" passes, since only "json" is searched for.
  if (reply.content_type.find("json") == std::string::npos) {
    std::string start = head(reply.body, 200);
    for (char& c : start) {
      // Line breaks become spaces so the detail stays on one line.
      if (c == '\n' || c == '\r') c = ' ';
    }
    throw api::HttpError(502, "Upstream returned non-JSON (" + reply.content_type + "): " + start);
  }
  json body = reply.parsed();
  if (body.is_discarded()) throw api::HttpError(502, "proxy error: the answer is not valid JSON");
  return body;
}

}  // namespace

api::Router router() {
  api::Field email{.name = "email", .type = api::Type::String, .required = true};
  return {"admin_proxy_routes", "", {
      {"GET", "/v2/public/users/profile", api::no_body({email}), profile},                      // ?email
      {"GET", "/v2/public/subscription/status", api::no_body({email}), subscription_status},  // ?email
  }};
}

}  // namespace lr::routes::admin_proxy_routes
