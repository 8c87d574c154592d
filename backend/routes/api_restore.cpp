/*
 * Serves the restore component's routes: listing sources and the catalog tree, planning and dry
 * runs, ticketed downloads, a direct restore that fetches objects into watched or chosen folders,
 * and bookkeeping for restore jobs the interface drives. The one piece of shared state is
 * g_job_scope, a watcher scope that router() syncs at load and that post_begin and post_finish
 * resync after a job changes state. direct_restore works through its items in turn inside one
 * request. For each item it resolves the key and destination, writes through NoFollowWriter and
 * records a suppression row, then it sends a usage report. Checks the route table cannot express
 * raise a 422 through invalid().
 */
#include "routes/api_restore.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "b2_client.h"
#include "db.h"
#include "db_dirs.h"
#include "identity.h"
#include "log.h"
#include "outbound.h"
#include "restore_catalog.h"
#include "restore_db.h"
#include "restore_jobs.h"
#include "restore_paths.h"
#include "restore_tickets.h"
#include "text_unicode.h"
#include "text.h"
#include "workers/watcher.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lr::routes::api_restore {
namespace {

using api::Field;
using api::Type;

constexpr const char* kNoIdentity = "No user identity on this device. Please register or login.";
constexpr const char* kMarkerName = ".lumarest-restore.lock";
// Suppression rows stay valid for 86400 seconds, one day after the write.
constexpr double kSuppressSeconds = 86400;

// While a restore job runs, the watcher takes renames of restored files for the restore's
// own writes. The job lives in the database, so the scope follows it: made at begin (and at
// load, for a job that survived a crash), dropped at finish.
std::mutex g_job_scope_mu;
// Non-null exactly when the last sync_job_scope call saw a running job; guarded by g_job_scope_mu.
std::unique_ptr<watcher::RestoreWriting> g_job_scope;

// Creates a scope only when none exists, so repeated calls during one job keep the same scope; a
// failed lookup logs and leaves the scope as it was.
void sync_job_scope() {
  bool running = false;
  try {
    running = restore_jobs::running_job().has_value();
  } catch (const std::exception& e) {
    log_line(std::string("[restore] running job lookup failed: ") + e.what());
    return;
  }
  // The lock covers only the pointer change, so the database lookup above runs without holding it.
  std::lock_guard lk(g_job_scope_mu);
  if (running && !g_job_scope) {
    g_job_scope = std::make_unique<watcher::RestoreWriting>();
  } else if (!running) {
    g_job_scope.reset();
  }
}

// A 422 in the layer's own problem shape, for checks the route table cannot declare.
[[noreturn]] void invalid(const std::string& field, const std::string& type, const std::string& msg) {
  // The body is a one-element array locating the problem at body.field.
  throw api::HttpError(422, json::array({{{"type", type}, {"loc", {"body", field}}, {"msg", msg}}}));
}

void require_text(const json& body, const std::string& field) {
  if (body[field].get<std::string>().empty()) {
    invalid(field, "string_too_short", "String should have at least 1 character");
  }
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx); "é" is two bytes and
  // counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string without_leading_slashes(const std::string& s) {
  // "//a/b" gives "a/b"; an empty or all-slash string gives "".
  size_t n = s.find_first_not_of('/');
  return n == std::string::npos ? "" : s.substr(n);
}

// Strings are returned as they are, null becomes "", and anything else becomes its JSON text, so
// 42 gives "42" and true gives "true".
std::string text_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

std::optional<std::string> opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a JSON null both give nullopt, while "" gives an empty string;
  // direct_restore treats these two cases differently.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  return text_of(*it);
}

// label -> watched folder; of two folders with one label the later read wins.
std::map<std::string, std::string> label_map() {
  std::map<std::string, std::string> out;
  // Keying by label keeps the map sorted by label, and a later root overwrites an earlier one with
  // the same label.
  for (const auto& root : db::watched_roots()) out[b2::source_label(root)] = root;
  return out;
}

// ---------------------------------------------------------------- sources, tree, plan

api::Response get_sources(api::Request&) {
  json list = json::array();
  for (const auto& s : sources()) list.push_back({{"label", s.label}, {"root", s.root}});
  return json{{"sources", list}};
}

api::Response get_tree(api::Request& r) {
  // The table requires user_id as an Int of at least 1; the catalog takes it as decimal text.
  const std::string uid = std::to_string(r.query["user_id"].get<long long>());
  try {
    // Handed over, not copied: on a large account the answer runs to megabytes.
    auto answer = std::make_shared<std::string>(restore_catalog::tree(uid, r.query["prefix"].get<std::string>()));
    // The callback moves the body out of the shared string, so the answer can be written only
    // once.
    return api::Response::custom([answer](httplib::Response& res) {
      res.status = 200;
      res.set_header("Content-Type", "application/json");
      res.body = std::move(*answer);
    });
  } catch (const std::runtime_error& e) {
    throw api::HttpError(500, e.what());
  }
}

api::Response post_plan(api::Request& r) {
  std::vector<std::string> items;
  // The first non-string entry stops the request with a 422, before any identity lookup.
  for (const auto& it : r.body["items"]) {
    if (!it.is_string()) invalid("items", "string_type", "Input should be a valid string");
    items.push_back(it.get<std::string>());
  }
  // The plan is built for the device's numeric identity; with none, the answer is 401.
  auto uid = identity::try_numeric_user_id();
  if (!uid) throw api::HttpError(401, kNoIdentity);
  try {
    return restore_catalog::plan(*uid, items);
  } catch (const std::runtime_error& e) {
    throw api::HttpError(500, e.what());
  }
}

api::Response get_dryrun(api::Request& r) {
  // A source that is absent or not a string counts as empty and gets a 400.
  const std::string source = r.query["source"].is_string() ? r.query["source"].get<std::string>() : "";
  if (source.empty()) throw api::HttpError(400, "source is required for dryrun");
  std::string prefix = r.query["prefix"].get<std::string>();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  json out = {{"prefix", prefix.empty() ? "" : prefix + "/"}};
  // In original mode the base is the watched root for the label, and an unknown label gets a 400.
  if (r.query["to_original"].get<bool>()) {
    auto labels = label_map();
    auto it = labels.find(source);
    if (it == labels.end()) {
      throw api::HttpError(400, "source '" + source + "' is not one of the current watched roots");
    }
    out["mode"] = "original";
    out["base_dir"] = it->second;
    return out;
  }
  const std::string dest = r.query["dest_dir"].is_string()
                               ? restore_paths::normalize_dest(r.query["dest_dir"].get<std::string>())
                               : "";
  if (dest.empty()) throw api::HttpError(400, "dest_dir is required when to_original=false");
  out["mode"] = "custom_dest";
  // flatten_sources puts everything directly under dest; otherwise each source gets its own
  // subfolder, dest/source.
  out["base_dir"] = r.query["flatten_sources"].get<bool>() ? restore_paths::absolute_base(dest)
                                                           : restore_paths::safe_join(dest, source);
  return out;
}

// ---------------------------------------------------------------- downloads

api::Response get_download(api::Request& r) {
  std::string key = r.query["path"].get<std::string>();
  // A present but empty path gets the same 422 shape that require_text produces.
  if (key.empty()) invalid("path", "string_too_short", "String should have at least 1 character");
  // A path of slashes only, such as "///", is empty after stripping and gets the 400 below.
  key = without_leading_slashes(key);
  // Stored keys are UTF-8; other bytes could name no object and cannot go into a ticket request.
  if (key.empty() || lr::text::to_valid_utf8(key) != key) throw api::HttpError(400, "invalid_path");
  // The device's numeric id, or "" when there is none, goes to user_for_key together with the key.
  const std::string uid = restore_tickets::user_for_key(identity::try_numeric_user_id().value_or(""), key);
  return restore_tickets::download(uid, key);
}

api::Response post_prefetch(api::Request& r) {
  std::vector<std::string> keys;
  // Entries of any JSON type become text; blank and all-slash entries are dropped without an
  // error.
  for (const auto& p : r.body["paths"]) {
    std::string key = text_of(p);
    if (text::trim(key).empty()) continue;
    key = without_leading_slashes(key);
    if (key.empty()) continue;
    keys.push_back(key);
  }
  if (keys.empty()) throw api::HttpError(400, "no_paths");
  // The account is resolved from the first key alone and then used for every key.
  const std::string uid = restore_tickets::user_for_key(identity::try_numeric_user_id().value_or(""), keys.front());
  return json{{"ok", true}, {"count", restore_tickets::prefetch(uid, keys)}};
}

api::Response post_restore(api::Request& r) { return direct_restore(r.body); }

// ---------------------------------------------------------------- jobs

api::Response post_begin(api::Request& r) {
  auto uid = identity::try_numeric_user_id();
  // A missing identity is answered as ok:false with status 200, not as an HTTP error.
  if (!uid) return json{{"ok", false}, {"error", "user_id_missing"}};
  restore_jobs::BeginInput in;
  try {
    // stoll throws on text with no leading number, which gives the same user_id_missing answer.
    in.user_id = std::stoll(*uid);
  } catch (const std::exception&) {
    return json{{"ok", false}, {"error", "user_id_missing"}};
  }
  // A field of the wrong type falls back: restore_base to "", items to [], and bytes_planned and
  // started_at stay at BeginInput's defaults.
  in.restore_base = r.body["restore_base"].is_string() ? r.body["restore_base"].get<std::string>() : "";
  in.items = r.body["items"].is_array() ? r.body["items"] : json::array();
  if (r.body["bytes_planned"].is_number_integer()) in.bytes_planned = r.body["bytes_planned"].get<int64_t>();
  if (r.body["started_at"].is_string()) in.started_at = r.body["started_at"].get<std::string>();
  json out = restore_jobs::begin(in);
  // The scope is synced only after a successful begin, so a refused begin leaves the watcher as it
  // was.
  if (out["ok"] == true) sync_job_scope();
  return out;
}

api::Response post_item_done(api::Request& r) {
  require_text(r.body, "job_id");
  require_text(r.body, "item_id");
  // The table defaults bytes to 0 with a minimum of 0.
  restore_jobs::item_done(r.body["job_id"], r.body["item_id"], r.body["bytes"].get<int64_t>());
  return json{{"ok", true}};
}

api::Response post_item_failed(api::Request& r) {
  require_text(r.body, "job_id");
  require_text(r.body, "item_id");
  const std::string error = r.body["error"];
  // The limit counts code points, so 4000 multibyte characters pass even though their UTF-8 bytes
  // exceed 4000.
  if (code_points(error) > 4000) invalid("error", "string_too_long", "String should have at most 4000 characters");
  restore_jobs::item_failed(r.body["job_id"], r.body["item_id"], error);
  return json{{"ok", true}};
}

api::Response get_running(api::Request&) {
  auto job = restore_jobs::running_job();
  return json{{"ok", true}, {"job", job ? *job : json(nullptr)}};
}

api::Response get_pending(api::Request& r) {
  // The table's "required" check lets an empty string through, so that case gets its own 422
  // located in the query.
  const std::string job_id = r.query["job_id"];
  if (job_id.empty()) {
    throw api::HttpError(422, json::array({{{"type", "string_too_short"},
                                            {"loc", {"query", "job_id"}},
                                            {"msg", "String should have at least 1 character"}}}));
  }
  return json{{"ok", true}, {"items", restore_jobs::pending_items(job_id)}};
}

api::Response post_finish(api::Request& r) {
  // A missing job_id is answered as ok:false with status 200, and a missing status becomes
  // "completed".
  const std::string job_id = r.body["job_id"].is_string() ? r.body["job_id"].get<std::string>() : "";
  if (job_id.empty()) return json{{"ok", false}, {"error", "job_id_missing"}};
  std::string status = r.body["status"].is_string() ? r.body["status"].get<std::string>() : "";
  if (status.empty()) status = "completed";
  json summary = restore_jobs::finish(job_id, status);
  // Resyncing after finish drops the watcher scope once no job is left running.
  sync_job_scope();
  try {
    // The summary takes the device's id when finish left user_id null, and a failed report is only
    // logged, so finish still answers ok.
    if (summary["user_id"].is_null()) {
      auto uid = identity::try_numeric_user_id();
      if (uid) summary["user_id"] = *uid;
    }
    outbound::post_or_enqueue("restore", summary);
  } catch (const std::exception& e) {
    log_line(std::string("[restore/finish] admin ingest failed: ") + e.what());
  }
  return json{{"ok", true}};
}

// ---------------------------------------------------------------- direct restore

// The marker files one direct restore created; removed when the request ends, whatever
// happened. A marker that was already there belongs to someone else and stays.
class Markers {
 public:
  void place(const std::string& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::string path = (fs::path(folder) / kMarkerName).string();
    // O_EXCL makes this open fail when a marker already exists, so a marker this request did not
    // create is never recorded or removed. O_NOFOLLOW refuses a symlink at the path, and an
    // earlier failure of create_directories also leaves the marker unplaced.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      created_.push_back(path);
    }
  }
  ~Markers() {
    // Runs on every exit from direct_restore, whether it returns or throws.
    for (const auto& p : created_) ::unlink(p.c_str());
  }

 private:
  std::vector<std::string> created_;
};

// Downloads one object through the S3-compatible client into `writer`.
void fetch_into(b2::S3Client& s3, const std::string& bucket, const std::string& key,
                restore_paths::NoFollowWriter& writer) {
  // begin precedes the request, and each body chunk is handed to writer.write, whose result goes
  // back to the client's callback.
  writer.begin();
  http::Response resp = s3.get_object(bucket, key, [&](const char* d, size_t n) { return writer.write(d, n); });
  // A local write error is checked first, so it is reported in place of the HTTP outcome.
  if (!writer.error().empty()) throw std::runtime_error(writer.error());
  if (resp.transport_error) throw std::runtime_error("download of " + key + " failed: " + resp.error);
  if (resp.status == 404) throw std::runtime_error("download of " + key + " failed: not found");
  if (resp.status < 200 || resp.status >= 300) {
    throw std::runtime_error("download of " + key + " failed: HTTP " + std::to_string(resp.status));
  }
  // Commit is reached only after a 2xx response with no write error; every failure throws before
  // it.
  writer.commit();
}

void write_suppression(const std::string& user, const std::string& dest,
                       const std::vector<std::string>& roots) {
  auto match = b2::find_root_for_path(dest, roots);
  // A destination outside every watched root gets no suppression row.
  if (!match) return;
  db::ensure_restore_suppress_schema();
  auto c = db::open_separate();
  // INSERT OR REPLACE replaces a conflicting row, so restoring a path again moves its until_ts
  // forward.
  c->prepare(
       "INSERT OR REPLACE INTO restored_suppress (user_id, source_label, rel_path, until_ts, abs_path)"
       " VALUES (?, ?, ?, ?, ?)")
      .bind_all(user, match->source_label, match->rel_path, db::unix_now_f() + kSuppressSeconds, dest)
      .run();
}

}  // namespace

std::vector<Source> sources() {
  std::vector<Source> out;
  // Follows label_map's order, so the sources come out sorted by label.
  for (const auto& [label, root] : label_map()) out.push_back({label, root});
  return out;
}

json direct_restore(const json& body) {
  const json& items = body["items"];
  // A non-array or empty items list gets a 400 before anything is placed or fetched.
  if (!items.is_array() || items.empty()) throw api::HttpError(400, "No items provided");
  // These defaults match the route table: to_original true, overwrite and flatten false.
  const bool to_original = body.value("to_original", true);
  const bool overwrite = body.value("overwrite", false);
  const bool flatten = body.value("flatten_sources", false);
  const std::string dest_dir =
      body.contains("dest_dir") && body["dest_dir"].is_string() ? restore_paths::normalize_dest(body["dest_dir"].get<std::string>()) : "";

  // The watcher takes this request's renames for a restore's own writes.
  watcher::RestoreWriting writing;
  // A failed bucket lookup ends the request with a 500 before any item is processed.
  std::string bucket;
  try {
    bucket = b2::get_bucket();
  } catch (const std::exception& e) {
    throw api::HttpError(500, e.what());
  }
  const std::vector<std::string> roots = db::watched_roots();
  const auto labels = label_map();

  // Markers are placed in each watched root that the items name, before any download; a root named
  // twice gets a single marker, because the second open finds the first.
  Markers markers;
  if (to_original) {
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      if (auto label = opt_text(item, "source_label")) {
        if (auto it = labels.find(*label); it != labels.end()) markers.place(it->second);
      }
    }
  }

  const json identity = identity::load();
  // When key_user_id yields nothing, no suppression rows are written.
  const auto suppress_user = b2::key_user_id(text_of(identity.value("user_id", json(""))),
                                             text_of(identity.value("email", json(""))));
  // The S3 client is created on the first download, so a request whose items all fail earlier
  // never creates one.
  std::optional<b2::S3Client> s3;
  json restored = json::array();
  json errors = json::array();
  std::vector<std::string> written;

  for (const auto& raw : items) {
    // A non-object item is treated as an empty object, so it fails as missing a key and echoes all
    // nulls.
    const json item = raw.is_object() ? raw : json::object();
    const auto key_field = opt_text(item, "key");
    const auto label = opt_text(item, "source_label");
    const auto rel = opt_text(item, "rel_path");
    const json echoed = {{"key", key_field ? json(*key_field) : json(nullptr)},
                         {"source_label", label ? json(*label) : json(nullptr)},
                         {"rel_path", rel ? json(*rel) : json(nullptr)}};
    std::string key;
    // A non-empty key wins over label and rel_path; an empty key falls through to them.
    if (key_field && !key_field->empty()) {
      key = *key_field;
    } else if (label && rel) {
      // Without the account this request cannot name any object: it ends here (the 401
      // reaches the interface; the markers go, files already written stay).
      key = restore_paths::key_for(identity::numeric_user_id(), *label, *rel);
    } else {
      errors.push_back({{"item", echoed}, {"error", "Missing key or (source_label + rel_path)"}});
      continue;
    }
    try {
      // rel_path is sanitized even when a key is given, and a missing one becomes "".
      const std::string r = restore_paths::sanitize_rel(rel.value_or(""));
      std::string base, out_rel;
      if (to_original) {
        auto it = labels.find(label.value_or(""));
        // This HttpError is caught below, and its message is recorded against the item.
        if (it == labels.end()) throw api::HttpError(400, "Unknown source_label '" + label.value_or("") + "'");
        base = it->second;
        out_rel = r;
      } else {
        // With no dest_dir the base is ".", the current directory.
        base = dest_dir.empty() ? "." : dest_dir;
        // For label "Photos" and rel "a/b.jpg" this gives "Photos/a/b.jpg", unless flatten is set
        // or there is no label, in which case it gives "a/b.jpg".
        out_rel = flatten || !label ? r : *label + "/" + r;
      }
      const std::string dest = restore_paths::safe_join(base, out_rel);
      const std::string abs_base = restore_paths::absolute_base(base);
      // inner is dest relative to the base: base "/data" with dest "/data/x/y" gives "x/y", base
      // "/" drops only the leading slash, and dest equal to base gives "".
      const std::string inner = dest == abs_base ? "" : dest.substr(abs_base == "/" ? 1 : abs_base.size() + 1);
      restore_paths::NoFollowWriter writer(abs_base, inner);
      // Only a custom destination without overwrite avoids clashes: numbered_name is tried with n
      // = 1, 2, ... until a free name turns up. Restores to the original location write to the
      // same name.
      if (!to_original && !overwrite && writer.exists(writer.name())) {
        const std::string name = writer.name();
        for (int n = 1;; ++n) {
          std::string candidate = restore_paths::numbered_name(name, n);
          if (!writer.exists(candidate)) {
            writer.set_name(candidate);
            break;
          }
        }
      }
      if (!s3) s3.emplace(b2::get_b2_s3_client());
      // Any failure here throws, the item is recorded as an error, and the loop goes on with the
      // next item.
      fetch_into(*s3, bucket, key, writer);
      const std::string final_path = writer.final_path();
      if (suppress_user) write_suppression(*suppress_user, final_path, roots);
      restored.push_back({{"key", key}, {"dest", final_path}});
      written.push_back(final_path);
    } catch (const api::HttpError& e) {
      errors.push_back({{"item", echoed}, {"error", e.what()}});
    } catch (const std::exception& e) {
      // Other exceptions are recorded with their type name as a prefix.
      errors.push_back({{"item", echoed}, {"error", exception_type_name(e) + ": " + e.what()}});
    }
  }

  // Usage report; nothing here may fail the request.
  try {
    int64_t bytes = 0;
    // Bytes are the current sizes on disk; files that cannot be read are skipped.
    for (const auto& p : written) {
      std::error_code ec;
      auto n = fs::file_size(p, ec);
      if (!ec) bytes += static_cast<int64_t>(n);
    }
    if (auto uid = identity::try_numeric_user_id()) {
      std::time_t now = std::time(nullptr);
      std::tm tm{};
      gmtime_r(&now, &tm);
      // "%Y%m" makes six characters, and eight bytes leaves room for the terminating null.
      char yyyymm[8];
      std::strftime(yyyymm, sizeof yyyymm, "%Y%m", &tm);
      // The report is sent only when the device has an identity, and each total is sent under two
      // keys.
      outbound::post_or_enqueue("usage", {{"event", "restore"},
                                          {"user_id", *uid},
                                          {"yyyymm", yyyymm},
                                          {"bytes_restored", bytes},
                                          {"bytes", bytes},
                                          {"items_restored", restored.size()},
                                          {"items", restored.size()},
                                          {"ts", static_cast<int64_t>(now)}});
    }
  } catch (const std::exception&) {
  }
  // ok is true only when no item failed; a partial success gives ok:false with both lists filled.
  return json{{"ok", errors.empty()}, {"restored", restored}, {"errors", errors}};
}

api::Router router() {
  // Component load: the restore database's tables, and the watcher scope of a job that was
  // running when the previous process ended.
  restore_db::ensure_schema();
  sync_job_scope();
  // This default-empty "prefix" field is shared by the tree and dry-run routes.
  const Field text_query_default_empty{"prefix", Type::String, false, {}, {}, ""};
  return {"api_restore", "", {
      {"GET", "/restore/sources", api::no_body(), get_sources},
      {"GET", "/restore/tree",
       api::no_body({Field{"user_id", Type::Int, true, 1}, text_query_default_empty}), get_tree},
      {"POST", "/restore/plan",
       api::object_body({Field{"user_id", Type::String, true},
                         Field{"items", Type::Array, false, {}, {}, json::array()},
                         Field{"mode", Type::String, false, {}, {}, "auto"}}),
       post_plan},
      {"GET", "/restore/dryrun",
       api::no_body({Field{"source", Type::String},
                     text_query_default_empty,
                     Field{"dest_dir", Type::String},
                     Field{"to_original", Type::Bool, false, {}, {}, true},
                     Field{"flatten_sources", Type::Bool, false, {}, {}, false}}),
       get_dryrun},
      {"GET", "/restore/download", api::no_body({Field{"path", Type::String, true}}), get_download},
      {"POST", "/restore/tickets/prefetch", api::object_body({Field{"paths", Type::Array, true}}), post_prefetch},
      {"POST", "/restore",
       api::object_body({Field{"items", Type::Array, false, {}, {}, json::array()},
                         Field{"to_original", Type::Bool, false, {}, {}, true},
                         Field{"dest_dir", Type::String, false, {}, {}, nullptr, true},
                         Field{"overwrite", Type::Bool, false, {}, {}, false},
                         Field{"flatten_sources", Type::Bool, false, {}, {}, false}}),
       post_restore},
      {"POST", "/restore/begin",
       api::object_body({Field{"restore_base", Type::Any},
                         Field{"items", Type::Any},
                         Field{"bytes_planned", Type::Int, false, {}, {}, nullptr, true},
                         Field{"started_at", Type::String, false, {}, {}, nullptr, true}}),
       post_begin},
      {"POST", "/restore/item/done",
       api::object_body({Field{"job_id", Type::String, true},
                         Field{"item_id", Type::String, true},
                         Field{"bytes", Type::Int, false, 0, {}, 0}}),
       post_item_done},
      {"POST", "/restore/item/failed",
       api::object_body({Field{"job_id", Type::String, true},
                         Field{"item_id", Type::String, true},
                         Field{"error", Type::String, false, {}, {}, ""}}),
       post_item_failed},
      {"GET", "/restore/running", api::no_body(), get_running},
      {"GET", "/restore/items/pending", api::no_body({Field{"job_id", Type::String, true}}), get_pending},
      {"POST", "/restore/finish",
       api::object_body({Field{"job_id", Type::String, false, {}, {}, nullptr, true},
                         Field{"status", Type::String, false, {}, {}, nullptr, true},
                         Field{"bytes_planned", Type::Int, false, {}, {}, nullptr, true},
                         Field{"bytes_restored", Type::Int, false, {}, {}, nullptr, true}}),
       post_finish},
  }};
}

}  // namespace lr::routes::api_restore
