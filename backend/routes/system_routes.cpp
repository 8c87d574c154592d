/*
 * Answers three routes: the verification worker's status, merging a posted JSON object into the
 * stored identity, and listing the account's cloud files from the admin server's catalogue.
 */
#include "system_routes.h"

#include "admin_client.h"
#include "identity.h"
#include "workers/verification_worker.h"

using nlohmann::json;

namespace lr::routes::system_routes {
namespace {

api::Response identity_set(api::Request& r) {
  identity::merge(r.body);
  // Answers with the identity file's path after merging the posted object into it.
  return json{{"ok", true}, {"path", identity::identity_path()}};
}

// The account's stored files as the admin server's catalogue lists them.
api::Response cloud_list(api::Request&) {
  json id = identity::load();
  json uid = id.contains("user_id") ? id["user_id"] : json();
  // A string user_id is used as is, null becomes empty, and any other type becomes its JSON text,
  // so 42 becomes "42".
  std::string user_id = uid.is_string() ? uid.get<std::string>() : uid.is_null() ? "" : uid.dump();
  if (user_id.empty()) throw api::HttpError(400, "identity missing");
  admin::Reply reply = admin::files_list(user_id);
  // A transport failure, a non-success status and a body that is not JSON each become a 502 with
  // its own message.
  if (reply.transport_error) throw api::HttpError(502, "admin error: " + reply.failure());
  if (!reply.ok()) throw api::HttpError(502, "admin error: HTTP " + std::to_string(reply.status));
  json body = reply.parsed();
  if (body.is_discarded()) throw api::HttpError(502, "admin error: the answer is not JSON");
  // Accepts a bare array, or an object carrying items or rows, with items checked first. Any other
  // shape gives an empty list.
  json list = body.is_array()                               ? body
              : body.is_object() && body.contains("items") ? body["items"]
              : body.is_object() && body.contains("rows")  ? body["rows"]
                                                           : json::array();
  json items = json::array();
  if (!list.is_array()) return json{{"ok", true}, {"items", items}};
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    json size = e.value("size_bytes", json());
    items.push_back({{"rel_path", e.value("rel_path", json())},
                     {"size_bytes", size.is_null() ? json(0) : size},
                     {"checksum", e.value("checksum", json())},
                     {"b2_key", e.value("b2_key", json())}});
  }
  return json{{"ok", true}, {"items", items}};
}

}  // namespace

api::Router router() {
  return {"system_routes",
          "",
          {
              {"GET", "/verification/status", api::no_body(),
               [](api::Request&) -> api::Response { return verification_worker::status(); }},
              {"POST", "/v2/identity/set", api::any_json_object(), identity_set},
              {"GET", "/cloud/list", api::no_body(), cloud_list},
          }};
}

}  // namespace lr::routes::system_routes
