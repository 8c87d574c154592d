// The upload workers in-process: the real routers, database, watcher, checksum and upload
// workers, against a devcloud on a free port with its fault injection.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "backend_fixture.h"
#include "b2_client.h"
#include "cloud_support.h"
#include "config.h"
#include "db_queue.h"
#include "db_settings.h"
#include "workers/cloud_catalog_client.h"
#include "workers/uploader.h"

namespace lrtest {
namespace {

// Fixture running the real backend in-process with its checksum and upload workers against a
// devcloud whose URL replaces the admin base URL in the process-wide config. Members are built
// before SetUp runs, so cloud_ is already listening when its base() is read. env_ is built after
// the base class, so home_ exists when it sets LR_DATA_DIR to home_/spool and unsets
// ADMIN_INGEST_KEY for the fixture's lifetime.
class UploadWorkers : public BackendFixture {
 protected:
  // The config, the devcloud user, the identity file and the worker hooks are all in place before
  // BackendFixture::SetUp runs.
  void SetUp() override {
    keep_checksum_worker_ = true;
    keep_upload_workers_ = true;
    lr::config::Config c = lr::config::get();
    // Restored in TearDown so later tests see the original configuration.
    saved_config_ = c;
    c.admin_base_url = cloud_.base();
    // The public base is derived from the admin base URL, so it is recomputed here; otherwise it
    // would keep the host from the saved config.
    c.admin_public_base = lr::config::derive_public_base(c.admin_base_url, c.admin_public_prefix);
    lr::config::set_for_tests(c);
    cloud_.control("users", {{"email", "ana@example.com"}, {"user_id", 7}, {"plan_code", "basic-mth"}});
    // Subclasses set identity_ before calling this SetUp; a null identity writes no file at all.
    if (!identity_.is_null()) write_file(home_ / "data/identity.json", identity_.dump());
    lr::uploader::WorkerHooks h;
    // The lambda never sleeps; it records each requested pause in seconds under mu_ so tests can
    // compare the sequence.
    h.backoff_sleep = [this](double s) {
      std::lock_guard lk(mu_);
      pauses_.push_back(s);
    };
    lr::uploader::set_worker_hooks(h);
    lr::cloud_catalog_client::reset_for_tests();
    BackendFixture::SetUp();
    watched_ = home_ / "Pictures";
    fs::create_directories(watched_);
  }
  // Reverse order of SetUp: the backend is torn down first, then the hooks are cleared and the
  // saved config restored.
  void TearDown() override {
    BackendFixture::TearDown();
    lr::uploader::set_worker_hooks({});
    lr::config::set_for_tests(saved_config_);
  }
  // Watches the folder now (after the test set its faults), then copies files in.
  void watch() { ASSERT_EQ(call("POST", "/dirs", json{{"path", watched_.string()}}.dump()).status, 200); }
  // Returns the absolute path, which is the key the queue and queue_retry tables are looked up by.
  std::string put(const std::string& name, const std::string& content) {
    write_file(watched_ / name, content);
    return (watched_ / name).string();
  }
  // The WHERE clause is concatenated into the SQL as given. COUNT(*) always yields a row, so -1
  // appears only if the step fails.
  int64_t count(const std::string& where) {
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached("SELECT COUNT(*) FROM queue WHERE " + where);
    return st.step() ? st.col_int(0) : -1;
  }
  // A null json means the path was never queued.
  json row(const std::string& path) {
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached("SELECT * FROM queue WHERE path = ?");
    st.bind(1, path);
    return st.step() ? st.row_json() : json();
  }
  // Also null while the queue_retry table does not exist yet; a non-null result means the worker
  // gave up on the row for now.
  json retry(const std::string& path) {
    std::lock_guard lk(lr::db::db_lock());
    if (!lr::db::shared().table_exists("queue_retry")) return json();
    auto st = lr::db::shared().prepare_uncached("SELECT * FROM queue_retry WHERE path = ?");
    st.bind(1, path);
    return st.step() ? st.row_json() : json();
  }
  json uploaded(const std::string& where = "1") {
    json out = json::array();
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached("SELECT * FROM uploaded_files WHERE " + where + " ORDER BY id");
    while (st.step()) out.push_back(st.row_json());
    return out;
  }
  // Counts every request the devcloud journalled for the ticket endpoint, including ones answered
  // by an injected fault.
  size_t ticket_requests() { return cloud_.journal("requests", "path=/api/lumarest/public/upload/tickets").size(); }
  // Folder label that appears in storage keys as user_7/sources/<label>/<name>.
  std::string label() const { return lr::b2::source_label(watched_.string()); }

  Cloud cloud_;
  // The mixed-case address is kept as written; the devcloud user is registered lower-case.
  json identity_ = {{"user_id", 7}, {"email", "Ana@Example.com"}, {"name", "Ana"}};
  lr::config::Config saved_config_;
  fs::path watched_;
  // Guards pauses_, which the hook appends to from worker threads.
  std::mutex mu_;
  std::vector<double> pauses_;
  ScopedEnv env_{{"LR_DATA_DIR", (home_ / "spool").string()}, {"ADMIN_INGEST_KEY", std::nullopt}};
};

TEST_F(UploadWorkers, PhotosTravelToStorageWithRecordsUsageAndCatalogue) {
  watch();
  // Spaces, an accent, a plus, a hash and a subfolder exercise how names are turned into storage
  // keys.
  std::map<std::string, std::string> files = {{"a b.jpg", "one"}, {"é.jpg", "two"}, {"1+1.jpg", "three"},
                                              {"c#d.jpg", "four"}, {"sub/deep.JPG", "five"}};
  for (const auto& [n, c] : files) put(n, c + std::string(1000, 'x'));
  ASSERT_TRUE(wait_for([&] { return count("status = 'done'") == 5; }, std::chrono::seconds(20)));
  const std::string prefix = "user_7/sources/" + label() + "/";
  json objs = cloud_.objects("user_7/");
  ASSERT_EQ(objs.size(), 5u);
  std::map<std::string, std::string> stored;
  for (const auto& o : objs) stored[o["fileName"]] = o["contentSha1"];
  for (const auto& [n, c] : files) EXPECT_EQ(stored[prefix + n], sha1_hex(c + std::string(1000, 'x'))) << n;
  json rec = uploaded();
  ASSERT_EQ(rec.size(), 5u);
  for (const auto& r : rec) {
    EXPECT_EQ(r["user_id"], "7");
    EXPECT_EQ(r["b2_key"], "user_7/" + r["rel_path"].get<std::string>());
    // rel_path is "sources/" (8 characters) + label + "/" + name, so with a 10-character label the
    // first 19 characters are skipped, leaving the name used as the key into files.
    EXPECT_EQ(r["size"], 1000 + files[r["rel_path"].get<std::string>().substr(8 + label().size() + 1)].size());
  }
  ASSERT_TRUE(wait_for([&] { return cloud_.journal("ingest-events", "kind=usage").size() == 5; }));
  json usage = body_of(cloud_.journal("ingest-events", "kind=usage")[0]["body"]);
  EXPECT_EQ(usage["event"], "upload");
  EXPECT_EQ(usage["user_id"], "7");
  // With a user_id in the identity the usage event carries an empty email; the email-only fixture
  // below expects the address.
  EXPECT_EQ(usage["email"], "");
  EXPECT_EQ(usage["items"], 1);
  EXPECT_EQ(usage["yyyymm"].get<std::string>().size(), 6u);
  // Notes reach the catalogue (the throttle may keep the last ones in the spool until the
  // next flush, never in memory).
  lr::cloud_catalog_client::flush_cloud_ingest(7, true);
  json cat = cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=100")["items"];
  EXPECT_EQ(cat.size(), 5u);
  EXPECT_EQ(ticket_requests(), [&] {
    // No ticket request ever went out for an empty list.
    size_t n = 0;
    for (const auto& r : cloud_.journal("requests", "path=/api/lumarest/public/upload/tickets"))
      n += body_of(r["body"])["files"].empty() ? 0 : 1;
    return n;
  }());
}

TEST_F(UploadWorkers, TwoTicketsForThreeFilesReturnEveryRowToPending) {
  // Two ticket objects answered for three files, on every request (count 0).
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"},
                            {"status", 200},
                            {"body", {{"ok", true}, {"tickets", json::array({json::object(), json::object()})}}},
                            {"count", 0}});
  std::vector<std::string> paths = {put("1.jpg", "aaa"), put("2.jpg", "bbb"), put("3.jpg", "ccc")};
  // All three hashed before any worker runs, so one pass claims them together.
  lr::uploader::stop();
  watch();
  // A SHA-1 in hex is 40 characters, so this waits until the checksum worker has hashed all three
  // rows.
  ASSERT_TRUE(wait_for([&] { return count("length(sha1) = 40") == 3; }));
  lr::uploader::start(2);
  // Waits until every path has a retry record, meaning the worker has given each row back.
  ASSERT_TRUE(wait_for([&] {
    for (const auto& p : paths)
      if (retry(p).is_null()) return false;
    return true;
  }));
  for (const auto& p : paths) {
    EXPECT_EQ(row(p)["status"], "pending") << p;
    EXPECT_EQ(retry(p)["last_error"], "ticket_failed") << p;
  }
  EXPECT_TRUE(cloud_.objects("user_7/").empty());
  // Held back by their retry records: no second ticket request right away.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Exactly one ticket request in 800 ms: the retry records hold the rows back.
  EXPECT_EQ(ticket_requests(), 1u);
}

TEST_F(UploadWorkers, AForbiddenTicketAnswerSetsTheHardLockForTheRun) {
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"},
                            {"status", 403},
                            {"body", {{"ok", false}, {"error", "no_active_subscription"}}}});
  // Written before watching so the folder scan finds it after the 403 rule is set.
  std::string p = put("x.jpg", "content");
  watch();
  ASSERT_TRUE(wait_for([&] { return lr::uploader::admin_quota_locked(); }));
  // The body shows its keys in alphabetical order, not the order the fault was set with.
  EXPECT_EQ(lr::uploader::admin_quota_lock_reason(),
            "admin ticket http 403: {\"error\":\"no_active_subscription\",\"ok\":false}");
  ASSERT_TRUE(wait_for([&] { return row(p)["status"] == "pending"; }));
  // Nothing is claimed afterwards, and new files are not even queued.
  std::string q = put("y.jpg", "other");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ticket_requests(), 1u);
  EXPECT_EQ(row(p)["status"], "pending");
  EXPECT_TRUE(row(q).is_null());
  // The folder that lost the event is remembered for the next start.
  EXPECT_EQ(lr::uploader::quota_dropped_dirs(), std::vector<std::string>{watched_.string()});

  // The next run starts unlocked, walks that folder, and both files go up.
  lr::uploader::stop();
  // Between stop and start, the quota state is reset to act as a fresh run.
  lr::uploader::_reset_quota_for_tests();
  lr::uploader::start(2);
  ASSERT_TRUE(wait_for([&] { return row(q)["status"] == "done" && row(p)["status"] == "done"; },
                       std::chrono::seconds(20)));
  EXPECT_TRUE(lr::uploader::quota_dropped_dirs().empty());
}

TEST_F(UploadWorkers, TransientTicketErrorsBackOffThenGiveUp) {
  // Five 503 answers in plain text; a sixth request would reach the devcloud's normal handler.
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"},
                            {"status", 503},
                            {"body", "Service Unavailable"},
                            {"content_type", "text/plain"},
                            {"count", 5}});
  std::string p = put("x.jpg", "content");
  watch();
  ASSERT_TRUE(wait_for([&] { return !retry(p).is_null(); }));
  {
    std::lock_guard lk(mu_);
    // Five attempts with four pauses between them: 0, then 5, 30 and 300 seconds. After the fifth
    // failure the row goes back to pending with a retry record.
    EXPECT_EQ(pauses_, (std::vector<double>{0, 5, 30, 300}));
  }
  EXPECT_EQ(ticket_requests(), 5u);
  EXPECT_EQ(row(p)["status"], "pending");
  EXPECT_EQ(retry(p)["last_error"], "ticket_failed");
}

TEST_F(UploadWorkers, ByteUploadRetriesPassingFailuresAtOnceButNotRefusals) {
  // Four 503 answers from any storage path; the upload still ends done, with the four hits used up
  // along the way.
  cloud_.control("faults", {{"path", "/b2api/*"}, {"status", 503}, {"count", 4}});
  std::string p = put("x.jpg", "content x");
  watch();
  ASSERT_TRUE(wait_for([&] { return row(p)["status"] == "done"; }));
  EXPECT_EQ(cloud_.get("/__devcloud/faults")["faults"][0]["hits"], 4);
  EXPECT_EQ(cloud_.objects("user_7/").size(), 1u);

  // Removes the spent rule, so faults[0] below is the new refusal rule.
  cloud_.clear_faults();
  // A single 400 is a refusal: the row is not tried again at once but gets a retry record, and the
  // hit count stays at 1.
  cloud_.control("faults", {{"path", "/b2api/*"}, {"status", 400}, {"body", {{"code", "bad_request"}}}, {"count", 1}});
  std::string q = put("y.jpg", "content y");
  ASSERT_TRUE(wait_for([&] { return !retry(q).is_null(); }));
  EXPECT_EQ(row(q)["status"], "pending");
  EXPECT_EQ(retry(q)["last_error"], "admin_upload_returned_false");
  EXPECT_EQ(cloud_.get("/__devcloud/faults")["faults"][0]["hits"], 1);
  EXPECT_EQ(cloud_.objects("user_7/").size(), 1u);
}

TEST_F(UploadWorkers, QuotaCutRequestsOnlyWhatFitsAndReturnsTheRestToPending) {
  // Decimal megabytes, matching the quota figures sent to the devcloud.
  const int64_t MB = 1000 * 1000;
  // 100 MB quota with 90 MB stored leaves 10 MB.
  cloud_.control("quota", {{"email", "ana@example.com"}, {"storage_quota_b", 100 * MB}, {"stored_bytes", 90 * MB}});
  lr::uploader::stop();
  std::string a = put("a.jpg", std::string(4 * MB, 'a'));
  std::string b = put("b.jpg", std::string(8 * MB, 'b'));
  std::string c = put("c.jpg", std::string(1 * MB, 'c'));
  // Queued in this order (a folder scan may list them in any order).
  for (const auto& p : {a, b, c}) ASSERT_TRUE(lr::db::queue_add(p));
  ASSERT_TRUE(wait_for([&] { return count("length(sha1) = 40") == 3; }));
  // 10 MB remaining: a (4 MB) fits and leaves 6 MB; b (8 MB) does not. Both b and c stay pending,
  // and every ticket request names only a.
  lr::uploader::start(2);  // reads the quota just set
  ASSERT_EQ(lr::uploader::_remaining_quota(), 10 * MB);
  ASSERT_TRUE(wait_for([&] { return row(a)["status"] == "done"; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  for (const auto& r : cloud_.journal("requests", "path=/api/lumarest/public/upload/tickets")) {
    json files = body_of(r["body"])["files"];
    ASSERT_EQ(files.size(), 1u) << files;
    EXPECT_EQ(files[0]["size"], 4 * MB);
  }
  EXPECT_EQ(row(b)["status"], "pending");
  EXPECT_EQ(row(c)["status"], "pending");
  EXPECT_EQ(lr::uploader::_remaining_quota(), 6 * MB);
}

TEST_F(UploadWorkers, EmptyFilesVersionedNamesAndChangedFiles) {
  // A record of another content at x.jpg's catalogue path, and of the same content at same.jpg's.
  const std::string cat_x = lr::b2::catalogue_path(label(), "x.jpg");
  const std::string cat_same = lr::b2::catalogue_path(label(), "same.jpg");
  // x.jpg and x_1.jpg are already recorded with other digests, so the new x.jpg must be stored as
  // x_2.jpg.
  lr::db::mark_uploaded({"7", label(), cat_x, std::string(64, 'f'), std::nullopt, 1, 0, "/old", "user_7/" + cat_x});
  lr::db::mark_uploaded({"7", label(), lr::b2::catalogue_path(label(), "x_1.jpg"), std::string(64, 'e'), std::nullopt,
                         1, 0, "/old", "k"});
  std::string same_content = "same content";
  const std::string same256 = digest_hex(EVP_sha256(), same_content);
  // same.jpg is recorded with the SHA-256 of the content about to be written there.
  lr::db::mark_uploaded({"7", label(), cat_same, same256, std::nullopt, 1, 0, "/old", "user_7/" + cat_same});

  std::string e = put("empty.jpg", "");
  std::string x = put("x.jpg", "new content");
  std::string s = put("same.jpg", same_content);
  watch();
  ASSERT_TRUE(wait_for([&] { return count("status = 'done'") == 3; }, std::chrono::seconds(20)));
  // The empty file ends done without an error, yet gets no uploaded record, no storage object and
  // no place in any ticket request.
  EXPECT_TRUE(row(e)["error"].is_null());
  std::set<std::string> names;
  for (const auto& o : cloud_.objects("user_7/")) names.insert(o["fileName"]);
  EXPECT_EQ(names, (std::set<std::string>{"user_7/" + lr::b2::catalogue_path(label(), "x_2.jpg"), "user_7/" + cat_same}));
  EXPECT_EQ(uploaded("abs_path = '" + e + "'").size(), 0u);
  EXPECT_EQ(uploaded("rel_path = '" + lr::b2::catalogue_path(label(), "x_2.jpg") + "'").size(), 1u);
  // Two usage events, for x_2.jpg and same.jpg; none for the empty file.
  ASSERT_TRUE(wait_for([&] { return cloud_.journal("ingest-events", "kind=usage").size() == 2; }));
  for (const auto& r : cloud_.journal("requests", "path=/api/lumarest/public/upload/tickets"))
    EXPECT_EQ(r["body"].dump().find("empty.jpg"), std::string::npos);
}

TEST_F(UploadWorkers, AFileChangedAfterItsChecksumIsFingerprintedAgain) {
  // The storage refuses the SHA-1 once (as it does for a file changed after hashing): the
  // row loses its digests, is hashed again and then stored.
  cloud_.control("faults", {{"path", "/b2api/*"},
                            {"status", 400},
                            {"body", {{"status", 400}, {"code", "bad_request"},
                                      {"message", "Sha1 did not match data received: declared 00"}}},
                            {"count", 1}});
  std::string p = put("x.jpg", "first");
  watch();
  ASSERT_TRUE(wait_for([&] { return row(p)["status"] == "done"; }, std::chrono::seconds(20)));
  EXPECT_EQ(row(p)["sha1"], sha1_hex("first"));
  EXPECT_TRUE(retry(p).is_null());
  EXPECT_EQ(cloud_.objects("user_7/").size(), 1u);
  // Two ticket requests: one before the refusal and one after the row was hashed again.
  EXPECT_EQ(ticket_requests(), 2u);
}

TEST_F(UploadWorkers, ANameTheStorageCannotHoldIsSetAsideAndHoldsUpNoOtherFile) {
  // Claimed in one batch with ordinary files: a name with a control character would make
  // the admin server refuse the whole ticket request, every time.
  std::vector<std::string> odd = {put("new\nline.jpg", "one"), put("tab\there.jpg", "two")};
  std::vector<std::string> fine = {put("a.jpg", "three"), put("b.jpg", "four")};
  lr::uploader::stop();
  watch();
  ASSERT_TRUE(wait_for([&] { return count("length(sha1) = 40") == 4; }));
  lr::uploader::start(2);
  ASSERT_TRUE(wait_for([&] { return count("status = 'done'") == 2 && count("status = 'error'") == 2; },
                       std::chrono::seconds(20)));
  for (const auto& p : odd) EXPECT_EQ(row(p)["error"], "invalid_name") << p;
  for (const auto& p : fine) EXPECT_EQ(row(p)["status"], "done") << p;
  EXPECT_EQ(cloud_.objects("user_7/").size(), 2u);
  for (const auto& r : cloud_.journal("requests", "path=/api/lumarest/public/upload/tickets"))
    EXPECT_EQ(body_of(r["body"])["files"].size(), 2u) << r.dump();
}

class UploadWorkersNoIdentity : public UploadWorkers {
 protected:
  void SetUp() override {
    // Cleared before the base SetUp, so no identity file is written.
    identity_ = nullptr;
    UploadWorkers::SetUp();
  }
};

TEST_F(UploadWorkersNoIdentity, RowsAreSetAsideWithNoIdentity) {
  std::string p = put("x.jpg", "content");
  watch();
  ASSERT_TRUE(wait_for([&] { return row(p)["status"] == "error"; }));
  EXPECT_EQ(row(p)["error"], "no_identity");
  // A row without identity is set aside before any ticket is requested.
  EXPECT_EQ(ticket_requests(), 0u);
}

class UploadWorkersEmailOnly : public UploadWorkers {
 protected:
  void SetUp() override {
    identity_ = {{"email", "ana@example.com"}};
    UploadWorkers::SetUp();
  }
};

TEST_F(UploadWorkersEmailOnly, KeysUseTheAddressAndNoCatalogueNoteIsMade) {
  std::string p = put("x.jpg", "content");
  watch();
  ASSERT_TRUE(wait_for([&] { return row(p)["status"] == "done"; }));
  json rec = uploaded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["user_id"], "ana@example.com");
  // Without a user_id the address itself goes into the key prefix.
  EXPECT_EQ(rec[0]["b2_key"], "user_ana@example.com/sources/" + label() + "/x.jpg");
  ASSERT_TRUE(wait_for([&] { return cloud_.journal("ingest-events", "kind=usage").size() == 1; }));
  json usage = body_of(cloud_.journal("ingest-events", "kind=usage")[0]["body"]);
  EXPECT_EQ(usage["email"], "ana@example.com");
  // No spool file and no files events: without a user_id no catalogue note is made.
  EXPECT_FALSE(fs::exists(home_ / "spool/cloud_ingest_spool.jsonl"));
  EXPECT_TRUE(cloud_.journal("ingest-events", "kind=files").empty());
}

class UploadWorkersVerify : public UploadWorkers {
 protected:
  void SetUp() override {
    UploadWorkers::SetUp();
    // Enabled after the base SetUp and turned off again before the base TearDown.
    lr::uploader::set_verify_size(true);
  }
  void TearDown() override {
    lr::uploader::set_verify_size(false);
    UploadWorkers::TearDown();
  }
};

TEST_F(UploadWorkersVerify, AStoredSizeThatDiffersIsAFailedUpload) {
  // One storage answer claims a 1-byte object. The local file "content" is 7 bytes, which gives
  // the message "stored size 1 != local 7" and leaves no uploaded record.
  cloud_.control("faults", {{"path", "/b2api/*"},
                            {"status", 200},
                            {"body", {{"contentLength", 1}, {"contentSha1", std::string(40, '0')}}},
                            {"count", 1}});
  std::string p = put("x.jpg", "content");
  watch();
  ASSERT_TRUE(wait_for([&] { return !retry(p).is_null(); }));
  EXPECT_EQ(row(p)["status"], "pending");
  EXPECT_EQ(retry(p)["last_error"], "verify failed: stored size 1 != local 7");
  EXPECT_TRUE(uploaded().empty());
}

}  // namespace
}  // namespace lrtest
