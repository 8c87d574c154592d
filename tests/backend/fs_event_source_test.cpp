// The inotify event source against real folders in a throwaway sandbox.
#include "workers/fs_event_source.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "workers/inotify_event_source.h"

namespace lr::fsevents {

// Lets gtest print an Event in failure output as kind, file or folder, and source path, plus " ->
// dest" for moves.
void PrintTo(const Event& e, std::ostream* os) {
  *os << to_string(e.kind) << (e.is_directory ? " dir " : " file ") << e.src_path;
  if (!e.dest_path.empty()) *os << " -> " << e.dest_path;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 2 ms. After the deadline it checks once more, so a condition that has just become
// true is not reported as a timeout.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline = 1500ms) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void write_file(const fs::path& p, const std::string& body = "jpeg bytes") {
  // Writing a new file into a watched folder yields a Created and then a Modified event, as the
  // expected rows below show.
  std::ofstream(p, std::ios::binary) << body;
}

// Source with its test seams opened up.
class TestSource : public InotifyEventSource {
 public:
  using InotifyEventSource::inotify_fd;
  using InotifyEventSource::process_raw_events;
  using InotifyEventSource::set_add_watch_for_test;
};

// Handlers run on the source's delivery thread while the test thread reads, so every access to the
// stored events takes the mutex.
class Collector {
 public:
  Handler handler() {
    return [this](const Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
  }
  // Returns a copy, so callers can scan it without holding the lock.
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  bool has(const Event& e) const {
    auto all = events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Writes a marker file into dir and waits until its last event reaches c. Events are
// delivered in kernel order, so everything caused before the marker has arrived by then.
// Returns c's events without the markers'.
std::vector<Event> settle(const Collector& c, const fs::path& dir) {
  // The counter is shared by every call, so each marker name is new and no earlier marker's event
  // can end a later wait.
  static std::atomic<int> n{0};
  fs::path marker = dir / ("zz-marker-" + std::to_string(++n));
  write_file(marker);
  Event last{Kind::Modified, false, marker.string(), {}};
  EXPECT_TRUE(wait_for([&] { return c.has(last); })) << "marker never arrived in " << dir;
  std::vector<Event> out;
  for (const auto& e : c.events()) {
    // rfind with position 0 is a prefix test: only marker files are dropped.
    if (fs::path(e.src_path).filename().string().rfind("zz-marker-", 0) != 0) out.push_back(e);
  }
  return out;
}

class FsEventSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp gives a unique folder per test. The watched root and the unwatched outside folder
    // both sit inside it, so moves between them are plain renames.
    std::string tmpl = (fs::temp_directory_path() / "lr-fsevents-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    outside_ = base_ / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }
  void TearDown() override { fs::remove_all(base_); }

  // Makes a root-relative path absolute, matching the paths the source reports.
  std::string r(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path base_, root_, outside_;
};

Event ev(Kind k, bool dir, std::string src, std::string dest = {}) {
  return {k, dir, std::move(src), std::move(dest)};
}

// One table row per scenario. setup runs before the source exists, so its events are never
// collected.
struct Row {
  const char* name;
  bool recursive;
  std::function<void(const fs::path& root, const fs::path& outside)> setup;
  // sync waits until everything done so far has been delivered.
  std::function<void(const fs::path& root, const fs::path& outside,
                     const std::function<void()>& sync)>
      act;
  // Paths relative to the root.
  std::vector<Event> expected;
};

// Each row starts from empty folders, runs setup, starts a fresh source, acts, and compares the
// full ordered event list after settling.
TEST_F(FsEventSourceTest, KernelEventsBecomeSourceEvents) {
  using K = Kind;
  auto none = [](const fs::path&, const fs::path&) {};
  const std::vector<Row> rows = {
      {"file created",
       true,
       none,
       [](auto& R, auto&, auto&...) { write_file(R / "a.jpg"); },
       {ev(K::Created, false, "a.jpg"), ev(K::Modified, false, "a.jpg")}},
      {"file copied in",
       true,
       [](auto&, auto& O, auto&...) { write_file(O / "x.jpg", std::string(300000, 'x')); },
       [](auto& R, auto& O, auto&...) { fs::copy_file(O / "x.jpg", R / "x.jpg"); },
       {ev(K::Created, false, "x.jpg"), ev(K::Modified, false, "x.jpg")}},
      {"file moved in from outside",
       true,
       [](auto&, auto& O, auto&...) { write_file(O / "x.jpg"); },
       [](auto& R, auto& O, auto&...) { fs::rename(O / "x.jpg", R / "x.jpg"); },
       {ev(K::Created, false, "x.jpg")}},
      {"file moved out",
       true,
       [](auto& R, auto&, auto&...) { write_file(R / "x.jpg"); },
       [](auto& R, auto& O, auto&...) { fs::rename(R / "x.jpg", O / "x.jpg"); },
       {ev(K::Deleted, false, "x.jpg")}},
      {"file deleted",
       true,
       [](auto& R, auto&, auto&...) { write_file(R / "x.jpg"); },
       [](auto& R, auto&, auto&...) { fs::remove(R / "x.jpg"); },
       {ev(K::Deleted, false, "x.jpg")}},
      {"rename within the tree pairs into one move",
       true,
       [](auto& R, auto&, auto&...) {
         write_file(R / "a.jpg");
         fs::create_directory(R / "sub");
       },
       [](auto& R, auto&, auto&...) { fs::rename(R / "a.jpg", R / "sub" / "b.jpg"); },
       {ev(K::Moved, false, "a.jpg", "sub/b.jpg")}},
      {"folder moved in reports only itself but is watched below",
       true,
       [](auto&, auto& O, auto&...) {
         fs::create_directories(O / "album" / "inner");
         write_file(O / "album" / "1.jpg");
         write_file(O / "album" / "inner" / "2.jpg");
       },
       [](auto& R, auto& O, const auto& sync) {
         // Only the folder itself is reported. Its existing files are not reported as events.
         fs::rename(O / "album", R / "album");
         // A file written before the new folder's watch exists is left to the consumer's
         // rescan of the moved folder, so only write once the move has been seen.
         sync();
         write_file(R / "album" / "inner" / "3.jpg");
       },
       {ev(K::Created, true, "album"), ev(K::Created, false, "album/inner/3.jpg"),
        ev(K::Modified, false, "album/inner/3.jpg")}},
      {"folder moved out is no longer reported",
       true,
       [](auto& R, auto&, auto&...) { fs::create_directories(R / "d"); },
       [](auto& R, auto& O, auto&...) {
         // Once the folder has left the tree, a write inside it must produce nothing beyond the
         // folder's Deleted.
         fs::rename(R / "d", O / "d");
         write_file(O / "d" / "x.jpg");
       },
       {ev(K::Deleted, true, "d")}},
      {"folder renamed within the tree keeps its paths",
       true,
       [](auto& R, auto&, auto&...) { fs::create_directories(R / "d" / "e"); },
       [](auto& R, auto&, auto&...) {
         // The write after the rename is reported under the new name, so watches below a renamed
         // folder follow it.
         fs::rename(R / "d", R / "f");
         write_file(R / "f" / "e" / "x.jpg");
       },
       {ev(K::Moved, true, "d", "f"), ev(K::Created, false, "f/e/x.jpg"),
        ev(K::Modified, false, "f/e/x.jpg")}},
      {"non-recursive sees only its own entries",
       false,
       [](auto& R, auto&, auto&...) { fs::create_directories(R / "sub"); },
       [](auto& R, auto&, auto&...) {
         // Without recursion, the contents of sub and of the new folder go unseen, but the new
         // folder and the top-level file are reported.
         write_file(R / "sub" / "x.jpg");
         fs::create_directory(R / "new");
         write_file(R / "new" / "y.jpg");
         write_file(R / "top.jpg");
       },
       {ev(K::Created, true, "new"), ev(K::Created, false, "top.jpg"),
        ev(K::Modified, false, "top.jpg")}},
      {"hidden folders are watched",
       true,
       [](auto& R, auto&, auto&...) { fs::create_directories(R / ".hidden"); },
       [](auto& R, auto&, auto&...) { write_file(R / ".hidden" / "x.jpg"); },
       {ev(K::Created, false, ".hidden/x.jpg"), ev(K::Modified, false, ".hidden/x.jpg")}},
      {"symlinked folders are not followed",
       true,
       [](auto& R, auto& O, auto&...) {
         fs::create_directories(O / "real");
         // The link is made during setup and points outside the root, so a write in its target
         // must yield no event at all.
         fs::create_directory_symlink(O / "real", R / "link");
       },
       [](auto&, auto& O, auto&...) { write_file(O / "real" / "x.jpg"); },
       {}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears any leftovers from the previous row.
    fs::remove_all(root_);
    fs::remove_all(outside_);
    fs::create_directories(root_);
    fs::create_directories(outside_);
    row.setup(root_, outside_);

    Collector c;
    InotifyEventSource src;
    src.schedule(root_.string(), row.recursive, c.handler());
    src.start();
    // sync settles on the root and discards the result, because the final settle still returns
    // every collected event.
    row.act(root_, outside_, [&] { settle(c, root_); });

    std::vector<Event> expected;
    for (auto e : row.expected) {
      e.src_path = r(e.src_path);
      if (!e.dest_path.empty()) e.dest_path = r(e.dest_path);
      expected.push_back(e);
    }
    EXPECT_EQ(settle(c, root_), expected);
    // The argument bounds how long stop waits for the delivery thread, as the stuck-handler test
    // shows with 0.05.
    src.stop(2.0);
  }
}

// mkdir -p and a copy in one go: the new folders' own events happen before their watches
// exist, so the source must list them once watched.
TEST_F(FsEventSourceTest, FilesInsideANewFolderAreReportedAsCreated) {
  {
    SCOPED_TRACE("made before the first read: listing is the only way to see them");
    Collector c;
    InotifyEventSource src;
    src.schedule(root_.string(), true, c.handler());
    fs::create_directories(root_ / "a" / "b");
    write_file(root_ / "a" / "b" / "p.jpg");
    src.start();
    // Parents come before children, and a listed file gets only Created, since its write happened
    // before any watch.
    EXPECT_EQ(settle(c, root_), (std::vector<Event>{ev(Kind::Created, true, r("a")),
                                                    ev(Kind::Created, true, r("a/b")),
                                                    ev(Kind::Created, false, r("a/b/p.jpg"))}));
    src.stop(2.0);
  }
  {
    SCOPED_TRACE("made while running");
    fs::remove_all(root_);
    fs::create_directories(root_);
    Collector c;
    InotifyEventSource src;
    src.schedule(root_.string(), true, c.handler());
    src.start();
    fs::create_directories(root_ / "x" / "y" / "z");
    write_file(root_ / "x" / "y" / "z" / "p.jpg");
    // Kernel events and listing may interleave here, so only membership is checked, not order.
    auto got = settle(c, root_);
    for (const auto& want :
         {ev(Kind::Created, true, r("x")), ev(Kind::Created, true, r("x/y")),
          ev(Kind::Created, true, r("x/y/z")), ev(Kind::Created, false, r("x/y/z/p.jpg"))}) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end())
          << ::testing::PrintToString(want);
    }
    write_file(root_ / "x" / "y" / "z" / "q.jpg");  // the deepest folder is watched too
    // The awaited event is the write's Modified, which only a watch on the deepest folder can
    // produce.
    EXPECT_TRUE(wait_for([&] { return c.has(ev(Kind::Modified, false, r("x/y/z/q.jpg"))); }));
    src.stop(2.0);
  }
}

TEST_F(FsEventSourceTest, UnscheduleStopsDeliveryAndSharedFoldersKeepTheirOtherWatch) {
  fs::create_directories(root_ / "sub");
  Collector outer, inner, other;
  InotifyEventSource src;
  // root_ covers sub recursively, and sub also has its own schedule, so one folder serves two
  // handlers. outside_ is watched non-recursively by a third.
  src.schedule(root_.string(), true, outer.handler());
  WatchId inner_id = src.schedule(r("sub"), true, inner.handler());
  WatchId other_id = src.schedule(outside_.string(), false, other.handler());
  src.start();

  write_file(root_ / "sub" / "x.jpg");
  auto x = std::vector<Event>{ev(Kind::Created, false, r("sub/x.jpg")),
                              ev(Kind::Modified, false, r("sub/x.jpg"))};
  EXPECT_EQ(settle(outer, root_), x);
  EXPECT_EQ(inner.events(), x);

  // The same folder is one inotify watch serving both: dropping one keeps the other.
  src.unschedule(inner_id);
  src.unschedule(other_id);
  write_file(root_ / "sub" / "y.jpg");
  write_file(outside_ / "y.jpg");
  auto got = settle(outer, root_);
  // Four events: the two for sub/x.jpg collected earlier plus the two for sub/y.jpg, since settle
  // returns everything the collector holds.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_TRUE(outer.has(ev(Kind::Modified, false, r("sub/y.jpg"))));
  // inner and other received nothing after being unscheduled.
  EXPECT_EQ(inner.events(), x);
  EXPECT_TRUE(other.events().empty());

  // Unscheduling an id that is already gone throws.
  EXPECT_THROW(src.unschedule(inner_id), std::runtime_error);
  src.stop(2.0);
}

TEST_F(FsEventSourceTest, ScheduleThrowsWhenTheRootCannotBeWatched) {
  write_file(root_ / "plain.jpg");
  InotifyEventSource src;
  Collector c;
  // A missing path and a regular file are both refused at schedule time, before start.
  EXPECT_THROW(src.schedule(r("missing"), true, c.handler()), std::runtime_error);
  EXPECT_THROW(src.schedule(r("plain.jpg"), false, c.handler()), std::runtime_error);
}

TEST_F(FsEventSourceTest, WatchLimitIsLoggedOnceAndTheRestOfTheTreeIsWatched) {
  fs::create_directories(root_ / "full1");
  fs::create_directories(root_ / "full2");
  fs::create_directories(root_ / "ok");
  TestSource src;
  // ENOSPC is the errno inotify_add_watch sets when the watch limit is reached. Every other folder
  // is passed to the real call.
  src.set_add_watch_for_test([](int fd, const char* path, std::uint32_t mask) {
    std::string p = path;
    if (p.ends_with("/full1") || p.ends_with("/full2")) {
      errno = ENOSPC;
      return -1;
    }
    return inotify_add_watch(fd, path, mask);
  });
  Collector c;
  ::testing::internal::CaptureStdout();
  ASSERT_NO_THROW(src.schedule(root_.string(), true, c.handler()));
  std::string out = ::testing::internal::GetCapturedStdout();
  // Directory listing order is the file system's, so either folder may be the first.
  EXPECT_TRUE(out == "[watcher] inotify watch limit reached; not watching: " + r("full1") + "\n" ||
              out == "[watcher] inotify watch limit reached; not watching: " + r("full2") + "\n")
      << out;

  // A folder that cannot be watched is refused when it is scheduled as a root itself.
  EXPECT_THROW(src.schedule(r("full1"), true, c.handler()), std::runtime_error);

  src.start();
  // full1 has no watch, so this write is lost while the write in ok is reported.
  write_file(root_ / "full1" / "lost.jpg");
  write_file(root_ / "ok" / "seen.jpg");
  EXPECT_EQ(settle(c, root_), (std::vector<Event>{ev(Kind::Created, false, r("ok/seen.jpg")),
                                                  ev(Kind::Modified, false, r("ok/seen.jpg"))}));
  src.stop(2.0);
}

std::vector<char> overflow_record() {
  // An overflow record carries wd -1, the IN_Q_OVERFLOW mask and no name, matching what the kernel
  // queues on overflow.
  inotify_event e{};
  e.wd = -1;
  e.mask = IN_Q_OVERFLOW;
  std::vector<char> buf(sizeof e);
  std::memcpy(buf.data(), &e, sizeof e);
  return buf;
}

TEST_F(FsEventSourceTest, OverflowReportsEveryRootOnceAndRepairsLostFolderWatches) {
  fs::create_directories(root_ / "sub");
  TestSource src;
  Collector c, other;
  std::mutex mu;
  std::vector<std::string> roots;
  src.set_overflow_handler([&](const std::string& root) {
    std::lock_guard lk(mu);
    roots.push_back(root);
  });
  // The reported root must lack the trailing separator, as the expected list shows.
  src.schedule(root_.string() + "/", true, c.handler());  // trailing separator is dropped
  src.schedule(r("sub"), false, c.handler());
  src.schedule(outside_.string(), false, other.handler());

  // A folder whose creation event is lost in the overflow: without a fresh walk of the tree it
  // would never be watched, and photos copied into it later never seen.
  fs::create_directories(root_ / "lost");
  // Discards the queued kernel events, including the creation of lost, so that folder is known
  // only through the overflow repair.
  char drain[4096];
  while (::read(src.inotify_fd(), drain, sizeof drain) > 0) {
  }
  auto rec = overflow_record();
  // Fed directly on the test thread before start, so the overflow handler runs synchronously here.
  src.process_raw_events(rec.data(), rec.size());
  {
    std::lock_guard lk(mu);
    // Sorted because the order in which roots are reported is not fixed. outside_ is reported even
    // though nothing happened there.
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, (std::vector<std::string>{outside_.string(), root_.string(), r("sub")}));
  }

  src.start();
  // This write is seen only if the overflow handling walked the tree again and watched lost.
  write_file(root_ / "lost" / "x.jpg");
  EXPECT_EQ(settle(c, root_), (std::vector<Event>{ev(Kind::Created, false, r("lost/x.jpg")),
                                                  ev(Kind::Modified, false, r("lost/x.jpg"))}));
  src.stop(2.0);
}

TEST_F(FsEventSourceTest, StartStopLoopShutsDownPromptly) {
  // Over 20 rounds: every fifth round stops without ever starting, start and stop are each called
  // twice, even rounds wait for a delivery before stopping, and rounds divisible by three restart
  // after stopping.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Collector c;
    auto src = make_platform_event_source();
    src->schedule(root_.string(), true, c.handler());
    if (i % 5 == 4) {  // stop before start, and destroy without starting
      src->stop(1.0);
      continue;
    }
    src->start();
    src->start();
    std::string name = "f" + std::to_string(i) + ".jpg";
    write_file(root_ / name);
    if (i % 2 == 0) {
      EXPECT_TRUE(wait_for([&] { return c.has(ev(Kind::Created, false, r(name))); }));
    }
    auto t0 = std::chrono::steady_clock::now();
    src->stop(2.0);
    src->stop(2.0);
    // Even with possibly pending events, two stops must take under 500 ms together.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    if (i % 3 == 0) {  // a stopped source starts again
      src->start();
      write_file(root_ / ("again-" + name));
      EXPECT_TRUE(wait_for([&] { return c.has(ev(Kind::Created, false, r("again-" + name))); }));
    }
  }
}

TEST_F(FsEventSourceTest, StopDoesNotWaitForeverOnAStuckHandlerNorDeadlockFromInside) {
  {
    SCOPED_TRACE("stuck handler");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    auto src = std::make_unique<InotifyEventSource>();
    // released is captured by value, so the handler left running on the detached thread keeps its
    // own copy of the future.
    src->schedule(root_.string(), true, [&, released](const Event&) {
      entered = true;
      released.wait();
    });
    src->start();
    write_file(root_ / "a.jpg");
    ASSERT_TRUE(wait_for([&] { return entered.load(); }));
    ::testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // The handler is blocked, so stop gives up after its limit, logs one line and returns.
    src->stop(0.05);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[watcher] event source: delivery thread still busy after stop; leaving it\n");
    src.reset();  // the detached thread keeps what it needs
    // Unblocks the abandoned handler so its thread can finish.
    release.set_value();
  }
  {
    SCOPED_TRACE("stop and unschedule from inside a handler");
    std::atomic<bool> returned{false};
    InotifyEventSource src;
    WatchId id = 0;
    // id is set before start, and events can only arrive after start, so the handler always reads
    // the real id. returned stops later events from repeating the calls.
    id = src.schedule(root_.string(), true, [&](const Event&) {
      if (returned) return;
      // Unscheduling and stopping from the delivery thread itself must neither deadlock nor throw.
      src.unschedule(id);
      src.stop(1.0);
      returned = true;
    });
    src.start();
    write_file(root_ / "b.jpg");
    EXPECT_TRUE(wait_for([&] { return returned.load(); }));
  }
}

}  // namespace
}  // namespace lr::fsevents
