// The real service binary on a throwaway HOME: files dropped into a watched folder, and the
// queue across a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "db.h"
#include "service_fixture.h"

using nlohmann::json;
using lrtest::Child;
using lrtest::TempDir;
namespace fs = std::filesystem;

namespace {

class Pipeline : public lrtest::ServiceProcessTest {
 protected:
  std::unique_ptr<Child> start(const std::string& name) { return start_serving(name); }
  json get(const std::string& path) {
    httplib::Client cl("127.0.0.1", port_);
    auto r = cl.Get(path);
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  json post(const std::string& path, const json& body) {
    httplib::Client cl("127.0.0.1", port_);
    auto r = cl.Post(path, body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  int64_t count(const std::string& where) {
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    auto st = c->prepare_uncached("SELECT COUNT(*) FROM queue WHERE " + where);
    return st.step() ? st.col_int(0) : -1;
  }
};

}  // namespace

TEST_F(Pipeline, PhotosCopiedIntoAWatchedFolderAreQueuedAndFingerprinted) {
  auto b = start("backend");
  fs::path watched = home_.path() / "Pictures";
  fs::create_directories(watched);
  ASSERT_EQ(post("/dirs", {{"path", watched.string()}}), json({{"ok", true}}));

  fs::path camera = home_.path() / "card";
  for (int i = 0; i < 20; ++i) {
    std::string content = i == 19 ? "photo 3" : "photo " + std::to_string(i);  // 19 repeats 3
    lrtest::write_file(camera / ("IMG_" + std::to_string(1000 + i) + ".JPG"), content + std::string(5000, 'x'));
  }
  for (int i = 0; i < 20; ++i) {
    std::string name = "IMG_" + std::to_string(1000 + i) + ".JPG";
    fs::copy_file(camera / name, watched / name);
  }
  ASSERT_TRUE(lrtest::wait_for(
      [&] {
        // Fingerprinted rows wait as pending; with no identity on this device an upload
        // worker sets them aside as "no_identity" once it claims them.
        return count("(status = 'pending' OR (status = 'error' AND error = 'no_identity')) AND "
                     "length(checksum) = 64 AND length(sha1) = 40") == 19 &&
               count("status = 'done' AND error = 'duplicate'") == 1;
      },
      std::chrono::seconds(15)))
      << b->out();
  EXPECT_EQ(count("1"), 20);
  // Either copy of the repeated photo may be fingerprinted first; the other is its duplicate.
  EXPECT_EQ(count("status = 'done' AND error = 'duplicate' AND "
                  "(path LIKE '%IMG_1019.JPG' OR path LIKE '%IMG_1003.JPG')"), 1);
  json stats = get("/queue/stats");
  EXPECT_EQ(stats["pending"].get<int>() + stats["error"].get<int>(), 19) << stats;
  EXPECT_EQ(stats["done"], 1);
  EXPECT_EQ(stats["uploading"], 0);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}

TEST_F(Pipeline, InFlightRowsArePendingAfterARestart) {
  {
    auto b = start("first");
    b->signal(SIGTERM);
    ASSERT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
  }
  {
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    int n = 0;
    for (const char* s : {"claimed", "ticketing", "ready", "uploading", "uploading", "done"}) {
      // Real files with digests in place, so nothing but the restart changes their rows.
      fs::path p = home_.path() / "files" / (std::to_string(n++) + ".jpg");
      lrtest::write_file(p, p.string());
      c->prepare_uncached("INSERT INTO queue(path, status, checksum, sha1) VALUES (?, ?, ?, ?)")
          .bind_all(p.string(), s, std::string(64, 'a' + n), std::string(40, 'a' + n))
          .run();
    }
  }
  auto b = start("second");
  EXPECT_EQ(count("status IN ('claimed','ticketing','ready','uploading')"), 0);
  // Back to pending; with no identity on this device an upload worker may already have
  // claimed them again and set them aside as "no_identity".
  EXPECT_EQ(count("status = 'pending' OR (status = 'error' AND error = 'no_identity')"), 5);
  EXPECT_NE(b->out().find("[queue-resume] re-queued 2 item(s) from 'uploading' \u2192 'pending'"), std::string::npos)
      << b->out();
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(std::chrono::seconds(5)), 0);
}
