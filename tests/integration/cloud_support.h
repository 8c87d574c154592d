/*
 * Runs a devcloud server inside the test process and wraps its /__devcloud control routes, so that
 * tests can add users, store objects, set or clear fault rules, and read back the requests the
 * server received. The constructor starts the server, and every helper goes through control, which
 * opens a new loopback client for each call.
 */
#pragma once
// The devcloud in-process, and the control calls the integration tests use to seed it and
// read what it received.
#include <httplib.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "devcloud.h"

namespace lrtest {

using nlohmann::json;

// Gives the SHA-1 digest as lowercase hex, two characters per byte with the high nibble first.
inline std::string sha1_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha1(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < len; ++i) {
    s += digits[out[i] >> 4];
    s += digits[out[i] & 15];
  }
  return s;
}

class Cloud {
 public:
  Cloud() : dc_(devcloud::Options{}) { dc_.start(); }
  std::string base() const { return dc_.base_url(); }
  int port() const { return dc_.port(); }

  // Any method other than GET or DELETE is sent as a POST, and a null body is posted as "{}". A
  // failed connection, or any status of 300 or above, throws with the URL. A body that is not JSON
  // parses to a discarded value instead of throwing.
  json control(const std::string& method, const std::string& path, const json& body = nullptr) {
    httplib::Client c("127.0.0.1", dc_.port());
    c.set_read_timeout(30);
    std::string url = "/__devcloud" + path;
    auto r = method == "GET" ? c.Get(url)
             : method == "DELETE"
                 ? c.Delete(url)
                 : c.Post(url, body.is_null() ? "{}" : body.dump(), "application/json");
    if (!r) throw std::runtime_error("devcloud control call failed: " + url);
    if (r->status >= 300)
      throw std::runtime_error("devcloud " + url + " -> " + std::to_string(r->status) + " " +
                               r->body);
    return json::parse(r->body, nullptr, false);
  }
  void add_user(const std::string& email, int64_t user_id) {
    control("POST", "/users", {{"email", email}, {"user_id", user_id}, {"password", "pw"}});
  }
  // Stores one version as an upload would; returns its SHA-1.
  std::string put_object(const std::string& name, const std::string& content,
                         const std::string& action = "upload", bool unverified = false) {
    control("POST", "/objects",
            {{"name", name}, {"content", content}, {"action", action}, {"unverified", unverified}});
    // The hash is computed here from the content, not read back from the server.
    return sha1_hex(content);
  }
  void fault(const json& rule) { control("POST", "/faults", rule); }
  void clear_faults() { control("DELETE", "/faults"); }
  // Admin calls received whose path matches the glob.
  json requests(const std::string& glob) {
    // The glob is query-encoded so that it arrives as one value. Only the "requests" member of the
    // answer is returned.
    return control("GET",
                   "/requests?path=" + httplib::detail::encode_query_param(glob))["requests"];
  }

 private:
  devcloud::DevCloud dc_;
};

}  // namespace lrtest
