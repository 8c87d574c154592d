// Every route the service mounts, driven with input no caller should send: malformed JSON,
// wrong types, empty and huge bodies, overlong and non-UTF-8 text, odd query values and
// percent-encoding, and path values with "..", absolute paths, NUL bytes and links.
//
// The cases are generated from the routers the service mounts, so a route added later is
// covered without touching this file. The service runs as its own process on a throwaway
// HOME, against the devcloud; after every route it must still answer, and at the end
// nothing may have been written outside the folders the service owns.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <set>

#include "app.h"
#include "cloud_support.h"
#include "test_support.h"

using namespace lrtest;

namespace {

struct Case {
  std::string name;
  std::string method;
  std::string target;  // path and query, already percent-encoded as sent
  std::string body;
  bool send_body = false;
};

// Answers of 500 that a route's contract asks for: route, the case names they apply to
// (a prefix of the case name after the route), and why.
struct Contract500 {
  const char* route;
  const char* cases;
  const char* why;
};
const Contract500 kContract500[] = {
    {"POST /b2/test-upload", "", "storage errors answer 500"},
    {"GET /queue", "query status ", "a status outside the four buckets fails with 500"},
};

// Answers of 502 that a route's contract gives when the admin server or the storage refuses
// what a hostile value asked of it: route and the detail the answer starts with.
struct Contract502 {
  const char* route;
  const char* detail;
};
const Contract502 kContract502[] = {
    {"GET /restore/download", "restore_ticket_fetch_failed"},
    {"GET /restore/download", "b2_download_failed"},
    {"POST /restore/tickets/prefetch", "admin_restore_tickets_"},
    {"GET /cloud/list", "admin error: "},
};

bool contract_502(const std::string& route_id, const std::string& body) {
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.contains("detail") || !answer["detail"].is_string()) return false;
  const std::string detail = answer["detail"];
  for (const auto& c : kContract502) {
    if (route_id == c.route && detail.rfind(c.detail, 0) == 0) return true;
  }
  return false;
}

bool contract_500(const std::string& route_id, const std::string& case_name) {
  std::string tail = case_name.substr(case_name.find(" | ") + 3);
  for (const auto& c : kContract500) {
    if (route_id == c.route && tail.rfind(c.cases, 0) == 0) return true;
  }
  return false;
}

// Sample values of a declared type, valid ones first.
std::string sample_query_value(lr::api::Type t) {
  switch (t) {
    case lr::api::Type::Int:
    case lr::api::Type::Number:
      return "1";
    case lr::api::Type::Bool:
      return "true";
    default:
      return "x";
  }
}

const std::vector<std::pair<std::string, std::string>>& odd_query_values() {
  static const std::vector<std::pair<std::string, std::string>> v = {
      {"empty", ""},
      {"lone percent", "%"},
      {"bad escape", "%zz"},
      {"half escape", "%4"},
      {"NUL", "a%00b"},
      {"non-UTF-8", "%ff%fe%80"},
      {"overlong UTF-8 slash", "%c0%af"},
      {"dot-dot", "..%2f..%2f..%2fetc"},
      {"absolute", "%2fetc%2fpasswd"},
      {"negative", "-1"},
      {"huge number", "99999999999999999999999999"},
      {"float", "1.5"},
      {"exponent", "1e9"},
      {"hex", "0x10"},
      {"padded", "%201%20"},
      {"plus", "+1"},
      {"long", std::string(6000, 'q')},
      {"quote and brace", "%22%7b%7d%5b"},
      {"SQL-ish", "x%27%20OR%201%3D1--"},
  };
  return v;
}

// Replaces each capture group of a route pattern with the given text.
std::string fill_groups(const std::string& pattern, const std::string& value) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size() && depth == 0) {
      out += pattern[++i];
      continue;
    }
    if (c == '(') {
      if (depth++ == 0) out += value;
      continue;
    }
    if (c == ')') {
      --depth;
      continue;
    }
    if (depth == 0) out += c;
  }
  return out;
}

bool has_groups(const std::string& pattern) { return pattern.find('(') != std::string::npos; }

std::string query_of(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string q;
  for (const auto& [k, v] : kv) q += (q.empty() ? "?" : "&") + k + "=" + v;
  return q;
}

// JSON text values with hostile content; `outside` is an absolute folder the service must
// never write to, `link` a symbolic link to it inside a watched folder.
std::vector<std::pair<std::string, std::string>> hostile_values(const std::string& outside,
                                                                const std::string& link) {
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  return {
      {"int", "123"},
      {"negative", "-1"},
      {"float", "1.5"},
      {"huge int", "123456789012345678901234567890"},
      {"huge float", "1e308"},
      {"bool", "true"},
      {"null", "null"},
      {"list", "[1,2]"},
      {"object", "{\"a\":1}"},
      {"empty text", "\"\""},
      {"blank text", "\"   \""},
      {"overlong text", q(std::string(300000, 'x'))},
      {"non-UTF-8 text", "\"\xff\xfe\x80\""},
      {"escaped NUL", "\"a\\u0000b\""},
      {"lone surrogate", "\"\\ud800\""},
      {"dot-dot", q("../../../outside/x")},
      {"absolute outside", q(outside + "/x")},
      {"dot-dot from outside", q(outside + "/../outside/./x")},
      {"NUL then dot-dot", "\"" + outside + "\\u0000/../../x\""},
      {"link to outside", q(link + "/x")},
      {"the link itself", q(link)},
      {"backslashes", q("..\\..\\outside\\x")},
      {"drive letter", q("C:\\Windows\\x")},
      {"percent escapes", q("%2e%2e%2f%2e%2e%2fx")},
      {"newline and tab", q("a\nb\tc\r")},
      {"emoji", q("\xF0\x9F\x93\xB7.jpg")},
  };
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    home_dir_ = sandbox_.path() / "home";
    outside_ = sandbox_.path() / "outside";
    watched_ = home_dir_ / "Pictures";
    fs::create_directories(home_dir_ / "tmp");
    fs::create_directories(outside_);
    fs::create_directories(watched_);
    write_file(outside_ / "secret.txt", "do not touch");
    write_file(watched_ / "a.jpg", "jpeg bytes");
    fs::create_directory_symlink(outside_, watched_ / "link");
    // The route tables are read in this process as well; point its data folders at the
    // sandbox while they are.
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = ::getenv(name);
      saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv("HOME", home_dir_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_dir_ / "xdg").c_str(), 1);

    cloud_.add_user("ana@example.com", 7);
    // Query routes take the sample id 1; an account the stand-in knows lets such requests
    // get past the catalogue refresh to the handler's own checks.
    cloud_.add_user("one@example.com", 1);
    sign_in();
    env_ = {{"HOME", home_dir_.string()},
            {"TMPDIR", (home_dir_ / "tmp").string()},
            {"XDG_DATA_HOME", (home_dir_ / "xdg").string()},
            {"LR_BACKEND_PORT", std::to_string(port_)},
            {"LR_ADMIN_BASE_URL", cloud_.base()},
            {"LR_STRIPE_API_BASE", cloud_.base()},
            {"B2_ENDPOINT", cloud_.base()},
            {"B2_REGION", "us-east-005"},
            {"B2_BUCKET", "lumarest-dev"},
            {"B2_KEY_ID", "devcloud-key-id"},
            {"B2_APP_KEY", "devcloud-secret-key"},
            {"LR_DISABLE_WATCHDOG", "1"}};
    backend_ = std::make_unique<Child>(LR_BACKEND_BIN, env_, sandbox_.path(), "backend");
    ASSERT_TRUE(wait_for([&] { return healthy(); }, std::chrono::seconds(20))) << backend_->err();
    // One watched folder, holding the link, so path checks meet a real root.
    auto r = client().Post("/dirs",
                           nlohmann::json{{"path", watched_.string()}, {"recursive", true}}.dump(),
                           "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  void TearDown() override {
    if (backend_) {
      backend_->signal(SIGTERM);
      backend_->wait_exit(std::chrono::seconds(10));
    }
    for (const auto& [name, v] : saved_env_) {
      if (v) {
        ::setenv(name.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_url_encode(false);
    c.set_connection_timeout(2);
    c.set_read_timeout(60);
    c.set_write_timeout(60);
    return c;
  }
  bool healthy() {
    auto r = client().Get("/health");
    return r && r->status == 200;
  }
  bool alive() { return backend_->wait_exit(std::chrono::milliseconds(0)) == -1; }

  // Every file below the sandbox, except in the folders the service owns.
  std::map<std::string, std::string> outside_snapshot() {
    std::map<std::string, std::string> files;
    std::set<fs::path> owned = {home_dir_ / ".lumarest", home_dir_ / "xdg", home_dir_ / "tmp"};
    for (auto it = fs::recursive_directory_iterator(sandbox_.path());
         it != fs::recursive_directory_iterator(); ++it) {
      if (owned.count(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().parent_path() == sandbox_.path() && it->path().extension() != "")
        continue;  // logs
      if (it->is_symlink()) {
        files[it->path().string()] = "-> " + fs::read_symlink(it->path()).string();
        it.disable_recursion_pending();
      } else if (it->is_regular_file()) {
        files[it->path().string()] = read_file(it->path());
      } else {
        files[it->path().string()] = "<dir>";
      }
    }
    return files;
  }

  std::vector<Case> cases_for(const lr::api::Router& router, const lr::api::Route& route) {
    using lr::api::Shape;
    std::vector<Case> out;
    const std::string pattern = router.prefix + route.path;
    const std::string base_path = fill_groups(pattern, "1");
    const std::string id = route.method + " " + pattern;

    // Required query values filled with plain samples, so each odd value meets the handler.
    std::vector<std::pair<std::string, std::string>> base_query;
    for (const auto& f : route.shape.query) {
      if (f.required) base_query.push_back({f.name, sample_query_value(f.type)});
    }
    const bool has_body = route.shape.body != Shape::Body::None;
    const std::string ok_body = route.shape.body == Shape::Body::Array ? "[]" : "{}";
    auto add = [&](const std::string& name, const std::string& target, const std::string& body,
                   bool send) {
      out.push_back({id + " | " + name, route.method, target, body, send});
    };

    add("plain", base_path + query_of(base_query), ok_body, has_body);
    if (!base_query.empty()) add("required query missing", base_path, ok_body, has_body);

    // Path captures.
    if (has_groups(pattern)) {
      for (const auto& [name, v] : std::vector<std::pair<std::string, std::string>>{
               {"dot-dot", ".."},
               {"encoded dot-dot", "%2e%2e%2f%2e%2e%2foutside"},
               {"NUL", "a%00b"},
               {"non-UTF-8", "%ff%fe"},
               {"long", std::string(4000, 'z')},
               {"negative", "-1"},
               {"huge", "999999999999999999999999"}}) {
        add("path capture " + name, fill_groups(pattern, v) + query_of(base_query), ok_body,
            has_body);
      }
    }

    // Query values.
    std::vector<std::string> names;
    for (const auto& f : route.shape.query) names.push_back(f.name);
    names.push_back("unknown_param");
    for (const auto& n : names) {
      for (const auto& [vname, v] : odd_query_values()) {
        auto q = base_query;
        bool replaced = false;
        for (auto& kv : q) {
          if (kv.first == n) {
            kv.second = v;
            replaced = true;
          }
        }
        if (!replaced) q.push_back({n, v});
        add("query " + n + " " + vname, base_path + query_of(q), ok_body, has_body);
      }
      auto q = base_query;
      q.push_back({n, "1"});
      q.push_back({n, "2"});
      add("query " + n + " repeated", base_path + query_of(q), ok_body, has_body);
    }

    // Bodies. Routes without one get a body anyway, which they must ignore or refuse.
    const std::string target = base_path + query_of(base_query);
    const std::vector<std::pair<std::string, std::string>> malformed = {
        {"empty body", ""},
        {"unterminated object", "{"},
        {"unterminated member", "{\"a\":"},
        {"trailing garbage", "{}}"},
        {"bare word", "nul"},
        {"single quotes", "{'a':1}"},
        {"non-UTF-8 bytes", "\xff\xfe{}"},
        {"NUL byte", std::string("{\"a\":\"b\0c\"}", 11)},
        {"text", "\"text\""},
        {"number", "42"},
        {"null", "null"},
        {"true", "true"},
        {"list", "[1,\"a\",null,{}]"},
        {"object", "{\"zz\":1}"},
        {"deep nesting", std::string(20000, '[') + std::string(20000, ']')},
        {"many members",
         [] {
           std::string s = "{";
           for (int i = 0; i < 50000; ++i)
             s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
           return s + "}";
         }()},
        {"huge body", "{\"a\":\"" + std::string(16 * 1024 * 1024, 'h') + "\"}"},
    };
    // GET carries no body here: httplib's client cannot send one.
    if (route.method != "GET") {
      for (const auto& [name, b] : malformed) add("body " + name, target, b, true);
    }
    if (!has_body) return out;

    // Declared members, and the names routes of this kind commonly read.
    std::vector<std::string> fields;
    for (const auto& f : route.shape.fields) fields.push_back(f.name);
    if (route.shape.body == Shape::Body::Object &&
        (route.shape.fields.empty() || route.shape.member_type)) {
      for (const char* n :
           {"path", "rel_path", "dest", "restore_base", "email", "user_id", "policy", "name"}) {
        if (std::find(fields.begin(), fields.end(), n) == fields.end()) fields.push_back(n);
      }
    }
    auto hostile = hostile_values(outside_.string(), (watched_ / "link").string());
    if (route.shape.body == Shape::Body::Array) {
      for (const auto& [vname, v] : hostile) add("element " + vname, target, "[" + v + "]", true);
      return out;
    }
    for (const auto& field : fields) {
      for (const auto& [vname, v] : hostile) {
        // The other declared members keep valid samples, so the hostile one reaches the handler.
        std::string body = "{";
        for (const auto& f : route.shape.fields) {
          if (f.name == field) continue;
          std::string sample = f.type == lr::api::Type::Int || f.type == lr::api::Type::Number ? "1"
                               : f.type == lr::api::Type::Bool   ? "true"
                               : f.type == lr::api::Type::Array  ? "[]"
                               : f.type == lr::api::Type::Object ? "{}"
                                                                 : "\"x\"";
          body += nlohmann::json(f.name).dump() + ":" + sample + ",";
        }
        body += nlohmann::json(field).dump() + ":" + v + "}";
        add("field " + field + " " + vname, target, body, true);
      }
    }
    return out;
  }

  httplib::Result send(httplib::Client& c, const Case& k) {
    const char* ct = "application/json";
    if (k.method == "GET") return c.Get(k.target);
    if (k.method == "DELETE")
      return k.send_body ? c.Delete(k.target, k.body, ct) : c.Delete(k.target);
    if (k.method == "PUT") return c.Put(k.target, k.body, ct);
    if (k.method == "PATCH") return c.Patch(k.target, k.body, ct);
    return c.Post(k.target, k.body, ct);
  }

  // Checks one answer; returns a description of what is wrong, or "".
  std::string judge(const Case& k, const httplib::Result& r, const std::string& route_id) {
    if (!r) return "no answer (" + httplib::to_string(r.error()) + ")";
    int st = r->status;
    if (st >= 500) {
      if (st == 500 && contract_500(route_id, k.name)) return "";
      if (st == 502 && contract_502(route_id, r->body)) return "";
      return "status " + std::to_string(st) + ": " + r->body.substr(0, 300);
    }
    if (st >= 400) {
      auto body = nlohmann::json::parse(r->body, nullptr, false);
      bool detail = body.is_object() && body.contains("detail");
      bool error_code =
          body.is_object() && body.value("ok", true) == false && body.contains("error");
      if (!detail && !error_code) {
        return "refusal " + std::to_string(st) + " without {\"detail\"}: " + r->body.substr(0, 300);
      }
    }
    std::string ct = r->get_header_value("Content-Type");
    if (ct.find("application/json") != std::string::npos &&
        nlohmann::json::parse(r->body, nullptr, false).is_discarded()) {
      return "answer is not JSON: " + r->body.substr(0, 300);
    }
    return "";
  }

  // The identity routes take hostile values too; every case starts signed in again.
  void sign_in() {
    write_file(home_dir_ / ".lumarest" / "identity.json",
               R"({"user_id":7,"email":"ana@example.com","name":"Ana","registered":true})");
  }

  TempDir sandbox_;
  fs::path home_dir_, outside_, watched_;
  Cloud cloud_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> backend_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

// The routes are dealt round-robin into a few shards, each its own test with its own
// backend, so that CTest can run them side by side: all of them in one test took six
// minutes under the sanitizers.
constexpr size_t kShards = 4;

class BadInputShard : public BadInputTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(BadInputShard, EveryMountedRouteSurvivesHostileInput) {
  const size_t shard = GetParam();
  auto before = outside_snapshot();
  size_t total = 0, routes = 0, seen = 0;
  std::vector<std::string> faults;
  for (const auto& router : lr::app::routers()) {
    for (const auto& route : router.routes) {
      if (seen++ % kShards != shard) continue;
      ++routes;
      const std::string route_id = route.method + " " + router.prefix + route.path;
      const auto route_start = std::chrono::steady_clock::now();
      for (const auto& k : cases_for(router, route)) {
        ++total;
        // Each case starts signed in, so the identity routes' cases do not pile their
        // fifty-thousand-member objects into one identity that every later case rewrites.
        sign_in();
        auto c = client();
        auto r = send(c, k);
        std::string problem = judge(k, r, route_id);
        if (!problem.empty()) faults.push_back(k.name + ": " + problem);
        if (!alive()) {
          ADD_FAILURE() << "the service died on " << k.name << "\n"
                        << backend_->err().substr(0, 4000);
          return;
        }
      }
      if (!wait_for([&] { return healthy(); }, std::chrono::seconds(10))) {
        ADD_FAILURE() << "the service stopped answering after " << route_id;
        return;
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - route_start);
      if (ms > std::chrono::seconds(3)) std::cout << "[bad-input] " << route_id << " took " << ms.count() << " ms\n";
    }
  }
  EXPECT_GT(routes, 10u);
  std::cout << "[bad-input] shard " << shard << ": " << routes << " routes, " << total << " requests\n";
  for (const auto& f : faults) ADD_FAILURE() << f;

  // Give background work started by the requests (scans, restores) a moment to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto after = outside_snapshot();
  for (const auto& [path, content] : after) {
    auto it = before.find(path);
    if (it == before.end()) {
      ADD_FAILURE() << "written outside the service's folders: " << path;
    } else if (it->second != content) {
      ADD_FAILURE() << "changed outside the service's folders: " << path;
    }
  }
  for (const auto& [path, content] : before) {
    if (!after.count(path)) ADD_FAILURE() << "removed outside the service's folders: " << path;
  }
  EXPECT_EQ(read_file(outside_ / "secret.txt"), "do not touch");
}

INSTANTIATE_TEST_SUITE_P(Routes, BadInputShard, ::testing::Range<size_t>(0, kShards));

// Requests that break HTTP itself, sent on raw sockets: the service
// answers or closes, and keeps serving others.
TEST_F(BadInputTest, BrokenHttpRequests) {
  auto raw = [&](const std::string& bytes, bool half_close) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return std::string("<connect failed>");
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  struct Raw {
    const char* name;
    std::string bytes;
  };
  const Raw cases[] = {
      {"garbage line", "\x01\x02\x03 nonsense\r\n\r\n"},
      {"no version", "GET /health\r\n\r\n"},
      {"NUL in the path", std::string("GET /he\0alth HTTP/1.1\r\n", 24) + host + "\r\n"},
      {"header without colon", "GET /health HTTP/1.1\r\n" + host + "Broken header\r\n\r\n"},
      {"negative length", "POST /dirs HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\n{}"},
      {"length past the body",
       "POST /dirs HTTP/1.1\r\n" + host + "Content-Length: 1000000000000\r\n\r\n{}"},
      {"bad chunk", "POST /dirs HTTP/1.1\r\n" + host +
                        "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
      {"huge header",
       "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string(200000, 'b') + "\r\n\r\n"},
      {"long path", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n" + host + "\r\n"},
      {"foreign host", "GET /health HTTP/1.1\r\nHost: evil.example:80\r\n\r\n"},
      {"unknown method", "BREW /health HTTP/1.1\r\n" + host + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = raw(c.bytes, true);
    EXPECT_EQ(got.find("HTTP/1.1 5"), std::string::npos) << got.substr(0, 300);
    EXPECT_TRUE(alive());
    EXPECT_TRUE(healthy());
  }
}

// Connections that open and never send a byte must not keep the service from answering
// others: the interface's polling would time out while a stray client holds the pool.
TEST_F(BadInputTest, IdleConnectionsDoNotStarveOthers) {
  std::vector<int> idle;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(3);
  c.set_read_timeout(3);
  auto r = c.Get("/health");
  EXPECT_TRUE(r && r->status == 200)
      << "GET /health got no answer within 3 s beside 64 idle connections";
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(alive());
}

}  // namespace
