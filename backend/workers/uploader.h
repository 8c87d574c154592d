#pragma once
// The upload component: quota state, the verify-size flag, and the on-demand walks that
// enqueue files already lying in watched folders.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lr::uploader {

// ---- verify-size flag (held for reporting) ----
void set_verify_size(bool on);
bool verify_size();

// ---- quota ----
// The hard lock lasts exactly one run of the process: it is held in memory, so a new run
// starts unlocked whatever happened before.
bool admin_quota_locked();
void set_admin_quota_lock(const std::string& reason = "quota_exceeded");
std::string admin_quota_lock_reason();
// Locked, or the known quota is used up (a known total of 0 counts as used up).
bool quota_exceeded();
std::optional<int64_t> _remaining_quota();
void _set_quota(int64_t total, int64_t used);
void _consume_quota(int64_t bytes);
// Stopped by quota, as the routes and workers use the phrase.
inline bool stopped_by_quota() { return admin_quota_locked() || quota_exceeded(); }
// Forgets all quota state (tests).
void _reset_quota_for_tests();

// ---- walks ----
// Walks the whole tree below folder (hidden folders entered, no ignore rules) and enqueues
// every allowed file. An empty path or one that is not a folder does nothing.
void rescan_watch_dir(const std::string& folder);
// Walks every watched folder and enqueues the files whose extension is in `added`
// (lower-case, leading dot) and that the file-type filter allows.
void scan_for_new_extensions(const std::vector<std::string>& added);

}  // namespace lr::uploader
