#include "queue_claim.h"

namespace lr::queue_claim {

// Named index: without statistics the planner prefers the status index and then sorts every
// pending row to find the oldest few, on each pass, under the database lock.
const char* const kClaimSql =
    "SELECT id, path, checksum, sha1, size FROM queue INDEXED BY idx_queue_claimable WHERE status = 'pending' "
    "AND length(checksum) = 64 AND length(sha1) = 40 ORDER BY id ASC LIMIT ?1";
const char* const kPacedClaimSql =
    "SELECT id, path, checksum, sha1, size FROM queue INDEXED BY idx_queue_claimable WHERE status = 'pending' "
    "AND length(checksum) = 64 AND length(sha1) = 40 AND NOT EXISTS (SELECT 1 FROM queue_retry r "
    "WHERE r.path = queue.path AND r.next_attempt_at > ?2) ORDER BY id ASC LIMIT ?1";

std::vector<ClaimedRow> claim_for_ticketing(db::Connection& conn, int64_t limit) {
  std::vector<ClaimedRow> rows;
  {
    // The retry table appears with the first recorded failure.
    const bool paced = conn.table_exists("queue_retry");
    auto st = conn.prepare(paced ? kPacedClaimSql : kClaimSql);
    st.bind(1, limit);
    if (paced) st.bind(2, db::unix_now());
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

bool release_for_rehash(int64_t id) {
  return db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    std::string path, old;
    {
      auto st = c.prepare("SELECT path, checksum FROM queue WHERE id = ?");
      st.bind(1, id);
      if (!st.step()) return false;
      path = st.col_text(0);
      old = st.col_text(1);
    }
    c.prepare("UPDATE OR IGNORE queue SET status = 'pending', checksum = NULL, sha1 = NULL WHERE id = ? AND status IN "
              "('claimed','ticketing','ready','uploading')")
        .bind(1, id)
        .run();
    if (c.changes() == 0) return false;
    // The old content is no longer at this path: a first-seen note naming it would make the
    // new fingerprint of this very file look like a duplicate of itself.
    c.prepare("DELETE FROM seen WHERE digest = ? AND first_path = ?").bind_all(old, path).run();
    return true;
  });
}

void hold_exhausted_retry(const std::string& path, int64_t seconds) {
  db::with_db_retry([&] {
    db::Tx tx;
    if (!tx.conn().table_exists("queue_retry")) return;
    const int64_t now = db::unix_now();
    tx.conn()
        .prepare("UPDATE queue_retry SET next_attempt_at = ? WHERE path = ? AND attempts >= 4 AND next_attempt_at <= ?")
        .bind_all(now + seconds, path, now)
        .run();
  });
}

}  // namespace lr::queue_claim
