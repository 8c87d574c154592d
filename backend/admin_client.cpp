/*
 * Turns Call descriptions into admin-server requests and each answer into a Reply, and it never
 * throws for network or HTTP failures. The URL helpers build addresses from the configured public
 * base or from the root derived from it. perform adds the query string, time-outs, TLS setting and
 * headers, then runs the transfer on the given client. A failed transfer is reduced to an error
 * type and text, and a completed one keeps its status, body and content type. The named operations
 * only fill a Call and go through perform with the default client.
 */
#include "admin_client.h"

#include <curl/curl.h>

#include "config.h"
#include "text.h"

namespace lr::admin {
namespace {

std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
  if (query.empty()) return url;
  std::string out = url + (url.find('?') == std::string::npos ? "?" : "&");
  for (size_t i = 0; i < query.size(); ++i) {
    if (i) out += '&';
    out += http::url_encode_query(query[i].first) + "=" + http::url_encode_query(query[i].second);
  }
  return out;
}

}  // namespace

api::Response Reply::relay() const { return api::Response::raw(static_cast<int>(status), body, content_type); }

std::string admin_root() {
  std::string base = config::admin_public_base();
  const std::string suffix = "/api/lumarest";
  // The size check keeps substr in range, and only the base's tail is lowercased, so
  // ".../API/LumaRest" is stripped as well as ".../api/lumarest".
  if (base.size() >= suffix.size() && text::lower(base.substr(base.size() - suffix.size())) == suffix) {
    base.resize(base.size() - suffix.size());
  }
  return base;
}

std::string public_url(std::string_view path) { return config::admin_public_base() + std::string(path); }

std::string root_url(std::string_view path) { return admin_root() + std::string(path); }

std::string transport_error_type(const http::Response& r) {
  // A time-out wins over any curl code; codes not listed below fall to "TransportError".
  if (r.timed_out) return "TimeoutError";
  switch (r.curl_code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "ConnectError";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return "SSLError";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "RemoteProtocolError";
    default:
      return "TransportError";
  }
}

Reply perform(const Call& call, http::Client& client) {
  http::Request req;
  req.method = call.method;
  req.url = with_query(call.url, call.query);
  req.timeout_s = call.timeout_s;
  // The connect phase gets at most 10 s: a 15 s call must connect within 10 s, a 5 s call within 5
  // s.
  req.connect_timeout_s = std::min(call.timeout_s, 10.0);
  req.insecure = config::admin_insecure_tls();
  // Without bridge headers no Authorization goes out, even when a key is configured.
  if (call.bridge_headers) {
    req.headers.emplace_back("Accept", "application/json");
    if (!config::admin_api_key().empty()) {
      req.headers.emplace_back("Authorization", "Bearer " + config::admin_api_key());
    }
  }
  if (call.body) {
    req.headers.emplace_back("Content-Type", call.body_content_type);
    req.body = *call.body;
  }
  http::Response r = client.perform(req);
  Reply out;
  // On failure status stays 0 and body and content type stay empty, so ok() is false and relay()
  // would answer status 0.
  if (r.transport_error) {
    out.transport_error = true;
    out.error_type = transport_error_type(r);
    out.error = r.error.empty() ? "request failed" : r.error;
    return out;
  }
  out.status = r.status;
  out.body = std::move(r.body);
  out.content_type = r.header("content-type");
  if (out.content_type.empty()) out.content_type = "application/json";
  return out;
}

Reply subscription_detail(const std::string& email, double timeout_s) {
  return perform({.url = public_url("/public/subscription/detail"), .query = {{"email", email}}, .timeout_s = timeout_s});
}

Reply usage_month(const std::string& email, const std::string& yyyymm, double timeout_s) {
  Call c{.url = public_url("/public/usage/month"), .query = {{"email", email}}, .timeout_s = timeout_s};
  // yyyymm follows email in the query, and only when given.
  if (!yyyymm.empty()) c.query.emplace_back("yyyymm", yyyymm);
  return perform(c);
}

Reply verification_list_ticket(const std::string& email, double timeout_s) {
  return perform(
      {.url = public_url("/api/verification/list-ticket"), .query = {{"email", email}}, .timeout_s = timeout_s});
}

Reply upload_tickets(const json& body, double timeout_s) {
  return perform({.method = "POST", .url = public_url("/public/upload/tickets"), .body = body.dump(), .timeout_s = timeout_s});
}

Reply restore_tickets(const json& body, double timeout_s) {
  return perform({.method = "POST", .url = public_url("/public/restore/tickets"), .body = body.dump(), .timeout_s = timeout_s});
}

Reply files_list(const std::string& user_id, int limit, double timeout_s) {
  Call c{.url = public_url("/public/files/list"), .query = {{"user_id", user_id}}, .timeout_s = timeout_s,
         .bridge_headers = false};
  // Zero or negative limits send no limit parameter.
  if (limit > 0) c.query.emplace_back("limit", std::to_string(limit));
  return perform(c);
}

}  // namespace lr::admin
