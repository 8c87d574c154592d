#pragma once
// The claim: an upload worker takes a batch of pending rows that carry both digests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db.h"

namespace lr::queue_claim {

struct ClaimedRow {
  int64_t id = 0;
  std::string path;
  std::string checksum;
  std::string sha1;
  std::optional<int64_t> size;
};

// Must run inside the caller's transaction scope on the shared connection; selects the
// lowest ids first and marks them "claimed". The caller commits.
std::vector<ClaimedRow> claim_for_ticketing(db::Connection& conn, int64_t limit);

}  // namespace lr::queue_claim
