#pragma once
// Retry records: per path, how often an upload attempt failed and when the path may be
// enqueued again.
#include <cstdint>
#include <functional>
#include <string>

namespace lr::queue_retry {

// 10 s doubling per attempt, at most 1800 s.
int64_t backoff_seconds(int64_t attempts);

// Records one failed attempt (nothing for permission or checksum failures, nor past the
// fourth attempt).
void note_failure(const std::string& path, const std::string& error);

// Re-enqueues up to max due records whose file exists; pushes back those whose file is
// missing. Returns how many were re-enqueued. Safe to call inside a transaction scope.
int64_t requeue_due(int64_t max = 50);

// Replaces the clock (Unix seconds) for tests; an empty function restores the real one.
void set_clock(std::function<int64_t()> now);

}  // namespace lr::queue_retry
