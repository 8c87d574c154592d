/*
 * Serves the preference routes for the size-check flag, the watched file extensions and the
 * restore conflict policy. Each one reads or writes the settings store. The first two also push
 * their value into the uploader, and saving extensions starts a scan when new ones appear.
 */
#include "api_settings.h"

#include <algorithm>

#include "db_settings.h"
#include "text.h"
#include "text_unicode.h"
#include "workers/uploader.h"

using nlohmann::json;

namespace lr::routes::api_settings {
namespace {

// JSON truthiness: null, false, 0, "", [] and {} are false, while the string "0" is true because
// it is non-empty.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Only "1", "true" and "True" count as set; anything else, including "yes", is false.
bool stored_flag(const std::string& v) { return v == "1" || v == "true" || v == "True"; }

api::Response get_verify_size(api::Request&) {
  // A read also pushes the stored flag into the uploader, so calling GET brings the two back in
  // step.
  bool flag = stored_flag(settings::get_setting("verify_size", "0"));
  uploader::set_verify_size(flag);
  return json{{"verify_size", flag}};
}

api::Response post_verify_size(api::Request& r) {
  // A body without the key turns the flag off.
  bool flag = r.body.contains("verify_size") && truthy(r.body["verify_size"]);
  uploader::set_verify_size(flag);
  settings::set_setting("verify_size", flag ? "1" : "0");
  // The answer echoes the uploader's value, not the posted one.
  return json{{"ok", true}, {"verify_size", uploader::verify_size()}};
}

api::Response get_filetypes(api::Request&) { return json{{"exts", settings::current_exts()}}; }

api::Response post_filetypes(api::Request& r) {
  // The previous list is read before it is overwritten, so the difference below finds the newly
  // added extensions.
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
  // The scan runs only for added extensions, in sorted order; removing extensions starts nothing.
  if (!added.empty()) uploader::scan_for_new_extensions(added);
  return json{{"ok", true}, {"exts", next}};
}

api::Response get_restore_conflict(api::Request&) {
  return json{{"policy", settings::get_setting("restore_conflict_policy", "unique")}};
}

api::Response post_restore_conflict(api::Request& r) {
  std::string policy = text::lower_unicode(text::trim_unicode(r.body.value("policy", std::string())));
  // A blank policy resets to "unique"; any other text is stored lowercased, without being checked
  // against a known list.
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
