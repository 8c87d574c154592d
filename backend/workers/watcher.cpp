#include "watcher.h"
#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "config.h"
#include "db.h"
#include "db_dirs.h"
#include "db_queue.h"
#include "local_path.h"
#include "log.h"
#include "workers/filetype_filter.h"
#include "workers/initial_sync.h"
#include "workers/uploader.h"

namespace fs = std::filesystem;

namespace lr::watcher {
namespace {

// One stored folder as the watcher follows it: by its stored spelling, so that every path it
// offers to the queue reads as the initial scan's do.
struct Root {
  std::string folder;  // as stored
  std::string norm;    // the key that tells two spellings of one folder apart
  bool recursive = true;
};

struct Handler {
  Root root;
  fsevents::WatchId id = 0;
  dev_t dev = 0;  // the folder that was at the path when it was scheduled
  ino_t ino = 0;
};

struct State {
  std::mutex mu;  // the state lock
  std::unique_ptr<fsevents::EventSource> source;
  bool started = false;
  std::map<std::string, Handler> handlers;  // by normalised path
  // Stored folders that are not watched now because no folder is at their path (missing at
  // start, deleted, moved away), by stored path; watched again as soon as one is there.
  std::map<std::string, bool> absent;
  std::function<std::unique_ptr<fsevents::EventSource>()> factory;
};
State& state() {
  static State s;
  return s;
}

struct DebounceEntry {
  int64_t size;
  double mtime;
  double recorded;
};

std::mutex g_restore_mu;  // the recent-restore lock
std::unordered_map<std::string, double> g_recent_restore;
std::mutex g_debounce_mu;  // the debounce lock
std::unordered_map<std::string, DebounceEntry> g_debounce;

// Live RestoreWriting scopes, and when the last one ended (wall seconds; unset before any).
std::mutex g_writing_mu;
int g_writing = 0;
std::optional<double> g_writing_ended;

std::mutex g_cfg_mu;
std::optional<Settings> g_settings;
std::function<double()> g_clock;

Settings cfg() {
  std::lock_guard lk(g_cfg_mu);
  if (!g_settings) g_settings = settings_from_env();
  return *g_settings;
}

double now() {
  std::function<double()> c;
  {
    std::lock_guard lk(g_cfg_mu);
    c = g_clock;
  }
  return c ? c() : db::unix_now_f();
}

using text::file_name;
using text::lower;

void wlog(const std::string& msg) {
  if (cfg().debug) log_line("[watcher] " + msg);
}

constexpr std::array<std::string_view, 9> kTempSuffixes = {".part", ".tmp", ".temp", ".crdownload", "~",
                                                           ".swp",  ".swx", ".new",  ".bak"};
constexpr std::array<std::string_view, 4> kTempPrefixes = {"~$", ".~", ".tmp", ".temp"};

std::string normalize(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (!ec) return p.string();
  std::string s = fs::absolute(path, ec).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ---- the watcher's own thread: walks and following stored folders ----
//
// Work that must not hold up event delivery: walking a folder that appeared (moved in,
// created with files in it, a watched folder that came back), the rescan after lost events,
// and checking that every watched folder is still the one at its stored path. One thread
// does it, in arrival order; event handlers only hand work over and never wait for it.

struct Walk {
  std::string folder;  // spelled as the paths it yields should be
  bool recursive = true;
  std::string why;     // for the log line
  // The folder is a watched root whose recursive flag applies (looked up on the watcher's
  // thread: the delivery thread must not take the state lock).
  bool as_root = false;
};

class Upkeep {
 public:
  void start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      walks_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  void post(Walk w) {
    {
      std::lock_guard lk(mu_);
      if (stop_ || !thread_.joinable()) return;
      walks_.push_back(std::move(w));
    }
    cv_.notify_all();
  }
  // A watched folder left its path; look at once rather than at the next tick.
  void poke() {
    {
      std::lock_guard lk(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }
  bool stopping() {
    std::lock_guard lk(mu_);
    return stop_;
  }
  // Waits until no walk is queued or running (tests).
  bool wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return idle_cv_.wait_for(lk, timeout, [this] { return walks_.empty() && !busy_; });
  }

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<Walk> walks_;
  bool stop_ = false;
  bool poked_ = false;
  bool busy_ = false;
  std::thread thread_;
};

Upkeep& upkeep() {
  static Upkeep* u = new Upkeep();  // lives to the end of the process
  return *u;
}

constexpr auto kFollowPeriod = std::chrono::milliseconds(500);

// Watched folders whose event source said they left their path (by normalised path). Their
// watch is dead even when the same folder is back by the time we look.
std::mutex g_lost_mu;
std::set<std::string> g_lost;

bool same_folder(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

void on_root_event(const Root& root, const fsevents::Event& e);

// Caller holds the state lock. Returns true when the folder is watched after the call.
bool schedule_locked(State& s, const std::string& folder, bool recursive, bool walk_after = false) {
  std::string norm = normalize(folder);
  if (!s.source) return false;
  struct stat st {};
  if (local_path::has_nul(folder) || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    wlog("watch skip (not a dir): " + norm);
    if (!local_path::has_nul(folder)) s.absent[folder] = recursive;
    return false;
  }
  if (s.handlers.count(norm)) {
    wlog("already watching: " + norm);
    s.absent.erase(folder);
    return true;
  }
  Root root{folder, norm, recursive};
  // The stored spelling, so events carry the paths the initial scan uses for the same files.
  fsevents::WatchId id = s.source->schedule(folder, recursive, [root](const fsevents::Event& e) { on_root_event(root, e); });
  s.handlers[norm] = Handler{root, id, st.st_dev, st.st_ino};
  s.absent.erase(folder);
  wlog("watching: " + norm + " (recursive=" + (recursive ? "True" : "False") + ")");
  if (walk_after) upkeep().post({folder, recursive, "watched again"});
  return true;
}

// Caller holds the state lock.
void unschedule_locked(State& s, std::map<std::string, Handler>::iterator it) {
  try {
    s.source->unschedule(it->second.id);
  } catch (const std::exception& e) {
    wlog("unschedule failed for " + it->first + ": " + e.what());
  }
  s.handlers.erase(it);
}

// Every watched folder still the one at its stored path; every absent one looked for again.
void follow_roots() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.started || !s.source) return;
  std::set<std::string> lost;
  {
    std::lock_guard ll(g_lost_mu);
    lost.swap(g_lost);
  }
  for (auto it = s.handlers.begin(); it != s.handlers.end();) {
    auto next = std::next(it);
    const Handler& h = it->second;
    if (lost.count(it->first) || !same_folder(h.root.folder, h.dev, h.ino)) {
      wlog("folder left its path: " + h.root.folder);
      s.absent[h.root.folder] = h.root.recursive;
      unschedule_locked(s, it);
    }
    it = next;
  }
  for (auto [folder, recursive] : std::map<std::string, bool>(s.absent)) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    try {
      schedule_locked(s, folder, recursive, true);
    } catch (const std::exception& e) {
      wlog("cannot watch " + folder + ": " + e.what());
    }
  }
}

bool walk_skips(const std::string& path) {
  return uploader::stopped_by_quota() || _is_temp_name(file_name(path)) || restore_suppressed(path);
}

void Upkeep::run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (walks_.empty()) {
      idle_cv_.notify_all();
      cv_.wait_for(lk, kFollowPeriod, [this] { return stop_ || poked_ || !walks_.empty(); });
      if (stop_) break;
      poked_ = false;
      lk.unlock();
      try {
        follow_roots();
      } catch (const std::exception& e) {
        log_exception("[watcher] following watched folders", e);
      }
      lk.lock();
      continue;
    }
    Walk w = std::move(walks_.front());
    walks_.pop_front();
    busy_ = true;
    lk.unlock();
    try {
      if (w.as_root) {
        State& s = state();
        std::lock_guard sl(s.mu);
        auto it = s.handlers.find(normalize(w.folder));
        w.recursive = it != s.handlers.end() && it->second.root.recursive;
        if (it == s.handlers.end()) w.folder.clear();  // no longer watched
      }
      if (!w.folder.empty() && uploader::stopped_by_quota()) uploader::note_quota_dropped(w.folder);
      if (!w.folder.empty() && !uploader::stopped_by_quota()) {
        initial_sync::WalkOptions opts;
        opts.skip = walk_skips;
        opts.keep_going = [this] { return !stopping(); };
        int n = initial_sync::enqueue_tree(w.folder, w.recursive, opts);
        wlog("walked " + w.folder + " (" + w.why + "): " + std::to_string(n) + " new");
      }
    } catch (const std::exception& e) {
      log_line("[watcher] walk of " + w.folder + " failed: " + e.what());
    }
    lk.lock();
    busy_ = false;
  }
  idle_cv_.notify_all();
}

std::unique_ptr<fsevents::EventSource> make_source(State& s) {
  auto src = s.factory ? s.factory() : fsevents::make_platform_event_source();
  src->set_overflow_handler([](const std::string& scheduled) {
    // Events were lost: the files behind them would never be queued. Walk the folder again
    // (on the watcher's own thread, with its rules), unless uploads are stopped by quota,
    // when events are dropped anyway.
    if (uploader::stopped_by_quota()) return uploader::note_quota_dropped(scheduled);
    log_line("[watcher] events lost; rescanning " + scheduled);
    upkeep().post({scheduled, true, "events lost", true});
  });
  return src;
}

// A new source with every stored folder scheduled, started. Caller holds the state lock.
void build_source_locked(State& s) {
  s.source = make_source(s);
  s.handlers.clear();
  s.absent.clear();
  for (const auto& d : db::list_watch_dirs()) {
    try {
      schedule_locked(s, d.path, d.recursive);
    } catch (const std::exception& e) {
      log_line("[watcher] cannot watch " + d.path + ": " + e.what());
    }
  }
  s.source->start();
}

// Caller holds the state lock.
void rebuild_locked(State& s) {
  if (s.source) {
    try {
      s.source->stop(5.0);
    } catch (...) {
    }
  }
  build_source_locked(s);
}

// True when a folder below root should be entered by the initial scan: none of the names
// between them is hidden.
bool visible_below(const Root& root, const std::string& folder) {
  std::string rel = folder.size() > root.folder.size() ? folder.substr(root.folder.size()) : "";
  size_t at = 0;
  while (at < rel.size()) {
    while (at < rel.size() && rel[at] == '/') ++at;
    if (at < rel.size() && rel[at] == '.') return false;
    at = rel.find('/', at);
    if (at == std::string::npos) break;
  }
  return true;
}

void on_root_event(const Root& root, const fsevents::Event& e) {
  if (e.is_directory && e.kind == fsevents::Kind::Deleted && e.src_path == root.folder) {
    // The watched folder itself left its path; follow it by the path.
    wlog("folder left its path: " + root.folder);
    {
      std::lock_guard ll(g_lost_mu);
      g_lost.insert(root.norm);
    }
    upkeep().poke();
    return;
  }
  if (e.is_directory && e.kind == fsevents::Kind::Created) {
    // A folder moved in (or created with files already in it) reports only itself: walk it
    // as the initial scan would, if the root's flag reaches into sub-folders at all.
    if (root.recursive && uploader::stopped_by_quota()) return uploader::note_quota_dropped(e.src_path);
    if (root.recursive && visible_below(root, e.src_path)) {
      upkeep().post({e.src_path, true, "folder appeared"});
    }
    return;
  }
  on_event(e);
}

}  // namespace

Settings settings_from_env() {
  auto env = config::process_env();
  auto window = [&](const char* name, double dflt) {
    double v = config::env_seconds(env, name, dflt);
    // NaN or a negative window would turn the filter off without a word; refuse it as well.
    if (!std::isfinite(v) || v < 0) {
      throw std::invalid_argument(std::string(name) + " is not a decimal number of seconds: '" + *env(name) + "'");
    }
    return v;
  };
  Settings s;
  s.debounce_s = window("LR_WATCH_DEBOUNCE_SEC", 1.5);
  s.recent_restore_s = window("LR_RECENT_RESTORE_SEC", 3.0);
  s.debug = config::env_switch(env, "LR_WATCH_DEBUG");
  return s;
}

void set_settings(const Settings& s) {
  std::lock_guard lk(g_cfg_mu);
  g_settings = s;
}

Settings current_settings() { return cfg(); }

void set_clock(std::function<double()> c) {
  std::lock_guard lk(g_cfg_mu);
  g_clock = std::move(c);
}

void set_event_source_factory(std::function<std::unique_ptr<fsevents::EventSource>()> factory) {
  std::lock_guard lk(state().mu);
  state().factory = std::move(factory);
}

void _clear_tables() {
  {
    std::lock_guard lk(g_writing_mu);
    g_writing_ended.reset();
  }
  {
    std::lock_guard lk(g_restore_mu);
    g_recent_restore.clear();
  }
  std::lock_guard lk(g_debounce_mu);
  g_debounce.clear();
}

bool _is_temp_name(const std::string& name) {
  std::string l = lower(name);
  for (auto s : kTempSuffixes)
    if (l.ends_with(s)) return true;
  for (auto p : kTempPrefixes)
    if (l.starts_with(p)) return true;
  return false;
}

std::string _temp_base_name(const std::string& name) {
  std::string base = name;
  for (auto s : kTempSuffixes) {
    if (base.ends_with(s)) {
      base.erase(base.size() - s.size());
      break;
    }
  }
  for (auto p : kTempPrefixes) {
    if (base.starts_with(p)) {
      base.erase(0, p.size());
      break;
    }
  }
  return base;
}

void start() {
  // The settings are read here, once: a value that does not parse stops the start (and so the
  // service's start-up) instead of failing every event later.
  cfg();
  State& s = state();
  {
    std::lock_guard lk(s.mu);
    if (s.started) {
      wlog("start: already started");
      return;
    }
    build_source_locked(s);
    s.started = true;
  }
  upkeep().start();
}

void stop() {
  // First the watcher's own thread, which takes the state lock itself.
  upkeep().stop();
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.started) {
    wlog("stop: not started");
    return;
  }
  try {
    if (s.source) s.source->stop(5.0);
  } catch (...) {
  }
  s.source.reset();
  s.handlers.clear();
  s.absent.clear();
  s.started = false;
}

void add(const std::string& folder, bool recursive) {
  db::add_watch_dir(folder, recursive);
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.started) schedule_locked(s, folder, recursive);
}

void remove(const std::string& folder) {
  db::remove_watch_dir(folder);
  State& s = state();
  // Never scheduled; the text before the NUL may name another folder that is.
  if (local_path::has_nul(folder)) return;
  std::lock_guard lk(s.mu);
  std::string norm = normalize(folder);
  for (auto it = s.absent.begin(); it != s.absent.end();) {
    it = (it->first == folder || normalize(it->first) == norm) ? s.absent.erase(it) : std::next(it);
  }
  auto it = s.handlers.find(norm);
  if (it == s.handlers.end() || !s.source) return;
  try {
    s.source->unschedule(it->second.id);
    s.handlers.erase(it);
  } catch (const std::exception& e) {
    wlog("unschedule failed for " + norm + ": " + e.what() + "; rebuilding");
    rebuild_locked(s);
  }
}

bool is_started() {
  std::lock_guard lk(state().mu);
  return state().started;
}

bool _wait_walks(std::chrono::milliseconds timeout) { return upkeep().wait_idle(timeout); }

RestoreWriting::RestoreWriting() {
  std::lock_guard lk(g_writing_mu);
  ++g_writing;
}

RestoreWriting::~RestoreWriting() {
  double t = now();
  std::lock_guard lk(g_writing_mu);
  if (--g_writing == 0) g_writing_ended = t;
}

bool restore_writing() {
  double window = cfg().recent_restore_s;
  double t = now();
  std::lock_guard lk(g_writing_mu);
  return g_writing > 0 || (g_writing_ended && t - *g_writing_ended <= window);
}

bool restore_suppressed(const std::string& path) {
  if (!restore_writing()) return false;
  std::string base = _temp_base_name(file_name(path));
  double window = cfg().recent_restore_s;
  std::lock_guard lk(g_restore_mu);
  auto it = g_recent_restore.find(base);
  return it != g_recent_restore.end() && now() - it->second <= window;
}

void note_recent_restore_temp(const std::string& path) {
  std::string name = file_name(path);
  if (!_is_temp_name(name)) return;
  std::string base = _temp_base_name(name);
  double t = now();
  std::lock_guard lk(g_restore_mu);
  g_recent_restore[base] = t;
}

void on_event(const fsevents::Event& e) {
  switch (e.kind) {
    case fsevents::Kind::Created:
    case fsevents::Kind::Modified:
      if (!e.is_directory) handle_path(e.src_path);
      break;
    case fsevents::Kind::Moved: {
      std::error_code ec;
      if (!e.dest_path.empty() && fs::is_regular_file(e.dest_path, ec)) handle_path(e.dest_path);
      break;
    }
    case fsevents::Kind::Deleted:
      break;
  }
}

void handle_path(const std::string& path) {
  if (path.empty()) return;
  if (uploader::stopped_by_quota()) return uploader::note_quota_dropped(path);

  std::string name = file_name(path);
  if (_is_temp_name(name)) {
    std::string base = _temp_base_name(name);
    double t = now();
    {
      std::lock_guard lk(g_restore_mu);
      g_recent_restore[base] = t;
    }
    wlog("restore-temp noted for base=" + base);
    wlog("skip temp: " + path);
    return;
  }

  if (restore_suppressed(path)) {
    wlog("restore suppression hit for " + path);
    wlog("skip suppressed-by-restore: " + path);
    return;
  }

  std::string norm = normalize(path);
  struct stat st {};
  const bool examined = ::stat(norm.c_str(), &st) == 0;
  if (examined) {
    if (!S_ISREG(st.st_mode)) {
      wlog("skip not a regular file: " + path);  // a pipe, socket or device holds no photo
      return;
    }
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    double t = now();
    double window = cfg().debounce_s;
    std::lock_guard lk(g_debounce_mu);
    auto it = g_debounce.find(norm);
    if (it != g_debounce.end() && it->second.size == st.st_size && it->second.mtime == mtime &&
        t - it->second.recorded <= window) {
      wlog("debounce suppress: " + norm + " same (size,mtime) within window");
      return;
    }
    g_debounce[norm] = DebounceEntry{static_cast<int64_t>(st.st_size), mtime, t};
  }

  try {
    if (!filetype_filter::allowed(path)) return;
    if (!db::queue_add(path) && examined &&
        db::requeue_if_changed(path, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec))) {
      wlog("changed since its row was finished; queued again: " + path);
    }
    wlog("enqueued: " + path);
  } catch (const std::exception& e) {
    wlog("enqueue error for " + path + ": " + e.what());
  }
}

}  // namespace lr::watcher
