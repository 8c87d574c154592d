// The catalogue refresh (paging, the one-minute memory, failures), the folder tree and the
// restore plan, over a real database and a scripted admin server.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "account_support.h"
#include "db.h"
#include "fake_client.h"
#include "restore_catalog.h"
#include "test_support.h"

using namespace lrtest;
namespace cat = lr::restore_catalog;
using nlohmann::json;

namespace {

class Catalog : public ::testing::Test {
 protected:
  void SetUp() override {
    lr::db::open_at((dir_ / "data").string());
    cat::forget_refreshes();
    cat::set_client(&fake_);
    cat::set_clock([this] { return now_; });
    // Each test starts with an empty server, so a refresh the test has not set up sees no rows
    // instead of calling an empty std::function.
    serve_rows(json::array());
  }
  // Unhooks the client and clock, so the catalogue keeps no pointer to this fixture's fake client
  // or clock after it is destroyed.
  void TearDown() override {
    cat::set_client(nullptr);
    cat::set_clock(nullptr);
  }

  // The admin server holds these rows and pages them by limit and offset.
  void serve_rows(json rows, bool honour_offset = true) {
    rows_ = std::move(rows);
    // The answer pages the held rows by the URL's limit and offset; a URL without a limit gets up
    // to 100000 rows. For example, limit=5000&offset=5000 over 12001 rows returns rows 5000 to
    // 9999. With honour_offset false every page starts at row 0, so a second request returns the
    // first page again.
    fake_.answer = [this, honour_offset](const lr::http::Request& req) {
      std::smatch m;
      size_t offset = 0, limit = 100000;
      if (std::regex_search(req.url, m, std::regex("[?&]limit=(\\d+)"))) limit = std::stoul(m[1]);
      if (honour_offset && std::regex_search(req.url, m, std::regex("[?&]offset=(\\d+)"))) offset = std::stoul(m[1]);
      json page = json::array();
      for (size_t i = offset; i < rows_.size() && page.size() < limit; ++i) page.push_back(rows_[i]);
      return FakeClient::json_answer(200, json{{"ok", true}, {"items", page}}.dump());
    };
  }
  // Names are zero-padded to six digits, so they stay distinct and sort in numeric order. Each
  // size equals its index, so row 7 is "sources/cam/000007.jpg" with 7 bytes.
  json numbered_rows(int n) {
    json rows = json::array();
    for (int i = 0; i < n; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "sources/cam/%06d.jpg", i);
      rows.push_back({{"rel_path", name}, {"size_bytes", i}});
    }
    return rows;
  }
  // The user id is stored without its "user_" prefix, so callers pass "38". The count is read
  // through a separate connection.
  int64_t stored_rows(const std::string& uid) {
    auto c = lr::db::open_separate();
    auto st = c->prepare_uncached("SELECT COUNT(*) FROM uploaded_files WHERE user_id = ?");
    st.bind(1, uid);
    st.step();
    return st.col_int(0);
  }
  // Every tree in these tests is asked for user "38"; answers name the account "user_38".
  json tree(const std::string& prefix) { return json::parse(cat::tree("38", prefix)); }

  TempDir dir_;
  ScopedAdminBase admin_{"http://admin.test"};
  FakeClient fake_;
  json rows_;
  // The clock starts at 1,000,000 seconds. Tests move it forward to cross the one-minute refresh
  // memory.
  double now_ = 1'000'000;
};

// Reads the "name" of each entry in order; an entry without a string name makes the json
// conversion throw.
std::vector<std::string> names_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"]);
  return out;
}

}  // namespace

TEST_F(Catalog, RefreshPagesThroughLargeAccounts) {
  struct Case {
    const char* name;
    int rows;
    bool honour_offset;
    size_t want_requests;
    int64_t want_rows;
  };
  // The page size is 5000. A full first page forces a second request at offset 5000, which comes
  // back empty. 12001 rows take pages of 5000, 5000 and 2001, and the short third page ends the
  // refresh after three requests.
  const Case cases[] = {
      {"short single page", 10, true, 1, 10},
      {"exactly one full page asks once more", 5000, true, 2, 5000},
      {"three pages", 12001, true, 3, 12001},
      {"server ignoring offset costs one request", 12001, false, 2, 5000},
  };
  for (const auto& c : cases) {
    // Each case gets its own database file and clears the refresh memory; otherwise the previous
    // case's refresh within the same minute would skip this one.
    lr::db::open_at((dir_ / c.name).string());
    cat::forget_refreshes();
    serve_rows(numbered_rows(c.rows), c.honour_offset);
    // Clears recorded requests so the counts and URLs below belong to this case only.
    fake_.clear();
    cat::refresh("user_38");
    auto reqs = fake_.requests();
    EXPECT_EQ(reqs.size(), c.want_requests) << c.name;
    EXPECT_EQ(stored_rows("38"), c.want_rows) << c.name;
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].url, "http://admin.test/api/lumarest/public/files/list?user_id=38&limit=5000") << c.name;
    if (reqs.size() > 1) {
      EXPECT_EQ(reqs[1].url, "http://admin.test/api/lumarest/public/files/list?user_id=38&limit=5000&offset=5000")
          << c.name;
    }
    EXPECT_EQ(reqs[0].timeout_s, 30);
  }
}

TEST_F(Catalog, RefreshMemoryAndFailures) {
  serve_rows(json::parse(R"([{"rel_path": "sources/a/x.jpg", "size_bytes": 5}])"));
  // " user_38 " is trimmed and loses its prefix, so it names the same account as "38" and starts
  // the one-minute memory.
  cat::refresh(" user_38 ");
  cat::refresh("38");  // within 60 s: not asked again
  EXPECT_EQ(fake_.requests().size(), 1u);
  // After 59.9 s the memory still holds. force bypasses it, and 60.1 s more is past the minute.
  now_ += 59.9;
  cat::refresh("38");
  EXPECT_EQ(fake_.requests().size(), 1u);
  cat::refresh("38", /*force=*/true);
  EXPECT_EQ(fake_.requests().size(), 2u);
  now_ += 60.1;
  cat::refresh("38");
  EXPECT_EQ(fake_.requests().size(), 3u);

  // A failing server fails the refresh with its status and body and is asked again next time.
  fake_.answer = [](const lr::http::Request&) { return FakeClient::json_answer(503, "busy"); };
  // The 61 s step moves past the memory, so the 503 request is really sent.
  now_ += 61;
  try {
    cat::refresh("38");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cloud list failed: 503 busy");
  }
  fake_.answer = [](const lr::http::Request&) { return FakeClient::transport_failure("Connection refused"); };
  // The clock is not advanced here: the failed refresh above left no memory, so this refresh asks
  // again, making the fifth request.
  EXPECT_THROW(cat::refresh("38"), std::runtime_error);
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(Catalog, RowShapesAndUpserts) {
  struct Case {
    const char* name;
    std::string answer;
  };
  // Accepted shapes: an object with "items" or "rows", or a bare array. Paths come from rel_path,
  // rel, path or name, with whitespace trimmed; an empty rel_path falls back to name. Entries that
  // are not objects or have no path are skipped. size_bytes wins over size, giving 3, not 7.
  const Case cases[] = {
      {"items", R"({"items": [{"rel_path": "s/a.jpg", "size_bytes": 3}]})"},
      {"rows", R"({"rows": [{"rel": " s/a.jpg ", "size": 3}]})"},
      {"bare list", R"([{"path": "s/a.jpg", "size": 3}, "not an object", {"size": 9}])"},
      {"name, size_bytes before size", R"([{"rel_path": "", "name": "s/a.jpg", "size_bytes": 3, "size": 7}])"},
  };
  for (const auto& c : cases) {
    lr::db::open_at((dir_ / c.name).string());
    cat::forget_refreshes();
    // Captures the case by reference; this is valid because the refresh runs within the same loop
    // iteration.
    fake_.answer = [&](const lr::http::Request&) { return FakeClient::json_answer(200, c.answer); };
    cat::refresh("38");
    json t = tree("");
    EXPECT_EQ(t["files"], json::parse(R"([{"name": "a.jpg", "path": "user_38/s/a.jpg", "size": 3, "is_dir": false}])"))
        << c.name;
  }

  // An existing row keeps everything but its size; sizes that are not whole numbers are 0.
  {
    // Seeds a row with checksum "abc" and size 1. The forced refresh must update only its size to
    // 2.
    auto c = lr::db::open_separate();
    c->exec("INSERT INTO uploaded_files (user_id, rel_path, size, checksum) VALUES ('38', 'sources/k/x.jpg', 1, 'abc')");
  }
  serve_rows(json::parse(R"([{"rel_path": "sources/k/x.jpg", "size_bytes": 2}, {"rel_path": "sources/k/y.jpg", "size_bytes": 1.5}])"));
  cat::refresh("38", true);
  auto c = lr::db::open_separate();
  // Ordering by rel_path puts x.jpg, the updated row, before y.jpg, whose size 1.5 is stored as 0.
  auto st = c->prepare_uncached("SELECT rel_path, size, checksum FROM uploaded_files WHERE user_id = '38' AND rel_path LIKE 'sources/k/%' ORDER BY rel_path");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.col_int(1), 2);
  EXPECT_EQ(st.col_text(2), "abc");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.col_int(1), 0);
}

TEST_F(Catalog, TreeFoldersCountsAndPrefixes) {
  serve_rows(json::parse(R"([
    {"rel_path": "sources/cam/2024/b.jpg", "size_bytes": 2},
    {"rel_path": "sources/cam/2024/A.jpg", "size_bytes": 1},
    {"rel_path": "sources/cam/2024/c.jpg", "size_bytes": 4},
    {"rel_path": "sources/cam/2024/09/d.jpg", "size_bytes": 8},
    {"rel_path": "sources/cam/Zoo/e.jpg", "size_bytes": 16},
    {"rel_path": "sources/cam/top.jpg", "size_bytes": 32},
    {"rel_path": "sources/camera/f.jpg", "size_bytes": 64}
  ])"));

  // The account name as prefix answers the root, and is echoed back as given.
  json root = tree("/user_38");
  // The leading slash of "/user_38" is dropped in the echoed prefix. An empty prefix gives the
  // same items and tree.
  EXPECT_EQ(root["prefix"], "user_38");
  EXPECT_EQ(root["user_id"], "user_38");
  EXPECT_EQ(root["ok"], true);
  EXPECT_EQ(root["status"], "ok");
  json empty = tree("");
  EXPECT_EQ(empty["prefix"], "");
  EXPECT_EQ(root["items"], empty["items"]);
  EXPECT_EQ(root["tree"], empty["tree"]);
  // "files" lists every file below the prefix at any depth, here all 7 rows. "items" holds only
  // the first level below the root.
  EXPECT_EQ(root["files"].size(), 7u);
  EXPECT_EQ(root["tree"]["name"], "user_38");
  EXPECT_EQ(root["tree"]["path"], "user_38");
  EXPECT_EQ(names_of(root["items"]), std::vector<std::string>{"sources"});

  json t = tree("user_38/sources/cam/");
  EXPECT_EQ(t["prefix"], "user_38/sources/cam/");
  // Child folders in code-point order ("2024" < "Zoo"), then the folder's files.
  EXPECT_EQ(names_of(t["items"]), (std::vector<std::string>{"2024", "Zoo", "top.jpg"}));
  // Bytes are 1+2+4=7 from 2024's own three files; 09/d.jpg is listed under "dirs", not counted.
  json y2024 = t["items"][0];
  EXPECT_EQ(y2024["path"], "user_38/sources/cam/2024");
  EXPECT_EQ(y2024["is_dir"], true);
  // Counts are the folder's own files, not summed upward.
  EXPECT_EQ(y2024["files"], 3);
  EXPECT_EQ(y2024["bytes"], 7);
  EXPECT_EQ(y2024["dirs"], y2024["items"]);
  EXPECT_EQ(names_of(y2024["dirs"]), std::vector<std::string>{"09"});
  // A file entry carries the folder fields too: no children, files 0, and bytes equal to its size.
  EXPECT_EQ(t["items"][2], json::parse(R"({"name": "top.jpg", "path": "user_38/sources/cam/top.jpg", "size": 32,
      "is_dir": false, "items": [], "dirs": [], "files": 0, "bytes": 32})"));
  // The tree node is the selected folder itself; its one own file is top.jpg.
  EXPECT_EQ(t["tree"]["name"], "cam");
  EXPECT_EQ(t["tree"]["files"], 1);
  // The prefix selects literally: "sources/camera" is not below "sources/cam".
  EXPECT_EQ(t["files"].size(), 6u);

  // Files of a folder are ordered ignoring case.
  json in2024 = tree("sources/cam/2024");
  // The prefix works without the account segment or a trailing slash. Folders come before files.
  EXPECT_EQ(names_of(in2024["items"]), (std::vector<std::string>{"09", "A.jpg", "b.jpg", "c.jpg"}));
}

TEST_F(Catalog, PlanSelectsFoldersLiterally) {
  // The rows probe literal matching: "_" must not act as a single-character wildcard (aXb), case
  // must matter (A_B), and a_b/ must not match a_b2.
  serve_rows(json::parse(R"([
    {"rel_path": "sources/cam/a_b/1.jpg", "size_bytes": 1},
    {"rel_path": "sources/cam/a_b/2.jpg", "size_bytes": 2},
    {"rel_path": "sources/cam/aXb/3.jpg", "size_bytes": 4},
    {"rel_path": "sources/cam/A_B/4.jpg", "size_bytes": 8},
    {"rel_path": "sources/cam/a_b2/5.jpg", "size_bytes": 16},
    {"rel_path": "sources/other/6.jpg", "size_bytes": 32}
  ])"));
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::vector<std::string> want_files;
    int64_t want_bytes;
  };
  // Backslashes count as slashes, and the account segment is optional. Blank entries and the bare
  // account select nothing. A file also covered by its folder is planned once: 1+2=3 bytes. An
  // unknown file is planned at 0 bytes, so the fourth case totals 0+32.
  const Case cases[] = {
      {"a_b is not aXb, A_B or a_b2", {"user_38/sources/cam/a_b/"},
       {"user_38/sources/cam/a_b/1.jpg", "user_38/sources/cam/a_b/2.jpg"}, 3},
      {"with or without the account segment", {"sources/cam/a_b/", "\\user_38\\sources\\cam\\a_b\\"},
       {"user_38/sources/cam/a_b/1.jpg", "user_38/sources/cam/a_b/2.jpg"}, 3},
      {"the account alone selects nothing", {"user_38/", "user_38", "  "}, {}, 0},
      {"file and its folder count once", {"sources/cam/a_b/1.jpg", "sources/cam/a_b/", "/sources/cam/a_b/1.jpg"},
       {"user_38/sources/cam/a_b/1.jpg", "user_38/sources/cam/a_b/2.jpg"}, 3},
      {"a missing file is planned at size 0", {"sources/cam/gone.jpg", "sources/other/6.jpg"},
       {"user_38/sources/cam/gone.jpg", "user_38/sources/other/6.jpg"}, 32},
  };
  for (const auto& c : cases) {
    json p = cat::plan("38", c.items);
    // per_file_bytes is an object keyed by planned path, with one entry per planned file.
    std::vector<std::string> files = p["files"];
    EXPECT_EQ(files, c.want_files) << c.name;
    EXPECT_EQ(p["bytes"]["selected"], c.want_bytes) << c.name;
    EXPECT_EQ(p["counts"]["files"], c.want_files.size()) << c.name;
    EXPECT_EQ(p["per_file_bytes"].size(), c.want_files.size()) << c.name;
    EXPECT_EQ(p["ok"], true);
  }
  json missing = cat::plan("38", {"sources/cam/gone.jpg"});
  EXPECT_EQ(missing["per_file_bytes"], json::parse(R"({"user_38/sources/cam/gone.jpg": 0})"));
  // Empty folder path: every row of the user.
  EXPECT_EQ(cat::plan("38", {"user_38//"})["counts"]["files"], 6);
}

TEST_F(Catalog, TreeNamesNeedingEscapesSurviveTheAnswer) {
  // Names the answer must escape, and one that is not valid UTF-8 (written by another client
  // straight into the table), which is answered with the replacement character.
  const std::vector<std::string> names = {"quote\"d.jpg", "back\\slash.jpg", "tab\there.jpg", "ctl\x01.jpg",
                                          "del\x7f.jpg", "émoji 📷.jpg", "slash/..jpg"};
  json rows = json::array();
  for (const auto& n : names) rows.push_back({{"rel_path", "sources/cam/" + n}, {"size_bytes", 1}});
  serve_rows(rows);
  cat::refresh("38", true);
  {
    auto c = lr::db::open_separate();
    // Writes a name with a lone 0xff byte directly, bypassing the refresh, as another client
    // would.
    c->prepare_uncached("INSERT INTO uploaded_files (user_id, rel_path, size) VALUES ('38', ?, 5)")
        .bind_all(std::string("sources/cam/bad\xff.jpg"))
        .run();
  }
  // The raw text is kept so the exact escapes can be checked below, not only the parsed values.
  const std::string raw = cat::tree("38", "sources/cam/");
  json t = json::parse(raw);  // throws on malformed text
  std::set<std::string> got;
  for (const auto& f : t["files"]) got.insert(f["path"].get<std::string>());
  for (const auto& n : names) EXPECT_TRUE(got.count("user_38/sources/cam/" + n)) << n;
  // The invalid byte must arrive as U+FFFD, encoded in UTF-8 as EF BF BD.
  EXPECT_TRUE(got.count("user_38/sources/cam/bad\xEF\xBF\xBD.jpg"));
  // The answer matches what a JSON library writes for the same values.
  EXPECT_NE(raw.find(R"("quote\"d.jpg")"), std::string::npos);
  EXPECT_NE(raw.find(R"("ctl\u0001.jpg")"), std::string::npos);
  EXPECT_NE(raw.find(R"("tab\there.jpg")"), std::string::npos);
  // The folder holds them all but the one below "slash", plus the one written directly.
  EXPECT_EQ(t["tree"]["files"], static_cast<int>(names.size()));
}
