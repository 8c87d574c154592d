#pragma once
// Operations on the upload queue and the small catalogue tables the workers share
// (`seen`, `uploaded_files`). Every write runs under the locked-database retry and inside a
// transaction scope of the shared connection. The queue screen's reads (queue_stats,
// queue_page) run on read-only connections of their own, so they never wait for a writer.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db.h"

namespace lr::db {

// The four buckets the interface groups states into.
// Returns the states of a bucket, or nullopt for an unknown bucket name.
std::optional<std::vector<std::string>> bucket_states(const std::string& bucket);

// Inserts a pending row for a path that has never had one. Returns the new id, or nullopt
// for an empty path, a path holding a NUL (it names no file) or a path that already has a
// row in any state.
std::optional<int64_t> queue_add(const std::string& path);
// The same operation under the name the initial scan uses.
inline std::optional<int64_t> enqueue_path(const std::string& path) { return queue_add(path); }

// A path keeps its one row for good, so a file that changes after its row was finished
// would never be sent again: a copy that paused past the settle time and was stored at its
// partial size, a photo edited in place, a file created empty and written later. When the
// path's row is "done" and the file now differs from it (another size than the row's, or
// modified after the row was finished), the row goes back to "pending" without digests:
// the new content is fingerprinted and sent (under a versioned name beside the stored
// one), and content already stored ends as a duplicate without a second upload.
// `size` and `mtime_s` are the file's current size and whole-second modification time.
// Returns whether the row was re-queued.
bool requeue_if_changed(const std::string& path, int64_t size, int64_t mtime_s);

void queue_mark_done(int64_t id, const std::optional<std::string>& reason = std::nullopt);
void mark_error(int64_t id, const std::string& message);

// Status changes used by the upload workers.
void set_status(const std::vector<int64_t>& ids, const std::string& status);
void set_error_status(int64_t id, const std::string& reason);  // leaves done_at alone
// Returns true when the row was in flight ("claimed", "ticketing", "ready", "uploading").
bool return_to_pending(int64_t id);

// Counts per status; always has "pending", "uploading", "done", "error". Read from the
// trigger-kept counts, not by counting the table.
nlohmann::json queue_stats();

// Ids per row of the trigger-kept counts (the schema's triggers use the same number).
inline constexpr int64_t kQueueCountBlock = 4096;

// Rows of one bucket for the queue screen; throws std::invalid_argument for an unknown bucket.
struct QueuePage {
  nlohmann::json rows;
  int64_t total = 0;
};
QueuePage queue_page(const std::string& bucket, int64_t limit, int64_t offset, bool newest_first);

// Sets every error row back to pending, error cleared. Returns how many rows changed.
int64_t requeue_errors();

// A "duplicate" verdict only holds while the first copy of that content ends up stored. The
// upload side calls this when it finds the first copy's file gone before its content was ever
// uploaded: every row finished as "duplicate" with this SHA-256 returns to "pending" (digests
// kept, so an upload worker can claim it at once; `done_at` left as it was), and the `seen`
// record moves to the lowest-id released row, so that later copies are measured against a
// file that still exists. Returns how many rows were released; 0 writes nothing.
int64_t release_duplicates_of(const std::string& sha256);

// ---- seen ----
struct SeenRecord {
  std::string digest;
  int64_t size = 0;
  std::string first_path;
  double first_mtime = 0;
  int64_t first_seen_at = 0;
};
std::optional<SeenRecord> find_seen(const std::string& sha256);
void insert_seen(const std::string& sha256, int64_t size, double mtime, const std::string& path);
nlohmann::json to_json(const SeenRecord& r);

// ---- uploaded files ----
struct UploadedFile {
  std::string user_id;
  std::string source_label;
  std::string rel_path;
  std::string checksum;
  std::optional<std::string> sha1;
  int64_t size = 0;
  double mtime = 0;
  std::string abs_path;
  std::string b2_key;
};
void mark_uploaded(const UploadedFile& f);
// The newest row for the pair, all columns, or null.
nlohmann::json get_uploaded_by_relpath(const std::string& user_id, const std::string& rel_path);

}  // namespace lr::db

// The queue operations under the name the upload side knows them by.
namespace lr::queue {
using db::release_duplicates_of;
}  // namespace lr::queue
