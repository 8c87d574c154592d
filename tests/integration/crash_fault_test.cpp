// The backup path under SIGKILL at chosen moments and under failing services: every photo
// ends stored under its key with its SHA-1, recorded, catalogued and reported, and no
// queue row is left in flight. bench/soak runs the same tests bigger:
//   LR_SOAK_FILES, LR_SOAK_CYCLES, LR_SOAK_FAULT_EVERY_MS, LR_SOAK_SEED.
#include <atomic>
#include <thread>

#include "backup_harness.h"

using namespace lrtest;

namespace {

void expect_clean(const AuditCounts& a) {
  EXPECT_EQ(a.lost, 0u);
  EXPECT_EQ(a.stored, a.expected);
  EXPECT_EQ(a.stuck, 0u);
  EXPECT_EQ(a.errors, 0u);
  EXPECT_EQ(a.unrecorded, 0u);
  EXPECT_EQ(a.uncatalogued, 0u);
  EXPECT_EQ(a.no_usage, 0u);
  // A kill between an upload and its record sends the file again: rare, never the rule.
  EXPECT_LE(a.duplicated, a.expected / 10 + 2);
}

uint32_t test_seed() {
  return static_cast<uint32_t>(env_long("LR_SOAK_SEED", std::random_device{}()));
}

// Where a kill lands, told by what the backend's own records show at that moment.
enum Phase { kScan, kHashing, kTicketing, kUpload, kCatalogue, kPhases };
const char* const kPhaseNames[kPhases] = {"scan", "hashing", "ticketing", "upload", "catalogue flush"};

bool in_phase(BackupHarness& h, Phase p) {
  switch (p) {
    case kHashing:
      return h.db_count("SELECT COUNT(*) FROM queue WHERE sha1 IS NULL") > 0;
    case kTicketing:
      return h.db_count("SELECT COUNT(*) FROM queue WHERE status IN ('claimed', 'ticketing')") > 0;
    case kUpload:
      return h.db_count("SELECT COUNT(*) FROM queue WHERE status = 'uploading'") > 0;
    case kCatalogue: {
      std::error_code ec;
      return fs::file_size(h.spool(), ec) > 0 && !ec;
    }
    default:
      return true;
  }
}

TEST(BackupCrash, KilledInEveryPhaseLosesNothing) {
  const long files = env_long("LR_SOAK_FILES", 300);
  const long cycles = env_long("LR_SOAK_CYCLES", 9);
  const uint32_t seed = test_seed();
  std::cout << "[crash] seed " << seed << std::endl;
  std::mt19937 rng(seed);
  BackupHarness h;
  h.make_photos(static_cast<size_t>(files), seed, 24);
  // Slow answers stretch each step of the backup so that a kill can land inside it: a
  // ticket request in flight, an upload whose bytes the storage has taken but whose answer
  // the backend never sees, a catalogue batch not yet confirmed.
  for (const auto& [path, ms] : std::vector<std::pair<std::string, int>>{
           {"/api/lumarest/public/upload/tickets", 150},
           {"/b2api/v2/b2_upload_file/*", 30},
           {"/api/lumarest/public/files/ingest", 250},
           {"/admin/api/ingest/*", 60}}) {
    h.cloud_.fault({{"path", path}, {"delay_ms", ms}, {"count", 0}});
  }

  std::vector<int> hits(kPhases, 0);
  for (long cycle = 0; cycle < cycles; ++cycle) {
    h.start();
    ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
    Phase target = cycle == 0 ? kScan : static_cast<Phase>(1 + (cycle - 1) % (kPhases - 1));
    bool seen = true;
    if (target == kScan) {
      // The folder's first scan runs on its own thread after the answer; 200 rows in, it
      // pauses, so a kill this soon cuts it short.
      h.watch_photos();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    } else {
      seen = wait_for([&] { return in_phase(h, target); }, std::chrono::seconds(8),
                      std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 25));
    }
    h.stop(SIGKILL);
    if (seen) ++hits[target];
    if (target == kScan) {
      EXPECT_LT(h.db_count("SELECT COUNT(*) FROM queue"), files) << "the scan was not cut short";
    }
  }
  std::cout << "[crash] kills landed in:";
  for (int p = 0; p < kPhases; ++p) std::cout << " " << kPhaseNames[p] << " " << hits[p] << ";";
  std::cout << std::endl;
  // Every step of the backup was cut at least once (each is stretched to be seen).
  for (int p = 0; p < kPhases && cycles >= kPhases; ++p) EXPECT_GE(hits[p], 1) << kPhaseNames[p];

  h.cloud_.clear_faults();
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
  auto a = h.finish(std::chrono::seconds(90));
  BackupHarness::print("crash", a);
  expect_clean(a);
}

// One failure at a time on a random call of the backup path, while the backup runs. A rule
// is only added while no rule of its path waits, and a ticket rule at most every 6 s, so no
// ticket request fails twice in a row: its back-off would be 5 s, then 30 s, then 300 s
// (checked on their own below).
void inject_faults(BackupHarness& h, uint32_t seed, long every_ms, const std::atomic<bool>& done,
                   std::atomic<int>& injected) {
  const std::vector<json> kinds = {
      {{"status", 503}},
      {{"status", 500}},
      {{"status", 429}, {"headers", {{"Retry-After", "1"}}}},
      {{"delay_ms", 1500}},
      {{"drop", true}},
  };
  const std::vector<std::string> paths = {
      "/api/lumarest/public/upload/tickets", "/b2api/v2/b2_upload_file/*",
      "/api/lumarest/public/files/ingest", "/admin/api/ingest/*"};
  std::mt19937 rng(seed);
  auto last_ticket_rule = std::chrono::steady_clock::now() - std::chrono::hours(1);
  while (!done) {
    json rule = kinds[rng() % kinds.size()];
    rule["path"] = paths[rng() % paths.size()];
    rule["count"] = 1;
    try {
      bool waiting = rule["path"] == paths[0] &&
                     std::chrono::steady_clock::now() - last_ticket_rule < std::chrono::seconds(6);
      const json rules = h.cloud_.control("GET", "/faults");  // kept: the loop ranges over a member
      for (const auto& f : rules["faults"]) {
        if (f["path"] == rule["path"] && f["remaining"] != 0) waiting = true;
      }
      if (!waiting) {
        if (rule["path"] == paths[0]) last_ticket_rule = std::chrono::steady_clock::now();
        h.cloud_.fault(rule);
        ++injected;
      }
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
  }
}

// The time (ms) of each journalled request whose path matches, with its status.
std::vector<std::pair<int64_t, int>> request_times(BackupHarness& h, const std::string& glob) {
  std::vector<std::pair<int64_t, int>> out;
  const json reqs = h.cloud_.requests(glob);
  for (const auto& r : reqs) out.emplace_back(r["at"].get<int64_t>(), r["status"].get<int>());
  return out;
}

// Failures of every kind on every call of the backup path for a while, then none: every
// photo ends stored, recorded and reported. The window is short on purpose: a file that
// fails again and again is held back for growing pauses (10, 20, 40 s, ... 30 min after
// the fourth failure), so a long window only measures those pauses.
TEST(BackupFaults, FailingServicesLoseNothing) {
  const long files = env_long("LR_SOAK_FILES", 120);
  const long every_ms = env_long("LR_SOAK_FAULT_EVERY_MS", 400);
  const long window_s = env_long("LR_SOAK_FAULT_WINDOW_S", 20);
  const uint32_t seed = test_seed();
  std::cout << "[faults] seed " << seed << std::endl;
  BackupHarness h;
  h.make_photos(static_cast<size_t>(files), seed, 24);

  h.start();
  ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
  std::atomic<bool> done{false};
  std::atomic<int> injected{0};
  std::thread injector(inject_faults, std::ref(h), seed, every_ms, std::cref(done), std::ref(injected));
  h.watch_photos();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  done = true;
  injector.join();
  h.cloud_.clear_faults();
  std::cout << "[faults] injected " << injected << " failures in " << window_s << " s" << std::endl;
  EXPECT_GT(injected, 0);
  bool drained = wait_for([&] { return h.all_stored() && h.queue_settled(); }, std::chrono::seconds(150));
  EXPECT_TRUE(drained) << h.queue_report();

  // Then the back-offs, on calls whose order is known: photos copied in later meet two
  // failed ticket requests (the second follows at once, the third after 5 s), and a
  // catalogue batch refused with 429 and Retry-After, sent again no sooner than it asks.
  // Once the catalogue holds every file, no flush of the drained backlog is still on its way.
  ASSERT_TRUE(wait_for(
      [&] {
        auto catalogued = h.reported().first;
        for (const auto& [rel, sha1] : h.files_)
          if (!catalogued.count(h.key_of(rel))) return false;
        return true;
      },
      std::chrono::seconds(60)));
  const size_t tickets_before = request_times(h, "/api/lumarest/public/upload/tickets").size();
  const size_t ingest_before = request_times(h, "/api/lumarest/public/files/ingest").size();
  // A 503 counts as passing only by its text (a bare status is a final refusal): the plain
  // page a proxy gives.
  h.cloud_.fault({{"path", "/api/lumarest/public/upload/tickets"},
                  {"status", 503},
                  {"body", "Service Unavailable"},
                  {"content_type", "text/plain"},
                  {"count", 2}});
  h.cloud_.fault({{"path", "/api/lumarest/public/files/ingest"},
                  {"status", 429},
                  {"headers", {{"Retry-After", "2"}}},
                  {"count", 1}});
  h.make_photos(5, seed + 1, 8, static_cast<size_t>(files));
  ASSERT_TRUE(wait_for(
      [&] {
        return request_times(h, "/api/lumarest/public/files/ingest").size() >= ingest_before + 2 &&
               request_times(h, "/api/lumarest/public/upload/tickets").size() >= tickets_before + 3;
      },
      std::chrono::seconds(40)));
  auto tickets = request_times(h, "/api/lumarest/public/upload/tickets");
  ASSERT_GE(tickets.size(), tickets_before + 3);
  auto t = tickets.begin() + static_cast<std::ptrdiff_t>(tickets_before);
  EXPECT_EQ(t[0].second, 503);
  EXPECT_EQ(t[1].second, 503);
  EXPECT_EQ(t[2].second, 200);
  EXPECT_LT(t[1].first - t[0].first, 1000);
  EXPECT_GE(t[2].first - t[1].first, 4900);
  EXPECT_LT(t[2].first - t[1].first, 25000);  // not the 30 s of a third failure
  auto ingest = request_times(h, "/api/lumarest/public/files/ingest");
  EXPECT_EQ(ingest[ingest_before].second, 429);
  EXPECT_GE(ingest[ingest_before + 1].first - ingest[ingest_before].first, 1900);

  // Nothing ever gave up on a row.
  EXPECT_EQ(h.db_count("SELECT COUNT(*) FROM queue WHERE status = 'error'"), 0);
  auto a = h.finish(std::chrono::seconds(60));
  BackupHarness::print("faults", a);
  expect_clean(a);
}

}  // namespace
