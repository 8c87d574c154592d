// Runs the real service binary on a throwaway HOME and a free port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <set>

#include "db.h"
#include "service_fixture.h"

using nlohmann::json;
using lrtest::Child;
using lrtest::TempDir;
namespace fs = std::filesystem;

namespace {

// Each test starts one or more service processes by name. The returned Child is used to signal the
// process, wait for its exit code and read its output streams.
class ServiceProcess : public lrtest::ServiceProcessTest {
 protected:
  std::unique_ptr<Child> start(const std::string& name = "backend") { return launch(name); }
};

}  // namespace

TEST_F(ServiceProcess, ServesHealthOnAFreshHome) {
  auto b = start();
  // The process comes up asynchronously, so every test polls healthy() before sending requests.
  // The process's stderr is printed if it never becomes healthy.
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << b->err();
  auto c = client();
  auto r = c.Get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body), json::parse(R"({"ok": true, "db_schema_version": 1})"));
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  // What a browser asks for: the answer still comes back uncompressed.
  auto br = c.Get("/queue?status=done&limit=2000", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->status, 200);
  EXPECT_FALSE(br->has_header("Content-Encoding")) << br->get_header_value("Content-Encoding");

  fs::path data = home_.path() / ".lumarest";
  EXPECT_TRUE(fs::exists(data / "lumarest.db"));
  // The restore database is expected under the xdg directory inside the throwaway HOME, apart from
  // the main database in .lumarest.
  EXPECT_TRUE(fs::exists(home_.path() / "xdg" / "lumarest" / "lumarest-restore.db"));
  EXPECT_TRUE(fs::exists(lock_path()));

  auto conn = lr::db::Connection::open((data / "lumarest.db").string(), 2000);
  std::set<std::string> tables;
  // Tables and views are collected together, so v_user_active_plan in the list below is checked
  // the same way as the tables.
  auto st = conn->prepare_uncached("SELECT name FROM sqlite_master WHERE type IN ('table','view')");
  while (st.step()) tables.insert(st.col_text(0));
  for (const char* t : {"uploaded_files", "queue", "dirs", "watch_dirs", "restored_suppress", "seen",
                        "v_user_active_plan", "restore_jobs", "restore_items", "verification_state"}) {
    EXPECT_TRUE(tables.count(t)) << t;
  }

  auto missing = c.Get("/no/such/route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body), json::parse(R"({"detail": "Not Found"})"));

  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
  // A clean SIGTERM exit must remove the lock file.
  EXPECT_FALSE(fs::exists(lock_path())) << "lock file not released at shut-down";
}

TEST_F(ServiceProcess, SecondStartLeavesAndKilledInstanceIsReplaced) {
  auto first = start("first");
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << first->err();
  // Holds the lock path's file type, which must be a regular file while the first instance runs.
  auto lock_inode = fs::status(lock_path()).type();
  ASSERT_EQ(lock_inode, fs::file_type::regular);

  auto t0 = std::chrono::steady_clock::now();
  auto second = start("second");
  // A second instance must leave with exit code 0 within a second, and the timing check that
  // follows shows it did not wait first.
  EXPECT_EQ(second->wait_exit(std::chrono::seconds(1)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(fs::exists(lock_path())) << "second start removed the first's lock";
  EXPECT_TRUE(healthy());

  // SIGKILL gives the first instance no chance to clean up, so its lock stays. The third start
  // must still take over despite that stale lock.
  first->signal(SIGKILL);
  first->wait_exit(std::chrono::seconds(5));
  EXPECT_TRUE(fs::exists(lock_path())) << "a killed instance leaves its lock behind";

  auto third = start("third");
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << third->err();
  EXPECT_TRUE(fs::exists(lock_path()));
  // SIGINT must end the service with exit code 0, just as SIGTERM does.
  third->signal(SIGINT);
  EXPECT_EQ(third->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(ServiceProcess, CrossOriginAndHostRules) {
  auto b = start();
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << b->err();
  auto c = client();

  // Sends an OPTIONS preflight for a POST carrying a content-type header, as a browser does before
  // a cross-origin JSON post.
  auto preflight = [&](const std::string& origin) {
    return c.Options("/dirs", {{"Origin", origin},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "content-type"}});
  };
  // An allowed origin gets itself echoed back, credentials allowed, POST listed among the methods
  // and the requested header returned.
  auto ok = preflight("http://localhost:3000");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_NE(ok->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(ok->get_header_value("Access-Control-Allow-Headers"), "content-type");

  // A foreign origin's preflight is refused with 403 and carries no Allow-Origin header.
  auto bad = preflight("https://example.com");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 403);
  EXPECT_FALSE(bad->has_header("Access-Control-Allow-Origin"));

  // The custom-scheme origin is allowed on a plain GET and is echoed back.
  auto get = c.Get("/health", {{"Origin", "lumarest://localhost"}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), "lumarest://localhost");

  // A POST from a foreign origin is refused with 403 and a detail message, not only denied CORS
  // headers.
  auto cross_post = c.Post("/health", {{"Origin", "https://example.com"}}, "{}", "application/json");
  ASSERT_TRUE(cross_post);
  EXPECT_EQ(cross_post->status, 403);
  EXPECT_EQ(json::parse(cross_post->body)["detail"], "Origin not allowed");

  // A Host header naming another host, even with the right port, is answered with 400, although
  // the request carries no Origin.
  auto rebound = c.Post("/health", {{"Host", "evil.example:" + std::to_string(port_)}}, "{}",
                        "application/json");
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 400);

  // Without an Origin header, the response carries no CORS headers at all.
  auto plain = c.Get("/health");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_FALSE(plain->has_header("Access-Control-Allow-Origin"));
}
