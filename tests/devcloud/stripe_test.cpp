// The Stripe API side: the secret key checked as Stripe checks it, the Price list with its
// filters, paging and Product expansion, and Subscriptions shaped by the API version.
#include "support.h"

namespace devcloud_test {
namespace {

constexpr const char* kKey = "sk_test_devcloud";

class StripeTest : public DevCloudTest {
 protected:
  HttpResult stripe(const std::string& path_and_query, std::vector<std::string> headers = {}) {
    headers.push_back(std::string("Authorization: Bearer ") + kKey);
    return http({.url = url(path_and_query), .headers = headers});
  }
  void seed_catalogue() {
    ASSERT_EQ(del("/__devcloud/stripe").status, 200);
    control("/__devcloud/stripe/products",
            {{"objects",
              {{{"id", "prod_a"}, {"name", "Alpha"}, {"metadata", {{"max_devices", 3}}}},
               {{"id", "prod_old"}, {"name", "Old"}, {"active", false}}}}});
    control("/__devcloud/stripe/prices",
            {{"objects",
              {{{"id", "price_1"},
                {"product", "prod_a"},
                {"unit_amount", 500},
                {"currency", "EUR"},
                {"recurring", {{"interval", "month"}}},
                {"metadata", {{"storage_quota_b", 1000}}}},
               {{"id", "price_2"},
                {"product", "prod_a"},
                {"unit_amount", 5000},
                {"recurring", {{"interval", "month"}, {"interval_count", 12}}}},
               {{"id", "price_once"}, {"product", "prod_a"}, {"unit_amount", 100}},
               {{"id", "price_off"},
                {"product", "prod_a"},
                {"active", false},
                {"unit_amount", 1},
                {"recurring", {{"interval", "week"}}}},
               {{"id", "price_old"},
                {"product", "prod_old"},
                {"unit_amount", 7},
                {"recurring", {{"interval", "year"}}}}}}});
  }
  static std::vector<std::string> ids(const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list["data"]) out.push_back(p["id"]);
    return out;
  }
};

TEST_F(StripeTest, SecretKeyIsCheckedAsStripeChecksIt) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    long status;
    const char* code;  // error.code, "" for none
    const char* message_start;
  } cases[] = {
      {"no key", {}, 401, "", "You did not provide an API key."},
      {"wrong key",
       {"Authorization: Bearer sk_test_wrongkey1234"},
       401,
       "api_key_invalid",
       "Invalid API Key provided: sk_test_********1234"},
      {"scheme word missing", {std::string("Authorization: ") + kKey}, 401, "", "You did not"},
      {"publishable key", {"Authorization: Bearer pk_test_devcloud"}, 401, "api_key_invalid", ""},
      {"key as Basic user name",
       {"Authorization: Basic c2tfdGVzdF9kZXZjbG91ZDo="},  // "sk_test_devcloud:"
       200,
       "",
       ""},
      {"bearer", {std::string("Authorization: Bearer ") + kKey}, 200, "", ""},
      {"bad version",
       {std::string("Authorization: Bearer ") + kKey, "Stripe-Version: yesterday"},
       400,
       "",
       "Invalid Stripe API version: yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = http({.url = url("/v1/prices"), .headers = c.headers});
    ASSERT_EQ(r.status, c.status) << r.body;
    json body = r.json_body();
    if (c.status == 200) {
      EXPECT_EQ(body["object"], "list");
      continue;
    }
    EXPECT_EQ(body["error"]["type"], "invalid_request_error");
    EXPECT_EQ(body["error"].value("code", ""), c.code);
    EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(c.message_start, 0), 0u)
        << body["error"]["message"];
    EXPECT_EQ(r.body.find("wrongkey"), std::string::npos) << "the wrong key is quoted redacted";
  }
}

TEST_F(StripeTest, PriceListFiltersPagesAndExpands) {
  seed_catalogue();
  struct Case {
    std::string query;
    long status;
    std::vector<std::string> ids;  // newest first, as Stripe lists
    bool has_more;
    const char* error_param;
  } cases[] = {
      {"", 200, {"price_old", "price_off", "price_once", "price_2", "price_1"}, false, nullptr},
      {"?active=true", 200, {"price_old", "price_once", "price_2", "price_1"}, false, nullptr},
      {"?active=false", 200, {"price_off"}, false, nullptr},
      {"?type=recurring&active=true", 200, {"price_old", "price_2", "price_1"}, false, nullptr},
      {"?type=one_time", 200, {"price_once"}, false, nullptr},
      {"?product=prod_old", 200, {"price_old"}, false, nullptr},
      {"?currency=eur", 200, {"price_1"}, false, nullptr},
      {"?limit=2", 200, {"price_old", "price_off"}, true, nullptr},
      {"?limit=2&starting_after=price_off", 200, {"price_once", "price_2"}, true, nullptr},
      {"?limit=2&starting_after=price_2", 200, {"price_1"}, false, nullptr},
      {"?limit=0", 400, {}, false, "limit"},
      {"?limit=101", 400, {}, false, "limit"},
      {"?limit=ten", 400, {}, false, "limit"},
      {"?active=yes", 400, {}, false, "active"},
      {"?type=metered", 400, {}, false, "type"},
      {"?expand[]=data.tiers", 400, {}, false, "expand"},
      {"?recurring=month", 400, {}, false, "recurring"},
      {"?starting_after=price_none", 404, {}, false, "id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResult r = stripe("/v1/prices" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.error_param) {
      EXPECT_EQ(r.json_body()["error"]["param"], c.error_param);
      continue;
    }
    EXPECT_EQ(ids(r.json_body()), c.ids);
    EXPECT_EQ(r.json_body()["has_more"], c.has_more);
    EXPECT_EQ(r.json_body()["url"], "/v1/prices");
  }

  // The backend's call: active, one page of 50, Product expanded (any spelling of expand[]).
  for (std::string q : {"?active=true&limit=50&expand[]=data.product",
                        "?active=true&limit=50&expand%5B%5D=data.product",
                        "?active=true&limit=50&expand%5B0%5D=data.product"}) {
    SCOPED_TRACE(q);
    HttpResult r = stripe("/v1/prices" + q);
    ASSERT_EQ(r.status, 200) << r.body;
    json data = r.json_body()["data"];
    ASSERT_EQ(data.size(), 4u);
    const json& p1 = data[3];
    EXPECT_EQ(p1["id"], "price_1");
    EXPECT_EQ(p1["object"], "price");
    EXPECT_EQ(p1["active"], true);
    EXPECT_EQ(p1["type"], "recurring");
    EXPECT_EQ(p1["unit_amount"], 500);
    EXPECT_EQ(p1["currency"], "eur");
    EXPECT_EQ(p1["recurring"]["interval"], "month");
    EXPECT_EQ(p1["recurring"]["interval_count"], 1);
    EXPECT_EQ(p1["metadata"]["storage_quota_b"], "1000");  // metadata values are texts
    EXPECT_EQ(p1["product"]["object"], "product");
    EXPECT_EQ(p1["product"]["name"], "Alpha");
    EXPECT_EQ(p1["product"]["metadata"]["max_devices"], "3");
    EXPECT_EQ(data[0]["product"]["active"], false);
    EXPECT_EQ(data[2]["recurring"]["interval_count"], 12);
  }
  // Without expansion the Product is its id.
  EXPECT_EQ(stripe("/v1/prices?limit=1").json_body()["data"][0]["product"], "prod_old");
  EXPECT_EQ(stripe("/v1/prices/price_1?expand[]=product").json_body()["product"]["name"], "Alpha");
  EXPECT_EQ(stripe("/v1/products/prod_a").json_body()["name"], "Alpha");
  HttpResult none = stripe("/v1/prices/price_none");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json_body()["error"]["code"], "resource_missing");
  EXPECT_EQ(none.json_body()["error"]["message"], "No such price: 'price_none'");
}

TEST_F(StripeTest, DefaultPricesMatchTheSeededPlans) {
  HttpResult r = stripe("/v1/prices?active=true&limit=50&expand[]=data.product");
  ASSERT_EQ(r.status, 200) << r.body;
  const json list = r.json_body();
  std::map<std::string, json> by_id;
  for (const auto& p : list["data"]) by_id[p["id"]] = p;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id["price_basic_mth"]["product"]["name"], "Basic");
  EXPECT_EQ(by_id["price_basic_mth"]["unit_amount"], 499);
  EXPECT_EQ(by_id["price_basic_yr"]["recurring"]["interval"], "year");
  EXPECT_EQ(by_id["price_pro_mth"]["product"]["metadata"]["max_devices"], "5");
  // A reset brings them back after they were cleared.
  ASSERT_EQ(del("/__devcloud/stripe").status, 200);
  EXPECT_EQ(stripe("/v1/prices").json_body()["data"].size(), 0u);
  control("/__devcloud/reset", json::object());
  EXPECT_EQ(stripe("/v1/prices").json_body()["data"].size(), 3u);
}

TEST_F(StripeTest, SubscriptionShapeFollowsTheApiVersion) {
  seed_catalogue();
  control("/__devcloud/stripe/subscriptions", {{"id", "sub_1"},
                                               {"status", "past_due"},
                                               {"customer", "cus_1"},
                                               {"price", "price_2"},
                                               {"current_period_start", 1767225600},
                                               {"current_period_end", 1798761600}});
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> headers;
    bool period_on_items;
    bool product_expanded;
  } cases[] = {
      {"account default (older version)", "", {}, false, false},
      {"pinned older version", "", {"Stripe-Version: 2024-06-20"}, false, false},
      {"pinned 2025-03-31", "", {"Stripe-Version: 2025-03-31.basil"}, true, false},
      {"expand product, older",
       "?expand[]=items.data.price.product",
       {"Stripe-Version: 2023-10-16"},
       false,
       true},
      {"expand price and product, newer",
       "?expand[]=items.data.price&expand[]=items.data.price.product",
       {"Stripe-Version: 2025-08-27.basil"},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = stripe("/v1/subscriptions/sub_1" + c.query, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    json sub = r.json_body();
    EXPECT_EQ(sub["object"], "subscription");
    EXPECT_EQ(sub["status"], "past_due");
    ASSERT_EQ(sub["items"]["data"].size(), 1u);
    const json& item = sub["items"]["data"][0];
    EXPECT_EQ(item["price"]["id"], "price_2");
    EXPECT_EQ(item["price"]["recurring"]["interval_count"], 12);
    EXPECT_EQ(sub.contains("current_period_end"), !c.period_on_items);
    EXPECT_EQ(item.contains("current_period_end"), c.period_on_items);
    const json& holder = c.period_on_items ? item : sub;
    EXPECT_EQ(holder["current_period_start"], 1767225600);
    EXPECT_EQ(holder["current_period_end"], 1798761600);
    EXPECT_EQ(item["price"]["product"].is_object(), c.product_expanded);
    if (c.product_expanded) {
      EXPECT_EQ(item["price"]["product"]["name"], "Alpha");
    }
  }
  // The version answered is the one used.
  EXPECT_EQ(stripe("/v1/subscriptions/sub_1", {"Stripe-Version: 2025-03-31.basil"})
                .header("stripe-version"),
            "2025-03-31.basil");

  struct Refusal {
    std::string path;
    long status;
    const char* code;
  } refusals[] = {
      {"/v1/subscriptions/sub_none", 404, "resource_missing"},
      {"/v1/subscriptions/sub_1?expand[]=latest_invoice.payment_intent", 400, ""},
      {"/v1/subscriptions/sub_1?limit=3", 400, "parameter_unknown"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    HttpResult r = stripe(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json_body()["error"].value("code", ""), c.code);
  }
}

TEST_F(StripeTest, AnAdminAccountsSubscriptionIsKnownToStripe) {
  // ana@example.com's subscription id, as the admin server's detail answers it.
  json detail = get("/api/lumarest/public/subscription/detail?email=ana@example.com").json_body();
  const std::string id = detail["subscription"]["id"];
  ASSERT_EQ(id.rfind("sub_", 0), 0u);
  HttpResult r = stripe("/v1/subscriptions/" + id + "?expand[]=items.data.price.product");
  ASSERT_EQ(r.status, 200) << r.body;
  json sub = r.json_body();
  EXPECT_EQ(sub["status"], "active");
  EXPECT_EQ(sub["items"]["data"][0]["price"]["id"], "price_basic_mth");
  EXPECT_EQ(sub["items"]["data"][0]["price"]["product"]["name"], "Basic");
  EXPECT_GT(sub["current_period_end"].get<int64_t>(), sub["current_period_start"].get<int64_t>());
}

TEST_F(StripeTest, SeedRefusalsControlSettingsAndJournal) {
  struct Case {
    const char* path;
    json body;
  } refusals[] = {
      {"/__devcloud/stripe/products", {{"id", "prod_x"}}},
      {"/__devcloud/stripe/prices", {{"id", "price_x"}, {"product", "prod_missing"}}},
      {"/__devcloud/stripe/prices",
       {{"product", "prod_basic"}, {"recurring", {{"interval", "fortnight"}}}}},
      {"/__devcloud/stripe/prices", {{"product", "prod_basic"}, {"currency", 5}}},
      {"/__devcloud/stripe/subscriptions", {{"status", "active"}}},
      {"/__devcloud/stripe/subscriptions", {{"status", "happy"}, {"price", "price_basic_mth"}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body.dump());
    HttpResult r = post(c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // A second seed of an id merges into it: here the price goes inactive.
  control("/__devcloud/stripe/prices", {{"id", "price_basic_mth"}, {"active", false}});
  HttpResult list = stripe("/v1/prices?active=true");
  EXPECT_EQ(ids(list.json_body()), (std::vector<std::string>{"price_pro_mth", "price_basic_yr"}));
  EXPECT_EQ(stripe("/v1/prices/price_basic_mth").json_body()["unit_amount"], 499);

  // A new secret key replaces the old one; the account's default version can change.
  control("/__devcloud/stripe/settings",
          {{"secret_key", "sk_test_other"}, {"api_version", "2025-03-31.basil"}});
  EXPECT_EQ(stripe("/v1/prices").status, 401);
  HttpResult other =
      http({.url = url("/v1/prices"), .headers = {"Authorization: Bearer sk_test_other"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.header("stripe-version"), "2025-03-31.basil");

  // Stripe calls are journalled with the version sent and whether a key came, never the key.
  json reqs = get("/__devcloud/requests?path=/v1/*").json_body()["requests"];
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["path"], "/v1/prices");
  EXPECT_EQ(reqs.back()["headers"]["has_authorization"], true);
  EXPECT_EQ(get("/__devcloud/requests").body.find("sk_test_other"), std::string::npos);
}

}  // namespace
}  // namespace devcloud_test
