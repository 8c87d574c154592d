// The folder watcher: its filter chain on a throwaway database with real files and a hand-set
// clock, its start/stop/add/remove bookkeeping against a hand-written event source, and the
// whole way from a real folder through inotify into the queue.
#include "workers/watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db.h"
#include "db_dirs.h"
#include "db_settings.h"
#include "test_support.h"
#include "workers/fs_event_source.h"
#include "workers/uploader.h"

namespace {

namespace fs = std::filesystem;
namespace watcher = lr::watcher;
using lr::fsevents::Event;
using lr::fsevents::Kind;
using lrtest::TempDir;
using lrtest::wait_for;
using namespace std::chrono_literals;

// Every "{D}" replaced by the watched folder.
std::string expand(std::string s, const std::string& dir) {
  // Searching again past the inserted folder keeps a folder path that itself contains "{D}" from
  // being replaced twice.
  for (auto at = s.find("{D}"); at != std::string::npos; at = s.find("{D}", at + dir.size()))
    s.replace(at, 3, dir);
  return s;
}

// Keeps only lines starting with "[watcher] ", so output from other modules cannot disturb the
// expected log.
std::vector<std::string> watcher_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("[watcher] ", 0) == 0) lines.push_back(l);
  return lines;
}

// A data folder with a fresh database, a watched folder next to it, the watcher's tables
// empty, its clock under the test's control and its log lines on.
class WatcherTestBase : public ::testing::Test {
 protected:
  // Opens a fresh database under the throwaway home, sets the watch list and resets the quota. It
  // also stops the watcher and clears its tables, because that state is process-wide and would
  // otherwise leak in from an earlier test. Finally it installs a clock reading now_, so every
  // event's time is chosen by the test.
  void SetUp() override {
    lr::db::open_at((home_.path() / "data").string());
    lr::db::init();
    // .mov is not on the default list; clips are what editors write under temporary names.
    lr::settings::set_setting("watch_exts", ".jpg,.mov");
    lr::uploader::_reset_quota_for_tests();
    watcher::stop();
    watcher::set_event_source_factory({});
    watcher::_clear_tables();
    watcher::set_settings({.debounce_s = 1.5, .recent_restore_s = 3.0, .debug = true});
    // now_ is atomic because watcher threads may read the clock while the test sets it.
    watcher::set_clock([this] { return now_.load(); });
    fs::create_directories(home_.path() / "photos");
    // Every expected path is built from this canonical spelling of the watched folder.
    dir_ = fs::canonical(home_.path() / "photos").string();
  }
  // Puts back the real clock, the default source factory and the settings from the environment, so
  // later suites meet an untouched watcher.
  void TearDown() override {
    watcher::stop();
    watcher::set_event_source_factory({});
    watcher::set_clock({});
    watcher::set_settings(watcher::settings_from_env());
    watcher::_clear_tables();
    lr::uploader::_reset_quota_for_tests();
  }

  // An empty relative path maps to an empty string, which is how a Moved event without a
  // destination is written.
  std::string at(const std::string& rel) const { return rel.empty() ? "" : dir_ + "/" + rel; }

  // Reads the queue table directly under the database lock, sorted by path, so comparisons do not
  // depend on insert order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached("SELECT path FROM queue ORDER BY path");
    while (st.step()) out.push_back(st.col_text(0));
    return out;
  }
  bool queued(const std::string& rel) {
    auto r = rows();
    return std::find(r.begin(), r.end(), at(rel)) != r.end();
  }

  std::vector<std::string> stored_dirs() {
    std::vector<std::string> out;
    for (const auto& d : lr::db::list_watch_dirs()) out.push_back(d.path);
    return out;
  }

  std::vector<std::string> expanded(const std::vector<std::string>& lines) const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(expand(l, dir_));
    return out;
  }

  TempDir home_;
  std::string dir_;
  // Starting at 1000 s lets step times such as 1000.7 read as offsets inside the debounce and
  // restore windows.
  std::atomic<double> now_{1000.0};
};

// ---------------------------------------------------------------------------------------------
// The handling chain, one table row per behaviour.

enum class Op {
  Write,
  Append,
  Touch,
  Remove,
  Mkdir,
  Rename,
  // LockQuota and QuotaUsedUp are two separate ways the uploader refuses intake, and ResetQuota
  // clears both.
  LockQuota,
  QuotaUsedUp,
  ResetQuota,
  RestoreBegins,
  // The clock is set before the scope is dropped, so the restore ends at the time the step gives.
  RestoreEnds,
  // Deliver is the only op that calls into the watcher; every other op changes files or shared
  // state around it.
  Deliver
};

struct Step {
  Op op;
  std::string
      a = {},
      b = {};     // operands relative to the watched folder; for Deliver: source and destination
  double at = 0;  // Deliver: the clock while the event is handled
  Kind kind = Kind::Created;
  // Marks the event as reported for a folder rather than a file.
  bool is_dir = false;
};

// Files exist on disk because the chain stats them: the debounce compares their size and mtime.
Step write(const std::string& f, const std::string& body = "jpeg bytes") {
  return {Op::Write, f, body};
}
Step append(const std::string& f, const std::string& more) { return {Op::Append, f, more}; }
Step touch(const std::string& f) { return {Op::Touch, f}; }  // same bytes, newer mtime
Step rm(const std::string& f) { return {Op::Remove, f}; }
Step mkdir(const std::string& f) { return {Op::Mkdir, f}; }
Step mv(const std::string& from, const std::string& to) { return {Op::Rename, from, to}; }
Step lock_quota() { return {Op::LockQuota}; }
Step quota_used_up() { return {Op::QuotaUsedUp}; }
Step reset_quota() { return {Op::ResetQuota}; }
// A restore starts or stops writing files (a RestoreWriting scope), at the clock time given.
Step restore_begins() { return {Op::RestoreBegins}; }
Step restore_ends(double at) { return {Op::RestoreEnds, {}, {}, at}; }
// The source and destination are relative here; run turns them into absolute paths under the
// watched folder.
Step ev(double at, Kind k, const std::string& src, const std::string& dest = "") {
  return {Op::Deliver, src, dest, at, k, false};
}
Step dir_ev(double at, Kind k, const std::string& src, const std::string& dest = "") {
  return {Op::Deliver, src, dest, at, k, true};
}

// One parameterised case: the steps to run, the exact watcher log expected and the queue rows left
// at the end.
struct ChainCase {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> log;   // watcher lines in order, without "[watcher] "; {D} = folder
  std::vector<std::string> rows;  // queued paths relative to the folder, sorted
};
// Makes gtest print the case name instead of a byte dump when a case fails.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

// Short aliases keep the case table readable.
constexpr Kind kCreated = Kind::Created;
constexpr Kind kModified = Kind::Modified;
constexpr Kind kMoved = Kind::Moved;
constexpr Kind kDeleted = Kind::Deleted;

// A function-local static, so the table is built on first use and lives for the whole run.
const std::vector<ChainCase>& chain_cases() {
  // Clock values are seconds, with a debounce of 1.5 and a restore window of 3.0. In the first
  // case 1000.0 passes, and 1000.7 and 1001.5 lie within 1.5 of it, bound included, so both are
  // suppressed. 1002.0 is 2.0 after the last passing event and passes, though only 0.5 after the
  // last suppressed one. For restores the window runs from the last noted temporary event: noted
  // at 1001.0, a rename at 1004.0 is exactly 3.0 later and still suppressed, while one at 1005.0
  // is queued.
  static const std::vector<ChainCase> cases = {
      {"debounce_lets_one_event_per_window_counted_from_the_passing_one",
       {write("a.jpg"), ev(1000.0, kModified, "a.jpg"), ev(1000.7, kModified, "a.jpg"),
        ev(1001.5, kModified, "a.jpg"), ev(1002.0, kModified, "a.jpg")},
       {"enqueued: {D}/a.jpg", "debounce suppress: {D}/a.jpg same (size,mtime) within window",
        "debounce suppress: {D}/a.jpg same (size,mtime) within window", "enqueued: {D}/a.jpg"},
       {"a.jpg"}},
      {"growing_file_passes_each_time_one_row",
       {write("a.jpg", "j"), ev(1000.0, kCreated, "a.jpg"), append("a.jpg", "pe"),
        ev(1000.2, kModified, "a.jpg"), append("a.jpg", "g"), ev(1000.4, kModified, "a.jpg")},
       {"enqueued: {D}/a.jpg", "enqueued: {D}/a.jpg", "enqueued: {D}/a.jpg"},
       {"a.jpg"}},
      {"same_size_new_mtime_passes",
       {write("a.jpg"), ev(1000.0, kModified, "a.jpg"), touch("a.jpg"),
        ev(1000.5, kModified, "a.jpg")},
       {"enqueued: {D}/a.jpg", "enqueued: {D}/a.jpg"},
       {"a.jpg"}},
      {"part_renamed_within_window_of_its_last_event_is_suppressed_while_a_restore_writes",
       {restore_begins(), write("clip.mov.part"), ev(1000.0, kCreated, "clip.mov.part"),
        ev(1001.0, kModified, "clip.mov.part"), mv("clip.mov.part", "clip.mov"),
        ev(1004.0, kMoved, "clip.mov.part", "clip.mov")},
       {"restore-temp noted for base=clip.mov", "skip temp: {D}/clip.mov.part",
        "restore-temp noted for base=clip.mov", "skip temp: {D}/clip.mov.part",
        "restore suppression hit for {D}/clip.mov", "skip suppressed-by-restore: {D}/clip.mov"},
       {}},
      // A browser download or an editor's safe save: no restore is writing, so the final
      // name is a new photo however quickly it follows its temporary name.
      {"part_renamed_within_window_without_a_restore_is_queued",
       {write("photo.jpg.part"), ev(1000.0, kCreated, "photo.jpg.part"),
        mv("photo.jpg.part", "photo.jpg"), ev(1000.1, kMoved, "photo.jpg.part", "photo.jpg")},
       {"restore-temp noted for base=photo.jpg", "skip temp: {D}/photo.jpg.part",
        "enqueued: {D}/photo.jpg"},
       {"photo.jpg"}},
      // The rename of the last restored file is reported a moment after the restore let go.
      {"restore_rename_reported_just_after_the_restore_ended_is_suppressed_a_later_save_is_not",
       {restore_begins(), write("clip.mov.part"), ev(1000.0, kCreated, "clip.mov.part"),
        mv("clip.mov.part", "clip.mov"), restore_ends(1000.5),
        ev(1000.6, kMoved, "clip.mov.part", "clip.mov"), write("photo.jpg.part"),
        ev(1004.0, kCreated, "photo.jpg.part"), mv("photo.jpg.part", "photo.jpg"),
        ev(1004.1, kMoved, "photo.jpg.part", "photo.jpg")},
       {"restore-temp noted for base=clip.mov", "skip temp: {D}/clip.mov.part",
        "restore suppression hit for {D}/clip.mov", "skip suppressed-by-restore: {D}/clip.mov",
        "restore-temp noted for base=photo.jpg", "skip temp: {D}/photo.jpg.part",
        "enqueued: {D}/photo.jpg"},
       {"photo.jpg"}},
      {"part_renamed_after_window_is_queued",
       {restore_begins(), write("clip.mov.part"), ev(1000.0, kCreated, "clip.mov.part"),
        ev(1001.0, kModified, "clip.mov.part"), mv("clip.mov.part", "clip.mov"),
        ev(1005.0, kMoved, "clip.mov.part", "clip.mov")},
       {"restore-temp noted for base=clip.mov", "skip temp: {D}/clip.mov.part",
        "restore-temp noted for base=clip.mov", "skip temp: {D}/clip.mov.part",
        "enqueued: {D}/clip.mov"},
       {"clip.mov"}},
      {"leading_marker_shares_base_upper_case_suffix_does_not",
       {restore_begins(), ev(1000.0, kCreated, "~$report.jpg"), write("report.jpg"),
        ev(1001.0, kCreated, "report.jpg"), ev(1001.0, kCreated, "SHOT.JPG.PART"),
        write("SHOT.JPG"), ev(1001.5, kCreated, "SHOT.JPG")},
       {"restore-temp noted for base=report.jpg", "skip temp: {D}/~$report.jpg",
        "restore suppression hit for {D}/report.jpg", "skip suppressed-by-restore: {D}/report.jpg",
        "restore-temp noted for base=SHOT.JPG.PART", "skip temp: {D}/SHOT.JPG.PART",
        "enqueued: {D}/SHOT.JPG"},
       {"SHOT.JPG"}},
      // Under the lock nothing may be remembered either: neither the debounce entry of a.jpg
      // nor the temporary base of b.jpg.part may hold the files back once it is lifted.
      {"quota_lock_drops_events_without_trace",
       {write("a.jpg"), lock_quota(), ev(1000.0, kCreated, "a.jpg"),
        ev(1000.1, kCreated, "b.jpg.part"), reset_quota(), write("b.jpg"),
        ev(1000.2, kModified, "a.jpg"), ev(1000.3, kCreated, "b.jpg")},
       {"enqueued: {D}/a.jpg", "enqueued: {D}/b.jpg"},
       {"a.jpg", "b.jpg"}},
      {"known_quota_used_up_drops_events",
       {write("a.jpg"), quota_used_up(), ev(1000.0, kCreated, "a.jpg")},
       {},
       {}},
      {"extension_check",
       {write("notes.txt"), write("README"), write(".jpg"), write("2024.09/shot"),
        write("IMG_0001.JPG"), ev(1000.0, kCreated, "notes.txt"), ev(1000.0, kCreated, "README"),
        ev(1000.0, kCreated, ".jpg"), ev(1000.0, kCreated, "2024.09/shot"),
        ev(1000.0, kCreated, "IMG_0001.JPG")},
       {"enqueued: {D}/IMG_0001.JPG"},
       {"IMG_0001.JPG"}},
      {"file_deleted_before_handling_still_reaches_the_insert",
       {write("gone.jpg"), rm("gone.jpg"), write("gone.txt"), rm("gone.txt"),
        ev(1000.0, kCreated, "gone.jpg"), ev(1000.1, kModified, "gone.jpg"),
        ev(1000.2, kCreated, "gone.txt")},
       {"enqueued: {D}/gone.jpg", "enqueued: {D}/gone.jpg"},
       {"gone.jpg"}},
      // A folder whose name carries an allowed extension, so only the folder rule keeps it out.
      {"folder_events_enqueue_nothing",
       {mkdir("album.jpg"), write("album.jpg/x.jpg"), dir_ev(1000.0, kCreated, "album.jpg"),
        dir_ev(1000.1, kModified, "album.jpg"),
        dir_ev(1000.2, kMoved, "../elsewhere/album.jpg", "album.jpg"),
        ev(1000.3, kMoved, "../elsewhere/album.jpg", "album.jpg")},
       {},
       {}},
      {"deleted_events_ignored",
       {write("a.jpg"), ev(1000.0, kDeleted, "a.jpg"), dir_ev(1000.1, kDeleted, "old")},
       {},
       {}},
      {"move_handles_a_destination_that_is_a_file_now",
       {write("b.jpg"), ev(1000.0, kMoved, "a.txt", "b.jpg"), ev(1000.1, kMoved, "c.jpg", ""),
        ev(1000.2, kMoved, "d.jpg", "missing.jpg")},
       {"enqueued: {D}/b.jpg"},
       {"b.jpg"}},
  };
  // Repeated enqueues of one path leave a single row, as the growing-file case shows with three
  // log lines and one row.
  return cases;
}

class WatcherChainTest : public WatcherTestBase, public ::testing::WithParamInterface<ChainCase> {
 protected:
  // Runs one step. File ops change the real folder so the watcher's stat calls see them, quota ops
  // flip uploader state, and restore ops push or pop a RestoreWriting scope. Deliver sets the
  // clock, then hands one absolute-path event to on_event on this thread.
  void run(const Step& s) {
    fs::path a = at(s.a);
    switch (s.op) {
      case Op::Write:
        lrtest::write_file(a, s.b);
        break;
      case Op::Append: {
        std::ofstream(a, std::ios::binary | std::ios::app) << s.b;
        break;
      }
      case Op::Touch:
        // Moving the time ten seconds forward gives a different mtime at the same size, whatever
        // the filesystem's timestamp resolution.
        fs::last_write_time(a, fs::last_write_time(a) + 10s);
        break;
      case Op::Remove:
        fs::remove(a);
        break;
      case Op::Mkdir:
        fs::create_directories(a);
        break;
      case Op::Rename:
        fs::rename(a, at(s.b));
        break;
      case Op::LockQuota:
        lr::uploader::set_admin_quota_lock();
        break;
      case Op::QuotaUsedUp:
        lr::uploader::_set_quota(100, 100);
        break;
      case Op::ResetQuota:
        lr::uploader::_reset_quota_for_tests();
        break;
      case Op::RestoreBegins:
        restores_.push_back(std::make_unique<watcher::RestoreWriting>());
        break;
      case Op::RestoreEnds:
        now_ = s.at;
        // Pops the newest scope, so each end must follow an earlier begin in the same case.
        restores_.pop_back();
        break;
      case Op::Deliver:
        now_ = s.at;
        watcher::on_event(Event{s.kind, s.is_dir, at(s.a), at(s.b)});
        break;
    }
  }
  // Scopes live across steps; any still held when the fixture dies end their restore then.
  std::vector<std::unique_ptr<watcher::RestoreWriting>> restores_;
};

TEST_P(WatcherChainTest, Case) {
  const ChainCase& c = GetParam();
  // Capture starts before the first step, so every watcher line of the case is compared in order.
  testing::internal::CaptureStdout();
  for (const auto& s : c.steps) run(s);
  auto lines = watcher_lines(testing::internal::GetCapturedStdout());

  std::vector<std::string> want_log;
  for (const auto& l : c.log) want_log.push_back("[watcher] " + expand(l, dir_));
  EXPECT_EQ(lines, want_log);
  std::vector<std::string> want_rows;
  for (const auto& r : c.rows) want_rows.push_back(at(r));
  EXPECT_EQ(rows(), want_rows);
}

// The generator uses each case name as the test name, so names must be valid identifiers and
// unique.
INSTANTIATE_TEST_SUITE_P(Watcher, WatcherChainTest, ::testing::ValuesIn(chain_cases()),
                         [](const auto& info) { return info.param.name; });

class WatcherChain : public WatcherTestBase {};

TEST_F(WatcherChain, InsertErrorIsLoggedAndTheEventForgotten) {
  lrtest::write_file(at("a.jpg"), "jpeg bytes");
  {
    std::lock_guard lk(lr::db::db_lock());
    // Dropping the queue table makes the insert inside handle_path fail.
    lr::db::shared().prepare_uncached("DROP TABLE queue").run();
  }
  testing::internal::CaptureStdout();
  // The failure is reported on one log line and not thrown to the caller.
  EXPECT_NO_THROW(watcher::handle_path(at("a.jpg")));
  auto lines = watcher_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[watcher] enqueue error for " + at("a.jpg") + ": ", 0), 0u) << lines[0];
  // The line carries the database's own message, which names the missing table.
  EXPECT_NE(lines[0].find("queue"), std::string::npos) << lines[0];
}

TEST_F(WatcherChain, LogLinesOnlyWhenDebugIsOn) {
  // With debug off nothing is printed, yet a.jpg is still queued and the temporary name still
  // leaves no row.
  watcher::set_settings({.debounce_s = 1.5, .recent_restore_s = 3.0, .debug = false});
  lrtest::write_file(at("a.jpg"), "jpeg bytes");
  testing::internal::CaptureStdout();
  watcher::handle_path(at("a.jpg"));
  watcher::handle_path(at("a.jpg.part"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rows(), std::vector<std::string>{at("a.jpg")});
}

struct RestoreCase {
  std::string name;
  std::string noted;  // path given to note_recent_restore_temp at 1000.0
  std::string query;  // path given to restore_suppressed
  double query_at;
  bool suppressed;
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class WatcherRestoreTable : public WatcherTestBase,
                            public ::testing::WithParamInterface<RestoreCase> {};

// Each case notes one temporary name at 1000.0 while a restore writes, then asks at query_at
// whether a path is held back.
TEST_P(WatcherRestoreTable, Case) {
  const RestoreCase& c = GetParam();
  watcher::RestoreWriting restoring;
  now_ = 1000.0;
  watcher::note_recent_restore_temp(c.noted);
  now_ = c.query_at;
  EXPECT_EQ(watcher::restore_suppressed(c.query), c.suppressed);
}

// The bound is inclusive: 1003.0 is exactly 3.0 after the note and suppressed, while 1003.25 is
// not. Matching is by base name across folders, and another temporary name of the same base also
// matches. An upper-case suffix stays in the base, so CLIP.MOV never matches.
INSTANTIATE_TEST_SUITE_P(
    Watcher, WatcherRestoreTable,
    ::testing::ValuesIn(std::vector<RestoreCase>{
        {"same_base_other_folder_at_window_end", "/a/clip.mov.part", "/b/clip.mov", 1003.0, true},
        {"after_window", "/a/clip.mov.part", "/a/clip.mov", 1003.25, false},
        {"ordinary_name_is_not_noted", "/a/clip.mov", "/a/clip.mov", 1000.0, false},
        {"leading_marker", "/a/~$report.jpg", "/a/report.jpg", 1001.0, true},
        {"tmp_prefix", "/a/.tmpclip.mov", "/a/clip.mov", 1001.0, true},
        {"query_by_another_temp_name", "/a/clip.mov.part", "/a/clip.mov.tmp", 1001.0, true},
        {"upper_case_suffix_stays_in_base", "/a/CLIP.MOV.PART", "/a/CLIP.MOV", 1001.0, false},
        {"other_base", "/a/clip.mov.part", "/a/clip2.mov", 1001.0, false},
    }),
    [](const auto& info) { return info.param.name; });

// Follows one restore's lifetime. A note made with no restore never suppresses. While scopes are
// nested, writing stays true until the last one ends. After the last end at 1002.0, writing still
// holds through the 3.0 window, up to 1005.0 inclusive.
TEST_F(WatcherChain, SuppressionHoldsOnlyWhileARestoreWritesAndOneWindowAfter) {
  now_ = 1000.0;
  watcher::note_recent_restore_temp("/a/clip.mov.part");
  EXPECT_FALSE(watcher::restore_writing());
  EXPECT_FALSE(watcher::restore_suppressed("/a/clip.mov")) << "no restore: an ordinary save";
  {
    auto job = std::make_unique<watcher::RestoreWriting>();
    EXPECT_TRUE(watcher::restore_writing());
    EXPECT_TRUE(watcher::restore_suppressed("/a/clip.mov"));
    {
      watcher::RestoreWriting direct;  // the direct restore route alongside a running job
      now_ = 1001.0;
    }
    EXPECT_TRUE(watcher::restore_writing()) << "the job still writes";
    now_ = 1002.0;
    // The last scope ends at 1002.0, which starts the trailing window.
    job.reset();
  }
  // A note made in the trailing window suppresses renames as well.
  now_ = 1002.9;
  watcher::note_recent_restore_temp("/a/late.mov.part");
  EXPECT_TRUE(watcher::restore_suppressed("/a/clip.mov")) << "renames reported just after the end";
  now_ = 1005.0;
  EXPECT_TRUE(watcher::restore_writing()) << "exactly one window after the end";
  now_ = 1005.1;
  EXPECT_FALSE(watcher::restore_writing());
  // The restore is over at 1005.1, so even the note made at 1002.9 no longer suppresses.
  EXPECT_FALSE(watcher::restore_suppressed("/a/late.mov")) << "noted in time, but the restore is over";
}

// Only temporary names update the note, so "clip.mov" at 1002.5 changes nothing. By 1003.5 the
// note from 1000.0 is 3.5 old, past the 3.0 window.
TEST_F(WatcherChain, OrdinaryNameDoesNotRefreshTheRestoreTime) {
  watcher::RestoreWriting restoring;
  now_ = 1000.0;
  watcher::note_recent_restore_temp("/a/clip.mov.part");
  now_ = 1002.5;
  watcher::note_recent_restore_temp("/a/clip.mov");
  now_ = 1003.5;
  EXPECT_FALSE(watcher::restore_suppressed("/a/clip.mov"));
}

// ---------------------------------------------------------------------------------------------
// start / stop / add / remove against a hand-written event source.

class FakeSource;

// What every fake source was asked to do, in order, as "#<n> <call>".
struct Journal {
  // Guards calls, made and live, which watcher threads and the test touch together.
  std::mutex mu;
  std::vector<std::string> calls;
  // Makes every unschedule throw, to drive the watcher's rebuild path.
  bool fail_unschedule = false;
  // Numbers the sources as they are built, starting at 1.
  int made = 0;
  // The sources not yet destroyed, newest last.
  std::vector<FakeSource*> live;

  void note(int n, const std::string& what) {
    std::lock_guard lk(mu);
    calls.push_back("#" + std::to_string(n) + " " + what);
  }
};

class FakeSource : public lr::fsevents::EventSource {
 public:
  // Takes its number under the journal lock, so each source's number is distinct even if sources
  // are built from several threads.
  explicit FakeSource(std::shared_ptr<Journal> j) : j_(std::move(j)) {
    std::lock_guard lk(j_->mu);
    n_ = ++j_->made;
    j_->live.push_back(this);
  }
  // Logs "destroyed" before leaving live, so a journal that reads "stop" then "destroyed" shows
  // the watcher stopped the source before dropping it.
  ~FakeSource() override {
    j_->note(n_, "destroyed");
    std::lock_guard lk(j_->mu);
    j_->live.erase(std::find(j_->live.begin(), j_->live.end(), this));
  }

  // Records the folder and handler and returns ids counting from 1; nothing is watched for real.
  lr::fsevents::WatchId schedule(const std::string& folder, bool recursive,
                                 lr::fsevents::Handler handler) override {
    j_->note(n_, "schedule " + folder + (recursive ? " recursive" : " flat"));
    watches_[next_] = {folder, std::move(handler)};
    return next_++;
  }
  // Logs the call before possibly failing, so the journal shows the attempt; "?" marks an id this
  // source never handed out.
  void unschedule(lr::fsevents::WatchId id) override {
    auto it = watches_.find(id);
    j_->note(n_, "unschedule " + (it == watches_.end() ? "?" : it->second.first));
    if (j_->fail_unschedule) throw std::runtime_error("inotify_rm_watch: Invalid argument (22)");
    if (it == watches_.end()) throw std::runtime_error("unknown watch");
    watches_.erase(it);
  }
  void start() override { j_->note(n_, "start"); }
  // Logs the timeout to one decimal, for example "stop 5.0".
  void stop(double timeout_s) override {
    char buf[32];
    std::snprintf(buf, sizeof buf, "stop %.1f", timeout_s);
    j_->note(n_, buf);
  }
  void set_overflow_handler(lr::fsevents::OverflowHandler h) override { overflow_ = std::move(h); }

  // Test side: hands an event to the handler scheduled for folder.
  void deliver(const std::string& folder, const Event& e) {
    // Calls each handler scheduled under that exact folder string, on the test's thread.
    for (auto& [id, w] : watches_)
      if (w.first == folder) w.second(e);
  }
  void overflow(const std::string& root) { overflow_(root); }

 private:
  std::shared_ptr<Journal> j_;
  int n_ = 0;
  lr::fsevents::WatchId next_ = 1;
  std::map<lr::fsevents::WatchId, std::pair<std::string, lr::fsevents::Handler>> watches_;
  lr::fsevents::OverflowHandler overflow_;
};

class WatcherLifecycle : public WatcherTestBase {
 protected:
  void SetUp() override {
    WatcherTestBase::SetUp();
    // The lambda copies the shared pointer, so every source keeps the journal alive whatever order
    // things are destroyed in.
    watcher::set_event_source_factory([j = journal_] { return std::make_unique<FakeSource>(j); });
    // Folders a, b and c exist, so scheduling them is not skipped as missing.
    for (const char* d : {"a", "b", "c"}) fs::create_directories(at(d));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(journal_->mu);
    return journal_->calls;
  }
  void clear_calls() {
    std::lock_guard lk(journal_->mu);
    journal_->calls.clear();
  }
  // The most recently built source still alive, or null when none is.
  FakeSource* newest() {
    std::lock_guard lk(journal_->mu);
    return journal_->live.empty() ? nullptr : journal_->live.back();
  }

  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
};

TEST_F(WatcherLifecycle, StartSchedulesEveryStoredFolderInPathOrderOnce) {
  lr::db::add_watch_dir(at("c"));
  lr::db::add_watch_dir(at("missing"));
  lr::db::add_watch_dir(at("a"), false);
  lr::db::add_watch_dir(at("b"));

  testing::internal::CaptureStdout();
  watcher::start();
  // A second start only logs and schedules nothing more.
  watcher::start();
  auto lines = watcher_lines(testing::internal::GetCapturedStdout());

  // Folders are scheduled in path order, not insertion order, all on source 1, and start comes
  // after the last schedule; the missing folder is skipped.
  EXPECT_EQ(calls(), expanded({"#1 schedule {D}/a flat", "#1 schedule {D}/b recursive",
                               "#1 schedule {D}/c recursive", "#1 start"}));
  EXPECT_EQ(lines, expanded({"[watcher] watching: {D}/a (recursive=False)",
                             "[watcher] watching: {D}/b (recursive=True)",
                             "[watcher] watching: {D}/c (recursive=True)",
                             "[watcher] watch skip (not a dir): {D}/missing",
                             "[watcher] start: already started"}));
  EXPECT_TRUE(watcher::is_started());
  // The folder that is not there stays on the list.
  EXPECT_EQ(stored_dirs(), expanded({"{D}/a", "{D}/b", "{D}/c", "{D}/missing"}));
}

TEST_F(WatcherLifecycle, AddRecordsBeforeStartAndSchedulesEachFolderOnceAfter) {
  // Before start, add only stores the folder, and no source is built.
  watcher::add(at("a"));
  EXPECT_EQ(journal_->made, 0);
  EXPECT_EQ(stored_dirs(), expanded({"{D}/a"}));

  watcher::start();
  testing::internal::CaptureStdout();
  // Once started, add schedules a new folder at once. Adding a folder already scheduled, even with
  // another flag, only logs.
  watcher::add(at("b"), false);
  watcher::add(at("a"));
  watcher::add(at("b"));
  auto lines = watcher_lines(testing::internal::GetCapturedStdout());

  EXPECT_EQ(calls(),
            expanded({"#1 schedule {D}/a recursive", "#1 start", "#1 schedule {D}/b flat"}));
  EXPECT_EQ(lines,
            expanded({"[watcher] watching: {D}/b (recursive=False)",
                      "[watcher] already watching: {D}/a", "[watcher] already watching: {D}/b"}));
  EXPECT_EQ(stored_dirs(), expanded({"{D}/a", "{D}/b"}));
}

TEST_F(WatcherLifecycle, RemoveUnschedulesOnlyAScheduledFolder) {
  lr::db::add_watch_dir(at("x"));  // stored while not started: removal touches only the list
  watcher::remove(at("x"));
  EXPECT_TRUE(stored_dirs().empty());

  lr::db::add_watch_dir(at("a"));
  lr::db::add_watch_dir(at("missing"));
  watcher::start();
  clear_calls();

  // The missing folder was skipped at start and has no watch, so removing it only edits the stored
  // list.
  watcher::remove(at("missing"));
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(stored_dirs(), expanded({"{D}/a"}));

  watcher::remove(at("a"));
  EXPECT_TRUE(stored_dirs().empty());
  // The handler is gone from the map, so the folder can be scheduled again.
  watcher::add(at("a"));
  EXPECT_EQ(calls(), expanded({"#1 unschedule {D}/a", "#1 schedule {D}/a recursive"}));
}

TEST_F(WatcherLifecycle, FailingUnscheduleRebuildsTheSourceFromTheStoredList) {
  for (const char* d : {"a", "b", "c"}) lr::db::add_watch_dir(at(d));
  watcher::start();
  clear_calls();
  journal_->fail_unschedule = true;

  testing::internal::CaptureStdout();
  watcher::remove(at("b"));
  auto lines = watcher_lines(testing::internal::GetCapturedStdout());

  // After the throw the watcher stops and destroys source 1, then builds source 2 from the stored
  // list. That list no longer holds b, so the removal still takes effect.
  EXPECT_EQ(calls(),
            expanded({"#1 unschedule {D}/b", "#1 stop 5.0", "#1 destroyed",
                      "#2 schedule {D}/a recursive", "#2 schedule {D}/c recursive", "#2 start"}));
  EXPECT_EQ(lines, expanded({"[watcher] unschedule failed for {D}/b: inotify_rm_watch: Invalid "
                             "argument (22); rebuilding",
                             "[watcher] watching: {D}/a (recursive=True)",
                             "[watcher] watching: {D}/c (recursive=True)"}));
  EXPECT_TRUE(watcher::is_started());
  EXPECT_EQ(stored_dirs(), expanded({"{D}/a", "{D}/c"}));

  // The rebuilt handlers feed the queue.
  lrtest::write_file(at("c/new.jpg"), "jpeg bytes");
  ASSERT_NE(newest(), nullptr);
  // An event sent through source 2's handler for c reaching the queue shows the rebuilt handlers
  // are live.
  newest()->deliver(at("c"), Event{Kind::Created, false, at("c/new.jpg"), ""});
  EXPECT_EQ(rows(), expanded({"{D}/c/new.jpg"}));
}

TEST_F(WatcherLifecycle, EmptyListStartsAnIdleSourceThatALaterAddUses) {
  // An empty list still builds and starts a source, so a later add has one to schedule on.
  watcher::start();
  EXPECT_TRUE(watcher::is_started());
  EXPECT_EQ(calls(), std::vector<std::string>{"#1 start"});

  watcher::add(at("a"));
  EXPECT_EQ(calls(), expanded({"#1 start", "#1 schedule {D}/a recursive"}));

  lrtest::write_file(at("a/first.jpg"), "jpeg bytes");
  newest()->deliver(at("a"), Event{Kind::Created, false, at("a/first.jpg"), ""});
  EXPECT_EQ(rows(), expanded({"{D}/a/first.jpg"}));
}

TEST_F(WatcherLifecycle, StopClearsTheStateAndStartBuildsAFreshSource) {
  testing::internal::CaptureStdout();
  // Stop before any start only logs.
  watcher::stop();
  EXPECT_EQ(watcher_lines(testing::internal::GetCapturedStdout()),
            std::vector<std::string>{"[watcher] stop: not started"});

  lr::db::add_watch_dir(at("a"));
  watcher::start();
  watcher::stop();
  EXPECT_FALSE(watcher::is_started());
  watcher::start();
  // No "already watching": the handler map went with the old source.
  EXPECT_EQ(calls(), expanded({"#1 schedule {D}/a recursive", "#1 start", "#1 stop 5.0",
                               "#1 destroyed", "#2 schedule {D}/a recursive", "#2 start"}));
  EXPECT_TRUE(watcher::is_started());
}

TEST_F(WatcherLifecycle, OverflowRescansTheRootWithItsFlagAndTheWatcherRulesUnlessStoppedByQuota) {
  watcher::set_settings({.debounce_s = 1.5, .recent_restore_s = 3.0, .debug = false});
  for (const char* f : {"a/one.jpg", "a/sub/two.jpg", "a/notes.txt", "a/clip.jpg.part", "a/~$draft.jpg",
                        "a/.~lock.jpg", "a/restored.jpg", "a/.cache/thumb.jpg", "b/top.jpg", "b/deep/below.jpg"}) {
    lrtest::write_file(at(f), "jpeg bytes");
  }
  lr::db::add_watch_dir(at("a"));
  lr::db::add_watch_dir(at("b"), false);
  watcher::start();

  lr::uploader::set_admin_quota_lock();
  // Under the admin lock an overflow rescan enqueues nothing; _wait_walks blocks until the
  // background walk is done.
  newest()->overflow(at("a"));
  ASSERT_TRUE(watcher::_wait_walks(5s));
  EXPECT_TRUE(rows().empty());

  lr::uploader::_reset_quota_for_tests();
  // A restore is writing restored.jpg (its temporary name was just seen).
  watcher::RestoreWriting restoring;
  // A temporary name noted during a restore, so restored.jpg must be held back by the rescan too.
  watcher::note_recent_restore_temp(at("a/restored.jpg.part"));
  testing::internal::CaptureStdout();
  newest()->overflow(at("a"));
  newest()->overflow(at("b"));
  ASSERT_TRUE(watcher::_wait_walks(5s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[watcher] events lost; rescanning " + at("a")), std::string::npos) << out;
  EXPECT_NE(out.find("[watcher] events lost; rescanning " + at("b")), std::string::npos) << out;
  // a is walked recursively (sub/two.jpg is found) and b flat (deep/below.jpg is not). The text
  // file, the temporary and lock names, the hidden folder's file and the restored file all stay
  // out.
  EXPECT_EQ(rows(), expanded({"{D}/a/one.jpg", "{D}/a/sub/two.jpg", "{D}/b/top.jpg"}));
}

// ---------------------------------------------------------------------------------------------
// The real inotify source on a real folder, with the real clock.

class WatcherInotify : public WatcherTestBase {
 protected:
  // Switches to the real clock; the factory, cleared in the base SetUp, builds the default event
  // source.
  void SetUp() override {
    WatcherTestBase::SetUp();
    watcher::set_clock({});
    // A short recent-restore window keeps the "after the window" case quick.
    watcher::set_settings({.debounce_s = 1.5, .recent_restore_s = 0.5, .debug = false});
    outside_ = (home_.path() / "outside").string();
    fs::create_directories(outside_);
  }
  std::string out(const std::string& rel) const { return outside_ + "/" + rel; }
  bool wait_queued(const std::string& rel) {
    return wait_for([&] { return queued(rel); }, 1500ms, 5ms);
  }

  std::string outside_;
};

TEST_F(WatcherInotify, CreatedCopiedAndMovedInFilesAndFoldersAreQueued) {
  lrtest::write_file(out("source.jpg"), "jpeg bytes");
  lrtest::write_file(out("moved.jpg"), "jpeg bytes");
  lrtest::write_file(out("album/x.jpg"), "jpeg bytes");
  lrtest::write_file(out("album/y.jpg"), "jpeg bytes");
  // Started with no folders, so add must schedule dir_ on the running source.
  watcher::start();
  watcher::add(dir_);
  ASSERT_TRUE(watcher::is_started());

  lrtest::write_file(at("new.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_queued("new.jpg"));
  fs::copy_file(out("source.jpg"), at("copied.jpg"));
  EXPECT_TRUE(wait_queued("copied.jpg"));
  fs::rename(out("moved.jpg"), at("moved.jpg"));
  EXPECT_TRUE(wait_queued("moved.jpg"));

  // The everyday drag of a folder of photos into the watched tree: only the folder's own
  // event arrives, so the folder is walked.
  fs::rename(out("album"), at("album"));
  EXPECT_TRUE(wait_queued("album/x.jpg"));
  EXPECT_TRUE(wait_queued("album/y.jpg"));
  EXPECT_EQ(rows(), expanded({"{D}/album/x.jpg", "{D}/album/y.jpg", "{D}/copied.jpg", "{D}/moved.jpg",
                              "{D}/new.jpg"}));
}

TEST_F(WatcherInotify, FoldersMovedInAreWalkedWithTheScanRulesAndTheRootsFlag) {
  const std::string flat = home_.path().string() + "/flat";  // watched without its sub-folders
  fs::create_directories(flat);
  for (const char* f : {"trip/a.jpg", "trip/day2/b.jpg", "trip/.thumbs/t.jpg", "trip/~$c.jpg", ".hidden/h.jpg",
                        "trip2/d.jpg"}) {
    lrtest::write_file(out(f), "jpeg bytes");
  }
  watcher::start();
  watcher::add(dir_);
  watcher::add(flat, false);
  // Three folders move in: trip and .hidden into the recursive root, trip2 into the flat one.
  fs::rename(out("trip"), at("trip"));
  fs::rename(out(".hidden"), at(".hidden"));
  fs::rename(out("trip2"), flat + "/trip2");
  EXPECT_TRUE(wait_queued("trip/day2/b.jpg"));
  // Once the walks finish, a fresh marker proves later events are delivered, so the row list below
  // is final.
  EXPECT_TRUE(watcher::_wait_walks(5s));
  lrtest::write_file(at("marker.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_queued("marker.jpg"));
  EXPECT_TRUE(watcher::_wait_walks(5s));
  // The walk uses the scan rules, skipping hidden folders and temporary names. Under the flat root
  // the moved-in folder's contents are not walked.
  EXPECT_EQ(rows(), expanded({"{D}/marker.jpg", "{D}/trip/a.jpg", "{D}/trip/day2/b.jpg"}));
}

TEST_F(WatcherInotify, AWatchedFolderDeletedOrMovedAwayIsFollowedByItsPath) {
  fs::create_directories(at("shoot"));
  lr::db::add_watch_dir(at("shoot"));
  watcher::start();

  // Deleted and made again: watched again, and what it holds is walked.
  fs::remove_all(at("shoot"));
  fs::create_directories(at("shoot"));
  lrtest::write_file(at("shoot/early.jpg"), "jpeg bytes");
  // A longer deadline than wait_queued, because the folder must be watched again after being made
  // anew. A file written before that is found by walking it.
  EXPECT_TRUE(wait_for([&] { return queued("shoot/early.jpg"); }, 5s, 10ms));
  lrtest::write_file(at("shoot/later.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_for([&] { return queued("shoot/later.jpg"); }, 5s, 10ms));

  // Moved away: what happens in it elsewhere is not offered under the old path.
  fs::rename(at("shoot"), out("shoot"));
  // Gives the watcher time to see the move before anything is written at the new place.
  std::this_thread::sleep_for(300ms);
  lrtest::write_file(out("shoot/away.jpg"), "jpeg bytes");
  // Long enough for an event wrongly credited to the old path to have been queued.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(queued("shoot/away.jpg")) << "a bogus row under the path it left";

  // Back again: watched, and the file made while it was away is found.
  fs::rename(out("shoot"), at("shoot"));
  // Moving the folder back makes it watched again and walked, and the walk finds away.jpg.
  EXPECT_TRUE(wait_for([&] { return queued("shoot/away.jpg"); }, 5s, 10ms));
  lrtest::write_file(at("shoot/back.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_for([&] { return queued("shoot/back.jpg"); }, 5s, 10ms));
  EXPECT_EQ(rows(), expanded({"{D}/shoot/away.jpg", "{D}/shoot/back.jpg", "{D}/shoot/early.jpg",
                              "{D}/shoot/later.jpg"}));
}

TEST_F(WatcherInotify, AFolderAddedThroughALinkKeepsTheLinksSpelling) {
  fs::create_directories(at("real"));
  std::string link = home_.path().string() + "/Pictures";
  fs::create_directory_symlink(at("real"), link);
  watcher::start();
  watcher::add(link);
  lrtest::write_file(at("real/new.jpg"), "jpeg bytes");
  // Waits for any row at all, since the exact spelling of the row is what is under test.
  EXPECT_TRUE(wait_for([&] { return !rows().empty(); }, 2s, 5ms));
  // The row keeps the link path the folder was added under, not the resolved one.
  EXPECT_EQ(rows(), std::vector<std::string>{link + "/new.jpg"});
}

TEST_F(WatcherInotify, SpecialFilesAreNotOffered) {
  watcher::start();
  watcher::add(dir_);
  // A FIFO and a link to a device, both with allowed extensions, come before the marker. Once the
  // marker is queued, their events have had time to be handled.
  ASSERT_EQ(::mkfifo(at("pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", at("null.jpg"));
  lrtest::write_file(at("marker.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_queued("marker.jpg"));
  EXPECT_EQ(rows(), expanded({"{D}/marker.jpg"}));
}

TEST_F(WatcherInotify, PartFileRenamedWithinTheWindowIsQueuedUnlessARestoreWrites) {
  watcher::start();
  watcher::add(dir_);

  lrtest::write_file(at("download.jpg.part"), "jpeg bytes");
  fs::rename(at("download.jpg.part"), at("download.jpg"));
  EXPECT_TRUE(wait_queued("download.jpg")) << "a browser download is a new photo";

  // From here on a restore is writing until the end of the test.
  watcher::RestoreWriting restoring;

  lrtest::write_file(at("clip.jpg.part"), "jpeg bytes");
  fs::rename(at("clip.jpg.part"), at("clip.jpg"));
  lrtest::write_file(at("marker.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_queued("marker.jpg"));
  // The marker, written after the rename, being queued shows the rename's event was handled and
  // suppressed.
  EXPECT_FALSE(queued("clip.jpg"));

  lrtest::write_file(at("late.jpg.part"), "jpeg bytes");
  // The table fills from the source's own events; then let the window run out.
  EXPECT_TRUE(wait_for([&] { return watcher::restore_suppressed(at("late.jpg")); }, 1500ms, 5ms));
  EXPECT_TRUE(wait_for([&] { return !watcher::restore_suppressed(at("late.jpg")); }, 1500ms, 5ms));
  fs::rename(at("late.jpg.part"), at("late.jpg"));
  EXPECT_TRUE(wait_queued("late.jpg"));
  EXPECT_EQ(rows(), expanded({"{D}/download.jpg", "{D}/late.jpg", "{D}/marker.jpg"}));
}

TEST_F(WatcherInotify, StartStopLoopWhileFilesArrive) {
  fs::create_directories(at("second"));
  watcher::add(dir_);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer cycles through 50 names with fresh content every millisecond, so events keep
    // arriving across every start and stop.
    for (int i = 0; !done; ++i) {
      lrtest::write_file(at("burst/f" + std::to_string(i % 50) + ".jpg"), std::to_string(i));
      std::this_thread::sleep_for(1ms);
    }
  });
  // Twenty rounds of start, add, remove and stop under a stream of events; each stop must finish
  // and leave is_started false.
  for (int i = 0; i < 20; ++i) {
    watcher::start();
    EXPECT_TRUE(watcher::is_started());
    watcher::add(at("second"));
    watcher::remove(at("second"));
    watcher::stop();
    EXPECT_FALSE(watcher::is_started());
  }
  done = true;
  writer.join();

  // After the loop a single start must still deliver events to the queue.
  watcher::start();
  lrtest::write_file(at("after-loop.jpg"), "jpeg bytes");
  EXPECT_TRUE(wait_queued("after-loop.jpg"));
  watcher::stop();
}

}  // namespace
