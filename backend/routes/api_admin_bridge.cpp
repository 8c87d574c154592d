/*
 * Builds the router that forwards device, sign-in, profile, usage, ticket, ingest, subscription,
 * billing and plan requests to the admin server. Most routes are relay::handler specs naming the
 * admin path, method, timeout, failure prefix, and which query fields or body are sent. A few need
 * their own handlers to log, reshape the request body or rework the answer. Plans come from Stripe
 * when it is configured; otherwise the admin list is used, and its codes are recorded in the
 * subscriptions store.
 */
#include "api_admin_bridge.h"

#include "db_subscriptions.h"
#include "identity.h"
#include "log.h"
#include "plans.h"
#include "relay.h"
#include "stripe_client.h"
#include "text.h"
#include "text_unicode.h"

using nlohmann::json;

namespace lr::routes::api_admin_bridge {
namespace {

using relay::Body;
using relay::Send;
using relay::RelayRoute;

// substr copes with strings shorter than n.
std::string head(const std::string& s, size_t n) { return s.substr(0, n); }

// Gives an admin error with an empty body readable detail: 503 -> "Service Unavailable", 418 ->
// "HTTP 418".
std::string reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "HTTP " + std::to_string(status);
  }
}

// ---- devices ----

api::Response device_id(api::Request&) { return json{{"device_id", identity::device_id()}}; }

// Logs the whole incoming body before relaying. A transport failure becomes a bare 500, with the
// cause only in the log, while admin errors are logged and then relayed as they came.
api::Response devices_register(api::Request& r) {
  // Static, so the spec is built once and shared by every call.
  static const RelayRoute route{.method = "POST", .path = "/public/devices/register", .body = Body::Json};
  log_line("[devices.register] proxy body: " + r.body.dump());
  admin::Reply reply = relay::call(route, r);
  if (reply.transport_error) {
    log_line("[devices.register] ERROR: devices.register admin request failed: " + reply.failure());
    throw api::HttpError(500, "Internal Server Error");
  }
  if (reply.status >= 400) {
    log_line("[devices.register] admin returned " + std::to_string(reply.status) + ": " + head(reply.body, 400));
  }
  return reply.relay();
}

// ---- profile ----

api::Response profile_update(api::Request& r) {
  // A missing or non-string field counts as empty.
  auto text_field = [&](const char* k) {
    return r.body.contains(k) && r.body[k].is_string() ? r.body[k].get<std::string>() : std::string();
  };
  std::string email = text::lower_unicode(text::trim_unicode(text_field("email")));
  if (email.empty()) return api::Response(400, json{{"ok", false}, {"error", "email required"}});
  std::vector<std::string> names;
  // first_name "Ann" with an empty last_name gives name "Ann"; when both are empty no name field
  // is sent.
  for (const char* k : {"first_name", "last_name"}) {
    std::string n = text::trim_unicode(text_field(k));
    if (!n.empty()) names.push_back(n);
  }
  json body = {{"email", email}};
  if (!names.empty()) body["name"] = text::join(names, " ");
  // The spec supplies only the path, timeout and transport-failure handling. The request is built
  // by hand because the body is rewritten rather than forwarded.
  static const RelayRoute route{.method = "POST", .path = "/public/register"};
  admin::Reply reply = admin::perform(
      {.method = "POST", .url = admin::public_url(route.path), .body = body.dump(), .timeout_s = route.timeout_s});
  if (reply.transport_error) relay::fail_transport(route, reply);
  return reply.relay();
}

// ---- billing portal ----

api::Response billing_portal(api::Request& r) {
  // email is always forwarded; return_url only when the caller gave it.
  static const RelayRoute route{.path = "/public/billing/portal",
                         .failure_prefix = "admin billing portal failed: ",
                         .query = {{"email", Send::Always}, {"return_url", Send::WhenGiven}}};
  admin::Reply reply = relay::call(route, r);
  if (reply.transport_error) relay::fail_transport(route, reply);
  if (reply.status >= 400) {
    log_line("[admin-bridge billing/portal] " + std::to_string(reply.status) + " body=" + head(reply.body, 400));
  }
  return reply.relay();
}

// ---- plans ----

json admin_plans() {
  admin::Reply reply = admin::perform({.url = admin::public_url("/public/plans"), .timeout_s = 10.0});
  if (reply.transport_error) throw api::HttpError(502, "admin GET failed: " + reply.failure());
  if (!reply.ok()) {
    std::string detail = head(reply.body, 200);
    // An empty error body falls back to the reason phrase, e.g. 503 -> "Service Unavailable".
    if (detail.empty()) detail = reason_phrase(reply.status);
    throw api::HttpError(static_cast<int>(reply.status), detail);
  }
  // An empty optional, meaning the body was not usable JSON, becomes 502.
  auto plans = plans::from_admin_list(reply.body);
  if (!plans) throw api::HttpError(502, "admin GET returned non-JSON");
  return *plans;
}

// Collects each plan's string code plus every code in the Stripe price map, duplicates included. A
// failure to record them is only logged, so the plan list is still answered.
void remember_codes(const json& plans) {
  std::vector<std::string> codes;
  for (const auto& p : plans) {
    if (p.contains("code") && p["code"].is_string()) codes.push_back(p["code"].get<std::string>());
  }
  for (const auto& [price, code] : stripe::settings().price_map) codes.push_back(code);
  try {
    subscriptions::remember_plan_codes(codes);
  } catch (const std::exception& e) {
    log_line("[plans] remembering plan codes failed: " + exception_type_name(e) + ": " + e.what());
  }
}

api::Response list_plans(api::Request&) {
  // Stripe is tried first when configured. Any failure, including a non-ok result turned into an
  // exception, is logged and falls back to the admin list. The Stripe path records no codes.
  if (stripe::settings().configured()) {
    try {
      stripe::Result res = stripe::list_prices();
      if (!res.ok) throw std::runtime_error(res.error);
      return plans::from_stripe_list(res.body);
    } catch (const std::exception& e) {
      log_line("[plans] stripe listing failed: " + exception_type_name(e) + ": " + e.what());
    }
  }
  json plans = admin_plans();
  remember_codes(plans);
  return plans;
}

// When the admin answer cannot be flattened it is relayed unchanged; otherwise the flat plan goes
// out with the admin status.
api::Response plan_by_price(api::Request& r) {
  static const RelayRoute route{.path = "/public/plan/by-price",
                         .failure_prefix = "admin plan-by-price failed: ",
                         .query = {{"price_id", Send::Always}}};
  admin::Reply reply = relay::call(route, r);
  if (reply.transport_error) relay::fail_transport(route, reply);
  auto plan = plans::flatten_plan_by_price(reply.body);
  if (!plan) return reply.relay();
  return api::Response(static_cast<int>(reply.status), *plan);
}

api::Response last_price(api::Request& r) {
  admin::Reply reply = admin::subscription_detail(r.query["email"].get<std::string>(), 12.0);
  if (reply.transport_error) throw api::HttpError(502, "admin last-price failed: " + reply.failure());
  // Non-ok statuses pass through as they came. Unparseable JSON answers 200 with ok false and the
  // start of the body, and a detail with no price answers 404.
  if (!reply.ok()) return reply.relay();
  json detail = reply.parsed();
  if (detail.is_discarded()) {
    return json{{"ok", false}, {"error", "bad_admin_payload"}, {"detail", head(reply.body, 400)}};
  }
  auto out = plans::last_price(detail);
  if (!out) throw api::HttpError(404, "no_subscriptions");
  return *out;
}

// Declares a string query field; a null default means none, while "channel" below defaults to
// "stable" and "current"/"version" to "".
api::Field q(const char* name, bool required = true, json dflt = nullptr) {
  return {.name = name, .type = api::Type::String, .required = required, .dflt = std::move(dflt)};
}

}  // namespace

// Send::Always forwards a field every time, WhenGiven only when the caller supplied it, and
// WhenNonEmpty only when its value is non-empty, as for yyyymm. Ingest routes accept no JSON
// schema and pass the raw bytes on.
api::Router router() {
  using S = Send;
  // Each call builds a fresh field list for one route.
  const auto email_q = [] { return api::no_body({q("email")}); };
  return {"api_admin_bridge", "", {
      // Devices.
      {"GET",  "/v2/device/id", api::no_body(), device_id},
      {"POST", "/v2/public/devices/register", api::any_json_object(), devices_register},
      {"GET",  "/v2/public/devices", email_q(),                                        // ?email
       relay::handler({.path = "/public/devices", .query = {{"email", S::Always}}})},
      {"POST", "/v2/public/devices/revoke", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/devices/revoke", .body = Body::Json})},
      // Sign-in and profile.
      {"POST", "/v2/public/users/login", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/users/login", .body = Body::Json})},
      {"POST", "/v2/public/users/set_password", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/users/set_password", .body = Body::Json})},
      {"POST", "/v2/public/users/profile", api::any_json_object(), profile_update},
      // Usage, subscription, client version and messages.
      {"GET",  "/v2/public/usage/month", api::no_body({q("email"), q("yyyymm", false)}),   // ?email&yyyymm
       relay::handler({.path = "/public/usage/month", .query = {{"email", S::Always}, {"yyyymm", S::WhenNonEmpty}}})},
      {"GET",  "/v2/public/subscription/detail", email_q(),                            // ?email
       relay::handler({.path = "/public/subscription/detail", .failure_prefix = "admin subscription detail failed: ",
                       .query = {{"email", S::Always}}})},
      {"GET",  "/v2/public/client/version",                                            // ?platform&channel&current
       api::no_body({q("platform"), q("channel", false, "stable"), q("current", false, "")}),
       relay::handler({.path = "/public/client/version", .timeout_s = 10.0,
                       .failure_prefix = "admin client version failed: ",
                       .query = {{"platform", S::Always}, {"channel", S::Always}, {"current", S::Always}}})},
      {"GET",  "/v2/public/messages",                                                  // ?platform&channel&version
       api::no_body({q("platform"), q("channel", false, "stable"), q("version", false, "")}),
       relay::handler({.path = "/public/messages", .timeout_s = 10.0, .failure_prefix = "admin messages failed: ",
                       .query = {{"platform", S::Always}, {"channel", S::Always}, {"version", S::Always}}})},
      // Storage tickets.
      {"POST", "/v2/public/upload/tickets", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/upload/tickets", .timeout_s = 20.0,
                       .failure_prefix = "admin upload tickets failed: ", .body = Body::Json})},
      {"POST", "/v2/public/restore/tickets", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/restore/tickets", .timeout_s = 20.0,
                       .failure_prefix = "admin restore tickets failed: ", .body = Body::Json})},
      // Usage ingest: raw bytes, "[]" for an empty body.
      {"POST", "/v2/ingest/upload", api::no_body(),
       relay::handler({.method = "POST", .path = "/admin/api/ingest/upload", .root = true, .body = Body::Raw})},
      {"POST", "/v2/ingest/usage", api::no_body(),
       relay::handler({.method = "POST", .path = "/admin/api/ingest/usage", .root = true, .body = Body::Raw})},
      {"POST", "/v2/ingest/restore", api::no_body(),
       relay::handler({.method = "POST", .path = "/admin/api/ingest/restore", .root = true, .body = Body::Raw})},
      // Subscriptions, checkout, billing portal and plans.
      {"GET",  "/v2/admin/subscription/status",                                        // ?email&session_id&price_id
       api::no_body({q("email"), q("session_id", false), q("price_id", false)}),
       relay::handler({.path = "/public/subscription/status", .failure_prefix = "admin subscription status failed: ",
                       .query = {{"email", S::Always}, {"session_id", S::WhenGiven}, {"price_id", S::WhenGiven}}})},
      {"GET",  "/v2/admin/subscription/detail", email_q(),                             // ?email
       relay::handler({.path = "/public/subscription/detail", .timeout_s = 10.0, .failure_prefix = "admin detail failed: ",
                       .query = {{"email", S::Always}}})},
      {"POST", "/v2/admin/checkout", api::any_json_object(),
       relay::handler({.method = "POST", .path = "/public/register", .timeout_s = 20.0,
                       .failure_prefix = "admin checkout failed: ", .body = Body::Json})},
      {"GET",  "/v2/admin/billing/portal", api::no_body({q("email"), q("return_url", false)}), billing_portal},
      {"GET",  "/v2/admin/plans", api::no_body(), list_plans},
      {"GET",  "/v2/admin/plan-by-price", api::no_body({q("price_id")}), plan_by_price},  // ?price_id
      {"GET",  "/v2/admin/last-price", email_q(), last_price},                           // ?email
  }};
}

}  // namespace lr::routes::api_admin_bridge
