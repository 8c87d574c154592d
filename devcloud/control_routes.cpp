/*
 * Serves the test control API. Each handler reads an optional JSON body, checks it and writes
 * straight into the shared Store, the Context settings, the FaultInjector or the Stripe seeding
 * component, then answers {"ok": true, ...} or an admin error. routes() binds each member handler
 * to a method and a path under "/__devcloud". Paths with a regex group hand the matched word to
 * the handler through req.matches[1]. User views are built through AdminRoutes, so quota and
 * stored bytes match what the admin API reports, and object views are built through StorageRoutes.
 */
#include "control_routes.h"

#include "crypto.h"
#include "url_codec.h"

namespace devcloud {

// Each handler is wrapped in a lambda that captures this and the member pointer, so the returned
// routes are usable only while this ControlRoutes object is alive.
std::vector<Route> ControlRoutes::routes() {
  auto h = [this](Handler m) {
    return [this, m](const httplib::Request& req, httplib::Response& res) { (this->*m)(req, res); };
  };
  const std::string c = "/__devcloud";
  return {
      {"GET", c + "/info", h(&ControlRoutes::info)},
      {"POST", c + "/reset", h(&ControlRoutes::reset)},
      {"POST", c + "/users",
       h(&ControlRoutes::add_user)},  // {email, name, password, plan_code, status, user_id}
      {"GET", c + "/users", h(&ControlRoutes::list_users)},
      {"POST", c + "/plans", h(&ControlRoutes::add_plan)},  // plan object with "code"
      {"POST", c + "/quota",
       h(&ControlRoutes::set_quota)},  // {email, storage_quota_b, stored_bytes, bytes_restored,
                                       // yyyymm}
      {"POST", c + "/objects",
       h(&ControlRoutes::add_object)},  // {name, content | content_base64, ...}
      {"GET", c + "/objects", h(&ControlRoutes::list_objects)},  // ?prefix
      {"POST", c + "/objects/sha1",
       h(&ControlRoutes::set_object_sha1)},  // {name | file_id, content_sha1}
      {"GET", c + "/(tickets|uploads|ingest-events|requests)",
       h(&ControlRoutes::journal)},                             // ?kind / ?path
      {"GET", c + "/catalogue", h(&ControlRoutes::catalogue)},  // ?user_id
      {"POST", c + "/faults", h(&ControlRoutes::add_fault)},    // fault rule
      {"GET", c + "/faults", h(&ControlRoutes::list_faults)},
      {"DELETE", c + "/faults", h(&ControlRoutes::clear_faults)},
      {"POST", c + "/s3-credentials",
       h(&ControlRoutes::set_s3_credentials)},                           // {key_id, secret, region}
      {"POST", c + "/tokens/expire", h(&ControlRoutes::expire_tokens)},  // {kind}
      {"POST", c + "/client-version",
       h(&ControlRoutes::set_client_version)},  // {latest, mandatory, notes, download_url}
      {"POST", c + "/messages", h(&ControlRoutes::set_messages)},  // {messages: [...]}
      {"POST", c + "/stripe/settings",
       h(&ControlRoutes::set_stripe_settings)},  // {secret_key, api_version}
      {"POST", c + "/stripe/(products|prices|subscriptions)",
       h(&ControlRoutes::seed_stripe)},  // one object, or {"objects": [...]}
      {"GET", c + "/stripe", h(&ControlRoutes::list_stripe)},
      {"DELETE", c + "/stripe", h(&ControlRoutes::clear_stripe)},
  };
}

// storage_quota_b is null when AdminRoutes::storage_quota reports no limit. devices is the count
// of the store's device records for this user.
json ControlRoutes::user_json(const User& u) {
  auto quota = admin_.storage_quota(u);
  return {{"user_id", u.id},
          {"email", u.email},
          {"name", u.name},
          {"plan_code", u.plan_code},
          {"status", u.sub_status},
          {"has_password", !u.password_hash.empty()},
          {"storage_quota_b", quota ? json(*quota) : json(nullptr)},
          {"stored_bytes", admin_.stored_bytes(u)},
          {"devices", ctx_.store.devices(u.id).size()}};
}

// The S3 endpoint and the admin URL are both the same base URL. The S3 fields come from one locked
// copy, so a concurrent set_s3 cannot mix old and new values. ingest_signature_required is true
// only when an ingest key is configured.
void ControlRoutes::info(const httplib::Request&, httplib::Response& res) {
  S3Credentials s3 = ctx_.s3();
  send_json(res, 200,
            {{"ok", true},
             {"base_url", ctx_.base_url()},
             {"admin_base_url", ctx_.base_url()},
             {"bucket_name", ctx_.bucket_name()},
             {"bucket_id", ctx_.bucket_id()},
             {"s3_endpoint", ctx_.base_url()},
             {"s3_region", s3.region},
             {"s3_key_id", s3.key_id},
             {"ingest_signature_required", !ctx_.ingest_key().empty()}});
}

// Stripe defaults are reseeded after the store is emptied. Fault rules are held by the
// FaultInjector, not the store, so they are cleared separately.
void ControlRoutes::reset(const httplib::Request&, httplib::Response& res) {
  ctx_.store.reset();
  stripe_.seed_defaults();
  faults_.clear();
  send_json(res, 200, {{"ok", true}});
}

void ControlRoutes::add_user(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  std::string email = body->contains("email") && (*body)["email"].is_string()
                          ? lower(trim((*body)["email"].get<std::string>()))
                          : "";
  if (email.empty()) return send_admin_error(res, 400, "email required");
  std::optional<int64_t> wanted_id;
  // An explicit user_id must be positive. It may reuse an id only when that id already belongs to
  // the same e-mail; otherwise the answer is 409.
  if (body->contains("user_id")) {
    wanted_id = json_int((*body)["user_id"]);
    if (!wanted_id || *wanted_id < 1)
      return send_admin_error(res, 400, "user_id must be a positive number");
    auto taken = ctx_.store.user_by_id(*wanted_id);
    if (taken && taken->email != email) return send_admin_error(res, 409, "user_id taken");
  }
  // plan_code defaults to basic-mth and must name a stored plan. An empty plan_code means no
  // subscription.
  std::string plan_code = body->value("plan_code", std::string("basic-mth"));
  if (!plan_code.empty() && !ctx_.store.plan_by_code(plan_code)) {
    return send_admin_error(res, 400, "unknown_plan", {{"plan_code", plan_code}});
  }
  // Status is "active" when there is a plan and empty when there is none, unless the body gives a
  // status.
  std::string status = body->value("status", std::string(plan_code.empty() ? "" : "active"));
  User u = ctx_.store.ensure_user(email, body->value("name", std::string()), wanted_id);
  // A password is hashed and stored only when it is a string; otherwise this handler sets no hash.
  if (body->contains("password") && (*body)["password"].is_string()) {
    ctx_.store.set_password_hash(u.id, hash_password((*body)["password"].get<std::string>()));
  }
  int64_t now = now_seconds();
  // The period runs 30 days (30*86400 s) from now, so now=1000 gives an end of 2593000. With no
  // plan, both times are 0.
  ctx_.store.set_subscription(u.id, plan_code, status, plan_code.empty() ? 0 : now,
                              plan_code.empty() ? 0 : now + 30 * 86400);
  // The user is read again so the reply shows the password flag and subscription just written.
  send_json(res, 200, {{"ok", true}, {"user", user_json(*ctx_.store.user_by_id(u.id))}});
}

void ControlRoutes::list_users(const httplib::Request&, httplib::Response& res) {
  json list = json::array();
  for (const auto& u : ctx_.store.users()) list.push_back(user_json(u));
  send_json(res, 200, {{"ok", true}, {"users", list}});
}

void ControlRoutes::add_plan(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object() || !body->contains("code") || !(*body)["code"].is_string() ||
      (*body)["code"].get<std::string>().empty()) {
    return send_admin_error(res, 400, "a plan object with a code is required");
  }
  ctx_.store.upsert_plan(*body);
  send_json(res, 200, {{"ok", true}, {"plan", *ctx_.store.plan_by_code((*body)["code"])}});
}

// Each field is optional and independent. A missing storage_quota_b keeps the current override,
// and an explicit null clears it.
void ControlRoutes::set_quota(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  auto user = ctx_.store.user_by_email(lower(trim(body->value("email", std::string()))));
  if (!user) return send_admin_error(res, 404, "user_not_found");
  std::optional<int64_t> quota = user->quota_override;
  if (body->contains("storage_quota_b")) {
    quota =
        (*body)["storage_quota_b"].is_null() ? std::nullopt : json_int((*body)["storage_quota_b"]);
  }
  std::optional<int64_t> offset;
  // Objects under "user_<id>/" are counted toward this user. For example, 300 bytes there and a
  // requested stored_bytes of 1000 give an offset of 700.
  if (body->contains("stored_bytes")) {
    auto s = json_int((*body)["stored_bytes"]);
    if (!s) return send_admin_error(res, 400, "stored_bytes must be a number");
    // Stored bytes are what the objects hold plus this offset; solve for the offset.
    offset = *s - ctx_.store.stored_bytes("user_" + std::to_string(user->id) + "/");
  }
  // Quota and offset are saved before bytes_restored is read, so a 400 for bytes_restored does not
  // undo them.
  ctx_.store.set_quota(user->id, quota, offset);
  if (body->contains("bytes_restored")) {
    auto b = json_int((*body)["bytes_restored"]);
    if (!b) return send_admin_error(res, 400, "bytes_restored must be a number");
    // yyyymm defaults to the current month.
    std::string yyyymm = body->value("yyyymm", current_yyyymm());
    int64_t have = ctx_.store.restored_bytes(user->id, yyyymm);
    // The store adds to a running total, so the difference is passed: a total of 200 and a target
    // of 50 adds -150.
    ctx_.store.add_restored_bytes(user->id, yyyymm, *b - have);
  }
  send_json(res, 200, {{"ok", true}, {"user", user_json(*ctx_.store.user_by_id(user->id))}});
}

// Stores an object directly. The name must pass the B2 name rules, and action must be upload, hide
// or start. content_base64 overrides content when both are given. content_type defaults to
// b2/x-auto, and unverified and info go to store_bytes as given.
void ControlRoutes::add_object(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  std::string name = body->value("name", std::string());
  if (auto problem = b2_name_problem(name))
    return send_admin_error(res, 400, "invalid_name", {{"message", *problem}});
  std::string action = body->value("action", std::string("upload"));
  if (action != "upload" && action != "hide" && action != "start") {
    return send_admin_error(res, 400, "action must be upload, hide or start");
  }
  std::string bytes = body->value("content", std::string());
  if (body->contains("content_base64")) {
    auto decoded = base64_decode(body->value("content_base64", std::string()));
    if (!decoded) return send_admin_error(res, 400, "content_base64 is not base64");
    bytes = *decoded;
  }
  FileVersion v = storage_.store_bytes(
      name, bytes, body->value("content_type", std::string("b2/x-auto")), action,
      body->value("unverified", false), body->value("info", json::object()));
  send_json(res, 200, {{"ok", true}, {"file", storage_.version_json(v)}});
}

void ControlRoutes::list_objects(const httplib::Request& req, httplib::Response& res) {
  json files = json::array();
  // The callback returns true to keep the walk going. serverSideEncryption is set from the
  // version's sse on top of version_json's fields.
  ctx_.store.for_each_version("", req.get_param_value("prefix"), [&](const FileVersion& v) {
    json j = storage_.version_json(v);
    j["serverSideEncryption"] = v.sse;
    files.push_back(j);
    return true;
  });
  send_json(res, 200, {{"ok", true}, {"files", files}});
}

// Accepts either 40 hex digits or "unverified:" followed by 40 hex digits. The text is lower-cased
// first, so upper-case hex passes, and the whole text, prefix included, is stored.
void ControlRoutes::set_object_sha1(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  const std::string sha1 = lower(body->value("content_sha1", std::string()));
  // substr(11) skips the 11-character "unverified:" prefix.
  const std::string hex = sha1.rfind("unverified:", 0) == 0 ? sha1.substr(11) : sha1;
  if (hex.size() != 40 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return send_admin_error(res, 400, "content_sha1 must be 40 hex digits, or unverified:<40 hex>");
  }
  std::optional<FileVersion> v;
  // A file_id picks one exact version; otherwise the newest version of name is used. Only upload
  // versions qualify, so a hide marker gives 404.
  if (body->contains("file_id")) {
    v = ctx_.store.version_by_id(body->value("file_id", std::string()));
  } else {
    v = ctx_.store.newest_version(body->value("name", std::string()));
  }
  if (!v || v->action != "upload") return send_admin_error(res, 404, "no_such_version");
  ctx_.store.set_content_sha1(v->file_id, sha1);
  send_json(res, 200,
            {{"ok", true}, {"file", storage_.version_json(*ctx_.store.version_by_id(v->file_id))}});
}

// The path word picks the journal kind and is also the reply key. For example, "ingest-events"
// reads the "ingest" entries and answers them under "ingest-events".
void ControlRoutes::journal(const httplib::Request& req, httplib::Response& res) {
  const std::string which = req.matches[1];
  const std::string kind = which == "tickets"         ? "ticket"
                           : which == "uploads"       ? "upload"
                           : which == "ingest-events" ? "ingest"
                                                      : "request";
  const std::string filter_kind = req.get_param_value("kind");
  const std::string filter_path = req.get_param_value("path");
  json out = json::array();
  for (auto& e : ctx_.store.journal_entries(kind)) {
    // ?kind must equal the entry's kind field exactly; an entry without one compares as empty and
    // is dropped by any non-empty filter. ?path is a glob pattern matched against the entry's
    // path.
    if (!filter_kind.empty() && e.value("kind", "") != filter_kind) continue;
    if (!filter_path.empty() && !glob_match(filter_path, e.value("path", ""))) continue;
    out.push_back(e);
  }
  send_json(res, 200, {{"ok", true}, {which, out}});
}

void ControlRoutes::catalogue(const httplib::Request& req, httplib::Response& res) {
  // The query text is wrapped in a json value so json_int can read it. When json_int yields
  // nothing, the answer is 400.
  auto uid = json_int(json(req.get_param_value("user_id")));
  if (!uid) return send_admin_error(res, 400, "user_id required");
  json items = json::array();
  // Asks the store for up to 10000000 items in one list.
  for (auto& i : ctx_.store.catalogue(*uid, 10000000)) items.push_back(i);
  send_json(res, 200, {{"ok", true}, {"items", items}});
}

void ControlRoutes::add_fault(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  FaultRule rule;
  if (!body) return send_admin_error(res, 400, "invalid_json");
  // The rule is added only when fault_from_json returns no problem text. The reply carries the id
  // the injector assigned.
  if (auto problem = fault_from_json(*body, rule)) return send_admin_error(res, 400, *problem);
  int64_t id = faults_.add(rule);
  send_json(res, 200, {{"ok", true}, {"id", id}});
}

void ControlRoutes::list_faults(const httplib::Request&, httplib::Response& res) {
  send_json(res, 200, {{"ok", true}, {"faults", faults_.list()}});
}

void ControlRoutes::clear_faults(const httplib::Request&, httplib::Response& res) {
  faults_.clear();
  send_json(res, 200, {{"ok", true}});
}

// Merges the given fields into the current credentials, so one field can change while the others
// are kept. The result is refused if any of the three would be empty. The reply does not include
// the secret.
void ControlRoutes::set_s3_credentials(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  S3Credentials c = ctx_.s3();
  if (body->contains("key_id")) c.key_id = body->value("key_id", c.key_id);
  if (body->contains("secret")) c.secret = body->value("secret", c.secret);
  if (body->contains("region")) c.region = body->value("region", c.region);
  if (c.key_id.empty() || c.secret.empty() || c.region.empty()) {
    return send_admin_error(res, 400, "key_id, secret and region must not be empty");
  }
  ctx_.set_s3(c);
  send_json(res, 200, {{"ok", true}, {"key_id", c.key_id}, {"region", c.region}});
}

void ControlRoutes::expire_tokens(const httplib::Request& req, httplib::Response& res) {
  // An empty body counts as {}, so kind defaults to "all".
  auto body = parse_json(req.body.empty() ? "{}" : req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  std::string kind = body->value("kind", std::string("all"));
  std::optional<TokenKind> k;
  if (kind == "upload")
    k = TokenKind::kUpload;
  else if (kind == "download")
    k = TokenKind::kDownload;
  else if (kind == "list")
    k = TokenKind::kList;
  else if (kind != "all")
    return send_admin_error(res, 400, "kind must be upload, download, list or all");
  // For "all", k stays empty, and that empty optional is what the store receives. The reply
  // carries whatever expire_tokens returns.
  send_json(res, 200, {{"ok", true}, {"expired", ctx_.store.expire_tokens(k)}});
}

void ControlRoutes::set_client_version(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  // The whole body object becomes the client_version setting; its fields are not checked.
  ctx_.store.set_setting("client_version", *body);
  send_json(res, 200, {{"ok", true}});
}

void ControlRoutes::set_messages(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object() || !body->contains("messages") ||
      !(*body)["messages"].is_array()) {
    return send_admin_error(res, 400, "{\"messages\": [...]} required");
  }
  // Only the messages array is stored, and it replaces the previous setting.
  ctx_.store.set_setting("messages", (*body)["messages"]);
  send_json(res, 200, {{"ok", true}});
}

// The path word picks the object kind, for example "prices" gives "price".
void ControlRoutes::seed_stripe(const httplib::Request& req, httplib::Response& res) {
  const std::string which = req.matches[1];
  const std::string kind = which == "products" ? "product"
                           : which == "prices" ? "price"
                                               : "subscription";
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  // A body with an "objects" key is treated as a batch, even if it has other fields; any other
  // body is seeded as one object.
  const json given = body->contains("objects") ? (*body)["objects"] : json::array({*body});
  if (!given.is_array()) return send_admin_error(res, 400, "objects must be a list");
  json stored = json::array();
  for (const auto& o : given) {
    auto seeded = stripe_.seed(kind, o);
    // The first invalid object stops the loop with 400. Objects seeded before it stay in place and
    // are listed under "stored".
    if (!seeded.object) {
      return send_admin_error(res, 400, "invalid_" + kind,
                              {{"message", seeded.problem}, {"stored", stored}});
    }
    stored.push_back(*seeded.object);
  }
  send_json(res, 200, {{"ok", true}, {which, stored}});
}

void ControlRoutes::list_stripe(const httplib::Request&, httplib::Response& res) {
  json out = {{"ok", true}};
  // Reply keys are the kind plus "s" (products, prices, subscriptions), alongside the current
  // api_version.
  for (const char* kind : {"product", "price", "subscription"}) {
    json list = json::array();
    for (auto& o : ctx_.store.stripe_objects(kind)) list.push_back(o);
    out[std::string(kind) + "s"] = list;
  }
  StripeSettings s = ctx_.stripe();
  out["api_version"] = s.api_version;
  send_json(res, 200, out);
}

void ControlRoutes::clear_stripe(const httplib::Request&, httplib::Response& res) {
  // Clears only the seeded Stripe objects in the store. The settings held by Context are not
  // changed.
  ctx_.store.clear_stripe();
  send_json(res, 200, {{"ok", true}});
}

void ControlRoutes::set_stripe_settings(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) return send_admin_error(res, 400, "invalid_json");
  StripeSettings s = ctx_.stripe();
  // Both keys are checked before either is applied, so a bad api_version also leaves secret_key
  // unchanged. Keys that are absent keep their current values.
  for (const char* k : {"secret_key", "api_version"}) {
    if (body->contains(k) && (!(*body)[k].is_string() || (*body)[k] == "")) {
      return send_admin_error(res, 400, std::string(k) + " must be a non-empty text");
    }
  }
  s.secret_key = body->value("secret_key", s.secret_key);
  s.api_version = body->value("api_version", s.api_version);
  ctx_.set_stripe(s);
  send_json(res, 200, {{"ok", true}, {"api_version", s.api_version}});
}

}  // namespace devcloud
