#pragma once
// The backend's own Stripe calls (used only when a Stripe secret key is configured): the
// plan listing from Prices, retrieving a Subscription, and verifying webhook signatures
// with Stripe's published scheme.
//
// Secrets: the secret key travels only in the Authorization header and the webhook secret
// only into the HMAC; neither appears in an error text, a log line or an answer.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config.h"
#include "http_client.h"

namespace lr::stripe {

using json = nlohmann::json;

inline constexpr const char* kDefaultApiBase = "https://api.stripe.com";
// The API version the backend reads answers in. From 2025-03-31 on the current period
// lives on the subscription items; the readers below look in both places.
inline constexpr const char* kApiVersion = "2025-03-31.basil";
// Webhook timestamps older (or further in the future) than this are refused as replays.
inline constexpr int64_t kWebhookToleranceS = 300;

struct Settings {
  std::string secret_key;      // STRIPE_SECRET_KEY; empty = not configured
  std::string webhook_secret;  // STRIPE_WEBHOOK_SECRET
  std::map<std::string, std::string> price_map;  // STRIPE_PRICE_MAP: Price id -> plan code
  std::string api_base = kDefaultApiBase;        // LR_STRIPE_API_BASE (tests, the devcloud)
  bool configured() const { return !secret_key.empty(); }
};

// Reads the four variables. An absent, unparsable or non-object STRIPE_PRICE_MAP maps
// nothing; entries whose value is not a text are left out.
Settings load(const config::EnvReader& env);
// The process-wide settings, read from the environment once, at first use (start-up).
const Settings& settings();
void set_for_tests(Settings s);

// The plan code the map gives a Price id, or nullopt.
std::optional<std::string> map_price(const std::string& price_id);

struct Result {
  bool ok = false;
  json body;          // the parsed answer when ok
  std::string error;  // otherwise: "<type>: <message>" without secrets
};

// GET /v1/prices?active=true&limit=50&expand[]=data.product (one page).
Result list_prices(http::Client& client = http::default_client());
// GET /v1/subscriptions/<id>?expand[]=items.data.price.product.
Result retrieve_subscription(const std::string& id, http::Client& client = http::default_client());

// ---- webhook signatures ----
// Checks a "Stripe-Signature" header ("t=<unix s>,v1=<hex>[,v1=<hex>...][,v0=...]") against
// the raw body: lower-case hex HMAC-SHA256 keyed with the whole secret over
// "<t>.<body>", any v1 matching in constant time, |now - t| <= tolerance. Returns nullopt
// when it verifies, else the reason.
std::optional<std::string> verify_signature(const std::string& body, const std::string& header,
                                            const std::string& secret, int64_t now_s,
                                            int64_t tolerance_s = kWebhookToleranceS);
// The header Stripe would send (tests and tools).
std::string sign_payload(const std::string& body, const std::string& secret, int64_t t);

// The current period of a subscription (from the subscription, else its first item) as
// "YYYY-MM-DDTHH:MM:SSZ" texts, null when absent.
json period_start(const json& sub);
json period_end(const json& sub);
// The first item's Price id, or "".
std::string first_price_id(const json& sub);
// Unix seconds to "YYYY-MM-DDTHH:MM:SSZ".
std::string iso_utc(int64_t t);

}  // namespace lr::stripe
