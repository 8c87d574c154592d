/*
 * Tests the SQLite layer. open_at points the shared connection at a folder, init builds or
 * migrates the schema, Tx scopes nest into one transaction under db_lock, and with_db_retry
 * repeats busy or locked failures on a jittered schedule whose clock and sleep are injected with
 * set_retry_clock. The fixture gives each test a fresh temporary folder and restores the default
 * retry clock afterwards. open_separate supplies a second connection used as an outside observer,
 * so it sees only committed rows. The restore database's folder choice and schema are checked at
 * the end.
 */
#include "db.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "restore_db.h"
#include "test_support.h"

using namespace lr;
using lrtest::TempDir;

namespace {

// Skips SQLite's own sqlite_-prefixed objects. A set makes the comparison independent of order.
std::set<std::string> names_of(db::Connection& c, const std::string& type) {
  std::set<std::string> out;
  auto st = c.prepare_uncached("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'");
  st.bind(1, type);
  while (st.step()) out.insert(st.col_text(0));
  return out;
}

std::set<std::string> columns_of(db::Connection& c, const std::string& table) {
  std::set<std::string> out;
  // Column 1 of table_info is the column name. The table name is spliced into the SQL text, so
  // only literal names from the tests are passed.
  auto st = c.prepare_uncached("PRAGMA table_info(" + table + ")");
  while (st.step()) out.insert(st.col_text(1));
  return out;
}

int64_t count_rows(db::Connection& c, const std::string& sql) {
  auto st = c.prepare_uncached(sql);
  // Returns -1 when the query yields no row, which keeps "no row" apart from a count of 0.
  return st.step() ? st.col_int(0) : -1;
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { db::open_at(dir_.str()); }
  // An empty clock restores the default, so an injected clock from a retry test cannot leak into
  // later tests.
  void TearDown() override { db::set_retry_clock({}); }
  TempDir dir_;
};

}  // namespace

TEST_F(DbTest, FreshFolderGetsEveryTableIndexAndView) {
  std::string nested = (dir_.path() / "a" / "b").string();
  // The nested folders do not exist yet, so init must create them along with lumarest.db.
  db::open_at(nested);
  db::init();
  EXPECT_TRUE(lrtest::fs::exists(lrtest::fs::path(nested) / "lumarest.db"));

  auto c = db::open_separate();
  // Exact sets: an extra object fails the test as surely as a missing one.
  EXPECT_EQ(names_of(*c, "table"),
            (std::set<std::string>{"uploaded_files", "queue", "dirs", "watch_dirs",
                                   "restored_suppress", "seen", "restore_jobs", "restore_items",
                                   "verification_state", "queue_counts"}));
  EXPECT_EQ(names_of(*c, "index"),
            (std::set<std::string>{
                "idx_uploaded_at", "idx_uploaded_user_rel", "idx_uploaded_user_checksum",
                "idx_uploaded_user_checksum_uploadedat", "idx_queue_status", "idx_queue_path",
                "idx_queue_pending_path", "idx_restored_suppress_abs", "idx_seen_size",
                "idx_queue_need_digest", "idx_queue_bucket", "idx_queue_duplicates",
                "idx_queue_claimable"}));
  EXPECT_EQ(names_of(*c, "view"), (std::set<std::string>{"v_user_active_plan"}));
  EXPECT_EQ(names_of(*c, "trigger"),
            (std::set<std::string>{"trg_queue_count_insert", "trg_queue_count_delete",
                                   "trg_queue_count_update"}));
  EXPECT_EQ(db::get_db_version(), 1);
  EXPECT_TRUE(columns_of(*c, "uploaded_files").count("last_verified_cycle"));
  EXPECT_TRUE(columns_of(*c, "queue").count("sha1"));
  // The test holds db_lock while using the shared connection, as every test here that touches
  // shared() does.
  std::lock_guard lk(db::db_lock());
  auto jm = db::shared().prepare_uncached("PRAGMA journal_mode");
  ASSERT_TRUE(jm.step());
  EXPECT_EQ(jm.col_text(0), "wal");

  // The view exists but its tables do not: reading it fails with no-such-table.
  try {
    // SQLite resolves a view's tables only when it is queried, so creating the view succeeds and
    // reading it throws.
    db::shared().prepare_uncached("SELECT * FROM v_user_active_plan").step();
    FAIL() << "expected no such table";
  } catch (const db::SqliteError& e) {
    EXPECT_NE(std::string(e.what()).find("no such table"), std::string::npos) << e.what();
  }
}

TEST_F(DbTest, SchemaStepAndMigrationsAreRepeatable) {
  // Each schema step runs again on an already built database. None may fail, and the version stays
  // at 1.
  db::init();
  db::init_db();
  EXPECT_EQ(db::run_migrations(), 1);
  db::ensure_uploaded_schema();
  db::ensure_restore_suppress_schema();
  EXPECT_EQ(db::get_db_version(), 1);
}

TEST_F(DbTest, PartialMigrationFromVersionZeroAddsOnlyMissingColumns) {
  {
    // Builds an old-shape database by hand: no verification columns, no queue.sha1, a non-unique
    // idx_uploaded_user_rel, and one existing row. The connection closes at the end of the block,
    // before init opens the file.
    auto c = db::Connection::open((dir_.path() / "lumarest.db").string(), 1000);
    c->exec(
        "CREATE TABLE uploaded_files (id INTEGER PRIMARY KEY, user_id TEXT NOT NULL, source_label TEXT,"
        " rel_path TEXT NOT NULL, checksum TEXT, b2_key TEXT, size INTEGER, mtime REAL, abs_path TEXT,"
        " uploaded_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, sha1 TEXT);"
        "CREATE INDEX idx_uploaded_user_rel ON uploaded_files(user_id, rel_path);"
        "CREATE TABLE queue (id INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT NOT NULL,"
        " status TEXT NOT NULL DEFAULT 'pending', error TEXT, checksum TEXT, size INTEGER,"
        " added_at INTEGER NOT NULL DEFAULT 0, uploading_at INTEGER, done_at INTEGER);"
        "INSERT INTO uploaded_files(user_id, rel_path, sha1) VALUES ('7', 'sources/a/x.jpg', 'abc');");
  }
  db::init();
  auto c = db::open_separate();
  auto cols = columns_of(*c, "uploaded_files");
  for (const char* col : {"sha1", "last_verified_at", "verify_count", "last_verify_status", "last_verified_cycle"}) {
    EXPECT_TRUE(cols.count(col)) << col;
  }
  EXPECT_TRUE(columns_of(*c, "queue").count("sha1"));
  EXPECT_EQ(db::get_db_version(), 1);
  // count_rows here reads the existing row's new verify_count value, which must be 0 rather than
  // NULL.
  EXPECT_EQ(count_rows(*c, "SELECT verify_count FROM uploaded_files WHERE sha1 = 'abc'"), 0);
  // The old non-unique index gave way to the unique one.
  EXPECT_EQ(count_rows(*c, "SELECT \"unique\" FROM pragma_index_list('uploaded_files') "
                           "WHERE name = 'idx_uploaded_user_rel'"),
            1);
}

TEST_F(DbTest, OnlyOnePendingRowPerPath) {
  db::init();
  std::lock_guard lk(db::db_lock());
  auto& c = db::shared();
  // A 'done' row for the path does not count against the one-pending-row rule, so the first
  // pending insert succeeds.
  c.exec("INSERT INTO queue(path, status) VALUES ('/p/a.jpg', 'done')");
  c.exec("INSERT INTO queue(path, status) VALUES ('/p/a.jpg', 'pending')");
  try {
    c.exec("INSERT INTO queue(path, status) VALUES ('/p/a.jpg', 'pending')");
    FAIL() << "a second pending row was accepted";
  } catch (const db::SqliteError& e) {
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT);
    EXPECT_NE(std::string(e.what()).find("UNIQUE"), std::string::npos);
  }
  // The rejected insert left nothing behind: exactly the done row and the first pending row
  // remain.
  EXPECT_EQ(count_rows(c, "SELECT COUNT(*) FROM queue WHERE path = '/p/a.jpg'"), 2);
  auto added = c.prepare_uncached("SELECT typeof(added_at), added_at FROM queue LIMIT 1");
  ASSERT_TRUE(added.step());
  EXPECT_EQ(added.col_text(0), "integer");
  // added_at is filled at insert time as integer Unix seconds, within 5 s of unix_now.
  EXPECT_NEAR(static_cast<double>(added.col_int(1)), static_cast<double>(db::unix_now()), 5.0);
}

TEST_F(DbTest, NestedScopesCommitOnceAtTheOutermostEnd) {
  db::init();
  auto probe = db::open_separate();
  {
    // Only the outermost Tx commits. The separate probe connection sees no rows until the outer
    // scope ends, then both rows.
    db::Tx outer;
    outer.conn().exec("INSERT INTO dirs(path) VALUES ('/a')");
    {
      db::Tx inner;
      EXPECT_EQ(db::tx_depth(), 2);
      inner.conn().exec("INSERT INTO dirs(path) VALUES ('/b')");
    }
    EXPECT_EQ(db::tx_depth(), 1);
    EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 0) << "inner scope committed early";
  }
  EXPECT_EQ(db::tx_depth(), 0);
  EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 2);
}

TEST_F(DbTest, ErrorInInnerScopeRollsBackTheWholeTransaction) {
  db::init();
  // The exception unwinds inner and then outer, and both inserts are rolled back together.
  try {
    db::Tx outer;
    outer.conn().exec("INSERT INTO dirs(path) VALUES ('/a')");
    db::Tx inner;
    inner.conn().exec("INSERT INTO dirs(path) VALUES ('/b')");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(db::tx_depth(), 0);
  auto probe = db::open_separate();
  EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 0);
  // The lock was released: another thread can take it.
  bool taken = false;
  // The check runs on another thread, so it reports whether any thread still owns the lock, not
  // the test thread's own hold.
  std::thread([&] {
    taken = db::db_lock().try_lock();
    if (taken) db::db_lock().unlock();
  }).join();
  EXPECT_TRUE(taken);
}

TEST_F(DbTest, ExplicitCommitInsideScopeStartsANewTransaction) {
  db::init();
  auto probe = db::open_separate();
  {
    db::Tx tx;
    tx.conn().exec("INSERT INTO dirs(path) VALUES ('/a')");
    // commit() publishes '/a' at once. The later insert goes into a new transaction that becomes
    // visible only when the scope ends.
    tx.commit();
    EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 1);
    tx.conn().exec("INSERT INTO dirs(path) VALUES ('/b')");
    EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 1);
  }
  EXPECT_EQ(count_rows(*probe, "SELECT COUNT(*) FROM dirs"), 2);
}

TEST_F(DbTest, LockedRetrySleepsTheScheduledDelaysWithoutHoldingTheLock) {
  // The sleep callback records each delay and checks from another thread that db_lock is free, so
  // retries must not hold the lock while sleeping.
  std::vector<double> slept;
  std::vector<bool> lock_free_while_sleeping;
  db::set_retry_clock({[] { return 1000.5; },  // jitter factor exactly 1.0
                       [&](double s) {
                         slept.push_back(s);
                         bool free = false;
                         std::thread([&] {
                           free = db::db_lock().try_lock();
                           if (free) db::db_lock().unlock();
                         }).join();
                         lock_free_while_sleeping.push_back(free);
                       }});
  int runs = 0;
  int result = db::with_db_retry([&] {
    if (++runs <= 6) throw db::SqliteError(SQLITE_BUSY, "database is locked");
    return 42;
  });
  EXPECT_EQ(result, 42);
  EXPECT_EQ(runs, 7);
  // The delays double from 0.05 and are capped at 0.6. Six sleeps separate the seven runs, for
  // 0.05+0.1+0.2+0.4+0.6+0.6 = 1.95 s.
  std::vector<double> want = {0.05, 0.1, 0.2, 0.4, 0.6, 0.6};
  ASSERT_EQ(slept.size(), want.size());
  double total = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(slept[i], want[i], 1e-9) << "retry " << i + 1;
    EXPECT_TRUE(lock_free_while_sleeping[i]);
    total += slept[i];
  }
  EXPECT_NEAR(total, 1.95, 1e-9);
}

TEST_F(DbTest, LockedRetryGivesUpAfterTheSixthRetry) {
  int runs = 0;
  // A zero clock and a no-op sleep let the test run instantly. Seven runs means the first attempt
  // plus six retries, after which the error is rethrown.
  db::set_retry_clock({[] { return 0.0; }, [](double) {}});
  EXPECT_THROW(db::with_db_retry([&]() -> int {
                 ++runs;
                 throw db::SqliteError(SQLITE_BUSY, "database is busy");
               }),
               db::SqliteError);
  EXPECT_EQ(runs, 7);

  runs = 0;
  EXPECT_THROW(db::with_db_retry([&]() -> int {
                 ++runs;
                 throw db::SqliteError(SQLITE_CONSTRAINT, "UNIQUE constraint failed: queue.path");
               }),
               db::SqliteError);
  EXPECT_EQ(runs, 1) << "only locked or busy failures are retried";
}

TEST(DbRetry, JitterStaysWithinBounds) {
  struct Case {
    int n;
    double now;
    double want;
  } cases[] = {{1, 100.0, 0.0375}, {1, 100.999999, 0.0625}, {5, 7.5, 0.6}, {6, 7.0, 0.45}, {3, 7.25, 0.175}};
  for (const auto& c : cases) {
    EXPECT_NEAR(db::retry_delay(c.n, c.now), c.want, 1e-6) << "n=" << c.n << " now=" << c.now;
  }
}

TEST(RestoreDb, FolderPerPlatform) {
  auto env = [](std::map<std::string, std::string> vars) -> config::EnvReader {
    return [vars](const std::string& k) -> std::optional<std::string> {
      auto it = vars.find(k);
      return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  };
  // macOS uses the given default folder. Windows appends Lumarest to LOCALAPPDATA. Other platforms
  // prefer XDG_DATA_HOME, and fall back to HOME/.local/share, both with a lumarest suffix.
  EXPECT_EQ(restore_db::folder_for(config::Platform::MacOS, env({}), "/d"), "/d");
  EXPECT_EQ(restore_db::folder_for(config::Platform::Windows, env({{"LOCALAPPDATA", "/w"}}), "/d"), "/w/Lumarest");
  EXPECT_EQ(restore_db::folder_for(config::Platform::Other, env({{"XDG_DATA_HOME", "/x"}}), "/d"), "/x/lumarest");
  EXPECT_EQ(restore_db::folder_for(config::Platform::Other, env({{"HOME", "/h"}}), "/d"), "/h/.local/share/lumarest");
  try {
    restore_db::folder_for(config::Platform::Windows, env({}), "/d");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LOCALAPPDATA not set");
  }
}

TEST(RestoreDb, EnsureSchemaCreatesFolderAndTables) {
  TempDir dir;
  // The override folder does not exist yet. ensure_schema creates it and runs twice without
  // failing, and clearing the override afterwards returns later tests to the default folder.
  restore_db::set_folder_override((dir.path() / "r").string());
  restore_db::ensure_schema();
  restore_db::ensure_schema();
  auto c = restore_db::open();
  EXPECT_EQ(names_of(*c, "table"), (std::set<std::string>{"restore_jobs", "restore_items"}));
  restore_db::set_folder_override("");
}
