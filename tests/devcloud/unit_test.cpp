// Pieces that need no server: name encoding, name rules, path globs and the SigV4 check
// against the published AWS example.
#include <gtest/gtest.h>

#include "http_util.h"
#include "sigv4.h"
#include "url_codec.h"

namespace devcloud_test {
namespace {

using devcloud::b2_encode_name;
using devcloud::b2_name_problem;
using devcloud::glob_match;
using devcloud::percent_decode;

TEST(B2Names, EncodingMatchesTheOfficialVectors) {
  struct Case {
    const char* name;
    std::string in;
    const char* out;
  } cases[] = {
      {"space", " ", "%20"},
      {"two CJK letters", "\xE8\x87\xAA\xE7\x94\xB1", "%E8%87%AA%E7%94%B1"},
      {"U+10400", "\xF0\x90\x90\x80", "%F0%90%90%80"},
      {"slash stays", "a/b/c.jpg", "a/b/c.jpg"},
      {"plus", "a+b", "a%2Bb"},
      {"e acute", "\xC3\xA9", "%C3%A9"},
      {"unreserved", "Az09-._~", "Az09-._~"},
      {"hash and question", "#?", "%23%3F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b2_encode_name(c.in), c.out);
    EXPECT_EQ(percent_decode(c.out, true), c.in);
  }
}

TEST(B2Names, DecodingPlusAndBadEscapes) {
  EXPECT_EQ(percent_decode("a+b%2Bc", true), "a b+c");
  EXPECT_EQ(percent_decode("a+b%2Bc", false), "a+b+c");
  EXPECT_EQ(percent_decode("%zz", true), std::nullopt);
  EXPECT_EQ(percent_decode("abc%4", true), std::nullopt);
  EXPECT_EQ(percent_decode("abc%", true), std::nullopt);
}

TEST(B2Names, NameRules) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
  } cases[] = {
      {"plain", "user_7/a.jpg", true},
      {"empty", "", false},
      {"leading slash", "/a", false},
      {"trailing slash", "a/", false},
      {"double slash", "a//b", false},
      {"backslash", "a\\b", false},
      {"control", std::string("a\x01") + "b", false},
      {"DEL", "a\x7f", false},
      {"bad UTF-8", "a\xC3", false},
      {"1024 bytes",
       std::string(1024, 'a')
           .replace(200, 1, "/")
           .replace(400, 1, "/")
           .replace(600, 1, "/")
           .replace(800, 1, "/"),
       true},
      {"1025 bytes", std::string(1025, 'a'), false},
      {"segment of 251", "x/" + std::string(251, 'a'), false},
      {"segment of 250", "x/" + std::string(250, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!b2_name_problem(c.in).has_value(), c.ok);
  }
}

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"/api/lumarest/public/plans", "/api/lumarest/public/plans", true},
      {"/api/lumarest/public/plans", "/api/lumarest/public/plans/x", false},
      {"/api/*/tickets", "/api/lumarest/public/upload/tickets", true},
      {"*", "/anything", true},
      {"/file/*.jpg", "/file/b/x.jpeg", false},
      {"/b2api/*", "/b2api/v2/b2_upload_file/x/y", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
  }
}

httplib::Request aws_example_get() {
  // "GET Object" example of the AWS Signature Version 4 documentation.
  httplib::Request req;
  req.method = "GET";
  req.target = "/test.txt";
  req.path = "/test.txt";
  req.headers.emplace("Host", "examplebucket.s3.amazonaws.com");
  req.headers.emplace("Range", "bytes=0-9");
  req.headers.emplace("x-amz-content-sha256",
                      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  req.headers.emplace("x-amz-date", "20130524T000000Z");
  req.headers.emplace(
      "Authorization",
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
      "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  return req;
}

TEST(SigV4, AcceptsThePublishedExampleAndRefusesChanges) {
  const devcloud::SigV4Key key{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                               "us-east-1"};
  const int64_t when = 1369353600;  // 2013-05-24T00:00:00Z
  auto ok = devcloud::verify_sigv4(aws_example_get(), key, when);
  EXPECT_TRUE(ok.ok) << ok.code << ": " << ok.message;

  struct Case {
    const char* name;
    std::function<void(httplib::Request&)> change;
    int64_t now;
    const char* code;
  } cases[] = {
      {"other range",
       [](httplib::Request& r) {
         r.headers.erase("Range");
         r.headers.emplace("Range", "bytes=0-10");
       },
       when, "SignatureDoesNotMatch"},
      {"other path", [](httplib::Request& r) { r.target = "/test2.txt"; }, when,
       "SignatureDoesNotMatch"},
      {"other method", [](httplib::Request& r) { r.method = "DELETE"; }, when,
       "SignatureDoesNotMatch"},
      {"clock 16 minutes later", [](httplib::Request&) {}, when + 16 * 60, "RequestTimeTooSkewed"},
      {"no content hash", [](httplib::Request& r) { r.headers.erase("x-amz-content-sha256"); },
       when, "InvalidRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Request req = aws_example_get();
    c.change(req);
    auto res = devcloud::verify_sigv4(req, key, c.now);
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.code, c.code);
  }
  auto wrong_secret =
      devcloud::verify_sigv4(aws_example_get(), {key.key_id, "x", key.region}, when);
  EXPECT_EQ(wrong_secret.code, "SignatureDoesNotMatch");
}

}  // namespace
}  // namespace devcloud_test
