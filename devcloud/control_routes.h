#pragma once
// The test-facing control API under "/__devcloud/": reset, seeding (users, plans, quotas,
// stored objects, S3 credentials, client version and messages), inspection of what was
// received (tickets, uploads, ingest events, catalogue items, admin requests), token
// expiry, and fault injection. Never subject to injected faults itself.
#include <vector>

#include "admin_routes.h"
#include "context.h"
#include "faults.h"
#include "http_util.h"
#include "storage_routes.h"
#include "stripe_routes.h"

namespace devcloud {

class ControlRoutes {
 public:
  ControlRoutes(Context& ctx, FaultInjector& faults, StorageRoutes& storage, AdminRoutes& admin,
                StripeRoutes& stripe)
      : ctx_(ctx), faults_(faults), storage_(storage), admin_(admin), stripe_(stripe) {}
  std::vector<Route> routes();

 private:
  using Handler = void (ControlRoutes::*)(const httplib::Request&, httplib::Response&);
  void info(const httplib::Request&, httplib::Response&);
  void reset(const httplib::Request&, httplib::Response&);
  void add_user(const httplib::Request&, httplib::Response&);
  void list_users(const httplib::Request&, httplib::Response&);
  void add_plan(const httplib::Request&, httplib::Response&);
  void set_quota(const httplib::Request&, httplib::Response&);
  void add_object(const httplib::Request&, httplib::Response&);
  void list_objects(const httplib::Request&, httplib::Response&);
  void set_object_sha1(const httplib::Request&, httplib::Response&);
  void journal(const httplib::Request&, httplib::Response&);
  void catalogue(const httplib::Request&, httplib::Response&);
  void add_fault(const httplib::Request&, httplib::Response&);
  void list_faults(const httplib::Request&, httplib::Response&);
  void clear_faults(const httplib::Request&, httplib::Response&);
  void set_s3_credentials(const httplib::Request&, httplib::Response&);
  void expire_tokens(const httplib::Request&, httplib::Response&);
  void set_client_version(const httplib::Request&, httplib::Response&);
  void set_messages(const httplib::Request&, httplib::Response&);
  void seed_stripe(const httplib::Request&, httplib::Response&);
  void list_stripe(const httplib::Request&, httplib::Response&);
  void clear_stripe(const httplib::Request&, httplib::Response&);
  void set_stripe_settings(const httplib::Request&, httplib::Response&);

  json user_json(const User& u);

  Context& ctx_;
  FaultInjector& faults_;
  StorageRoutes& storage_;
  AdminRoutes& admin_;
  StripeRoutes& stripe_;
};

}  // namespace devcloud
