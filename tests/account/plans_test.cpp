// Plan ordering, terms and names from admin plans and Stripe prices; plan by price; last
// price; webhook signatures.
#include <gtest/gtest.h>

#include "plans.h"
#include "stripe_client.h"

using nlohmann::json;
namespace plans = lr::plans;

namespace {

// Compact view of an answered list: "id:code:term".
std::vector<std::string> summary(const json& list) {
  // Each plan becomes "id:code:term", with a null term written as "null".
  std::vector<std::string> out;
  for (const auto& p : list) {
    out.push_back(std::to_string(p["id"].get<int>()) + ":" + p["code"].get<std::string>() + ":" +
                  (p["term"].is_null() ? "null" : p["term"].get<std::string>()));
  }
  return out;
}

TEST(Plans, StripTermSuffix) {
  // A trailing "(Monthly)" or "(Yearly)" in any case is removed together with the dashes and
  // spaces before it, and the result is trimmed. Other parentheses, or a suffix that is not at the
  // end, are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"Pro (Monthly)", "Pro"},
      {"Pro \xE2\x80\x93 (Yearly)", "Pro"},          // en dash
      {"Pro\xE2\x80\x94-  (YEARLY)  ", "Pro"},       // em dash, hyphen, spaces, any case
      {"Basic - (monthly)", "Basic"},
      {"Pro (Weekly)", "Pro (Weekly)"},
      {"(Monthly)", ""},
      {"  Family plan ", "Family plan"},
      {"Pro (Monthly) extra", "Pro (Monthly) extra"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(plans::strip_term_suffix(in), want) << in;
}

TEST(Plans, AdminTermRules) {
  struct Case {
    json plan;
    json want;
  };
  // An explicit term wins over the code: "MTH" with code "x-yr" gives "mth". Otherwise the code,
  // the name or the interval decides; month × 12 counts as yearly and month × 3 as monthly. Weekly
  // and unrecognised plans get null.
  const Case cases[] = {
      {{{"term", "MTH"}, {"code", "x-yr"}}, "mth"},
      {{{"code", "pro-YR"}}, "yr"},
      {{{"name", "Pro (yearly)"}}, "yr"},
      {{{"interval", "year"}}, "yr"},
      {{{"interval", "month"}, {"interval_count", 12}}, "yr"},
      {{{"interval", "month"}, {"interval_count", 3}}, "mth"},
      {{{"code", "basic-mth"}}, "mth"},
      {{{"name", "Basic (Monthly)"}}, "mth"},
      {{{"term", "weekly"}, {"interval", "week"}}, nullptr},
      {{{"code", "legacy-free"}}, nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(plans::admin_term(c.plan), c.want) << c.plan.dump();
}

// Entries with an empty or missing stripe_price_id (free, legacy) are dropped. The other six are
// numbered from 1: the monthly Basic plans cheapest first with the unpriced one last, then
// basic-wk, then the Pro plans.
TEST(Plans, AdminListIsOrderedNumberedAndKeepsFields) {
  json admin = json::array({
      {{"code", "pro-yr"}, {"name", "Pro \xE2\x80\x93 (Yearly)"}, {"price_cents", 9990}, {"stripe_price_id", "p_pro_yr"}},
      {{"code", "free"}, {"name", "Free"}, {"stripe_price_id", ""}},
      {{"code", "pro-mth"}, {"name", "Pro (Monthly)"}, {"price_cents", 999}, {"stripe_price_id", "p_pro_mth"},
       {"extra", {{"kept", true}}}},
      {{"code", "basic-wk"}, {"name", "basic"}, {"interval", "week"}, {"price_cents", 100}, {"stripe_price_id", "p_b_wk"}},
      {{"code", "basic-mth-b"}, {"name", "Basic"}, {"interval", "month"}, {"price_cents", 499}, {"stripe_price_id", "p_b2"}},
      {{"code", "basic-mth-a"}, {"name", "Basic"}, {"interval", "month"}, {"stripe_price_id", "p_b1"}},
      {{"code", "basic-mth-c"}, {"name", "Basic"}, {"interval", "month"}, {"price_cents", 299}, {"stripe_price_id", "p_b3"}},
      {{"code", "legacy"}, {"name", "Legacy"}},
  });
  auto got = plans::from_admin_list(admin.dump());
  ASSERT_TRUE(got);
  EXPECT_EQ(summary(*got), (std::vector<std::string>{"1:basic-mth-c:mth", "2:basic-mth-b:mth", "3:basic-mth-a:mth",
                                                     "4:basic-wk:null", "5:pro-mth:mth", "6:pro-yr:yr"}));
  // Extra fields survive, the name is not stripped, and no base_name field is added to the output.
  EXPECT_EQ((*got)[4]["extra"], (json{{"kept", true}}));
  EXPECT_EQ((*got)[4]["name"], "Pro (Monthly)");
  EXPECT_FALSE((*got)[0].contains("base_name"));

  // An empty body is an empty list, and a list wrapped under "plans" is accepted. A non-JSON body
  // or a bare number gives no result.
  EXPECT_EQ(plans::from_admin_list(""), json::array());
  EXPECT_EQ(summary(*plans::from_admin_list(json{{"plans", admin}}.dump())).size(), 6u);
  EXPECT_FALSE(plans::from_admin_list("<html>"));
  EXPECT_FALSE(plans::from_admin_list("42"));
}

// Builds an active, recurring USD price of 500 with an expanded product "Pro". merge_patch lets
// extra override nested fields such as product.name while keeping the rest.
json price(const std::string& id, json recurring, json extra = json::object()) {
  json p = {{"id", id}, {"object", "price"}, {"active", true}, {"type", "recurring"}, {"currency", "usd"},
            {"unit_amount", 500}, {"recurring", recurring}, {"nickname", nullptr}, {"metadata", json::object()},
            {"product", {{"id", "prod_1"}, {"name", "Pro"}, {"active", true}, {"metadata", json::object()}}}};
  p.merge_patch(extra);
  return p;
}

TEST(Plans, StripePricesBecomePlans) {
  // Inactive prices, one-time prices and prices whose product is inactive are dropped, leaving
  // five plans.
  json list = {{"object", "list"}, {"data", json::array({
      price("price_wk", {{"interval", "week"}, {"interval_count", 1}}),
      price("price_m12", {{"interval", "month"}, {"interval_count", 12}}, {{"unit_amount", 4800}}),
      price("price_m1", {{"interval", "month"}, {"interval_count", 1}},
            {{"metadata", {{"storage_quota_b", "1000"}}},
             {"product", {{"metadata", {{"storage_quota_b", "5"}, {"max_devices", "3"}, {"monthly_restore_b", "x"}}}}}}),
      price("price_day", {{"interval", "day"}}, {{"product", {{"name", "Basic (Monthly)"}}}}),
      price("price_off", {{"interval", "month"}}, {{"active", false}}),
      price("price_once", nullptr, {{"type", "one_time"}}),
      price("price_dead_product", {{"interval", "month"}}, {{"product", {{"active", false}}}}),
      price("price_nick", {{"interval", "year"}}, {{"product", "prod_unexpanded"}, {"nickname", "Archive"}}),
  })}};
  json got = plans::from_stripe_list(list);
  EXPECT_EQ(summary(got), (std::vector<std::string>{"1:price_nick:yr", "2:price_day:null", "3:price_m1:mth",
                                                    "4:price_m12:yr", "5:price_wk:null"}));
  // Names are built from a base plus a term: the nickname is used when the product is only an id,
  // and a product name's own term suffix is replaced by the price's interval, so "Basic (Monthly)"
  // billed daily becomes "Basic (day)".
  EXPECT_EQ(got[0]["name"], "Archive (Yearly)");
  EXPECT_EQ(got[1]["name"], "Basic (day)");
  EXPECT_EQ(got[2]["name"], "Pro (Monthly)");
  EXPECT_EQ(got[3]["name"], "Pro (Yearly)");
  EXPECT_EQ(got[4]["name"], "Pro (week)");
  // Quota fields come from the price's metadata, then the product's. A non-numeric value such as
  // "x" becomes null, and the currency is upper-cased.
  EXPECT_EQ(got[2]["storage_quota_b"], 1000);  // the price's metadata first
  EXPECT_EQ(got[2]["max_devices"], 3);         // then the product's
  EXPECT_EQ(got[2]["monthly_restore_b"], nullptr);
  EXPECT_EQ(got[2]["currency"], "USD");
  EXPECT_EQ(got[2]["price_cents"], 500);
  EXPECT_EQ(got[2]["stripe_price_id"], "price_m1");
  EXPECT_EQ(got[3]["interval"], "month");
  EXPECT_EQ(got[3]["interval_count"], 12);
  // A body without a price list throws instead of returning an empty list.
  EXPECT_THROW(plans::from_stripe_list(json{{"error", "x"}}), std::runtime_error);
}

TEST(Plans, PlanByPriceIsFlattenedAndGetsATerm) {
  struct Case {
    std::string body;
    std::optional<json> want;
  };
  // The plan is unwrapped from "plan" when present. A term is added only for a month or year
  // interval with a count of 1 or no count, and an explicit term is kept. An ok:false answer
  // passes through unchanged; a non-numeric count or a non-JSON body gives no result.
  const Case cases[] = {
      {R"({"ok":true,"plan":{"code":"b","billing_interval":"Month"}})", json{{"code", "b"}, {"billing_interval", "Month"}, {"term", "mth"}}},
      {R"({"ok":true,"plan":{"code":"b","billing_interval":"month","interval_count":3}})",
       json{{"code", "b"}, {"billing_interval", "month"}, {"interval_count", 3}}},
      {R"({"code":"y","billing_interval":"year","interval_count":1})",
       json{{"code", "y"}, {"billing_interval", "year"}, {"interval_count", 1}, {"term", "yr"}}},
      {R"({"code":"t","term":"yr","billing_interval":"month"})", json{{"code", "t"}, {"term", "yr"}, {"billing_interval", "month"}}},
      {R"({"ok":false,"error":"not_found"})", json{{"ok", false}, {"error", "not_found"}}},
      {R"({"plan":{"billing_interval":"month","interval_count":"one"}})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(plans::flatten_plan_by_price(c.body), c.want) << c.body;
}

TEST(Plans, LastPriceMapping) {
  // The subscription is flattened, quotas are copied under both _b and _bytes names, and id
  // becomes subscription_id. Because stripe_price_id is empty, price_id falls back to the price_id
  // field.
  json detail = {{"subscription",
                  {{"id", 11}, {"status", "active"}, {"plan_code", "basic-mth"}, {"plan_name", "Basic (Monthly)"},
                   {"price_cents", 499}, {"currency", "USD"}, {"storage_quota_b", 100}, {"monthly_restore_b", 10},
                   {"max_devices", 2}, {"stripe_price_id", ""}, {"price_id", "price_basic_mth"},
                   {"current_period_start", "2026-12-01"}, {"current_period_end", "2027-01-01"}}}};
  json want = {{"ok", true}, {"price_cents", 499}, {"currency", "USD"}, {"plan_code", "basic-mth"},
               {"plan_name", "Basic (Monthly)"}, {"storage_quota_b", 100}, {"monthly_restore_b", 10},
               {"max_devices", 2}, {"storage_quota_bytes", 100}, {"monthly_restore_bytes", 10},
               {"price_id", "price_basic_mth"}, {"subscription_id", 11}, {"status", "active"},
               {"current_period_start", "2026-12-01"}, {"current_period_end", "2027-01-01"}};
  EXPECT_EQ(plans::last_price(detail), want);
  detail["subscription"]["stripe_price_id"] = "price_stripe";
  // A non-empty stripe_price_id takes precedence over price_id.
  EXPECT_EQ((*plans::last_price(detail))["price_id"], "price_stripe");
  for (const json& none : {json::object(), json{{"subscription", nullptr}}, json{{"subscription", json::object()}}}) {
    EXPECT_EQ(plans::last_price(none), std::nullopt) << none.dump();
  }
}

TEST(StripeSignature, VerifiesStripesSchemeAndRefusesTheRest) {
  const std::string body = R"({"id":"evt_1","type":"customer.subscription.updated"})";
  const std::string secret = "whsec_test_secret";
  const int64_t now = 1800000000;
  const std::string good = lr::stripe::sign_payload(body, secret, now);
  // A known vector: HMAC-SHA256("whsec_test_secret", "1800000000." + body).
  EXPECT_EQ(good.substr(0, 16), "t=1800000000,v1=");
  const std::string sig = good.substr(16);
  ASSERT_EQ(sig.size(), 64u);

  struct Case {
    std::string name, header, secret;
    int64_t now;
    std::optional<std::string> reason;
  };
  // Tolerance is 300 seconds either way: +300 passes and ±301 fails. Any matching v1 is enough and
  // v0 entries are ignored. A header with no t or no v1 cannot be parsed, and upper-case hex does
  // not match.
  const Case cases[] = {
      {"valid", good, secret, now, std::nullopt},
      {"second v1 matches", "t=1800000000,v1=" + std::string(64, '0') + ",v1=" + sig + ",v0=abc", secret, now, std::nullopt},
      {"within tolerance", good, secret, now + 300, std::nullopt},
      {"stale", good, secret, now + 301, "Timestamp outside the tolerance zone"},
      {"far future", good, secret, now - 301, "Timestamp outside the tolerance zone"},
      {"wrong secret", good, "whsec_other", now, "No signatures found matching the expected signature for payload"},
      {"only v0", "t=1800000000,v0=" + sig, secret, now, "Unable to extract timestamp and signatures from header"},
      {"no timestamp", "v1=" + sig, secret, now, "Unable to extract timestamp and signatures from header"},
      {"garbage", "nonsense", secret, now, "Unable to extract timestamp and signatures from header"},
      {"upper-case hex", "t=1800000000,v1=" + [&] { std::string u = sig; for (auto& c : u) c = static_cast<char>(std::toupper(c)); return u; }(),
       secret, now, "No signatures found matching the expected signature for payload"},
      {"missing header", "", secret, now, "No Stripe-Signature header"},
      {"missing secret", good, "", now, "No webhook signing secret configured"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lr::stripe::verify_signature(body, c.header, c.secret, c.now), c.reason) << c.name;
  }
  // The body is signed byte for byte.
  EXPECT_TRUE(lr::stripe::verify_signature(body + " ", good, secret, now).has_value());
}

TEST(StripeSettings, ReadsTheEnvironment) {
  // Builds an environment lookup from a map, returning nullopt for any missing name.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](const std::string& k) -> std::optional<std::string> {
      auto it = m.find(k);
      return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // Without STRIPE_SECRET_KEY the settings are not configured, and the API base defaults to the
  // public Stripe host.
  auto s = lr::stripe::load(env({}));
  EXPECT_FALSE(s.configured());
  EXPECT_EQ(s.api_base, "https://api.stripe.com");
  s = lr::stripe::load(env({{"STRIPE_SECRET_KEY", "sk_x"},
                            {"STRIPE_PRICE_MAP", R"({"price_a":"basic-mth","price_b":7})"},
                            {"LR_STRIPE_API_BASE", "http://127.0.0.1:9/"}}));
  EXPECT_TRUE(s.configured());
  // Only string values are kept from STRIPE_PRICE_MAP, so price_b's 7 is dropped. The trailing
  // slash of the API base is removed.
  EXPECT_EQ(s.price_map, (std::map<std::string, std::string>{{"price_a", "basic-mth"}}));
  EXPECT_EQ(s.api_base, "http://127.0.0.1:9");
  // A malformed map or a JSON array gives an empty price map rather than an error.
  EXPECT_TRUE(lr::stripe::load(env({{"STRIPE_PRICE_MAP", "{broken"}})).price_map.empty());
  EXPECT_TRUE(lr::stripe::load(env({{"STRIPE_PRICE_MAP", "[1]"}})).price_map.empty());
}

}  // namespace
