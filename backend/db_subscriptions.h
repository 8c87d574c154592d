#pragma once
// The local record of Stripe subscriptions, kept by the attach route and the webhook.
//
// Two tables of the main database, created on first use:
//   local_plans(id INTEGER PRIMARY KEY, code TEXT UNIQUE NOT NULL)
//   local_subscriptions(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL,
//     plan_id INTEGER NOT NULL REFERENCES local_plans(id), status TEXT, started_at TEXT,
//     current_period_start TEXT, current_period_end TEXT,
//     stripe_subscription_id TEXT UNIQUE NOT NULL, tier_expiry TEXT, updated_at TEXT)
// (not `plans`/`subscriptions`: those names belong to the account view of the schema, whose
// readers rely on its tables being absent). Times are UTC texts "YYYY-MM-DD HH:MM:SS".
//
// Known plan codes are the values of the price-to-plan map and the codes of every plan the
// admin server listed; a subscription is stored only for a known code.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lr::subscriptions {

// Adds the codes to the known plans (existing ones are kept with their ids).
void remember_plan_codes(const std::vector<std::string>& codes);
// The id of a known plan code.
std::optional<int64_t> plan_id(const std::string& code);

struct Subscription {
  std::string user_id;
  std::string plan_code;
  std::string status;
  nlohmann::json current_period_start;  // text or null
  nlohmann::json current_period_end;    // text or null
  std::string stripe_subscription_id;
  std::string tier_expiry;
  std::string started_at;
  std::string updated_at;
};

// Inserts or updates by Stripe subscription id. An unknown plan code is logged as
// "Stripe upsert failed: unknown plan_code=<code>", nothing is written and false returned.
bool upsert(const Subscription& s);
// The stored subscription with this Stripe id.
std::optional<Subscription> find(const std::string& stripe_subscription_id);

}  // namespace lr::subscriptions
