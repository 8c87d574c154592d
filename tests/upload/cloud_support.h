#pragma once
// A devcloud running in-process on a free loopback port, with helpers for its control API.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "devcloud.h"
#include "http_client.h"

#include <atomic>

namespace lrtest {

using nlohmann::json;

// Lower-case hex digest of bytes (EVP_sha1(), EVP_sha256()).
inline std::string digest_hex(const EVP_MD* md, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
  return out;
}
inline std::string sha1_hex(const std::string& data) { return digest_hex(EVP_sha1(), data); }

// A journalled body: the devcloud keeps JSON bodies parsed and other bodies as text.
inline json body_of(const json& v) { return v.is_string() ? json::parse(v.get<std::string>(), nullptr, false) : v; }

class Cloud {
 public:
  explicit Cloud(devcloud::Options opts = {}) : cloud_(std::make_unique<devcloud::DevCloud>(std::move(opts))) {
    cloud_->start();
  }
  std::string base() const { return cloud_->base_url(); }
  int port() const { return cloud_->port(); }
  void stop() { cloud_->stop(); }

  json get(const std::string& path) {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30);
    auto r = c.Get(path);
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  json post(const std::string& path, const json& body) {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(30);
    auto r = c.Post(path, body.dump(), "application/json");
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }
  // Control API: POST /__devcloud/<what>.
  json control(const std::string& what, const json& body) { return post("/__devcloud/" + what, body); }
  void clear_faults() {
    httplib::Client c("127.0.0.1", port());
    c.Delete("/__devcloud/faults");
  }
  json journal(const std::string& which, const std::string& query = "") {
    json j = get("/__devcloud/" + which + (query.empty() ? "" : "?" + query));
    return j.is_object() && j.contains(which) ? j[which] : json::array();
  }
  json objects(const std::string& prefix = "") {
    json j = get("/__devcloud/objects?prefix=" + prefix);
    if (j.is_object()) {
      for (const char* k : {"objects", "files", "versions"})
        if (j.contains(k)) return j[k];
    }
    return j;
  }

 private:
  std::unique_ptr<devcloud::DevCloud> cloud_;
};

// Sets environment variables for the lifetime of the object, restoring the old values.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = ::getenv(k.c_str());
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace lrtest

namespace lrtest {

// Sends every request whose URL starts with `from` to `to` instead (the rest of the URL
// kept), through the real libcurl client; counts requests. Lets in-process components that
// build their URLs from the process-wide configuration talk to a devcloud on a free port.
class RedirectClient : public lr::http::Client {
 public:
  RedirectClient(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  lr::http::Response perform(const lr::http::Request& req) override {
    ++calls;
    lr::http::Request r = req;
    if (r.url.rfind(from_, 0) == 0) r.url = to_ + r.url.substr(from_.size());
    last_body = r.body;
    last_headers = r.headers;
    return real_.perform(r);
  }
  std::atomic<int> calls{0};
  std::string last_body;
  std::vector<std::pair<std::string, std::string>> last_headers;

 private:
  std::string from_, to_;
  lr::http::CurlClient real_;
};

}  // namespace lrtest
