#pragma once
// The stand-in's state: accounts, plans, devices, tokens, stored object versions and the
// journals the control API shows. One SQLite file in the data folder; object bytes live
// beside it as one file per version. Every method takes the store's lock, so callers on
// any server thread may use it directly; none of them holds the lock while bytes move.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace devcloud {

using nlohmann::json;

struct User {
  int64_t id = 0;
  std::string email;
  std::string name;
  std::string password_hash;
  std::string plan_code;
  std::string sub_status;  // "", "incomplete", "active", "canceled"
  std::string sub_id;
  int64_t period_start = 0;
  int64_t period_end = 0;
  std::optional<int64_t> quota_override;  // replaces the plan's storage_quota_b
  int64_t stored_offset = 0;              // bytes counted as stored beyond real objects
  std::string created_at;
};

struct Device {
  std::string device_id;
  bool active = true;
  std::string created_at;
  std::string last_seen;
};

enum class TokenKind { kUpload, kDownload, kList };

struct TokenInfo {
  TokenKind kind = TokenKind::kUpload;
  std::string scope;  // upload: the upload URL id; download and list: the name prefix
  int64_t user_id = 0;
  int64_t expires_at = 0;  // Unix seconds
};

// One stored version (or hide marker) of a name.
struct FileVersion {
  std::string file_id;
  std::string name;
  std::string action = "upload";  // "upload", "hide", "start"
  int64_t size = 0;
  std::optional<std::string> content_sha1;  // as listed: hex, "unverified:<hex>", "none", null
  std::optional<std::string> content_md5;
  std::string content_type;
  json info = json::object();
  int64_t upload_ts = 0;  // ms
  int64_t seq = 0;        // strictly increasing; newest version has the largest
  std::string sse;        // server-side encryption asked for on the S3 side
};

class Store {
 public:
  // Opens (creating) devcloud.db under `data_dir`; blobs go to data_dir/blobs.
  explicit Store(const std::string& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& blob_dir() const { return blob_dir_; }
  const std::string& tmp_dir() const { return tmp_dir_; }
  std::string blob_path(const std::string& file_id) const;

  // Empties every table and blob, then seeds the default plans.
  void reset();
  // True when this Store created its database (the default plans were just seeded).
  bool fresh() const { return fresh_; }

  // Plans, as JSON objects keyed by "code".
  void upsert_plan(const json& plan);
  std::vector<json> plans();
  std::optional<json> plan_by_code(const std::string& code);
  std::optional<json> plan_by_price(const std::string& price_id);

  // Accounts; e-mail addresses are compared in lower case.
  std::optional<User> user_by_email(const std::string& email);
  std::optional<User> user_by_id(int64_t id);
  std::vector<User> users();
  // Creates the account if missing; a non-empty name replaces the stored one.
  User ensure_user(const std::string& email, const std::string& name,
                   std::optional<int64_t> wanted_id = std::nullopt);
  void set_password_hash(int64_t user_id, const std::string& hash);
  void set_subscription(int64_t user_id, const std::string& plan_code, const std::string& status,
                        int64_t period_start, int64_t period_end);
  void set_quota(int64_t user_id, std::optional<int64_t> quota_override,
                 std::optional<int64_t> stored_offset);

  // Checkout sessions: opening one makes the user's subscription active.
  void add_checkout(const std::string& session_id, int64_t user_id, const std::string& plan_code);
  std::optional<std::pair<int64_t, std::string>> checkout(const std::string& session_id);

  std::vector<Device> devices(int64_t user_id);
  // Marks the device active (creating it) and touches last_seen.
  void activate_device(int64_t user_id, const std::string& device_id);
  bool revoke_device(int64_t user_id, const std::string& device_id);

  void add_restored_bytes(int64_t user_id, const std::string& yyyymm, int64_t bytes);
  int64_t restored_bytes(int64_t user_id, const std::string& yyyymm);

  // Tokens are kept by their SHA-256 only, so the database never holds a usable secret.
  void add_token(const std::string& token, const TokenInfo& info);
  std::optional<TokenInfo> token(const std::string& token);
  // Makes every token of `kind` (all kinds when nullopt) already expired.
  int expire_tokens(std::optional<TokenKind> kind);

  void add_version(const FileVersion& v);
  // Keeps an uploaded body: gives the version its sequence number and upload time, moves the
  // finished temporary file into place and records the version. On a failed move nothing is
  // recorded and the error is returned.
  std::error_code commit_upload(FileVersion& v, const std::string& tmp_path);
  std::optional<FileVersion> newest_version(const std::string& name);
  std::optional<FileVersion> version_by_id(const std::string& file_id);
  // Walks versions with name >= start_name and the given prefix, ordered by name then newest
  // first, until `fn` returns false.
  void for_each_version(const std::string& start_name, const std::string& prefix,
                        const std::function<bool(const FileVersion&)>& fn);
  // Replaces the SHA-1 a version is listed with (its bytes stay); false when no such version.
  bool set_content_sha1(const std::string& file_id, const std::string& content_sha1);
  int64_t stored_bytes(const std::string& prefix);
  int64_t next_seq();

  // Journals shown by the control API ("ticket", "upload", "ingest", "request").
  void journal(const std::string& kind, const json& entry);
  std::vector<json> journal_entries(const std::string& kind);

  // Inserts or replaces (by key) catalogue items, in one transaction; new keys go last.
  void upsert_catalogue_items(int64_t user_id,
                              const std::vector<std::pair<std::string, json>>& items);
  // Items in the order they were first ingested, `offset` rows skipped.
  std::vector<json> catalogue(int64_t user_id, int64_t limit, int64_t offset = 0);

  // Stripe objects ("product", "price", "subscription") by id; a put replaces the body and
  // keeps the creation order. Listed newest first, as Stripe lists.
  void put_stripe_object(const std::string& kind, const json& object);
  std::optional<json> stripe_object(const std::string& kind, const std::string& id);
  std::vector<json> stripe_objects(const std::string& kind);
  void clear_stripe();

  void set_setting(const std::string& key, const json& value);
  std::optional<json> setting(const std::string& key);

 private:
  sqlite3_stmt* prepare(const std::string& sql);  // cached; caller holds mu_
  void exec(const std::string& sql);
  void seed_default_plans();
  std::optional<User> read_user(sqlite3_stmt* st);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  std::string blob_dir_;
  std::string tmp_dir_;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
  int64_t last_seq_ = 0;
  bool fresh_ = false;
};

std::string token_kind_name(TokenKind kind);

}  // namespace devcloud
