// The real backend binary, signed in, against a devcloud: photos copied into a watched
// folder end as objects with their records, usage events and catalogue items; storage
// failures are retried; a kill right after an upload loses no catalogue note.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <fstream>
#include <thread>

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

  // Stored objects under the watched folder's prefix: relative name -> SHA-1.
  std::map<std::string, std::string> stored() {
    const std::string prefix = "user_7/sources/" + label() + "/";
    std::map<std::string, std::string> out;
    for (const auto& o : cloud_.objects("user_7/")) {
      std::string name = o["fileName"];
      if (name.rfind(prefix, 0) == 0) out[name.substr(prefix.size())] = o["contentSha1"];
    }
    return out;
  }
  int64_t rows(const std::string& where) { return db_count("SELECT COUNT(*) FROM queue WHERE " + where); }
  std::string path_of(const std::string& name) const { return (watched_ / name).string(); }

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
  // Three of every ten uploads are answered 503, spread over the run.
  cloud_.control("faults", {{"path", "/b2api/v2/b2_upload_file/*"},
                            {"status", 503},
                            {"body", {{"code", "service_unavailable"}}},
                            {"percent", 30},
                            {"count", 0}});
  auto b = start_serving();
  watch();
  auto photos = copy_photos(50);
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") == 50; },
                       std::chrono::seconds(90)))
      << b->out();
  const json rule = cloud_.get("/__devcloud/faults")["faults"][0];
  // Each refused upload was tried again, and every file was stored once in the end.
  EXPECT_EQ(rule["seen"].get<int>(), 50 + rule["hits"].get<int>());
  EXPECT_GE(rule["hits"].get<int>(), 20);
  expect_all_stored(photos);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, AKillRightAfterAnUploadLosesNoCatalogueNoteNorUsageEvent) {
  // The admin server takes its time confirming notes, so they sit in the spool when the
  // process dies; it is slow to take usage events too, so the kill falls while the worker
  // reports the first upload it has just recorded as done.
  cloud_.control("faults", {{"path", "/api/lumarest/public/files/ingest"}, {"delay_ms", 3000}, {"count", 0}});
  // (Refused after the wait, so an event the process dies waiting for never reaches the
  // stand-in's journal by that request.)
  cloud_.control("faults", {{"path", "/admin/api/ingest/usage"}, {"delay_ms", 3000}, {"status", 503}, {"count", 0}});
  auto b = start_serving();
  watch();
  auto photos = copy_photos(5);
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") >= 1; },
                       std::chrono::seconds(30)));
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
  // Kept in a local: a range over a member of the temporary answer would outlive the answer.
  const json listed = cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=500");
  for (const auto& it : listed["items"]) noted.insert(it["b2_key"].get<std::string>());
  EXPECT_GE(static_cast<int64_t>(noted.size()), recorded);

  // The next start sends them, and the rest of the files go up.
  auto again = start_serving("again");
  ASSERT_TRUE(wait_for([&] { return db_count("SELECT COUNT(*) FROM queue WHERE status = 'done'") == 5; },
                       std::chrono::seconds(60)))
      << again->out();
  // Nor did the usage event on its way when the process died: the next start sends it.
  expect_all_stored(photos);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(5)), 0);
}

// Everyday habits of programs that write pictures, through the real binary.
TEST_F(EndToEnd, SavedUnderATemporaryNameThenRenamedIsStoredOnceUnderItsRealName) {
  auto b = start_serving();
  watch();
  // An editor writes the whole picture under a temporary name, slowly, then renames it.
  std::string content = "edited picture " + std::string(200000, 'e');
  {
    std::ofstream out(watched_ / "IMG_2.JPG.part", std::ios::binary);
    for (size_t off = 0; off < content.size(); off += 50000) {
      out.write(content.data() + off, static_cast<std::streamsize>(std::min<size_t>(50000, content.size() - off)));
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  fs::rename(watched_ / "IMG_2.JPG.part", watched_ / "IMG_2.JPG");
  ASSERT_TRUE(wait_for([&] { return rows("status = 'done'") == 1; }, std::chrono::seconds(30))) << b->out();
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"IMG_2.JPG", sha1_hex(content)}}));
  EXPECT_EQ(rows("1"), 1) << "the temporary name is never queued";
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, AFileGrowingWhileItIsCopiedIsStoredWithItsFinalContent) {
  auto b = start_serving();
  watch();
  // A slow copy (a card reader, a network share): pieces arrive for about three seconds.
  std::string content;
  {
    std::ofstream out(watched_ / "MOV_1.JPG", std::ios::binary);
    for (int i = 0; i < 12; ++i) {
      const std::string piece = "piece " + std::to_string(i) + std::string(40000, static_cast<char>('a' + i));
      content += piece;
      out << piece;
      out.flush();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  ASSERT_TRUE(wait_for([&] { return rows("status = 'done'") == 1; }, std::chrono::seconds(30))) << b->out();
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"MOV_1.JPG", sha1_hex(content)}}));
  EXPECT_EQ(db_count("SELECT size FROM uploaded_files"), static_cast<int64_t>(content.size()));
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

// A path keeps its one queue row, so a file that changes after it was sent must be sent
// again, or the backup keeps the old or partial content for good.
TEST_F(EndToEnd, AFileChangedAfterItWasSentIsSentAgain) {
  struct Case {
    std::string name, first, final;
    bool keep_mtime;  // the writer sets the old modification time back (cp -p, Finder)
  };
  const std::string big = "slow copy " + std::string(90000, 's');
  const std::vector<Case> cases = {
      // A copy that pauses past the settle time is fingerprinted and sent at its partial size.
      {"SLOW.JPG", big.substr(0, 30000), big, false},
      {"SLOW_KEEPS_TIME.JPG", big.substr(0, 30000), big + "p", true},
      // A photo edited in place, to another size and to the same size.
      {"EDITED.JPG", "before edit " + std::string(4000, 'b'), "after edit " + std::string(7000, 'a'), false},
      {"SAME_SIZE.JPG", "version one " + std::string(4000, '1'), "version two " + std::string(4000, '2'), false},
      // An editor that creates the file first and writes it later.
      {"EMPTY_FIRST.JPG", "", "written later " + std::string(3000, 'w'), false},
  };
  auto b = start_serving();
  watch();
  std::map<std::string, fs::file_time_type> first_mtime;
  for (const auto& c : cases) {
    write_file(watched_ / c.name, c.first);
    first_mtime[c.name] = fs::last_write_time(watched_ / c.name);
  }
  for (const auto& c : cases) {
    ASSERT_TRUE(wait_for([&] { return rows("status = 'done' AND path = '" + path_of(c.name) + "'") == 1; },
                         std::chrono::seconds(30)))
        << c.name << "\n" << b->out();
  }
  // Whole seconds: the change must be told apart from the finish even at that resolution.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const auto& c : cases) {
    write_file(watched_ / c.name, c.final);
    if (c.keep_mtime) fs::last_write_time(watched_ / c.name, first_mtime[c.name]);
  }
  auto holds = [&](const std::string& sha1) {
    for (const auto& [name, s] : stored())
      if (s == sha1) return true;
    return false;
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(wait_for([&] { return holds(sha1_hex(c.final)); }, std::chrono::seconds(40)))
        << c.name << ": the changed content was never stored\n" << b->out().substr(b->out().size() > 4000 ? b->out().size() - 4000 : 0);
    // What was stored before stays (a partial copy too: the user may have wanted it).
    if (!c.first.empty()) {
      EXPECT_TRUE(holds(sha1_hex(c.first))) << c.name;
    }
  }
  EXPECT_TRUE(wait_for([&] { return rows("status <> 'done'") == 0; }, std::chrono::seconds(20))) << b->out();
  EXPECT_EQ(rows("1"), static_cast<int64_t>(cases.size()));  // still one row per path
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, AFileDeletedAfterItsChecksumIsNeitherStoredNorAnError) {
  // The ticket answer is slow, so the file can go between its checksum and its upload.
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"}, {"delay_ms", 2000}, {"count", 0}});
  auto b = start_serving();
  watch();
  write_file(watched_ / "GONE.JPG", "soon deleted " + std::string(5000, 'g'));
  write_file(watched_ / "KEPT.JPG", "kept " + std::string(5000, 'k'));
  ASSERT_TRUE(wait_for([&] { return rows("status = 'ticketing' AND path = '" + path_of("GONE.JPG") + "'") == 1; },
                       std::chrono::seconds(20)))
      << b->out();
  fs::remove(watched_ / "GONE.JPG");
  ASSERT_TRUE(wait_for([&] { return rows("status = 'done'") == 1 && rows("status = 'pending'") == 1; },
                       std::chrono::seconds(20)))
      << b->out();
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"KEPT.JPG", sha1_hex("kept " + std::string(5000, 'k'))}}));
  EXPECT_EQ(rows("status = 'pending' AND path = '" + path_of("GONE.JPG") + "'"), 1);
  EXPECT_EQ(rows("status = 'error'"), 0);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM uploaded_files"), 1);
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM queue_retry WHERE path = '" + path_of("GONE.JPG") + "'"), 1);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(EndToEnd, AKillMidUploadThenARestartStoresTheFileOnce) {
  // The storage takes its time with the first upload; the process dies in the middle of it.
  cloud_.control("faults", {{"path", "/b2api/v2/b2_upload_file/*"}, {"delay_ms", 5000}, {"count", 1}});
  auto b = start_serving();
  watch();
  std::string content = "long video " + std::string(3 << 20, 'v');
  write_file(watched_ / "CLIP.JPG", content);
  ASSERT_TRUE(wait_for([&] { return rows("status = 'uploading'") == 1; }, std::chrono::seconds(20))) << b->out();
  b->signal(SIGKILL);
  b->wait_exit(std::chrono::seconds(5));
  EXPECT_TRUE(stored().empty());

  auto again = start_serving("again");
  ASSERT_TRUE(wait_for([&] { return rows("status = 'done'") == 1; }, std::chrono::seconds(30))) << again->out();
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"CLIP.JPG", sha1_hex(content)}}));
  EXPECT_EQ(db_count("SELECT COUNT(*) FROM uploaded_files"), 1);
  EXPECT_EQ(rows("1"), 1);
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait_exit(std::chrono::seconds(5)), 0);
}

}  // namespace
}  // namespace lrtest
