#pragma once
// The plans on sale, as the account screens list them: one stable, numbered order whatever
// order the admin server or Stripe answered in, with the billing term of each plan derived
// from what the plan says about itself. Pure functions; the routes fetch and answer.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lr::plans {

using json = nlohmann::json;

// The name without a trailing "(Monthly)" or "(Yearly)" (any case) and the spaces, hyphens,
// en and em dashes before it: "Pro – (Yearly)" -> "Pro". Other names come back trimmed.
std::string strip_term_suffix(const std::string& name);

// Term of an admin plan: an existing "mth" or "yr" (any case) stays (lower-cased); else "yr"
// when the code ends in "-yr", the name contains "(yearly)" (both ignoring case), the
// interval is "year", or it is "month" with a count of 12 or more; else "mth" when the code
// ends in "-mth", the name contains "(monthly)" or the interval is "month"; else null.
json admin_term(const json& plan);

// Term of a Stripe recurring price: "yr" for "year" or "month" x 12 or more, "mth" for
// other "month" counts, else null.
json stripe_term(const std::string& interval, long long interval_count);

// Orders plans by base name (ignoring case), then term ("mth", "yr", then the rest), then
// priced before unpriced, then price ascending; drops plans without a non-empty
// `stripe_price_id`; numbers the rest `id` 1, 2, 3, ... The base name of a plan is its
// `name`, else its `code`, with the term suffix removed; it is not answered.
json order_and_number(json plans);

// Admin plan list (an array, or an object holding `plans`; empty text is an empty list)
// to the answered list: every field kept, `term` set, ordered and numbered. nullopt when
// the body is not such JSON.
std::optional<json> from_admin_list(const std::string& body);

// One Stripe Price (with its Product expanded) to a plan, or null when it is not an active
// recurring price of an active product. `name` = base name + " (Monthly)", " (Yearly)",
// " (<interval>)" or " (Recurring)".
json from_stripe_price(const json& price);
// A Stripe list answer ({"data": [...]}) to the answered list. Throws std::runtime_error
// when the answer is not a list object.
json from_stripe_list(const json& list);

// Plan by price: the body's `plan` when it is an object holding that key, else the body;
// a plan object without `term` gets "mth" for billing_interval "month" x 1 and "yr" for
// "year" x 1 (interval_count 1 when absent). nullopt when the body is not JSON or the count
// is not a number, so that the caller relays the body unchanged.
std::optional<json> flatten_plan_by_price(const std::string& body);

// The current subscription of a "/public/subscription/detail" answer in the form of
// GET "/v2/admin/last-price", or nullopt when there is none (no or empty `subscription`).
std::optional<json> last_price(const json& detail);

}  // namespace lr::plans
