// The real backend binary, signed in, against a devcloud: photos copied into a watched
// folder end as objects with their records, usage events and catalogue items; storage
// failures are retried; a kill right after an upload loses no catalogue note.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include "cloud_support.h"
#include "db.h"
#include "service_fixture.h"

namespace lrtest {
namespace {

class EndToEnd : public ServiceProcessTest {
 protected:
  void SetUp() override {
    ServiceProcessTest::SetUp();
    env_["LR_ADMIN_BASE_URL"] = cloud_.base();
    env_["LR_DATA_DIR"] = "";
    env_["ADMIN_INGEST_KEY"] = "";
    cloud_.control("users", {{"email", "ana@example.com"}, {"user_id", 7}, {"plan_code", "basic-mth"}});
    write_file(home_.path() / ".lumarest/identity.json",
               json{{"user_id", 7}, {"email", "ana@example.com"}, {"name", "Ana"}}.dump());
    watched_ = home_.path() / "Pictures";
    fs::create_directories(watched_);
  }
  void watch() {
    auto c = client();
    auto r = c.Post("/dirs", json{{"path", watched_.string()}}.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200);
  }
  // 50 photos of a few KB each, copied in as a card reader would.
  std::map<std::string, std::string> copy_photos(int n) {
    std::map<std::string, std::string> out;
    fs::path card = home_.path() / "card";
    for (int i = 0; i < n; ++i) {
      std::string name = i % 10 == 0 ? "IMG " + std::to_string(i) + "+é.JPG" : "IMG_" + std::to_string(i) + ".JPG";
      std::string content = "photo " + std::to_string(i) + std::string(3000 + i * 37, static_cast<char>('a' + i % 26));
      write_file(card / name, content);
      out[name] = content;
    }
    for (const auto& [name, _] : out) fs::copy_file(card / name, watched_ / name);
    return out;
  }
  int64_t db_count(const std::string& sql) {
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    auto st = c->prepare_uncached(sql);
    return st.step() ? st.col_int(0) : -1;
  }
  std::string label() const {
    std::string s = watched_.string().substr(1);
    std::replace(s.begin(), s.end(), '/', '_');
    return text_lower(s);
  }
  static std::string text_lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  void expect_all_stored(const std::map<std::string, std::string>& photos, bool check_usage = true) {
    const std::string prefix = "user_7/sources/" + label() + "/";
    std::map<std::string, std::string> stored;
    for (const auto& o : cloud_.objects("user_7/")) stored[o["fileName"]] = o["contentSha1"];
    EXPECT_EQ(stored.size(), photos.size());
    for (const auto& [name, content] : photos) EXPECT_EQ(stored[prefix + name], sha1_hex(content)) << name;
    EXPECT_EQ(db_count("SELECT COUNT(*) FROM uploaded_files WHERE user_id = '7'"), static_cast<int64_t>(photos.size()));
    if (check_usage) {
      EXPECT_TRUE(wait_for([&] { return cloud_.journal("ingest-events", "kind=usage").size() == photos.size(); }));
    }
    EXPECT_TRUE(wait_for(
        [&] { return cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=500")["items"].size() == photos.size(); },
        std::chrono::seconds(15)));
  }

  Cloud cloud_;
  fs::path watched_;
};

TEST_F(EndToEnd, FiftyPhotosEndAsFiftyObjectsWithRecordsUsageAndCatalogue) {
  auto b = start_serving();
  watch();
  auto photos = copy_photos(50);
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") == 50; },
                       std::chrono::seconds(60)))
      << b->out();
  expect_all_stored(photos);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, ThirtyPercentOfStorageCallsFailingStillEndsWithEverythingStored) {
  cloud_.control("faults", {{"path", "/b2api/*"}, {"status", 503}, {"body", {{"code", "service_unavailable"}}}, {"count", 15}});
  auto b = start_serving();
  watch();
  auto photos = copy_photos(50);
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") == 50; },
                       std::chrono::seconds(90)))
      << b->out();
  EXPECT_EQ(cloud_.get("/__devcloud/faults")["faults"][0]["hits"], 15);
  expect_all_stored(photos);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, AKillRightAfterAnUploadLosesNoCatalogueNote) {
  // The admin server takes its time confirming notes, so they sit in the spool when the
  // process dies.
  cloud_.control("faults", {{"path", "/api/lumarest/public/files/ingest"}, {"delay_ms", 3000}, {"count", 0}});
  auto b = start_serving();
  watch();
  auto photos = copy_photos(5);
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM uploaded_files") >= 1; }, std::chrono::seconds(30)));
  b->signal(SIGKILL);
  b->wait_exit(std::chrono::seconds(5));
  cloud_.clear_faults();
  const int64_t recorded = db_count("SELECT COUNT(*) FROM uploaded_files");
  ASSERT_GE(recorded, 1);
  // Every recorded upload has its note in the spool or already in the catalogue.
  std::set<std::string> noted;
  std::istringstream spool(read_file(home_.path() / ".lumarest/cloud_ingest_spool.jsonl"));
  std::string line;
  while (std::getline(spool, line))
    if (!line.empty()) noted.insert(json::parse(line)["b2_key"].get<std::string>());
  for (const auto& it : cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=500")["items"])
    noted.insert(it["b2_key"].get<std::string>());
  EXPECT_GE(static_cast<int64_t>(noted.size()), recorded);

  // The next start sends them, and the rest of the files go up.
  auto again = start_serving("again");
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") == 5; },
                       std::chrono::seconds(60)))
      << again->out();
  // A usage event may have died with the process; the stored objects and records may not.
  expect_all_stored(photos, false);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace lrtest
