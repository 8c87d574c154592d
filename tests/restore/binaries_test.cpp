// Restore through the real service binary against the devcloud: photos backed up from one
// computer (its own HOME) are listed and brought back byte for byte on another, through the
// download route, the direct restore and a recorded job that survives a kill -9; a large
// account is listed whole; the monthly allowance reads the figures through the port the
// service actually listens on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <sqlite3.h>

#include "cloud_support.h"
#include "test_support.h"

namespace lrtest {
namespace {

constexpr int64_t kUser = 7;
constexpr const char* kEmail = "ana@example.com";

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::string q(const std::string& v) { return httplib::detail::encode_query_param(v); }

// One computer of the account: its HOME, its backend process and its port.
class Computer {
 public:
  Computer(const fs::path& home, const Cloud& cloud) : home_(home), port_(free_port()) {
    fs::create_directories(home_ / "tmp");
    write_file(home_ / ".lumarest" / "identity.json",
               json{{"user_id", kUser}, {"email", kEmail}, {"name", "Ana"}, {"registered", true}}.dump());
    env_ = {{"HOME", home_.string()},
            {"TMPDIR", (home_ / "tmp").string()},
            {"XDG_DATA_HOME", (home_ / "xdg").string()},
            {"LR_BACKEND_PORT", std::to_string(port_)},
            {"LR_ADMIN_BASE_URL", cloud.base()},
            {"LR_DATA_DIR", ""},
            {"ADMIN_INGEST_KEY", ""},
            {"LR_DISABLE_WATCHDOG", "1"},
            {"B2_ENDPOINT", cloud.base()},
            {"B2_BUCKET", "lumarest-dev"},
            {"B2_KEY_ID", "devcloud-key-id"},
            {"B2_APP_KEY", "devcloud-secret-key"},
            {"B2_REGION", "us-east-005"}};
  }
  ~Computer() { kill(); }

  void start() {
    backend_ = std::make_unique<Child>(LR_BACKEND_BIN, env_, home_, "backend" + std::to_string(runs_++));
    ASSERT_TRUE(wait_for([&] {
      auto r = client(2).Get("/health");
      return r && r->status == 200;
    })) << backend_->err();
  }
  void stop() {
    if (!backend_) return;
    backend_->signal(SIGTERM);
    EXPECT_EQ(backend_->wait_exit(std::chrono::seconds(10)), 0);
    backend_.reset();
  }
  void kill() {
    if (!backend_) return;
    backend_->signal(SIGKILL);
    backend_->wait_exit(std::chrono::seconds(10));
    backend_.reset();
  }
  std::string log() const { return backend_ ? backend_->err() : ""; }

  httplib::Client client(int read_timeout = 60) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(read_timeout);
    return c;
  }
  // The answer's status and parsed body (null when it is not JSON).
  std::pair<int, json> get(const std::string& path) const {
    auto r = client().Get(path);
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  std::pair<int, json> post(const std::string& path, const json& body) const {
    auto r = client().Post(path, body.dump(), "application/json");
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  // GET /restore/download: status and the exact bytes.
  std::pair<int, std::string> download(const std::string& key) const {
    auto r = client().Get("/restore/download?path=" + q(key));
    if (!r) return {0, ""};
    return {r->status, r->body};
  }

  fs::path home() const { return home_; }
  int port() const { return port_; }
  fs::path restore_db() const { return home_ / "xdg" / "lumarest" / "lumarest-restore.db"; }
  fs::path main_db() const { return home_ / ".lumarest" / "lumarest.db"; }

 private:
  fs::path home_;
  int port_;
  int runs_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> backend_;
};

// One row of a SQLite file, read while the backend may still run.
json sql_row(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  json out = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      out = json::object();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const char* name = sqlite3_column_name(st, i);
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: out[name] = sqlite3_column_int64(st, i); break;
          case SQLITE_NULL: out[name] = nullptr; break;
          default: out[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

class RestoreBinaries : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.control("users", {{"email", kEmail}, {"user_id", kUser}, {"password", "pw"}});
  }
  TempDir sandbox_;
  Cloud cloud_;
};

// Photos of a camera card as the first computer holds them: names with spaces, "#", "?",
// "+", accents, a nested folder and one file of several relay chunks.
std::map<std::string, std::string> card() {
  std::map<std::string, std::string> photos = {
      {"IMG_0001.JPG", random_bytes(70'001, 1)},
      {"trip 2024/sunset #2?.jpg", random_bytes(12'345, 2)},
      {"trip 2024/café+ü.jpg", random_bytes(9'999, 3)},
      {"trip 2024/day 2/raw.CR2", random_bytes(3 * 262'144 + 17, 4)},
      {"tiny.gif", "GIF89a"},
  };
  return photos;
}

TEST_F(RestoreBinaries, BackedUpOnOneComputerBroughtBackOnAnother) {
  // ---- first computer: back the photos up through the upload workers.
  Computer first(sandbox_.path() / "first", cloud_);
  const fs::path pictures = first.home() / "Pictures";
  const auto photos = card();
  for (const auto& [rel, bytes] : photos) write_file(pictures / rel, bytes);
  first.start();
  ASSERT_EQ(first.post("/dirs", {{"path", pictures.string()}}).first, 200);
  json catalogued;
  ASSERT_TRUE(wait_for(
      [&] {
        catalogued = cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=500")["items"];
        return catalogued.size() == photos.size();
      },
      std::chrono::seconds(90)))
      << catalogued << "\n"
      << first.log();
  first.stop();
  const std::string label = catalogued[0]["source_label"];
  // An empty file (the upload side does not send those) stored by another client.
  auto all = photos;
  all["empty.png"] = "";
  cloud_.control("objects", {{"name", "user_7/sources/" + label + "/empty.png"}, {"content", ""}});
  ASSERT_EQ(cloud_.post("/api/lumarest/public/files/ingest",
                        {{"user_id", kUser},
                         {"items", {{{"rel_path", "sources/" + label + "/empty.png"}, {"size_bytes", 0}}}}})
                .value("ok", false),
            true);

  // ---- second computer, same account, nothing local: the tree lists the first one's files.
  Computer second(sandbox_.path() / "second", cloud_);
  second.start();
  auto [tree_status, tree] = second.get("/restore/tree?user_id=7");
  ASSERT_EQ(tree_status, 200) << tree;
  std::map<std::string, int64_t> listed;  // key -> size
  for (const auto& f : tree["files"]) listed[f["path"]] = f["size"];
  ASSERT_EQ(listed.size(), all.size()) << tree["files"];
  std::map<std::string, std::string> by_key;  // key -> bytes
  for (const auto& [rel, bytes] : all) {
    const std::string key = "user_7/sources/" + label + "/" + rel;
    ASSERT_TRUE(listed.count(key)) << key;
    EXPECT_EQ(listed[key], static_cast<int64_t>(bytes.size())) << key;
    by_key[key] = bytes;
  }
  // The folder view of "trip 2024": its sub-folder, then its files.
  auto [trip_status, trip] = second.get("/restore/tree?user_id=7&prefix=" + q("user_7/sources/" + label + "/trip 2024/"));
  ASSERT_EQ(trip_status, 200);
  std::vector<std::string> names;
  for (const auto& i : trip["items"]) names.push_back(i["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"day 2", "café+ü.jpg", "sunset #2?.jpg"}));

  // ---- the download route: every file byte for byte.
  for (const auto& [key, bytes] : by_key) {
    auto [status, body] = second.download(key);
    EXPECT_EQ(status, 200) << key;
    EXPECT_TRUE(body == bytes) << key << ": " << body.size() << " bytes, want " << bytes.size();
  }
  EXPECT_EQ(second.download("user_7/sources/" + label + "/nope.jpg").first, 404);

  // ---- the direct restore into a folder of the second computer.
  const fs::path restored = second.home() / "Restored";
  json items = json::array();
  for (const auto& [rel, _] : all) items.push_back({{"source_label", label}, {"rel_path", rel}});
  auto [rs, answer] = second.post("/restore", {{"items", items}, {"to_original", false}, {"dest_dir", restored.string()}});
  ASSERT_EQ(rs, 200) << answer;
  EXPECT_EQ(answer["ok"], true) << answer;
  EXPECT_EQ(answer["restored"].size(), all.size());
  for (const auto& [rel, bytes] : all) EXPECT_TRUE(read_file(restored / label / rel) == bytes) << rel;

  // ---- a kill -9 while the direct restore writes: nothing under the final name, and the
  // next attempt brings the file back whole, leaving no temporary file.
  const std::string big_rel = "trip 2024/day 2/raw.CR2";
  cloud_.control("faults", {{"path", "*raw.CR2"}, {"method", "GET"}, {"delay_ms", 4000}, {"count", 1}});
  const fs::path again = second.home() / "Again";
  std::thread slow([&] {
    second.client(10).Post("/restore",
                           json{{"items", {{{"source_label", label}, {"rel_path", big_rel}}}},
                                {"to_original", false}, {"dest_dir", again.string()}, {"flatten_sources", true}}
                               .dump(),
                           "application/json");
  });
  const fs::path big_dest = again / big_rel;
  ASSERT_TRUE(wait_for([&] { return fs::exists(big_dest.parent_path() / "raw.CR2.part"); }, std::chrono::seconds(10)));
  second.kill();
  slow.join();
  EXPECT_FALSE(fs::exists(big_dest));
  cloud_.clear_faults();
  second.start();
  auto [again_status, again_answer] =
      second.post("/restore", {{"items", {{{"source_label", label}, {"rel_path", big_rel}}}},
                               {"to_original", false}, {"dest_dir", again.string()}, {"flatten_sources", true}});
  ASSERT_EQ(again_status, 200);
  EXPECT_EQ(again_answer["restored"][0]["dest"], big_dest.string()) << again_answer;
  EXPECT_TRUE(read_file(big_dest) == photos.at(big_rel));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(big_dest.parent_path())) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"raw.CR2"});

  // ---- a recorded job, as the interface runs it, killed half way and resumed.
  const fs::path job_dir = second.home() / "Job";
  json job_items = json::array();
  for (const auto& [key, bytes] : by_key) job_items.push_back({{"id", key}, {"size", bytes.size()}});
  auto [bs, begun] = second.post("/restore/begin", {{"restore_base", job_dir.string()}, {"items", job_items}});
  ASSERT_EQ(begun["ok"], true) << begun;
  const std::string job_id = begun["job_id"];
  auto fetch = [&](const std::string& key) {
    auto [status, body] = second.download(key);
    ASSERT_EQ(status, 200) << key;
    write_file(job_dir / key, body);
    ASSERT_EQ(second.post("/restore/item/done", {{"job_id", job_id}, {"item_id", key}, {"bytes", body.size()}}).first, 200);
  };
  size_t n = 0;
  for (const auto& [key, _] : by_key) {
    if (n++ == by_key.size() / 2) break;
    fetch(key);
  }
  second.kill();
  second.start();
  auto [running_status, running] = second.get("/restore/running");
  ASSERT_EQ(running["job"]["id"], job_id) << running;
  EXPECT_EQ(running["job"]["status"], "running");
  EXPECT_EQ(running["job"]["items_restored"], by_key.size() / 2);
  // A second job is refused while this one waits to be resumed.
  auto [refused_status, refused] = second.post("/restore/begin", {{"restore_base", "/x"}, {"items", {{{"id", "k"}}}}});
  EXPECT_EQ(refused["error"], "restore_already_running");
  EXPECT_EQ(refused["running_job"]["job_id"], job_id);

  auto [pending_status, pending] = second.get("/restore/items/pending?job_id=" + job_id);
  ASSERT_EQ(pending_status, 200);
  std::vector<std::string> pending_keys;
  for (const auto& i : pending["items"]) pending_keys.push_back(i["item_id"]);
  std::vector<std::string> want_pending;
  n = 0;
  for (const auto& [key, _] : by_key) {
    if (n++ >= by_key.size() / 2) want_pending.push_back(key);
  }
  EXPECT_EQ(pending_keys, want_pending);
  for (const auto& key : pending_keys) fetch(key);
  ASSERT_EQ(second.post("/restore/finish", {{"job_id", job_id}, {"status", "completed"}}).second, json({{"ok", true}}));
  EXPECT_EQ(second.get("/restore/running").second["job"], nullptr);
  for (const auto& [key, bytes] : by_key) EXPECT_TRUE(read_file(job_dir / key) == bytes) << key;
  json row = sql_row(second.restore_db(),
                     "SELECT status, items_planned, items_restored, items_failed, bytes_restored FROM restore_jobs"
                     " WHERE id = '" + job_id + "'");
  int64_t total = 0;
  for (const auto& [_, bytes] : by_key) total += static_cast<int64_t>(bytes.size());
  EXPECT_EQ(row, (json{{"status", "completed"},
                       {"items_planned", by_key.size()},
                       {"items_restored", by_key.size()},
                       {"items_failed", 0},
                       {"bytes_restored", total}}));
  second.stop();
}

TEST_F(RestoreBinaries, AnAccountOfSixThousandRowsIsListedWhole) {
  json rows = json::array();
  for (int i = 0; i < 6000; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "sources/cam/%03d/IMG_%05d.jpg", i / 100, i);
    rows.push_back({{"rel_path", rel}, {"size_bytes", i}, {"b2_key", std::string("user_7/") + rel}});
  }
  ASSERT_EQ(cloud_.post("/api/lumarest/public/files/ingest", {{"user_id", kUser}, {"items", rows}}).value("ok", false), true);
  Computer c(sandbox_.path() / "c", cloud_);
  c.start();
  auto [status, tree] = c.get("/restore/tree?user_id=7");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(tree["files"].size(), 6000u);
  std::set<std::string> paths;
  for (const auto& f : tree["files"]) paths.insert(f["path"]);
  EXPECT_EQ(paths.size(), 6000u);
  EXPECT_TRUE(paths.count("user_7/sources/cam/059/IMG_05999.jpg"));
  auto [cam_status, cam] = c.get("/restore/tree?user_id=7&prefix=user_7/sources/cam/");
  EXPECT_EQ(cam["items"].size(), 60u);
  // The plan of the whole account counts every row and every byte.
  auto [plan_status, plan] = c.post("/restore/plan", {{"user_id", "7"}, {"items", {"user_7/sources/"}}});
  ASSERT_EQ(plan_status, 200) << plan;
  EXPECT_EQ(plan["counts"]["files"], 6000);
  EXPECT_EQ(plan["bytes"]["selected"], 5999 * 6000 / 2);
  // Two pages were asked for (5000 and 1000 rows), not one.
  json lists = cloud_.get("/__devcloud/requests?path=" + q("/api/lumarest/public/files/list"))["requests"];
  EXPECT_EQ(lists.size(), 2u) << lists;
  c.stop();
}

TEST_F(RestoreBinaries, MonthlyAllowanceThroughTheServicesOwnPort) {
  cloud_.control("plans", {{"code", "small"}, {"name", "Small"}, {"monthly_restore_b", 1000}, {"storage_quota_b", 1 << 20}});
  cloud_.control("users", {{"email", kEmail}, {"user_id", kUser}, {"plan_code", "small"}, {"status", "active"}});
  cloud_.control("quota", {{"email", kEmail}, {"bytes_restored", 900}});
  Computer c(sandbox_.path() / "c", cloud_);
  // The figures come from the service's own relay routes: on any port but this one's they
  // would read as no usage and no limit.
  ASSERT_NE(c.port(), 8001);
  c.start();

  auto [ms, month] = c.get("/v2/usage/restore-month?user_id=" + q(kEmail));
  ASSERT_EQ(ms, 200);
  EXPECT_EQ(month["used"], 900) << month;
  EXPECT_EQ(month["limit"], 1000);
  EXPECT_EQ(month["remaining"], 100);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char start[32];
  std::strftime(start, sizeof start, "%Y-%m-01T00:00:00Z", &tm);
  EXPECT_EQ(month["window_start"], start);
  auto [ts, tier] = c.get("/v2/user/tier?user_id=" + q(kEmail));
  EXPECT_EQ(tier["status"], "ok") << tier;
  EXPECT_EQ(tier["plan"], (json{{"code", "small"}, {"name", "Small"}}));
  EXPECT_EQ(tier["remaining"], 100);
  EXPECT_EQ(c.get("/v2/user/tier?user_id=%20").second, (json{{"status", "no_plan"}}));
  EXPECT_EQ(c.get("/v2/usage/restore-month?user_id=someone@else.test").second["limit"], nullptr);

  // 900 used of 1000: 100 more fit exactly, 101 do not.
  auto start_job = [&](int64_t planned) {
    return c.post("/v2/restore/start", {{"user_id", kEmail}, {"items", {"user_7/a.jpg"}}, {"bytes_planned", planned}});
  };
  EXPECT_EQ(start_job(101).second, (json{{"status", "error"}, {"code", "OVER_LIMIT"}}));
  auto [s1, started] = start_job(100);
  ASSERT_EQ(started["status"], "running") << started;
  const int64_t id = started["job_id"];
  // A ledger row's id, not a clock reading.
  EXPECT_LT(id, 1'000'000);
  EXPECT_EQ(sql_row(c.main_db(), "SELECT user_id, requested_bytes, allowed_bytes, status FROM restore_ledger WHERE id = " +
                                     std::to_string(id)),
            (json{{"user_id", kEmail}, {"requested_bytes", 100}, {"allowed_bytes", 100}, {"status", "running"}}));
  auto [s2, second_start] = start_job(0);
  EXPECT_EQ(second_start["job_id"], id + 1);

  // Finishing reports the bytes: the admin server's month grows, and so does "used".
  EXPECT_EQ(c.post("/v2/restore/finish", {{"job_id", id}, {"user_id", kEmail}, {"bytes_restored", 60}}).second,
            (json{{"ok", true}}));
  EXPECT_EQ(sql_row(c.main_db(), "SELECT status, error, finished_at IS NOT NULL AS finished FROM restore_ledger WHERE id = " +
                                     std::to_string(id)),
            (json{{"status", "done"}, {"error", nullptr}, {"finished", 1}}));
  char month_dashed[16];
  std::strftime(month_dashed, sizeof month_dashed, "%Y-%m", &tm);
  EXPECT_EQ(sql_row(c.main_db(), "SELECT bytes_restored FROM restore_ledger_month WHERE month = '" +
                                     std::string(month_dashed) + "'"),
            (json{{"bytes_restored", 60}}));
  EXPECT_EQ(c.get("/v2/usage/restore-month?user_id=" + q(kEmail)).second["used"], 960);
  EXPECT_EQ(start_job(41).second["code"], "OVER_LIMIT");

  // A failed one keeps its error (2000 characters at most) and reports nothing.
  EXPECT_EQ(c.post("/v2/restore/finish", {{"job_id", id + 1}, {"user_id", kEmail}, {"bytes_restored", 30},
                                          {"error", std::string(2500, 'e')}})
                .second,
            (json{{"ok", true}}));
  EXPECT_EQ(sql_row(c.main_db(), "SELECT status, length(error) AS n FROM restore_ledger WHERE id = " + std::to_string(id + 1)),
            (json{{"status", "error"}, {"n", 2000}}));
  EXPECT_EQ(c.get("/v2/usage/restore-month?user_id=" + q(kEmail)).second["used"], 960);
  EXPECT_EQ(c.post("/v2/restore/finish", {{"job_id", "x"}, {"user_id", kEmail}, {"bytes_restored", 1}}).first, 422);
  c.stop();
}

}  // namespace
}  // namespace lrtest
