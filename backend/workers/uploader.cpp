#include "uploader.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "db_dirs.h"
#include "db_queue.h"
#include "log.h"
#include "workers/filetype_filter.h"

namespace fs = std::filesystem;

namespace lr::uploader {
namespace {

std::atomic<bool> g_verify_size{false};

struct Quota {
  std::mutex mu;
  std::optional<int64_t> total;
  std::optional<int64_t> used;
  bool locked = false;
  std::string reason;
};
Quota& quota() {
  static Quota q;
  return q;
}

// Recursive walk of every non-folder entry below root; folders that cannot be listed are
// passed over; linked folders are not entered.
void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code tec;
    if (it->is_directory(tec)) {
      if (!it->is_symlink(tec)) subdirs.push_back(it->path());
      continue;
    }
    visit(it->path());
  }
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
  if (!q.total || !q.used) return false;
  return *q.used >= *q.total;
}

std::optional<int64_t> _remaining_quota() {
  std::lock_guard lk(quota().mu);
  Quota& q = quota();
  if (!q.total || !q.used) return std::nullopt;
  return std::max<int64_t>(0, *q.total - *q.used);
}

void _set_quota(int64_t total, int64_t used) {
  std::lock_guard lk(quota().mu);
  quota().total = total;
  quota().used = used;
}

void _consume_quota(int64_t bytes) {
  std::lock_guard lk(quota().mu);
  if (quota().used) *quota().used += bytes;
}

void _reset_quota_for_tests() {
  std::lock_guard lk(quota().mu);
  quota().total.reset();
  quota().used.reset();
  quota().locked = false;
  quota().reason.clear();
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
