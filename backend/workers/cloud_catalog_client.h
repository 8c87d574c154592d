#pragma once
// Cloud catalogue reporting: after every successful upload the worker notes the file here;
// the note is appended at once to a spool file on disk, and flushes send the whole spool to
// the admin server's catalogue ingest in signed batches of 50. A note leaves the spool only
// when the admin server confirmed its batch (or it was a duplicate of an older note for the
// same object key), so neither an unreachable admin server nor a backend that stops right
// after an upload loses one.
//
// Spool: "cloud_ingest_spool.jsonl" in LR_DATA_DIR (trimmed), or ~/.lumarest when that is
// unset or empty; one item per line as compact JSON with non-ASCII characters written as
// \u escapes. It is rewritten through a ".tmp" file renamed over it, so it is never half
// written; notes appended while a flush is sending are carried over into the rewrite.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.h"

namespace lr::cloud_catalog_client {

using Item = nlohmann::ordered_json;

struct Note {
  std::string rel_path;  // catalogue path "sources/<label>/<relative path>"
  std::string b2_key;
  std::string device_id;
  std::string source_label;
  int64_t size_bytes = 0;
  std::string checksum;  // SHA-256
  int64_t mtime_epoch = 0;
};

// The item as sent and spooled: rel_path, b2_key (rel_path when empty), device_id,
// source_label, size_bytes, checksum, mtime_epoch, in that order, texts trimmed.
Item make_item(const Note& n);
// b2_key, or rel_path when b2_key is empty, trimmed.
std::string catalogue_key(const Item& item);
// Compact JSON, non-ASCII as \u escapes (invalid UTF-8 replaced), as the spool and the
// request body are written.
std::string compact(const nlohmann::ordered_json& j);

std::string spool_dir();
std::string spool_path();

// Ignores a note whose catalogue path is empty after trimming; otherwise appends its item to
// the spool and runs a flush that is not forced, swallowing that flush's errors. An error
// writing the spool propagates.
void note_uploaded_file(int64_t user_id, const Note& note);
// The first half of note_uploaded_file: the item appended to the spool, no flush. Lets the
// upload worker make the note durable before it records the upload as done.
void spool_note(const Note& note);

// One flush: at most one runs at a time (a second caller returns at once); unless forced,
// it does nothing within 1.0 s of the start of the last completed flush. Sends the spool's
// items (first note per catalogue key) in batches of 50, each with up to 5 attempts, and
// rewrites the spool to hold the items of the batches that failed (deleting it when none).
void flush_cloud_ingest(int64_t user_id, bool force = false);

// One ingest request; true when the admin server answered 2xx with {"ok": true}. Signed with
// X-LR-Signature (HMAC-SHA256 of the exact body, keyed with ADMIN_INGEST_KEY) when that is
// set. A 429 waits its Retry-After (0.5 to 60 s, 2.0 when absent or not a number).
bool send_cloud_files_batch(const std::vector<Item>& items, int64_t user_id);

// The request body for a batch: {"user_id": n, "items": [...]} in compact form.
std::string ingest_body(const std::vector<Item>& items, int64_t user_id);
std::string ingest_url();

// Tests: the HTTP client, the sleep (seconds) and the clock (seconds) used by this module;
// nullptr / empty restores the real ones. reset_for_tests forgets the throttle.
void set_http_client_for_tests(http::Client* client);
void set_sleep_for_tests(std::function<void(double)> sleep);
void set_clock_for_tests(std::function<double()> clock);
void reset_for_tests();

}  // namespace lr::cloud_catalog_client
