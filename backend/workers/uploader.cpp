/*
 * Holds the process-wide upload quota and verify-size flag, remembers watched folders whose events
 * were dropped while uploads were stopped, and walks folder trees to enqueue files. Quota state
 * lives in one mutex-guarded object reached through quota(). Callers set the known total and used
 * bytes, reserve bytes before ticketing a file, then release the reservation and add to used.
 * Dropped folders are kept as a JSON list in the settings store, with an in-memory set limiting
 * writes, and rescan_quota_dropped_dirs walks them and removes them from the list.
 */
#include "uploader.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "b2_client.h"
#include "db_dirs.h"
#include "db_queue.h"
#include "db_settings.h"
#include "log.h"
#include "workers/filetype_filter.h"

namespace fs = std::filesystem;

namespace lr::uploader {
namespace {

std::atomic<bool> g_verify_size{false};

constexpr const char* kDroppedKey = "quota_dropped_dirs";
std::mutex g_dropped_mu;
// Roots already written to the settings store in this run, so a burst of dropped events
// costs one settings write per folder, not one per event.
std::set<std::string> g_dropped_known;


// total and used stay empty until _set_quota, and each check treats an unknown side as no limit;
// the lock flag and reason live only in memory.
struct Quota {
  std::mutex mu;
  std::optional<int64_t> total;
  std::optional<int64_t> used;
  int64_t reserved = 0;  // bytes of ticketed files not yet finished
  bool locked = false;
  std::string reason;
};
// A function-local static, so the object is built on first use whatever the order of static
// initialisation.
Quota& quota() {
  static Quota q;
  return q;
}

// Recursive walk of every non-folder entry below root; folders that cannot be listed are
// passed over; linked folders are not entered.
void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  // Errors come back through error codes, not exceptions: an unlistable folder returns at once,
  // and an error while advancing ends that folder's listing but still walks the subfolders
  // collected so far.
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    // is_directory follows links, so a linked folder passes here and is then dropped by the link
    // check; an entry whose type cannot be read counts as not a folder and is visited.
    if (it->is_directory(tec)) {
      if (!it->is_symlink(tec)) subdirs.push_back(it->path());
      continue;
    }
    visit(it->path());
  }
  // Subfolders are walked only after the folder's own files, depth first.
  for (const auto& d : subdirs) walk_files(d, visit);
}

}  // namespace

void set_verify_size(bool on) { g_verify_size = on; }
bool verify_size() { return g_verify_size; }

bool admin_quota_locked() {
  std::lock_guard lk(quota().mu);
  return quota().locked;
}

void set_admin_quota_lock(const std::string& reason) {
  std::lock_guard lk(quota().mu);
  quota().locked = true;
  quota().reason = reason;
}

std::string admin_quota_lock_reason() {
  std::lock_guard lk(quota().mu);
  return quota().reason;
}

bool quota_exceeded() {
  std::lock_guard lk(quota().mu);
  Quota& q = quota();
  if (q.locked) return true;
  // Reserved bytes are not counted here; only _reserve_quota looks at them.
  if (!q.total || !q.used) return false;
  return *q.used >= *q.total;
}

std::optional<int64_t> _remaining_quota() {
  std::lock_guard lk(quota().mu);
  Quota& q = quota();
  if (!q.total || !q.used) return std::nullopt;
  // Clamped so an overdrawn account reads 0: total 100 and used 130 give 0, not -30. Reservations
  // are not subtracted.
  return std::max<int64_t>(0, *q.total - *q.used);
}

void _set_quota(int64_t total, int64_t used) {
  std::lock_guard lk(quota().mu);
  quota().total = total;
  quota().used = used;
}

bool _reserve_quota(int64_t bytes) {
  std::lock_guard lk(quota().mu);
  Quota& q = quota();
  if (!q.total || !q.used) return true;
  // Example: total 1000, used 600 and reserved 300 leave 100; a request for 150 fails, one for 100
  // succeeds and makes reserved 400.
  if (bytes > *q.total - *q.used - q.reserved) return false;
  q.reserved += bytes;
  return true;
}

void _release_reservation(int64_t bytes) {
  std::lock_guard lk(quota().mu);
  // Clamped at 0 so an extra release cannot leave a negative amount that would enlarge the room
  // seen by later reservations.
  quota().reserved = std::max<int64_t>(0, quota().reserved - bytes);
}

void _consume_quota(int64_t bytes) {
  std::lock_guard lk(quota().mu);
  // While used is unknown the bytes are dropped rather than counted from 0, so the quota stays
  // unknown until _set_quota.
  if (quota().used) *quota().used += bytes;
}

// Takes the dropped-folder lock and the quota lock one after the other, never both at once.
void _reset_quota_for_tests() {
  {
    std::lock_guard lk(g_dropped_mu);
    g_dropped_known.clear();
  }
  std::lock_guard lk(quota().mu);
  quota().total.reset();
  quota().used.reset();
  quota().reserved = 0;
  quota().locked = false;
  quota().reason.clear();
}

namespace {


std::vector<std::string> read_dropped() {
  // Parsed without exceptions: text that is not JSON, or JSON that is not an array, reads as an
  // empty list, and non-string elements are skipped.
  nlohmann::json j = nlohmann::json::parse(settings::get_setting(kDroppedKey, "[]"), nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

void note_quota_dropped(const std::string& path) {
  try {
    const std::vector<std::string> roots = db::watched_roots();
    auto idx = b2::containing_root(path, roots);
    std::string root;
    if (idx) {
      root = roots[*idx];
    } else if (std::find(roots.begin(), roots.end(), path) != roots.end()) {
      root = path;  // the event named a watched folder itself
    } else {
      return;
    }
    std::lock_guard lk(g_dropped_mu);
    // Checked before the store is read, so repeated events for a known root cost no settings
    // access at all.
    if (g_dropped_known.count(root)) return;
    std::vector<std::string> stored = read_dropped();
    // The stored list stays free of duplicates; the root is marked known even when it was already
    // stored.
    if (std::find(stored.begin(), stored.end(), root) == stored.end()) {
      stored.push_back(root);
      settings::set_setting(kDroppedKey, nlohmann::json(stored).dump());
    }
    g_dropped_known.insert(root);
  } catch (const std::exception& e) {
    log_line(std::string("[uploader] cannot remember quota-dropped folder for ") + path + ": " + e.what());
  }
}

std::vector<std::string> quota_dropped_dirs() {
  std::lock_guard lk(g_dropped_mu);
  try {
    return read_dropped();
  } catch (const std::exception&) {
    return {};
  }
}

int rescan_quota_dropped_dirs() {
  std::vector<std::string> dirs;
  {
    std::lock_guard lk(g_dropped_mu);
    // Copied under the lock, which is released during the walks so notes arriving meanwhile are
    // not blocked.
    dirs = read_dropped();
  }
  const std::vector<std::string> roots = db::watched_roots();
  int walked = 0;
  for (const auto& d : dirs) {
    if (std::find(roots.begin(), roots.end(), d) == roots.end()) continue;  // no longer watched
    log_line("[uploader] rescanning folder that lost events while uploads were stopped: " + d);
    rescan_watch_dir(d);
    ++walked;
  }
  std::lock_guard lk(g_dropped_mu);
  // Forget only what was walked: a folder noted meanwhile waits for the next start.
  std::vector<std::string> left;
  // Removes every entry read above, including ones skipped as no longer watched, so those are
  // forgotten too.
  for (const auto& d : read_dropped())
    if (std::find(dirs.begin(), dirs.end(), d) == dirs.end()) left.push_back(d);
  settings::set_setting(kDroppedKey, nlohmann::json(left).dump());
  // Cleared so a folder dropped again after this point is written to the store anew.
  g_dropped_known.clear();
  return walked;
}

void rescan_watch_dir(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  try {
    walk_files(fs::path(folder), [](const fs::path& p) {
      std::string path = p.string();
      if (filetype_filter::allowed(path)) db::queue_add(path);
    });
  } catch (const std::exception& e) {
    log_exception("[uploader] rescan of " + folder + " failed", e);
  }
}

void scan_for_new_extensions(const std::vector<std::string>& added) {
  if (added.empty()) return;
  // Extensions are matched first, so the filter is asked only about files with a newly added
  // extension.
  std::set<std::string> wanted(added.begin(), added.end());
  std::vector<std::string> roots = db::watched_roots();
  for (const auto& root : roots) {
    try {
      walk_files(fs::path(root), [&](const fs::path& p) {
        std::string path = p.string();
        if (!wanted.count(filetype_filter::extension_of(path))) return;
        if (!filetype_filter::allowed(path)) return;
        db::queue_add(path);
      });
    } catch (const std::exception& e) {
      log_exception("[uploader] new-extension scan of " + root + " failed", e);
    }
  }
}

}  // namespace lr::uploader
