/*
 * Unit tests for the service's process-level helpers: the watchdog that parses a process listing
 * and reacts when watched processes vanish, the single-instance lock guard, the loopback port
 * probe, the HTTP Host and Origin checks, and the declarative body and query validators. Watchdog
 * tests inject the liveness check and a short period, so the streak of misses can be counted
 * exactly. Guard tests inject the probe to pick each outcome. Only the environment test changes
 * process state, and it unsets the variable before it returns.
 */
#include "service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "api.h"
#include "test_support.h"

using namespace lr;
using lrtest::TempDir;
using nlohmann::json;

TEST(Watchdog, FindsShellProcessesInTheListing) {
  const std::string listing =
      "  PID COMMAND\n"
      "    1 /sbin/launchd\n"
      "  210 /Applications/Lumarest.app/Contents/MacOS/Lumarest\n"
      "  211 /Applications/Lumarest.app/Contents/MacOS/bin/lumarest-backend\n"
      "  300 /opt/lumarest/LUMAREST-APP -m\n"
      "  301 /usr/bin/lumarest-app\n"
      "  42 /usr/bin/lumarest-app\n"        // our own id
      "abc /usr/bin/lumarest-app\n"         // not a number
      "  400\n"                             // one field
      "\xff\xfe  500 /x/lumarest-app\n";    // undecodable bytes dropped
  // Kept are the four lines naming the shell, in listing order. Dropped are the header, the
  // backend binary, the caller's own pid 42, a non-numeric pid and a line with no command. On the
  // last line the bad bytes are dropped but pid 500 still counts.
  EXPECT_EQ(service::parse_shell_pids(listing, 42), (std::vector<int>{210, 300, 301, 500}));
  // A listing with no shell process yields an empty vector.
  EXPECT_TRUE(service::parse_shell_pids("  PID COMMAND\n 9 /bin/zsh\n", 1).empty());
}

TEST(Watchdog, SignalsAfterTwoMissingChecksInARow) {
  std::atomic<int> checks{0};
  std::atomic<bool> gone{false};
  // Alive for the first two checks, then gone for good.
  service::ParentWatchdog wd({.alive = [&](int) { return ++checks <= 2; },
                              .on_gone = [&] { gone = true; },
                              .period = std::chrono::milliseconds(5)});
  ASSERT_TRUE(wd.start({123}));
  ASSERT_TRUE(lrtest::wait_for([&] { return gone.load(); }, std::chrono::seconds(5)));
  // Checks 1 and 2 are alive, and checks 3 and 4 miss, so on_gone fires on the second miss in a
  // row. The count still being 4 after the signal shows the loop stops checking once it has
  // signalled.
  EXPECT_EQ(checks.load(), 4);
  wd.stop();
}

TEST(Watchdog, ABriefGapResetsTheStreak) {
  std::atomic<int> checks{0};
  std::atomic<bool> gone{false};
  // missing, alive, missing, missing -> gone only after the fourth check.
  service::ParentWatchdog wd({.alive = [&](int) { int n = ++checks; return n == 2; },
                              .on_gone = [&] { gone = true; },
                              .period = std::chrono::milliseconds(5)});
  ASSERT_TRUE(wd.start({7}));
  ASSERT_TRUE(lrtest::wait_for([&] { return gone.load(); }, std::chrono::seconds(5)));
  // Check 1 misses, check 2 is alive and resets the streak, then checks 3 and 4 miss. That makes
  // two in a row only at check 4.
  EXPECT_EQ(checks.load(), 4);
}

TEST(Watchdog, NoProcessesMeansNoThreadAndStopIsPrompt) {
  service::ParentWatchdog idle({.on_gone = [] {}});
  // With no pids to watch, start returns false and no thread is made.
  EXPECT_FALSE(idle.start({}));
  EXPECT_FALSE(idle.running());
  for (int i = 0; i < 20; ++i) {
    service::ParentWatchdog wd({.alive = [](int) { return true; }, .on_gone = [] {},
                                .period = std::chrono::milliseconds(3000)});
    ASSERT_TRUE(wd.start({1}));
    auto t0 = std::chrono::steady_clock::now();
    wd.stop();
    // stop must wake the thread out of its 3 s wait instead of sleeping the period out. Twenty
    // rounds catch a stop that races the thread's first sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
}

TEST(Watchdog, OnlyExactOneDisablesIt) {
  struct Case {
    const char* value;
    bool enabled;
  } cases[] = {{nullptr, true}, {"1", false}, {"true", true}, {"0", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("LR_DISABLE_WATCHDOG", c.value, 1);
    } else {
      ::unsetenv("LR_DISABLE_WATCHDOG");
    }
    // Only the exact text "1" turns the watchdog off; unset, "true" and "0" all leave it on.
    EXPECT_EQ(service::watchdog_enabled(), c.enabled) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("LR_DISABLE_WATCHDOG");
}

TEST(Guard, Outcomes) {
  TempDir dir;
  std::string lock = (dir.path() / "lumarest-backend.lock").string();

  {  // Another instance answers the probe: leave at once, touching nothing.
    lrtest::write_file(lock, "theirs");
    service::SingleInstanceGuard g(lock, [] { return true; });
    // The probe reports a live instance, so acquire backs off without holding the file. The
    // following release of an unheld guard leaves the other instance's file untouched.
    EXPECT_EQ(g.acquire(), service::GuardOutcome::AnotherInstance);
    EXPECT_FALSE(g.held());
    g.release();
    EXPECT_EQ(lrtest::read_file(lock), "theirs");
  }
  {  // A file left by a killed process and nobody serving: replaced.
    service::SingleInstanceGuard g(lock, [] { return false; });
    // Nobody answers, so the leftover file is taken over and emptied, and release then deletes it.
    EXPECT_EQ(g.acquire(), service::GuardOutcome::Proceed);
    EXPECT_TRUE(g.held());
    EXPECT_EQ(lrtest::read_file(lock), "");
    g.release();
    EXPECT_FALSE(lrtest::fs::exists(lock));
  }
  {  // The file appears between the two probes' answers: the second probe wins.
    lrtest::write_file(lock, "");
    int probes = 0;
    service::SingleInstanceGuard g(lock, [&] { return ++probes == 2; });
    // The first probe says nobody and the second says someone, so the guard asks again before
    // taking the file and yields, leaving the file in place.
    EXPECT_EQ(g.acquire(), service::GuardOutcome::AnotherInstance);
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(lrtest::fs::exists(lock));
  }
  {  // The lock folder does not exist: an unexpected error surfaces.
    service::SingleInstanceGuard g((dir.path() / "missing" / "x.lock").string(), [] { return false; });
    // A lock path in a missing folder is not mapped to an outcome but thrown as std::system_error.
    EXPECT_THROW(g.acquire(), std::system_error);
  }
}

TEST(Guard, ProbeSeesAListeningPort) {
  int port = lrtest::free_port();
  // A port nothing listens on gives false within the 0.2 s timeout.
  EXPECT_FALSE(service::probe_port(port, 0.2));
  httplib::Server srv;
  // The server binds a port of its own choosing, and the probe must see that port once it is
  // listening.
  int bound = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  ASSERT_TRUE(lrtest::wait_for([&] { return srv.is_running(); }));
  EXPECT_TRUE(service::probe_port(bound, 0.2));
  // The server is stopped first so that listen_after_bind returns and the join can finish.
  srv.stop();
  t.join();
}

TEST(HttpGuards, HostAndOrigin) {
  struct HostCase {
    const char* host;
    bool ok;
  } hosts[] = {{"127.0.0.1:8001", true}, {"localhost:8001", true}, {"LOCALHOST:8001", true},
               {"[::1]:8001", true},     {"127.0.0.1", false},     {"127.0.0.1:8002", false},
               {"evil.example:8001", false}, {"", false}, {"127.0.0.1.evil.example:8001", false}};
  for (const auto& c : hosts) EXPECT_EQ(api::host_allowed(c.host, 8001), c.ok) << c.host;

  struct OriginCase {
    const char* origin;
    bool ok;
  } origins[] = {{"http://localhost", true},          {"http://localhost:3000", true},
                 {"http://127.0.0.1", true},          {"lumarest://localhost", true},
                 {"http://lumarest.localhost", true}, {"https://lumarest.localhost", true},
                 {"https://example.com", false},      {"http://localhost:3001", false},
                 {"null", false},                     {"http://127.0.0.1:8001", false}};
  for (const auto& c : origins) EXPECT_EQ(api::origin_allowed(c.origin), c.ok) << c.origin;
}

TEST(HttpShapes, BodiesAndQueries) {
  using api::Type;
  json out;
  // Object with declared fields.
  auto dirs = api::object_body({{.name = "path", .type = Type::String, .required = true},
                                {.name = "recursive", .type = Type::Bool, .dflt = true}});
  EXPECT_TRUE(api::check_body(dirs, R"({"path": "/p"})", out).empty());
  // A missing optional field is filled into out from its default.
  EXPECT_EQ(out["recursive"], true);
  // Each error carries "loc" as ["body", field] plus a "type" code; here the code reports the
  // required field as missing.
  EXPECT_EQ(api::check_body(dirs, R"({"recursive": false})", out)[0]["loc"], json({"body", "path"}));
  EXPECT_EQ(api::check_body(dirs, R"({"path": 5})", out)[0]["type"], "string_type");
  EXPECT_EQ(api::check_body(dirs, R"([1])", out)[0]["type"], "dict_type");
  EXPECT_EQ(api::check_body(dirs, "{oops", out)[0]["type"], "json_invalid");
  // An empty body is "missing" for the required object, while the optional array below accepts it
  // and yields [].
  EXPECT_EQ(api::check_body(dirs, "", out)[0]["type"], "missing");
  // Array of texts, optional.
  auto exts = api::array_of(Type::String, true);
  EXPECT_TRUE(api::check_body(exts, "", out).empty());
  EXPECT_EQ(out, json::array());
  EXPECT_FALSE(api::check_body(exts, R"([".jpg", 3])", out).empty());
  EXPECT_FALSE(api::check_body(exts, R"({"a": 1})", out).empty());
  // Object whose values are texts.
  auto texts = api::object_of(Type::String);
  EXPECT_TRUE(api::check_body(texts, R"({"policy": "skip"})", out).empty());
  EXPECT_FALSE(api::check_body(texts, R"({"policy": 1})", out).empty());

  // Query parameters with ranges and defaults.
  auto q = api::no_body({{.name = "limit", .type = Type::Int, .min = 1, .max = 2000, .dflt = 250},
                         {.name = "status", .type = Type::String, .dflt = "pending"}});
  struct Case {
    const char* limit;
    bool ok;
  } cases[] = {{"1", true}, {"2000", true}, {"0", false}, {"2001", false}, {"ten", false}, {"5x", false}};
  for (const auto& c : cases) {
    httplib::Request req;
    req.params.emplace("limit", c.limit);
    EXPECT_EQ(api::check_query(q, req, out).empty(), c.ok) << c.limit;
  }
  httplib::Request none;
  EXPECT_TRUE(api::check_query(q, none, out).empty());
  // With no parameters every field takes its default.
  EXPECT_EQ(out, json({{"limit", 250}, {"status", "pending"}}));
}
