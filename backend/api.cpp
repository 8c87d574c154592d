/*
 * Implements the HTTP layer. check_query and check_body turn a request into typed JSON or a list
 * of 422 problems, and run_route joins both checks, the handler call and the mapping of exceptions
 * to answers. mount registers a copy of each route under its method, and install_guards adds the
 * pre-routing host and origin checks, CORS headers, preflight answers, JSON 404/405 bodies and a
 * 500 fallback. configure_connections swaps in ConnectionPool and the time-outs, and the pool's
 * shutdown uses shutdown_connections_on_port to cut lingering client sockets.
 */
#include "api.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "config.h"
#include "log.h"
#include "text.h"

namespace lr::api {
namespace {
using text::lower;

// Feeds both the problem type ("integer_type") and its message ("Input should be a valid
// integer").
const char* type_name(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Bool: return "boolean";
    case Type::Int: return "integer";
    case Type::Number: return "number";
    case Type::Array: return "array";
    case Type::Object: return "object";
    case Type::Any: return "any";
  }
  return "any";
}

json problem(const std::string& type, json loc, const std::string& msg) {
  return json{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
}

bool json_matches(const json& v, Type t) {
  switch (t) {
    case Type::String: return v.is_string();
    case Type::Bool: return v.is_boolean();
    case Type::Int: return v.is_number_integer();
    case Type::Number: return v.is_number();
    case Type::Array: return v.is_array();
    case Type::Object: return v.is_object();
    case Type::Any: return true;
  }
  return false;
}

// At most one problem per value: with min 1 and max 100, n = 0 gives greater_than_equal, and max
// is checked only when min passes.
void check_int_range(const Field& f, long long n, const json& loc, json& problems) {
  if (f.min && n < *f.min) {
    problems.push_back(problem("greater_than_equal", loc,
                               "Input should be greater than or equal to " + std::to_string(*f.min)));
  } else if (f.max && n > *f.max) {
    problems.push_back(problem("less_than_equal", loc,
                               "Input should be less than or equal to " + std::to_string(*f.max)));
  }
}

}  // namespace

Shape no_body(std::vector<Field> query) {
  Shape s;
  s.query = std::move(query);
  return s;
}
Shape object_body(std::vector<Field> fields, bool optional) {
  Shape s;
  s.body = Shape::Body::Object;
  s.fields = std::move(fields);
  s.body_optional = optional;
  return s;
}
Shape object_of(Type member_type, bool optional) {
  Shape s;
  s.body = Shape::Body::Object;
  s.member_type = member_type;
  s.body_optional = optional;
  return s;
}
Shape array_of(Type element_type, bool optional) {
  Shape s;
  s.body = Shape::Body::Array;
  s.element_type = element_type;
  s.body_optional = optional;
  return s;
}
Shape any_json_object() {
  Shape s;
  s.body = Shape::Body::Object;
  return s;
}

Response Response::raw(int status, std::string bytes, std::string content_type) {
  Response r(status, nullptr);
  r.raw_body = std::move(bytes);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::custom(std::function<void(httplib::Response&)> writer) {
  Response r(200, nullptr);
  r.writer = std::move(writer);
  return r;
}

json check_query(const Shape& shape, const httplib::Request& req, json& out) {
  json problems = json::array();
  out = json::object();
  for (const Field& f : shape.query) {
    json loc = json::array({"query", f.name});
    // An absent optional query field always gets an entry, null when it has no default; the body
    // check below leaves such a field out instead.
    if (!req.has_param(f.name)) {
      if (f.required) {
        problems.push_back(problem("missing", loc, "Field required"));
      } else {
        out[f.name] = f.dflt;
      }
      continue;
    }
    std::string v = req.get_param_value(f.name);
    switch (f.type) {
      case Type::Int: {
        try {
          size_t used = 0;
          // stoll accepts leading blanks and a sign; "12abc" stops at used = 2 and is refused, and
          // an overflow throws out_of_range, which also ends as int_parsing.
          long long n = std::stoll(v, &used);
          if (used != v.size()) throw std::invalid_argument("trailing");
          check_int_range(f, n, loc, problems);
          // An out-of-range value is still stored, but the problem it added makes run_route answer
          // 422 before any handler sees it.
          out[f.name] = n;
        } catch (const std::exception&) {
          problems.push_back(problem("int_parsing", loc,
                                     "Input should be a valid integer, unable to parse string as an integer"));
        }
        break;
      }
      case Type::Bool: {
        // Matching ignores case, so "TRUE" and "Off" are accepted; an empty value is a
        // bool_parsing problem.
        std::string l = lower(v);
        if (l == "1" || l == "true" || l == "yes" || l == "on") {
          out[f.name] = true;
        } else if (l == "0" || l == "false" || l == "no" || l == "off") {
          out[f.name] = false;
        } else {
          problems.push_back(problem("bool_parsing", loc, "Input should be a valid boolean"));
        }
        break;
      }
      // String, Number and the other types keep the raw text, without conversion.
      default:
        out[f.name] = v;
    }
  }
  return problems;
}

json check_body(const Shape& shape, const std::string& text, json& out) {
  json problems = json::array();
  out = nullptr;
  if (shape.body == Shape::Body::None) return problems;

  // An empty or all-whitespace body counts as missing; an optional one becomes [] for Array shapes
  // and {} otherwise.
  bool blank = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
  if (blank) {
    if (!shape.body_optional) {
      problems.push_back(problem("missing", json::array({"body"}), "Field required"));
      return problems;
    }
    out = shape.body == Shape::Body::Array ? json::array() : json::object();
  } else {
    // Parsing without exceptions yields a discarded value on bad JSON, checked next.
    out = json::parse(text, nullptr, false);
    if (out.is_discarded()) {
      problems.push_back(problem("json_invalid", json::array({"body"}), "JSON decode error"));
      return problems;
    }
  }

  // Body::Any matches neither branch, so any parsed JSON passes unchecked.
  if (shape.body == Shape::Body::Object) {
    if (!out.is_object()) {
      problems.push_back(problem("dict_type", json::array({"body"}), "Input should be a valid dictionary"));
      return problems;
    }
    // member_type applies to every member, the declared fields included, so a value can earn a
    // problem here and another below.
    if (shape.member_type) {
      for (auto& [k, v] : out.items()) {
        if (!json_matches(v, *shape.member_type)) {
          problems.push_back(problem(std::string(type_name(*shape.member_type)) + "_type",
                                     json::array({"body", k}),
                                     std::string("Input should be a valid ") + type_name(*shape.member_type)));
        }
      }
    }
    for (const Field& f : shape.fields) {
      json loc = json::array({"body", f.name});
      if (!out.contains(f.name)) {
        if (f.required) {
          problems.push_back(problem("missing", loc, "Field required"));
        } else if (!f.dflt.is_null()) {
          out[f.name] = f.dflt;
        }
        continue;
      }
      const json& v = out[f.name];
      // An accepted null skips both the type and the range check.
      if (v.is_null() && f.nullable) continue;
      if (!json_matches(v, f.type)) {
        problems.push_back(problem(std::string(type_name(f.type)) + "_type", loc,
                                   std::string("Input should be a valid ") + type_name(f.type)));
        continue;
      }
      if (f.type == Type::Int) check_int_range(f, v.get<long long>(), loc, problems);
    }
  } else if (shape.body == Shape::Body::Array) {
    if (!out.is_array()) {
      problems.push_back(problem("list_type", json::array({"body"}), "Input should be a valid list"));
      return problems;
    }
    if (shape.element_type) {
      for (size_t i = 0; i < out.size(); ++i) {
        if (!json_matches(out[i], *shape.element_type)) {
          problems.push_back(problem(std::string(type_name(*shape.element_type)) + "_type",
                                     json::array({"body", i}),
                                     std::string("Input should be a valid ") +
                                         type_name(*shape.element_type)));
        }
      }
    }
  }
  return problems;
}

namespace {

void write_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Answers cross loopback only, where compressing them gains nothing, yet the HTTP library
  // compresses "application/json" with brotli at its slowest setting for every client that
  // accepts it (browsers do): 0.45 s of CPU for a 280 KB page of queue rows. It compresses
  // only the bare type names it knows, so naming the charset keeps the answers plain.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void run_route(const Route& route, const httplib::Request& req, httplib::Response& res) {
  json query, body;
  json problems = check_query(route.shape, req, query);
  json body_problems = check_body(route.shape, req.body, body);
  // Query problems come first, then body problems, all in one 422 answer; the handler runs only
  // when both lists are empty.
  for (auto& p : body_problems) problems.push_back(p);
  if (!problems.empty()) {
    write_json(res, 422, json{{"detail", problems}});
    return;
  }
  Request r{req, std::move(body), std::move(query)};
  try {
    Response out = route.handler(r);
    // A writer takes precedence over raw bytes, which take precedence over the JSON body; with a
    // writer the status set by Response::custom is unused and the writer sets its own.
    if (out.writer) {
      out.writer(res);
    } else if (out.raw_body) {
      res.status = out.status;
      res.set_content(*out.raw_body, out.content_type.c_str());
    } else {
      write_json(res, out.status, out.body);
    }
  } catch (const HttpError& e) {
    write_json(res, e.status(), json{{"detail", e.detail()}});
  } catch (const std::exception& e) {
    log_exception(req.method + " " + req.path, e);
    write_json(res, 500, json{{"detail", "Internal Server Error"}});
  } catch (...) {
    log_unknown_exception(req.method + " " + req.path);
    write_json(res, 500, json{{"detail", "Internal Server Error"}});
  }
}

}  // namespace

void mount(httplib::Server& server, const Router& router) {
  for (const Route& route : router.routes) {
    std::string pattern = router.prefix + route.path;
    // The lambda holds its own copy of the route, so the router need not outlive the server.
    auto h = [route](const httplib::Request& req, httplib::Response& res) { run_route(route, req, res); };
    if (route.method == "GET") {
      server.Get(pattern, h);
    } else if (route.method == "POST") {
      server.Post(pattern, h);
    } else if (route.method == "PUT") {
      server.Put(pattern, h);
    } else if (route.method == "PATCH") {
      server.Patch(pattern, h);
    } else if (route.method == "DELETE") {
      server.Delete(pattern, h);
    } else {
      // Routes earlier in the table stay registered when a later one fails here.
      throw std::invalid_argument("unsupported method " + route.method + " for " + pattern);
    }
  }
}

const std::vector<std::string>& allowed_origins() {
  // Built once on first use; matching is by exact string, so a trailing slash or another port is
  // not admitted.
  static const std::vector<std::string> origins = {
      "http://localhost",
      "http://localhost:3000",
      "http://127.0.0.1",
      std::string(config::kShellScheme) + "://localhost",
      std::string("http://") + config::kShellScheme + ".localhost",
      std::string("https://") + config::kShellScheme + ".localhost",
  };
  return origins;
}

bool origin_allowed(const std::string& origin) {
  const auto& o = allowed_origins();
  return std::find(o.begin(), o.end(), origin) != o.end();
}

// The Host must end in ":<port>": with port 8765, "LocalHost:8765" and "[::1]:8765" pass, while
// "localhost" without a port or "example.org:8765" are refused.
bool host_allowed(const std::string& host, int port) {
  std::string h = lower(host);
  std::string suffix = ":" + std::to_string(port);
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  std::string name = h.substr(0, h.size() - suffix.size());
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

void install_guards(httplib::Server& server, int port) {
  server.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    // A request carries a body only when it says so (Content-Length or Transfer-Encoding).
    // The library would otherwise read a POST without either until the client hangs up, which
    // a keep-alive client never does: it waited out the read time-out and answered 400. The
    // request object is the library's own, not a const one, so the header can be added here.
    if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      const_cast<httplib::Request&>(req).headers.emplace("Content-Length", "0");
    }
    // A page on another site can reach this loopback service; refuse it before any handler
    // runs. DNS rebinding shows as a foreign Host, cross-site requests as a foreign Origin.
    if (!host_allowed(req.get_header_value("Host"), port)) {
      write_json(res, 400, json{{"detail", "Invalid host header"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Requests without an Origin skip this check and get no cross-origin headers.
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (!origin_allowed(origin)) {
        write_json(res, 403, json{{"detail", "Origin not allowed"}});
        return httplib::Server::HandlerResponse::Handled;
      }
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Allow-Credentials", "true");
      res.set_header("Vary", "Origin");
      // Only a real preflight is answered here with 200, echoing the requested headers and
      // allowing caching for 600 s; a plain OPTIONS falls through to routing.
      if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
        res.status = 200;
        res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
        std::string asked = req.get_header_value("Access-Control-Request-Headers");
        if (!asked.empty()) res.set_header("Access-Control-Allow-Headers", asked);
        res.set_header("Access-Control-Max-Age", "600");
        res.set_content("OK", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Only empty 404 and 405 bodies are replaced; other statuses and bodies set by handlers stay
    // as they are.
    if (res.body.empty()) {
      if (res.status == 404) {
        write_json(res, 404, json{{"detail", "Not Found"}});
      } else if (res.status == 405) {
        write_json(res, 405, json{{"detail", "Method Not Allowed"}});
      }
    }
  });
  server.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log_exception(req.method + " " + req.path, e);
    } catch (...) {
      log_unknown_exception(req.method + " " + req.path);
    }
    // Whatever was caught and logged, the answer is a JSON 500.
    write_json(res, 500, json{{"detail", "Internal Server Error"}});
  });
}

namespace {

// Threads for connections, started as connections arrive (the library's own pool has a fixed
// size, so idle keep-alive connections could take every thread). A thread left without work
// waits kIdleThreadSeconds for the next connection before it ends, but kSpareThreads always
// stay. The state outlives the queue object: the library deletes the queue right after
// shutdown(), and a thread may still be on its way out.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(int port) : st_(std::make_shared<State>()), port_(port) {}

  // A thread starts only when queued jobs outnumber idle threads and the cap is not reached: with
  // 2 idle threads and 1 queued job a waiter is notified instead. At the cap the job waits in the
  // deque until a thread comes free. The counter is raised under the lock so concurrent calls see
  // it.
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(st_->mu);
    st_->jobs.push_back(std::move(fn));
    if (st_->idle < st_->jobs.size() && st_->threads < kMaxConnectionThreads) {
      ++st_->threads;
      std::thread([st = st_] { run(st); }).detach();
    } else {
      st_->cv.notify_one();  // an idle thread takes it, or the next one to come free
    }
  }

  // Waits up to kShutdownGraceSeconds for every thread to end, then shuts the sockets down and
  // waits up to 10 s more; it may return with threads still running, which is why they share State
  // rather than this object.
  void shutdown() override {
    std::unique_lock lk(st_->mu);
    st_->stopping = true;
    st_->cv.notify_all();
    auto all_done = [this] { return st_->threads == 0; };
    auto grace = std::chrono::duration<double>(kShutdownGraceSeconds);
    if (st_->done_cv.wait_for(lk, grace, all_done)) return;
    // Idle keep-alive connections and slow clients would hold the stop for as long as they
    // like; end them, so each thread's next read or write returns at once.
    lk.unlock();
    shutdown_connections_on_port(port_);
    lk.lock();
    st_->done_cv.wait_for(lk, std::chrono::seconds(10), all_done);
  }

 private:
  static constexpr auto kIdleThreadSeconds = std::chrono::seconds(30);
  static constexpr size_t kSpareThreads = 4;

  struct State {
    std::mutex mu;
    std::condition_variable cv;       // work arrived, or stopping
    std::condition_variable done_cv;  // a thread ended
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
    bool stopping = false;
  };

  // Jobs left in the deque are still run after stopping is set; a thread leaves only once the
  // deque is empty.
  static void run(const std::shared_ptr<State>& st) {
    std::unique_lock lk(st->mu);
    for (;;) {
      if (st->jobs.empty()) {
        if (st->stopping) break;
        ++st->idle;
        bool woke = st->cv.wait_for(lk, kIdleThreadSeconds, [&] { return !st->jobs.empty() || st->stopping; });
        --st->idle;
        // A wait that timed out without work ends the thread only while more than kSpareThreads
        // exist, so the last four stay.
        if (!woke && st->threads > kSpareThreads) break;
        continue;
      }
      std::function<void()> job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lk.unlock();
      // Catching here keeps an exception in one connection from reaching the top of a detached
      // thread, which would terminate the process.
      try {
        job();
      } catch (const std::exception& e) {
        log_exception("[http] connection", e);
      } catch (...) {
        log_unknown_exception("[http] connection");
      }
      lk.lock();
    }
    // Lowered under the lock, then shutdown() is woken to check for zero threads.
    --st->threads;
    st->done_cv.notify_all();
  }

  std::shared_ptr<State> st_;
  int port_;
};

// Answers -1 for failures and for sockets that are neither IPv4 nor IPv6, such as Unix sockets, so
// they never match a port.
int local_port(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

// Walks the process's open descriptors under /proc; when that directory cannot be opened it does
// nothing and answers 0.
int shutdown_connections_on_port(int port) {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  int closed = 0;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and "..", any other non-numeric entry, and the descriptor of the directory being
    // read.
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(d)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    if (local_port(static_cast<int>(fd)) != port) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // The listening socket has no peer; accepted connections do.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    // shutdown, not close: the descriptor stays open for its owner to close, while blocked reads
    // and writes on it return at once.
    if (::shutdown(static_cast<int>(fd), SHUT_RDWR) == 0) ++closed;
  }
  ::closedir(d);
  return closed;
}

void configure_connections(httplib::Server& server, int port) {
  // The server calls this when it starts and owns the queue it gets back.
  server.new_task_queue = [port] { return new ConnectionPool(port); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveMaxRequests);
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
}

}  // namespace lr::api
