#pragma once
// The claim: an upload worker takes a batch of pending rows that carry both digests, and the
// few row changes that only the upload side makes.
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
// lowest ids first and marks them "claimed". A row whose path has a retry record that is not
// yet due is left alone, so a file that just failed waits out its back-off instead of
// returning in the very next pass. The caller commits.
std::vector<ClaimedRow> claim_for_ticketing(db::Connection& conn, int64_t limit);

// The claim's selects, without and with the retry table: ?1 is the limit, and with the
// table ?2 the time now. Both read the ready rows' own index in id order.
extern const char* const kClaimSql;
extern const char* const kPacedClaimSql;

// A row whose digests no longer describe the file (it changed after it was fingerprinted):
// back to "pending" with both digests cleared (and the first-seen note of its old content at
// this path dropped), so the checksum worker fingerprints it again.
// Only a row in flight changes. Returns whether it did.
bool release_for_rehash(int64_t id);

// A retry record that has stopped counting (four failures) stays due for good; push its
// next attempt `seconds` ahead so the claim keeps holding that path back. Records that
// still count are left as the retry schedule wrote them.
void hold_exhausted_retry(const std::string& path, int64_t seconds);

}  // namespace lr::queue_claim
