#include "api_settings.h"
#include "text.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "db.h"
#include "workers/uploader.h"

using nlohmann::json;

namespace lr::settings {
namespace {

std::atomic<uint64_t> g_generation{1};

const char* const kCreate = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

}  // namespace

std::string get_setting(const std::string& key, const std::string& dflt) {
  db::Tx tx;
  db::Connection& c = tx.conn();
  c.prepare(kCreate).run();
  auto st = c.prepare("SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  return st.step() ? st.col_text(0) : dflt;
}

void set_setting(const std::string& key, const std::string& value) {
  db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    c.prepare(kCreate).run();
    c.prepare("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
  });
  ++g_generation;
}

uint64_t generation() { return g_generation.load(); }

const std::vector<std::string>& default_exts() {
  static const std::vector<std::string> exts = {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".bmp",
                                                ".webp", ".heic", ".heif", ".cr2", ".cr3", ".nef", ".arw",
                                                ".orf", ".rw2", ".raf", ".dng", ".srw", ".pef"};
  return exts;
}

std::vector<std::string> normalize_exts(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : entries) {
    std::string e = text::lower(text::trim(raw));
    if (e.empty()) continue;
    if (e[0] != '.') e = "." + e;
    if (e.size() > 16) continue;
    if (seen.insert(e).second) out.push_back(e);
  }
  return out;
}

std::vector<std::string> split_exts(const std::string& stored) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string::npos) comma = stored.size();
    if (comma > start) out.push_back(stored.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> current_exts() {
  auto exts = split_exts(get_setting("watch_exts", ""));
  if (exts.empty()) {
    exts = normalize_exts(default_exts());
    set_setting("watch_exts", text::join(exts, ","));
  }
  return exts;
}

}  // namespace lr::settings

namespace lr::routes::api_settings {
namespace {

bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

bool stored_flag(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

api::Response get_verify_size(api::Request&) {
  bool flag = stored_flag(settings::get_setting("verify_size", "0"));
  uploader::set_verify_size(flag);
  return json{{"verify_size", flag}};
}

api::Response post_verify_size(api::Request& r) {
  bool flag = r.body.contains("verify_size") && truthy(r.body["verify_size"]);
  uploader::set_verify_size(flag);
  settings::set_setting("verify_size", flag ? "1" : "0");
  return json{{"ok", true}, {"verify_size", uploader::verify_size()}};
}

api::Response get_filetypes(api::Request&) { return json{{"exts", settings::current_exts()}}; }

api::Response post_filetypes(api::Request& r) {
  auto previous = settings::split_exts(settings::get_setting("watch_exts", ""));
  std::vector<std::string> posted;
  for (const auto& e : r.body) posted.push_back(e.get<std::string>());
  auto next = settings::normalize_exts(posted);
  settings::set_setting("watch_exts", text::join(next, ","));

  std::vector<std::string> added;
  for (const auto& e : next) {
    if (std::find(previous.begin(), previous.end(), e) == previous.end()) added.push_back(e);
  }
  std::sort(added.begin(), added.end());
  if (!added.empty()) uploader::scan_for_new_extensions(added);
  return json{{"ok", true}, {"exts", next}};
}

api::Response get_restore_conflict(api::Request&) {
  return json{{"policy", settings::get_setting("restore_conflict_policy", "unique")}};
}

api::Response post_restore_conflict(api::Request& r) {
  std::string policy = text::lower(text::trim(r.body.value("policy", std::string())));
  if (policy.empty()) policy = "unique";
  settings::set_setting("restore_conflict_policy", policy);
  return json{{"ok", true}, {"policy", policy}};
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"api_settings", "", {
      {"GET",  "/settings/verify_size",      api::no_body(),                 get_verify_size},
      {"POST", "/settings/verify_size",      api::any_json_object(),         post_verify_size},
      {"GET",  "/settings/filetypes",        api::no_body(),                 get_filetypes},
      {"POST", "/settings/filetypes",        api::array_of(Type::String, true), post_filetypes},
      {"GET",  "/settings/restore_conflict", api::no_body(),                 get_restore_conflict},
      {"POST", "/settings/restore_conflict", api::object_of(Type::String),   post_restore_conflict},
  }};
}

}  // namespace lr::routes::api_settings
