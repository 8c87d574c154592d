/*
 * Keeps one process-wide Settings object, read from the environment on first use and replaceable
 * by set_for_tests, that every other function here consults. get() sends an authenticated GET to
 * the configured API base and folds transport failures, non-2xx statuses and non-object bodies
 * into a "<type>: <message>" error; list_prices and retrieve_subscription are fixed paths over it.
 * Webhook verification recomputes a lower-case hex HMAC-SHA256 over "<t>.<body>", and sign_payload
 * builds a header in the same format. The subscription readers look on the subscription first and
 * then on its first item, formatting times with iso_utc.
 */
#include "stripe_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>
#include <vector>

#include "admin_client.h"
#include "text.h"

namespace lr::stripe {
namespace {

// A function-local static, so loading runs once, on the first call; settings() and set_for_tests
// share this one object through the returned reference.
Settings& slot() {
  static Settings s = load(config::process_env());
  return s;
}

// Two hex digits per MAC byte, high nibble first (0xA7 becomes "a7"); SHA-256 gives 32 bytes, so
// 64 characters, the length verify_signature requires of each v1 value.
std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 0x0F];
  }
  return out;
}

Result get(const std::string& path_and_query, http::Client& client) {
  const Settings& s = settings();
  http::Request req;
  req.url = s.api_base + path_and_query;
  req.timeout_s = 20.0;
  req.headers = {{"Authorization", "Bearer " + s.secret_key}, {"Stripe-Version", kApiVersion}};
  http::Response r = client.perform(req);
  Result out;
  if (r.transport_error) {
    out.error = admin::transport_error_type(r) + ": " + r.error;
    return out;
  }
  // Parsing with exceptions off turns malformed text into a discarded value instead of throwing,
  // so the status check below still runs and reports the HTTP error first.
  json body = json::parse(r.body, nullptr, false);
  if (r.status < 200 || r.status >= 300) {
    // Stripe's error message, never the request (which holds the key).
    std::string msg = body.is_object() && body.contains("error") && body["error"].is_object()
                          ? body["error"].value("message", "")
                          : "";
    // For example, status 404 with {"error":{"message":"No such subscription"}} gives
    // "HTTPStatusError: HTTP 404: No such subscription"; without a message object, only
    // "HTTPStatusError: HTTP 404".
    out.error = "HTTPStatusError: HTTP " + std::to_string(r.status) + (msg.empty() ? "" : ": " + msg);
    return out;
  }
  if (body.is_discarded() || !body.is_object()) {
    out.error = "ValueError: Stripe answered non-JSON";
    return out;
  }
  out.ok = true;
  out.body = std::move(body);
  return out;
}

// An integer on the subscription itself wins; otherwise the first entry of items.data is tried;
// anything else yields JSON null. For example, current_period_start 0 becomes
// "1970-01-01T00:00:00Z".
json period_field(const json& sub, const char* key) {
  const json* v = nullptr;
  if (sub.contains(key) && sub[key].is_number_integer()) {
    v = &sub[key];
  } else if (sub.contains("items") && sub["items"].is_object() && sub["items"].contains("data") &&
             sub["items"]["data"].is_array() && !sub["items"]["data"].empty()) {
    const json& item = sub["items"]["data"][0];
    if (item.is_object() && item.contains(key) && item[key].is_number_integer()) v = &item[key];
  }
  if (!v) return nullptr;
  return iso_utc(v->get<int64_t>());
}

}  // namespace

Settings load(const config::EnvReader& env) {
  Settings s;
  if (auto v = env("STRIPE_SECRET_KEY")) s.secret_key = text::trim(*v);
  if (auto v = env("STRIPE_WEBHOOK_SECRET")) s.webhook_secret = text::trim(*v);
  // A blank base keeps the default; trailing slashes are stripped so that appending "/v1/..."
  // cannot produce a doubled slash.
  if (auto v = env("LR_STRIPE_API_BASE"); v && !text::trim(*v).empty()) {
    s.api_base = text::trim(*v);
    while (!s.api_base.empty() && s.api_base.back() == '/') s.api_base.pop_back();
  }
  if (auto v = env("STRIPE_PRICE_MAP")) {
    json m = json::parse(*v, nullptr, false);
    if (m.is_object()) {
      for (const auto& [k, code] : m.items()) {
        if (code.is_string()) s.price_map[k] = code.get<std::string>();
      }
    }
  }
  return s;
}

const Settings& settings() { return slot(); }

void set_for_tests(Settings s) { slot() = std::move(s); }

std::optional<std::string> map_price(const std::string& price_id) {
  const auto& m = settings().price_map;
  auto it = m.find(price_id);
  // A Price mapped to an empty code counts as unmapped.
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Result list_prices(http::Client& client) {
  return get("/v1/prices?active=true&limit=50&expand%5B%5D=data.product", client);
}

Result retrieve_subscription(const std::string& id, http::Client& client) {
  // The id arrives from a request: encoded so it can only ever name one subscription.
  return get("/v1/subscriptions/" + http::url_encode_query(id) + "?expand%5B%5D=items.data.price.product", client);
}

std::optional<std::string> verify_signature(const std::string& body, const std::string& header,
                                            const std::string& secret, int64_t now_s, int64_t tolerance_s) {
  // The header is parsed and the timestamp read only when both a secret and a header are present;
  // each failure returns a different reason text.
  if (secret.empty()) return "No webhook signing secret configured";
  if (header.empty()) return "No Stripe-Signature header";
  std::optional<int64_t> t;
  std::vector<std::string> v1;
  size_t start = 0;
  // "<=" lets the segment after the last comma be read; when no comma remains, start moves to size
  // + 1 and ends the loop. Empty or "="-less segments, such as the one after a trailing comma, are
  // skipped.
  while (start <= header.size()) {
    size_t comma = header.find(',', start);
    if (comma == std::string::npos) comma = header.size();
    std::string item = header.substr(start, comma - start);
    start = comma + 1;
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = text::trim(item.substr(0, eq));
    std::string value = text::trim(item.substr(eq + 1));
    if (key == "t") {
      // Only 1 to 12 decimal digits are accepted, so stoll can neither throw nor overflow; a later
      // valid t replaces an earlier one.
      bool digits = !value.empty() && value.size() <= 12 &&
                    value.find_first_not_of("0123456789") == std::string::npos;
      if (digits) t = std::stoll(value);
    } else if (key == "v1") {
      v1.push_back(value);
    }
  }
  if (!t || v1.empty()) return "Unable to extract timestamp and signatures from header";
  const std::string expected = hmac_hex(secret, std::to_string(*t) + "." + body);
  bool match = false;
  for (const auto& sig : v1) {
    // Every signature is compared, each in constant time.
    if (sig.size() == expected.size() && CRYPTO_memcmp(sig.data(), expected.data(), expected.size()) == 0) {
      match = true;
    }
  }
  if (!match) return "No signatures found matching the expected signature for payload";
  // The timestamp is checked only after a signature matches, and a tolerance of zero or less turns
  // the check off. With t=1000, now=1400 and tolerance 300, the gap of 400 is refused; future
  // timestamps are measured the same way.
  if (tolerance_s > 0 && (now_s - *t > tolerance_s || *t - now_s > tolerance_s)) {
    return "Timestamp outside the tolerance zone";
  }
  return std::nullopt;
}

std::string sign_payload(const std::string& body, const std::string& secret, int64_t t) {
  return "t=" + std::to_string(t) + ",v1=" + hmac_hex(secret, std::to_string(t) + "." + body);
}

std::string iso_utc(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  // The fixed format needs 20 characters, which fits in the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

json period_start(const json& sub) { return period_field(sub, "current_period_start"); }
json period_end(const json& sub) { return period_field(sub, "current_period_end"); }

std::string first_price_id(const json& sub) {
  try {
    // at() throws at any missing level or an empty data array, and the catch turns that into "".
    // The price may be a bare id string or an expanded object carrying "id".
    const json& price = sub.at("items").at("data").at(0).at("price");
    if (price.is_string()) return price.get<std::string>();
    if (price.is_object() && price.contains("id") && price["id"].is_string()) return price["id"].get<std::string>();
  } catch (const json::exception&) {
  }
  return "";
}

}  // namespace lr::stripe
