/*
 * Turns the admin server's plan lists and Stripe Price objects into one JSON plan list, ordered
 * and numbered the same way whatever the source. Each plan's billing term, "mth" or "yr", is
 * derived from its code, name or interval, with lenient number reading and removal of term
 * suffixes. It also reshapes a single plan-by-price answer and a subscription detail answer. Every
 * function is pure and keeps no state.
 */
#include "plans.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "text.h"
#include "text_unicode.h"

namespace lr::plans {
namespace {

bool ends_with_ci(const std::string& s, const std::string& suffix) {
  // Only the tail of s is lower-cased, so the suffix must already be lower case. For example,
  // "PRO-YR" matches "-yr".
  return s.size() >= suffix.size() && text::lower(s.substr(s.size() - suffix.size())) == suffix;
}

bool contains_ci(const std::string& s, const std::string& needle) {
  // The needle must already be lower case.
  return text::lower(s).find(needle) != std::string::npos;
}

std::string text_of(const json& obj, const char* key) {
  // A missing key or a value that is not a string gives "", which callers treat as absent.
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number from a JSON number or a text of digits (Stripe keeps metadata as text).
std::optional<long long> whole_number(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A float counts only when it is finite, whole and below 9e15 in size, which keeps the
    // conversion exact. For example, 12.0 gives 12 and 12.5 gives nullopt.
    if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string s = text::trim(v.get<std::string>());
    // At most 18 characters means std::stoll cannot overflow. Only a leading '-' is allowed, and
    // "-" alone is rejected. For example, " 42 " gives 42 and "+5" gives nullopt.
    if (s.empty() || s.size() > 18) return std::nullopt;
    size_t start = s[0] == '-' ? 1 : 0;
    if (start == s.size()) return std::nullopt;
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

json metadata_number(const json& price, const json& product, const char* key) {
  // The price's metadata is read before the product's. A price value that is not a whole number
  // falls through to the product's. The result is null when neither has one.
  for (const json* owner : {&price, &product}) {
    if (!owner->is_object()) continue;
    auto md = owner->find("metadata");
    if (md == owner->end() || !md->is_object() || !md->contains(key)) continue;
    if (auto n = whole_number((*md)[key])) return *n;
  }
  return nullptr;
}

std::string upper_ascii(std::string s) {
  // Converts byte by byte, for example "eur" to "EUR".
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int term_rank(const json& term) {
  // The rank sorts "mth" before "yr", and null or any other term after both.
  if (term == "mth") return 0;
  if (term == "yr") return 1;
  return 2;
}

std::string base_name(const json& plan) {
  // This name, lower-cased, is the first sort key in order_and_number.
  std::string name = text_of(plan, "name");
  if (name.empty()) name = text_of(plan, "code");
  return strip_term_suffix(name);
}

}  // namespace

// Only the first matching suffix is removed, so "X (Monthly) (Yearly)" becomes "X (Monthly)". For
// example, "Pro – (Yearly)" loses the suffix to give "Pro – ". The loop then trims to "Pro –",
// drops the dash to "Pro ", trims to "Pro", and stops when nothing changes.
std::string strip_term_suffix(const std::string& raw) {
  std::string s = text::trim_unicode(raw);
  for (const std::string suffix : {"(monthly)", "(yearly)"}) {
    if (!ends_with_ci(s, suffix)) continue;
    s.resize(s.size() - suffix.size());
    // Separators before the suffix: spaces, hyphens, en and em dashes, in any mix. The text
    // was trimmed at its start already, so trimming only shortens its end.
    for (;;) {
      std::string t = text::trim_unicode(s);
      // The trim only removed something when the text got shorter. Each pass removes one kind of
      // separator until none is left.
      if (t.size() < s.size()) {
        s = std::move(t);
      } else if (!s.empty() && s.back() == '-') {
        s.pop_back();
      } else if (s.size() >= 3 && (s.compare(s.size() - 3, 3, "\xE2\x80\x93") == 0 ||
                                   s.compare(s.size() - 3, 3, "\xE2\x80\x94") == 0)) {
        s.resize(s.size() - 3);
      } else {
        break;
      }
    }
    break;
  }
  return text::trim_unicode(s);
}

json admin_term(const json& plan) {
  // A stored term is kept only when it is "mth" or "yr". Any other value is replaced by the
  // derived one.
  auto existing = plan.find("term");
  if (existing != plan.end() && existing->is_string()) {
    std::string t = text::lower(existing->get<std::string>());
    if (t == "mth" || t == "yr") return t;
  }
  std::string code = text_of(plan, "code");
  std::string name = text_of(plan, "name");
  std::string interval = text::lower(text_of(plan, "interval"));
  if (interval.empty()) interval = text::lower(text_of(plan, "billing_interval"));
  long long count = 1;
  if (auto it = plan.find("interval_count"); it != plan.end()) {
    // An interval_count that is not a whole number leaves the count at 1.
    if (auto n = whole_number(*it)) count = *n;
  }
  // The yearly tests come first, so code "basic-yr" with interval "month" gives "yr", and "month"
  // with a count of 12 gives "yr".
  if (ends_with_ci(code, "-yr") || contains_ci(name, "(yearly)") || interval == "year" ||
      (interval == "month" && count >= 12)) {
    return "yr";
  }
  if (ends_with_ci(code, "-mth") || contains_ci(name, "(monthly)") || interval == "month") return "mth";
  return nullptr;
}

json stripe_term(const std::string& interval, long long interval_count) {
  // For example, ("month", 6) gives "mth", ("month", 12) gives "yr", and ("week", 1) gives null.
  if (interval == "year" || (interval == "month" && interval_count >= 12)) return "yr";
  if (interval == "month") return "mth";
  return nullptr;
}

// Entries that are not objects are dropped. stable_sort keeps the input order among plans equal on
// every key. Plans without a stripe_price_id are dropped after sorting, so the ids stay
// consecutive. For example, kept plans A, B and C get ids 1, 2 and 3 even if an unpriced plan sat
// between them.
json order_and_number(json plans) {
  struct Item {
    std::string key;
    int rank;
    bool priced;
    double price;
    json plan;
  };
  std::vector<Item> items;
  for (auto& p : plans) {
    if (!p.is_object()) continue;
    auto pc = p.find("price_cents");
    bool priced = pc != p.end() && pc->is_number();
    items.push_back({text::lower_unicode(base_name(p)), term_rank(p.value("term", json())), priced,
                     priced ? pc->get<double>() : 0.0, std::move(p)});
  }
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.rank != b.rank) return a.rank < b.rank;
    // When only one of the two is priced, that one sorts first.
    if (a.priced != b.priced) return a.priced;
    return a.price < b.price;
  });
  json out = json::array();
  for (auto& it : items) {
    if (text_of(it.plan, "stripe_price_id").empty()) continue;
    it.plan["id"] = static_cast<int64_t>(out.size()) + 1;
    out.push_back(std::move(it.plan));
  }
  return out;
}

std::optional<json> from_admin_list(const std::string& body) {
  // Blank text and a null list give an empty list. Invalid JSON, or an object without "plans" that
  // is not an array, gives nullopt.
  if (text::trim(body).empty()) return json::array();
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_object() && j.contains("plans")) j = j["plans"];
  if (j.is_null()) return json::array();
  if (!j.is_array()) return std::nullopt;
  for (auto& p : j) {
    // Every object's term is overwritten with the derived value. Entries that are not objects are
    // left for order_and_number to drop.
    if (p.is_object()) p["term"] = admin_term(p);
  }
  return order_and_number(std::move(j));
}

json from_stripe_price(const json& price) {
  // "active" must be exactly true. A product is rejected only when its "active" is exactly false.
  // A product that is not an object leaves the name to come from the nickname, then the id.
  if (!price.is_object() || price.value("active", false) != true || text_of(price, "type") != "recurring") {
    return nullptr;
  }
  json product = price.contains("product") && price["product"].is_object() ? price["product"] : json();
  if (product.is_object() && product.contains("active") && product["active"] == false) return nullptr;

  std::string name = product.is_object() ? text_of(product, "name") : "";
  if (name.empty()) name = text_of(price, "nickname");
  if (name.empty()) name = text_of(price, "id");
  json recurring = price.contains("recurring") && price["recurring"].is_object() ? price["recurring"] : json::object();
  std::string interval = text::lower(text_of(recurring, "interval"));
  long long count = 1;
  // Only an integer interval_count counts. Any other value keeps 1.
  if (recurring.contains("interval_count") && recurring["interval_count"].is_number_integer()) {
    count = recurring["interval_count"].get<long long>();
  }
  json term = stripe_term(interval, count);
  // For example, interval "week" gives a null term and the label "week", so the name becomes "Pro
  // (week)".
  std::string label = term == "mth" ? "Monthly" : term == "yr" ? "Yearly" : !interval.empty() ? interval : "Recurring";
  std::string base = strip_term_suffix(name);
  std::string currency = text_of(price, "currency");
  // A unit_amount that is not an integer becomes a null price_cents. order_and_number then treats
  // the plan as unpriced.
  json unit = price.contains("unit_amount") && price["unit_amount"].is_number_integer() ? price["unit_amount"] : json();
  return json{
      {"code", price["id"]},
      {"name", base + " (" + label + ")"},
      {"term", term},
      {"interval", interval.empty() ? json() : json(interval)},
      {"interval_count", count},
      {"price_cents", unit},
      {"currency", currency.empty() ? json() : json(upper_ascii(currency))},
      {"stripe_price_id", price["id"]},
      {"storage_quota_b", metadata_number(price, product, "storage_quota_b")},
      {"monthly_restore_b", metadata_number(price, product, "monthly_restore_b")},
      {"max_devices", metadata_number(price, product, "max_devices")},
  };
}

json from_stripe_list(const json& list) {
  // Entries in data that are not active recurring prices are skipped, not treated as errors.
  if (!list.is_object() || !list.contains("data") || !list["data"].is_array()) {
    throw std::runtime_error("Stripe price list without data");
  }
  json plans = json::array();
  for (const auto& price : list["data"]) {
    json p = from_stripe_price(price);
    if (!p.is_null()) plans.push_back(std::move(p));
  }
  return order_and_number(std::move(plans));
}

std::optional<json> flatten_plan_by_price(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  json plan = j.is_object() && j.contains("plan") ? j["plan"] : j;
  // A term already present is left as it is. Only a count of exactly 1 adds a term, so "year" with
  // a count of 12 leaves the term unset.
  if (plan.is_object() && !plan.contains("term")) {
    std::string interval = text::lower(text_of(plan, "billing_interval"));
    long long count = 1;
    if (auto it = plan.find("interval_count"); it != plan.end() && !it->is_null()) {
      auto n = whole_number(*it);
      // A text count is rejected even when it holds digits, as is any number that is not whole.
      if (!n || it->is_string()) return std::nullopt;
      count = *n;
    }
    if (interval == "month" && count == 1) plan["term"] = "mth";
    if (interval == "year" && count == 1) plan["term"] = "yr";
  }
  return plan;
}

std::optional<json> last_price(const json& detail) {
  if (!detail.is_object()) return std::nullopt;
  auto it = detail.find("subscription");
  if (it == detail.end() || !it->is_object() || it->empty()) return std::nullopt;
  const json& s = *it;
  // A missing key gives null, so every answered field is present.
  auto get = [&](const char* k) { return s.contains(k) ? s[k] : json(); };
  json price_id = get("stripe_price_id");
  // The price id falls back to "price_id" when "stripe_price_id" is null or empty.
  if (price_id.is_null() || price_id == "") price_id = get("price_id");
  return json{
      {"ok", true},
      {"price_cents", get("price_cents")},
      {"currency", get("currency")},
      {"plan_code", get("plan_code")},
      {"plan_name", get("plan_name")},
      {"storage_quota_b", get("storage_quota_b")},
      {"monthly_restore_b", get("monthly_restore_b")},
      {"max_devices", get("max_devices")},
      {"storage_quota_bytes", get("storage_quota_b")},
      {"monthly_restore_bytes", get("monthly_restore_b")},
      {"price_id", price_id},
      {"subscription_id", get("id")},
      {"status", get("status")},
      {"current_period_start", get("current_period_start")},
      {"current_period_end", get("current_period_end")},
  };
}

}  // namespace lr::plans
