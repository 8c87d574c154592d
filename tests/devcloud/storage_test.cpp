// The B2 native side, driven as the backend drives it: tickets from the admin API, then
// uploads, listings and downloads against the URLs and tokens those tickets carry.
#include <atomic>
#include <ctime>
#include <set>

#include "support.h"

namespace devcloud_test {
namespace {

// Hex SHA-1 digests sent as X-Bz-Content-Sha1. The tests pair each with its body: kHelloSha1 with
// "hello", kAbcSha1 with "abc" and kFoxSha1 with kFox. An upload whose body does not hash to the
// header it carries is refused.
constexpr const char* kHelloSha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";
constexpr const char* kAbcSha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
constexpr const char* kFoxSha1 = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
constexpr const char* kFox = "The quick brown fox jumps over the lazy dog";

// Helpers that play the backend's part. ticket_for asks the admin API for one upload ticket, and
// upload replays that ticket's headers against its URL. restore_ticket asks for a download ticket
// for one key. stored_versions counts what the inspection endpoint holds.
class StorageTest : public DevCloudTest {
 protected:
  // The size is taken from body, but the digest is passed through as given, so a wrong sha1 only
  // shows up at upload time. EXPECT rather than ASSERT lets the calling test carry on after a
  // failed status.
  json ticket_for(const std::string& relpath, const std::string& body, const std::string& sha1) {
    HttpResult r =
        post("/api/lumarest/public/upload/tickets",
             {{"email", kEmail},
              {"files", {{{"relpath", relpath}, {"size", body.size()}, {"sha1", sha1}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["tickets"][0];
  }

  // Posts `body` with the ticket's headers, as the backend's byte upload does.
  HttpResult upload(const json& ticket, const std::string& body,
                    std::vector<std::string> extra = {}, bool with_token = true) {
    std::vector<std::string> headers;
    // Each entry of required_headers becomes a "Name: value" line, and extra lines are appended
    // after them. A caller replacing a ticket header must therefore erase it from the ticket
    // first, or both copies are sent.
    for (auto it = ticket["required_headers"].begin(); it != ticket["required_headers"].end();
         ++it) {
      headers.push_back(it.key() + ": " + it.value().get<std::string>());
    }
    // With with_token false, no ticket Authorization is sent. A caller can still send its own
    // Authorization line through extra.
    if (with_token) headers.push_back("Authorization: " + ticket["auth_token"].get<std::string>());
    for (auto& h : extra) headers.push_back(h);
    return http({.method = "POST", .url = ticket["upload_url"], .headers = headers, .body = body});
  }

  // Asks for a download ticket for user 7 covering one key, with a 900-second lifetime. size_bytes
  // 0 is accepted. Downloads must send the ticket's Authorization header.
  json restore_ticket(const std::string& key) {
    HttpResult r = post(
        "/api/lumarest/public/restore/tickets",
        {{"user_id", 7}, {"items", {{{"b2_key", key}, {"size_bytes", 0}}}}, {"ttl_seconds", 900}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json_body()["tickets"][0];
  }

  // The strict tests show this files array grows by one for each accepted upload, so the refusal
  // tests use it to prove nothing was kept.
  size_t stored_versions() { return get("/__devcloud/objects").json_body()["files"].size(); }
};

TEST_F(StorageTest, ThreeFileTicketThenThreeUploadsWithTheirHeadersAndBodies) {
  HttpResult r =
      post("/api/lumarest/public/upload/tickets",
           {{"email", "  ANA@example.com "},
            {"files",
             {{{"relpath", "sources/cards/Été 1.jpg"}, {"size", 5}, {"sha1", kHelloSha1}},
              {{"relpath", "sources/cards/b+c.png"}, {"size", 3}, {"sha1", kAbcSha1}},
              {{"relpath", "sources/cards/d/fox.txt"}, {"size", 43}, {"sha1", kFoxSha1}}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  json body = r.json_body();
  ASSERT_EQ(body["ok"], true);
  ASSERT_EQ(body["tickets"].size(), 3u);
  // key is the stored name. encoded is the X-Bz-File-Name the ticket must carry: UTF-8 bytes and
  // spaces are percent-encoded, "+" becomes %2B (a bare + would read as a space) and slashes stay
  // literal. content_type is what b2/x-auto resolves to from the extension.
  struct Expected {
    const char* key;
    const char* encoded;
    const char* sha1;
    std::string bytes;
    const char* content_type;
  } expected[] = {
      {"user_7/sources/cards/Été 1.jpg", "user_7/sources/cards/%C3%89t%C3%A9%201.jpg", kHelloSha1,
       "hello", "image/jpeg"},
      {"user_7/sources/cards/b+c.png", "user_7/sources/cards/b%2Bc.png", kAbcSha1, "abc",
       "image/png"},
      {"user_7/sources/cards/d/fox.txt", "user_7/sources/cards/d/fox.txt", kFoxSha1, kFox,
       "text/plain"},
  };
  std::set<std::string> tokens;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].key);
    const json& t = body["tickets"][i];
    EXPECT_EQ(t["key"], expected[i].key);
    // rfind(prefix, 0) == 0 is a starts-with test: the upload URL must begin with this server's
    // b2_upload_file path.
    EXPECT_EQ(t["upload_url"].get<std::string>().rfind(url("/b2api/v2/b2_upload_file/"), 0), 0u);
    EXPECT_EQ(t["required_headers"]["X-Bz-File-Name"], expected[i].encoded);
    EXPECT_EQ(t["required_headers"]["X-Bz-Content-Sha1"], expected[i].sha1);
    // b2/x-auto leaves the type to the server, and the upload reply's contentType shows what it
    // picked from the name.
    EXPECT_EQ(t["required_headers"]["Content-Type"], "b2/x-auto");
    EXPECT_TRUE(t["required_headers"]["X-Bz-Info-src_last_modified_millis"].is_string());
    EXPECT_GT(t["expires_at"].get<int64_t>(), 1700000000);
    // Tokens go into a set so that the size check after the loop proves all three differ.
    tokens.insert(t["auth_token"].get<std::string>());

    HttpResult up = upload(t, expected[i].bytes);
    ASSERT_EQ(up.status, 200) << up.body;
    json u = up.json_body();
    EXPECT_EQ(u["action"], "upload");
    EXPECT_EQ(u["fileName"], expected[i].key);
    EXPECT_EQ(u["contentLength"], expected[i].bytes.size());
    EXPECT_EQ(u["contentSha1"], expected[i].sha1);
    EXPECT_EQ(u["contentType"], expected[i].content_type);
    // The same fixed bucket id is what the list ticket hands out in the listing test.
    EXPECT_EQ(u["bucketId"], "e0d1c2b3a4f5e6d7c8b9a0f1");
    EXPECT_TRUE(u["fileInfo"].contains("src_last_modified_millis"));

    // Two separate restore tickets are requested, one for the URL and one for the token. This
    // works because a download token covers the user's whole prefix, not just its own ticket's
    // key.
    HttpResult down =
        http({.url = restore_ticket(expected[i].key)["download_url"],
              .headers = {"Authorization: " +
                          restore_ticket(expected[i].key)["required_headers"]["Authorization"]
                              .get<std::string>()}});
    EXPECT_EQ(down.status, 200);
    EXPECT_EQ(down.body, expected[i].bytes);
  }
  EXPECT_EQ(tokens.size(), 3u) << "each ticket carries its own upload token";

  // The journal shows the headers as they arrived, never the token.
  json uploads = get("/__devcloud/uploads").json_body()["uploads"];
  ASSERT_EQ(uploads.size(), 3u);
  // Journal entries follow upload order. The headers keep the file name in its encoded form, while
  // file_name holds the decoded key.
  EXPECT_EQ(uploads[0]["headers"]["X-Bz-File-Name"], "user_7/sources/cards/%C3%89t%C3%A9%201.jpg");
  EXPECT_EQ(uploads[0]["headers"]["Content-Length"], "5");
  EXPECT_FALSE(uploads[0]["headers"].contains("Authorization"));
  EXPECT_EQ(uploads[1]["file_name"], "user_7/sources/cards/b+c.png");
  // The ticket journal is filtered by kind, and it too leaves out the token.
  json tickets = get("/__devcloud/tickets?kind=upload").json_body()["tickets"];
  ASSERT_EQ(tickets.size(), 3u);
  EXPECT_EQ(tickets[2]["relpath"], "sources/cards/d/fox.txt");
  EXPECT_FALSE(tickets[2].contains("auth_token"));
}

// The ticket's own file-name header is erased so the one in extra is the only one sent. A bare +
// decodes to a space while %2B stays a literal plus, so a+b%2Bc%20d becomes "a b+c d".
TEST_F(StorageTest, FileNameHeaderDecodesPlusAsSpace) {
  json ticket = ticket_for("x.jpg", "hello", kHelloSha1);
  ticket["required_headers"].erase("X-Bz-File-Name");
  HttpResult up = upload(ticket, "hello", {"X-Bz-File-Name: user_7/a+b%2Bc%20d.jpg"});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json_body()["fileName"], "user_7/a b+c d.jpg");
  // "%25" is one literal "%", and a client cannot smuggle in the relay's raw copy.
  up = upload(
      ticket, "hello",
      {"X-Bz-File-Name: user_7/100%25.jpg", "X-Devcloud-Raw-X-Bz-File-Name: user_7/forged.jpg"});
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json_body()["fileName"], "user_7/100%.jpg");
}

// Each case changes one thing about an otherwise valid upload and expects a B2 error body.
// Afterwards no version may exist, and the untouched ticket must still upload.
TEST_F(StorageTest, UploadRefusalsKeepNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // replace the ticket's header of the same name
    std::string body;
    bool with_token;
    long status;
    const char* code;
  } cases[] = {
      {"no token", {}, "hello", false, 401, "missing_auth_token"},
      {"wrong token", {"Authorization: 4_notatoken"}, "hello", false, 401, "bad_auth_token"},
      {"sha1 mismatch", {}, "hellO", true, 400, "bad_request"},
      {"bad sha1 text", {"X-Bz-Content-Sha1: xyz"}, "hello", true, 400, "bad_request"},
      {"double slash", {"X-Bz-File-Name: user_7/a//b.jpg"}, "hello", true, 400, "bad_request"},
      {"trailing slash", {"X-Bz-File-Name: user_7/a/"}, "hello", true, 400, "bad_request"},
      {"control char", {"X-Bz-File-Name: user_7/a%01b"}, "hello", true, 400, "bad_request"},
      {"bad escape", {"X-Bz-File-Name: user_7/a%zz"}, "hello", true, 400, "bad_request"},
      {"reserved info", {"X-Bz-Info-b2-secret: 1"}, "hello", true, 400, "bad_request"},
      {"no content type", {"Content-Type:"}, "hello", true, 400, "bad_request"},
  };
  json t = ticket_for("r.jpg", "hello", kHelloSha1);
  // The "wrong token" case sets with_token to false, so only the bogus Authorization from extra is
  // sent, not both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits a copy, so its erasures never reach the next case or the final upload of t.
    json ticket = t;
    for (const auto& h : c.extra) {
      // The header name is the text before the colon. "Content-Type:" therefore removes the
      // ticket's Content-Type and sends it empty instead.
      std::string name = h.substr(0, h.find(':'));
      ticket["required_headers"].erase(name);
    }
    std::vector<std::string> extra = c.extra;
    HttpResult r = upload(ticket, c.body, extra, c.with_token);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json_body()["code"], c.code) << r.body;
    // Error bodies repeat the HTTP status as a number next to the code.
    EXPECT_EQ(r.json_body()["status"], c.status);
  }
  EXPECT_EQ(stored_versions(), 0u);
  // The same ticket still works afterwards.
  EXPECT_EQ(upload(t, "hello").status, 200);
}

// The body comes from a reader callback with chunked transfer encoding, so no length is known in
// advance. The upload must be refused with nothing stored.
TEST_F(StorageTest, ChunkedUploadIsRefused) {
  json t = ticket_for("c.jpg", "hello", kHelloSha1);
  std::vector<std::string> headers = {"Authorization: " + t["auth_token"].get<std::string>()};
  for (auto it = t["required_headers"].begin(); it != t["required_headers"].end(); ++it) {
    headers.push_back(it.key() + ": " + it.value().get<std::string>());
  }
  bool sent = false;
  HttpResult r = http({.method = "POST",
                       .url = t["upload_url"],
                       .headers = headers,
                       .reader = [&](char* buf, size_t) -> size_t {
                         // The first call supplies the five bytes, and the second returns 0 to end
                         // the stream.
                         if (sent) return 0;
                         sent = true;
                         std::copy_n("hello", 5, buf);
                         return 5;
                       },
                       .chunked = true});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json_body()["code"], "bad_request");
  EXPECT_EQ(stored_versions(), 0u);
}

// The control endpoint expires every upload token at once. The reply must match the expired-token
// body field for field.
TEST_F(StorageTest, ExpiredUploadTokenAnswers401Expired) {
  json t = ticket_for("e.jpg", "hello", kHelloSha1);
  control("/__devcloud/tokens/expire", {{"kind", "upload"}});
  HttpResult r = upload(t, "hello");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json_body(), json({{"status", 401},
                                 {"code", "expired_auth_token"},
                                 {"message", "Authorization token has expired"}}));
}

// With hex_digits_at_end, the last 40 body bytes are the digest and are not stored, so 45 bytes
// sent give contentLength 5. do_not_verify stores the body and reports its computed digest with an
// "unverified:" prefix. A trailing digest that does not match the bytes before it is still
// refused.
TEST_F(StorageTest, ShaModesHexAtEndAndDoNotVerify) {
  json t = ticket_for("h.jpg", "hello", kHelloSha1);
  json at_end = t;
  at_end["required_headers"]["X-Bz-Content-Sha1"] = "hex_digits_at_end";
  HttpResult r = upload(at_end, std::string("hello") + kHelloSha1);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["contentLength"], 5);
  EXPECT_EQ(r.json_body()["contentSha1"], kHelloSha1);
  json unverified = t;
  unverified["required_headers"]["X-Bz-Content-Sha1"] = "do_not_verify";
  r = upload(unverified, "abc");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["contentSha1"], std::string("unverified:") + kAbcSha1);
  json wrong_tail = t;
  wrong_tail["required_headers"]["X-Bz-Content-Sha1"] = "hex_digits_at_end";
  r = upload(wrong_tail, std::string("hellO") + kHelloSha1);
  EXPECT_EQ(r.status, 400);
}

// A token already carrying an upload makes a second, overlapping upload fail with
// auth_token_limit. Once the first upload ends, the token is free again.
TEST_F(StorageTest, OneTokenCarriesOneUploadAtATime) {
  json t = ticket_for("big.bin", "x", kHelloSha1);
  // do_not_verify lets the 20 MiB body through without a matching digest.
  t["required_headers"]["X-Bz-Content-Sha1"] = "do_not_verify";
  std::vector<std::string> headers = {"Authorization: " + t["auth_token"].get<std::string>()};
  for (auto it = t["required_headers"].begin(); it != t["required_headers"].end(); ++it) {
    headers.push_back(it.key() + ": " + it.value().get<std::string>());
  }
  // The first upload stalls after 16 MiB, more than loopback socket buffers hold, so by
  // then the server is reading it and holds the token.
  constexpr long long kTotal = 20LL << 20, kStall = 16LL << 20;
  std::atomic<long long> sent{0};
  std::atomic<bool> second_done{false};
  HttpResult first;
  std::thread a([&] {
    first = http({.method = "POST",
                  .url = t["upload_url"],
                  .headers = headers,
                  .reader = [&](char* buf, size_t max) -> size_t {
                    // At exactly kStall bytes, the reader blocks until the second upload has its
                    // answer, keeping the first request open and its token busy.
                    if (sent == kStall) wait_for([&] { return second_done.load(); });
                    // The target is kStall before the pause and kTotal after it, so no read
                    // crosses the mark. With a 65,536-byte buffer and sent at 16,711,680, left is
                    // 65,536 and sent lands exactly on kStall.
                    long long left = (sent < kStall ? kStall : kTotal) - sent;
                    size_t n = static_cast<size_t>(std::min<long long>(left, max));
                    std::fill_n(buf, n, 'x');
                    sent += n;
                    return n;
                  },
                  .reader_size = kTotal});
  });
  ASSERT_TRUE(wait_for([&] { return sent.load() == kStall; }));
  HttpResult second = upload(t, "x");
  // The stalled reader is released only after the second answer arrives, so the two uploads truly
  // overlap. The thread is joined before first is read.
  second_done = true;
  a.join();
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.json_body()["code"], "auth_token_limit");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json_body()["contentLength"], kTotal);
  // Once the first upload is done the token serves the next one.
  json again = t;
  // The real digest is put back, since this upload is verified.
  again["required_headers"]["X-Bz-Content-Sha1"] = kHelloSha1;
  EXPECT_EQ(upload(again, "hello").status, 200);
}

// Versions are seeded straight into storage, then listed through b2_list_file_versions with the
// list ticket, three per page. Order is by name, newest first within a name: a2 before a1, c2
// before c1. The hide marker d is a version with no digest, and user_8's object is outside the
// prefix.
TEST_F(StorageTest, VersionListingAcrossTwoPages) {
  auto seed = [&](const std::string& name, const std::string& content,
                  const std::string& action = "upload") {
    // The control endpoint returns the created version under "file", and its fileId is what the
    // pages are compared against.
    return control("/__devcloud/objects",
                   {{"name", name}, {"content", content}, {"action", action}})["file"];
  };
  json a1 = seed("user_7/a.jpg", "one");
  json a2 = seed("user_7/a.jpg", "two");
  json b1 = seed("user_7/b.jpg", "abc");
  json c1 = seed("user_7/c.jpg", "hello");
  json c2 = seed("user_7/c.jpg", "hello!");
  json d = seed("user_7/d.jpg", "", "hide");
  seed("user_8/z.jpg", "other account");

  HttpResult lt = get("/api/lumarest/api/verification/list-ticket?email=ana@example.com");
  ASSERT_EQ(lt.status, 200) << lt.body;
  json ticket = lt.json_body();
  // apiUrl is this server's bare origin, which is what url("") yields.
  EXPECT_EQ(ticket["apiUrl"], url(""));
  EXPECT_EQ(ticket["bucketId"], "e0d1c2b3a4f5e6d7c8b9a0f1");
  EXPECT_EQ(ticket["prefix"], "user_7/");
  auto list = [&](json body) {
    return http({.method = "POST",
                 .url = ticket["apiUrl"].get<std::string>() + "/b2api/v2/b2_list_file_versions",
                 .headers = {"Authorization: " + ticket["authorizationToken"].get<std::string>(),
                             "Content-Type: application/json"},
                 .body = body.dump()});
  };
  auto ids = [](const json& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f["fileId"]);
    return out;
  };

  // A null startFileName starts from the first name under the prefix.
  HttpResult p1 = list({{"bucketId", ticket["bucketId"]},
                        {"startFileName", nullptr},
                        {"maxFileCount", 3},
                        {"prefix", ticket["prefix"]}});
  ASSERT_EQ(p1.status, 200) << p1.body;
  json page1 = p1.json_body();
  EXPECT_EQ(ids(page1["files"]),
            (std::vector<std::string>{a2["fileId"], a1["fileId"], b1["fileId"]}));
  EXPECT_EQ(page1["files"][0]["fileName"], "user_7/a.jpg");
  EXPECT_EQ(page1["files"][0]["action"], "upload");
  EXPECT_EQ(page1["files"][2]["contentSha1"], kAbcSha1);
  // The first page is full at three, so the next entry, c2 (the newest c.jpg), is given as the
  // resume point by both name and id.
  EXPECT_EQ(page1["nextFileName"], "user_7/c.jpg");
  EXPECT_EQ(page1["nextFileId"], c2["fileId"]);

  // Resuming with both nextFileName and nextFileId starts at c2 itself, so the resume entry is
  // included on this page, not skipped.
  HttpResult p2 = list({{"bucketId", ticket["bucketId"]},
                        {"startFileName", page1["nextFileName"]},
                        {"startFileId", page1["nextFileId"]},
                        {"maxFileCount", 3},
                        {"prefix", "user_7/"}});
  ASSERT_EQ(p2.status, 200) << p2.body;
  json page2 = p2.json_body();
  EXPECT_EQ(ids(page2["files"]),
            (std::vector<std::string>{c2["fileId"], c1["fileId"], d["fileId"]}));
  EXPECT_EQ(page2["files"][0]["contentSha1"],
            "8f7d88e901a5ad3a05d8cc0de93313fd76028f8c");  // "hello!"
  EXPECT_EQ(page2["files"][1]["contentSha1"], kHelloSha1);
  EXPECT_EQ(page2["files"][2]["action"], "hide");
  EXPECT_EQ(page2["files"][2]["contentSha1"], nullptr);
  EXPECT_EQ(page2["files"][2]["contentType"], "application/x-bz-hide-marker");
  // Null next fields mean the listing is done: d was the last user_7 version.
  EXPECT_EQ(page2["nextFileName"], nullptr);
  EXPECT_EQ(page2["nextFileId"], nullptr);

  // The list token is tied to user_7/, so a foreign or missing prefix answers 401 unauthorized.
  // Malformed requests answer 400: no bucket, maxFileCount above 10000, or a startFileId without
  // startFileName.
  struct Refusal {
    const char* name;
    json body;
    long status;
    const char* code;
  } refusals[] = {
      {"other account's prefix",
       {{"bucketId", ticket["bucketId"]}, {"prefix", "user_8/"}},
       401,
       "unauthorized"},
      {"no prefix", {{"bucketId", ticket["bucketId"]}}, 401, "unauthorized"},
      {"no bucket", {{"prefix", "user_7/"}}, 400, "bad_request"},
      {"too many",
       {{"bucketId", ticket["bucketId"]}, {"prefix", "user_7/"}, {"maxFileCount", 10001}},
       400,
       "out_of_range"},
      {"id without name",
       {{"bucketId", ticket["bucketId"]}, {"prefix", "user_7/"}, {"startFileId", "x"}},
       400,
       "bad_request"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    HttpResult res = list(r.body);
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_EQ(res.json_body()["code"], r.code);
  }
  // With no Authorization header at all, the listing is refused.
  HttpResult no_token = http({.method = "POST",
                              .url = url("/b2api/v2/b2_list_file_versions"),
                              .body = json({{"bucketId", ticket["bucketId"]}}).dump()});
  EXPECT_EQ(no_token.status, 401);
}

TEST_F(StorageTest, DownloadWithAndWithoutTheToken) {
  control("/__devcloud/objects", {{"name", "user_7/sources/p/a b#?.jpg"},
                                  {"content", "hello"},
                                  {"info", {{"src_last_modified_millis", "1700000000000"}}}});
  json t = restore_ticket("user_7/sources/p/a b#?.jpg");
  EXPECT_EQ(t["download_url"], url("/file/lumarest-dev/user_7/sources/p/a%20b%23%3F.jpg"));
  const std::string auth =
      "Authorization: " + t["required_headers"]["Authorization"].get<std::string>();

  HttpResult ok = http({.url = t["download_url"], .headers = {auth}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(ok.header("content-type"), "image/jpeg");
  EXPECT_EQ(ok.header("content-length"), "5");
  EXPECT_EQ(ok.header("x-bz-content-sha1"), kHelloSha1);
  EXPECT_EQ(ok.header("x-bz-file-name"), "user_7/sources/p/a%20b%23%3F.jpg");
  EXPECT_EQ(ok.header("x-bz-info-src_last_modified_millis"), "1700000000000");
  EXPECT_FALSE(ok.header("x-bz-file-id").empty());

  // Range ends are inclusive, so bytes=1-3 yields three bytes, "ell", with 206.
  HttpResult ranged = http({.url = t["download_url"], .headers = {auth, "Range: bytes=1-3"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "ell");

  // HEAD reports the full length without a body.
  HttpResult head = http({.method = "HEAD", .url = t["download_url"], .headers = {auth}});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "5");

  // No token and an unknown token get different codes: unauthorized versus bad_auth_token.
  HttpResult anonymous = http({.url = t["download_url"]});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json_body()["code"], "unauthorized");
  HttpResult forged = http({.url = t["download_url"], .headers = {"Authorization: 4_forged"}});
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.json_body()["code"], "bad_auth_token");

  // A valid token on a missing key must give the exact 404 body.
  HttpResult missing =
      http({.url = url("/file/lumarest-dev/user_7/nothing.jpg"), .headers = {auth}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json_body(), json({{"status", 404},
                                       {"code", "not_found"},
                                       {"message", "File with such name does not exist."}}));

  // Expiring download tokens invalidates the one already handed out. This runs last because every
  // later request with auth would fail.
  control("/__devcloud/tokens/expire", {{"kind", "download"}});
  HttpResult expired = http({.url = t["download_url"], .headers = {auth}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json_body()["code"], "expired_auth_token");
}

// Two seeds of one name make two versions, and a download serves the newer. A hide marker then
// makes the name answer 404 even though older versions stay stored.
TEST_F(StorageTest, DownloadServesNewestVersionAndHonoursHideMarkers) {
  control("/__devcloud/objects", {{"name", "user_7/v.jpg"}, {"content", "old"}});
  control("/__devcloud/objects", {{"name", "user_7/v.jpg"}, {"content", "new"}});
  json t = restore_ticket("user_7/v.jpg");
  const std::string auth =
      "Authorization: " + t["required_headers"]["Authorization"].get<std::string>();
  EXPECT_EQ(http({.url = t["download_url"], .headers = {auth}}).body, "new");
  control("/__devcloud/objects", {{"name", "user_7/v.jpg"}, {"action", "hide"}});
  EXPECT_EQ(http({.url = t["download_url"], .headers = {auth}}).status, 404);
}

// Every key is checked against user_id's prefix including its slash, so user_70/ is refused for
// user 7. One bad key fails the whole request, and the body names that key. An empty item list is
// a 400.
TEST_F(StorageTest, RestoreTicketsStayInsideTheUsersPrefix) {
  // A second user is registered so that user_8/secret.jpg is a real object belonging to someone
  // else.
  control("/__devcloud/users", {{"email", "bo@example.com"}, {"user_id", 8}});
  control("/__devcloud/objects", {{"name", "user_8/secret.jpg"}, {"content", "bo's"}});
  control("/__devcloud/objects", {{"name", "user_7/mine.jpg"}, {"content", "ana's"}});

  struct Case {
    const char* name;
    json items;
    long status;
    json expected;
  } cases[] = {
      {"another user's key",
       {{{"b2_key", "user_8/secret.jpg"}, {"size_bytes", 0}}},
       403,
       {{"ok", false}, {"error", "key_outside_user_prefix"}, {"key", "user_8/secret.jpg"}}},
      {"lookalike prefix",
       {{{"b2_key", "user_70/x.jpg"}, {"size_bytes", 0}}},
       403,
       {{"ok", false}, {"error", "key_outside_user_prefix"}, {"key", "user_70/x.jpg"}}},
      {"one bad key among good",
       {{{"b2_key", "user_7/mine.jpg"}}, {{"b2_key", "user_8/secret.jpg"}}},
       403,
       {{"ok", false}, {"error", "key_outside_user_prefix"}, {"key", "user_8/secret.jpg"}}},
      {"no items",
       json::array(),
       400,
       {{"ok", false}, {"error", "items must be a non-empty list"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = post("/api/lumarest/public/restore/tickets",
                        {{"user_id", 7}, {"items", c.items}, {"ttl_seconds", 900}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json_body(), c.expected);
  }

  // One ticket's authorisation covers every key under the prefix, and nothing outside it.
  json t = restore_ticket("user_7/mine.jpg");
  const std::string auth =
      "Authorization: " + t["required_headers"]["Authorization"].get<std::string>();
  // expires_at is in absolute epoch seconds, about ttl_seconds ahead. Two seconds of slack cover
  // the time between the server's clock read and this one.
  EXPECT_NEAR(static_cast<double>(t["expires_at"].get<int64_t>() - std::time(nullptr)), 900, 2);
  // The token's scope is the user prefix: a user_8 key answers 401, not 404, and none of that
  // object's bytes appear in the body.
  HttpResult other = http({.url = url("/file/lumarest-dev/user_8/secret.jpg"), .headers = {auth}});
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.json_body()["code"], "unauthorized");
  EXPECT_EQ(other.body.find("bo's"), std::string::npos);
  HttpResult mine = http({.url = url("/file/lumarest-dev/user_7/mine.jpg"), .headers = {auth}});
  EXPECT_EQ(mine.body, "ana's");
}

}  // namespace
}  // namespace devcloud_test
