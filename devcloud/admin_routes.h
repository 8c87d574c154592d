#pragma once
// The vendor admin server's JSON contract: accounts, plans, subscriptions and checkout,
// devices, usage, client version and messages, upload/restore/list tickets, the cloud
// catalogue, and the ingest endpoints. Public calls live under "/api/lumarest"; the
// ingest endpoints under "/admin/api/ingest/<kind>" at the root.
#include <vector>

#include "context.h"
#include "http_util.h"

namespace devcloud {

class AdminRoutes {
 public:
  explicit AdminRoutes(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes();

  // The subscription detail object for a user ({} fields as the backend reads them).
  json subscription_json(const User& u);
  // Storage quota in bytes for a user, or nullopt when the plan sets none (no limit).
  std::optional<int64_t> storage_quota(const User& u);
  int64_t stored_bytes(const User& u);

 private:
  using Handler = void (AdminRoutes::*)(const httplib::Request&, httplib::Response&);
  void upload_tickets(const httplib::Request&, httplib::Response&);
  void restore_tickets(const httplib::Request&, httplib::Response&);
  void files_list(const httplib::Request&, httplib::Response&);
  void files_ingest(const httplib::Request&, httplib::Response&);
  void subscription_detail(const httplib::Request&, httplib::Response&);
  void subscription_status(const httplib::Request&, httplib::Response&);
  void usage_month(const httplib::Request&, httplib::Response&);
  void list_ticket(const httplib::Request&, httplib::Response&);
  void ingest(const httplib::Request&, httplib::Response&);
  void register_user(const httplib::Request&, httplib::Response&);
  void plan_by_price(const httplib::Request&, httplib::Response&);
  void billing_portal(const httplib::Request&, httplib::Response&);
  void plans(const httplib::Request&, httplib::Response&);
  void devices_register(const httplib::Request&, httplib::Response&);
  void devices_list(const httplib::Request&, httplib::Response&);
  void devices_revoke(const httplib::Request&, httplib::Response&);
  void login(const httplib::Request&, httplib::Response&);
  void set_password(const httplib::Request&, httplib::Response&);
  void profile(const httplib::Request&, httplib::Response&);
  void client_version(const httplib::Request&, httplib::Response&);
  void messages(const httplib::Request&, httplib::Response&);
  void checkout_page(const httplib::Request&, httplib::Response&);
  void portal_page(const httplib::Request&, httplib::Response&);

  // Reads the JSON object body, or answers 400 and returns nullopt.
  std::optional<json> object_body(const httplib::Request& req, httplib::Response& res);
  // Finds the account named by an e-mail text, or answers 400/404 and returns nullopt.
  std::optional<User> user_for_email(const std::string& email, httplib::Response& res);
  // The account and trimmed device id a device call names, or nullopt with the refusal sent.
  std::optional<std::pair<User, std::string>> device_request(const httplib::Request& req,
                                                             httplib::Response& res);
  std::string new_token(TokenKind kind, const std::string& scope, int64_t user_id,
                        int64_t expires_at);

  Context& ctx_;
};

}  // namespace devcloud
