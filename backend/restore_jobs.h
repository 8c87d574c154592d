#pragma once
// Restore jobs and their items in the restore database. Each operation opens its own
// connection and commits its writes together, so a crash between two calls leaves every
// job in a state the interface can resume from.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lr::restore_jobs {

using json = nlohmann::json;

// Now in UTC as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00".
std::string iso_now();
// 32 lower-case hex digits of a random version 4 UUID.
std::string new_job_id();

// The "running" job with the greatest started_at, as the whole row; nullopt when none.
std::optional<json> running_job();

struct BeginInput {
  int64_t user_id = 0;
  std::string restore_base;
  json items = json::array();       // [{id, path?, size?}]
  int64_t bytes_planned = 0;
  std::optional<std::string> started_at;
};

// Records a new running job, or refuses. The check for a running job and the insert share
// one write transaction, so two concurrent begins cannot both succeed.
// Answers {ok: true, job_id, items_planned, bytes_planned, started_at} or the refusals
// {ok: false, error: "restore_already_running", running_job: {...}} and
// {ok: false, error: "invalid_payload"}. Two items with one id throw (nothing recorded).
json begin(const BeginInput& in);

// Marks an item done (size = bytes) or failed, and counts it on the job, on every call.
void item_done(const std::string& job_id, const std::string& item_id, int64_t bytes);
void item_failed(const std::string& job_id, const std::string& item_id, const std::string& error);

// Pending items of a job ordered by item_id: [{item_id, path, size}].
json pending_items(const std::string& job_id);

// Finishes a job: pending items become failed "abandoned", the counters are recounted from
// the items, status and finished_at written. Answers the summary that goes to the admin
// server: {restore_id, user_id (text or null), status, bytes_planned, bytes_restored,
// items_planned, items_restored, items_failed, started_at, finished_at}.
json finish(const std::string& job_id, const std::string& status);

}  // namespace lr::restore_jobs
