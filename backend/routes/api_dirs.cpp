/*
 * Serves the watched-folder list from the database and keeps the file watcher, the initial sync
 * and the uploader in step with it. Adding a folder stores it first, then starts watching it and,
 * unless the uploader has stopped for quota, starts an initial sync. Watcher and sync failures are
 * only logged, so the folder stays saved. Removing a folder deletes it from the database first,
 * and only a database failure reaches the client.
 */
#include "api_dirs.h"

#include <filesystem>

#include "db_dirs.h"
#include "local_path.h"
#include "log.h"
#include "workers/initial_sync.h"
#include "workers/uploader.h"
#include "workers/watcher.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lr::routes::api_dirs {
namespace {

json entries() {
  json out = json::array();
  for (const auto& d : db::list_watch_dirs()) out.push_back({{"path", d.path}, {"recursive", d.recursive}});
  return out;
}

api::Response list(api::Request&) { return entries(); }

api::Response active(api::Request&) {
  json out = json::array();
  for (const auto& d : db::list_watch_dirs()) out.push_back(d.path);
  return out;
}

api::Response add(api::Request& r) {
  std::string path = r.body["path"].get<std::string>();
  bool recursive = r.body.value("recursive", true);
  std::error_code ec;
  // has_nul is tested first, so a path holding a NUL is refused before the filesystem sees a
  // truncated name.
  if (local_path::has_nul(path) || !fs::is_directory(path, ec)) throw api::HttpError(400, "Directory not found: " + path);
  db::add_watch_dir(path, recursive);
  try {
    watcher::add(path, recursive);
  } catch (const std::exception& e) {
    log_line("[watcher] add failed for " + path + ": " + e.what());
  }
  // While the uploader is stopped by quota, no sync is started. The path goes to
  // note_quota_dropped instead, and the answer says skipped_quota.
  if (uploader::stopped_by_quota()) {
    uploader::note_quota_dropped(path);
    log_line("[initial-sync] SKIPPED \u2014 quota exceeded");
    return json{{"ok", true}, {"initial_sync", "skipped_quota"}};
  }
  try {
    initial_sync::start(path, recursive);
  } catch (const std::exception& e) {
    log_line("[initial-sync] could not start for " + path + ": " + e.what());
  }
  return json{{"ok", true}};
}

api::Response remove(api::Request& r) {
  std::string path = r.query["path"].get<std::string>();
  // Nothing with that name can be stored; the watcher would act on the text before the NUL.
  if (local_path::has_nul(path)) return json{{"ok", true}};
  try {
    db::remove_watch_dir(path);
  } catch (const std::exception& e) {
    // A database failure is the only removal error the client sees; a watcher failure below is
    // only logged.
    throw api::HttpError(400, std::string("failed to unwatch: ") + e.what());
  }
  try {
    watcher::remove(path);
  } catch (const std::exception& e) {
    log_line("[watcher] remove failed for " + path + ": " + e.what());
  }
  return json{{"ok", true}};
}

api::Response rescan(api::Request& r) {
  std::string path = r.body.value("path", std::string());
  // An absent or empty path answers ok false rather than an error.
  if (path.empty()) return json{{"ok", false}};
  if (local_path::has_nul(path)) return json{{"ok", true}};  // names no folder: nothing to walk
  uploader::rescan_watch_dir(path);
  return json{{"ok", true}};
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"api_dirs", "/dirs", {
      {"GET",    "",        api::no_body(), list},
      {"POST",   "",        api::object_body({{.name = "path", .type = Type::String, .required = true},
                                              {.name = "recursive", .type = Type::Bool, .dflt = true}}), add},
      {"DELETE", "",        api::no_body({{.name = "path", .type = Type::String, .required = true}}), remove},
      {"GET",    "/active", api::no_body(), active},
      {"POST",   "/rescan", api::object_of(Type::String), rescan},
  }};
}

}  // namespace lr::routes::api_dirs
