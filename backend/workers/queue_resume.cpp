#include "queue_resume.h"

#include "db.h"
#include "log.h"

namespace lr::queue_resume {

int64_t recover_now() {
  try {
    int64_t n = db::with_db_retry([] {
      db::Tx tx;
      tx.conn().prepare("UPDATE queue SET status = 'pending' WHERE status = 'uploading'").run();
      return static_cast<int64_t>(tx.conn().changes());
    });
    log_line("[queue-resume] re-queued " + std::to_string(n) + " item(s) from 'uploading' \u2192 'pending'");
    return n;
  } catch (const std::exception& e) {
    log_line(std::string("[queue-resume] skipped (no-op): ") + e.what());
    return 0;
  }
}

int64_t release_unowned() {
  try {
    int64_t n = db::with_db_retry([] {
      db::Tx tx;
      // OR IGNORE: a row whose path already has a pending row (possible only in databases
      // written by older builds) stays as it is rather than failing the whole release.
      tx.conn()
          .prepare("UPDATE OR IGNORE queue SET status = 'pending' "
                   "WHERE status IN ('claimed', 'ticketing', 'ready')")
          .run();
      return static_cast<int64_t>(tx.conn().changes());
    });
    log_line("[queue-resume] released " + std::to_string(n) +
             " item(s) from 'claimed', 'ticketing' or 'ready' \u2192 'pending'");
    return n;
  } catch (const std::exception& e) {
    log_line(std::string("[queue-resume] release skipped (no-op): ") + e.what());
    return 0;
  }
}

}  // namespace lr::queue_resume
