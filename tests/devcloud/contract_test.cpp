// What the backend's restore and verification sides rely on: the catalogue read page by
// page, restore tickets as the restore code asks for them (one sample key with a TTL, or
// prefetch chunks without one), downloads through the ticket's base address, and the
// control call that makes a stored object's listed SHA-1 differ from its bytes.
#include <ctime>

#include "support.h"

namespace devcloud_test {
namespace {

// Drives the fake cloud over HTTP the way the backend's restore and verification code does: each
// test seeds state first, then checks the answers case by case. ingest posts catalogue rows for
// user 7, signed with an HMAC over the exact body text. keys pulls each listed item's b2_key in
// order, so listing checks compare ordered key vectors. Objects are seeded through the control
// routes. Tickets and list tickets from the public routes then supply the address and
// Authorization header for raw downloads. kHelloSha1 is the digest listed for content "hello"
// until it is changed; kOtherSha1 is a well-formed 40-digit value.
constexpr const char* kHelloSha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr const char* kOtherSha1 = "0123456789abcdef0123456789abcdef01234567";

class ContractTest : public DevCloudTest {
 protected:
  void ingest(const json& items) {
    // The HMAC is taken over this exact serialised string, so the same string must be both signed
    // and sent as the body.
    const std::string body = json{{"user_id", 7}, {"items", items}}.dump();
    HttpResult r = post_raw(
        "/api/lumarest/public/files/ingest", body,
        {"Content-Type: application/json", "X-LR-Signature: " + hmac_sha256_hex(kIngestKey, body)});
    // A failing ASSERT here ends only this helper, not the calling test, which then keeps running
    // on a catalogue that may lack the rows.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  static std::vector<std::string> keys(const json& answer) {
    std::vector<std::string> out;
    // The server's order is kept, so callers compare keys in the order the listing gave them.
    for (const auto& i : answer["items"]) out.push_back(i["b2_key"]);
    return out;
  }
};

TEST_F(ContractTest, CatalogueListPagesWithOffset) {
  json items = json::array();
  // Ingesting a to e in this order fixes the listing order that every case below checks.
  for (const char* k : {"a", "b", "c", "d", "e"}) {
    items.push_back({{"b2_key", std::string("user_7/sources/s/") + k + ".jpg"},
                     {"rel_path", std::string("sources/s/") + k + ".jpg"},
                     {"size_bytes", 1}});
  }
  ingest(items);
  // A second note for a known key replaces its row but keeps its place in the order.
  ingest({{{"b2_key", "user_7/sources/s/b.jpg"}, {"size_bytes", 9}}});

  const std::string p = "/api/lumarest/public/files/list?user_id=7";
  auto k = [](const char* name) { return std::string("user_7/sources/s/") + name + ".jpg"; };
  // Each case's query is appended to the listing path; when error is set, the whole body must
  // equal the failure object and keys is not checked.
  struct Case {
    const char* query;
    long status;
    std::vector<std::string> keys;
    const char* error;
  } cases[] = {
      {"&limit=2", 200, {k("a"), k("b")}, nullptr},
      {"&limit=2&offset=0", 200, {k("a"), k("b")}, nullptr},
      {"&limit=2&offset=2", 200, {k("c"), k("d")}, nullptr},
      {"&limit=2&offset=4", 200, {k("e")}, nullptr},
      {"&limit=2&offset=5", 200, {}, nullptr},
      {"&limit=5000&offset=1", 200, {k("b"), k("c"), k("d"), k("e")}, nullptr},
      {"&offset=3", 200, {k("d"), k("e")}, nullptr},
      {"&limit=2&offset=-1", 400, {}, "invalid offset"},
      {"&limit=2&offset=x", 400, {}, "invalid offset"},
      {"&limit=2&offset=", 400, {}, "invalid offset"},
      {"&limit=0", 400, {}, "invalid limit"},
  };
  // With five rows, offset 4 and limit 2 yield only e, and offset 5 gives an empty page with 200,
  // not an error. A limit of 5000 just returns the rest, and an offset without a limit still pages
  // (3 gives d and e). A negative, non-numeric or empty offset is 400 "invalid offset", and limit
  // 0 is "invalid limit".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpResult r = get(p + c.query);
    // ASSERT stops at the first wrong status, since the body checks that follow would not apply.
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.error) {
      EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", c.error}}));
    } else {
      EXPECT_EQ(keys(r.json_body()), c.keys);
    }
  }
  // Offset 1 with limit 1 lands on b, whose size is 9 from the second ingest, so the replacement
  // kept b's place.
  EXPECT_EQ(get(p + "&limit=1&offset=1").json_body()["items"][0]["size_bytes"], 9);
}

TEST_F(ContractTest, CatalogueOfManyRowsPagesWithoutGapsOrRepeats) {
  // 12,001 rows in one ingest, read back in pages of 5,000 as the restore refresh does.
  json items = json::array();
  for (int i = 0; i < 12001; ++i) {
    items.push_back({{"b2_key", "user_7/sources/s/" + std::to_string(i) + ".jpg"}});
  }
  ingest(items);
  std::vector<std::string> all;
  std::vector<size_t> page_sizes;
  for (int offset = 0;; offset += 5000) {
    HttpResult r = get("/api/lumarest/public/files/list?user_id=7&limit=5000&offset=" +
                       std::to_string(offset));
    ASSERT_EQ(r.status, 200);
    auto page = keys(r.json_body());
    page_sizes.push_back(page.size());
    all.insert(all.end(), page.begin(), page.end());
    // A page shorter than the limit ends the loop; if the total were a multiple of 5,000, one
    // extra empty page would be fetched before stopping.
    if (page.size() < 5000) break;
  }
  EXPECT_EQ(page_sizes, (std::vector<size_t>{5000, 5000, 2001}));
  ASSERT_EQ(all.size(), 12001u);
  // Checks both ends of the first page, the start of the second and the very last row, where a gap
  // or repeat at a page boundary would show.
  for (int i : {0, 4999, 5000, 12000})
    EXPECT_EQ(all[i], "user_7/sources/s/" + std::to_string(i) + ".jpg");
}

TEST_F(ContractTest, ChangedSha1ShowsInListingAndDownloadButBytesStay) {
  // The same name is uploaded twice, making two versions; first is kept for its fileId and newest
  // to check that the listing puts it first.
  json first =
      control("/__devcloud/objects", {{"name", "user_7/p.jpg"}, {"content", "hello"}})["file"];
  json newest =
      control("/__devcloud/objects", {{"name", "user_7/p.jpg"}, {"content", "hello"}})["file"];

  // Cases run in order and their effects add up. The second case sets the newest back to the real
  // digest in upper case, and the listing shows it lower-cased. The refused cases still expect the
  // "unverified:" value the third case put on the first version.
  struct Case {
    const char* name;
    json body;
    long status;
    const char* listed_newest;  // contentSha1 of the newest version afterwards
    const char* listed_first;
  } cases[] = {
      {"by name: the newest version",
       {{"name", "user_7/p.jpg"}, {"content_sha1", kOtherSha1}},
       200,
       kOtherSha1,
       kHelloSha1},
      {"upper-case hex is stored lower-case",
       {{"name", "user_7/p.jpg"}, {"content_sha1", "AAF4C61DDCC5E8A2DABEDE0F3B482CD9AEA9434D"}},
       200,
       kHelloSha1,
       kHelloSha1},
      {"by file id: an older version",
       {{"file_id", first["fileId"]}, {"content_sha1", "unverified:" + std::string(kOtherSha1)}},
       200,
       kHelloSha1,
       "unverified:0123456789abcdef0123456789abcdef01234567"},
      {"39 digits",
       {{"name", "user_7/p.jpg"}, {"content_sha1", std::string(kOtherSha1).substr(1)}},
       400,
       kHelloSha1,
       "unverified:0123456789abcdef0123456789abcdef01234567"},
      {"not hex",
       {{"name", "user_7/p.jpg"}, {"content_sha1", std::string(40, 'g')}},
       400,
       kHelloSha1,
       "unverified:0123456789abcdef0123456789abcdef01234567"},
      {"unknown name",
       {{"name", "user_7/none.jpg"}, {"content_sha1", kOtherSha1}},
       404,
       kHelloSha1,
       "unverified:0123456789abcdef0123456789abcdef01234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The listing is checked even after a refused request, so a 400 or 404 must leave both digests
    // as they were.
    HttpResult r = post("/__devcloud/objects/sha1", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    json files = get("/__devcloud/objects?prefix=user_7/").json_body()["files"];
    ASSERT_EQ(files.size(), 2u);
    // The listing holds both versions newest first, so index 0 is newest and index 1 is first.
    EXPECT_EQ(files[0]["fileId"], newest["fileId"]);
    EXPECT_EQ(files[0]["contentSha1"], c.listed_newest);
    EXPECT_EQ(files[1]["contentSha1"], c.listed_first);
  }

  // What verification reads (the native listing) and what a download answers both carry the
  // changed digest; the stored bytes are unchanged.
  post("/__devcloud/objects/sha1", {{"name", "user_7/p.jpg"}, {"content_sha1", kOtherSha1}});
  // The verification list ticket supplies the API base, token and bucket id used for the native
  // listing call below.
  json lt = get("/api/lumarest/api/verification/list-ticket?email=ana@example.com").json_body();
  HttpResult listed =
      http({.method = "POST",
            .url = lt["apiUrl"].get<std::string>() + "/b2api/v2/b2_list_file_versions",
            .headers = {"Authorization: " + lt["authorizationToken"].get<std::string>()},
            .body = json{{"bucketId", lt["bucketId"]}, {"prefix", "user_7/"}}.dump()});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // files[0] is the newest version, which the post just above set to kOtherSha1.
  EXPECT_EQ(listed.json_body()["files"][0]["contentSha1"], kOtherSha1);
  // A ticket for this key supplies the download address and Authorization header the download
  // needs.
  json t = post("/api/lumarest/public/restore/tickets",
                {{"user_id", 7}, {"items", {{{"b2_key", "user_7/p.jpg"}, {"size_bytes", 0}}}}})
               .json_body()["tickets"][0];
  HttpResult dl = http(
      {.url = t["download_url"],
       .headers = {"Authorization: " + t["required_headers"]["Authorization"].get<std::string>()}});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "hello");
  // The body is still "hello" while the digest header carries the changed value, so a reader
  // comparing digest and bytes sees them differ.
  EXPECT_EQ(dl.header("x-bz-content-sha1"), kOtherSha1);
}

TEST_F(ContractTest, PrefetchChunkAndScopedTicketDownloads) {
  // The name holds a plus, spaces, parentheses, an exclamation mark and a non-ASCII letter, to
  // test how download paths are decoded.
  const std::string odd = "user_7/sources/s/a+b c (1)!é.jpg";
  control("/__devcloud/objects", {{"name", odd}, {"content", "odd"}});
  control("/__devcloud/objects", {{"name", "user_7/sources/s/deep/x.jpg"}, {"content", "deep"}});

  // Prefetch: 200 keys, no ttl_seconds (default 900 s), keys that do not exist included.
  json items = json::array();
  // Keys 0 to 199 were never stored, yet a ticket is still issued for each.
  for (int i = 0; i < 200; ++i) {
    items.push_back(
        {{"b2_key", "user_7/sources/s/" + std::to_string(i) + ".jpg"}, {"size_bytes", 0}});
  }
  HttpResult pre = post("/api/lumarest/public/restore/tickets", {{"user_id", 7}, {"items", items}});
  ASSERT_EQ(pre.status, 200) << pre.body;
  json tickets = pre.json_body()["tickets"];
  ASSERT_EQ(tickets.size(), 200u);
  EXPECT_EQ(pre.json_body()["ok"], true);
  // Only the first and last tickets are spot-checked: the same Authorization header as ticket 0,
  // and expiry within 2 s of 900 s from now.
  for (size_t i : {size_t{0}, size_t{199}}) {
    EXPECT_EQ(tickets[i]["b2_key"], items[i]["b2_key"]);
    EXPECT_EQ(tickets[i]["required_headers"], tickets[0]["required_headers"]);
    EXPECT_NEAR(static_cast<double>(tickets[i]["expires_at"].get<int64_t>() - std::time(nullptr)),
                900, 2);
  }

  // The scoped ticket as the download route asks for it: one sample key, ttl 900. Its
  // address begins with scheme://host/file/<bucket>/, and that base plus any key of the
  // account, encoded as a URL path with "/" kept, is that key's download address.
  HttpResult one = post("/api/lumarest/public/restore/tickets",
                        {{"user_id", 7},
                         {"items", {{{"b2_key", "user_7/sources/s/0.jpg"}, {"size_bytes", 0}}}},
                         {"ttl_seconds", 900}});
  ASSERT_EQ(one.status, 200);
  json t = one.json_body()["tickets"][0];
  const std::string base = url("/file/lumarest-dev/");
  // rfind with position 0 only looks at the start, so this is a prefix test.
  ASSERT_EQ(t["download_url"].get<std::string>().rfind(base, 0), 0u) << t["download_url"];
  EXPECT_EQ(t["download_url"], base + "user_7/sources/s/0.jpg");
  ASSERT_TRUE(t["required_headers"].is_object());
  const std::string auth =
      "Authorization: " + t["required_headers"]["Authorization"].get<std::string>();
  // A fully encoded path and one with raw parentheses and "!" both reach the odd key. A nested
  // folder is reached with "/" kept. 0.jpg has a ticket but no object, so it is a 404 with code
  // not_found.
  struct Case {
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"user_7/sources/s/a%2Bb%20c%20%281%29%21%C3%A9.jpg", 200, "odd"},
      {"user_7/sources/s/a%2Bb%20c%20(1)!%C3%A9.jpg", 200, "odd"},
      {"user_7/sources/s/deep/x.jpg", 200, "deep"},
      {"user_7/sources/s/0.jpg", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The header issued for the sample key 0.jpg is used for other keys, showing it covers the
    // account's keys, not just its sample.
    HttpResult r = http({.url = base + c.path, .headers = {auth}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    } else {
      EXPECT_EQ(r.json_body()["code"], "not_found");
    }
  }

  // The longest lifetime handed out is a week, whatever is asked.
  json week = post("/api/lumarest/public/restore/tickets",
                   {{"user_id", 7}, {"items", {{{"b2_key", odd}}}}, {"ttl_seconds", 10000000}})
                  .json_body()["tickets"][0];
  // Asking for 10,000,000 s gives 604,800 s, one week.
  EXPECT_NEAR(static_cast<double>(week["expires_at"].get<int64_t>() - std::time(nullptr)), 604800,
              2);
  // The same items for user 99, a user not used elsewhere in this test, are refused with 404.
  EXPECT_EQ(
      post("/api/lumarest/public/restore/tickets", {{"user_id", 99}, {"items", items}}).status,
      404);
}

}  // namespace
}  // namespace devcloud_test
