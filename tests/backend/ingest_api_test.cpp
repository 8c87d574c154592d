// Watched folders, settings, the queue routes and the walks, through the HTTP API of an
// in-process backend.
#include <gtest/gtest.h>

#include <set>

#include "backend_fixture.h"
#include "db_queue.h"
#include "http_client.h"
#include "db_settings.h"
#include "workers/uploader.h"

using namespace lrtest;
using namespace lr;

namespace {

// Fixture on top of BackendFixture, whose call(), home_, write_file and queued_paths it uses; it
// adds helpers that build a sample tree, turn relative names into a sorted list of expected
// absolute paths, and add a watched folder and then wait for its initial scan.
class IngestApi : public BackendFixture {
 protected:
  // 5 pictures, 2 ignored names, a hidden folder, a text file.
  fs::path make_photo_folder() {
    // Ten files, of which the initial scan is expected to queue five; the rescan test below
    // expects seven from the same tree, so the two walks apply different rules to it.
    fs::path root = home_.path() / "Photos";
    write_file(root / "a.jpg", "a");
    // The upper-case ".JPG" is expected in the queue, so extension matching ignores case.
    write_file(root / "b.JPG", "b");
    write_file(root / "2024" / "c.nef", "c");
    write_file(root / "2024" / "d.png", "d");
    write_file(root / "2024" / "deep" / "e.heic", "e");
    write_file(root / "Thumbs.db", "t");
    write_file(root / "~$f.jpg", "f");
    write_file(root / ".cache" / "g.jpg", "g");
    write_file(root / ".cache" / "h.txt", "h");
    write_file(root / "notes.txt", "n");
    return root;
  }
  // The expected list is sorted because it is compared element by element with queued_paths(),
  // whatever order the names were written in.
  std::vector<std::string> under(const fs::path& root, std::initializer_list<const char*> rels) {
    std::vector<std::string> out;
    for (const char* r : rels) out.push_back((root / r).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The ASSERTs here leave only this helper on failure; the calling test goes on and then fails on
  // its own checks.
  void add_folder(const fs::path& root, bool recursive = true) {
    auto r = call("POST", "/dirs", json{{"path", root.string()}, {"recursive", recursive}}.dump());
    ASSERT_EQ(r.status, 200) << r.raw;
    // The POST returns before the background scan is done, so the queue is only read once
    // wait_idle reports idle; it gives false if 30 seconds pass first.
    ASSERT_TRUE(lr::initial_sync::wait_idle(std::chrono::seconds(30)));
  }
};

}  // namespace

TEST_F(IngestApi, AddingAFolderQueuesExactlyItsPictures) {
  fs::path root = make_photo_folder();
  // No "recursive" key is sent, yet e.heic two levels down is queued, so the route treats a
  // missing flag as recursive.
  auto r = call("POST", "/dirs", json{{"path", root.string()}}.dump());
  EXPECT_EQ(r.status, 200);
  // The body is exactly {"ok": true}; an "initial_sync" key only appears when the scan is skipped,
  // as in the quota test.
  EXPECT_EQ(r.body, json::parse(R"({"ok": true})"));
  ASSERT_TRUE(initial_sync::wait_idle(std::chrono::seconds(30)));
  // Five of the ten files: Thumbs.db and ~$f.jpg match ignored names, the hidden .cache folder is
  // not entered, and notes.txt has no listed extension.
  EXPECT_EQ(queued_paths("pending"), under(root, {"a.jpg", "b.JPG", "2024/c.nef", "2024/d.png", "2024/deep/e.heic"}));

  // Adding it again queues nothing and keeps one row per table; the second flag wins.
  add_folder(root, false);
  EXPECT_EQ(queued_paths().size(), 5u);
  // The second add sent recursive=false, and the listing now shows false for the single stored
  // folder.
  EXPECT_EQ(call("GET", "/dirs").body, json::array({{{"path", root.string()}, {"recursive", false}}}));
  EXPECT_EQ(call("GET", "/dirs/active").body, json::array({root.string()}));
  {
    // The lock guards direct SQL; the block scope releases it before the next HTTP call.
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("SELECT COUNT(*) FROM watch_dirs");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.col_int(0), 1);
  }

  // Adding ".txt" queues the text files, the one in the hidden folder included.
  auto ft = call("POST", "/settings/filetypes", json{".jpg", ".jpeg", ".png", ".nef", ".heic", "TXT"}.dump());
  EXPECT_EQ(ft.status, 200);
  EXPECT_EQ(ft.body["exts"], json({".jpg", ".jpeg", ".png", ".nef", ".heic", ".txt"}));
  // Seven rows: the five pictures plus notes.txt and .cache/h.txt. The new-extension walk enters
  // the hidden folder, yet .cache/g.jpg and ~$f.jpg stay out, so that walk only queues files with
  // the newly added extension.
  EXPECT_EQ(queued_paths(), under(root, {"a.jpg", "b.JPG", "2024/c.nef", "2024/d.png", "2024/deep/e.heic",
                                         "notes.txt", ".cache/h.txt"}));
}

TEST_F(IngestApi, FolderErrorsAndRemoval) {
  write_file(home_.path() / "file.jpg", "x");
  std::string file = (home_.path() / "file.jpg").string();
  // A path that exists but is a file is answered 400 with the same "Directory not found" detail as
  // a missing one.
  auto r = call("POST", "/dirs", json{{"path", file}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"detail", "Directory not found: " + file}}));
  // A missing or non-string path fails body validation with 422, not 400.
  EXPECT_EQ(call("POST", "/dirs", R"({"recursive": true})").status, 422);
  EXPECT_EQ(call("POST", "/dirs", R"({"path": 3})").status, 422);
  EXPECT_EQ(call("GET", "/dirs").body, json::array());

  // Deleting a path that was never stored still answers ok.
  EXPECT_EQ(call("DELETE", "/dirs?path=/not/stored").body, json({{"ok", true}}));
  EXPECT_EQ(call("DELETE", "/dirs").status, 422);

  // "P" and "p" differ only in case, and are expected to be two separate folders.
  fs::path root = home_.path() / "P";
  fs::path upper = home_.path() / "p";
  write_file(root / "x.jpg", "1");
  fs::create_directories(upper);
  // This folder is empty, so of the two adds only root's x.jpg reaches the queue.
  add_folder(upper);
  add_folder(root);
  // Upper-case "P" sorts before "p" in plain byte order.
  EXPECT_EQ(call("GET", "/dirs/active").body, json::array({root.string(), upper.string()})) << "plain text order";
  // The path goes in a query string, so it is URL-encoded.
  EXPECT_EQ(call("DELETE", "/dirs?path=" + lr::http::url_encode_query(root.string())).body, json({{"ok", true}}));
  EXPECT_EQ(call("GET", "/dirs/active").body, json::array({upper.string()}));
  EXPECT_EQ(queued_paths().size(), 1u) << "removing a folder leaves its queue rows";
}

TEST_F(IngestApi, QuotaStopsTheInitialScanButNotTheFolder) {
  fs::path root = make_photo_folder();
  // With the quota lock set, the folder is still stored but its initial scan is skipped and
  // reported as "skipped_quota".
  uploader::set_admin_quota_lock("quota_exceeded");
  auto r = call("POST", "/dirs", json{{"path", root.string()}}.dump());
  EXPECT_EQ(r.body, json::parse(R"({"ok": true, "initial_sync": "skipped_quota"})"));
  EXPECT_TRUE(initial_sync::wait_idle(std::chrono::seconds(5)));
  EXPECT_TRUE(queued_paths().empty());
  EXPECT_EQ(call("GET", "/dirs/active").body, json::array({root.string()}));
  // Rescans are not affected by quota.
  EXPECT_EQ(call("POST", "/dirs/rescan", json{{"path", root.string()}}.dump()).body, json({{"ok", true}}));
  // Seven is the five pictures plus ~$f.jpg and .cache/g.jpg; Thumbs.db and the .txt files are
  // still kept out by extension.
  EXPECT_EQ(queued_paths().size(), 7u) << "the rescan enters hidden folders and applies no ignore rule";
}

TEST_F(IngestApi, RescanRoute) {
  // A missing or empty path gives ok=false with a normal body, a folder that does not exist gives
  // ok=true, and a non-string path gives 422.
  EXPECT_EQ(call("POST", "/dirs/rescan", "{}").body, json({{"ok", false}}));
  EXPECT_EQ(call("POST", "/dirs/rescan", R"({"path": ""})").body, json({{"ok", false}}));
  EXPECT_EQ(call("POST", "/dirs/rescan", R"({"path": "/no/such/folder"})").body, json({{"ok", true}}));
  EXPECT_EQ(call("POST", "/dirs/rescan", R"({"path": 1})").status, 422);
  // The rescanned folder is not a watched one, and the walk still goes into "sub"; y.doc is kept
  // out by its extension.
  fs::path outside = home_.path() / "Elsewhere";
  write_file(outside / "sub" / "x.dng", "x");
  write_file(outside / "sub" / "y.doc", "y");
  EXPECT_EQ(call("POST", "/dirs/rescan", json{{"path", outside.string()}}.dump()).body, json({{"ok", true}}));
  EXPECT_EQ(queued_paths(), under(outside, {"sub/x.dng"}));
}

TEST_F(IngestApi, NonRecursiveScanAndTheNewExtensionWalk) {
  fs::path root = home_.path() / "Flat";
  write_file(root / "top.jpg", "1");
  write_file(root / "sub" / "below.jpg", "2");
  write_file(root / "sub" / "raw.dng", "3");
  write_file(root / "raw.dng", "4");
  // With only ".jpg" listed, neither raw.dng is queued when the folder is added.
  call("POST", "/settings/filetypes", R"([".jpg"])");
  add_folder(root, false);
  EXPECT_EQ(queued_paths(), under(root, {"top.jpg"}));
  // Adding ".dng" walks the whole tree whatever the folder's flag.
  auto r = call("POST", "/settings/filetypes", R"([".jpg", ".dng"])");
  EXPECT_EQ(r.body, json::parse(R"({"ok": true, "exts": [".jpg", ".dng"]})"));
  // The walk enters "sub" although the folder was added without sub-folders, and it queues only
  // ".dng" files: sub/below.jpg stays out though ".jpg" is listed.
  EXPECT_EQ(queued_paths(), under(root, {"top.jpg", "raw.dng", "sub/raw.dng"}));
}

TEST_F(IngestApi, SettingsRoutes) {
  auto ft = call("GET", "/settings/filetypes");
  // The default list has 20 entries with ".jpg" first, and two reads give the same answer.
  EXPECT_EQ(ft.body["exts"].size(), 20u);
  EXPECT_EQ(ft.body["exts"][0], ".jpg");
  EXPECT_EQ(call("GET", "/settings/filetypes").body, ft.body);
  // Input is trimmed, lower-cased and given a leading dot; empty entries and repeats are dropped
  // in first-seen order: "JPG" and " .Png " become .jpg and .png, "jpg" repeats and "" is empty.
  EXPECT_EQ(call("POST", "/settings/filetypes", R"(["JPG", " .Png ", "jpg", ""])").body,
            json::parse(R"({"ok": true, "exts": [".jpg", ".png"]})"));
  EXPECT_EQ(call("POST", "/settings/filetypes", "[]").body, json::parse(R"({"ok": true, "exts": []})"));
  // An empty list is stored as an empty string rather than a missing key, yet GET then falls back
  // to the 20 defaults.
  EXPECT_EQ(settings::get_setting("watch_exts", "x"), "");
  EXPECT_EQ(call("GET", "/settings/filetypes").body["exts"].size(), 20u);
  EXPECT_EQ(call("POST", "/settings/filetypes", R"([".jpg", 4])").status, 422);
  EXPECT_EQ(call("POST", "/settings/filetypes", R"({"exts": []})").status, 422);
  // An empty body is taken as an empty list.
  EXPECT_EQ(call("POST", "/settings/filetypes", "").body["exts"], json::array());

  // verify_size follows truthiness: the non-empty string "false", [0] and 2.5 are true; 0, "", [],
  // {}, null and a missing key are false. The stored value is "1" or "0".
  struct Flag {
    const char* body;
    bool want;
  } flags[] = {{R"({"verify_size": true})", true},  {R"({"verify_size": "false"})", true},
               {R"({"verify_size": 0})", false},    {R"({"verify_size": []})", false},
               {R"({"verify_size": {}})", false},   {R"({"verify_size": ""})", false},
               {R"({"verify_size": [0]})", true},   {R"({})", false},
               {R"({"verify_size": null})", false}, {R"({"verify_size": 2.5})", true}};
  for (const auto& f : flags) {
    auto r = call("POST", "/settings/verify_size", f.body);
    EXPECT_EQ(r.body, json({{"ok", true}, {"verify_size", f.want}})) << f.body;
    EXPECT_EQ(call("GET", "/settings/verify_size").body, json({{"verify_size", f.want}})) << f.body;
    EXPECT_EQ(settings::get_setting("verify_size"), f.want ? "1" : "0");
  }
  EXPECT_EQ(call("POST", "/settings/verify_size", "[true]").status, 422);

  // The policy defaults to "unique", is trimmed and lower-cased on write, and a body without it
  // resets it to "unique".
  EXPECT_EQ(call("GET", "/settings/restore_conflict").body, json({{"policy", "unique"}}));
  EXPECT_EQ(call("POST", "/settings/restore_conflict", R"({"policy": "  Overwrite "})").body,
            json::parse(R"({"ok": true, "policy": "overwrite"})"));
  EXPECT_EQ(call("GET", "/settings/restore_conflict").body, json({{"policy", "overwrite"}}));
  EXPECT_EQ(call("POST", "/settings/restore_conflict", "{}").body, json::parse(R"({"ok": true, "policy": "unique"})"));
  EXPECT_EQ(call("POST", "/settings/restore_conflict", R"({"policy": 1})").status, 422);
}

// One queue row per status, inserted and then forced into that status by direct SQL.
TEST_F(IngestApi, QueueRoutes) {
  std::map<std::string, int64_t> ids;
  for (const char* s : {"pending", "claimed", "ticketing", "ready", "uploading", "done", "error"}) {
    auto id = db::queue_add(std::string("/q/") + s);
    ids[s] = *id;
    std::lock_guard lk(db::db_lock());
    db::shared().prepare_uncached("UPDATE queue SET status = ? WHERE id = ?").bind_all(s, *id).run();
  }
  auto up = call("GET", "/queue?status=uploading");
  ASSERT_EQ(up.status, 200);
  // The "uploading" filter matches four statuses (claimed, ticketing, ready, uploading), listed
  // oldest first by id.
  EXPECT_EQ(up.body["total"], 4);
  std::vector<int64_t> got;
  for (const auto& row : up.body["rows"]) got.push_back(row["id"].get<int64_t>());
  EXPECT_EQ(got, (std::vector<int64_t>{ids["claimed"], ids["ticketing"], ids["ready"], ids["uploading"]}));
  for (const char* col : {"id", "path", "status", "error", "checksum", "sha1", "size", "added_at", "uploading_at", "done_at"}) {
    EXPECT_TRUE(up.body["rows"][0].contains(col)) << col;
  }
  // Newest first is uploading, ready, ticketing, claimed; offset 1 skips uploading, so ready comes
  // first, two rows are returned and the total still counts all four.
  auto newest = call("GET", "/queue?status=uploading&order=newest&limit=2&offset=1");
  EXPECT_EQ(newest.body["rows"][0]["id"], ids["ready"]);
  EXPECT_EQ(newest.body["rows"].size(), 2u);
  EXPECT_EQ(newest.body["total"], 4);
  // With no filter or order, the first row is the earliest insert.
  EXPECT_EQ(call("GET", "/queue").body["rows"][0]["path"], "/q/pending");

  // limit must be a number from 1 to 2000 and offset must not be negative; an unknown order is
  // accepted with 200.
  struct Bad {
    const char* query;
    int status;
  } bad[] = {{"limit=0", 422}, {"limit=2001", 422}, {"offset=-1", 422}, {"limit=x", 422}, {"status=claimed", 500},
             {"limit=2000", 200}, {"order=sideways", 200}};
  for (const auto& b : bad) EXPECT_EQ(call("GET", std::string("/queue?") + b.query).status, b.status) << b.query;

  EXPECT_EQ(call("GET", "/queue/stats").body,
            json::parse(R"({"pending":1,"uploading":1,"done":1,"error":1,"claimed":1,"ticketing":1,"ready":1})"));
  // The one error row is requeued, so a second call finds none.
  EXPECT_EQ(call("POST", "/queue/requeue_errors").body, json::parse(R"({"ok": true, "requeued": 1})"));
  EXPECT_EQ(call("POST", "/queue/requeue_errors").body, json::parse(R"({"ok": true, "requeued": 0})"));
}

TEST_F(IngestApi, FilesRoute) {
  // Three uploads for user 7, two of whose labels differ only in case.
  for (auto [label, rel] : {std::pair{"Photos", "sources/Photos/a.jpg"}, {"photos", "sources/photos/b.jpg"},
                            {"Other", "sources/Other/c.jpg"}}) {
    db::mark_uploaded({.user_id = "7", .source_label = label, .rel_path = rel, .checksum = std::string(64, 'a'),
                       .sha1 = std::string(40, 'b'), .size = 3, .mtime = 1.5, .abs_path = "/x", .b2_key = "user_7/" + std::string(rel)});
  }
  // The source filter ignores case: "PHOTOS" matches both Photos and photos.
  auto r = call("GET", "/files?source=PHOTOS");
  EXPECT_EQ(r.body["count"], 2);
  auto all = call("GET", "/files?limit=2");
  // "count" is the number of items returned (here capped by limit=2), while the unlimited call
  // below gives 3.
  EXPECT_EQ(all.body["count"], 2);
  const auto& item = all.body["items"][0];
  for (const char* k : {"user_id", "source_label", "rel_path", "checksum", "b2_key", "size", "mtime", "abs_path", "uploaded_at"}) {
    EXPECT_TRUE(item.contains(k)) << k;
  }
  // Here limit must be from 1 to 5000.
  EXPECT_EQ(call("GET", "/files?limit=5001").status, 422);
  EXPECT_EQ(call("GET", "/files?limit=0").status, 422);
  EXPECT_EQ(call("GET", "/files?order=UPLOADED_AT_ASC").body["items"][0]["rel_path"], "sources/Photos/a.jpg");
  // Re-marking keeps the row and its first upload time.
  db::mark_uploaded({.user_id = "7", .source_label = "Photos", .rel_path = "sources/Photos/a.jpg", .checksum = std::string(64, 'c'),
                     .size = 9, .b2_key = "k2"});
  // The lookup by user and rel_path returns the new checksum and size, and an unknown rel_path
  // returns JSON null.
  auto row = db::get_uploaded_by_relpath("7", "sources/Photos/a.jpg");
  EXPECT_EQ(row["checksum"], std::string(64, 'c'));
  EXPECT_EQ(row["size"], 9);
  EXPECT_EQ(call("GET", "/files").body["count"], 3);
  EXPECT_TRUE(db::get_uploaded_by_relpath("7", "nope").is_null());
}

// Runs a scan directly against a fresh database in a temp directory, without the HTTP fixture;
// scan returns how many files it enqueued.
TEST(InitialScan, CountsPausesAndLogs) {
  TempDir dir;
  db::open_at((dir.path() / "data").string());
  db::init();
  fs::path root = dir.path() / "Many";
  for (int i = 0; i < 450; ++i) write_file(root / ("f" + std::to_string(i) + ".jpg"), std::to_string(i));
  std::vector<double> pauses;
  // The hook records each pause the scan takes.
  initial_sync::set_pause_hook([&](double s) { pauses.push_back(s); });
  testing::internal::CaptureStdout();
  EXPECT_EQ(initial_sync::scan(root.string(), true), 450);
  // The second scan sees the same 450 files but enqueues none, and no further pauses are recorded,
  // so pauses follow enqueued files rather than files visited.
  EXPECT_EQ(initial_sync::scan(root.string(), true), 0);
  // A missing path and a file path each return 0 and log a skip line instead of failing.
  EXPECT_EQ(initial_sync::scan((dir.path() / "missing").string(), true), 0);
  EXPECT_EQ(initial_sync::scan((root / "f1.jpg").string(), true), 0);
  std::string out = testing::internal::GetCapturedStdout();
  initial_sync::set_pause_hook({});
  EXPECT_EQ(pauses, (std::vector<double>{0.05, 0.05}));
  // The log writes the flag as "True".
  EXPECT_NE(out.find("[initial-sync] enqueued 450 file(s) from " + root.string() + " (recursive=True)"), std::string::npos);
  EXPECT_NE(out.find("[initial-sync] enqueued 0 file(s) from " + root.string() + " (recursive=True)"), std::string::npos);
  EXPECT_NE(out.find("[initial-sync] skip (not found): " + (dir.path() / "missing").string()), std::string::npos);
  EXPECT_NE(out.find("[initial-sync] skip (not a dir): " + (root / "f1.jpg").string()), std::string::npos);
}

TEST(InitialScan, LinksAndUnreadableFolders) {
  TempDir dir;
  db::open_at((dir.path() / "data").string());
  db::init();
  fs::path root = dir.path() / "Root";
  write_file(dir.path() / "outside" / "o.jpg", "o");
  write_file(root / "real.jpg", "r");
  fs::create_directories(root);
  fs::create_symlink(dir.path() / "outside" / "o.jpg", root / "link.jpg");
  fs::create_symlink(dir.path() / "nowhere.jpg", root / "dangling.jpg");
  fs::create_directory_symlink(dir.path() / "outside", root / "linkdir");
  // Two is real.jpg plus link.jpg; dangling.jpg has no target and linkdir is not entered, so o.jpg
  // is counted only once, through its link.
  EXPECT_EQ(initial_sync::scan(root.string(), true), 2) << "a link to a file counts; a dangling one and a linked folder do not";
}
