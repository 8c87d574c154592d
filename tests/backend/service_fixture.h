#pragma once
// The real service binary on a throwaway HOME, its own temporary folder and a free port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>

#include "test_support.h"

namespace lrtest {

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    fs::create_directories(home_.path() / "tmp");
    env_ = {{"HOME", home_.str()},
            {"TMPDIR", (home_.path() / "tmp").string()},
            {"XDG_DATA_HOME", (home_.path() / "xdg").string()},
            {"LR_BACKEND_PORT", std::to_string(port_)},
            {"LR_ADMIN_BASE_URL", "http://127.0.0.1:9"},  // nothing listens there
            {"LR_DISABLE_WATCHDOG", "1"}};
  }
  // Starts the service without waiting for it.
  std::unique_ptr<Child> launch(const std::string& name = "backend") {
    return std::make_unique<Child>(LR_BACKEND_BIN, env_, home_.path(), name);
  }
  // Starts the service and waits until it answers GET /health.
  std::unique_ptr<Child> start_serving(const std::string& name = "backend") {
    auto c = launch(name);
    EXPECT_TRUE(wait_for([&] { return healthy(); })) << c->err();
    return c;
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2);
    return c;
  }
  bool healthy() {
    auto c = client();
    auto r = c.Get("/health");
    return r && r->status == 200;
  }
  fs::path lock_path() const { return home_.path() / "tmp" / "lumarest-backend.lock"; }
  fs::path main_db() const { return home_.path() / ".lumarest" / "lumarest.db"; }

  TempDir home_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
};

}  // namespace lrtest
