#pragma once
// Start-up recovery of rows that a stopped service left in flight.
#include <cstdint>

namespace lr::queue_resume {

// Returns every "uploading" row to "pending". Returns the number of rows changed; 0 on a
// failure, which is reported and otherwise ignored.
int64_t recover_now();

// At start-up no worker holds any row, so rows left "claimed", "ticketing" or "ready" by an
// abnormal stop would never move again: return them to "pending" too. Returns the count.
int64_t release_unowned();

}  // namespace lr::queue_resume
