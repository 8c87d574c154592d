// The queue screen's fast answers (trigger-kept counts, block-wise paging) against plain
// COUNT and LIMIT/OFFSET queries on the same rows, after every kind of status change.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "db.h"
#include "db_queue.h"
#include "test_support.h"
#include "workers/queue_claim.h"
#include "workers/queue_resume.h"
#include "workers/queue_retry.h"

using namespace lr;
using lrtest::TempDir;
using nlohmann::json;

namespace {

// The four buckets that stats and paging always report. The in-flight states claimed, ticketing,
// ready and uploading all fall in "uploading".
const char* const kBuckets[] = {"pending", "uploading", "done", "error"};

// Builds the SQL IN-list for a bucket. For example, "done" gives ('done'), while "uploading" gives
// the four in-flight states.
std::string bucket_in(const std::string& bucket) {
  if (bucket == "uploading") return "('claimed','ticketing','ready','uploading')";
  return "('" + bucket + "')";
}

class QueueCountsTest : public ::testing::Test {
 protected:
  // Each test gets its own database directory, and the retry clock is pinned to 1'700'000'000 so
  // back-off times are exact. TearDown clears the clock again.
  void SetUp() override {
    db::open_at(dir_.str());
    db::init();
    queue_retry::set_clock([] { return 1'700'000'000; });
  }
  void TearDown() override { queue_retry::set_clock({}); }

  // These helpers take db_lock around the shared connection, so they never interleave with the
  // layer's own writes.
  void exec(const std::string& sql) {
    std::lock_guard lk(db::db_lock());
    db::shared().exec(sql);
  }
  // A row with a chosen id, so a small queue still spans several count blocks.
  void insert_at(int64_t id, const std::string& status) {
    std::lock_guard lk(db::db_lock());
    db::shared()
        .prepare_uncached(
            "INSERT INTO queue(id, path, status, checksum, sha1) VALUES (?, ?, ?, ?, ?)")
        .bind_all(id, "/p/" + std::to_string(id) + ".jpg", status, std::string(64, 'a'),
                  std::string(40, 'b'))
        .run();
  }
  std::vector<int64_t> ids(const std::string& sql) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached(sql);
    std::vector<int64_t> out;
    while (st.step()) out.push_back(st.col_int(0));
    return out;
  }

  // Starts from the four bucket keys at zero and then sets each raw status count. An in-flight
  // status such as claimed gets its own key, so queue_stats must report exactly that shape.
  json plain_stats() {
    json out = {{"pending", 0}, {"uploading", 0}, {"done", 0}, {"error", 0}};
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("SELECT status, COUNT(*) FROM queue GROUP BY status");
    while (st.step()) out[st.col_text(0)] = st.col_int(1);
    return out;
  }

  // Every bucket, both orders, pages at the edges: first rows, single rows, the last row,
  // just past the end, and a page that crosses from one count block into the next.
  void expect_exact(const std::string& step) {
    SCOPED_TRACE("after " + step);
    EXPECT_EQ(db::queue_stats(), plain_stats());
    for (const char* bucket : kBuckets) {
      std::string where = "FROM queue WHERE status IN " + bucket_in(bucket);
      int64_t total = ids("SELECT COUNT(*) " + where)[0];
      // Each pair is (limit, offset). With total 10, the middle pairs become (2, 5), (3, 9), (1,
      // 10) and (5, 15). The limit of 2000 covers every row of a bucket.
      std::vector<std::pair<int64_t, int64_t>> pages = {{250, 0},       {1, 0},         {1, 1},
                                                        {2, total / 2}, {3, total - 1}, {1, total},
                                                        {5, total + 5}, {2000, 0}};
      for (bool newest : {false, true}) {
        for (auto [limit, offset] : pages) {
          // When a bucket is empty, total - 1 is -1, and that page is skipped.
          if (offset < 0) continue;
          SCOPED_TRACE(std::string(bucket) + (newest ? " newest" : " oldest") + " limit " +
                       std::to_string(limit) + " offset " + std::to_string(offset));
          // queue_page must report the plain COUNT as total, and return the same ids in the same
          // order as LIMIT/OFFSET over the whole bucket.
          auto page = db::queue_page(bucket, limit, offset, newest);
          EXPECT_EQ(page.total, total);
          std::vector<int64_t> got;
          for (const auto& r : page.rows) got.push_back(r["id"].get<int64_t>());
          EXPECT_EQ(got,
                    ids("SELECT id " + where + " ORDER BY id " + (newest ? "DESC" : "ASC") +
                        " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset)));
        }
      }
    }
  }

  TempDir dir_;
};

}  // namespace

TEST_F(QueueCountsTest, FastAnswersMatchPlainQueriesThroughEveryStatusChange) {
  // Rows in four count blocks, every state represented, then rows the producers add.
  const char* const states[] = {"pending",   "claimed", "ticketing", "ready",
                                "uploading", "done",    "error"};
  int64_t id = 1;
  // Four runs of 14 consecutive ids. The second run starts 3 below kQueueCountBlock and so crosses
  // a block boundary, and the last run lies far from the others. i % 7 puts each of the seven
  // states in every run twice.
  for (int64_t base : {int64_t{1}, db::kQueueCountBlock - 3, 3 * db::kQueueCountBlock + 7,
                       9 * db::kQueueCountBlock}) {
    for (int i = 0; i < 14; ++i) insert_at(id = base + i, states[i % 7]);
  }
  expect_exact("rows in several blocks");

  TempDir files;
  // A real file is needed because requeue_due enqueues only files that exist.
  lrtest::write_file(files / "retry.jpg", "x");

  struct Step {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"queue_add",
       [] {
         for (int i = 0; i < 5; ++i) db::queue_add("/new/" + std::to_string(i) + ".jpg");
       }},
      {"queue_add of a known path", [] { db::queue_add("/new/0.jpg"); }},
      {"digests filled (no status change)",
       [this] {
         // printf pads the id to 64 and 40 digits. This gives the new rows digests of full length,
         // so the claim step can take them, while the statuses stay unchanged.
         exec(
             "UPDATE queue SET checksum = printf('%064d', id), sha1 = printf('%040d', id) WHERE "
             "checksum IS NULL");
       }},
      {"claim",
       [] {
         db::Tx tx;
         // Claims 7 more rows. Together with the claimed rows inserted earlier, the next step has
         // the six claimed ids it indexes.
         queue_claim::claim_for_ticketing(tx.conn(), 7);
       }},
      {"set_status ticketing/ready/uploading",
       [this] {
         auto claimed = ids("SELECT id FROM queue WHERE status = 'claimed' ORDER BY id");
         db::set_status({claimed.begin(), claimed.begin() + 3}, "ticketing");
         db::set_status({claimed[3], claimed[4]}, "ready");
         // 0 and -1 match no row, so set_status must skip them without moving any count.
         db::set_status({claimed[5], 0, -1}, "uploading");
       }},
      {"set_status to the same state",
       [this] { db::set_status(ids("SELECT id FROM queue WHERE status = 'ready'"), "ready"); }},
      {"queue_mark_done with and without reason",
       [this] {
         auto up = ids("SELECT id FROM queue WHERE status = 'uploading' ORDER BY id");
         db::queue_mark_done(up[0]);
         db::queue_mark_done(up[1], "duplicate");
       }},
      {"mark_error and set_error_status",
       [this] {
         auto p = ids("SELECT id FROM queue WHERE status = 'pending' ORDER BY id");
         db::mark_error(p[0], "not_found");
         db::set_error_status(ids("SELECT id FROM queue WHERE status = 'ticketing' ORDER BY id")[0],
                              "no_identity");
       }},
      {"return_to_pending",
       [this] {
         // The chosen rows include done rows, and the counts must stay exact whatever
         // return_to_pending does with them.
         for (int64_t i :
              ids("SELECT id FROM queue WHERE status IN ('ticketing', 'done') ORDER BY id LIMIT 4"))
           db::return_to_pending(i);
       }},
      {"start-up recovery of uploading rows", [] { queue_resume::recover_now(); }},
      {"start-up release of claimed, ticketing and ready rows",
       [] { queue_resume::release_unowned(); }},
      {"requeue_errors", [] { db::requeue_errors(); }},
      {"retry re-enqueue",
       [&files] {
         // The failure is recorded at the pinned time, with its first back-off of 10 seconds.
         // Moving the clock 100 seconds on makes it due, so requeue_due adds the file as pending.
         queue_retry::note_failure((files / "retry.jpg").string(), "upload_failed");
         queue_retry::set_clock([] { return 1'700'000'100; });
         queue_retry::requeue_due(50);
       }},
      {"write through a separate connection",
       [] {
         // A write through another connection bypasses the layer's helpers, so only the database's
         // own triggers can keep the counts right.
         auto c = db::open_separate();
         c->exec(
             "UPDATE queue SET status = 'done' WHERE id IN (SELECT id FROM queue WHERE status = "
             "'pending' LIMIT 3)");
       }},
      {"delete",
       [this] {
         exec("DELETE FROM queue WHERE id IN (SELECT id FROM queue ORDER BY id DESC LIMIT 2)");
       }},
      {"a replace that deletes the row holding the pending path",
       [this] {
         auto pending = ids("SELECT id FROM queue WHERE status = 'pending' ORDER BY id LIMIT 1");
         auto done = ids("SELECT id FROM queue WHERE status = 'done' ORDER BY id LIMIT 1");
         // First gives a done row the path of a pending row. Turning that row pending then makes
         // OR REPLACE delete the conflicting row, instead of failing, as part of an UPDATE.
         exec("UPDATE queue SET path = (SELECT path FROM queue WHERE id = " +
              std::to_string(pending[0]) + ") WHERE id = " + std::to_string(done[0]));
         exec("UPDATE OR REPLACE queue SET status = 'pending' WHERE id = " +
              std::to_string(done[0]));
       }},
      {"a rolled-back change",
       [] {
         // The exception leaves the transaction's scope without a commit, so the counts must match
         // the rows as they were before it.
         try {
           db::Tx tx;
           tx.conn().exec("UPDATE queue SET status = 'error' WHERE status = 'pending'");
           throw std::runtime_error("abandon");
         } catch (const std::runtime_error&) {
         }
       }},
  };
  for (const auto& s : steps) {
    s.run();
    expect_exact(s.name);
  }
  // Shows that the sequence still had pending rows for its later steps to act on.
  EXPECT_GT(ids("SELECT COUNT(*) FROM queue WHERE status = 'pending'")[0], 0);
}

TEST_F(QueueCountsTest, CountsAreRebuiltWhenAnyPieceIsMissing) {
  // Ids 997 apart spread 40 rows over many count blocks. Rows with i % 3 nonzero are done (27 of
  // them), and the other 13 are pending.
  for (int64_t i = 1; i <= 40; ++i) insert_at(i * 997, i % 3 ? "done" : "pending");
  struct Case {
    const char* name;
    const char* damage;
    bool writes_before_rebuild;  // with the table gone, the triggers refuse every write
  };
  const Case cases[] = {
      {"a database from before the counts",
       "DROP TRIGGER trg_queue_count_insert; DROP TRIGGER trg_queue_count_delete;"
       "DROP TRIGGER trg_queue_count_update; DROP TABLE queue_counts;",
       true},
      {"the counts table alone", "DROP TABLE queue_counts;", false},
      {"one trigger", "DROP TRIGGER trg_queue_count_update;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages the database, and some then write while the counts are not being kept. The
    // rebuild must therefore count the rows as they are, not as they were.
    exec(c.damage);
    if (c.writes_before_rebuild) {
      exec("INSERT INTO queue(path, status) VALUES ('/late/" + std::string(c.name) + "', 'error')");
      // Toggles row 997 between done and error, so each writing case also moves a row between
      // buckets.
      exec(
          "UPDATE queue SET status = CASE status WHEN 'error' THEN 'done' ELSE 'error' END WHERE "
          "id = 997");
    }
    // init_db must notice the missing piece and rebuild the counts from the rows.
    db::init_db();
    expect_exact(std::string("rebuild: ") + c.name);
    db::queue_add(std::string("/after/") + c.name);
    // Writes after the rebuild show that the counts are being kept again.
    db::set_status(ids("SELECT id FROM queue WHERE status = 'done' LIMIT 1"), "uploading");
    expect_exact(std::string("writes after the rebuild: ") + c.name);
  }
}

TEST_F(QueueCountsTest, PagingUsesTheBucketIndex) {
  std::lock_guard lk(db::db_lock());
  // A bucket query that folds the in-flight states with CASE and starts from an id lower bound.
  // Its plan must use idx_queue_bucket and must not sort.
  auto st = db::shared().prepare_uncached(
      "EXPLAIN QUERY PLAN SELECT * FROM queue WHERE (CASE WHEN status IN ('claimed', 'ticketing', "
      "'ready', "
      "'uploading') THEN 'uploading' ELSE status END) = 'done' AND id >= 4096 ORDER BY id LIMIT 10 "
      "OFFSET 3");
  std::string plan;
  while (st.step()) plan += st.col_text(3) + "\n";
  EXPECT_NE(plan.find("USING INDEX idx_queue_bucket"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "no sort step: " << plan;
}

// The screen's reads use connections of their own: they answer while a worker holds the
// database lock in the middle of a write, from what was last committed; a caller inside a
// transaction of its own still sees its own writes; re-pointing the layer moves the reads.
TEST_F(QueueCountsTest, ReadsAnswerBesideAWriterHoldingTheLock) {
  insert_at(1, "pending");
  insert_at(2, "done");
  const json before = json::parse(R"({"pending":1,"uploading":0,"done":1,"error":0})");
  // holding tells the main thread that the writer has begun its transaction and changed row 1.
  // release lets the writer's transaction end, which commits it.
  std::promise<void> holding, release;
  std::thread writer([&] {
    db::Tx tx;
    tx.conn().exec("UPDATE queue SET status = 'uploading' WHERE id = 1");
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  // The reads run on another thread. If they needed db_lock they would block until release, and
  // the 20-second wait would expire.
  auto reads = std::async(std::launch::async, [] {
    return std::make_pair(db::queue_stats(), db::queue_page("pending", 10, 0, false));
  });
  const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // release is set before the join in either case, so the writer can never be left waiting.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered) << "the reads waited for the database lock";
  auto [stats, page] = reads.get();
  // The reads saw only committed data, so row 1 is still pending in both the stats and the page.
  EXPECT_EQ(stats, before);
  EXPECT_EQ(page.total, 1);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0]["id"], 1);
  EXPECT_EQ(page.rows[0]["status"], "pending");

  // Once the writer's transaction has ended, its change is visible to the reads.
  EXPECT_EQ(db::queue_stats()["uploading"], 1);
  EXPECT_EQ(db::queue_page("uploading", 10, 0, false).total, 1);
  {
    db::Tx tx;
    tx.conn().exec("UPDATE queue SET status = 'error' WHERE id = 2");
    // Inside this thread's own transaction, the reads already see its uncommitted change to row 2.
    EXPECT_EQ(db::queue_stats()["error"], 1);
    EXPECT_EQ(db::queue_page("error", 10, 0, false).rows.size(), 1u);
  }
  expect_exact("a write beside the reads");

  TempDir other;
  // Re-pointing the layer at an empty database moves the reads with it, so they report zeros.
  db::open_at(other.str());
  db::init();
  EXPECT_EQ(db::queue_stats(), json::parse(R"({"pending":0,"uploading":0,"done":0,"error":0})"));
  EXPECT_EQ(db::queue_page("done", 10, 0, false).total, 0);
}
