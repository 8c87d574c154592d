#pragma once
// The upload component: quota state, the verify-size flag, and the on-demand walks that
// enqueue files already lying in watched folders.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"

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
// Sets aside bytes of the known remaining quota (total - used - already set aside) for a file
// about to be ticketed; false when they do not fit. Always true while the quota is unknown.
// Two workers cutting their batches at once would otherwise both count the same free bytes.
bool _reserve_quota(int64_t bytes);
// Gives set-aside bytes back once their file is finished (stored or not).
void _release_reservation(int64_t bytes);
// Stopped by quota, as the routes and workers use the phrase.
inline bool stopped_by_quota() { return admin_quota_locked() || quota_exceeded(); }
// Forgets all quota state (tests).
void _reset_quota_for_tests();

// ---- upload workers ----
// Each worker repeats one upload pass: claim up to 100 pending rows carrying both digests,
// derive their object keys, cut the batch at the remaining quota, ask the admin server for
// one ticket per file in one request, post each file's bytes to B2 with its ticket, and
// finish every row (done with a local record, a usage event and a catalogue note; or back
// to pending with a retry note). Two in-flight permits, shared by all workers, bound the
// simultaneous ticket requests and uploads.

// What the workers take from other components; tests replace single members. An empty
// member means the real one.
struct WorkerHooks {
  std::function<nlohmann::json()> identity;     // the identity object; {} when there is none
  std::function<std::string()> device_id;       // setting "device_id"
  std::function<void(const nlohmann::json&)> post_usage;  // kind "usage", post or queue
  // The subscription-detail and month-usage answer bodies for an e-mail (any status);
  // throws when the admin server cannot be reached.
  std::function<std::pair<std::string, std::string>(const std::string& email)> read_quota;
  // Back-off pauses of the ticket request (seconds). The real one waits on the stop event.
  std::function<void(double)> backoff_sleep;
  http::Client* client = nullptr;  // tickets and byte uploads
};
void set_worker_hooks(WorkerHooks hooks);

// Starts `count` workers ("uploader-1", ...); returns at once while any worker is alive.
// Before the threads start: a forced catalogue flush (numeric user id only), the start-up
// quota read, and a walk of the quota-dropped folders when uploads are not stopped.
void start(int count = 1);
// Sets the stop event and waits up to 2.0 s for each worker.
void stop();
bool running();
bool get_verify_size();

// The start-up quota read (also run by start): total from the subscription's
// storage_quota_b, used from stored_bytes (or bytes_stored_end); sets the hard lock when the
// known quota is already used up. Logs "[uploader] quota init failed: ..." on failure.
void init_quota_from_admin();

// Attempts per ticket request and per file upload: LR_UPLOAD_RETRY_MAX, default 5.
int retry_max();
// Pause after the failed ticket attempt `a` (0-based) when another follows: 0, 5, 30, then
// 300 * (a - 2) up to 600 s.
double ticket_backoff_seconds(int attempt_index);
bool is_transient_error(const std::string& error);
bool is_quota_error(const std::string& error);

// The restore check: true when the file was just written by a restore (a restore lock file
// in its folder, or a live `restored_suppress` row for this user and source).
bool restore_suppressed(const std::string& path);

// ---- quota-dropped folders ----
// While uploads are stopped by quota the watcher drops events and new folders get no initial
// scan, so nothing would ever queue those files. Each watched folder that lost something is
// remembered in the settings store (key "quota_dropped_dirs", a JSON list of stored root
// paths) and walked again at the next start of the workers when uploads are not stopped.
// `path` is the file or folder the dropped event named; the watched root holding it is kept.
void note_quota_dropped(const std::string& path);
std::vector<std::string> quota_dropped_dirs();
// Walks every remembered folder that is still watched, then forgets them all. Returns how
// many folders were walked.
int rescan_quota_dropped_dirs();

// ---- walks ----
// Walks the whole tree below folder (hidden folders entered, no ignore rules) and enqueues
// every allowed file. An empty path or one that is not a folder does nothing.
void rescan_watch_dir(const std::string& folder);
// Walks every watched folder and enqueues the files whose extension is in `added`
// (lower-case, leading dot) and that the file-type filter allows.
void scan_for_new_extensions(const std::vector<std::string>& added);

}  // namespace lr::uploader
