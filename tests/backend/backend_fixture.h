#pragma once
// An in-process backend on a throwaway data folder and a free port: the real routers, the
// real database and the real watcher, reached over HTTP like the interface reaches them.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app.h"
#include "db.h"
#include "restore_db.h"
#include "test_support.h"
#include "workers/checksum_worker.h"
#include "workers/initial_sync.h"
#include "workers/uploader.h"
#include "workers/watcher.h"

namespace lrtest {

using nlohmann::json;

struct HttpResult {
  int status = 0;
  json body;
  std::string raw;
};

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    lr::db::open_at((home_.path() / "data").string());
    lr::restore_db::set_folder_override((home_.path() / "restore").string());
    lr::uploader::_reset_quota_for_tests();
    lr::watcher::_clear_tables();
    lr::app::run_startup_sequence();
    // Route tests look at rows as the routes left them; tests of the pipeline start the
    // worker themselves.
    if (!keep_checksum_worker_) lr::checksum_worker::checksum_worker().stop();
    if (!keep_upload_workers_) lr::uploader::stop();
    port_ = server_.bind_to_any_port("127.0.0.1");
    lr::app::build_server(server_, port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(wait_for([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    lr::initial_sync::wait_idle(std::chrono::seconds(30));
    server_.stop();
    if (thread_.joinable()) thread_.join();
    lr::uploader::stop();
    lr::checksum_worker::checksum_worker().stop();
    lr::watcher::stop();
  }

  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60);
    auto r = method == "GET"    ? c.Get(path)
             : method == "POST" ? c.Post(path, body, "application/json")
                                : c.Delete(path);
    HttpResult out;
    if (!r) return out;
    out.status = r->status;
    out.raw = r->body;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  std::vector<std::string> queued_paths(const std::string& status = "") {
    std::vector<std::string> out;
    std::lock_guard lk(lr::db::db_lock());
    auto st = lr::db::shared().prepare_uncached(
        status.empty() ? "SELECT path FROM queue ORDER BY path" : "SELECT path FROM queue WHERE status = ? ORDER BY path");
    if (!status.empty()) st.bind(1, status);
    while (st.step()) out.push_back(st.col_text(0));
    return out;
  }

  bool keep_checksum_worker_ = false;
  bool keep_upload_workers_ = false;
  TempDir home_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace lrtest
