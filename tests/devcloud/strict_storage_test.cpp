// Where the storage services are strict and a lenient stand-in would let a wrong client
// pass: names in download paths, byte ranges, the canonical form S3 signs, what an upload
// must encode or must not send, info keys, b2-* infos on download, and listing error codes.
#include "sigv4.h"
#include "support.h"

namespace devcloud_test {
namespace {

constexpr const char* kHelloSha1 = "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d";

// Helpers: download_auth gets a user_7 download Authorization line, seed writes an object through
// the control endpoint, s3 sends a SigV4-signed request, and upload builds a B2 upload from a
// fresh ticket.
class StrictTest : public DevCloudTest {
 protected:
  // The ticket is for user_7/x, which no test seeds. Its token still opens any key under user_7/.
  std::string download_auth() {
    HttpResult r = post("/api/lumarest/public/restore/tickets",
                        {{"user_id", 7}, {"items", {{{"b2_key", "user_7/x"}}}}});
    EXPECT_EQ(r.status, 200) << r.body;
    return "Authorization: " +
           r.json_body()["tickets"][0]["required_headers"]["Authorization"].get<std::string>();
  }
  void seed(const std::string& name, const std::string& content) {
    control("/__devcloud/objects", {{"name", name}, {"content", content}});
  }
  HttpResult s3(const std::string& method, const std::string& path,
                std::vector<std::string> headers, std::optional<std::string> body = {}) {
    // The payload hash is added as a header before the request is signed with kSigV4 and kKeyPair.
    // With no body, kEmptySha256 stands for the empty payload.
    headers.push_back("x-amz-content-sha256: " +
                      (body ? sha256_hex(*body) : std::string(kEmptySha256)));
    return http({.method = method,
                 .url = url(path),
                 .headers = headers,
                 .body = body,
                 .aws_sigv4 = kSigV4,
                 .userpwd = kKeyPair});
  }
  // A fresh upload ticket for user_7/u.jpg whose headers `extra` replaces or adds to.
  HttpResult upload(const std::vector<std::string>& extra, bool with_token = true,
                    const std::string& body = "hello") {
    // The ticket request carries no sha1, so X-Bz-Content-Sha1 is overwritten with the hello
    // digest. A body other than "hello" would then fail the digest check.
    HttpResult t = post("/api/lumarest/public/upload/tickets",
                        {{"email", kEmail}, {"files", {{{"relpath", "u.jpg"}, {"size", 5}}}}});
    EXPECT_EQ(t.status, 200) << t.body;
    json ticket = t.json_body()["tickets"][0];
    json headers = ticket["required_headers"];
    headers["X-Bz-Content-Sha1"] = kHelloSha1;
    std::vector<std::string> lines;
    // Headers named in extra are erased before the ticket's lines are emitted, then extra is
    // appended. extra therefore both replaces and adds, and the token comes last.
    for (const auto& h : extra) headers.erase(h.substr(0, h.find(':')));
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      lines.push_back(it.key() + ": " + it.value().get<std::string>());
    }
    lines.insert(lines.end(), extra.begin(), extra.end());
    if (with_token) lines.push_back("Authorization: " + ticket["auth_token"].get<std::string>());
    return http({.method = "POST", .url = ticket["upload_url"], .headers = lines, .body = body});
  }
};

// Download paths read a bare + as a space and %2B/%2b as a literal plus, so a+b+c and a+b%20c both
// find "a b c". An encoded slash is not a separator: dir%2Fx.txt names a key that does not exist,
// so it answers 404.
TEST_F(StrictTest, DownloadPathReadsPlusAsSpaceAndRefusesEncodedSlash) {
  seed("user_7/a+b c.txt", "plus and space");
  seed("user_7/a b c.txt", "two spaces");
  seed("user_7/dir/x.txt", "in a folder");
  const std::string auth = download_auth();
  struct Case {
    const char* path;
    long status;
    const char* body_or_code;
  } cases[] = {
      {"user_7/a%2Bb%20c.txt", 200, "plus and space"},
      {"user_7/a%2bb%20c.txt", 200, "plus and space"},
      {"user_7/a%2Bb+c.txt", 200, "plus and space"},
      {"user_7/a+b%20c.txt", 200, "two spaces"},
      {"user_7/a+b+c.txt", 200, "two spaces"},
      {"user_7/dir/x.txt", 200, "in a folder"},
      {"user_7/dir%2Fx.txt", 404, "not_found"},
      {"user_7/dir%2fx.txt", 404, "not_found"},
      {"user_7%2Fdir%2Fx.txt", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HttpResult r =
        http({.url = url(std::string("/file/lumarest-dev/") + c.path), .headers = {auth}});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body_or_code);
    } else {
      EXPECT_EQ(r.json_body()["code"], c.body_or_code);
      EXPECT_EQ(r.json_body()["status"], c.status);
    }
  }
}

TEST_F(StrictTest, RangesAreCutToTheObjectOnBothSides) {
  seed("user_7/ten.bin", "0123456789");
  seed("user_7/empty.bin", "");
  const std::string auth = download_auth();
  // ten.bin is also written through S3 PUT so that the S3 GET below reads the same ten bytes.
  // empty.bin is checked on the native side only.
  ASSERT_EQ(s3("PUT", "/lumarest-dev/user_7/ten.bin", {}, std::string("0123456789")).status, 200);
  struct Case {
    const char* object;
    const char* range;
    long status;
    const char* body;           // 200/206
    const char* content_range;  // "" when none is answered
  } cases[] = {
      {"ten.bin", "bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"ten.bin", "bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"ten.bin", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"ten.bin", "bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"ten.bin", "bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"ten.bin", "bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"ten.bin", "bytes=10-", 416, "", "bytes */10"},
      {"ten.bin", "bytes=10-20", 416, "", "bytes */10"},
      {"ten.bin", "bytes=-0", 416, "", "bytes */10"},
      {"ten.bin", "bytes=abc", 200, "0123456789", ""},
      {"ten.bin", "bytes=5-2", 200, "0123456789", ""},
      {"ten.bin", "items=0-3", 200, "0123456789", ""},
      {"ten.bin", "bytes=0-1,4-5", 200, "0123456789", ""},
      {"ten.bin", "bytes=", 200, "0123456789", ""},
      {"empty.bin", "bytes=0-", 416, "", "bytes */0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + c.range);
    std::vector<HttpResult> answers;
    const std::string range = std::string("Range: ") + c.range;
    answers.push_back(http({.url = url(std::string("/file/lumarest-dev/user_7/") + c.object),
                            .headers = {auth, range}}));
    if (std::string(c.object) == "ten.bin") {
      answers.push_back(s3("GET", std::string("/lumarest-dev/user_7/") + c.object, {range}));
    }
    for (size_t side = 0; side < answers.size(); ++side) {
      const HttpResult& r = answers[side];
      SCOPED_TRACE(side == 0 ? "native" : "s3");
      ASSERT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(r.header("content-range"), c.content_range);
      // The 416 bodies differ by protocol: JSON with range_not_satisfiable natively, XML
      // InvalidRange from S3. No body comparison is made.
      if (c.status == 416) {
        if (side == 0) {
          EXPECT_EQ(r.json_body()["code"], "range_not_satisfiable");
          EXPECT_EQ(r.json_body()["status"], 416);
        } else {
          EXPECT_NE(r.body.find("<Code>InvalidRange</Code>"), std::string::npos) << r.body;
        }
        continue;
      }
      EXPECT_EQ(r.body, c.body);
      // Content-Length must equal the slice served, not the object size.
      EXPECT_EQ(r.header("content-length"), std::to_string(std::string(c.body).size()));
    }
  }
  // HEAD promises exactly what a GET of the same range would carry.
  HttpResult head = s3("HEAD", "/lumarest-dev/user_7/ten.bin", {"Range: bytes=8-100"});
  // bytes=8-100 is cut to 8-9, so the promised length is 2.
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.header("content-length"), "2");
}

// Unreserved characters and slash stay as they are. Existing escapes are kept but their hex is
// upper-cased (%2b becomes %2B). Every other byte is encoded, including sub-delimiters, + and raw
// UTF-8, and an empty path becomes "/".
TEST(CanonicalUri, EncodesEveryByteButUnreservedAndSlash) {
  struct Case {
    const char* raw;
    const char* canonical;
  } cases[] = {
      {"/b/a(1)!*',.jpg", "/b/a%281%29%21%2A%27%2C.jpg"},
      {"/b/a%281%29.jpg", "/b/a%281%29.jpg"},
      {"/b/a%2b%20c", "/b/a%2B%20c"},
      {"/b/a+b", "/b/a%2Bb"},
      {"/b/%C3%A9/~x-y_z.", "/b/%C3%A9/~x-y_z."},
      {"/b/\xC3\xA9", "/b/%C3%A9"},
      {"", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(devcloud::canonical_uri(c.raw), c.canonical);
  }
}

TEST_F(StrictTest, SignatureCoversTheCanonicalPathAndEverySignedHeader) {
  // curl signs the path exactly as it is given: a literal sub-delimiter is signed raw and
  // must fail, the same key percent-encoded must pass.
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> headers;
    long status;
    const char* code;  // S3 error code when refused
  } cases[] = {
      {"literal parentheses", "/lumarest-dev/user_7/a(1).jpg", {}, 403, "SignatureDoesNotMatch"},
      {"literal !", "/lumarest-dev/user_7/wow!.jpg", {}, 403, "SignatureDoesNotMatch"},
      {"literal *", "/lumarest-dev/user_7/star*.jpg", {}, 403, "SignatureDoesNotMatch"},
      {"literal '", "/lumarest-dev/user_7/it's.jpg", {}, 403, "SignatureDoesNotMatch"},
      {"literal ,", "/lumarest-dev/user_7/x,y.jpg", {}, 403, "SignatureDoesNotMatch"},
      {"encoded parentheses", "/lumarest-dev/user_7/a%281%29.jpg", {}, 200, ""},
      {"encoded !*',", "/lumarest-dev/user_7/%21%2A%27%2C.jpg", {}, 200, ""},
      {"encoded space and é", "/lumarest-dev/user_7/x%20%C3%A9.jpg", {}, 200, ""},
      {"encoded plus", "/lumarest-dev/user_7/a%2Bb.jpg", {}, 200, ""},
      // libcurl 7.88 signs an empty "Expect:" that it never sends.
      {"signed header never sent",
       "/lumarest-dev/user_7/e.jpg",
       {"Expect:"},
       403,
       "SignatureDoesNotMatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = s3("PUT", c.path, c.headers, std::string("body"));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_NE(r.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
          << r.body;
    }
  }
  // Only the four encoded keys were stored, held decoded. A refused signature stores nothing, and
  // %2B is a literal plus on the S3 side.
  json stored = get("/__devcloud/objects?prefix=user_7/").json_body()["files"];
  std::vector<std::string> names;
  for (const auto& f : stored) names.push_back(f["fileName"]);
  EXPECT_EQ(names, (std::vector<std::string>{"user_7/!*',.jpg", "user_7/a(1).jpg", "user_7/a+b.jpg",
                                             "user_7/x é.jpg"}));
  // A GET must be encoded to verify too: the literal-parenthesis path gets 403 even though the
  // object exists.
  EXPECT_EQ(s3("GET", "/lumarest-dev/user_7/a%281%29.jpg", {}).body, "body");
  EXPECT_EQ(s3("GET", "/lumarest-dev/user_7/a(1).jpg", {}).status, 403);
}

// Names and info values must arrive percent-encoded and as valid UTF-8, so overlong forms are
// refused. Raw space, #, comma, ?, and non-ASCII are refused, while !$'()*:;=@ may stay literal
// and + decodes to a space. Content-* and Expires request headers are refused outright.
TEST_F(StrictTest, UploadRefusesUnencodedNamesForbiddenHeadersAndMissingToken) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    bool with_token;
    long status;
    const char* code;
    const char* stored_name;  // when accepted
  } cases[] = {
      {"no Authorization", {}, false, 401, "missing_auth_token", nullptr},
      {"name not UTF-8", {"X-Bz-File-Name: user_7/%FF%FE.jpg"}, true, 400, "bad_request", nullptr},
      {"overlong UTF-8", {"X-Bz-File-Name: user_7/%C0%AF.jpg"}, true, 400, "bad_request", nullptr},
      {"raw space", {"X-Bz-File-Name: user_7/a b.jpg"}, true, 400, "bad_request", nullptr},
      {"raw #", {"X-Bz-File-Name: user_7/no#1.jpg"}, true, 400, "bad_request", nullptr},
      {"raw ,", {"X-Bz-File-Name: user_7/x,y.jpg"}, true, 400, "bad_request", nullptr},
      {"raw é", {"X-Bz-File-Name: user_7/\xC3\xA9.jpg"}, true, 400, "bad_request", nullptr},
      {"raw ?", {"X-Bz-File-Name: user_7/a?.jpg"}, true, 400, "bad_request", nullptr},
      {"raw space in info", {"X-Bz-Info-note: two words"}, true, 400, "bad_request", nullptr},
      {"raw é in info", {"X-Bz-Info-note: caf\xC3\xA9"}, true, 400, "bad_request", nullptr},
      {"info not UTF-8", {"X-Bz-Info-note: %FF"}, true, 400, "bad_request", nullptr},
      {"Content-Disposition",
       {"Content-Disposition: attachment"},
       true,
       400,
       "bad_request",
       nullptr},
      {"Content-Encoding", {"Content-Encoding: gzip"}, true, 400, "bad_request", nullptr},
      {"Content-Language", {"Content-Language: en"}, true, 400, "bad_request", nullptr},
      {"Content-Location", {"Content-Location: /x"}, true, 400, "bad_request", nullptr},
      {"Content-Range", {"Content-Range: bytes 0-4/5"}, true, 400, "bad_request", nullptr},
      {"Expires", {"Expires: Thu, 01 Dec 2094 16:00:00 GMT"}, true, 400, "bad_request", nullptr},
      {"encoded , # space é",
       {"X-Bz-File-Name: user_7/x%2Cy%23%20%C3%A9.jpg"},
       true,
       200,
       "",
       "user_7/x,y# é.jpg"},
      {"literal ! $ ' ( ) * : ; = @",
       {"X-Bz-File-Name: user_7/!$'()*:;=@.jpg"},
       true,
       200,
       "",
       "user_7/!$'()*:;=@.jpg"},
      {"plus is a space", {"X-Bz-File-Name: user_7/a+b.jpg"}, true, 200, "", "user_7/a b.jpg"},
      {"encoded info", {"X-Bz-Info-note: two%20words+%26"}, true, 200, "", "user_7/u.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken per case because accepted cases add objects.
    const size_t before = get("/__devcloud/objects").json_body()["files"].size();
    HttpResult r = upload(c.extra, c.with_token);
    ASSERT_EQ(r.status, c.status) << r.body;
    json files = get("/__devcloud/objects").json_body()["files"];
    if (c.status != 200) {
      EXPECT_EQ(r.json_body()["code"], c.code);
      EXPECT_EQ(r.json_body()["status"], c.status);
      EXPECT_EQ(files.size(), before) << "a refused upload stores nothing";
    } else {
      EXPECT_EQ(r.json_body()["fileName"], c.stored_name);
      EXPECT_EQ(files.size(), before + 1);
    }
  }
  // The info value is stored decoded ("+" a space).
  json uploads = get("/__devcloud/uploads").json_body()["uploads"];
  EXPECT_EQ(uploads.back()["file_info"]["note"], "two words &");
}

// Info keys of up to 50 bytes from k, - and _ pass, while a dot, 51 bytes, b2-secret, or a control
// byte after decoding is refused. Accepted b2-* infos come back on download as the matching
// standard headers, decoded. Other infos come back as x-bz-info-* headers, still encoded.
TEST_F(StrictTest, InfoKeysAndB2HeadersComeBackAsHttpHeaders) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    long status;
  } cases[] = {
      {"dot in key", {"X-Bz-Info-a.b: 1"}, 400},
      {"51-byte key", {"X-Bz-Info-" + std::string(51, 'k') + ": 1"}, 400},
      {"reserved key", {"X-Bz-Info-b2-secret: 1"}, 400},
      {"control character in b2 info",
       {"X-Bz-Info-b2-content-disposition: a%0D%0AX-Evil:%201"},
       400},
      {"50-byte key with - and _", {"X-Bz-Info-" + std::string(48, 'k') + "-_: 1"}, 200},
      {"b2 infos",
       {"X-Bz-Info-b2-content-disposition: attachment%3B%20filename%3D%22a%20b.jpg%22",
        "X-Bz-Info-b2-cache-control: max-age%3D60", "X-Bz-Info-b2-content-language: de",
        "X-Bz-Info-b2-expires: Thu%2C%2001%20Dec%202094%2016:00:00%20GMT",
        "X-Bz-Info-b2-content-encoding: identity", "X-Bz-Info-author: Ana%20B"},
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = upload(c.extra);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json_body()["code"], "bad_request");
    }
  }
  // Every upload writes user_7/u.jpg, so the newest version, from the "b2 infos" case, carries
  // these infos.
  HttpResult d =
      http({.url = url("/file/lumarest-dev/user_7/u.jpg"), .headers = {download_auth()}});
  ASSERT_EQ(d.status, 200);
  EXPECT_EQ(d.body, "hello");
  EXPECT_EQ(d.header("content-disposition"), "attachment; filename=\"a b.jpg\"");
  EXPECT_EQ(d.header("cache-control"), "max-age=60");
  EXPECT_EQ(d.header("content-language"), "de");
  EXPECT_EQ(d.header("expires"), "Thu, 01 Dec 2094 16:00:00 GMT");
  EXPECT_EQ(d.header("content-encoding"), "identity");
  EXPECT_EQ(d.header("x-bz-info-author"), "Ana%20B");
  EXPECT_FALSE(d.has_header("x-bz-info-b2-content-disposition"));
  // The CRLF case was refused, so no header named x-evil can appear.
  EXPECT_FALSE(d.has_header("x-evil"));
}

// Listing errors use B2's specific codes. An unknown bucket is invalid_bucket_id. A negative count
// or one above 10000 is out_of_range. A malformed startFileId, or one from another bucket, is
// invalid_file_id. A count of exactly 10000 is accepted.
TEST_F(StrictTest, ListingErrorsUseB2Codes) {
  json lt = get("/api/lumarest/api/verification/list-ticket?email=ana@example.com").json_body();
  const std::string bucket = lt["bucketId"];
  struct Case {
    const char* name;
    json body;
    long status;
    const char* code;
  } cases[] = {
      {"unknown bucket",
       {{"bucketId", "0123456789abcdef01234567"}, {"prefix", "user_7/"}},
       400,
       "invalid_bucket_id"},
      {"count above 10,000",
       {{"bucketId", bucket}, {"prefix", "user_7/"}, {"maxFileCount", 10001}},
       400,
       "out_of_range"},
      {"negative count",
       {{"bucketId", bucket}, {"prefix", "user_7/"}, {"maxFileCount", -1}},
       400,
       "out_of_range"},
      {"malformed start id",
       {{"bucketId", bucket},
        {"prefix", "user_7/"},
        {"startFileName", "user_7/a"},
        {"startFileId", "not-an-id"}},
       400,
       "invalid_file_id"},
      {"another bucket's id",
       {{"bucketId", bucket},
        {"prefix", "user_7/"},
        {"startFileName", "user_7/a"},
        {"startFileId", "4_z0123456789abcdef01234567_f0011"}},
       400,
       "invalid_file_id"},
      {"start id without a name",
       {{"bucketId", bucket}, {"prefix", "user_7/"}, {"startFileId", "x"}},
       400,
       "bad_request"},
      {"no bucket", {{"prefix", "user_7/"}}, 400, "bad_request"},
      {"a good request",
       {{"bucketId", bucket}, {"prefix", "user_7/"}, {"maxFileCount", 10000}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r =
        http({.method = "POST",
              .url = lt["apiUrl"].get<std::string>() + "/b2api/v2/b2_list_file_versions",
              .headers = {"Authorization: " + lt["authorizationToken"].get<std::string>()},
              .body = c.body.dump()});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.json_body()["code"], c.code);
    }
  }
}

}  // namespace
}  // namespace devcloud_test
