// The S3-compatible side, signed by libcurl's own CURLOPT_AWS_SIGV4 the way the backend's
// test-upload route signs: region and service spelled out, x-amz-content-sha256 sent by
// hand, the key percent-encoded by the caller.
#include "support.h"

namespace devcloud_test {
namespace {


// Exercises the store's S3-compatible routes with requests libcurl signs itself through the
// aws_sigv4 option. Also checks that what S3 writes shows up in the native listing and the upload
// log. The fixture's put sends the body's SHA-256 in x-amz-content-sha256 unless a declared hash
// is given, plus content type and server-side encryption headers; head declares the empty-body
// hash. Tests cover path and virtual-host addressing, refusal codes read from the XML error body,
// and replacing credentials through the control API.
class S3Test : public DevCloudTest {
 protected:
  // Signs with the body's SHA-256 unless `declared_hash` says otherwise.
  HttpResult put(const std::string& path, const std::string& body, const std::string& userpwd,
                 const std::string& declared_hash = "") {
    // A declared_hash that differs from the body lets a test make the server see a mismatch.
    std::vector<std::string> headers = {
        "x-amz-content-sha256: " + (declared_hash.empty() ? sha256_hex(body) : declared_hash),
        "Content-Type: image/jpeg", "x-amz-server-side-encryption: AES256"};
    return http({.method = "PUT",
                 .url = url(path),
                 .headers = headers,
                 .body = body,
                 .aws_sigv4 = kSigV4,
                 .userpwd = userpwd});
  }
  // HEAD has no body, so the empty-body hash is declared.
  HttpResult head(const std::string& path, const std::string& userpwd) {
    return http({.method = "HEAD",
                 .url = url(path),
                 .headers = {std::string("x-amz-content-sha256: ") + kEmptySha256},
                 .aws_sigv4 = kSigV4,
                 .userpwd = userpwd});
  }
};

TEST_F(S3Test, SignedPutThenHeadThenGet) {
  // "user_dev/cards/A/x é.jpg", percent-encoded by hand as curl signs the path as given.
  const std::string path = "/lumarest-dev/user_dev/cards/A/x%20%C3%A9.jpg";
  HttpResult p = put(path, "hello", kKeyPair);
  ASSERT_EQ(p.status, 200) << p.body;
  // HEAD returns the same ETag below, so it belongs to the stored object, not to the request.
  EXPECT_EQ(p.header("etag"), "\"5d41402abc4b2a76b9719d911017c592\"");
  EXPECT_EQ(p.header("x-amz-server-side-encryption"), "AES256");

  HttpResult h = head(path, kKeyPair);
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.header("etag"), "\"5d41402abc4b2a76b9719d911017c592\"");
  EXPECT_EQ(h.header("content-length"), "5");
  EXPECT_EQ(h.header("content-type"), "image/jpeg");
  EXPECT_EQ(h.header("x-amz-server-side-encryption"), "AES256");

  // GET is the default method and is still signed.
  HttpResult g = http({.url = url(path),
                       .headers = {std::string("x-amz-content-sha256: ") + kEmptySha256},
                       .aws_sigv4 = kSigV4,
                       .userpwd = kKeyPair});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello");

  // The object is in the same bucket the native API lists, under the decoded key.
  json objects = get("/__devcloud/objects?prefix=user_dev/").json_body()["files"];
  ASSERT_EQ(objects.size(), 1u);
  // The native name is the decoded key: %20 and %C3%A9 become a space and é.
  EXPECT_EQ(objects[0]["fileName"], "user_dev/cards/A/x é.jpg");
  // S3 uploads get a SHA-1 in the native listing too, the same digest native uploads of "hello"
  // list.
  EXPECT_EQ(objects[0]["contentSha1"], "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(objects[0]["serverSideEncryption"], "AES256");
  json uploads = get("/__devcloud/uploads").json_body()["uploads"];
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["api"], "s3");
  EXPECT_EQ(uploads[0]["headers"]["x-amz-server-side-encryption"], "AES256");
  // The upload log keeps the request headers but leaves out Authorization.
  EXPECT_FALSE(uploads[0]["headers"].contains("Authorization"));
}

TEST_F(S3Test, VirtualHostAddressingAndUnsignedPayload) {
  const std::string host = "lumarest-dev.localhost";
  const std::string port = std::to_string(cloud_->port());
  // The bucket comes from the host name, so the path holds only the key.
  const std::string vurl = "http://" + host + ":" + port + "/user_dev/v.jpg";
  // Resolves the made-up host to the loopback address at the cloud's port, so no DNS lookup is
  // needed.
  const std::string resolve = host + ":" + port + ":127.0.0.1";
  HttpResult p = http({.method = "PUT",
                       .url = vurl,
                       .headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"},
                       .body = std::string("abc"),
                       .aws_sigv4 = kSigV4,
                       .userpwd = kKeyPair,
                       .resolve = {resolve}});
  ASSERT_EQ(p.status, 200) << p.body;
  HttpResult h = http({.method = "HEAD",
                       .url = vurl,
                       .headers = {std::string("x-amz-content-sha256: ") + kEmptySha256},
                       .aws_sigv4 = kSigV4,
                       .userpwd = kKeyPair,
                       .resolve = {resolve}});
  EXPECT_EQ(h.status, 200);
  // The 3 bytes sent with UNSIGNED-PAYLOAD were stored.
  EXPECT_EQ(h.header("content-length"), "3");
}

TEST_F(S3Test, RefusedRequests) {
  const std::string path = "/lumarest-dev/user_dev/r.jpg";
  // A wrong secret and an unknown key id give different 403 codes, and a body that does not match
  // its hash is 400. A missing hash header is 400 InvalidRequest, and signing for another region
  // is 400 AuthorizationHeaderMalformed rather than a signature mismatch. An unsigned request is
  // 403 AccessDenied.
  struct Case {
    const char* name;
    std::function<HttpResult()> send;
    long status;
    const char* code;  // nullptr: no body to check (HEAD)
  } cases[] = {
      {"wrong secret", [&] { return put(path, "hello", "devcloud-key-id:not-the-secret"); }, 403,
       "SignatureDoesNotMatch"},
      {"unknown key id", [&] { return put(path, "hello", "someone-else:devcloud-secret-key"); },
       403, "InvalidAccessKeyId"},
      {"body differs from its declared hash",
       [&] { return put(path, "hello", kKeyPair, sha256_hex("other")); }, 400,
       "XAmzContentSHA256Mismatch"},
      {"no x-amz-content-sha256",
       [&] {
         return http({.method = "PUT",
                      .url = url(path),
                      .body = std::string("hello"),
                      .aws_sigv4 = kSigV4,
                      .userpwd = kKeyPair});
       },
       400, "InvalidRequest"},
      {"wrong region",
       [&] {
         return http({.method = "PUT",
                      .url = url(path),
                      .headers = {"x-amz-content-sha256: UNSIGNED-PAYLOAD"},
                      .body = std::string("hello"),
                      .aws_sigv4 = "aws:amz:eu-central-003:s3",
                      .userpwd = kKeyPair});
       },
       400, "AuthorizationHeaderMalformed"},
      {"unsigned",
       [&] { return http({.method = "PUT", .url = url(path), .body = std::string("hello")}); }, 403,
       "AccessDenied"},
      {"head with wrong secret", [&] { return head(path, "devcloud-key-id:nope"); }, 403, nullptr},
      {"head of a missing key", [&] { return head("/lumarest-dev/user_dev/none.jpg", kKeyPair); },
       404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    // HEAD answers carry no body, so those cases check only the status.
    if (c.code) {
      // Only the XML <Code> element is matched, so the message text may change.
      EXPECT_NE(r.body.find(std::string("<Code>") + c.code + "</Code>"), std::string::npos)
          << r.body;
    }
  }
  // None of the refused PUTs left an object behind.
  EXPECT_EQ(get("/__devcloud/objects").json_body()["files"].size(), 0u);
}

TEST_F(S3Test, CredentialsCanBeChangedThroughTheControlApi) {
  control("/__devcloud/s3-credentials", {{"key_id", "k2"}, {"secret", "s2"}});
  // After the change, the old pair is refused at once and only the new one is accepted.
  EXPECT_EQ(put("/lumarest-dev/user_dev/k.jpg", "hello", kKeyPair).status, 403);
  EXPECT_EQ(put("/lumarest-dev/user_dev/k.jpg", "hello", "k2:s2").status, 200);
}

}  // namespace
}  // namespace devcloud_test
