#include "queue_claim.h"

namespace lr::queue_claim {

std::vector<ClaimedRow> claim_for_ticketing(db::Connection& conn, int64_t limit) {
  std::vector<ClaimedRow> rows;
  {
    auto st = conn.prepare(
        "SELECT id, path, checksum, sha1, size FROM queue WHERE status = 'pending' "
        "AND length(checksum) = 64 AND length(sha1) = 40 ORDER BY id ASC LIMIT ?");
    st.bind(1, limit);
    while (st.step()) {
      rows.push_back({st.col_int(0), st.col_text(1), st.col_text(2), st.col_text(3), st.col_opt_int(4)});
    }
  }
  auto upd = conn.prepare("UPDATE queue SET status = 'claimed' WHERE id = ?");
  for (const auto& r : rows) {
    upd.bind(1, r.id);
    upd.run();
    upd.reset();
  }
  return rows;
}

}  // namespace lr::queue_claim
