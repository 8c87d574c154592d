/*
 * Answers a read-only part of the Stripe REST API (listing and fetching prices, products and
 * subscriptions) from objects kept in the Store, and seeds those objects. Every handler first
 * calls authorise, which checks the key against the configured secret and settles the API version,
 * then rejects unknown parameters and expansions the way Stripe does, with errors built by
 * stripe_error. seed and seed_object check a product, price or subscription, fill in Stripe's
 * default fields and store it with put_stripe_object; seed_defaults derives one product and price
 * from each plan that names a stripe_price_id. get_subscription builds the wire object from a
 * stored "items_seed" list, resolving prices when it is read and placing the billing period
 * according to the API version. routes() also lists catch-all /v1/ patterns that answer with
 * Stripe's unrecognized-URL error.
 */
#include "stripe_routes.h"

#include <algorithm>
#include <set>

#include "crypto.h"

namespace devcloud {
namespace {

// From this API version on, a Subscription's current period lives on its items only.
constexpr const char* kPeriodOnItemsSince = "2025-03-31";

// Builds Stripe's {"error": {...}} envelope. A non-empty code also gets a doc_url whose slug is
// the code with underscores turned into hyphens, so api_key_invalid becomes api-key-invalid. Each
// error response gets a fresh Request-Id.
void stripe_error(httplib::Response& res, int status, const std::string& type,
                  const std::string& message, const std::string& code = "",
                  const std::string& param = "") {
  json err = {{"type", type}, {"message", message}};
  if (!code.empty()) {
    err["code"] = code;
    std::string slug = code;
    std::replace(slug.begin(), slug.end(), '_', '-');
    err["doc_url"] = "https://stripe.com/docs/error-codes/" + slug;
  }
  if (!param.empty()) err["param"] = param;
  res.set_header("Request-Id", "req_" + random_hex(7));
  send_json(res, status, {{"error", err}});
}

// A 400 invalid_request_error that names the offending parameter; an empty param leaves "param"
// out.
void invalid(httplib::Response& res, const std::string& message, const std::string& param,
             const std::string& code = "") {
  stripe_error(res, 400, "invalid_request_error", message, code, param);
}

// A 404 resource_missing with param "id", e.g. "No such price: 'price_x'".
void missing(httplib::Response& res, const std::string& what, const std::string& id) {
  stripe_error(res, 404, "invalid_request_error", "No such " + what + ": '" + id + "'",
               "resource_missing", "id");
}

// "sk_test_abcdef1234" -> "sk_test_**********1234", as Stripe quotes a wrong key.
std::string redact_key(const std::string& key) {
  // Keys without one of the four known prefixes keep nothing at the front, so only their last four
  // characters stay visible.
  size_t keep_front = 0;
  if (key.rfind("sk_test_", 0) == 0 || key.rfind("sk_live_", 0) == 0 ||
      key.rfind("rk_test_", 0) == 0 || key.rfind("rk_live_", 0) == 0) {
    keep_front = 8;
  }
  // A key too short to mask is all stars; e.g. "sk_test_abc" has 11 characters, which is not more
  // than 8 + 4, so none of its tail is shown.
  if (key.size() <= keep_front + 4) return std::string(key.size(), '*');
  return key.substr(0, keep_front) + std::string(key.size() - keep_front - 4, '*') +
         key.substr(key.size() - 4);
}

// Also true for the empty string, which is what lets "expand[]" pass is_expand_key.
bool all_digits(const std::string& s) {
  return s.find_first_not_of("0123456789") == std::string::npos;
}

// "expand", "expand[]" or "expand[<n>]".
bool is_expand_key(const std::string& k) {
  if (k == "expand") return true;
  // The substring is the text between the brackets: "expand[]" gives "" and "expand[3]" gives "3";
  // "expand[a]" is refused.
  return k.size() >= 8 && k.rfind("expand[", 0) == 0 && k.back() == ']' &&
         all_digits(k.substr(7, k.size() - 8));
}

// The expand[] values of a request: "expand[]=a", "expand[0]=a" and "expand=a" alike.
std::vector<std::string> expansions(const httplib::Request& req) {
  std::vector<std::string> out;
  for (const auto& [k, v] : req.params) {
    if (is_expand_key(k)) out.push_back(v);
  }
  return out;
}

// Refuses a parameter outside `allowed` (expand[] always allowed) as Stripe does.
bool unknown_parameter(const httplib::Request& req, httplib::Response& res,
                       const std::set<std::string>& allowed) {
  // The first key outside `allowed` fills the response with the error, so a caller that gets true
  // must return without writing anything more.
  for (const auto& [k, v] : req.params) {
    if (allowed.count(k) || is_expand_key(k)) continue;
    invalid(res, "Received unknown parameter: " + k, k, "parameter_unknown");
    return true;
  }
  return false;
}

// Stripe metadata holds text only; numbers given when seeding become their decimal text.
std::optional<json> metadata_of(const json& body) {
  // Absent or null metadata gives an empty object and a non-object gives nullopt. Numbers and
  // booleans become their JSON text ({"max_devices": 3} becomes {"max_devices": "3"}, true becomes
  // "true"), while nested objects, arrays or nulls make the whole metadata invalid.
  json out = json::object();
  if (!body.contains("metadata") || body["metadata"].is_null()) return out;
  if (!body["metadata"].is_object()) return std::nullopt;
  for (auto it = body["metadata"].begin(); it != body["metadata"].end(); ++it) {
    if (it.value().is_string()) {
      out[it.key()] = it.value();
    } else if (it.value().is_number() || it.value().is_boolean()) {
      out[it.key()] = it.value().dump();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// A non-empty string id in the body is kept, so seeding can pin ids and a second seed with the
// same id updates the earlier object; otherwise the id is the prefix plus random_hex(12).
std::string prefixed_id(const json& body, const std::string& prefix) {
  if (body.contains("id") && body["id"].is_string() && !body["id"].get<std::string>().empty()) {
    return body["id"];
  }
  return prefix + random_hex(12);
}

// Compares the first ten characters as text, which orders correctly because both are zero-padded
// year-month-day dates; a named suffix such as ".basil" is ignored.
bool at_least_version(const std::string& version, const std::string& since) {
  return version.substr(0, 10) >= since;
}

}  // namespace

std::vector<Route> StripeRoutes::routes() {
  // Wraps a member-function pointer in a handler that captures this, so this StripeRoutes must
  // outlive the routes it returns.
  auto h = [this](void (StripeRoutes::*m)(const httplib::Request&, httplib::Response&)) {
    return [this, m](const httplib::Request& req, httplib::Response& res) { (this->*m)(req, res); };
  };
  return {
      {"GET", "/v1/prices", h(&StripeRoutes::list_prices)},
      {"GET", R"(/v1/prices/([^/]+))", h(&StripeRoutes::get_price)},
      {"GET", R"(/v1/products/([^/]+))", h(&StripeRoutes::get_product)},
      {"GET", R"(/v1/subscriptions/([^/]+))", h(&StripeRoutes::get_subscription)},
      {"GET", R"(/v1/.*)", h(&StripeRoutes::unknown)},
      {"POST", R"(/v1/.*)", h(&StripeRoutes::unknown)},
      {"DELETE", R"(/v1/.*)", h(&StripeRoutes::unknown)},
  };
}

// Returns the API version in effect, or nullopt after the 401 or 400 has already been written to
// `res`.
std::optional<std::string> StripeRoutes::authorise(const httplib::Request& req,
                                                   httplib::Response& res) {
  const std::string auth = req.get_header_value("Authorization");
  std::string key;
  if (auth.rfind("Bearer ", 0) == 0) {
    key = trim(auth.substr(7));
  } else if (auth.rfind("Basic ", 0) == 0) {
    // Basic auth carries the key as the user name with an empty password.
    auto decoded = base64_decode(trim(auth.substr(6)));
    // The key is the text before the first ':'; with no colon, find gives npos and the whole
    // decoded text is used. Text that does not decode leaves the key empty, which gives the
    // missing-key error.
    if (decoded) key = decoded->substr(0, decoded->find(':'));
  }
  // Settings are copied on every request, so a changed secret key or default version applies to
  // the next call.
  const StripeSettings settings = ctx_.stripe();
  if (key.empty()) {
    res.set_header("WWW-Authenticate", "Basic realm=\"Stripe\"");
    stripe_error(res, 401, "invalid_request_error",
                 "You did not provide an API key. You need to provide your API key in the "
                 "Authorization header, using Bearer auth (e.g. 'Authorization: Bearer "
                 "YOUR_SECRET_KEY').");
    return std::nullopt;
  }
  if (!constant_time_equal(key, settings.secret_key)) {
    res.set_header("WWW-Authenticate", "Basic realm=\"Stripe\"");
    stripe_error(res, 401, "invalid_request_error", "Invalid API Key provided: " + redact_key(key),
                 "api_key_invalid");
    return std::nullopt;
  }
  // The configured version is used unless the request sends Stripe-Version, which must then pass
  // the format check below.
  std::string version = settings.api_version;
  if (req.has_header("Stripe-Version")) {
    version = trim(req.get_header_value("Stripe-Version"));
    // "2025-03-31" or "2025-03-31.basil".
    const std::string date = version.substr(0, 10);
    // A version of exactly 11 characters gets an empty name and is refused, so a trailing "."
    // alone fails. A version shorter than ten characters fails the date-length test.
    const std::string name = version.size() > 11 ? version.substr(11) : "";
    const bool well_formed =
        date.size() == 10 && date[4] == '-' && date[7] == '-' &&
        all_digits(date.substr(0, 4) + date.substr(5, 2) + date.substr(8)) &&
        (version.size() == 10 ||
         (version[10] == '.' && !name.empty() &&
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos));
    if (!well_formed) {
      invalid(res, "Invalid Stripe API version: " + version, "");
      return std::nullopt;
    }
  }
  // Echoes the version actually used, whether it came from the header or from the settings.
  res.set_header("Stripe-Version", version);
  res.set_header("Request-Id", "req_" + random_hex(7));
  return version;
}

// With expand_product the product id is replaced by the stored product object; an id whose product
// is not stored stays a plain id.
std::optional<json> StripeRoutes::price_object(const std::string& id, bool expand_product) {
  auto price = ctx_.store.stripe_object("price", id);
  if (!price) return std::nullopt;
  if (expand_product) {
    if (auto product = ctx_.store.stripe_object("product", (*price)["product"])) {
      (*price)["product"] = *product;
    }
  }
  return price;
}

void StripeRoutes::list_prices(const httplib::Request& req, httplib::Response& res) {
  if (!authorise(req, res)) return;
  if (unknown_parameter(req, res,
                        {"active", "type", "limit", "product", "currency", "starting_after"})) {
    return;
  }
  bool expand_product = false;
  // In a list, only "data.product" can be expanded; any other expansion is a 400.
  for (const auto& e : expansions(req)) {
    if (e != "data.product") {
      return invalid(res, "This property cannot be expanded (" + e + ").", "expand");
    }
    expand_product = true;
  }
  std::optional<bool> active;
  if (req.has_param("active")) {
    const std::string a = req.get_param_value("active");
    if (a != "true" && a != "false") return invalid(res, "Invalid boolean: " + a, "active");
    active = a == "true";
  }
  const std::string type = req.get_param_value("type");
  if (req.has_param("type") && type != "recurring" && type != "one_time") {
    return invalid(res, "Invalid type: must be one of one_time or recurring", "type",
                   "parameter_invalid_string");
  }
  // Ten when no limit is given. A given limit must read as a whole number through json_int and lie
  // between 1 and 100.
  int64_t limit = 10;
  if (req.has_param("limit")) {
    const std::string l = req.get_param_value("limit");
    auto n = json_int(json(l));
    if (!n) return invalid(res, "Invalid integer: " + l, "limit", "parameter_invalid_integer");
    if (*n < 1 || *n > 100) {
      return invalid(res,
                     "This value must be greater than or equal to 1 and less than or equal "
                     "to 100.",
                     "limit", "parameter_invalid_integer");
    }
    limit = *n;
  }
  const std::string product = req.get_param_value("product");
  // Lower-cased because seeding stores every currency in lower case.
  const std::string currency = lower(req.get_param_value("currency"));
  const std::string after = req.get_param_value("starting_after");

  // starting_after is the id of the last price on the previous page, so the page starts just after
  // it; an id not in the list is a 404 rather than an empty page.
  std::vector<json> prices = ctx_.store.stripe_objects("price");  // newest first
  auto start = prices.begin();
  if (!after.empty()) {
    start =
        std::find_if(prices.begin(), prices.end(), [&](const json& p) { return p["id"] == after; });
    if (start == prices.end()) return missing(res, "price", after);
    ++start;
  }
  json data = json::array();
  bool has_more = false;
  // Filters apply before the limit check, so has_more is set only when one more matching price
  // exists. E.g. limit 2 with three matches: two are added and the third sets has_more.
  for (auto it = start; it != prices.end(); ++it) {
    const json& p = *it;
    // Seeded prices always hold a boolean "active", because seed_object refuses any other type.
    if (active && p["active"].get<bool>() != *active) continue;
    if (!type.empty() && p["type"] != type) continue;
    if (!product.empty() && p["product"] != product) continue;
    if (!currency.empty() && p["currency"] != currency) continue;
    if (static_cast<int64_t>(data.size()) == limit) {
      has_more = true;
      break;
    }
    data.push_back(*price_object(p["id"], expand_product));
  }
  send_json(res, 200,
            {{"object", "list"}, {"data", data}, {"has_more", has_more}, {"url", "/v1/prices"}});
}

void StripeRoutes::get_price(const httplib::Request& req, httplib::Response& res) {
  if (!authorise(req, res) || unknown_parameter(req, res, {})) return;
  bool expand_product = false;
  // A single price can expand only "product".
  for (const auto& e : expansions(req)) {
    if (e != "product")
      return invalid(res, "This property cannot be expanded (" + e + ").", "expand");
    expand_product = true;
  }
  auto price = price_object(req.matches[1], expand_product);
  if (!price) return missing(res, "price", req.matches[1]);
  send_json(res, 200, *price);
}

void StripeRoutes::get_product(const httplib::Request& req, httplib::Response& res) {
  if (!authorise(req, res) || unknown_parameter(req, res, {})) return;
  // Products have no expandable fields; the first requested expansion is named in the error.
  if (auto e = expansions(req); !e.empty()) {
    return invalid(res, "This property cannot be expanded (" + e.front() + ").", "expand");
  }
  auto product = ctx_.store.stripe_object("product", req.matches[1]);
  if (!product) return missing(res, "product", req.matches[1]);
  send_json(res, 200, *product);
}

// A seeded subscription with this id wins. Otherwise one is built from the first user whose sub_id
// matches and who has a plan code, provided that plan has a string stripe_price_id.
std::optional<json> StripeRoutes::subscription_object(const std::string& id) {
  if (auto sub = ctx_.store.stripe_object("subscription", id)) return sub;
  // An admin account's subscription, as the admin server's Stripe account would hold it.
  for (const auto& u : ctx_.store.users()) {
    if (u.sub_id != id || u.plan_code.empty()) continue;
    auto plan = ctx_.store.plan_by_code(u.plan_code);
    if (!plan || !plan->contains("stripe_price_id") || !(*plan)["stripe_price_id"].is_string()) {
      return std::nullopt;
    }
    return json{{"id", id},
                {"object", "subscription"},
                {"status", u.sub_status.empty() ? "incomplete" : u.sub_status},
                {"customer", "cus_devcloud" + std::to_string(u.id)},
                {"metadata", {{"user_id", std::to_string(u.id)}, {"email", u.email}}},
                {"created", u.period_start},
                {"start_date", u.period_start},
                {"current_period_start", u.period_start},
                {"current_period_end", u.period_end},
                {"items_seed",
                 {{{"id", "si_" + id.substr(std::min<size_t>(4, id.size()))},
                   {"price", (*plan)["stripe_price_id"]},
                   {"quantity", 1}}}}};
  }
  return std::nullopt;
}

void StripeRoutes::get_subscription(const httplib::Request& req, httplib::Response& res) {
  auto version = authorise(req, res);
  if (!version || unknown_parameter(req, res, {})) return;
  bool expand_product = false;
  bool expand_customer = false;
  for (const auto& e : expansions(req)) {
    if (e == "items.data.price.product") {
      expand_product = true;
    } else if (e == "customer") {
      expand_customer = true;
    } else if (e != "items.data.price") {  // prices on items are always whole objects
      return invalid(res, "This property cannot be expanded (" + e + ").", "expand");
    }
  }
  const std::string id = req.matches[1];
  auto stored = subscription_object(id);
  if (!stored) return missing(res, "subscription", id);
  json sub = *stored;
  // Versions from kPeriodOnItemsSince onwards put the period on each item and drop it from the
  // subscription.
  const bool period_on_items = at_least_version(*version, kPeriodOnItemsSince);
  json items = json::array();
  std::string currency = "usd";
  // Both seeded and built subscriptions carry items_seed; seed_object refuses a subscription
  // without it.
  for (const auto& seed : sub["items_seed"]) {
    auto price = price_object(seed["price"], expand_product);
    if (!price) {
      // A Price id the Stripe side does not know: the smallest object that names it.
      price = json{{"id", seed["price"]}, {"object", "price"}};
    }
    // The subscription's currency is that of the last item whose price has one, "usd" if none
    // does.
    if (price->contains("currency")) currency = (*price)["currency"];
    json item = {{"id", seed["id"]},          {"object", "subscription_item"},
                 {"created", sub["created"]}, {"metadata", json::object()},
                 {"price", *price},           {"quantity", seed["quantity"]},
                 {"subscription", id}};
    if (period_on_items) {
      item["current_period_start"] = sub["current_period_start"];
      item["current_period_end"] = sub["current_period_end"];
    }
    items.push_back(item);
  }
  if (period_on_items) {
    // Older versions carry the period on the Subscription itself, newer ones on the items.
    sub.erase("current_period_start");
    sub.erase("current_period_end");
  }
  // items_seed is internal and is replaced by a Stripe-shaped items list.
  sub.erase("items_seed");
  sub["items"] = {{"object", "list"},
                  {"data", items},
                  {"has_more", false},
                  {"total_count", items.size()},
                  {"url", "/v1/subscription_items?subscription=" + id}};
  sub["currency"] = currency;
  sub["livemode"] = false;
  // Keeps a seeded value, otherwise false.
  sub["cancel_at_period_end"] = sub.value("cancel_at_period_end", false);
  if (expand_customer) {
    // No customer objects are stored, so the expansion is a minimal object built from the id.
    sub["customer"] = {{"id", sub["customer"]}, {"object", "customer"}, {"livemode", false}};
  }
  send_json(res, 200, sub);
}

void StripeRoutes::unknown(const httplib::Request& req, httplib::Response& res) {
  // Authentication runs first, so a request with a missing or wrong key gets the 401, not the 404.
  if (!authorise(req, res)) return;
  stripe_error(res, 404, "invalid_request_error",
               "Unrecognized request URL (" + req.method + ": " + req.path + ").");
}

// Seeded pairs the stored object with an empty message, or nullopt with the reason. A
// json::exception from a field of the wrong type becomes that reason instead of escaping.
StripeRoutes::Seeded StripeRoutes::seed(const std::string& kind, const json& body) {
  if (!body.is_object()) return {std::nullopt, "a JSON object is required"};
  try {
    return seed_object(kind, body);
  } catch (const json::exception& e) {
    // A field of the wrong JSON type.
    return {std::nullopt, e.what()};
  }
}

// The body is merged over any stored object with the same id, so a repeat seed replaces only the
// given fields and keeps "created".
StripeRoutes::Seeded StripeRoutes::seed_object(const std::string& kind, const json& body) {
  // Any kind other than product or price gets "sub_" here, but unknown kinds are refused further
  // down before anything is stored.
  const std::string prefix = kind == "product" ? "prod_" : kind == "price" ? "price_" : "sub_";
  const std::string id = prefixed_id(body, prefix);
  json obj = ctx_.store.stripe_object(kind, id).value_or(json::object());
  const bool fresh = obj.empty();
  for (auto it = body.begin(); it != body.end(); ++it) obj[it.key()] = it.value();
  obj["id"] = id;
  obj["object"] = kind;
  if (fresh) obj["created"] = now_seconds();
  if (!obj.contains("livemode")) obj["livemode"] = false;
  auto meta = metadata_of(obj);
  if (!meta) return {std::nullopt, "metadata must be an object of texts or numbers"};
  obj["metadata"] = *meta;
  // Sets active to true when absent and accepts only a boolean.
  auto active_ok = [&] {
    if (!obj.contains("active")) obj["active"] = true;
    return obj["active"].is_boolean();
  };

  if (kind == "product") {
    if (!obj.contains("name") || !obj["name"].is_string() || obj["name"] == "") {
      return {std::nullopt, "a product needs a name"};
    }
    if (!active_ok()) return {std::nullopt, "active must be true or false"};
    // Missing optional fields become null, as Stripe shows them.
    for (const char* k : {"description", "default_price", "url"}) {
      if (!obj.contains(k)) obj[k] = nullptr;
    }
    // updated is refreshed on every seed, unlike created.
    obj["images"] = obj.value("images", json::array());
    obj["updated"] = now_seconds();
  } else if (kind == "price") {
    // The product must already be stored, so products have to be seeded before their prices.
    if (!obj.contains("product") || !obj["product"].is_string() ||
        !ctx_.store.stripe_object("product", obj["product"])) {
      return {std::nullopt, "a price needs the id of a seeded product"};
    }
    if (!active_ok()) return {std::nullopt, "active must be true or false"};
    // Defaults to "usd" and lower-cases, so "EUR" is stored as "eur".
    obj["currency"] = lower(obj.value("currency", std::string("usd")));
    const std::string currency = obj["currency"];
    if (currency.size() != 3 ||
        currency.find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos) {
      return {std::nullopt, "currency must be a three-letter code"};
    }
    if (!obj.contains("unit_amount")) obj["unit_amount"] = nullptr;
    // When present, unit_amount must be a whole number; unit_amount_decimal is its decimal text,
    // e.g. 499 gives "499".
    if (!obj["unit_amount"].is_null() && !json_int(obj["unit_amount"])) {
      return {std::nullopt, "unit_amount must be a whole number"};
    }
    if (!obj["unit_amount"].is_null()) {
      obj["unit_amount"] = *json_int(obj["unit_amount"]);
      obj["unit_amount_decimal"] = std::to_string(obj["unit_amount"].get<int64_t>());
    } else {
      obj["unit_amount_decimal"] = nullptr;
    }
    if (!obj.contains("recurring")) obj["recurring"] = nullptr;
    // r refers into obj, so the defaults below are written straight into the stored price.
    json& r = obj["recurring"];
    if (!r.is_null()) {
      static const std::set<std::string> kIntervals = {"day", "week", "month", "year"};
      if (!r.is_object() || !r.contains("interval") || !r["interval"].is_string() ||
          !kIntervals.count(r["interval"])) {
        return {std::nullopt, "recurring.interval must be day, week, month or year"};
      }
      // interval_count defaults to 1 and must be at least 1.
      if (!r.contains("interval_count")) r["interval_count"] = 1;
      auto n = json_int(r["interval_count"]);
      if (!n || *n < 1) return {std::nullopt, "recurring.interval_count must be at least 1"};
      r["interval_count"] = *n;
      if (!r.contains("usage_type")) r["usage_type"] = "licensed";
      if (!r.contains("aggregate_usage")) r["aggregate_usage"] = nullptr;
      if (!r.contains("trial_period_days")) r["trial_period_days"] = nullptr;
    }
    // type always follows from recurring, whatever the body gave.
    obj["type"] = r.is_null() ? "one_time" : "recurring";
    for (const char* k : {"nickname", "lookup_key"}) {
      if (!obj.contains(k)) obj[k] = nullptr;
    }
    obj["billing_scheme"] = "per_unit";
    obj["tax_behavior"] = obj.value("tax_behavior", std::string("unspecified"));
  } else if (kind == "subscription") {
    static const std::set<std::string> kStatuses = {
        "incomplete", "incomplete_expired", "trialing", "active",
        "past_due",   "canceled",           "unpaid",   "paused"};
    // status defaults to active and must be one of the eight listed values.
    obj["status"] = obj.value("status", std::string("active"));
    if (!obj["status"].is_string() || !kStatuses.count(obj["status"])) {
      return {std::nullopt, "status must be one of Stripe's subscription statuses"};
    }
    // "price" is shorthand for a single item. Each item gets the given id or a random si_ one, and
    // quantity 1 by default. items and price are then removed, so the stored subscription keeps
    // only items_seed.
    if (obj.contains("items") || obj.contains("price")) {
      json seeds = json::array();
      json given = obj.contains("items") ? obj["items"] : json::array({{{"price", obj["price"]}}});
      if (!given.is_array() || given.empty())
        return {std::nullopt, "items must be a non-empty list"};
      for (const auto& it : given) {
        if (!it.is_object() || !it.contains("price") || !it["price"].is_string()) {
          return {std::nullopt, "each item needs a price id"};
        }
        seeds.push_back({{"id", it.value("id", "si_" + random_hex(7))},
                         {"price", it["price"]},
                         {"quantity", it.value("quantity", 1)}});
      }
      obj["items_seed"] = seeds;
      obj.erase("items");
      obj.erase("price");
    }
    // A repeat seed without items keeps the items_seed stored earlier, because obj was merged with
    // it.
    if (!obj.contains("items_seed")) return {std::nullopt, "a subscription needs items or a price"};
    const int64_t now = now_seconds();
    // The period defaults to now through now + 30 × 86400 seconds, i.e. 2,592,000 seconds later;
    // given values must be whole numbers.
    for (const char* k : {"current_period_start", "current_period_end"}) {
      if (!obj.contains(k))
        obj[k] = std::string(k) == "current_period_start" ? now : now + 30 * 86400;
      if (!json_int(obj[k])) return {std::nullopt, std::string(k) + " must be Unix seconds"};
      obj[k] = *json_int(obj[k]);
    }
    if (!obj.contains("customer")) obj["customer"] = "cus_" + random_hex(7);
    // start_date defaults to the start of the period.
    if (!obj.contains("start_date")) obj["start_date"] = obj["current_period_start"];
  } else {
    return {std::nullopt, "kind must be products, prices or subscriptions"};
  }
  // The object is stored only after every check has passed.
  ctx_.store.put_stripe_object(kind, obj);
  return {obj, ""};
}

// For each plan with a string stripe_price_id, seeds a product named after the plan and a
// recurring price with that same id. The name is cut at " (", so "Pro (yearly)" gives product
// "prod_pro". Plans sharing a base name share one product, whose metadata is merged by repeated
// seeds.
void StripeRoutes::seed_defaults() {
  // The Stripe side of the default plans: same Price ids, limits in metadata as texts.
  for (const auto& plan : ctx_.store.plans()) {
    if (!plan.contains("stripe_price_id") || !plan["stripe_price_id"].is_string()) continue;
    std::string name = plan.value("name", plan["code"].get<std::string>());
    const std::string base = name.substr(0, name.find(" ("));
    const std::string product_id = "prod_" + lower(base);
    json meta = json::object();
    // Numeric limits turn into decimal text through metadata_of when the product is seeded.
    for (const char* k : {"storage_quota_b", "monthly_restore_b", "max_devices"}) {
      if (plan.contains(k)) meta[k] = plan[k];
    }
    seed("product", {{"id", product_id}, {"name", base}, {"metadata", meta}});
    seed("price", {{"id", plan["stripe_price_id"]},
                   {"product", product_id},
                   {"currency", lower(plan.value("currency", std::string("usd")))},
                   {"unit_amount", plan.value("price_cents", 0)},
                   {"recurring",
                    {{"interval", plan.value("interval", std::string("month"))},
                     {"interval_count", plan.value("interval_count", 1)}}}});
  }
}

}  // namespace devcloud
