/*
 * Unit tests for the queue layer, each on a fresh database: adding paths, re-queuing changed
 * files, claiming, stats, status moves, retry back-off and re-enqueue, start-up recovery, release
 * of duplicates, and the query plans of worker lookups. The fixture opens the database in a
 * temporary directory and points the retry clock at its own now_, so a test moves time just by
 * adding to now_. Helpers write rows directly under db_lock, so a test can set any status or
 * digest the layer would not produce itself. Other helpers read back statuses, retry rows and
 * counts under the same lock.
 */
#include <gtest/gtest.h>

#include "db.h"
#include "db_queue.h"
#include "test_support.h"
#include "workers/queue_claim.h"
#include "workers/queue_resume.h"
#include "workers/queue_retry.h"

using namespace lr;
using lrtest::TempDir;

namespace {

class QueueTest : public ::testing::Test {
 protected:
  // The clock lambda captures this, so every later change to now_ is what queue_retry sees as the
  // current time.
  void SetUp() override {
    db::open_at(dir_.str());
    db::init();
    queue_retry::set_clock([this] { return now_; });
  }
  void TearDown() override { queue_retry::set_clock({}); }

  // Inserts a raw row with any status, bypassing queue_add. A null checksum or sha1 is bound as
  // SQL NULL, and the new row's id is returned.
  int64_t insert(const std::string& path, const std::string& status, const char* checksum = nullptr,
                 const char* sha1 = nullptr) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("INSERT INTO queue(path, status, checksum, sha1) VALUES (?,?,?,?)");
    st.bind(1, path).bind(2, status);
    if (checksum) st.bind(3, checksum); else st.bind(3, nullptr);
    if (sha1) st.bind(4, sha1); else st.bind(4, nullptr);
    st.run();
    return db::shared().last_insert_rowid();
  }
  std::string status_of(int64_t id) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("SELECT status FROM queue WHERE id = ?");
    st.bind(1, id);
    // Returns an empty string when no row has the id, so a missing row compares unequal to every
    // status.
    return st.step() ? st.col_text(0) : "";
  }
  struct Retry {
    int64_t attempts;
    std::string last_error;
    int64_t next;
  };
  // Returns nullopt when the path has no retry row; the tests use this to show that an entry was
  // consumed.
  std::optional<Retry> retry_of(const std::string& path) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("SELECT attempts, last_error, next_attempt_at FROM queue_retry WHERE path = ?");
    st.bind(1, path);
    if (!st.step()) return std::nullopt;
    return Retry{st.col_int(0), st.col_text(1), st.col_int(2)};
  }
  int64_t count(const std::string& sql) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached(sql);
    return st.step() ? st.col_int(0) : -1;
  }

  TempDir dir_;
  int64_t now_ = 1'700'000'000;
};

const std::string k64(64, 'a');
const std::string k40(40, 'b');

}  // namespace

// queue_add answers with an id only for a new, non-empty path. A path already present in any
// status, whether pending, done or error, is refused, so only two rows ever exist here.
TEST_F(QueueTest, AddOnlyNewPaths) {
  auto id = db::queue_add("/p/a.jpg");
  ASSERT_TRUE(id);
  EXPECT_EQ(status_of(*id), "pending");
  EXPECT_FALSE(db::queue_add("/p/a.jpg"));
  EXPECT_FALSE(db::queue_add(""));
  db::queue_mark_done(*id);
  EXPECT_FALSE(db::queue_add("/p/a.jpg")) << "a done path must not come back";
  db::mark_error(*db::queue_add("/p/b.jpg"), "not_found");
  EXPECT_FALSE(db::queue_add("/p/b.jpg"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue"), 2);
  // queue_mark_done without a reason leaves error NULL and stamps a positive done_at.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE error IS NULL AND status = 'done' AND done_at > 0"), 1);
}

TEST_F(QueueTest, OnlyAFinishedRowWhoseFileChangedGoesBackToPending) {
  const int64_t done_at = 1'700'000'000;
  struct Case {
    const char* what;
    const char* status;
    int64_t size, mtime;  // the file as it is now (the row was hashed at 1000 bytes)
    bool requeued;
  };
  // Every row was hashed at 1000 bytes and finished at done_at. A done row is re-queued when the
  // size now differs, or when its mtime is at or after done_at (the third and fourth cases). Rows
  // in any other status stay put, whatever the file now looks like.
  const Case cases[] = {
      {"unchanged", "done", 1000, done_at - 5, false},
      {"grew after its partial copy was sent", "done", 5000, done_at - 5, true},
      {"modified after it was finished", "done", 1000, done_at + 60, true},
      {"modified in the second it was finished", "done", 1000, done_at, true},
      {"still waiting", "pending", 5000, done_at + 60, false},
      {"in flight", "uploading", 5000, done_at + 60, false},
      {"failed for good", "error", 5000, done_at + 60, false},
  };
  for (const auto& c : cases) {
    const std::string path = std::string("/p/") + c.what + ".jpg";
    const int64_t id = insert(path, c.status, std::string(64, 'a').c_str(), std::string(40, 'b').c_str());
    {
      std::lock_guard lk(db::db_lock());
      db::shared().prepare_uncached("UPDATE queue SET size = 1000, done_at = ? WHERE id = ?").bind_all(done_at, id).run();
    }
    EXPECT_EQ(db::requeue_if_changed(path, c.size, c.mtime), c.requeued) << c.what;
    EXPECT_EQ(status_of(id), c.requeued ? "pending" : c.status) << c.what;
    // A re-queued row is fingerprinted again before any claim can take it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(id) + " AND checksum IS NULL"),
              c.requeued ? 1 : 0)
        << c.what;
  }
  // A path that was never queued returns false and adds no row, so the count stays at the seven
  // case rows.
  EXPECT_FALSE(db::requeue_if_changed("/p/never queued.jpg", 1, done_at + 60));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue"), 7);
}

TEST_F(QueueTest, ClaimTakesTheLowestHundredWithBothDigests) {
  // The first row has no sha1, and short.jpg's sha1 is 39 characters, so neither can be claimed.
  // The claim takes the 100 lowest ids among the eligible rows, which is lacking+1 through
  // lacking+100.
  int64_t lacking = insert("/p/first.jpg", "pending", k64.c_str(), nullptr);
  for (int i = 0; i < 150; ++i) insert("/p/" + std::to_string(i) + ".jpg", "pending", k64.c_str(), k40.c_str());
  insert("/p/short.jpg", "pending", k64.c_str(), std::string(39, 'c').c_str());
  std::vector<queue_claim::ClaimedRow> rows;
  {
    db::Tx tx;
    rows = queue_claim::claim_for_ticketing(tx.conn(), 100);
  }
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().id, lacking + 1);
  EXPECT_EQ(rows.back().id, lacking + 100);
  EXPECT_EQ(rows.front().sha1, k40);
  EXPECT_EQ(status_of(lacking), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE status = 'claimed'"), 100);
}

// The four bucket keys appear even at zero. An in-flight status such as ready is reported under
// its own key and is not added into uploading.
TEST_F(QueueTest, StatsAlwaysCarryTheFourBuckets) {
  EXPECT_EQ(db::queue_stats(), nlohmann::json::parse(R"({"pending":0,"uploading":0,"done":0,"error":0})"));
  insert("/p/1", "ready");
  insert("/p/2", "ready");
  EXPECT_EQ(db::queue_stats(),
            nlohmann::json::parse(R"({"pending":0,"uploading":0,"done":0,"error":0,"ready":2})"));
  insert("/p/3", "uploading");
  EXPECT_EQ(db::queue_stats()["uploading"], 1);
}

TEST_F(QueueTest, StatusChanges) {
  int64_t a = insert("/p/a", "pending"), b = insert("/p/b", "pending");
  // Ids 0 and -3 match no row, so only a and b change. The empty list at 686 changes nothing.
  db::set_status({a, b, 0, -3}, "ticketing");
  EXPECT_EQ(status_of(a), "ticketing");
  db::set_status({}, "ready");
  EXPECT_TRUE(db::return_to_pending(a));
  EXPECT_EQ(status_of(a), "pending");
  // a is pending again by now, and only in-flight rows return, so the second call reports false.
  EXPECT_FALSE(db::return_to_pending(a)) << "only in-flight rows return";
  db::set_error_status(b, "no_identity");
  EXPECT_EQ(status_of(b), "error");
  // An error set through set_error_status leaves done_at NULL, unlike a finished row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE id = " + std::to_string(b) + " AND done_at IS NULL"), 1);
  // requeue_errors returns how many rows it moved. The second call finds none left.
  EXPECT_EQ(db::requeue_errors(), 1);
  EXPECT_EQ(db::requeue_errors(), 0);
}

TEST_F(QueueTest, NoteFailureBacksOffAndStopsAtFour) {
  const std::string p = "/p/x.jpg";
  // The clock stays fixed, so each next attempt is measured from the same now_, and the back-off
  // doubles from 10 seconds: 10, 20, 40, 80.
  int64_t want[] = {10, 20, 40, 80};
  for (int i = 0; i < 4; ++i) {
    queue_retry::note_failure(p, "upload_failed");
    auto r = retry_of(p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->attempts, i + 1);
    EXPECT_EQ(r->next, now_ + want[i]);
  }
  // After four attempts, a fifth failure is ignored. attempts stays 4 and last_error keeps
  // "upload_failed". next stays at the fourth attempt's time: (now_ - 5) + 80 is the original now_
  // + 80.
  now_ += 5;
  queue_retry::note_failure(p, "fifth");
  auto r = retry_of(p);
  EXPECT_EQ(r->attempts, 4);
  EXPECT_EQ(r->last_error, "upload_failed");
  EXPECT_EQ(r->next, now_ - 5 + 80);
}

TEST_F(QueueTest, NoteFailureSkipsPermissionAndChecksumAndCutsLongErrors) {
  EXPECT_EQ(queue_retry::requeue_due(), 0);  // creates the table
  // Errors mentioning permission denied in any letter case, or containing checksum_failed, are not
  // recorded. The same holds for an empty path, so the table stays empty.
  for (const char* err : {"Permission Denied", "io: PERMISSION DENIED on open", "x checksum_failed y"}) {
    queue_retry::note_failure("/p/a.jpg", err);
  }
  queue_retry::note_failure("", "upload_failed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_retry"), 0);
  queue_retry::note_failure("/p/b.jpg", std::string(400, 'e'));
  EXPECT_EQ(retry_of("/p/b.jpg")->last_error, std::string(300, 'e'));
  std::string accents;
  // 310 two-byte characters make 620 bytes. The cut keeps 300 characters, which is 600 bytes, so
  // no character is split.
  for (int i = 0; i < 310; ++i) accents += "\xc3\xa9";  // é, two bytes each
  queue_retry::note_failure("/p/c.jpg", accents);
  EXPECT_EQ(retry_of("/p/c.jpg")->last_error.size(), 600u) << "cut at characters, not bytes";
}

TEST_F(QueueTest, RequeueDue) {
  TempDir files;
  lrtest::write_file(files / "there.jpg", "x");
  lrtest::write_file(files / "pending.jpg", "y");
  std::string there = (files / "there.jpg").string(), gone = (files / "gone.jpg").string(),
              pending = (files / "pending.jpg").string();
  insert(pending, "pending");
  // gone is noted three times, so it has 3 attempts and a next time of now_+40. there and pending
  // are noted once each, with a next time of now_+10.
  for (const auto& p : {there, gone, gone, gone, pending}) queue_retry::note_failure(p, "upload_failed");
  EXPECT_EQ(queue_retry::requeue_due(), 0) << "nothing is due yet";
  now_ += 100;
  // After 100 seconds all three entries are due. The 2 counts the two entries whose files exist:
  // there is added as pending, and pending is already queued, so only its retry row is removed and
  // no second row appears.
  EXPECT_EQ(queue_retry::requeue_due(), 2);
  EXPECT_FALSE(retry_of(there));
  EXPECT_FALSE(retry_of(pending));
  // The missing file stays in the retry table and is pushed back from the new time by 40, the
  // back-off of its third attempt.
  EXPECT_EQ(retry_of(gone)->next, now_ + 40) << "a missing file is pushed back by its backoff";
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE path = '" + pending + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE path = '" + there + "' AND status = 'pending'"), 1);
}

TEST_F(QueueTest, RequeueDueInsideAnOpenScopeDoesNotWaitOnItself) {
  TempDir files;
  lrtest::write_file(files / "a.jpg", "x");
  // The first back-off is 10 seconds, so moving 11 seconds on makes this entry due.
  queue_retry::note_failure((files / "a.jpg").string(), "ticket_failed");
  now_ += 11;
  auto t0 = std::chrono::steady_clock::now();
  {
    db::Tx tx;
    tx.conn().exec("INSERT INTO queue(path, status) VALUES ('/p/uncommitted.jpg', 'pending')");
    // requeue_due runs while this thread's own transaction is open. It must finish within the
    // 2-second bound rather than wait for a lock this same thread holds. After the scope ends,
    // both the uncommitted insert and the re-enqueued file are in the queue.
    EXPECT_EQ(queue_retry::requeue_due(50), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue_retry"), 0);
}

TEST_F(QueueTest, RecoveryReturnsEveryInFlightRow) {
  int64_t u1 = insert("/p/u1", "uploading"), u2 = insert("/p/u2", "uploading"), r = insert("/p/r", "ready"),
          c = insert("/p/c", "claimed"), t = insert("/p/t", "ticketing"), d = insert("/p/d", "done");
  // recover_now moves only the two uploading rows back to pending.
  EXPECT_EQ(queue_resume::recover_now(), 2);
  EXPECT_EQ(status_of(u1), "pending");
  EXPECT_EQ(status_of(u2), "pending");
  EXPECT_EQ(status_of(r), "ready") << "recover_now itself touches only uploading rows";
  // release_unowned takes the remaining in-flight states, ready, claimed and ticketing (three
  // rows), and leaves done untouched.
  EXPECT_EQ(queue_resume::release_unowned(), 3);
  for (int64_t id : {r, c, t}) EXPECT_EQ(status_of(id), "pending");
  EXPECT_EQ(status_of(d), "done");
}

TEST_F(QueueTest, ReleasingDuplicatesOfVanishedContentMakesThemClaimable) {
  const std::string x(64, 'x'), y(64, 'y');
  // Inserts a fully fingerprinted pending row and then marks it done, with the given reason or
  // with none.
  auto done_as = [&](const std::string& path, const std::string& sha, const char* reason) {
    int64_t id = insert(path, "pending", sha.c_str(), k40.c_str());
    db::queue_mark_done(id, reason ? std::optional<std::string>(reason) : std::nullopt);
    return id;
  };
  int64_t first = done_as("/p/a.jpg", x, nullptr);  // the first copy: uploaded, or about to be
  int64_t copy_b = done_as("/p/b.jpg", x, "duplicate");
  int64_t copy_c = done_as("/p/c.jpg", x, "duplicate");
  int64_t other = done_as("/p/d.jpg", y, "duplicate");
  int64_t failed = insert("/p/e.jpg", "error", x.c_str(), k40.c_str());
  // The seen record for x points at a.jpg, the first copy, which is what release re-points.
  db::insert_seen(x, 10, 1.5, "/p/a.jpg");
  db::insert_seen(y, 20, 2.5, "/p/y.jpg");

  // Only done rows whose reason is duplicate and whose checksum is x return to pending. Those are
  // two rows here. The first copy (no reason), the copy of y and the error row keep their states.
  EXPECT_EQ(db::release_duplicates_of(x), 2);
  // The name the upload side uses reaches the same operation.
  EXPECT_EQ(queue::release_duplicates_of(x), 0) << "nothing left to release";
  EXPECT_EQ(db::release_duplicates_of(""), 0);

  EXPECT_EQ(status_of(copy_b), "pending");
  EXPECT_EQ(status_of(copy_c), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM queue WHERE id IN (" + std::to_string(copy_b) + "," +
                  std::to_string(copy_c) + ") AND error IS NULL AND checksum = '" + x + "' AND sha1 = '" + k40 + "'"),
            2);
  EXPECT_EQ(status_of(first), "done");
  EXPECT_EQ(status_of(other), "done");
  EXPECT_EQ(status_of(failed), "error");
  auto seen_x = db::find_seen(x);
  ASSERT_TRUE(seen_x);
  // After release, the seen entry for x points at b.jpg, the lowest-id released copy, instead of
  // a.jpg.
  EXPECT_EQ(seen_x->first_path, "/p/b.jpg") << "later copies are measured against a file that exists";
  EXPECT_EQ(db::find_seen(y)->first_path, "/p/y.jpg");

  // The released rows keep both digests and have no error, so a claim takes them straight away, in
  // id order.
  std::vector<queue_claim::ClaimedRow> rows;
  {
    db::Tx tx;
    rows = queue_claim::claim_for_ticketing(tx.conn(), 100);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, copy_b);
  EXPECT_EQ(rows[1].id, copy_c);
}

// Lookups the workers make while they hold the database lock must not walk or sort every row
// of a large queue: each vanished first copy looks up its duplicates, and every pass of the
// upload workers claims the oldest rows that are ready.
TEST_F(QueueTest, WorkerLookupsUseTheirOwnIndexes) {
  // Recording a failure makes sure the retry table exists, so the claim statements that check
  // back-offs can be planned against it.
  queue_retry::note_failure("/p/failed.jpg", "HTTP 503");  // the claim then also checks back-offs
  std::lock_guard lk(db::db_lock());
  struct Case {
    const char* sql;
    const char* index;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"SELECT path FROM queue WHERE status = 'done' AND error = 'duplicate' AND checksum = 'x' "
            "ORDER BY id ASC LIMIT 1",
            "idx_queue_duplicates"},
           {"UPDATE queue SET status = 'pending', error = NULL "
            "WHERE status = 'done' AND error = 'duplicate' AND checksum = 'x'",
            "idx_queue_duplicates"},
           {queue_claim::kClaimSql, "idx_queue_claimable"},
           {queue_claim::kPacedClaimSql, "idx_queue_claimable"},
       }) {
    // Column 3 of EXPLAIN QUERY PLAN holds the detail text. Each lookup must name its index and
    // must contain no temporary B-tree, which would mean a separate sort.
    auto st = db::shared().prepare_uncached(std::string("EXPLAIN QUERY PLAN ") + c.sql);
    std::string plan;
    while (st.step()) plan += st.col_text(3) + "\n";
    EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << c.sql << "\n" << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "no sort step: " << c.sql << "\n" << plan;
  }
}
