// The backup path under SIGKILL at random moments and under failing services: every photo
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

TEST(BackupCrash, DISABLED_KilledAtRandomMomentsLosesNothing) {
  const long files = env_long("LR_SOAK_FILES", 150);
  const long cycles = env_long("LR_SOAK_CYCLES", 5);
  const uint32_t seed = static_cast<uint32_t>(env_long("LR_SOAK_SEED", std::random_device{}()));
  std::cout << "[crash] seed " << seed << std::endl;
  std::mt19937 rng(seed);
  BackupHarness h;
  h.make_photos(static_cast<size_t>(files), seed);

  for (long cycle = 0; cycle < cycles; ++cycle) {
    h.start();
    ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
    if (cycle == 0) h.watch_photos();
    // Anywhere from the scan through hashing, ticketing, uploads and catalogue flushes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 1500));
    h.stop(SIGKILL);
  }
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(
      wait_for([&] { return h.all_stored() && h.queue_settled(); }, std::chrono::seconds(120)));
  // Catalogue flushes and usage events trail the uploads a little.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  h.stop(SIGTERM);
  auto a = h.audit();
  BackupHarness::print("crash", a);
  expect_clean(a);
}

TEST(BackupFaults, DISABLED_FailingServicesLoseNothing) {
  const long files = env_long("LR_SOAK_FILES", 120);
  const long every_ms = env_long("LR_SOAK_FAULT_EVERY_MS", 150);
  const uint32_t seed = static_cast<uint32_t>(env_long("LR_SOAK_SEED", std::random_device{}()));
  std::cout << "[faults] seed " << seed << std::endl;
  BackupHarness h;
  h.make_photos(static_cast<size_t>(files), seed);

  // One failure at a time, on a random call of the backup path, while the backup runs.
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
  std::atomic<bool> done{false};
  std::atomic<int> injected{0};
  std::thread injector([&] {
    std::mt19937 rng(seed);
    while (!done) {
      json rule = kinds[rng() % kinds.size()];
      rule["path"] = paths[rng() % paths.size()];
      rule["count"] = 1;
      try {
        h.cloud_.fault(rule);
        ++injected;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
  });
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
  h.watch_photos();
  bool finished =
      wait_for([&] { return h.all_stored() && h.queue_settled(); }, std::chrono::seconds(150));
  done = true;
  injector.join();
  h.cloud_.clear_faults();
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  h.stop(SIGTERM);
  auto a = h.audit();
  std::cout << "[faults] injected " << injected << " failures" << std::endl;
  BackupHarness::print("faults", a);
  expect_clean(a);
}

}  // namespace
