#include "watcher.h"
#include "text.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "config.h"
#include "db.h"
#include "db_dirs.h"
#include "db_queue.h"
#include "local_path.h"
#include "log.h"
#include "workers/filetype_filter.h"
#include "workers/uploader.h"

namespace fs = std::filesystem;

namespace lr::watcher {
namespace {

struct Handler {
  std::string folder;
  bool recursive = true;
  fsevents::WatchId id = 0;
};

struct State {
  std::mutex mu;  // the state lock
  std::unique_ptr<fsevents::EventSource> source;
  bool started = false;
  std::map<std::string, Handler> handlers;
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

std::unique_ptr<fsevents::EventSource> make_source(State& s) {
  auto src = s.factory ? s.factory() : fsevents::make_platform_event_source();
  src->set_overflow_handler([](const std::string& root) {
    // Events were lost: the files behind them would never be queued. Walk the folder again,
    // unless uploads are stopped by quota, when events are dropped anyway.
    if (uploader::stopped_by_quota()) return uploader::note_quota_dropped(root);
    log_line("[watcher] events lost; rescanning " + root);
    uploader::rescan_watch_dir(root);
  });
  return src;
}

// Caller holds the state lock.
void schedule_locked(State& s, const std::string& folder, bool recursive) {
  std::string norm = normalize(folder);
  if (!s.source) return;
  std::error_code ec;
  if (local_path::has_nul(folder) || !fs::is_directory(norm, ec)) {
    wlog("watch skip (not a dir): " + norm);
    return;
  }
  if (s.handlers.count(norm)) {
    wlog("already watching: " + norm);
    return;
  }
  fsevents::WatchId id = s.source->schedule(norm, recursive, [](const fsevents::Event& e) { on_event(e); });
  s.handlers[norm] = Handler{norm, recursive, id};
  wlog("watching: " + norm + " (recursive=" + (recursive ? "True" : "False") + ")");
}

// A new source with every stored folder scheduled, started. Caller holds the state lock.
void build_source_locked(State& s) {
  s.source = make_source(s);
  s.handlers.clear();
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

}  // namespace

Settings settings_from_env() {
  auto env = config::process_env();
  Settings s;
  s.debounce_s = config::env_seconds(env, "LR_WATCH_DEBOUNCE_SEC", 1.5);
  s.recent_restore_s = config::env_seconds(env, "LR_RECENT_RESTORE_SEC", 3.0);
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
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.started) {
    wlog("start: already started");
    return;
  }
  build_source_locked(s);
  s.started = true;
}

void stop() {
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
  if (::stat(norm.c_str(), &st) == 0) {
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
    db::queue_add(path);
    wlog("enqueued: " + path);
  } catch (const std::exception& e) {
    wlog("enqueue error for " + path + ": " + e.what());
  }
}

}  // namespace lr::watcher
