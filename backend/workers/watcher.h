#pragma once
// The folder watcher: turns file-system events inside the watched folders into upload-queue
// rows. One event source serves every watched folder; each folder has one handler. Events
// pass a chain of filters (quota, temporary names, recent restores, repeated events,
// allowed extensions) before the path is offered to the queue.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "workers/fs_event_source.h"

namespace lr::watcher {

// Each stored folder is followed by its stored path, and every path offered to the queue is
// spelled from it (a folder added through a symbolic link keeps the link's spelling). A
// folder that is missing, deleted or moved away is not watched (nothing that happens inside
// it elsewhere is offered) and is watched again, and walked with the initial scan's rules, as
// soon as a folder is at its path. A folder that appears inside a recursive watched folder
// (moved in, or created with files already in it) is walked the same way. These walks, and
// the rescan after lost events, run on the watcher's own thread, never on event delivery.
//
// start() reads the settings below; a value that does not parse makes it throw
// std::invalid_argument naming the variable, and nothing is started.
void start();
void stop();
void add(const std::string& folder, bool recursive = true);
void remove(const std::string& folder);
bool is_started();

// Held by restore code for as long as it writes restored files into the user's folders: a
// running restore job (from its start until it finishes or is abandoned) and every call of the
// direct restore route. Restores write each file under a temporary name and rename it to its
// final name; while at least one RestoreWriting is alive (and for one recent-restore window
// after the last one ends, since the kernel reports those renames a moment later), such a
// rename within the window is taken for a restore and not queued, so restored photos are not
// uploaded again. At any other time the same rename is an ordinary save (a browser download
// "photo.jpg.part" -> "photo.jpg", an editor's safe save) and the final name is queued.
// Any number may be alive at once, on any threads; it is cheap to create and destroy.
class RestoreWriting {
 public:
  RestoreWriting();
  ~RestoreWriting();
  RestoreWriting(const RestoreWriting&) = delete;
  RestoreWriting& operator=(const RestoreWriting&) = delete;
};
// True while a RestoreWriting is alive or the last one ended within the recent-restore window.
bool restore_writing();

// True when a restore is writing (above) and the path's temporary base name was seen as a
// temporary file within the recent-restore window.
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
// Forgets the debounce and recent-restore tables and when the last restore write ended.
void _clear_tables();
// Waits until the watcher's own thread has no walk queued or running.
bool _wait_walks(std::chrono::milliseconds timeout);

}  // namespace lr::watcher
