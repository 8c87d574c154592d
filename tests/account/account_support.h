/*
 * Gives the account tests a live devcloud, a backend configuration aimed at it and a fresh
 * database in a temporary folder. CloudTest::SetUp starts the cloud first so its URL exists, then
 * swaps the configuration, then opens and initialises the database, and finally seeds one user
 * (user_id 7) through a devcloud control endpoint. TearDown undoes the configuration before
 * stopping the cloud. Every helper goes through http_call; control, fault, clear_faults and
 * journal wrap the /__devcloud/ paths, and subclasses choose the admin key by overriding api_key.
 */
#pragma once
// An in-process devcloud with the backend's configuration pointed at it, and a throwaway
// data folder for the database and the identity file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config.h"
#include "db.h"
#include "devcloud.h"
#include "test_support.h"

namespace lrtest {

using nlohmann::json;

// A status of 0 means no HTTP answer arrived. json_body parses without throwing, so a non-JSON
// body comes back as a discarded value rather than an exception.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type;
  json json_body() const { return json::parse(body, nullptr, false); }
};

// Any method other than "GET" or "POST" is sent as DELETE. On a transport failure the Reply stays
// at status 0 with empty body and content type.
inline Reply http_call(int port, const std::string& method, const std::string& path, const std::string& body = "",
                       const httplib::Headers& headers = {}, const std::string& content_type = "application/json") {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(60);
  httplib::Result r = method == "GET"    ? c.Get(path, headers)
                      : method == "POST" ? c.Post(path, headers, body, content_type)
                                         : c.Delete(path, headers);
  Reply out;
  if (!r) return out;
  out.status = r->status;
  out.body = r->body;
  out.content_type = r->get_header_value("Content-Type");
  return out;
}

// Points the configuration at `base` for the lifetime of the object.
class ScopedAdminBase {
 public:
  // Starts from a copy of the live configuration, so every setting other than the admin base, its
  // public base and the key is kept. The public base is derived from the new base and the prefix
  // already configured.
  explicit ScopedAdminBase(const std::string& base, const std::string& api_key = "") : saved_(lr::config::get()) {
    lr::config::Config c = saved_;
    c.admin_base_url = base;
    c.admin_public_base = lr::config::derive_public_base(base, c.admin_public_prefix);
    c.admin_api_key = api_key;
    lr::config::set_for_tests(c);
  }
  ~ScopedAdminBase() { lr::config::set_for_tests(saved_); }

 private:
  lr::config::Config saved_;
};

class CloudTest : public ::testing::Test {
 protected:
  static constexpr const char* kEmail = "ana@example.com";

  // The order matters: ScopedAdminBase needs the cloud's base URL, so the cloud must already be
  // started.
  void SetUp() override {
    cloud_ = std::make_unique<devcloud::DevCloud>(devcloud::Options{});
    cloud_->start();
    admin_ = std::make_unique<ScopedAdminBase>(cloud_->base_url(), api_key());
    lr::db::open_at((home_.path() / "data").string());
    lr::db::init();
    control("users", json{{"email", kEmail}, {"name", "Ana"}, {"password", "pw"}, {"user_id", 7}});
  }
  // The configuration is restored before the cloud stops, so nothing is left pointing at a dead
  // server.
  void TearDown() override {
    admin_.reset();
    cloud_->stop();
  }
  virtual std::string api_key() { return ""; }

  Reply cloud_call(const std::string& method, const std::string& path, const std::string& body = "") {
    return http_call(cloud_->port(), method, path, body);
  }
  // A status other than 200 is recorded as a non-fatal failure, and the test carries on with
  // whatever body came back.
  json control(const std::string& what, const json& body) {
    Reply r = cloud_call("POST", "/__devcloud/" + what, body.dump());
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    return r.json_body();
  }
  void fault(const json& rule) { control("faults", rule); }
  void clear_faults() { cloud_call("DELETE", "/__devcloud/faults"); }
  // A devcloud journal, e.g. journal("ingest-events", "kind=feedback").
  json journal(const std::string& which, const std::string& query = "") {
    // The devcloud answers with an object keyed by the journal's name, for example {"requests":
    // [...]}; that inner value is returned, or the whole body when the key is absent.
    json j = cloud_call("GET", "/__devcloud/" + which + (query.empty() ? "" : "?" + query)).json_body();
    return j.is_object() && j.contains(which) ? j[which] : j;
  }

  TempDir home_;
  std::unique_ptr<devcloud::DevCloud> cloud_;
  std::unique_ptr<ScopedAdminBase> admin_;
};

}  // namespace lrtest
