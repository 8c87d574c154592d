#pragma once
// Calls to the admin server (the vendor's account service), for routes and workers alike.
//
// Addresses: the admin public base is config::admin_public_base() (the base URL plus
// "/api/lumarest"); public endpoints lie under it ("/public/..."), the verification list
// ticket at "/api/verification/list-ticket" below it. The admin root is the public base with
// its trailing "/api/lumarest" removed; the ingest endpoints lie under it
// ("/admin/api/ingest/<kind>").
//
// Bridge headers: `Accept: application/json`; `Authorization: Bearer <admin API key>` when
// that key is set; `Content-Type: application/json` with a JSON body. TLS is verified
// unless config::admin_insecure_tls() says otherwise.
//
// Secrets: the API key travels only in the Authorization header; nothing here logs a
// request, a header or a body. Callers must not log bodies either: they may hold tokens.
//
// Every call answers a Reply and never throws for network or HTTP failures. A reply keeps
// the admin server's status, body bytes and content type exactly, so a route can relay it.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "http_client.h"

namespace lr::admin {

using json = nlohmann::json;

struct Call {
  std::string method = "GET";
  std::string url;
  // Sent form-encoded after "?", in this order.
  std::vector<std::pair<std::string, std::string>> query;
  // The request body; sent as given. A JSON body is `json.dump()`.
  std::optional<std::string> body;
  std::string body_content_type = "application/json";
  double timeout_s = 15.0;
  // Accept, Authorization (when the key is set) and, with a body, Content-Type. Without
  // them only Content-Type is sent with a body.
  bool bridge_headers = true;
};

struct Reply {
  long status = 0;             // the admin server's status; 0 on a transport failure
  std::string body;            // body bytes as received
  std::string content_type;    // as received; "application/json" when none was sent
  bool transport_error = false;
  std::string error_type;      // transport failures: "ConnectError", "TimeoutError", ...
  std::string error;           // transport failures: the error text (never with secrets)

  bool ok() const { return !transport_error && status >= 200 && status < 300; }
  // "<error_type>: <error>", the form the failure details quote.
  std::string failure() const { return error_type + ": " + error; }
  // The body parsed as JSON; a discarded value when it is not JSON.
  json parsed() const { return json::parse(body, nullptr, false); }
  // The reply relayed as a route answer: same status, body bytes and content type.
  api::Response relay() const;
};

// Public base + path, e.g. public_url("/public/plans").
std::string public_url(std::string_view path);
// Admin root + path, e.g. root_url("/admin/api/ingest/usage").
std::string root_url(std::string_view path);
// The admin root: public base without a trailing "/api/lumarest" (compared ignoring case).
std::string admin_root();

// Performs one call. The client is replaceable for tests.
Reply perform(const Call& call, http::Client& client = http::default_client());

// The error type name of a failed transfer ("TimeoutError", "ConnectError", "SSLError",
// "TransportError").
std::string transport_error_type(const http::Response& r);

// ---- in-process operations (the same calls the relay routes make) ----
// GET "/public/subscription/detail?email=", 15 s. The answer is
// {"subscription": {id, status, plan_code, plan_name, price_cents, currency, storage_quota_b,
// monthly_restore_b, max_devices, stripe_price_id or price_id, current_period_start,
// current_period_end}}, `subscription` null or absent when the account has none.
Reply subscription_detail(const std::string& email, double timeout_s = 15.0);
// GET "/public/usage/month?email=[&yyyymm=]", 15 s (yyyymm sent only when non-empty). The
// answer has `bytes_restored` and `stored_bytes` (or `bytes_stored_end`).
Reply usage_month(const std::string& email, const std::string& yyyymm = "", double timeout_s = 15.0);
// GET "/api/verification/list-ticket?email=", 15 s: {apiUrl, authorizationToken, bucketId,
// prefix}. The token is a secret: never log the body.
Reply verification_list_ticket(const std::string& email, double timeout_s = 15.0);
// POST "/public/upload/tickets" with the JSON body, 20 s by default (the upload workers
// give their own time-out).
Reply upload_tickets(const json& body, double timeout_s = 20.0);
// POST "/public/restore/tickets" with the JSON body, 20 s by default.
Reply restore_tickets(const json& body, double timeout_s = 20.0);
// GET "/public/files/list?user_id=[&limit=]" without bridge headers, 5 s; limit 0 sends
// none. The answer holds `items` (or `rows`, or is a bare array) of {rel_path, size_bytes,
// checksum, b2_key}.
Reply files_list(const std::string& user_id, int limit = 0, double timeout_s = 5.0);

}  // namespace lr::admin
