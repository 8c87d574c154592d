#pragma once
// Stripe's REST API for the calls the backend makes when it holds a secret key: the Price
// list with Products expanded, one Price or Product, and a Subscription with its items'
// Prices (and their Products) expanded. The secret key is checked as Stripe checks it
// (Bearer or Basic), errors carry Stripe's {"error": {type, code, message, param}} body,
// and the Subscription's shape follows the requested Stripe-Version: from 2025-03-31 the
// current period lives on the items only. Objects are seeded through the control API.
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "http_util.h"

namespace devcloud {

class StripeRoutes {
 public:
  explicit StripeRoutes(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes();

  // Products and Prices matching the seeded plans that carry a stripe_price_id.
  void seed_defaults();

  // Control API helpers: validate a seed object, fill Stripe's defaults, merge it into any
  // stored object with the same id and store it. Returns the stored object, or the refusal.
  struct Seeded {
    std::optional<json> object;
    std::string problem;
  };
  Seeded seed(const std::string& kind, const json& body);

 private:
  void list_prices(const httplib::Request&, httplib::Response&);
  void get_price(const httplib::Request&, httplib::Response&);
  void get_product(const httplib::Request&, httplib::Response&);
  void get_subscription(const httplib::Request&, httplib::Response&);
  void unknown(const httplib::Request&, httplib::Response&);

  // Checks the secret key and the Stripe-Version header; on failure answers and returns
  // nullopt, else the API version the answer is shaped for.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res);
  Seeded seed_object(const std::string& kind, const json& body);
  std::optional<json> price_object(const std::string& id, bool expand_product);
  // A stored Subscription, or one made from the admin account whose subscription id it is.
  std::optional<json> subscription_object(const std::string& id);

  Context& ctx_;
};

}  // namespace devcloud
