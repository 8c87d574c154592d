/*
 * Serves the account, subscription, device, ticket and client-info endpoints under /api/lumarest,
 * plus a raw ingest endpoint and two HTML pages, all backed by ctx_.store. routes() binds each
 * method and path to a member handler through a lambda that captures this, so the AdminRoutes
 * object must outlive the returned routes. Handlers share object_body and user_for_email, which
 * send the error response themselves and return empty, so a caller only has to return. Tickets are
 * random tokens stored with a kind, a scope (an upload URL id or a user prefix), a user and an
 * expiry, and each ticket and ingest is journaled. Checkout is simulated: register_user records a
 * session, and opening its /checkout page makes the subscription active.
 */
#include "admin_routes.h"

#include "crypto.h"
#include "url_codec.h"

namespace devcloud {
namespace {

constexpr int64_t kUploadTicketSeconds = 86400;  // B2 upload URLs live a day
constexpr int64_t kListTicketSeconds = 86400;
// Default lifetime of a restore ticket in seconds, used when ttl_seconds is absent or null.
constexpr int64_t kDefaultRestoreTtl = 900;
constexpr int64_t kMaxRestoreTtl = 604800;  // b2_get_download_authorization's limit
// Used when files_list gets no limit; a limit that is given is capped separately at 100000.
constexpr int64_t kDefaultFilesListLimit = 5000;

// Accepts either letter case; upload_tickets lowercases the sha1 only after this check.
bool is_hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The trailing slash matters for the prefix check in restore_tickets: "user_3/" is not a prefix of
// "user_38/a.jpg", so one account's prefix never matches another's keys.
std::string user_prefix(int64_t id) { return "user_" + std::to_string(id) + "/"; }

// "38", "user_38" or 38 -> 38.
std::optional<int64_t> numeric_user_id(const json& v) {
  // A string is trimmed, a leading lowercase "user_" is dropped and the rest trimmed again, then
  // the text is handed to json_int as a JSON string; a non-string value goes to json_int directly.
  if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.rfind("user_", 0) == 0) s = trim(s.substr(5));
    return json_int(json(s));
  }
  return json_int(v);
}

// Returns "" both when the key is missing and when its value is not a string, so callers cannot
// tell an absent field from an empty one.
std::string text_field(const json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return "";
  return body[key].get<std::string>();
}

// Dotted version compare: -1, 0 or 1.
int compare_versions(const std::string& a, const std::string& b) {
  // Both strings are walked together, one dot-separated component at a time; a string that has run
  // out reads as 0, so "1.2" equals "1.2.0", and "1.10" against "1.9" compares 10 with 9 and
  // returns 1.
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Components past a billion compare as equal: a client's version text may be any length.
    static constexpr long kCap = 1000000000;
    // Reads from k up to the next '.' or the end; a non-digit still shifts the value by a decimal
    // place but adds 0, so "2a" reads as 20.
    auto component = [](const std::string& s, size_t& k) {
      long v = 0;
      for (; k < s.size() && s[k] != '.'; ++k)
        v = std::min(kCap, v * 10 + (std::isdigit(static_cast<unsigned char>(s[k])) ? s[k] - '0' : 0));
      return v;
    };
    long x = component(a, i), y = component(b, j);
    if (x != y) return x < y ? -1 : 1;
    // Steps over the '.' that ended each component; going past the end is harmless because the
    // loop tests with <.
    ++i;
    ++j;
  }
  return 0;
}

// Yields JSON null when there is no plan or no such key, so response fields built from it are null
// rather than absent.
json plan_field(const std::optional<json>& plan, const char* key) {
  if (!plan || !plan->contains(key)) return nullptr;
  return (*plan)[key];
}

// Both callers pass fixed text; the title is used for both the page title and the heading.
void send_html(httplib::Response& res, int status, const std::string& title,
               const std::string& text) {
  res.status = status;
  res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
                      "</title></head><body><h1>" + title + "</h1><p>" + text +
                      "</p></body></html>",
                  "text/html; charset=utf-8");
}

}  // namespace

std::vector<Route> AdminRoutes::routes() {
  // Turns a member-function pointer into a request handler bound to this object.
  auto h = [this](Handler m) {
    return [this, m](const httplib::Request& req, httplib::Response& res) { (this->*m)(req, res); };
  };
  // The last three routes are regular expressions; their first capture group is read back through
  // req.matches[1] by ingest and checkout_page.
  const std::string p = "/api/lumarest";
  return {
      {"POST", p + "/public/upload/tickets", h(&AdminRoutes::upload_tickets)},  // {email, files}
      {"POST", p + "/public/restore/tickets",
       h(&AdminRoutes::restore_tickets)},  // {user_id, items, ttl_seconds}
      {"GET", p + "/public/files/list", h(&AdminRoutes::files_list)},  // ?user_id&limit
      {"POST", p + "/public/files/ingest",
       h(&AdminRoutes::files_ingest)},  // {user_id, items}, X-LR-Signature
      {"GET", p + "/public/subscription/detail", h(&AdminRoutes::subscription_detail)},  // ?email
      {"GET", p + "/public/subscription/status",
       h(&AdminRoutes::subscription_status)},  // ?email&session_id&price_id
      {"GET", p + "/public/usage/month", h(&AdminRoutes::usage_month)},            // ?email&yyyymm
      {"GET", p + "/api/verification/list-ticket", h(&AdminRoutes::list_ticket)},  // ?email
      {"POST", p + "/public/register",
       h(&AdminRoutes::register_user)},  // {email, name, price_id, ...}
      {"GET", p + "/public/plan/by-price", h(&AdminRoutes::plan_by_price)},    // ?price_id
      {"GET", p + "/public/billing/portal", h(&AdminRoutes::billing_portal)},  // ?email&return_url
      {"GET", p + "/public/plans", h(&AdminRoutes::plans)},
      {"POST", p + "/public/devices/register",
       h(&AdminRoutes::devices_register)},                            // {email, device_id, user_id}
      {"GET", p + "/public/devices", h(&AdminRoutes::devices_list)},  // ?email
      {"POST", p + "/public/devices/revoke",
       h(&AdminRoutes::devices_revoke)},                            // {email, device_id}
      {"POST", p + "/public/users/login", h(&AdminRoutes::login)},  // {email, password}
      {"POST", p + "/public/users/set_password",
       h(&AdminRoutes::set_password)},                                 // {email, password}
      {"GET", p + "/public/users/profile", h(&AdminRoutes::profile)},  // ?email
      {"GET", p + "/public/client/version",
       h(&AdminRoutes::client_version)},                           // ?platform&channel&current
      {"GET", p + "/public/messages", h(&AdminRoutes::messages)},  // ?platform&channel&version
      {"POST", R"(/admin/api/ingest/([a-z_]+))", h(&AdminRoutes::ingest)},  // raw JSON
      {"GET", R"(/checkout/([A-Za-z0-9_]+))", h(&AdminRoutes::checkout_page)},
      {"GET", R"(/billing/portal/([A-Za-z0-9_]+))", h(&AdminRoutes::portal_page)},
  };
}

// Anything that is not a JSON object, arrays included, gets 400 invalid_json here.
std::optional<json> AdminRoutes::object_body(const httplib::Request& req, httplib::Response& res) {
  auto body = parse_json(req.body);
  if (!body || !body->is_object()) {
    send_admin_error(res, 400, "invalid_json");
    return std::nullopt;
  }
  return body;
}

std::optional<User> AdminRoutes::user_for_email(const std::string& email, httplib::Response& res) {
  // Email is trimmed and lowercased before lookup, matching how register_user stores it; empty
  // gives 400 and an unknown address 404.
  std::string e = lower(trim(email));
  if (e.empty()) {
    send_admin_error(res, 400, "email required");
    return std::nullopt;
  }
  auto u = ctx_.store.user_by_email(e);
  if (!u) send_admin_error(res, 404, "user_not_found");
  return u;
}

std::string AdminRoutes::new_token(TokenKind kind, const std::string& scope, int64_t user_id,
                                   int64_t expires_at) {
  // The token is recorded in the store with its kind, scope, user and expiry before it is
  // returned.
  std::string token = "4_" + random_hex(24);
  ctx_.store.add_token(token, TokenInfo{kind, scope, user_id, expires_at});
  return token;
}

std::optional<int64_t> AdminRoutes::storage_quota(const User& u) {
  // An override wins even when the plan code is unknown; with neither, the result is empty, which
  // upload_tickets treats as no quota limit.
  if (u.quota_override) return u.quota_override;
  auto plan = ctx_.store.plan_by_code(u.plan_code);
  if (!plan) return std::nullopt;
  return json_int(plan_field(plan, "storage_quota_b"));
}

int64_t AdminRoutes::stored_bytes(const User& u) {
  // Bytes currently stored under the user's prefix, shifted by the user's stored_offset.
  return ctx_.store.stored_bytes(user_prefix(u.id)) + u.stored_offset;
}

json AdminRoutes::subscription_json(const User& u) {
  // An account without a plan code has no subscription object: the field becomes JSON null.
  if (u.plan_code.empty()) return nullptr;
  auto plan = ctx_.store.plan_by_code(u.plan_code);
  auto quota = storage_quota(u);
  // When the plan is not found, plan_name falls back to the plan code and the other plan fields
  // become null; zero period timestamps become null too.
  return {{"id", u.sub_id},
          {"status", u.sub_status},
          {"plan_code", u.plan_code},
          {"plan_name", plan ? plan_field(plan, "name") : json(u.plan_code)},
          {"price_cents", plan_field(plan, "price_cents")},
          {"currency", plan_field(plan, "currency")},
          {"storage_quota_b", quota ? json(*quota) : json(nullptr)},
          {"monthly_restore_b", plan_field(plan, "monthly_restore_b")},
          {"max_devices", plan_field(plan, "max_devices")},
          {"stripe_price_id", plan_field(plan, "stripe_price_id")},
          {"price_id", plan_field(plan, "stripe_price_id")},
          {"current_period_start", u.period_start ? json(iso_utc(u.period_start)) : json(nullptr)},
          {"current_period_end", u.period_end ? json(iso_utc(u.period_end)) : json(nullptr)}};
}

// Checks run in order: JSON body, known user, files list, active subscription (403), then every
// entry; one bad entry rejects the whole batch before any ticket is issued.
void AdminRoutes::upload_tickets(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto user = user_for_email(text_field(*body, "email"), res);
  if (!user) return;
  if (!body->contains("files") || !(*body)["files"].is_array()) {
    return send_admin_error(res, 400, "files must be a list");
  }
  if (user->sub_status != "active") {
    return send_admin_error(res, 403, "no_active_subscription", {{"status", user->sub_status}});
  }
  struct Wanted {
    std::string relpath, key, sha1;
    int64_t size;
  };
  std::vector<Wanted> wanted;
  int64_t batch_bytes = 0;
  for (const auto& f : (*body)["files"]) {
    if (!f.is_object()) return send_admin_error(res, 400, "file entries must be objects");
    std::string relpath = text_field(f, "relpath");
    // size must be an integer of at least 0; sha1 is optional but must be 40 hex digits when
    // present.
    auto size = f.contains("size") ? json_int(f["size"]) : std::nullopt;
    if (relpath.empty() || !size || *size < 0) {
      return send_admin_error(res, 400, "invalid_file", {{"file", f}});
    }
    std::string sha1 = text_field(f, "sha1");
    if (!sha1.empty() && !is_hex40(sha1)) {
      return send_admin_error(res, 400, "invalid_sha1", {{"relpath", relpath}});
    }
    std::string key = user_prefix(user->id) + relpath;
    // The check runs on the full key, prefix included, since that is the object name the upload
    // uses.
    if (auto problem = b2_name_problem(key)) {
      return send_admin_error(res, 400, "invalid_relpath",
                              {{"relpath", relpath}, {"message", *problem}});
    }
    // The lowercased sha1 is kept; an empty one stays empty and later becomes "do_not_verify".
    wanted.push_back({relpath, key, lower(sha1), *size});
    batch_bytes += *size;
  }
  // The whole batch must fit: the backend is expected to cut its batch at the quota.
  auto quota = storage_quota(*user);
  int64_t used = stored_bytes(*user);
  // Example: quota 1000, stored 900, batch 150 gives 1050 > 1000, so 403 and no tickets; a batch
  // that exactly reaches the quota is allowed.
  if (quota && used + batch_bytes > *quota) {
    return send_admin_error(
        res, 403, "quota_exceeded",
        {{"storage_quota_b", *quota}, {"stored_bytes", used}, {"requested_bytes", batch_bytes}});
  }
  json tickets = json::array();
  // Every ticket in one answer shares the same expiry.
  const int64_t expires_at = now_seconds() + kUploadTicketSeconds;
  for (const auto& w : wanted) {
    // Each file gets its own url_id, used both as the last segment of its upload URL and as the
    // token's scope, so each token is tied to one upload URL.
    std::string url_id = random_hex(12);
    std::string upload_url =
        ctx_.base_url() + "/b2api/v2/b2_upload_file/" + ctx_.bucket_id() + "/" + url_id;
    std::string token = new_token(TokenKind::kUpload, url_id, user->id, expires_at);
    // The last-modified info header carries the time the ticket was issued, not the file's own
    // time.
    json headers = {{"X-Bz-File-Name", b2_encode_name(w.key)},
                    {"Content-Type", "b2/x-auto"},
                    {"X-Bz-Content-Sha1", w.sha1.empty() ? "do_not_verify" : w.sha1},
                    {"X-Bz-Info-src_last_modified_millis", std::to_string(now_millis())}};
    tickets.push_back({{"key", w.key},
                       {"upload_url", upload_url},
                       {"auth_token", token},
                       {"required_headers", headers},
                       {"expires_at", expires_at}});
    ctx_.store.journal("ticket", {{"kind", "upload"},
                                  {"user_id", user->id},
                                  {"relpath", w.relpath},
                                  {"key", w.key},
                                  {"size", w.size},
                                  {"sha1", w.sha1},
                                  {"upload_url", upload_url},
                                  {"expires_at", expires_at}});
  }
  send_json(res, 200, {{"ok", true}, {"tickets", tickets}});
}

void AdminRoutes::restore_tickets(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  // user_id may be a number, "38" or "user_38"; items must be a non-empty array.
  auto uid = body->contains("user_id") ? numeric_user_id((*body)["user_id"]) : std::nullopt;
  if (!uid) return send_admin_error(res, 400, "user_id required");
  auto user = ctx_.store.user_by_id(*uid);
  if (!user) return send_admin_error(res, 404, "user_not_found");
  if (!body->contains("items") || !(*body)["items"].is_array() || (*body)["items"].empty()) {
    return send_admin_error(res, 400, "items must be a non-empty list");
  }
  // Absent or null ttl_seconds means 900; a non-integer or a value below 1 is rejected; larger
  // values are clipped, so 1000000 becomes 604800.
  int64_t ttl = kDefaultRestoreTtl;
  if (body->contains("ttl_seconds") && !(*body)["ttl_seconds"].is_null()) {
    auto t = json_int((*body)["ttl_seconds"]);
    if (!t || *t < 1) return send_admin_error(res, 400, "invalid ttl_seconds");
    ttl = std::min(*t, kMaxRestoreTtl);
  }
  const std::string prefix = user_prefix(user->id);
  std::vector<std::string> keys;
  for (const auto& item : (*body)["items"]) {
    // b2_key is preferred over key; a non-object item yields an empty key and is rejected. Leading
    // slashes are stripped, so "/user_38/a.jpg" becomes "user_38/a.jpg" before the prefix check.
    std::string key = item.is_object() ? text_field(item, "b2_key") : "";
    if (key.empty() && item.is_object()) key = text_field(item, "key");
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    if (key.empty()) return send_admin_error(res, 400, "item without b2_key");
    // A download authorisation is only ever handed out inside the account's own prefix.
    if (key.rfind(prefix, 0) != 0) {
      return send_admin_error(res, 403, "key_outside_user_prefix", {{"key", key}});
    }
    keys.push_back(key);
  }
  const int64_t expires_at = now_seconds() + ttl;
  // One download token covers all keys in the answer; its scope is the whole user prefix, not the
  // single keys.
  const std::string token = new_token(TokenKind::kDownload, prefix, user->id, expires_at);
  json tickets = json::array();
  for (const auto& key : keys) {
    tickets.push_back({{"b2_key", key},
                       {"key", key},
                       {"download_url", ctx_.base_url() + "/file/" + ctx_.bucket_name() + "/" +
                                            b2_encode_name(key)},
                       {"required_headers", {{"Authorization", token}}},
                       {"expires_at", expires_at}});
    ctx_.store.journal("ticket", {{"kind", "restore"},
                                  {"user_id", user->id},
                                  {"key", key},
                                  {"ttl_seconds", ttl},
                                  {"expires_at", expires_at}});
  }
  send_json(res, 200, {{"ok", true}, {"tickets", tickets}});
}

void AdminRoutes::files_list(const httplib::Request& req, httplib::Response& res) {
  auto uid = numeric_user_id(json(req.get_param_value("user_id")));
  if (!uid) return send_admin_error(res, 400, "user_id required");
  if (!ctx_.store.user_by_id(*uid)) return send_admin_error(res, 404, "user_not_found");
  int64_t limit = kDefaultFilesListLimit;
  if (req.has_param("limit")) {
    auto l = json_int(json(req.get_param_value("limit")));
    if (!l || *l < 1) return send_admin_error(res, 400, "invalid limit");
    // Limits above 100000 are clipped; offset must be an integer of at least 0 and defaults to 0.
    limit = std::min<int64_t>(*l, 100000);
  }
  int64_t offset = 0;
  if (req.has_param("offset")) {
    auto o = json_int(json(req.get_param_value("offset")));
    if (!o || *o < 0) return send_admin_error(res, 400, "invalid offset");
    offset = *o;
  }
  json items = json::array();
  for (auto& item : ctx_.store.catalogue(*uid, limit, offset)) items.push_back(item);
  send_json(res, 200, {{"ok", true}, {"items", items}, {"offset", offset}, {"limit", limit}});
}

void AdminRoutes::files_ingest(const httplib::Request& req, httplib::Response& res) {
  // The signature is only required when an ingest key is configured; it is the HMAC-SHA256 hex of
  // the raw body, compared in constant time, and a rejected body is still journaled.
  if (!ctx_.ingest_key().empty()) {
    const std::string expected = hmac_sha256_hex(ctx_.ingest_key(), req.body);
    const std::string given = req.get_header_value("X-LR-Signature");
    if (given.empty() || !constant_time_equal(expected, given)) {
      ctx_.store.journal("ingest", {{"kind", "files"}, {"accepted", false}, {"body", req.body}});
      return send_admin_error(res, 401, given.empty() ? "missing_signature" : "bad_signature");
    }
  }
  auto body = object_body(req, res);
  if (!body) return;
  auto uid = body->contains("user_id") ? numeric_user_id((*body)["user_id"]) : std::nullopt;
  if (!uid) return send_admin_error(res, 400, "user_id required");
  if (!ctx_.store.user_by_id(*uid)) return send_admin_error(res, 404, "user_not_found");
  if (!body->contains("items") || !(*body)["items"].is_array()) {
    return send_admin_error(res, 400, "items must be a list");
  }
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& item : (*body)["items"]) {
    // Non-object items and items with neither a b2_key nor a rel_path are skipped without error,
    // so accepted counts only the rows actually upserted.
    if (!item.is_object()) continue;
    std::string key = trim(text_field(item, "b2_key"));
    if (key.empty()) key = trim(text_field(item, "rel_path"));
    if (key.empty()) continue;
    rows.emplace_back(std::move(key), item);
  }
  ctx_.store.upsert_catalogue_items(*uid, rows);
  const auto accepted = rows.size();
  ctx_.store.journal("ingest", {{"kind", "files"},
                                {"accepted", true},
                                {"user_id", *uid},
                                {"items", accepted},
                                {"body", req.body}});
  send_json(res, 200, {{"ok", true}, {"accepted", accepted}});
}

void AdminRoutes::subscription_detail(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  send_json(res, 200, {{"ok", true}, {"subscription", subscription_json(*user)}});
}

void AdminRoutes::subscription_status(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  auto plan = ctx_.store.plan_by_code(user->plan_code);
  json price = plan_field(plan, "stripe_price_id");
  // Active only when the status is "active" and, if a price_id is asked about, the plan's price id
  // equals it; a missing plan gives null, which never equals a given price_id.
  bool active = user->sub_status == "active";
  std::string wanted_price = req.get_param_value("price_id");
  if (active && !wanted_price.empty() && price != json(wanted_price)) active = false;
  send_json(res, 200,
            {{"ok", true},
             {"email", user->email},
             {"user_id", user->id},
             {"active", active},
             {"status", user->sub_status.empty() ? "none" : user->sub_status},
             {"plan_code", user->plan_code},
             {"price_id", price}});
}

void AdminRoutes::usage_month(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  // An absent or empty yyyymm means the current month.
  std::string yyyymm = req.has_param("yyyymm") && !req.get_param_value("yyyymm").empty()
                           ? req.get_param_value("yyyymm")
                           : current_yyyymm();
  auto ym = json_int(json(yyyymm));
  // Needs exactly six characters that parse as an integer with month 01 to 12; the year part is
  // not range-checked.
  if (yyyymm.size() != 6 || !ym || *ym % 100 < 1 || *ym % 100 > 12) {
    return send_admin_error(res, 400, "invalid yyyymm");
  }
  // Example: "202412" gives year 2024, month 12; the end struct's month 12 is normalised by timegm
  // to 2025-01-01, and minus one second gives a window ending 2024-12-31T23:59:59 UTC.
  int year = static_cast<int>(*ym / 100), month = static_cast<int>(*ym % 100);
  std::tm start{};
  start.tm_year = year - 1900;
  start.tm_mon = month - 1;
  start.tm_mday = 1;
  std::tm end = start;
  end.tm_mon += 1;
  // Both stored_bytes and bytes_stored_end report the current total, whatever month is asked for.
  int64_t stored = stored_bytes(*user);
  send_json(res, 200,
            {{"ok", true},
             {"email", user->email},
             {"yyyymm", yyyymm},
             {"stored_bytes", stored},
             {"bytes_stored_end", stored},
             {"bytes_restored", ctx_.store.restored_bytes(user->id, yyyymm)},
             {"window_start", iso_utc(timegm(&start))},
             {"window_end", iso_utc(timegm(&end) - 1)}});
}

void AdminRoutes::list_ticket(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  const std::string prefix = user_prefix(user->id);
  // The list ticket lasts a day and is scoped to the user's whole prefix.
  const int64_t expires_at = now_seconds() + kListTicketSeconds;
  std::string token = new_token(TokenKind::kList, prefix, user->id, expires_at);
  ctx_.store.journal("ticket", {{"kind", "list"}, {"user_id", user->id}, {"prefix", prefix}});
  send_json(res, 200,
            {{"apiUrl", ctx_.base_url()},
             {"authorizationToken", token},
             {"bucketId", ctx_.bucket_id()},
             {"prefix", prefix},
             {"expires_at", expires_at}});
}

void AdminRoutes::ingest(const httplib::Request& req, httplib::Response& res) {
  // The route already limits the kind to [a-z_]+; only four kinds are accepted, others get 404.
  const std::string kind = req.matches[1];
  if (kind != "upload" && kind != "usage" && kind != "restore" && kind != "feedback") {
    return send_admin_error(res, 404, "unknown_kind", {{"kind", kind}});
  }
  // Any JSON is accepted here, an array of events or a single event; each applies a callback to
  // every element or to the body itself.
  auto body = parse_json(req.body);
  if (!body) return send_admin_error(res, 400, "invalid_json");
  // Restored bytes count against the month's allowance, from either event form.
  auto count_restore = [&](const json& e) {
    if (!e.is_object()) return;
    std::optional<User> user;
    // The user is found by user_id first and by email second; an event matching neither is
    // ignored.
    if (e.contains("user_id")) {
      if (auto id = numeric_user_id(e["user_id"])) user = ctx_.store.user_by_id(*id);
    }
    if (!user && e.contains("email") && e["email"].is_string()) {
      user = ctx_.store.user_by_email(lower(trim(e["email"].get<std::string>())));
    }
    if (!user) return;
    std::optional<int64_t> bytes;
    // bytes_restored is preferred over bytes; only a positive count is added.
    for (const char* k : {"bytes_restored", "bytes"}) {
      if (!bytes && e.contains(k)) bytes = json_int(e[k]);
    }
    std::string yyyymm = text_field(e, "yyyymm");
    // Any yyyymm that is not six characters is replaced by the current month; no further check is
    // made.
    if (yyyymm.size() != 6) yyyymm = current_yyyymm();
    if (bytes && *bytes > 0) ctx_.store.add_restored_bytes(user->id, yyyymm, *bytes);
  };
  auto each = [&](const std::function<void(const json&)>& fn) {
    if (body->is_array()) {
      for (const auto& e : *body) fn(e);
    } else {
      fn(*body);
    }
  };
  // Every restore event counts, but a usage event counts only when its "event" is "restore";
  // upload and feedback bodies are only journaled.
  if (kind == "restore") each(count_restore);
  if (kind == "usage") {
    each([&](const json& e) {
      if (e.is_object() && text_field(e, "event") == "restore") count_restore(e);
    });
  }
  ctx_.store.journal("ingest", {{"kind", kind}, {"accepted", true}, {"body", *body}});
  send_json(res, 200, {{"ok", true}});
}

void AdminRoutes::register_user(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  std::string email = lower(trim(text_field(*body, "email")));
  if (email.empty()) return send_admin_error(res, 400, "email required");
  std::string price_id = text_field(*body, "price_id");
  std::optional<json> plan;
  // An unknown price_id is rejected before any user is created or changed.
  if (!price_id.empty()) {
    plan = ctx_.store.plan_by_price(price_id);
    if (!plan) return send_admin_error(res, 400, "unknown_price_id", {{"price_id", price_id}});
  }
  User user = ctx_.store.ensure_user(email, trim(text_field(*body, "name")));
  std::string password = text_field(*body, "password");
  // A password is only set when one is given, so registering again without one keeps the old
  // password.
  if (!password.empty()) ctx_.store.set_password_hash(user.id, hash_password(password));
  json answer = {{"ok", true}, {"user_id", user.id}, {"email", user.email}, {"name", user.name}};
  if (plan) {
    // The session maps to the user and plan; checkout_page turns it into an active subscription
    // when the checkout_url is opened.
    std::string session = "cs_test_" + random_hex(12);
    std::string code = (*plan)["code"].get<std::string>();
    ctx_.store.add_checkout(session, user.id, code);
    // An already active subscription is not downgraded to "incomplete" by registering again.
    if (user.sub_status != "active") {
      ctx_.store.set_subscription(user.id, code, "incomplete", 0, 0);
    }
    answer["checkout_url"] = ctx_.base_url() + "/checkout/" + session;
    answer["session_id"] = session;
  }
  send_json(res, 200, answer);
}

void AdminRoutes::checkout_page(const httplib::Request& req, httplib::Response& res) {
  auto session = ctx_.store.checkout(req.matches[1]);
  if (!session) return send_html(res, 404, "Checkout not found", "This checkout link is unknown.");
  auto plan = ctx_.store.plan_by_code(session->second);
  // session->first is the user id and session->second the plan code; a yearly plan gets 365 days,
  // anything else 30.
  bool yearly = plan && plan->value("interval", "") == "year";
  int64_t now = now_seconds();
  // Each visit activates again and restarts the period from now, so a session link can be reused.
  ctx_.store.set_subscription(session->first, session->second, "active", now,
                              now + (yearly ? 365 : 30) * 86400);
  send_html(res, 200, "Payment complete",
            "Your subscription is active. You can return to Lumarest.");
}

void AdminRoutes::plan_by_price(const httplib::Request& req, httplib::Response& res) {
  auto plan = ctx_.store.plan_by_price(req.get_param_value("price_id"));
  if (!plan) return send_admin_error(res, 404, "plan_not_found");
  send_json(res, 200, {{"ok", true}, {"plan", *plan}});
}

void AdminRoutes::billing_portal(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  if (user->plan_code.empty()) return send_admin_error(res, 404, "no_subscription");
  // The portal id is random and not stored; portal_page ignores it.
  send_json(res, 200,
            {{"ok", true}, {"url", ctx_.base_url() + "/billing/portal/bps_" + random_hex(8)}});
}

void AdminRoutes::portal_page(const httplib::Request&, httplib::Response& res) {
  send_html(res, 200, "Billing portal", "This stands in for the payment provider's portal.");
}

void AdminRoutes::plans(const httplib::Request&, httplib::Response& res) {
  json list = json::array();
  for (auto& p : ctx_.store.plans()) list.push_back(p);
  send_json(res, 200, list);
}

// Shared by register and revoke: needs a JSON object, a known email and a non-empty trimmed
// device_id.
std::optional<std::pair<User, std::string>> AdminRoutes::device_request(const httplib::Request& req,
                                                                       httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return std::nullopt;
  auto user = user_for_email(text_field(*body, "email"), res);
  if (!user) return std::nullopt;
  std::string device_id = trim(text_field(*body, "device_id"));
  if (device_id.empty()) {
    send_admin_error(res, 400, "device_id required");
    return std::nullopt;
  }
  return std::make_pair(*user, device_id);
}

void AdminRoutes::devices_register(const httplib::Request& req, httplib::Response& res) {
  auto asked = device_request(req, res);
  if (!asked) return;
  const User* user = &asked->first;
  const std::string& device_id = asked->second;
  auto devices = ctx_.store.devices(user->id);
  int64_t active = 0;
  // A device already active is activated again and reported as already registered without checking
  // the limit; otherwise the active devices are counted.
  for (const auto& d : devices) {
    if (d.device_id == device_id && d.active) {
      ctx_.store.activate_device(user->id, device_id);
      return send_json(res, 200,
                       {{"ok", true}, {"device_id", device_id}, {"already_registered", true}});
    }
    if (d.active) ++active;
  }
  auto plan = ctx_.store.plan_by_code(user->plan_code);
  auto allowed = json_int(plan_field(plan, "max_devices"));
  if (!allowed) allowed = 1;  // an account without a plan gets one device
  // Example: max_devices 2 with two other active devices gives 403; a revoked device registering
  // again counts as new and is subject to the limit.
  if (active >= *allowed) {
    return send_json(res, 403,
                     {{"error", "max_devices_exceeded"},
                      {"devices", active},
                      {"allowed", *allowed},
                      {"plan_code", user->plan_code}});
  }
  ctx_.store.activate_device(user->id, device_id);
  send_json(res, 200, {{"ok", true}, {"device_id", device_id}, {"already_registered", false}});
}

void AdminRoutes::devices_list(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  json list = json::array();
  for (const auto& d : ctx_.store.devices(user->id)) {
    list.push_back({{"device_id", d.device_id},
                    {"active", d.active},
                    {"created_at", d.created_at},
                    {"last_seen", d.last_seen}});
  }
  send_json(res, 200, {{"ok", true}, {"devices", list}});
}

void AdminRoutes::devices_revoke(const httplib::Request& req, httplib::Response& res) {
  auto asked = device_request(req, res);
  if (!asked) return;
  const User* user = &asked->first;
  const std::string& device_id = asked->second;
  if (!ctx_.store.revoke_device(user->id, device_id)) {
    return send_admin_error(res, 404, "device_not_found");
  }
  send_json(res, 200, {{"ok", true}, {"device_id", device_id}});
}

void AdminRoutes::login(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto user = ctx_.store.user_by_email(lower(trim(text_field(*body, "email"))));
  // One answer for unknown accounts and wrong passwords, so it does not reveal which.
  if (!user || user->password_hash.empty() ||
      !check_password(text_field(*body, "password"), user->password_hash)) {
    return send_admin_error(res, 401, "invalid_credentials");
  }
  send_json(res, 200,
            {{"ok", true}, {"user_id", user->id}, {"email", user->email}, {"name", user->name}});
}

void AdminRoutes::set_password(const httplib::Request& req, httplib::Response& res) {
  auto body = object_body(req, res);
  if (!body) return;
  auto user = user_for_email(text_field(*body, "email"), res);
  if (!user) return;
  std::string password = text_field(*body, "password");
  if (password.empty()) return send_admin_error(res, 400, "password required");
  // Unlike login, this needs no current password; it only requires a known email and a non-empty
  // new password.
  ctx_.store.set_password_hash(user->id, hash_password(password));
  send_json(res, 200, {{"ok", true}});
}

void AdminRoutes::profile(const httplib::Request& req, httplib::Response& res) {
  auto user = user_for_email(req.get_param_value("email"), res);
  if (!user) return;
  send_json(res, 200,
            {{"ok", true},
             {"user_id", user->id},
             {"email", user->email},
             {"name", user->name},
             {"plan_code", user->plan_code},
             {"created_at", user->created_at}});
}

void AdminRoutes::client_version(const httplib::Request& req, httplib::Response& res) {
  // Without a stored client_version setting a default with latest "0.1.0" is answered.
  json v = ctx_.store.setting("client_version")
               .value_or(json{
                   {"latest", "0.1.0"}, {"mandatory", false}, {"notes", ""}, {"download_url", ""}});
  std::string current = req.get_param_value("current");
  std::string latest = v.value("latest", "");
  // Example: current "0.0.9" against latest "0.1.0" compares 0 with 0, then 0 with 1, so
  // has_update is true; an empty current or latest gives false.
  v["has_update"] = !current.empty() && !latest.empty() && compare_versions(current, latest) < 0;
  v["platform"] = req.get_param_value("platform");
  // "stable" is only used when the parameter is absent; an empty channel is echoed as empty.
  v["channel"] = req.has_param("channel") ? req.get_param_value("channel") : "stable";
  send_json(res, 200, v);
}

void AdminRoutes::messages(const httplib::Request& req, httplib::Response& res) {
  json all = ctx_.store.setting("messages").value_or(json::array());
  std::string platform = req.get_param_value("platform");
  json out = json::array();
  // A message is dropped only when it names a string platform and a different platform was
  // requested; messages without a platform, and all messages when none is requested, are kept.
  for (const auto& m : all) {
    if (m.is_object() && m.contains("platform") && m["platform"].is_string() && !platform.empty() &&
        m["platform"] != platform) {
      continue;
    }
    out.push_back(m);
  }
  send_json(res, 200, {{"ok", true}, {"messages", out}});
}

}  // namespace devcloud
