/*
 * Records Stripe subscriptions in the local subscriptions store through two routes. attach
 * receives a subscription id from a caller and fetches the subscription from Stripe; webhook
 * receives a signed event that Stripe pushes. Both derive a plan code, a status, the period bounds
 * and a tier expiry date, then store them through upsert, which first registers every plan code
 * from the configured price map. When the store refuses a record, the route reports an unknown
 * plan code rather than success.
 */
#include "stripe_routes.h"

#include <ctime>

#include "db_subscriptions.h"
#include "stripe_client.h"

using nlohmann::json;

namespace lr::routes::stripe_routes {
namespace {

std::string today_utc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The date of the period end, or today when the subscription names none.
std::string tier_expiry(const json& period_end) {
  // For a string period end, takes its first 10 characters, the date part of a timestamp. Null, a
  // number or anything else falls back to today's UTC date.
  return period_end.is_string() ? period_end.get<std::string>().substr(0, 10) : today_utc();
}

// The price map's plan codes are known plans, whatever the admin server listed so far.
bool upsert(const subscriptions::Subscription& sub) {
  std::vector<std::string> codes;
  for (const auto& [price, code] : stripe::settings().price_map) codes.push_back(code);
  // Registered again before every store, so the store accepts price-map codes even when the admin
  // server has not listed them.
  subscriptions::remember_plan_codes(codes);
  return subscriptions::upsert(sub);
}

std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Integer ids are kept as their digits, so user_id may arrive as a number or as a string. Floats
  // and other types give an empty string.
  if (v.is_number_integer()) return v.dump();
  return "";
}

api::Response attach(api::Request& r) {
  // The checks run in this order: Stripe configured, both ids present, subscription fetched, plan
  // code found. Only the empty-id case throws (422); every other failure is an ok:false JSON
  // answer.
  if (!stripe::settings().configured()) return json{{"ok", false}, {"error", "STRIPE_NOT_CONFIGURED"}};
  const std::string user_id = text_of(r.body["user_id"]);
  const std::string sub_id = r.body["stripe_subscription_id"].get<std::string>();
  if (user_id.empty() || sub_id.empty()) {
    throw api::HttpError(422, "user_id and stripe_subscription_id must not be empty");
  }
  stripe::Result res = stripe::retrieve_subscription(sub_id);
  if (!res.ok) return json{{"ok", false}, {"error", "STRIPE_RETRIEVE_FAILED: " + res.error}};
  const json& sub = res.body;
  std::string status = text_of(sub.value("status", json()));
  json start = stripe::period_start(sub), end = stripe::period_end(sub);

  std::string plan_code = r.body.contains("plan_code") ? text_of(r.body["plan_code"]) : "";
  const std::string price_id = stripe::first_price_id(sub);
  // A non-empty plan_code from the body wins. Only when it is absent or empty is the
  // subscription's first price mapped.
  if (plan_code.empty()) plan_code = stripe::map_price(price_id).value_or("");
  // The answer includes price_id, so the caller can see which price has no mapping.
  if (plan_code.empty()) return json{{"ok", false}, {"error", "PLAN_CODE_UNMAPPED"}, {"price_id", price_id}};

  const std::string expiry = tier_expiry(end);
  bool stored = upsert({.user_id = user_id,
                                       .plan_code = plan_code,
                                       .status = status,
                                       .current_period_start = start,
                                       .current_period_end = end,
                                       .stripe_subscription_id = sub_id,
                                       .tier_expiry = expiry});
  // Claiming success for a subscription that was not recorded would leave the caller
  // believing the account is upgraded locally.
  if (!stored) return json{{"ok", false}, {"error", "PLAN_CODE_UNKNOWN"}, {"plan_code", plan_code}};
  return json{{"ok", true}, {"mapped_plan_code", plan_code}, {"status", status}, {"tier_expiry", expiry}};
}

api::Response verify_failed(const std::string& reason) {
  return api::Response(400, json{{"ok", false}, {"error", "WEBHOOK_VERIFY_FAILED: " + reason}});
}

api::Response webhook(api::Request& r) {
  const stripe::Settings& cfg = stripe::settings();
  // When Stripe is not configured, the route still answers ok, with a noop marker, and does
  // nothing else.
  if (!cfg.configured()) return json{{"ok", true}, {"noop", "stripe_not_configured"}};
  const std::string& body = r.raw.body;
  // The signature is checked against the raw body and the current time before any parsing.
  // verify_signature returns a reason only when the check fails.
  if (auto reason = stripe::verify_signature(body, r.raw.get_header_value("Stripe-Signature"), cfg.webhook_secret,
                                             static_cast<int64_t>(std::time(nullptr)))) {
    return verify_failed(*reason);
  }
  json event = json::parse(body, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return verify_failed("the body is not a JSON event");

  json object;
  if (event.contains("data") && event["data"].is_object() && event["data"].contains("object")) {
    object = event["data"]["object"];
  }
  // From here on, an event that cannot be applied still answers ok with a skipped reason. Only
  // verification failures return 400.
  if (!object.is_object() || object.empty()) return json{{"ok", true}, {"skipped", "no_object"}};
  if (object.value("object", json()) != "subscription") return json{{"ok", true}, {"skipped", "unhandled_event"}};

  const std::string sub_id = text_of(object.value("id", json()));
  // Only subscriptions already stored locally under this id are updated, so an event never creates
  // a new user link.
  auto local = sub_id.empty() ? std::nullopt : subscriptions::find(sub_id);
  if (!local || local->user_id.empty()) return json{{"ok", true}, {"skipped", "no_local_user_for_sub"}};

  // A price that is missing from the map keeps the plan code stored locally.
  std::string plan_code = stripe::map_price(stripe::first_price_id(object)).value_or(local->plan_code);
  if (plan_code.empty()) return json{{"ok", true}, {"skipped", "unmapped_price"}};

  json start = stripe::period_start(object), end = stripe::period_end(object);
  bool stored = upsert({.user_id = local->user_id,
                                       .plan_code = plan_code,
                                       .status = text_of(object.value("status", json())),
                                       .current_period_start = start,
                                       .current_period_end = end,
                                       .stripe_subscription_id = sub_id,
                                       .tier_expiry = tier_expiry(end)});
  if (!stored) return json{{"ok", true}, {"skipped", "unknown_plan_code"}};
  return json{{"ok", true}, {"event", event.value("type", json())}};
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"stripe_routes", "", {
      {"POST", "/v2/stripe/attach-subscription", api::object_body({
           {.name = "user_id", .type = Type::Any, .required = true},
           {.name = "stripe_subscription_id", .type = Type::String, .required = true},
           {.name = "plan_code", .type = Type::String, .nullable = true},
       }), attach},
      // The raw body is what Stripe signed: it is checked byte for byte before it is parsed.
      {"POST", "/v2/stripe/webhook", api::no_body(), webhook},
  }};
}

}  // namespace lr::routes::stripe_routes
