#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace lr::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls pred every 5 ms until it holds or the deadline passes; at the deadline pred is checked one
// last time, so a condition that turned true during the final sleep still counts as success.
template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (!pred()) {
    if (Clock::now() >= end) return pred();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Lower-case hex, high nibble first, two characters per input byte, so a 32-byte SHA-256 digest
// becomes the 64 characters the Authorization regex expects.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xF];
  }
  return out;
}

// Hex SHA-256 of the bytes, used both for the canonical request hash and for the expected
// x-amz-content-sha256 of in-memory bodies.
std::string sha256_hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hex(d, n);
}

// Returns the raw MAC bytes, not hex, because the SigV4 key derivation feeds each result in as the
// key of the next HMAC.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), d, &n);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Deterministic, non-repeating-looking bytes, so that a dropped or reordered piece shows.
std::string pattern(size_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    const size_t k = offset + i;
    // Each byte depends only on its absolute position k, so pieces produced at any offset
    // concatenate to pattern(0, total); the multiply and shift scatter the values so that a
    // shifted or duplicated piece no longer matches.
    out[i] = static_cast<char>((k * 2654435761u) >> 13);
  }
  return out;
}

// A copy of one request as the server received it, taken under the fixture's mutex so tests can
// read it after the handler has returned.
struct Seen {
  std::string method;
  std::string target;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    // A missing header reads as the sentinel "<absent>" rather than "", so a test can tell an
    // absent header from one sent with an empty value.
    return it == headers.end() ? "<absent>" : it->second;
  }
};

// Recomputes an AWS Signature Version 4 from the request exactly as it arrived, as S3 does.
// Returns "" when it matches, else what differs.
std::string verify_sigv4(const Seen& r, const std::string& secret) {
  // Captures access key, date, region, service, signed header list and signature; regex_match
  // needs the whole header to fit, so an extra or reordered field reports as malformed.
  static const std::regex kAuth(
      R"(AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/([^/]+)/aws4_request, )"
      R"(SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64}))");
  std::smatch m;
  const std::string auth = r.header("Authorization");
  if (!std::regex_match(auth, m, kAuth)) return "malformed Authorization: " + auth;
  const std::string date = m[2], region = m[3], service = m[4], signed_headers = m[5];
  const std::string amz_date = r.header("x-amz-date");

  std::string canonical_headers;
  std::stringstream names(signed_headers);
  // Signed header names are taken in the order the client listed them and looked up in what
  // arrived, so a header the client signed but never sent fails here.
  for (std::string name; std::getline(names, name, ';');) {
    auto it = r.headers.find(name);
    if (it == r.headers.end()) return "signed header did not arrive: " + name;
    canonical_headers += name + ":" + it->second + "\n";
  }
  // Path and query are used exactly as received, not re-encoded, so the check also proves the
  // client signed the same encoded form it put on the wire.
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string query =
      r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  // The payload hash line is the x-amz-content-sha256 header itself; when it says UNSIGNED-PAYLOAD
  // the body bytes never enter the signature.
  const std::string canonical_request = r.method + "\n" + path + "\n" + query + "\n" +
                                        canonical_headers + "\n" + signed_headers + "\n" +
                                        r.header("x-amz-content-sha256");
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + sha256_hex(canonical_request);
  // The signing key is an HMAC chain through date, region, service and the literal aws4_request,
  // starting from "AWS4" plus the secret; a wrong secret changes every link and so the final
  // signature.
  const std::string key =
      hmac(hmac(hmac(hmac("AWS4" + secret, date), region), service), "aws4_request");
  const std::string sig = hmac(key, to_sign);
  const std::string want = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  // On mismatch the canonical request is returned, so a failing assertion shows what the server
  // side hashed.
  if (want != m[6].str()) return "signature mismatch; canonical request was:\n" + canonical_request;
  return "";
}

// 1 MiB served in slices of at most 64 KiB, so the /stream body takes at least 16 provider calls
// and the client sees more than one chunk.
constexpr size_t kStreamSize = 1 << 20;
constexpr size_t kStreamPiece = 64 * 1024;

// A real HTTP server on 127.0.0.1 and a free port, with the routes the tests speak to.
class HttpClientTest : public ::testing::Test {
 protected:
  // Routes are registered before the port is bound; handlers run on server threads, so fixture
  // state they touch goes through mu_.
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_header("X-Reply-Id", "r-1");
      // GET and HEAD answer a fixed 11-byte text so HEAD can check Content-Length without a body;
      // other verbs echo the received body for byte-exact comparison.
      res.set_content(req.method == "HEAD" || req.method == "GET" ? "hello world" : req.body,
                      "text/plain");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Patch("/echo", echo);
    server_.Delete("/echo", echo);
    // The regex routes let any key under /bucket reach the echo handler, which the SigV4 test
    // signs against.
    server_.Put("/bucket/.*", echo);
    server_.Get("/bucket/.*", echo);

    server_.Post("/json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      auto in = nlohmann::json::parse(req.body);
      nlohmann::json out = {{"echo", in}, {"token", req.get_header_value("Authorization")}};
      res.status = 201;
      res.set_content(out.dump(), "application/json");
    });
    server_.Get("/json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      nlohmann::json out = {{"name", req.get_param_value("name")}};
      res.set_content(out.dump(), "application/json");
    });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/echo", 302);
    });
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The status is taken from the path, so one route serves every error code the tests try.
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"code":)" + req.matches[1].str() + "}", "application/json");
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kStreamSize, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // httplib calls again with a larger offset until kStreamSize
                                 // bytes are written; each slice is computed from its absolute
                                 // offset, so the whole body equals pattern(0, kStreamSize).
                                 const size_t n = std::min(length, kStreamPiece);
                                 const std::string piece = pattern(offset, n);
                                 return sink.write(piece.data(), n);
                               });
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Parks the handler until TearDown sets released_ or 20 s pass, so the client's
      // whole-request time-out fires first.
      wait_released();
      res.set_content("late", "text/plain");
    });
    server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream",
                               [this](size_t, size_t, httplib::DataSink&) {
                                 // Headers are out; the body never comes.
                                 wait_released();
                                 // Returning false after the wait ends the response without any of
                                 // the 1000 declared bytes, which leaves the client in a stalled
                                 // body until its low-speed limit trips.
                                 return false;
                               });
    });

    // The ContentReader form hands the body to the handler as it arrives, so the truncation
    // happens mid-upload rather than after the client has finished.
    server_.Post("/shrink", [this](const httplib::Request&, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
      bool first = true;
      reader([&](const char*, size_t) {
        if (first) {
          first = false;
          std::lock_guard lock(mu_);
          // Cuts the client's source file to 1024 bytes on the first chunk; the client then
          // reaches end of file long before the size it declared in Content-Length.
          std::filesystem::resize_file(shrink_path_, 1024);
        }
        return true;
      });
      res.set_content("done", "text/plain");
    });

    // Binding before listening gives SetUp the chosen free port at once and fails early when none
    // is available.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind blocks on its thread until server_.stop(); the wait below keeps a test
    // from connecting before the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(wait_for([this] { return server_.is_running(); }, 5s));
    // Process id plus test name keeps folders apart across parallel test processes and across
    // tests in one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("lr_http_client_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }

  void TearDown() override {
    {
      // released_ is set under the lock and then notified, so a handler in wait_released cannot
      // miss the wake-up; without it stop() and join() would hang up to 20 s on a parked /slow or
      // /stall handler.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
    std::filesystem::remove_all(dir_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.target, req.headers, req.body});
  }
  // Returns an empty Seen when nothing was recorded, so a test that expected a request reads empty
  // fields instead of touching an empty vector.
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  void wait_released() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [this] { return released_; });
  }

  // Returns the path as a string, the form Request::body_file takes.
  std::string write_file(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::filesystem::path dir_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<Seen> seen_;
  std::string shrink_path_;  // the upload route truncates this file once bytes arrive
  // Shared by the fixture's tests; the concurrency test goes through default_client() instead.
  CurlClient client_;
};

// A JSON POST goes out with the caller's headers unchanged, and the server sees Content-Length 31,
// the byte length of the body literal.
TEST_F(HttpClientTest, JsonRoundTripWithHeaders) {
  Request post;
  post.method = "POST";
  post.url = url("/json");
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t-42"}};
  post.body = R"({"user_id":7,"items":["a","b"]})";
  Response r = client_.perform(post);
  ASSERT_FALSE(r.transport_error) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(
      nlohmann::json::parse(r.body),
      nlohmann::json::parse(R"({"echo":{"user_id":7,"items":["a","b"]},"token":"Bearer t-42"})"));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(last().header("Content-Type"), "application/json");
  EXPECT_EQ(last().header("Content-Length"), "31");

  Request get;
  // url_encode_query must escape space, ampersand, equals, slash, plus and the non-ASCII bytes so
  // that the server decodes name back to exactly the original text.
  get.url = url("/json?name=" + url_encode_query("a b&c=d/\xC3\xA9+"));
  r = client_.perform(get);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "{\"name\":\"a b&c=d/\xC3\xA9+\"}");
  EXPECT_EQ(last().method, "GET");
}

// Names come back lower-cased in the order received, lookup through header() ignores case, and an
// unknown name gives an empty string.
TEST_F(HttpClientTest, ResponseHeaderNamesAreLowerCasedInOrder) {
  Request req;
  req.url = url("/echo");
  Response r = client_.perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  std::vector<std::string> names;
  for (const auto& [k, v] : r.headers) names.push_back(k);
  // cpp-httplib sends its headers sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "keep-alive",
                                             "x-reply-id"}));
  EXPECT_EQ(r.header("X-REPLY-ID"), "r-1");
  EXPECT_EQ(r.header("x-missing"), "");
}

// Only POST, PUT, PATCH and a DELETE given a body carry Content-Length, with POST and PUT sending
// an explicit 0 when empty; chunking, an Expect header and a default Content-Type must never
// appear.
TEST_F(HttpClientTest, BodyFramingPerVerb) {
  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::string content_length;  // as received by the server
  };
  const Case cases[] = {
      {"get", "GET", "", "<absent>"},
      {"delete without body", "DELETE", "", "<absent>"},
      {"delete with body", "DELETE", "x", "1"},
      {"empty post", "POST", "", "0"},
      {"empty put", "PUT", "", "0"},
      {"patch", "PATCH", "{}", "2"},
      {"post", "POST", "hello", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = url("/echo");
    req.body = c.body;
    Response r = client_.perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    const Seen s = last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body);
    EXPECT_EQ(s.header("Content-Length"), c.content_length);
    EXPECT_EQ(s.header("Transfer-Encoding"), "<absent>");
    EXPECT_EQ(s.header("Expect"), "<absent>");
    // libcurl's form content type must not sneak in: it would be wrong for JSON bodies.
    EXPECT_EQ(s.header("Content-Type"), "<absent>");
  }
}

// HEAD keeps the server's Content-Length of 11 for the GET text while the client reads no body.
TEST_F(HttpClientTest, HeadReturnsHeadersWithoutBody) {
  Request req;
  req.method = "HEAD";
  req.url = url("/echo");
  Response r = client_.perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "11");
  EXPECT_EQ(last().method, "HEAD");
}

TEST_F(HttpClientTest, FileBodyIsStreamedWithContentLength) {
  // 5 MiB plus 3 bytes, so the length is not a multiple of a power-of-two buffer; 5 × 1048576 + 3
  // = 5242883 is the Content-Length the server must see.
  const std::string content = pattern(0, 5 * 1024 * 1024 + 3);
  const std::string path = write_file("upload.bin", content);
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    Request req;
    req.method = method;
    req.url = url("/echo");
    req.body = "ignored when a file is given";
    // body_file takes precedence over body: the text is not sent, and the received bytes must
    // equal the file.
    req.body_file = path;
    Response r = client_.perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    const Seen s = last();
    EXPECT_EQ(s.header("Content-Length"), "5242883");
    EXPECT_EQ(s.header("Transfer-Encoding"), "<absent>");
    EXPECT_EQ(s.header("Expect"), "<absent>");
    EXPECT_TRUE(s.body == content) << "body differs; received " << s.body.size() << " bytes";
  }

  Request missing;
  missing.method = "POST";
  missing.url = url("/echo");
  missing.body_file = (dir_ / "nope.bin").string();
  // A missing file fails before connecting, as a transport error with status 0 and the OS error
  // text in the message.
  Response r = client_.perform(missing);
  EXPECT_TRUE(r.transport_error);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error,
            "cannot open request body file " + missing.body_file + ": No such file or directory");

  // A named pipe would block the open until a writer came; a device never ends. Both are
  // refused at once, before anything is sent.
  const std::string fifo = (dir_ / "photo.jpg").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string dev_link = (dir_ / "zero.jpg").string();
  std::filesystem::create_symlink("/dev/zero", dev_link);
  for (const std::string& path : {fifo, dev_link}) {
    Request odd;
    odd.method = "PUT";
    odd.url = url("/echo");
    odd.body_file = path;
    // Runs perform on another thread so a blocking open shows up as a 5 s time-out here instead of
    // hanging the test binary.
    auto pending = std::async(std::launch::async, [&] { return client_.perform(odd); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // A non-blocking write open of the FIFO succeeds only while a reader waits, which is the
      // stuck open; it releases it so the future finishes before FAIL returns and destroys odd,
      // which the task holds by reference.
      int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // let the stuck open return
      pending.wait();
      if (unblock >= 0) ::close(unblock);
      FAIL() << "perform blocked on " << path;
    }
    Response refused = pending.get();
    EXPECT_TRUE(refused.transport_error) << path;
    EXPECT_EQ(refused.error, "request body file is not a readable regular file: " + path);
  }
}

// The sparse file is 64 << 20 = 67108864 bytes; the server truncates it once bytes arrive, and the
// client must abort with curl code 42 and a message naming the declared size instead of sending a
// short body.
TEST_F(HttpClientTest, FileThatShrinksDuringUploadAbortsIt) {
  // Sparse, so that it is quick to make and far larger than the socket buffers.
  const std::string path = write_file("shrinking.bin", "");
  std::filesystem::resize_file(path, 64 << 20);
  {
    std::lock_guard lock(mu_);
    shrink_path_ = path;
  }
  Request req;
  req.method = "POST";
  req.url = url("/shrink");
  req.body_file = path;
  Response r = client_.perform(req);
  EXPECT_TRUE(r.transport_error);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.curl_code, 42);
  EXPECT_EQ(r.error,
            "request body file " + path + " ended before its declared size of 67108864 bytes");
}

// on_headers fires once, before any body byte, with status and length; with on_body set the body
// goes only to the callback, so r.body stays empty.
TEST_F(HttpClientTest, ResponseBodyStreamsToCallbackInPieces) {
  std::string got;
  int pieces = 0;
  std::vector<std::string> events;
  Request req;
  req.url = url("/stream");
  req.on_headers = [&](const Response& head) {
    events.push_back("headers " + std::to_string(head.status) + " " +
                     head.header("content-length") + " body-so-far " + std::to_string(got.size()));
    return true;
  };
  req.on_body = [&](const char* data, size_t len) {
    got.append(data, len);
    ++pieces;
    return true;
  };
  Response r = client_.perform(req);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(events, std::vector<std::string>{"headers 200 1048576 body-so-far 0"});
  EXPECT_EQ(r.body, "");
  EXPECT_GT(pieces, 1);
  EXPECT_TRUE(got == pattern(0, kStreamSize)) << "received " << got.size() << " bytes";
}

// on_body returning false after the first piece aborts the transfer part-way, reported as a
// transport error and not as a time-out.
TEST_F(HttpClientTest, CallbacksCanAbortTheTransfer) {
  Request req;
  req.url = url("/stream");
  size_t got = 0;
  req.on_body = [&](const char*, size_t len) {
    got += len;
    return false;
  };
  Response r = client_.perform(req);
  EXPECT_TRUE(r.transport_error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error, "aborted by on_body");
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, kStreamSize);

  got = 0;
  // Returning false from on_headers on a 200 stops before any body arrives, so got stays 0.
  req.on_headers = [](const Response& head) { return head.status != 200; };
  r = client_.perform(req);
  EXPECT_TRUE(r.transport_error);
  EXPECT_EQ(r.error, "aborted by on_headers");
  EXPECT_EQ(got, 0u);

  // An exception thrown in a callback leaves perform() as that exception rather than turning into
  // an error Response.
  req.on_headers = [](const Response&) -> bool { throw std::runtime_error("boom"); };
  EXPECT_THROW(client_.perform(req), std::runtime_error);
}

TEST_F(HttpClientTest, TimeOutsAreReportedAsTimedOut) {
  struct Case {
    const char* name;
    const char* path;
    double timeout_s;
    double low_speed_timeout_s;
  };
  // /slow trips the 0.5 s whole-request limit because headers never come; /stall sends headers
  // then nothing, so only the 1 s low-speed limit can end it; each must finish well under 5 s with
  // curl code 28.
  const Case cases[] = {
      {"whole request", "/slow", 0.5, 0.0},
      {"stalled body", "/stall", 0.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.url = url(c.path);
    req.timeout_s = c.timeout_s;
    req.low_speed_timeout_s = c.low_speed_timeout_s;
    const auto start = Clock::now();
    Response r = client_.perform(req);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(r.transport_error);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.curl_code, 28);
    EXPECT_FALSE(r.ok());
  }
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  // A port that was free a moment ago and that nobody listens on.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 makes the kernel choose a free port; closing the socket before the request
  // leaves a port that refuses connections.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);

  Request req;
  req.method = "PUT";
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  // Signing is requested so the test can check that the secret never appears in the error text.
  req.sigv4 = SigV4{"aws:amz:us-east-005:s3", "KEYID123", "very-secret-app-key"};
  Response r = client_.perform(req);
  EXPECT_TRUE(r.transport_error);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.curl_code, 7);
  EXPECT_NE(r.error.find("(curl code 7)"), std::string::npos) << r.error;
  EXPECT_EQ(r.error.find("very-secret-app-key"), std::string::npos) << r.error;
}

TEST_F(HttpClientTest, HttpErrorsAreStatusesNotTransportErrors) {
  // HTTP error statuses come back as ordinary responses with their body and an empty error; only
  // ok() reports them as failures.
  for (long status : {400L, 401L, 404L, 429L, 500L, 503L}) {
    SCOPED_TRACE(status);
    Request req;
    req.url = url("/status/" + std::to_string(status));
    Response r = client_.perform(req);
    EXPECT_FALSE(r.transport_error) << r.error;
    EXPECT_EQ(r.status, status);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.body, R"({"code":)" + std::to_string(status) + "}");
    EXPECT_EQ(r.error, "");
  }
}

// The 302 and its Location header come back as they are rather than being followed to /echo.
TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  Request req;
  req.url = url("/moved");
  Response r = client_.perform(req);
  EXPECT_FALSE(r.transport_error) << r.error;
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("location"), "/echo");
}

TEST_F(HttpClientTest, SigV4SignedRequestsVerify) {
  // Space and plus in the key must be percent-encoded while the slash stays, and the server must
  // receive the target in exactly that form.
  const std::string key_path = "/bucket/" + percent_encode_path("photos/a b+c.jpg");
  ASSERT_EQ(key_path, "/bucket/photos/a%20b%2Bc.jpg");
  const std::string file = write_file("photo.jpg", pattern(7, 3 * 1024 * 1024));
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  struct Case {
    const char* name;
    const char* method;
    std::string body;
    std::string body_file;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want_content_sha;
  };
  // In-memory bodies are signed with their own SHA-256, the file body as UNSIGNED-PAYLOAD, the GET
  // expects the fixed empty_sha value, and a payload hash the caller set is kept as given.
  const Case cases[] = {
      {"put from memory",
       "PUT",
       "hello s3",
       "",
       {{"Content-Type", "image/jpeg"}},
       sha256_hex("hello s3")},
      {"put from file",
       "PUT",
       "",
       file,
       {{"x-amz-server-side-encryption", "AES256"}, {"Content-Type", "image/jpeg"}},
       "UNSIGNED-PAYLOAD"},
      {"get", "GET", "", "", {}, empty_sha},
      {"caller's payload hash kept",
       "PUT",
       "abc",
       "",
       {{"X-Amz-Content-Sha256", "UNSIGNED-PAYLOAD"}},
       "UNSIGNED-PAYLOAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = url(key_path);
    req.body = c.body;
    req.body_file = c.body_file;
    req.headers = c.headers;
    // The secret holds a slash and a plus; the verifier uses its raw bytes, so any altering of it
    // by the client shows as a mismatch.
    req.sigv4 = SigV4{"aws:amz:us-east-005:s3", "KEYID123", "secret/app+key"};
    Response r = client_.perform(req);
    ASSERT_TRUE(r.ok()) << r.error;
    const Seen s = last();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.target, "/bucket/photos/a%20b%2Bc.jpg");
    EXPECT_EQ(s.header("Authorization").rfind("AWS4-HMAC-SHA256 Credential=KEYID123/", 0), 0u)
        << s.header("Authorization");
    EXPECT_NE(s.header("Authorization").find("/us-east-005/s3/aws4_request, "), std::string::npos)
        << s.header("Authorization");
    EXPECT_TRUE(std::regex_match(s.header("x-amz-date"), std::regex(R"(\d{8}T\d{6}Z)")))
        << s.header("x-amz-date");
    EXPECT_EQ(s.header("x-amz-content-sha256"), c.want_content_sha);
    EXPECT_EQ(s.body.size(), c.body_file.empty() ? c.body.size() : 3u * 1024 * 1024);
    // Also catches a header that is signed but never sent (libcurl 7.88 with an empty "Expect:").
    EXPECT_EQ(verify_sigv4(s, "secret/app+key"), "");
    // The verifier is not a rubber stamp.
    EXPECT_NE(verify_sigv4(s, "another-secret"), "");
  }
}

TEST_F(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  // Six threads of five calls share default_client(); each thread counts only into its own slot of
  // good, so the tally needs no lock, and every call must get back its own body.
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Request req;
        req.method = "POST";
        req.url = url("/echo");
        req.body = "thread " + std::to_string(t) + " call " + std::to_string(i);
        Response r = default_client().perform(req);
        if (r.ok() && r.body == req.body) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, std::vector<int>(kThreads, kEach));
}

// Writes a self-signed certificate for 127.0.0.1 and its key as PEM files.
void make_self_signed(const std::string& cert_path, const std::string& key_path) {
  // A fresh P-256 key per call, so the two certificates of the TLS test never vouch for each
  // other.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // Version value 2 selects X.509 v3, which extensions such as subjectAltName require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago to an hour ahead, which tolerates small clock skew and outlasts the
  // test.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key, so it is self-signed and
  // trusted only when supplied as a CA bundle.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  ASSERT_NE(san, nullptr);
  X509_add_ext(cert, san, -1);
  X509_EXTENSION_free(san);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Each case sets or unsets SSL_CERT_FILE before perform; ca_file on the request outranks the
// environment, host checks use the certificate's IP entry, and insecure skips verification;
// failures must be transport errors with curl code 60.
TEST(HttpClientTls, VerifiesPeerAgainstConfiguredBundle) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("lr_http_client_tls_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string other = (dir / "other.pem").string(), other_key = (dir / "other.key").string();
  make_self_signed(cert, key);
  make_self_signed(other, other_key);

  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/hi", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(wait_for([&] { return server.is_running(); }, 5s));

  // The caller's SSL_CERT_FILE is saved and put back after the loop so later tests in the process
  // see the same environment.
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string saved_env = saved ? saved : "";
  struct Case {
    const char* name;
    const char* host;
    std::string env;  // SSL_CERT_FILE; "" = unset
    std::string ca_file;
    bool insecure;
    bool want_ok;
  };
  const Case cases[] = {
      {"not in the default trust store", "127.0.0.1", "", "", false, false},
      {"bundle from SSL_CERT_FILE", "127.0.0.1", cert, "", false, true},
      {"SSL_CERT_FILE holds another certificate", "127.0.0.1", other, "", false, false},
      {"bundle from the request wins", "127.0.0.1", other, cert, false, true},
      {"host name does not match", "localhost", cert, "", false, false},
      {"insecure", "localhost", other, "", true, true},
  };
  CurlClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env.empty()) {
      ::unsetenv("SSL_CERT_FILE");
    } else {
      ::setenv("SSL_CERT_FILE", c.env.c_str(), 1);
    }
    Request req;
    req.url = std::string("https://") + c.host + ":" + std::to_string(port) + "/hi";
    req.ca_file = c.ca_file;
    req.insecure = c.insecure;
    Response r = client.perform(req);
    if (c.want_ok) {
      EXPECT_TRUE(r.ok()) << r.error;
      EXPECT_EQ(r.body, "hi");
    } else {
      EXPECT_TRUE(r.transport_error);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.curl_code, 60) << r.error;
    }
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved_env.c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  server.stop();
  thread.join();
  std::filesystem::remove_all(dir);
}

// Only unreserved characters and the slash pass through; every other byte in the table, including
// each byte of multi-byte UTF-8, becomes upper-case %XX.
TEST(PercentEncodePath, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"unreserved kept", "AZaz09-._~", "AZaz09-._~"},
      {"slash kept", "a/b/c.jpg", "a/b/c.jpg"},
      {"space", "a b", "a%20b"},
      {"plus", "a+b", "a%2Bb"},
      {"cjk", "\xE8\x87\xAA\xE7\x94\xB1", "%E8%87%AA%E7%94%B1"},
      {"outside the BMP (U+10400)", "\xF0\x90\x90\x80", "%F0%90%90%80"},
      {"always-encoded set", "\"#%&<>?[\\]^`{|}", "%22%23%25%26%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {"sub-delims too", "!$'()*,:;=@", "%21%24%27%28%29%2A%2C%3A%3B%3D%40"},
      {"controls and DEL", std::string("\x01\x7F\n", 3), "%01%7F%0A"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_encode_path(c.in), c.want) << c.name;
  }
}

// Query encoding turns space into plus and, unlike path encoding, escapes the slash.
TEST(UrlEncodeQuery, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc-._~", "abc-._~"},
      {"space becomes plus", "a b", "a+b"},
      {"plus and ampersand", "a+b&c=d", "a%2Bb%26c%3Dd"},
      {"email", "me@example.com", "me%40example.com"},
      {"slash", "x/y", "x%2Fy"},
      {"utf-8", "\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_encode_query(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lr::http
