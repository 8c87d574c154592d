#include "system_routes.h"

#include "workers/verification_worker.h"

namespace lr::routes::system_routes {

api::Router router() {
  return {"system_routes",
          "",
          {
              {"GET", "/verification/status", api::no_body(),
               [](api::Request&) -> api::Response { return verification_worker::status(); }},
          }};
}

}  // namespace lr::routes::system_routes
