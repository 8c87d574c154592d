// Restore jobs in the restore database: begin and its refusals, item counters, pending
// items, and the recount at finish.
#include <gtest/gtest.h>

#include <regex>

#include "restore_db.h"
#include "restore_jobs.h"
#include "test_support.h"

using namespace lrtest;
namespace jobs = lr::restore_jobs;
using nlohmann::json;

namespace {

// Points the restore database folder at a temporary directory per test and resets the override
// afterwards.
class RestoreJobs : public ::testing::Test {
 protected:
  void SetUp() override { lr::restore_db::set_folder_override(dir_.str()); }
  void TearDown() override { lr::restore_db::set_folder_override(""); }

  json items(std::initializer_list<const char*> ids) {
    json out = json::array();
    for (const char* id : ids) out.push_back({{"id", id}, {"size", 10}});
    return out;
  }
  json begin(json its, const std::string& base = "/restore/here") {
    // bytes_planned is always 30, whatever the item sizes; the first test expects the job to keep
    // that figure.
    return jobs::begin({.user_id = 38, .restore_base = base, .items = std::move(its), .bytes_planned = 30});
  }
  json job_row(const std::string& id) {
    auto c = lr::restore_db::open();
    auto st = c->prepare_uncached("SELECT * FROM restore_jobs WHERE id = ?");
    st.bind(1, id);
    // Returns null when no job row has this id.
    return st.step() ? st.row_json() : json(nullptr);
  }
  std::vector<std::pair<std::string, std::string>> item_states(const std::string& job) {
    auto c = lr::restore_db::open();
    // COALESCE makes a null error read as "done:" instead of a null concatenation.
    auto st = c->prepare_uncached(
        "SELECT item_id, status || ':' || COALESCE(error, '') FROM restore_items WHERE job_id = ? ORDER BY item_id");
    st.bind(1, job);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) out.emplace_back(st.col_text(0), st.col_text(1));
    return out;
  }

  TempDir dir_;
};

}  // namespace

TEST_F(RestoreJobs, BeginIsRefusedWhileAJobRuns) {
  json first = begin(items({"a", "b"}), "/photos/back");
  ASSERT_EQ(first["ok"], true) << first;
  const std::string id = first["job_id"];
  // The job id is 32 lowercase hex digits with the version digit 4 at index 12: a version-4 UUID
  // without hyphens.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(id[12], '4');  // version 4
  EXPECT_EQ(first["items_planned"], 2);
  EXPECT_EQ(first["bytes_planned"], 30);
  // Started now, in UTC with microseconds and the +00:00 offset.
  EXPECT_TRUE(std::regex_match(first["started_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")))
      << first["started_at"];

  jobs::item_done(id, "a", 7);
  json again = begin(items({"c"}));
  // The refusal reports the running job with its live counters; one item_done gives items_restored
  // 1.
  EXPECT_EQ(again, (json{{"ok", false},
                         {"error", "restore_already_running"},
                         {"running_job",
                          {{"job_id", id},
                           {"started_at", first["started_at"]},
                           {"items_planned", 2},
                           {"items_restored", 1},
                           {"items_failed", 0},
                           {"restore_base", "/photos/back"}}}}));

  jobs::finish(id, "completed");
  EXPECT_EQ(jobs::running_job(), std::nullopt);
  EXPECT_EQ(begin(items({"c"}))["ok"], true);
}

TEST_F(RestoreJobs, InvalidPayloadsAndDuplicateIds) {
  // An empty restore base or an empty item list is refused before anything is recorded.
  EXPECT_EQ(begin(items({"a"}), ""), (json{{"ok", false}, {"error", "invalid_payload"}}));
  EXPECT_EQ(begin(json::array()), (json{{"ok", false}, {"error", "invalid_payload"}}));

  // Two items with one id: nothing is recorded at all.
  EXPECT_THROW(begin(items({"a", "b", "a"})), std::exception);
  EXPECT_EQ(jobs::running_job(), std::nullopt);

  // Items without an id count as planned but get no row; ids and sizes may be numbers.
  json r = jobs::begin({.user_id = 38,
                        .restore_base = "/b",
                        .items = json::parse(R"([{"id": 5, "size": "12"}, {"path": "x"}, {"id": "", "size": 3}])"),
                        .bytes_planned = 0});
  ASSERT_EQ(r["ok"], true);
  EXPECT_EQ(r["items_planned"], 3);
  // Numeric id 5 becomes "5" and size "12" becomes 12, with the path defaulting to the id. The
  // item without an id and the item with an empty id count toward the 3 planned items but get no
  // row.
  EXPECT_EQ(jobs::pending_items(r["job_id"]), json::parse(R"([{"item_id": "5", "path": "5", "size": 12}])"));
}

TEST_F(RestoreJobs, FinishRecountsFromTheItems) {
  json r = begin(items({"k1", "k2", "k3"}));
  const std::string id = r["job_id"];
  // Done twice for one item counts twice on the job...
  jobs::item_done(id, "k1", 100);
  jobs::item_done(id, "k1", 100);
  EXPECT_EQ(job_row(id)["items_restored"], 2);
  EXPECT_EQ(job_row(id)["bytes_restored"], 200);
  // ...and an unknown item still moves the counter.
  jobs::item_failed(id, "nope", "disk full");
  EXPECT_EQ(job_row(id)["items_failed"], 1);

  // finish recounts from the item rows. k1 is done once, giving 1 item and 100 bytes. The
  // still-pending k2 and k3 become failed with error "abandoned". The failure for unknown "nope"
  // had no row, so it drops out of the count.
  json summary = jobs::finish(id, "partial");
  // finish recounts: 1 done, the 2 pending items abandoned.
  EXPECT_EQ(item_states(id), (std::vector<std::pair<std::string, std::string>>{
                                 {"k1", "done:"}, {"k2", "failed:abandoned"}, {"k3", "failed:abandoned"}}));
  json row = job_row(id);
  EXPECT_EQ(row["status"], "partial");
  EXPECT_EQ(row["items_planned"], 3);
  EXPECT_EQ(row["items_restored"], 1);
  EXPECT_EQ(row["items_failed"], 2);
  EXPECT_EQ(row["bytes_restored"], 100);
  EXPECT_EQ(row["bytes_planned"], 30);
  EXPECT_FALSE(row["finished_at"].is_null());

  EXPECT_EQ(summary["restore_id"], id);
  EXPECT_EQ(summary["user_id"], "38");
  EXPECT_EQ(summary["items_restored"], 1);
  EXPECT_EQ(summary["items_failed"], 2);
  EXPECT_EQ(summary["bytes_restored"], 100);
  EXPECT_EQ(summary["started_at"], r["started_at"]);
  EXPECT_EQ(summary["finished_at"], row["finished_at"]);

  // An unknown job finishes with zero figures and no start time.
  json unknown = jobs::finish("0123", "completed");
  EXPECT_EQ(unknown["bytes_planned"], 0);
  EXPECT_EQ(unknown["items_planned"], 0);
  EXPECT_TRUE(unknown["started_at"].is_null());
  EXPECT_TRUE(unknown["user_id"].is_null());
}

TEST_F(RestoreJobs, PendingItemsInCodePointOrder) {
  // B.jpg fails and leaves the pending list. The rest are in byte order, so "a.jpg" (0x61) sorts
  // before "é.jpg" (UTF-8 lead byte 0xC3). A missing size reads as 0, and a missing path defaults
  // to the id.
  json r = begin(json::parse(R"([{"id": "é.jpg"}, {"id": "a.jpg", "path": "/p/a.jpg", "size": 4}, {"id": "B.jpg"}])"));
  const std::string id = r["job_id"];
  jobs::item_failed(id, "B.jpg", "boom");
  EXPECT_EQ(jobs::pending_items(id),
            json::parse(R"([{"item_id": "a.jpg", "path": "/p/a.jpg", "size": 4}, {"item_id": "é.jpg", "path": "é.jpg", "size": 0}])"));
}
