#include "support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>

namespace devcloud_test {
namespace {

size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    auto b = value.find_first_not_of(" \t");
    auto e = value.find_last_not_of(" \t\r\n");
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    static_cast<std::multimap<std::string, std::string>*>(user)->emplace(name, value);
  } else if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue): forget the interim headers.
    static_cast<std::multimap<std::string, std::string>*>(user)->clear();
  }
  return size * n;
}

size_t call_reader(char* buf, size_t size, size_t n, void* user) {
  return (*static_cast<std::function<size_t(char*, size_t)>*>(user))(buf, size * n);
}

std::string to_hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

}  // namespace

HttpResult http(const HttpRequest& req) {
  HttpResult out;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  for (const auto& h : req.headers) headers = curl_slist_append(headers, h.c_str());
  for (const auto& r : req.resolve) resolve = curl_slist_append(resolve, r.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, req.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
  if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  auto reader = req.reader;
  if (req.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (req.method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    if (!reader && req.body) {
      auto data = std::make_shared<std::string>(*req.body);
      auto pos = std::make_shared<size_t>(0);
      reader = [data, pos](char* buf, size_t max) {
        size_t n = std::min(max, data->size() - *pos);
        std::copy(data->data() + *pos, data->data() + *pos + n, buf);
        *pos += n;
        return n;
      };
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data->size()));
    } else if (req.reader_size >= 0) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.reader_size));
    }
  } else if (req.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (!reader) {
      const std::string& b = req.body ? *req.body : std::string();
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, b.c_str());
    } else if (!req.chunked) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.reader_size));
    }
  } else if (req.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (reader) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, call_reader);
    curl_easy_setopt(curl, CURLOPT_READDATA, &reader);
  }
  if (req.chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  if (!req.aws_sigv4.empty()) {
    curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, req.aws_sigv4.c_str());
    curl_easy_setopt(curl, CURLOPT_USERPWD, req.userpwd.c_str());
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
  return out;
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

std::string hmac_sha256_hex(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return to_hex(out, n);
}

std::string sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return to_hex(out, n);
}

devcloud::Options DevCloudTest::options() {
  devcloud::Options o;
  o.ingest_key = kIngestKey;
  return o;
}

void DevCloudTest::SetUp() {
  cloud_ = std::make_unique<devcloud::DevCloud>(options());
  cloud_->start();
  json seeded = control("/__devcloud/users", {{"email", kEmail},
                                              {"name", "Ana"},
                                              {"user_id", 7},
                                              {"password", "correct horse"},
                                              {"plan_code", "basic-mth"}});
  ASSERT_EQ(seeded["user"]["user_id"], 7);
}

void DevCloudTest::TearDown() { cloud_.reset(); }

HttpResult DevCloudTest::get(const std::string& path) { return http({.url = url(path)}); }

HttpResult DevCloudTest::post(const std::string& path, const json& body) {
  return post_raw(path, body.dump(), {"Content-Type: application/json"});
}

HttpResult DevCloudTest::post_raw(const std::string& path, const std::string& body,
                                  std::vector<std::string> headers) {
  return http({.method = "POST", .url = url(path), .headers = std::move(headers), .body = body});
}

HttpResult DevCloudTest::del(const std::string& path) {
  return http({.method = "DELETE", .url = url(path)});
}

json DevCloudTest::control(const std::string& path, const json& body) {
  HttpResult r = post(path, body);
  EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  return r.json_body();
}

}  // namespace devcloud_test
