// Daily verification against the devcloud's listing: marks, checkpoints and cycles, the
// once-a-day rule, failures that leave the state alone, and the status answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "cloud_support.h"
#include "config.h"
#include "db.h"
#include "db_queue.h"
#include "http_client.h"
#include "test_support.h"
#include "workers/verification_worker.h"

namespace vw = lr::verification_worker;
using namespace lrtest;
using std::chrono::system_clock;

namespace {

// Passes calls on to the real client and counts them.
class CountingClient : public lr::http::Client {
 public:
  // Counts each call and keeps the last request body before handing the request to the default
  // client. Tests parse last_body to see exactly what the listing call sent.
  lr::http::Response perform(const lr::http::Request& req) override {
    ++calls;
    last_body = req.body;
    return lr::http::default_client().perform(req);
  }
  std::atomic<int> calls{0};
  std::string last_body;
};

// Uses timegm, so the instant is taken as UTC and does not depend on the local zone. The extra
// 123456 microseconds show up in cycle_started_at but not in last_verified_at, which is expected
// at whole seconds.
system_clock::time_point utc(int y, int mon, int d, int h = 12) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(123456);
}

// Each test gets a fresh database in a temp home and a devcloud that holds user 7. It also gets
// worker dependencies whose identity, ticket, client and clock all point at fixture members, so a
// test can change them between runs.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lr::db::open_at(home_.str());
    lr::db::init();
    cloud_.add_user("ana@example.com", 7);
    identity_ = json{{"user_id", 7}, {"email", "ana@example.com"}};
    // The starting instant is noon UTC. next_day and direct assignments to now_ move the worker's
    // clock.
    now_ = utc(2026, 3, 1);
    vw::Deps d;
    d.identity = [this]() -> std::optional<json> { return identity_; };
    // The ticket comes through the admin bridge's operation, as in a real run; only counted.
    lr::config::Config c = saved_config_;
    // The admin base is pointed at the devcloud, and the public base is derived from it before the
    // config is installed. This way admin_list_ticket asks the devcloud for the ticket.
    c.admin_base_url = cloud_.base();
    c.admin_public_base = lr::config::derive_public_base(c.admin_base_url, c.admin_public_prefix);
    lr::config::set_for_tests(c);
    // Counts ticket requests, so a test can show that a run asked for none.
    d.list_ticket = [this](const std::string& email) {
      ++ticket_calls_;
      return vw::admin_list_ticket(email);
    };
    d.client = &client_;
    // The worker's clock is now_, so a test changes the day by editing that field.
    d.now = [this] { return now_; };
    vw::set_deps(d);
  }
  void TearDown() override {
    // The installed lambdas capture this fixture, so they are cleared before it is destroyed. The
    // saved config is then put back for the next test.
    vw::set_deps({});
    lr::config::set_for_tests(saved_config_);
  }

  // A local upload record for an object key of user 7.
  void record(const std::string& key, const std::optional<std::string>& sha1,
              const std::string& user = "7") {
    // Only sha1 varies between calls. Passing nullopt stores a record without one, and the first
    // test expects such a record to stay unmarked.
    lr::db::UploadedFile f;
    f.user_id = user;
    f.source_label = "pics";
    // Drops everything up to and including the first slash. For "user_7/sources/pics/a.jpg" this
    // gives "sources/pics/a.jpg".
    f.rel_path = key.substr(key.find('/') + 1);
    f.checksum = std::string(64, 'a');
    f.sha1 = sha1;
    f.size = 3;
    f.b2_key = key;
    lr::db::mark_uploaded(f);
  }
  json row(const std::string& key, const std::string& user = "7") {
    // Takes the shared db lock for the query. It returns null json when no row matches both key
    // and user, which tests use to show that no record exists.
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached(
        "SELECT last_verified_at, verify_count, last_verify_status, last_verified_cycle FROM "
        "uploaded_files "
        "WHERE b2_key = ? AND user_id = ?");
    st.bind(1, key).bind(2, user);
    return st.step() ? st.row_json() : json(nullptr);
  }
  void next_day() { now_ += std::chrono::hours(24); }

  TempDir home_;
  Cloud cloud_;
  CountingClient client_;
  json identity_;
  system_clock::time_point now_;
  std::atomic<int> ticket_calls_{0};
  lr::config::Config saved_config_ = lr::config::get();
};

TEST_F(VerificationTest, MarksEachListedRecordByItsSha1) {
  struct Case {
    const char* name;
    const char* key;
    const char* action;
    bool unverified;
    bool recorded;
    bool record_sha1;
    bool wrong_sha1;
    json want_status;  // null: left unchecked
  };
  // Only the "same sha1" and "unverified marker" cases should count as ok, and only "different
  // sha1" as a mismatch. The other cases are upload records the run must leave unmarked, or
  // objects with no local record.
  const Case cases[] = {
      {"same sha1", "user_7/sources/pics/same.jpg", "upload", false, true, true, false, "ok"},
      {"unverified marker, right sha1", "user_7/sources/pics/unverified.jpg", "upload", true, true,
       true, false, "ok"},
      {"different sha1", "user_7/sources/pics/bad.jpg", "upload", false, true, true, true,
       "mismatch"},
      {"hide marker", "user_7/sources/pics/hidden.jpg", "hide", false, true, true, false, nullptr},
      {"unfinished large file", "user_7/sources/pics/large.mov", "start", false, true, true, false,
       nullptr},
      {"record without sha1", "user_7/sources/pics/nosha.jpg", "upload", false, true, false, false,
       nullptr},
      {"no local record", "user_7/sources/pics/stray.jpg", "upload", false, false, false, false,
       nullptr},
  };
  for (const auto& c : cases) {
    std::string content = std::string("bytes of ") + c.name;
    std::string sha1 = cloud_.put_object(c.key, content, c.action, c.unverified);
    if (c.recorded) record(c.key, c.record_sha1 ? std::optional<std::string>(sha1) : std::nullopt);
    // Storage that no longer holds what was uploaded.
    if (c.wrong_sha1) {
      // Changes the hash the storage reports for the key, while the local record keeps the
      // original sha1. This is what produces the mismatch.
      cloud_.control("POST", "/objects/sha1",
                     {{"name", c.key}, {"content_sha1", sha1_hex("other")}});
    }
  }
  // Another user's record under the same key is not this user's to mark.
  record("user_7/sources/pics/same.jpg", sha1_hex("bytes of same sha1"), "8");

  // Stdout is captured around the run so the "[verify] " log lines can be checked.
  testing::internal::CaptureStdout();
  auto report = vw::run_verification_once();
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(report.outcome, vw::Outcome::CycleCompleted);
  // Two records with matching hashes count as ok, and one counts as a mismatch. Hide markers,
  // unfinished large files, records without a sha1 and stray objects add nothing.
  EXPECT_EQ(report.ok, 2);
  EXPECT_EQ(report.mismatched, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = row(c.key);
    if (!c.recorded) {
      EXPECT_TRUE(r.is_null());
      continue;
    }
    // Cases with no expected status must also keep verify_count at 0 and last_verified_at null.
    // Marked cases carry count 1 and cycle 1.
    EXPECT_EQ(r["last_verify_status"], c.want_status);
    if (c.want_status.is_null()) {
      EXPECT_TRUE(r["last_verified_at"].is_null());
      EXPECT_EQ(r["verify_count"], 0);
    } else {
      // last_verified_at is stored as text at whole-second precision, so the microseconds of now_
      // are dropped.
      EXPECT_EQ(r["last_verified_at"], "2026-03-01 12:00:00");
      EXPECT_EQ(r["verify_count"], 1);
      EXPECT_EQ(r["last_verified_cycle"], 1);
    }
  }
  // User 8's record under the same key stays at zero, so marks apply only to the user being
  // verified.
  EXPECT_EQ(row("user_7/sources/pics/same.jpg", "8")["verify_count"], 0);

  // One "[verify] " line, naming the key of the mismatch and nothing else.
  EXPECT_NE(out.find("[verify] "), std::string::npos) << out;
  EXPECT_NE(out.find("user_7/sources/pics/bad.jpg"), std::string::npos) << out;
  EXPECT_EQ(out.find("same.jpg"), std::string::npos) << out;
  // Searching again from just past the first hit shows that the prefix appears only once.
  EXPECT_EQ(out.find("[verify] ", out.find("[verify] ") + 1), std::string::npos) << out;

  // After a completed cycle, the status reports the next cycle number, 2. verified_files counts
  // all three marked records, both ok and mismatched.
  json st = vw::status();
  EXPECT_EQ(st, (json{{"ok", true},
                      {"last_verification_date", "2026-03-01"},
                      {"cycle", 2},
                      {"verified_files", 3},
                      {"mismatched_files", 1}}));
}

TEST_F(VerificationTest, ListingRequestCarriesTicketAndCheckpoint) {
  std::string sha1 = cloud_.put_object("user_7/sources/pics/a.jpg", "a");
  record("user_7/sources/pics/a.jpg", sha1);
  vw::run_verification_once();
  // The body of the run's only listing call is parsed: a page of 1000 names, the user's prefix,
  // and the expected bucket id.
  json body = json::parse(client_.last_body);
  EXPECT_EQ(body["maxFileCount"], 1000);
  EXPECT_EQ(body["prefix"], "user_7/");
  EXPECT_EQ(body["bucketId"], "e0d1c2b3a4f5e6d7c8b9a0f1");
  // Checking contains and is_null together tells an explicit null start name on a first run apart
  // from a missing key.
  EXPECT_TRUE(body.contains("startFileName") && body["startFileName"].is_null());
}

TEST_F(VerificationTest, SecondRunOnTheSameUtcDayContactsNobody) {
  std::string sha1 = cloud_.put_object("user_7/sources/pics/a.jpg", "a");
  record("user_7/sources/pics/a.jpg", sha1);
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::CycleCompleted);
  EXPECT_EQ(ticket_calls_, 1);
  EXPECT_EQ(client_.calls, 1);

  now_ = utc(2026, 3, 1, 23);  // later the same UTC day
  // A second run on the same UTC day moves neither counter and does not mark the record again.
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::AlreadyToday);
  EXPECT_EQ(ticket_calls_, 1);
  EXPECT_EQ(client_.calls, 1);
  EXPECT_EQ(row("user_7/sources/pics/a.jpg")["verify_count"], 1);

  now_ = utc(2026, 3, 2, 0);  // just past midnight UTC: a new day
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::CycleCompleted);
  // The new day asks for a fresh ticket, and the record is counted in cycle 2.
  EXPECT_EQ(ticket_calls_, 2);
  EXPECT_EQ(row("user_7/sources/pics/a.jpg")["verify_count"], 2);
  EXPECT_EQ(row("user_7/sources/pics/a.jpg")["last_verified_cycle"], 2);
}

// With 1000 names per page, 2500 objects are read as 1000, 1000 and 500 over three days. Each
// partial page leaves the next unread name as the checkpoint: keys[1000], then keys[2000].
TEST_F(VerificationTest, TwentyFiveHundredObjectsTakeThreeDailyRunsForOneCycle) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) {
    char name[64];
    // %04d zero-pads the index so the names sort in numeric order, which makes keys[i] the i-th
    // name in the listing.
    std::snprintf(name, sizeof name, "user_7/sources/pics/%04d.jpg", i);
    keys.push_back(name);
    record(name, cloud_.put_object(name, "photo " + std::to_string(i)));
  }
  auto count_checked = [&](int cycle) {
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached(
        "SELECT COUNT(*) FROM uploaded_files WHERE last_verified_cycle = ? AND last_verify_status "
        "= 'ok'");
    st.bind(1, cycle);
    st.step();
    return st.col_int(0);
  };

  auto r1 = vw::run_verification_once();
  EXPECT_EQ(r1.outcome, vw::Outcome::PageChecked);
  EXPECT_EQ(r1.ok, 1000);
  auto s1 = vw::read_state("7");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->last_checkpoint_name, keys[1000]);
  EXPECT_EQ(s1->current_cycle, 1);
  EXPECT_EQ(s1->last_verification_date, "2026-03-01");
  // cycle_started_at stays unset during this first cycle and is only filled in when a cycle
  // completes.
  EXPECT_FALSE(s1->cycle_started_at);

  next_day();
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::PageChecked);
  EXPECT_EQ(vw::read_state("7")->last_checkpoint_name, keys[2000]);
  EXPECT_EQ(count_checked(1), 2000);

  next_day();
  auto r3 = vw::run_verification_once();
  EXPECT_EQ(r3.outcome, vw::Outcome::CycleCompleted);
  EXPECT_EQ(r3.ok, 500);
  auto s3 = vw::read_state("7");
  EXPECT_FALSE(s3->last_checkpoint_name);
  EXPECT_EQ(s3->current_cycle, 2);
  EXPECT_EQ(s3->last_verification_date, "2026-03-03");
  // The new cycle's start is the completing run's instant, with its microseconds kept.
  EXPECT_EQ(s3->cycle_started_at, "2026-03-03T12:00:00.123456");
  EXPECT_EQ(count_checked(1), 2500);

  // The next day starts cycle 2 from the first object.
  next_day();
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::PageChecked);
  EXPECT_EQ(count_checked(2), 1000);
  // keys[0] falls in the first page of cycle 2 and has now been checked twice. keys[1000] has not
  // been reached yet, so it stays at one.
  EXPECT_EQ(row(keys[0])["verify_count"], 2);
  EXPECT_EQ(row(keys[1000])["verify_count"], 1);
  // verified_files stays at 2500 in the middle of a cycle instead of dropping to the 1000 checked
  // so far.
  EXPECT_EQ(vw::status()["verified_files"], 2500);
}

TEST_F(VerificationTest, FailedRunsLeaveTheStateAndTryTheSamePageAgain) {
  for (int i = 0; i < 3; ++i) {
    std::string key = "user_7/sources/pics/f" + std::to_string(i) + ".jpg";
    record(key, cloud_.put_object(key, "f" + std::to_string(i)));
  }
  struct Case {
    const char* name;
    json fault;
    vw::Outcome want;
  };
  // Each case fails either the ticket step (NoTicket) or the listing step (ListingFailed). This
  // includes 200 answers whose body is not the expected shape, and a dropped connection.
  const Case cases[] = {
      {"ticket refused",
       {{"path", "/api/lumarest/api/verification/list-ticket"}, {"status", 500}},
       vw::Outcome::NoTicket},
      {"ticket not a ticket",
       {{"path", "/api/lumarest/api/verification/list-ticket"},
        {"status", 200},
        {"body", json{{"ok", true}}}},
       vw::Outcome::NoTicket},
      {"listing 503", {{"path", "/b2api/*"}, {"status", 503}}, vw::Outcome::ListingFailed},
      {"listing 401", {{"path", "/b2api/*"}, {"status", 401}}, vw::Outcome::ListingFailed},
      {"listing not JSON",
       {{"path", "/b2api/*"}, {"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}},
       vw::Outcome::ListingFailed},
      {"listing a bare list",
       {{"path", "/b2api/*"}, {"status", 200}, {"body", json::array()}},
       vw::Outcome::ListingFailed},
      {"connection dropped", {{"path", "/b2api/*"}, {"drop", true}}, vw::Outcome::ListingFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.fault(c.fault);
    EXPECT_EQ(vw::run_verification_once().outcome, c.want);
    // Faults are cleared after each case so the next case starts clean. No case may leave a
    // verification_state row behind or any file counted as verified.
    cloud_.clear_faults();
    EXPECT_FALSE(vw::read_state("7")) << "state written by a failed run";
    EXPECT_EQ(vw::status()["verified_files"], 0);
  }
  // The same day, now that the services answer, the run goes through.
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::CycleCompleted);
  // The earlier failures did not use up the day, so this run completes and verifies all three
  // files.
  EXPECT_EQ(vw::status()["verified_files"], 3);
}

TEST_F(VerificationTest, CheckpointSurvivesAFailedDayAndIsRetried) {
  for (int i = 0; i < 1500; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "user_7/sources/pics/%04d.jpg", i);
    record(name, cloud_.put_object(name, std::to_string(i)));
  }
  ASSERT_EQ(vw::run_verification_once().outcome, vw::Outcome::PageChecked);
  next_day();
  // Failing on day two must keep the day-one checkpoint and date, so the same day is still due for
  // a retry.
  cloud_.fault({{"path", "/b2api/*"}, {"status", 500}});
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::ListingFailed);
  cloud_.clear_faults();
  auto s = vw::read_state("7");
  EXPECT_EQ(s->last_checkpoint_name, "user_7/sources/pics/1000.jpg");
  EXPECT_EQ(s->last_verification_date, "2026-03-01");
  // Still day two: the retry reads the page the failed run could not.
  auto r = vw::run_verification_once();
  EXPECT_EQ(r.outcome, vw::Outcome::CycleCompleted);
  EXPECT_EQ(r.ok, 500);
  // The retry's listing starts from the saved checkpoint name and reads the last 500 objects.
  EXPECT_EQ(json::parse(client_.last_body)["startFileName"], "user_7/sources/pics/1000.jpg");
}

TEST_F(VerificationTest, IdentityWithoutUserIdOrEmailIsNeverVerified) {
  std::string sha1 = cloud_.put_object("user_7/sources/pics/a.jpg", "a");
  record("user_7/sources/pics/a.jpg", sha1);
  struct Case {
    const char* name;
    std::optional<json> identity;
    json status;
  };
  const Case cases[] = {
      {"e-mail only", json{{"email", "ana@example.com"}}, {{"ok", false}, {"error", "no_user_id"}}},
      {"empty user id",
       json{{"user_id", ""}, {"email", "ana@example.com"}},
       {{"ok", false}, {"error", "no_user_id"}}},
      {"null user id",
       json{{"user_id", nullptr}, {"email", "ana@example.com"}},
       {{"ok", false}, {"error", "no_user_id"}}},
      {"user id without e-mail",
       json{{"user_id", 7}},
       {{"ok", true},
        {"last_verification_date", nullptr},
        {"cycle", nullptr},
        {"verified_files", 0},
        {"mismatched_files", 0}}},
      {"no identity file", std::nullopt, {{"ok", false}, {"error", "identity_missing"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case with no identity file, identity_ becomes null json, and the dependencies are
    // replaced with an identity source that returns nothing.
    identity_ = c.identity ? *c.identity : json();
    if (!c.identity) {
      vw::Deps d;
      d.identity = [] { return std::optional<json>(); };
      // This ticket source counts its calls and returns no ticket.
      d.list_ticket = [this](const std::string&) {
        ++ticket_calls_;
        return std::optional<vw::ListTicket>();
      };
      d.client = &client_;
      d.now = [this] { return now_; };
      vw::set_deps(d);
    }
    // Three days in a row each report NoIdentity, so this outcome does not use up the day.
    for (int day = 0; day < 3; ++day, next_day()) {
      EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::NoIdentity);
    }
    // "user id without e-mail" gives the ok status of a user who was never verified, unlike the
    // missing or empty user id cases.
    EXPECT_EQ(vw::status(), c.status);
  }
  // Across all cases no ticket was requested, no listing was made, and the record stays unmarked.
  EXPECT_EQ(ticket_calls_, 0);
  EXPECT_EQ(client_.calls, 0);
  EXPECT_EQ(row("user_7/sources/pics/a.jpg")["verify_count"], 0);
}

TEST_F(VerificationTest, ListTicketParsing) {
  struct Case {
    const char* name;
    json answer;
    bool valid;
  };
  // Valid answers need a non-empty string token and a string bucket id, while the prefix may be
  // missing. Error objects and non-objects are rejected.
  const Case cases[] = {
      {"complete",
       {{"apiUrl", "http://h/"},
        {"authorizationToken", "t"},
        {"bucketId", "b"},
        {"prefix", "user_7/"}},
       true},
      {"without prefix",
       {{"apiUrl", "http://h"}, {"authorizationToken", "t"}, {"bucketId", "b"}},
       true},
      {"empty token",
       {{"apiUrl", "http://h"}, {"authorizationToken", ""}, {"bucketId", "b"}},
       false},
      {"number bucket",
       {{"apiUrl", "http://h"}, {"authorizationToken", "t"}, {"bucketId", 5}},
       false},
      {"error answer", {{"ok", false}, {"error", "user_not_found"}}, false},
      {"not an object", json::array({1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = vw::parse_list_ticket(c.answer);
    EXPECT_EQ(t.has_value(), c.valid);
  }
  auto t = vw::parse_list_ticket(
      {{"apiUrl", "http://h/"}, {"authorizationToken", "t"}, {"bucketId", "b"}});
  // A trailing slash on apiUrl is removed, and a missing prefix leaves the field unset.
  EXPECT_EQ(t->api_url, "http://h");
  EXPECT_FALSE(t->prefix);
}

TEST_F(VerificationTest, StateCycleOfZeroOrNullCountsAsOne) {
  std::string sha1 = cloud_.put_object("user_7/sources/pics/a.jpg", "a");
  record("user_7/sources/pics/a.jpg", sha1);
  {
    std::lock_guard lk(lr::db::db_lock());
    // The state row is inserted directly with a past date and cycle 0, so this run is due.
    lr::db::shared().exec(
        "INSERT INTO verification_state(user_id, last_verification_date, current_cycle) VALUES "
        "('7', '2026-02-01', 0)");
  }
  EXPECT_EQ(vw::run_verification_once().outcome, vw::Outcome::CycleCompleted);
  EXPECT_EQ(row("user_7/sources/pics/a.jpg")["last_verified_cycle"], 1);
  // A stored cycle of 0 is treated as cycle 1: the record gets cycle 1 and the completed cycle
  // moves the state to 2.
  EXPECT_EQ(vw::read_state("7")->current_cycle, 2);
}

TEST(VerificationScheduler, RunsAtOnceThenEveryPeriodAndStartsOnce) {
  std::atomic<int> runs{0};
  vw::Scheduler s([&] { ++runs; });
  // 0.05 is a 50 ms period. A second start on a running scheduler returns false.
  EXPECT_TRUE(s.start(0.05));
  EXPECT_FALSE(s.start(0.05));
  EXPECT_TRUE(wait_for([&] { return runs >= 3; }, std::chrono::seconds(5)));
  s.stop();
  int after_stop = runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // No run happens in the 150 ms after stop returns.
  EXPECT_EQ(runs, after_stop);

  // A run that throws does not end the thread; a long period waits, and stop wakes it.
  std::atomic<int> throwing{0};
  vw::Scheduler t([&] {
    ++throwing;
    throw std::runtime_error("boom");
  });
  // With an hour-long period, only the run at start happens before stop. stop must return within 2
  // s, so it wakes the waiting thread instead of sleeping out the period.
  t.start(3600);
  EXPECT_TRUE(wait_for([&] { return throwing == 1; }));
  auto begin = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  EXPECT_EQ(throwing, 1);
}

}  // namespace

namespace {

// The real service: the scheduler runs at start with the identity file and the admin
// server's list ticket, and the status route answers over HTTP.
TEST(VerificationService, RunsAtStartAndReportsThroughTheStatusRoute) {
  // Starts the real backend binary as a child process. HOME and the temp dirs are inside the
  // test's directory, and the admin URL points at the devcloud.
  TempDir home;
  Cloud cloud;
  cloud.add_user("ana@example.com", 7);
  const fs::path data = home.path() / ".lumarest";
  const int port = free_port();
  std::map<std::string, std::string> env = {{"HOME", home.str()},
                                            {"TMPDIR", home.str()},
                                            {"XDG_DATA_HOME", (home.path() / "xdg").string()},
                                            {"LR_BACKEND_PORT", std::to_string(port)},
                                            {"LR_ADMIN_BASE_URL", cloud.base()},
                                            {"LR_DISABLE_WATCHDOG", "1"}};
  // Gives null json when there is no answer or the body is not an object. Callers use this to tell
  // that the backend is not up yet.
  auto status = [&] {
    httplib::Client c("127.0.0.1", port);
    auto r = c.Get("/verification/status");
    json j = r ? json::parse(r->body, nullptr, false) : json();
    return j.is_object() ? j : json();
  };
  // -1 means the status route did not answer.
  auto verified = [&] {
    json j = status();
    return j.is_object() ? j.value("verified_files", 0) : -1;
  };
  {
    // No identity yet.
    Child backend(LR_BACKEND_BIN, env, home.path(), "first");
    ASSERT_TRUE(wait_for([&] { return !status().is_null(); }, std::chrono::seconds(20)))
        << backend.err();
    EXPECT_EQ(status(), (json{{"ok", false}, {"error", "identity_missing"}}));
    // An identity file that is cut short is reported the same way as a missing one.
    write_file(data / "identity.json", "{\"user_id\": 7, \"emai");  // cut short
    EXPECT_EQ(status(), (json{{"ok", false}, {"error", "identity_missing"}}));
    write_file(data / "identity.json", R"({"email":"ana@example.com"})");
    EXPECT_EQ(status(), (json{{"ok", false}, {"error", "no_user_id"}}));
    // Without an e-mail nothing is ever verified, so the answer is the never-verified one
    // whenever the scheduler's first run happens.
    write_file(data / "identity.json", R"({"user_id":7})");
    EXPECT_EQ(status(), (json{{"ok", true},
                              {"last_verification_date", nullptr},
                              {"cycle", nullptr},
                              {"verified_files", 0},
                              {"mismatched_files", 0}}));
    // SIGTERM must end the backend with exit code 0.
    backend.signal(SIGTERM);
    EXPECT_EQ(backend.wait_exit(std::chrono::seconds(10)), 0);
  }
  // Two stored objects with their records; one no longer holds what was uploaded.
  std::string good = cloud.put_object("user_7/sources/pics/good.jpg", "good");
  std::string bad = cloud.put_object("user_7/sources/pics/bad.jpg", "bad");
  cloud.control("POST", "/objects/sha1",
                {{"name", "user_7/sources/pics/bad.jpg"}, {"content_sha1", sha1_hex("x")}});
  write_file(data / "identity.json", R"({"user_id":7,"email":"ana@example.com"})");
  // While no backend runs, the test opens the backend's own database file to seed two records. It
  // then reopens its handle elsewhere, so it no longer holds that file.
  lr::db::open_at(data.string());
  for (const auto& [key, sha1] :
       {std::pair{"user_7/sources/pics/good.jpg", good}, {"user_7/sources/pics/bad.jpg", bad}}) {
    lr::db::UploadedFile f;
    f.user_id = "7";
    f.source_label = "pics";
    // substr(7) drops the seven characters of "user_7/", the same result as record's split at the
    // first slash.
    f.rel_path = std::string(key).substr(7);
    f.checksum = std::string(64, 'b');
    f.sha1 = sha1;
    f.b2_key = key;
    lr::db::mark_uploaded(f);
  }
  lr::db::open_at(home.path().string() + "/elsewhere");

  Child backend(LR_BACKEND_BIN, env, home.path(), "second");
  // The backend's run at start verifies both records without any test call.
  ASSERT_TRUE(wait_for([&] { return verified() == 2; }, std::chrono::seconds(20)))
      << status().dump() << backend.err();
  json st = status();
  EXPECT_EQ(st["mismatched_files"], 1);
  EXPECT_EQ(st["cycle"], 2);
  EXPECT_EQ(st["last_verification_date"].get<std::string>().size(), 10u);
  // The first backend had no usable identity, so the single ticket in the journal came from this
  // second backend.
  EXPECT_EQ(cloud.requests("/api/lumarest/api/verification/list-ticket").size(), 1u);
  EXPECT_TRUE(wait_for([&] { return backend.out().find("[verify] ") != std::string::npos; }));
  std::string out = backend.out();
  EXPECT_NE(out.find("user_7/sources/pics/bad.jpg"), std::string::npos) << out;
  EXPECT_EQ(out.find("good.jpg"), std::string::npos) << out;
  backend.signal(SIGTERM);
  EXPECT_EQ(backend.wait_exit(std::chrono::seconds(10)), 0);

  // A restart on the same UTC day asks for no ticket.
  Child again(LR_BACKEND_BIN, env, home.path(), "third");
  ASSERT_TRUE(wait_for([&] { return !status().is_null(); }, std::chrono::seconds(20)));
  // The short wait gives the third backend's run at start a chance to happen. A ticket count still
  // at one shows that it skipped the day.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cloud.requests("/api/lumarest/api/verification/list-ticket").size(), 1u);
  EXPECT_EQ(status()["verified_files"], 2);
}

}  // namespace
