#pragma once
// The initial scan: when a folder is added to the watched folders, one background thread
// walks it and enqueues every allowed file that the ignore rules do not reject.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lr::initial_sync {

// True when the final component of the path is a system, lock, partial or hidden name.
bool _should_ignore(const std::string& path);

// Hook for the pause taken after every 200 new rows (tests replace it).
void set_pause_hook(std::function<void(double seconds)> hook);

// Walks the folder on the calling thread; returns the number of rows created. Throws when a
// non-recursive scan cannot list the folder.
int scan(const std::string& folder, bool recursive);

// The scan's walk with its rules (hidden and linked folders not entered, regular files and
// links to them only, ignore rules, allowed extensions), for other walkers that want the same
// files: the watcher's walks of folders that appear. Paths are the folder's spelling joined
// with the entry names. Returns the number of rows created; throws like scan().
struct WalkOptions {
  // Asked for each candidate before the extension test; true keeps the file out.
  std::function<bool(const std::string& path)> skip;
  // Asked before each entry; false ends the walk early (a worker that is stopping).
  std::function<bool()> keep_going;
};
int enqueue_tree(const std::string& folder, bool recursive, const WalkOptions& options = {});

// Starts scan() on a new background thread and returns at once. The folder is remembered in
// the settings store (key "unfinished_scans") until its scan has ended, so a run that stops
// mid-scan (a kill, a crash, a shut-down) leaves the rest of the folder to the next start
// instead of never backing it up.
void start(const std::string& folder, bool recursive = true);

// Start-up: scans again every remembered folder that is still watched (with its stored
// recursive flag) and forgets the others. The walk only offers paths, and a path the queue
// already holds is never enqueued twice, so scanning a folder again is harmless. While
// `uploads_stopped` answers true (stopped by quota) the folder is handed to `note_dropped`
// instead, as a new folder's scan would be skipped. Returns the number of scans started.
int resume_unfinished(const std::function<bool()>& uploads_stopped = {},
                      const std::function<void(const std::string&)>& note_dropped = {});
std::vector<std::string> unfinished_scans();

// Number of scans still running, and a wait for none to be left (tests, shut-down).
int active_scans();
bool wait_idle(std::chrono::milliseconds timeout);

}  // namespace lr::initial_sync
