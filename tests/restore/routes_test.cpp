// The restore routes of an in-process backend against an in-process devcloud: sources, tree
// and plan over HTTP, the dry run, the direct restore into original and chosen folders, and
// the job routes with their refusals.
#include <gtest/gtest.h>

#include "account_support.h"
#include "b2_client.h"
#include "backend_fixture.h"
#include "cloud_support.h"
#include "db_dirs.h"
#include "identity.h"
#include "restore_catalog.h"
#include "restore_tickets.h"

using namespace lrtest;
using nlohmann::json;

namespace {

// Encodes bytes as standard base64 with '=' padding, the form the devcloud's objects control takes
// as content_base64. Each byte shifts 8 bits into val and every complete 6-bit group is emitted;
// e.g. "M" (77) leaves bits at 2, emits index 19 'T', drops bits to -4, then the tail step emits
// index 16 'Q' and padding gives "TQ==".
std::string b64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  // bits counts the bits waiting in val beyond one 6-bit group, and -6 means none. Only the lowest
  // bits+6 bits are ever read, so val wrapping past 32 bits on long input does no harm.
  int bits = -6;
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(t[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Left-aligns the 2 or 4 leftover bits into one last 6-bit group by shifting in zero bits.
  if (bits > -6) out.push_back(t[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// Runs the backend in-process against a devcloud that has user 7 registered and that also serves
// as storage. The catalogue starts empty and is filled through put and sent with publish.
class RestoreRoutes : public BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // Both caches live for the whole process, so they are cleared before each test; otherwise a
    // catalogue refresh or a ticket from an earlier test could answer this one.
    lr::restore_catalog::forget_refreshes();
    lr::restore_tickets::forget();
    // Registers the account in the devcloud only; the backend has no identity until sign_in runs.
    cloud_.control("users", {{"email", "ana@example.com"}, {"user_id", 7}});
  }
  void TearDown() override {
    BackendFixture::TearDown();
    // Tickets are cleared again after the backend stops, so none carries over into the next test.
    lr::restore_tickets::forget();
  }
  // Until this runs, /restore/plan answers 401 and /restore/begin answers user_id_missing.
  void sign_in() { lr::identity::merge({{"user_id", 7}, {"email", "ana@example.com"}}); }
  // Stores an object and lists it in the account's catalogue.
  void put(const std::string& rel, const std::string& content) {
    // Keys sit under the account prefix user_7/, in the same form key_for builds from a label and
    // a relative path. Direct restores by source_label therefore find the objects put stores as
    // "sources/<label>/...".
    const std::string key = "user_7/" + rel;
    ASSERT_FALSE(cloud_.control("objects", {{"name", key}, {"content_base64", b64(content)}}).is_null());
    // The entry is kept locally only; tree and plan see it once publish sends the whole catalogue.
    catalogue_.push_back({{"rel_path", rel}, {"size_bytes", content.size()}, {"b2_key", key}});
  }
  void publish() {
    // Ingests all of catalogue_ in one request, so every entry added before the call is listed
    // together.
    json r = cloud_.post("/api/lumarest/public/files/ingest", {{"user_id", 7}, {"items", catalogue_}});
    ASSERT_EQ(r.value("ok", false), true) << r;
  }
  fs::path watched(const std::string& name) {
    // Creates the folder under the test home and registers it as a watched root, which is what
    // /restore/sources lists and what source labels resolve against.
    fs::path p = home_.path() / name;
    fs::create_directories(p);
    lr::db::add_watch_dir(p.string());
    return p;
  }
  // The label comes from the absolute path, e.g. "/Users/ann/Pictures" becomes
  // "users_ann_pictures".
  std::string label_of(const fs::path& p) { return lr::b2::source_label(p.string()); }

  Cloud cloud_;
  // Members are built in declaration order, so cloud_ already exists when admin_ and storage_ read
  // its base address.
  ScopedAdminBase admin_{cloud_.base()};
  // For the fixture's lifetime, storage requests go to the devcloud, so direct restores download
  // the objects stored by put.
  ScopedEnv storage_{{"B2_ENDPOINT", cloud_.base()},
                     {"B2_BUCKET", std::string("lumarest-dev")},
                     {"B2_KEY_ID", std::string("devcloud-key-id")},
                     {"B2_APP_KEY", std::string("devcloud-secret-key")},
                     {"B2_REGION", std::string("us-east-005")}};
  json catalogue_ = json::array();
};

}  // namespace

TEST_F(RestoreRoutes, SourcesTreeAndPlan) {
  fs::path pics = watched("Pictures");
  auto src = call("GET", "/restore/sources");
  ASSERT_EQ(src.status, 200);
  EXPECT_EQ(src.body, (json{{"sources", {{{"label", label_of(pics)}, {"root", pics.string()}}}}}));
  EXPECT_EQ(label_of("/Users/ann/Pictures"), "users_ann_pictures");

  // An account larger than one catalogue page is listed whole.
  for (int i = 0; i < 6000; ++i) {
    char rel[64];
    // i % 60 picks one of 60 folders and i names the file, so each folder 00..59 holds 6000 / 60 =
    // 100 files of 1 byte.
    std::snprintf(rel, sizeof rel, "sources/cam/%02d/%05d.jpg", i % 60, i);
    catalogue_.push_back({{"rel_path", rel}, {"size_bytes", 1}});
  }
  publish();
  auto tree = call("GET", "/restore/tree?user_id=7");
  // 6000 entries exceed one catalogue page, so the full count shows the tree was gathered across
  // pages.
  ASSERT_EQ(tree.status, 200) << tree.raw.substr(0, 300);
  EXPECT_EQ(tree.body["files"].size(), 6000u);
  // With a prefix, the tree answers one item per child folder (60 here), each carrying its file
  // count.
  auto cam = call("GET", "/restore/tree?user_id=7&prefix=user_7/sources/cam/");
  EXPECT_EQ(cam.body["items"].size(), 60u);
  EXPECT_EQ(cam.body["items"][0]["files"], 100);

  EXPECT_EQ(call("GET", "/restore/tree?user_id=0").status, 422);
  EXPECT_EQ(call("GET", "/restore/tree").status, 422);

  // The plan needs the signed-in account.
  auto anon = call("POST", "/restore/plan", json{{"user_id", "7"}, {"items", {"sources/cam/00/"}}}.dump());
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.body, json::parse(R"({"detail": "No user identity on this device. Please register or login."})"));
  sign_in();
  // A body user_id of "x" is not refused here; the items carry the full key prefix user_7/.
  auto plan = call("POST", "/restore/plan", json{{"user_id", "x"}, {"items", {"user_7/sources/cam/00/"}}}.dump());
  ASSERT_EQ(plan.status, 200) << plan.raw;
  EXPECT_EQ(plan.body["counts"]["files"], 100);
  // 100 files of 1 byte each give 100 selected bytes.
  EXPECT_EQ(plan.body["bytes"]["selected"], 100);
  // Items must be strings; a number is refused with 422.
  EXPECT_EQ(call("POST", "/restore/plan", R"({"user_id": "7", "items": [3]})").status, 422);

  // The admin server failing: 500, and asked again on the next request.
  lr::restore_catalog::forget_refreshes();
  cloud_.control("faults", {{"path", "/api/lumarest/public/files/list"}, {"status", 503}, {"body", "down"}});
  auto failed = call("GET", "/restore/tree?user_id=7");
  EXPECT_EQ(failed.status, 500);
  // The detail joins the failed answer's status and body.
  EXPECT_EQ(failed.body["detail"], "cloud list failed: 503 down");
  EXPECT_EQ(call("GET", "/restore/tree?user_id=7").status, 200);
}

TEST_F(RestoreRoutes, DryRun) {
  fs::path pics = watched("Pictures");
  const std::string label = label_of(pics);
  struct Case {
    const char* name;
    std::string query;
    int want_status;
    json want;
  };
  // "2024//" collapses to "2024/". In custom mode the source need not be a watched root and
  // becomes a folder under the normalised dest_dir: %5C%5Cout%5Cx decodes to \\out\x, normalises
  // to /out/x and gains /cam. flatten_sources drops that folder and the trailing slash. A climbing
  // source gets the same refusal as an unsafe join.
  const Case cases[] = {
      {"no source", "prefix=a", 400, {{"detail", "source is required for dryrun"}}},
      {"original", "source=" + label + "&prefix=2024//", 200,
       {{"mode", "original"}, {"base_dir", pics.string()}, {"prefix", "2024/"}}},
      {"unknown root", "source=nope", 400, {{"detail", "source 'nope' is not one of the current watched roots"}}},
      {"custom without folder", "source=" + label + "&to_original=false", 400,
       {{"detail", "dest_dir is required when to_original=false"}}},
      {"custom", "source=cam&to_original=false&dest_dir=%5C%5Cout%5Cx", 200,
       {{"mode", "custom_dest"}, {"base_dir", "/out/x/cam"}, {"prefix", ""}}},
      {"custom flattened", "source=cam&to_original=false&flatten_sources=true&dest_dir=/out/x/", 200,
       {{"mode", "custom_dest"}, {"base_dir", "/out/x"}, {"prefix", ""}}},
      {"source climbing out", "source=../../etc&to_original=false&dest_dir=/out/x", 400,
       {{"detail", "Unsafe restore path detected"}}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/restore/dryrun?" + c.query);
    EXPECT_EQ(r.status, c.want_status) << c.name;
    // The whole body is compared, so any extra field in an answer fails the case.
    EXPECT_EQ(r.body, c.want) << c.name;
  }
}

TEST_F(RestoreRoutes, DirectRestoreIntoOriginalAndChosenFolders) {
  sign_in();
  fs::path pics = watched("Pictures");
  const std::string label = label_of(pics);
  put("sources/" + label + "/2024/a.jpg", "cloud a");
  put("sources/" + label + "/etc/x", "cloud x");

  // Original folder: an existing file is overwritten.
  write_file(pics / "2024" / "a.jpg", "local a");
  // The item names only a source label and a relative path; the key user_7/sources/<label>/<rel>
  // is built from them, as the restored entry below shows.
  json body = {{"items", {{{"source_label", label}, {"rel_path", "2024/a.jpg"}}}}};
  auto r = call("POST", "/restore", body.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true) << r.raw;
  EXPECT_EQ(read_file(pics / "2024" / "a.jpg"), "cloud a");
  EXPECT_EQ(r.body["restored"], (json::array({{{"key", "user_7/sources/" + label + "/2024/a.jpg"},
                                                {"dest", (pics / "2024" / "a.jpg").string()}}})));
  // The marker is gone; the restored file will not be uploaded again for a day.
  EXPECT_FALSE(fs::exists(pics / ".lumarest-restore.lock"));
  {
    auto c = lr::db::open_separate();
    // The last column is the seconds of suppression still left, expected near one day (86400) with
    // 5 s allowed for the time the test takes.
    auto st = c->prepare_uncached("SELECT user_id, source_label, rel_path, abs_path, until_ts - strftime('%s','now') FROM restored_suppress");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.col_text(0), "7");
    EXPECT_EQ(st.col_text(1), label);
    EXPECT_EQ(st.col_text(2), "2024/a.jpg");
    EXPECT_EQ(st.col_text(3), (pics / "2024" / "a.jpg").string());
    EXPECT_NEAR(st.col_double(4), 86400, 5);
  }

  // A chosen folder keeps both copies: a.jpg and a_1.jpg exist, so a_2.jpg is written.
  fs::path out = home_.path() / "out";
  // A chosen folder keeps the label folder when not flattened. Because a.jpg and a_1.jpg both
  // exist, numbered_name's 1 is taken and 2 is used.
  write_file(out / label / "2024" / "a.jpg", "one");
  write_file(out / label / "2024" / "a_1.jpg", "two");
  body = {{"items", {{{"source_label", label}, {"rel_path", "2024/a.jpg"}}}}, {"to_original", false},
          {"dest_dir", out.string()}};
  r = call("POST", "/restore", body.dump());
  EXPECT_EQ(r.body["restored"][0]["dest"], (out / label / "2024" / "a_2.jpg").string()) << r.raw;
  EXPECT_EQ(read_file(out / label / "2024" / "a_2.jpg"), "cloud a");
  // The copy that was already there stays untouched.
  EXPECT_EQ(read_file(out / label / "2024" / "a.jpg"), "one");

  // ../../etc/x is sanitised and lands inside the chosen folder.
  body = {{"items", {{{"key", "user_7/sources/" + label + "/etc/x"}, {"rel_path", "../../etc/x"}}}},
          {"to_original", false}, {"dest_dir", out.string()}, {"overwrite", true}};
  // The item gives a key but no source_label, so the rel_path, sanitised to etc/x, lands directly
  // under dest_dir with no label folder.
  r = call("POST", "/restore", body.dump());
  EXPECT_EQ(r.body["restored"][0]["dest"], (out / "etc" / "x").string()) << r.raw;
  EXPECT_EQ(read_file(out / "etc" / "x"), "cloud x");

  // A link inside the chosen folder that points outside is refused; nothing lands outside.
  fs::path outside = home_.path() / "outside";
  fs::create_directories(outside);
  // etc2 sits inside the chosen folder but points outside it, so writing through it would leave
  // the folder.
  fs::create_directory_symlink(outside, out / "etc2");
  body = {{"items", {{{"key", "user_7/sources/" + label + "/etc/x"}, {"rel_path", "etc2/x"}}}},
          {"to_original", false}, {"dest_dir", out.string()}, {"flatten_sources", true}};
  r = call("POST", "/restore", body.dump());
  // The refusal is per item: the answer carries ok false and echoes the item, with source_label
  // null because none was given.
  EXPECT_EQ(r.body, (json{{"ok", false},
                          {"restored", json::array()},
                          {"errors", {{{"item", {{"key", "user_7/sources/" + label + "/etc/x"},
                                                 {"source_label", nullptr}, {"rel_path", "etc2/x"}}},
                                       {"error", "Unsafe restore path detected"}}}}}));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RestoreRoutes, DirectRestoreItemFailures) {
  sign_in();
  fs::path pics = watched("Pictures");
  const std::string label = label_of(pics);
  put("sources/" + label + "/ok.jpg", "fine");
  // Each of the first three items fails a different check: no key or label, an unknown label, and
  // an absent object. Only the last one succeeds.
  json body = {{"items",
                {{{"rel_path", "x.jpg"}},
                 {{"source_label", "nope"}, {"rel_path", "x.jpg"}},
                 {{"source_label", label}, {"rel_path", "missing.jpg"}},
                 {{"source_label", label}, {"rel_path", "ok.jpg"}}}}};
  auto r = call("POST", "/restore", body.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], false);
  ASSERT_EQ(r.body["errors"].size(), 3u) << r.raw;
  EXPECT_EQ(r.body["errors"][0]["error"], "Missing key or (source_label + rel_path)");
  EXPECT_EQ(r.body["errors"][0]["item"], (json{{"key", nullptr}, {"source_label", nullptr}, {"rel_path", "x.jpg"}}));
  EXPECT_EQ(r.body["errors"][1]["error"], "Unknown source_label 'nope'");
  // Only "not found" is checked in the storage failure text.
  EXPECT_NE(r.body["errors"][2]["error"].get<std::string>().find("not found"), std::string::npos) << r.raw;
  // One item's failure never stops the others, and a failed download leaves nothing.
  EXPECT_EQ(r.body["restored"].size(), 1u);
  EXPECT_EQ(read_file(pics / "ok.jpg"), "fine");
  EXPECT_FALSE(fs::exists(pics / "missing.jpg"));
  // A failed download leaves no .part file beside the destination either.
  EXPECT_FALSE(fs::exists(pics / "missing.jpg.part"));

  // An empty list is refused as a whole, not per item.
  EXPECT_EQ(call("POST", "/restore", R"({"items": []})").body, json::parse(R"({"detail": "No items provided"})"));

  // The usage event reports what was written.
  json usage = cloud_.journal("ingest-events", "kind=usage");
  ASSERT_FALSE(usage.empty()) << usage;
  json ev = usage.back().value("body", json::object());
  // The journal may hold the event body as JSON text, so it is parsed before fields are read.
  if (ev.is_string()) ev = json::parse(ev.get<std::string>());
  EXPECT_EQ(ev["event"], "restore");
  // 4 bytes is the length of "fine", the only item written.
  EXPECT_EQ(ev["bytes_restored"], 4);
  EXPECT_EQ(ev["items_restored"], 1);
  EXPECT_EQ(ev["user_id"], "7");
}

// Job routes only record progress reported by the caller; nothing is downloaded here.
TEST_F(RestoreRoutes, JobRoutesAndRefusals) {
  auto begin = [&](const json& b) { return call("POST", "/restore/begin", b.dump()); };
  // The second item has no size, so it is listed as pending with size 0 below.
  const json job = {{"restore_base", "/restore/to"}, {"items", {{{"id", "user_7/a"}, {"size", 3}}, {{"id", "user_7/b"}}}}};
  EXPECT_EQ(begin(job).body, json::parse(R"({"ok": false, "error": "user_id_missing"})"));
  sign_in();
  // An empty restore_base is refused even for a signed-in account.
  EXPECT_EQ(begin({{"restore_base", ""}, {"items", {{{"id", "x"}}}}}).body,
            json::parse(R"({"ok": false, "error": "invalid_payload"})"));
  auto started = begin(job);
  ASSERT_EQ(started.body["ok"], true) << started.raw;
  const std::string id = started.body["job_id"];

  struct Case {
    const char* name;
    std::string path, body;
    int want;
  };
  // Items outside the job such as user_7/zz are still accepted. The error limit counts characters:
  // 4001 ASCII characters are refused, while 4000 "é" (8000 UTF-8 bytes) pass.
  const Case cases[] = {
      {"done", "/restore/item/done", json{{"job_id", id}, {"item_id", "user_7/a"}, {"bytes", 3}}.dump(), 200},
      {"done without bytes", "/restore/item/done", json{{"job_id", id}, {"item_id", "user_7/zz"}}.dump(), 200},
      {"negative bytes", "/restore/item/done", json{{"job_id", id}, {"item_id", "x"}, {"bytes", -1}}.dump(), 422},
      {"empty job id", "/restore/item/done", json{{"job_id", ""}, {"item_id", "x"}}.dump(), 422},
      {"empty item id", "/restore/item/failed", json{{"job_id", id}, {"item_id", ""}}.dump(), 422},
      {"error too long", "/restore/item/failed",
       json{{"job_id", id}, {"item_id", "x"}, {"error", std::string(4001, 'e')}}.dump(), 422},
      {"error of 4000 multi-byte characters", "/restore/item/failed",
       json{{"job_id", id}, {"item_id", "user_7/q"}, {"error", [] {
              std::string s;
              for (int i = 0; i < 4000; ++i) s += "é";
              return s;
            }()}}.dump(),
       200},
  };
  for (const auto& c : cases) EXPECT_EQ(call("POST", c.path, c.body).status, c.want) << c.name;

  auto running = call("GET", "/restore/running");
  EXPECT_EQ(running.body["job"]["id"], id);
  // Two done reports were accepted, one of them for user_7/zz outside the plan.
  EXPECT_EQ(running.body["job"]["items_restored"], 2);
  // Only user_7/b was never reported done or failed.
  EXPECT_EQ(call("GET", "/restore/items/pending?job_id=" + id).body,
            json::parse(R"({"ok": true, "items": [{"item_id": "user_7/b", "path": "user_7/b", "size": 0}]})"));
  EXPECT_EQ(call("GET", "/restore/items/pending?job_id=").status, 422);

  EXPECT_EQ(call("POST", "/restore/finish", "{}").body, json::parse(R"({"ok": false, "error": "job_id_missing"})"));
  // bytes_restored must be an integer, so 1.5 is refused.
  EXPECT_EQ(call("POST", "/restore/finish", json{{"job_id", id}, {"bytes_restored", 1.5}}.dump()).status, 422);
  // An unknown field such as extra is ignored.
  EXPECT_EQ(call("POST", "/restore/finish", json{{"job_id", id}, {"status", "partial"}, {"extra", 1}}.dump()).body,
            json::parse(R"({"ok": true})"));
  EXPECT_EQ(call("GET", "/restore/running").body, json::parse(R"({"ok": true, "job": null})"));

  // The summary reaches the admin server.
  json events = cloud_.journal("ingest-events", "kind=restore");
  ASSERT_FALSE(events.empty());
  json ev = events.back().value("body", json::object());
  if (ev.is_string()) ev = json::parse(ev.get<std::string>());
  EXPECT_EQ(ev["restore_id"], id);
  EXPECT_EQ(ev["user_id"], "7");
  EXPECT_EQ(ev["status"], "partial");
  EXPECT_EQ(ev["items_planned"], 2);
  // Here the summary counts 1 restored, although /restore/running reported 2.
  EXPECT_EQ(ev["items_restored"], 1);
  EXPECT_EQ(ev["items_failed"], 1);
  // The 3 bytes come from the first done report, since finish gave no bytes_restored.
  EXPECT_EQ(ev["bytes_restored"], 3);
}
