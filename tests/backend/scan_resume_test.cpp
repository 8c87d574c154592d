// A folder scan that a stopped run left unfinished goes on at the next start, so its files
// are not left out of the backup.
#include "backend_fixture.h"
#include "db_dirs.h"
#include "db_queue.h"
#include "db_settings.h"

namespace lrtest {
namespace {

class ScanResume : public BackendFixture {
 protected:
  fs::path folder(const std::string& name, int files) {
    fs::path d = home_.path() / name;
    fs::create_directories(d);
    for (int i = 0; i < files; ++i) write_file(d / ("IMG_" + std::to_string(i) + ".jpg"), name + std::to_string(i));
    return d;
  }
  void remember(const std::vector<std::string>& dirs) {
    lr::settings::set_setting("unfinished_scans", json(dirs).dump());
  }
};

TEST_F(ScanResume, AFinishedScanForgetsItsFolder) {
  fs::path a = folder("A", 3);
  lr::db::add_watch_dir(a.string(), true);
  lr::initial_sync::start(a.string(), true);
  ASSERT_TRUE(lr::initial_sync::wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(queued_paths().size(), 3u);
  EXPECT_TRUE(lr::initial_sync::unfinished_scans().empty());
  // A folder that cannot be walked is forgotten as well: no walk of it at every start.
  lr::initial_sync::start((home_.path() / "gone").string(), true);
  ASSERT_TRUE(lr::initial_sync::wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(lr::initial_sync::unfinished_scans().empty());
}

TEST_F(ScanResume, RememberedFoldersAreScannedAgainOnlyWhileWatched) {
  fs::path a = folder("A", 3), unwatched = folder("B", 2), nonrec = folder("C", 1);
  folder("C/sub", 4);  // below a folder watched without its sub-folders
  lr::db::add_watch_dir(a.string(), true);
  lr::db::add_watch_dir(nonrec.string(), false);
  // Part of A was queued before the run stopped; those rows stay as they are.
  auto id = lr::db::enqueue_path((a / "IMG_0.jpg").string());
  ASSERT_TRUE(id);
  lr::db::set_status({*id}, "done");
  remember({a.string(), unwatched.string(), nonrec.string()});

  std::vector<std::string> dropped;
  EXPECT_EQ(lr::initial_sync::resume_unfinished([] { return false; },
                                                [&](const std::string& d) { dropped.push_back(d); }),
            2);
  ASSERT_TRUE(lr::initial_sync::wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(dropped.empty());
  std::vector<std::string> want = {(a / "IMG_0.jpg").string(), (a / "IMG_1.jpg").string(),
                                   (a / "IMG_2.jpg").string(), (nonrec / "IMG_0.jpg").string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(queued_paths(), want);
  EXPECT_EQ(queued_paths("done"), std::vector<std::string>{(a / "IMG_0.jpg").string()});
  EXPECT_TRUE(lr::initial_sync::unfinished_scans().empty());
}

TEST_F(ScanResume, StoppedByQuotaTheFolderIsHandedToTheQuotaDroppedList) {
  fs::path a = folder("A", 3);
  lr::db::add_watch_dir(a.string(), true);
  remember({a.string()});
  std::vector<std::string> dropped;
  EXPECT_EQ(lr::initial_sync::resume_unfinished([] { return true; },
                                                [&](const std::string& d) { dropped.push_back(d); }),
            0);
  EXPECT_EQ(dropped, std::vector<std::string>{a.string()});
  EXPECT_TRUE(queued_paths().empty());
  EXPECT_TRUE(lr::initial_sync::unfinished_scans().empty());
}

}  // namespace
}  // namespace lrtest
