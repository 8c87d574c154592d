#pragma once
// The folder watcher: turns file-system events inside the watched folders into upload-queue
// rows. One event source serves every watched folder; each folder has one handler. Events
// pass a chain of filters (quota, temporary names, recent restores, repeated events,
// allowed extensions) before the path is offered to the queue.
#include <functional>
#include <memory>
#include <string>

#include "workers/fs_event_source.h"

namespace lr::watcher {

void start();
void stop();
void add(const std::string& folder, bool recursive = true);
void remove(const std::string& folder);
bool is_started();

// True when the path's temporary base name was seen as a temporary file within the
// recent-restore window.
bool restore_suppressed(const std::string& path);
// Records the temporary base name of a temporary file name with the current time.
void note_recent_restore_temp(const std::string& path);

// The temporary-name rule and the temporary base name; both take a bare file name.
bool _is_temp_name(const std::string& name);
std::string _temp_base_name(const std::string& name);

// One event as the source delivers it, and the handling chain for one path.
void on_event(const fsevents::Event& event);
void handle_path(const std::string& path);

// ---- seams for tests ----
struct Settings {
  double debounce_s = 1.5;
  double recent_restore_s = 3.0;
  bool debug = false;
};
// Read from LR_WATCH_DEBOUNCE_SEC, LR_RECENT_RESTORE_SEC and LR_WATCH_DEBUG once, when the
// watcher is first used.
Settings settings_from_env();
void set_settings(const Settings& s);
Settings current_settings();
void set_clock(std::function<double()> now);  // wall seconds; empty restores the real clock
void set_event_source_factory(std::function<std::unique_ptr<fsevents::EventSource>()> factory);
// Forgets the debounce and recent-restore tables.
void _clear_tables();

}  // namespace lr::watcher
