#pragma once
// Test helpers: a libcurl client that talks to the devcloud the way the backend talks to
// the real services, a running devcloud fixture, and wait_for.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devcloud.h"

namespace devcloud_test {

using nlohmann::json;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent with its length declared
  // Streams the body from this callback instead (curl read-callback contract); with
  // `chunked` the length is not declared.
  std::function<size_t(char*, size_t)> reader;
  long long reader_size = -1;
  bool chunked = false;
  std::string aws_sigv4;             // e.g. "aws:amz:us-east-005:s3"
  std::string userpwd;               // "keyId:secret"
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries (loopback only)
  long timeout_ms = 20000;
};

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  bool has_header(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
  json json_body() const { return json::parse(body, nullptr, false); }
};

HttpResult http(const HttpRequest& req);

// How the S3-side tests sign: libcurl's SigV4 with region and service spelled out, and the
// default credentials.
constexpr const char* kSigV4 = "aws:amz:us-east-005:s3";
constexpr const char* kKeyPair = "devcloud-key-id:devcloud-secret-key";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Polls `pred` every 10 ms until it holds or `deadline` passes.
bool wait_for(const std::function<bool()>& pred,
              std::chrono::milliseconds deadline = std::chrono::seconds(10));

std::string hmac_sha256_hex(const std::string& key, const std::string& data);
std::string sha256_hex(const std::string& data);

// A devcloud on a free loopback port in a private folder, with one seeded account:
// ana@example.com, user id 7, plan basic-mth (2 devices), password "correct horse".
class DevCloudTest : public ::testing::Test {
 protected:
  static constexpr const char* kIngestKey = "test-ingest-key";
  static constexpr const char* kEmail = "ana@example.com";

  void SetUp() override;
  void TearDown() override;
  virtual devcloud::Options options();

  std::string url(const std::string& path) const { return cloud_->base_url() + path; }
  HttpResult get(const std::string& path);
  HttpResult post(const std::string& path, const json& body);
  HttpResult post_raw(const std::string& path, const std::string& body,
                      std::vector<std::string> headers = {});
  HttpResult del(const std::string& path);
  // POST to the control API and expect 200.
  json control(const std::string& path, const json& body);

  std::unique_ptr<devcloud::DevCloud> cloud_;
};

}  // namespace devcloud_test
