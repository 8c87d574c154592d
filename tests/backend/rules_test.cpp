// Table-driven cases for the small rule sets: extensions, ignore rules, temporary names,
// extension-list normalisation, queue buckets and retry backoff.
#include <gtest/gtest.h>

#include "db.h"
#include "db_queue.h"
#include "db_settings.h"
#include "test_support.h"
#include "workers/filetype_filter.h"
#include "workers/initial_sync.h"
#include "workers/queue_retry.h"
#include "workers/watcher.h"

using namespace lr;

// Checks pure rule helpers against fixed tables. Each case names its input and its expected
// answer, and the input is streamed into the failure message, so a broken row names itself. The
// last test is different: it opens a throwaway database and changes the stored extension list
// between checks. This shows the filter reads the list anew at every call. That test needs
// db::open_at before any setting call; the table tests need no setup at all.
TEST(Rules, ExtensionOfAPath) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {
      {"/p/IMG_0001.JPG", ".jpg"}, {"/p/archive.tar.gz", ".gz"}, {"/p/README", ""},
      {"/p/.jpg", ""},             {"/p/..jpg", ""},             {"/p/2024.09/shot", ""},
      {"/p/a.b/c.Nef", ".nef"},    {"photo.jpeg", ".jpeg"},      {"/p/file.", "."},
  };
  // The extension is lower-cased and taken after the last dot of the final component. A leading
  // dot alone ("/p/.jpg", "/p/..jpg") counts as no extension, a dot in a folder name
  // ("/p/2024.09/shot") is ignored, and a trailing dot gives "." itself.
  for (const auto& c : cases) EXPECT_EQ(filetype_filter::extension_of(c.path), c.ext) << c.path;
}

TEST(Rules, IgnoreRulesOfTheScan) {
  struct Case {
    const char* name;
    bool ignored;
  } cases[] = {
      {".DS_Store", true},     {"Thumbs.DB", true},     {"desktop.ini", true},   {"catalog.lck", true},
      {"catalog.lock", true},  {"x.TMP", true},         {"clip.mov.part", true}, {"a.temp", true},
      {"f.crdownload", true},  {"._IMG.jpg", true},     {".~lock.jpg", true},    {"~$report.jpg", true},
      {".jpg", true},          {".hidden.png", true},   {".", false},            {"IMG_1.jpg", false},
      {"clip.mov.bak", false}, {"thumbs.db.jpg", false}, {"Cache", false},       {"/a/.x/b.jpg", false},
  };
  // Fixed names and suffixes match without regard to case ("Thumbs.DB", "x.TMP"). Any name
  // starting with a dot is ignored except "." itself. A full path whose first character is not a
  // dot passes even with a hidden folder inside it.
  for (const auto& c : cases) EXPECT_EQ(initial_sync::_should_ignore(c.name), c.ignored) << c.name;
}

TEST(Rules, TemporaryNamesAndBaseNames) {
  struct Case {
    const char* name;
    bool temp;
    const char* base;
  } cases[] = {
      {"clip.mov.part", true, "clip.mov"}, {"~$clip.mov", true, "clip.mov"},  {".tmpclip.mov", true, "clip.mov"},
      {"CLIP.MOV.PART", true, "CLIP.MOV.PART"}, {"clip.mov.bak", true, "clip.mov"}, {"x.jpg~", true, "x.jpg"},
      {".tmp", true, ""},                  {"~$report.jpg", true, "report.jpg"}, {"catalog.lck", false, "catalog.lck"},
      {"catalog.lock", false, "catalog.lock"}, {"Thumbs.DB", false, "Thumbs.DB"}, {"IMG_1.jpg", false, "IMG_1.jpg"},
      {".~a.new", true, "a"},              {"a.tmp.part", true, "a.tmp"},
  };
  // One temporary marker is stripped per end: ".~a.new" loses both its leading and trailing
  // marker, while "a.tmp.part" loses only the outer one. An upper-case ".PART" still makes the
  // name temporary but stays in the base. Names that are not temporary come back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(watcher::_is_temp_name(c.name), c.temp) << c.name;
    EXPECT_EQ(watcher::_temp_base_name(c.name), c.base) << c.name;
  }
}

TEST(Rules, ExtensionListNormalisation) {
  struct Case {
    std::vector<std::string> posted;
    std::vector<std::string> want;
  } cases[] = {
      {{"JPG", " .Png ", "jpg", ""}, {".jpg", ".png"}},
      {{"abcdefghijklmnop"}, {}},                        // 17 with its dot
      {{"abcdefghijklmno"}, {".abcdefghijklmno"}},       // 16 with its dot
      {{".DNG", "dng", " nef", ".NEF"}, {".dng", ".nef"}},
      {{}, {}},
  };
  // Normalisation trims spaces, lower-cases and adds a missing dot. It drops empty entries and
  // duplicates, keeping first-seen order. It rejects entries longer than 16 characters counting
  // the dot.
  for (const auto& c : cases) EXPECT_EQ(settings::normalize_exts(c.posted), c.want);
  // Empty pieces from leading, doubled and trailing commas are dropped.
  EXPECT_EQ(settings::split_exts(",.jpg,,.png,"), (std::vector<std::string>{".jpg", ".png"}));
  // Twenty entries, the same count the stored default list at the end of this file holds.
  EXPECT_EQ(settings::default_exts().size(), 20u);
}

TEST(Rules, QueueBuckets) {
  struct Case {
    const char* bucket;
    std::optional<std::vector<std::string>> states;
  } cases[] = {
      {"pending", std::vector<std::string>{"pending"}},
      {"uploading", std::vector<std::string>{"claimed", "ticketing", "ready", "uploading"}},
      {"done", std::vector<std::string>{"done"}},
      {"error", std::vector<std::string>{"error"}},
      {"claimed", std::nullopt},
      {"", std::nullopt},
  };
  // Only the four bucket names map to states, and "uploading" gathers every in-flight state. A raw
  // state name such as "claimed", or an empty string, gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(db::bucket_states(c.bucket), c.states) << c.bucket;
}

TEST(Rules, RetryBackoff) {
  struct Case {
    int64_t attempts;
    int64_t seconds;
  } cases[] = {{0, 10}, {1, 10}, {2, 20}, {3, 40}, {4, 80}, {8, 1280}, {9, 1800}, {40, 1800}};
  // Backoff is 10·2^(attempts−1) seconds, with attempts 0 and 1 both giving 10. For example, 8
  // gives 10·128 = 1280. Attempt 9 would give 2560, so it is capped at 1800, as is every later
  // attempt.
  for (const auto& c : cases) EXPECT_EQ(queue_retry::backoff_seconds(c.attempts), c.seconds) << c.attempts;
}

TEST(Rules, AllowedFollowsTheStoredListAtTheNextCheck) {
  lrtest::TempDir dir;
  db::open_at(dir.str());
  // The stored value is raw text, split and normalised at each check, so "JPG, .Png ,," allows
  // exactly .jpg and .png.
  settings::set_setting("watch_exts", "JPG, .Png ,,");
  EXPECT_TRUE(filetype_filter::allowed("/p/IMG_0001.JPG"));
  EXPECT_TRUE(filetype_filter::allowed("/p/a.png"));
  EXPECT_FALSE(filetype_filter::allowed("/p/a.gif"));
  EXPECT_FALSE(filetype_filter::allowed("/p/README"));
  EXPECT_FALSE(filetype_filter::allowed("/p/.jpg"));
  settings::set_setting("watch_exts", ".gif");
  EXPECT_TRUE(filetype_filter::allowed("/p/a.gif"));
  EXPECT_FALSE(filetype_filter::allowed("/p/a.jpg"));
  // An empty stored list brings back the default list at the next check.
  settings::set_setting("watch_exts", "");
  EXPECT_TRUE(filetype_filter::allowed("/p/a.jpg"));
  // After that check the stored setting holds the default list itself, comma-joined in this order.
  EXPECT_EQ(settings::get_setting("watch_exts", ""), ".jpg,.jpeg,.png,.gif,.tif,.tiff,.bmp,.webp,.heic,.heif,"
                                                     ".cr2,.cr3,.nef,.arw,.orf,.rw2,.raf,.dng,.srw,.pef");
}
