// The real service binary on a throwaway HOME against odd input and everyday habits: paths
// holding NUL, requests without a length, idle and slow connections, a second start while the
// first still holds the instance lock, and special files where photos are expected.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "db.h"
#include "service_fixture.h"

using nlohmann::json;
using lrtest::Child;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A raw TCP connection to the service, for requests no well-behaved client would send.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  bool ok() const { return ok_; }
  bool send(const std::string& s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }
  // Reads until the bytes hold one whole response with a Content-Length body, or the peer stops.
  std::string read_response() {
    std::string got;
    char buf[4096];
    for (;;) {
      auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) {
          size_t len = std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + len) return got;
        }
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Hardening : public lrtest::ServiceProcessTest {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  httplib::Result call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto c = client();
    c.set_read_timeout(20);
    if (method == "GET") return c.Get(path);
    if (method == "DELETE") return c.Delete(path);
    return c.Post(path, body, "application/json");
  }
  int64_t count(const std::string& where) {
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    auto st = c->prepare_uncached("SELECT COUNT(*) FROM queue WHERE " + where);
    return st.step() ? st.col_int(0) : -1;
  }
  std::string error_of(const std::string& path) {
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    auto st = c->prepare_uncached("SELECT status || ' ' || coalesce(error, '') FROM queue WHERE path = ?");
    st.bind(1, path);
    return st.step() ? st.col_text(0) : "<no row>";
  }
  fs::path pictures() {
    fs::path p = home_.path() / "Pictures";
    fs::create_directories(p);
    return p;
  }
  void stop(std::unique_ptr<Child>& b) {
    b->signal(SIGTERM);
    EXPECT_EQ(b->wait_exit(10s), 0);
  }
};

TEST_F(Hardening, PathsHoldingNulNeverReachTheFileSystem) {
  auto b = start_serving();
  const std::string dir = pictures().string();
  ASSERT_EQ(call("POST", "/dirs", json{{"path", dir}}.dump())->status, 200);
  lrtest::write_file(pictures() / "sub" / "kept.jpg", "jpeg");

  const std::string nul_path = dir + std::string(1, '\0') + "x";
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    json answer;
  } cases[] = {
      {"add", "POST", "/dirs", json{{"path", nul_path}}.dump(), 400,
       json{{"detail", "Directory not found: " + nul_path}}},
      {"add_non_recursive", "POST", "/dirs", json{{"path", nul_path}, {"recursive", false}}.dump(), 400,
       json{{"detail", "Directory not found: " + nul_path}}},
      {"rescan", "POST", "/dirs/rescan", json{{"path", nul_path}}.dump(), 200, json{{"ok", true}}},
      // Would unwatch the folder before the NUL if the text reached the watcher.
      {"delete", "DELETE", "/dirs?path=" + httplib::detail::encode_query_param(nul_path), "", 200,
       json{{"ok", true}}},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.name << ": no answer";
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(json::parse(r->body, nullptr, false), c.answer) << c.name;
  }
  EXPECT_EQ(json::parse(call("GET", "/dirs")->body), json::parse("[{\"path\": " + json(dir).dump() + ", \"recursive\": true}]"));
  // Only the real folder's file was ever queued (the rescan walked nothing), and the folder is
  // still watched.
  lrtest::write_file(pictures() / "after.jpg", "jpeg after");
  ASSERT_TRUE(lrtest::wait_for([&] { return count("path = '" + dir + "/after.jpg'") == 1; })) << b->out();
  EXPECT_EQ(count("1"), 2);
  EXPECT_EQ(count("instr(path, char(0)) > 0"), 0);
  stop(b);
}

TEST_F(Hardening, ARequestWithoutALengthHasAnEmptyBody) {
  auto b = start_serving();
  RawConn conn(port_);
  ASSERT_TRUE(conn.ok());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(conn.send("POST /queue/requeue_errors HTTP/1.1\r\n" + host() + "\r\n"));
  std::string answer = conn.read_response();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "waited for a body that never comes";
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{\"ok\":true,\"requeued\":0}"), std::string::npos) << answer;
  // The connection stays usable for the next request.
  ASSERT_TRUE(conn.send("GET /health HTTP/1.1\r\n" + host() + "\r\n"));
  EXPECT_NE(conn.read_response().find("\"ok\":true"), std::string::npos);
  stop(b);
}

TEST_F(Hardening, IdleAndSlowConnectionsNeitherStallHealthNorHoldUpTheStop) {
  auto b = start_serving();
  std::vector<std::unique_ptr<RawConn>> idle, slow;
  for (int i = 0; i < 32; ++i) {  // a web view keeps several of these between its polls
    idle.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(idle.back()->send("GET /health HTTP/1.1\r\n" + host() + "\r\n"));
    ASSERT_NE(idle.back()->read_response().find("200 OK"), std::string::npos);
  }
  for (int i = 0; i < 8; ++i) {  // clients that send their request a byte at a time
    slow.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(slow.back()->send("GET /heal"));
  }
  std::atomic<bool> done{false};
  std::thread dribble([&] {
    while (!done) {
      for (auto& s : slow) s->send("X");
      std::this_thread::sleep_for(300ms);
    }
  });

  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(healthy());
    // The stall this guards against lasts the keep-alive time-out (seconds); a loaded 2-core
    // machine alone can take a second to schedule the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "health waited for a free thread";
  }
  auto t0 = std::chrono::steady_clock::now();
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the stop waited for clients";
  EXPECT_FALSE(fs::exists(lock_path()));
  done = true;
  dribble.join();
}

TEST_F(Hardening, ALiveLockHolderIsNeverDisplaced) {
  // Someone holds the instance lock but does not serve yet (an instance still starting up).
  fs::create_directories(lock_path().parent_path());
  int holder = ::open(lock_path().c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  struct stat before {};
  ::stat(lock_path().c_str(), &before);

  auto b = launch("waiting");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(healthy()) << "started beside a live holder";
  EXPECT_EQ(b->wait_exit(1ms), -1) << "left although the holder never served";
  struct stat during {};
  ASSERT_EQ(::stat(lock_path().c_str(), &during), 0) << "deleted a lock file it did not hold";
  EXPECT_EQ(during.st_ino, before.st_ino);

  ::close(holder);  // the holder ends
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << b->out() << b->err();
  int probe = ::open(lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the new instance does not hold the lock";
  ::close(probe);
  stop(b);
}

TEST_F(Hardening, AStartWhileTheFirstShutsDownWaitsForIt) {
  auto first = start_serving("first");
  RawConn keep(port_);  // an idle keep-alive connection the first instance still serves
  ASSERT_TRUE(keep.send("GET /health HTTP/1.1\r\n" + host() + "\r\n"));
  ASSERT_NE(keep.read_response().find("200 OK"), std::string::npos);

  first->signal(SIGTERM);
  auto second = launch("second");
  bool both = false;
  while (first->wait_exit(1ms) == -1) {
    // Answered while the first had not ended yet: two instances at once.
    if (healthy() && first->wait_exit(1ms) == -1) both = true;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(both) << second->out();
  EXPECT_EQ(first->wait_exit(1ms), 0);
  ASSERT_TRUE(lrtest::wait_for([&] { return healthy(); })) << second->out() << second->err();
  stop(second);
}

TEST_F(Hardening, SpecialFilesWithAPhotoNameDoNotBlockFingerprinting) {
  auto b = start_serving();
  fs::path dir = pictures();
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  lrtest::write_file(dir / "real.jpg", "real jpeg bytes");
  // The folder rescan offers every entry that is not a folder.
  ASSERT_EQ(json::parse(call("POST", "/dirs/rescan", json{{"path", dir.string()}}.dump())->body), json({{"ok", true}}));
  ASSERT_EQ(count("1"), 3);
  ASSERT_TRUE(lrtest::wait_for([&] { return count("status = 'error'") == 2 && count("length(sha1) = 40") == 1; },
                               20s))
      << b->out();
  EXPECT_EQ(error_of((dir / "pipe.jpg").string()),
            "error checksum_error:NotARegularFile:not a regular file (named pipe): '" + (dir / "pipe.jpg").string() + "'");
  EXPECT_EQ(error_of((dir / "zero.jpg").string()),
            "error checksum_error:NotARegularFile:not a regular file (character device): '" + (dir / "zero.jpg").string() +
                "'");
  EXPECT_EQ(error_of((dir / "real.jpg").string()), "pending ");
  stop(b);
}

}  // namespace
