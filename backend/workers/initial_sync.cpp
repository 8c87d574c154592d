/*
 * Walks folders and puts their eligible files on the upload queue, either on the caller's thread
 * through scan and enqueue_tree, or on a detached thread through start. Before its thread runs,
 * start adds the folder to the unfinished_scans setting, and the thread removes it when it ends.
 * resume_unfinished uses that list to restart scans a stopped run left behind, but only for
 * folders still in the watched list. g_mu guards the count of running scan threads, which
 * wait_idle and active_scans read, and the pause hook; g_unfinished_mu serialises the setting's
 * read-modify-write.
 */
#include "initial_sync.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <map>
#include <condition_variable>
#include <filesystem>
#include <sys/stat.h>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "db_dirs.h"
#include "db_queue.h"
#include "db_settings.h"
#include "local_path.h"
#include "log.h"
#include "workers/filetype_filter.h"

namespace fs = std::filesystem;

namespace lr::initial_sync {
namespace {

std::mutex g_mu;
std::condition_variable g_cv;
// Scan threads started by start() that have not ended yet; wait_idle waits on g_cv until this
// reaches zero.
int g_active = 0;

constexpr const char* kUnfinishedKey = "unfinished_scans";
// Serialises the read-modify-write of the remembered list between scans.
std::mutex g_unfinished_mu;

std::vector<std::string> read_unfinished() {
  // A missing setting defaults to "[]". Malformed JSON or a non-array gives an empty list, and
  // non-string entries are skipped.
  auto j = nlohmann::json::parse(settings::get_setting(kUnfinishedKey, "[]"), nullptr, false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void remember_unfinished(const std::string& folder, bool add) {
  try {
    std::lock_guard lk(g_unfinished_mu);
    std::vector<std::string> dirs = read_unfinished();
    auto it = std::find(dirs.begin(), dirs.end(), folder);
    // Adding a folder already listed, or removing one not listed, writes nothing, so the list
    // never holds duplicates.
    if (add == (it != dirs.end())) return;
    if (add) {
      dirs.push_back(folder);
    } else {
      dirs.erase(it);
    }
    settings::set_setting(kUnfinishedKey, nlohmann::json(dirs).dump());
  } catch (const std::exception& e) {
    log_line("[initial-sync] cannot note the scan of " + folder + ": " + e.what());
  }
}
std::function<void(double)> g_pause;

void pause(double seconds) {
  std::function<void(double)> hook;
  {
    std::lock_guard lk(g_mu);
    hook = g_pause;
  }
  if (hook) {
    hook(seconds);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

// A regular file, or a link that leads to one.
bool is_candidate_file(const fs::directory_entry& e) {
  std::error_code ec;
  // is_regular_file follows links; an error such as a broken link reads as false, so the entry is
  // skipped.
  return e.is_regular_file(ec);
}

struct Counter {
  const WalkOptions& options;
  int count = 0;
  // An unset keep_going means keep walking; otherwise the walk stops as soon as it returns false.
  bool going() const { return !options.keep_going || options.keep_going(); }
  void offer(const std::string& path) {
    try {
      // The caller's skip and the extension filter both run before any database call.
      if (options.skip && options.skip(path)) return;
      if (!filetype_filter::allowed(path)) return;
      // An empty result means no new row was made, and only then are the file's size and
      // modification time compared.
      bool queued = db::enqueue_path(path).has_value();
      if (!queued) {
        // Changed while nobody watched it (edited while the service was not running).
        struct stat st {};
        queued = ::stat(path.c_str(), &st) == 0 &&
                 db::requeue_if_changed(path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec));
        if (queued) log_line("[initial-sync] changed since its row was finished; queued again: " + path);
      }
      if (queued) {
        ++count;
        // Only queued files count: 1,000 of them add five pauses of 50 ms, 0.25 s in all.
        if (count % 200 == 0) pause(0.05);
      }
    } catch (const std::exception& e) {
      log_line("[initial-sync] enqueue failed for " + path + ": " + e.what());
    }
  }
};

// Top-down walk: hidden folders and linked folders are not entered; folders that cannot be
// listed are passed over.
void walk_recursive(const fs::path& dir, Counter& counter) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A folder that cannot be opened is passed over without a log line.
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != end; it.increment(ec)) {
    // An iteration error ends this folder's listing, but the subfolders gathered before it are
    // still walked.
    if (ec || !counter.going()) break;
    const fs::directory_entry& e = *it;
    std::error_code tec;
    if (e.is_directory(tec)) {
      // is_directory follows links, so a link to a folder lands here and is skipped; only real
      // folders are entered.
      if (e.is_symlink(tec)) continue;
      std::string name = e.path().filename().string();
      if (!name.empty() && name[0] == '.') continue;
      subdirs.push_back(e.path());
      continue;
    }
    if (!is_candidate_file(e)) continue;
    if (_should_ignore(e.path().filename().string())) continue;
    counter.offer(e.path().string());
  }
  // All files of a folder are offered before any of its subfolders is entered, with the stop check
  // between subfolders.
  for (const auto& d : subdirs) {
    if (!counter.going()) return;
    walk_recursive(d, counter);
  }
}

}  // namespace

// Matches the lower-cased final name: "IMG.JPG.PART" matches the .part suffix. Any name longer
// than one character that starts with a dot is ignored, so ".jpg" is, while "." is not.
bool _should_ignore(const std::string& path) {
  std::string name = text::lower(text::file_name(path));
  static const std::array<std::string_view, 3> kNames = {".ds_store", "thumbs.db", "desktop.ini"};
  static const std::array<std::string_view, 6> kSuffixes = {".lck", ".tmp", ".lock", ".part", ".temp", ".crdownload"};
  static const std::array<std::string_view, 3> kPrefixes = {"._", ".~", "~$"};
  for (auto n : kNames)
    if (name == n) return true;
  for (auto s : kSuffixes)
    if (name.ends_with(s)) return true;
  for (auto p : kPrefixes)
    if (name.starts_with(p)) return true;
  return name.size() > 1 && name[0] == '.';
}

void set_pause_hook(std::function<void(double)> hook) {
  std::lock_guard lk(g_mu);
  g_pause = std::move(hook);
}

int enqueue_tree(const std::string& folder, bool recursive, const WalkOptions& options) {
  if (local_path::has_nul(folder)) return 0;
  Counter counter{options};
  if (recursive) {
    walk_recursive(fs::path(folder), counter);
  } else {
    // Unlike the recursive walk, a folder that cannot be listed ends the walk with its error.
    for (const auto& e : fs::directory_iterator(fs::path(folder))) {
      if (!counter.going()) break;
      // These checks and the iterator have no error_code forms, so a failure throws to the caller.
      if (e.is_directory()) continue;
      if (!is_candidate_file(e)) continue;
      if (_should_ignore(e.path().filename().string())) continue;
      counter.offer(e.path().string());
    }
  }
  return counter.count;
}

int scan(const std::string& folder, bool recursive) {
  std::error_code ec;
  // has_nul is checked first, so fs::exists never sees such a path; an error from exists also
  // reads as not found.
  if (local_path::has_nul(folder) || !fs::exists(folder, ec)) {
    log_line("[initial-sync] skip (not found): " + folder);
    return 0;
  }
  if (!fs::is_directory(folder, ec)) {
    log_line("[initial-sync] skip (not a dir): " + folder);
    return 0;
  }
  int count = enqueue_tree(folder, recursive);
  log_line("[initial-sync] enqueued " + std::to_string(count) + " file(s) from " + folder +
           " (recursive=" + (recursive ? "True" : "False") + ")");
  return count;
}

void start(const std::string& folder, bool recursive) {
  // Remembered before the thread exists, so a run that stops at any point after this leaves the
  // folder to be resumed.
  remember_unfinished(folder, true);
  {
    std::lock_guard lk(g_mu);
    // Counted before the thread starts, so a wait_idle called right after start() already waits
    // for it.
    ++g_active;
  }
  // Detached, so nothing joins it; callers wait through wait_idle or poll active_scans. folder is
  // captured by value.
  std::thread([folder, recursive] {
    try {
      scan(folder, recursive);
    } catch (const std::exception& e) {
      log_exception("Exception in initial scan thread for " + folder, e);
    } catch (...) {
      log_unknown_exception("Exception in initial scan thread for " + folder);
    }
    // Ended, whatever its result: a folder that cannot be walked is not worth a walk at every
    // start. Only a run that stops before this line leaves the folder remembered.
    remember_unfinished(folder, false);
    std::lock_guard lk(g_mu);
    --g_active;
    g_cv.notify_all();
  }).detach();
}

std::vector<std::string> unfinished_scans() {
  std::lock_guard lk(g_unfinished_mu);
  return read_unfinished();
}

int resume_unfinished(const std::function<bool()>& uploads_stopped,
                      const std::function<void(const std::string&)>& note_dropped) {
  const std::vector<std::string> dirs = unfinished_scans();
  if (dirs.empty()) return 0;
  std::map<std::string, bool> watched;
  for (const auto& d : db::list_dirs()) watched[d.path] = d.recursive;
  int started = 0;
  for (const auto& folder : dirs) {
    auto w = watched.find(folder);
    // A folder that is still watched is dropped instead of resumed while uploads_stopped reports
    // true; note_dropped hears of it, and it is forgotten below.
    if (w != watched.end() && uploads_stopped && uploads_stopped()) {
      if (note_dropped) note_dropped(folder);
    } else if (w != watched.end()) {
      log_line("[initial-sync] resuming the scan a stopped run left unfinished: " + folder);
      start(folder, w->second);
      ++started;
      // Skips the removal below; the started thread removes the folder itself when it ends.
      continue;
    }
    // Reached by folders no longer watched and by dropped ones.
    remember_unfinished(folder, false);
  }
  return started;
}

int active_scans() {
  std::lock_guard lk(g_mu);
  return g_active;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lk(g_mu);
  // True when the count is zero by the timeout; the predicate also covers a count already at zero
  // and spurious wakeups.
  return g_cv.wait_for(lk, timeout, [] { return g_active == 0; });
}

}  // namespace lr::initial_sync
