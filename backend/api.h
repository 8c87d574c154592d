#pragma once
// The service's thin HTTP layer over cpp-httplib. A route is one line in its component's
// table: method, path, request shape, handler. The layer checks the shape before the
// handler runs (422 on mismatch), turns HttpError into {"detail": …} with its status, and
// any other exception into 500 with a trace on stderr.
#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lr::api {

using json = nlohmann::json;

// Raised by handlers for an answer with an error status and body {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}
  int status() const { return status_; }
  const json& detail() const { return detail_; }

 private:
  int status_;
  json detail_;
};

enum class Type { String, Bool, Int, Number, Array, Object, Any };

struct Field {
  std::string name;
  Type type = Type::String;
  bool required = false;
  std::optional<long long> min;  // Int only
  std::optional<long long> max;  // Int only
  json dflt = nullptr;           // applied when absent and not required (null: no default)
  bool nullable = false;         // a JSON null is accepted (and kept)
};

// What a route accepts.
struct Shape {
  enum class Body { None, Object, Array, Any };
  Body body = Body::None;
  std::vector<Field> fields;            // Body::Object: declared members
  std::optional<Type> member_type;      // Body::Object: type of every member value
  std::optional<Type> element_type;     // Body::Array: type of every element
  bool body_optional = false;           // a missing body counts as {} or []
  std::vector<Field> query;             // declared query parameters
};

// Shape builders for the common cases.
Shape no_body(std::vector<Field> query = {});
Shape object_body(std::vector<Field> fields, bool optional = false);
Shape object_of(Type member_type, bool optional = false);
Shape array_of(Type element_type, bool optional = false);
Shape any_json_object();

struct Request {
  const httplib::Request& raw;
  json body;    // checked against the shape; declared defaults filled in
  json query;   // declared query parameters, typed, defaults filled in
  std::string match(size_t i) const { return raw.matches.size() > i ? raw.matches[i].str() : ""; }
};

// A handler's answer: JSON with a status by default, or raw bytes, or a custom writer for
// streamed bodies.
struct Response {
  Response(json b) : body(std::move(b)) {}  // NOLINT: implicit on purpose
  Response(int s, json b) : status(s), body(std::move(b)) {}
  static Response raw(int status, std::string bytes, std::string content_type);
  static Response custom(std::function<void(httplib::Response&)> writer);

  int status = 200;
  json body;
  std::optional<std::string> raw_body;
  std::string content_type = "application/json";
  std::function<void(httplib::Response&)> writer;
};

using Handler = std::function<Response(Request&)>;

struct Route {
  std::string method;  // GET, POST, PUT, PATCH, DELETE
  std::string path;    // below the router's prefix; regex groups reach Request::match
  Shape shape;
  Handler handler;
};

struct Router {
  std::string name;
  std::string prefix;
  std::vector<Route> routes;
};

// Registers every route of the router on the server, in table order.
void mount(httplib::Server& server, const Router& router);

// The origins admitted by the cross-origin rules.
const std::vector<std::string>& allowed_origins();
bool origin_allowed(const std::string& origin);
// True when a Host header names a loopback host with the given port.
bool host_allowed(const std::string& host, int port);

// Installs the guards that run before any handler: Host check (400), Origin check (403),
// preflight answers, cross-origin headers on every answer for admitted origins, JSON 404s.
void install_guards(httplib::Server& server, int port);

// Connection handling of the local service. Each open connection holds one thread for as long
// as it stays open (the library serves a connection start to finish on one thread), and the
// web view alone keeps up to six idle keep-alive connections, while restore downloads stream
// for minutes, several at once. So threads are started as connections need them (up to
// kMaxConnectionThreads; a few idle ones are kept), an idle keep-alive connection is closed
// after kKeepAliveSeconds, a request must keep arriving within kReadTimeoutSeconds per read,
// and a client may stall reading a response for kWriteTimeoutSeconds before it is dropped.
// At shut-down, connections still open after kShutdownGraceSeconds (idle keep-alives, slow
// clients) are shut down so that stopping never waits on a client.
inline constexpr size_t kMaxConnectionThreads = 256;
inline constexpr time_t kKeepAliveSeconds = 2;
inline constexpr size_t kKeepAliveMaxRequests = 100;
inline constexpr time_t kReadTimeoutSeconds = 5;
inline constexpr time_t kWriteTimeoutSeconds = 60;
inline constexpr double kShutdownGraceSeconds = 0.5;

// Applies the above to a server that will listen on 127.0.0.1:port.
void configure_connections(httplib::Server& server, int port);

// Shuts down (without closing) every accepted TCP connection of this process whose local port
// is the given one; blocked reads and writes on them return at once. Returns how many.
int shutdown_connections_on_port(int port);

// Validates a body or query against a shape. Returns the list of problems in the error body
// shape the service uses for 422 answers, or an empty array.
json check_query(const Shape& shape, const httplib::Request& req, json& out);
json check_body(const Shape& shape, const std::string& text, json& out);

}  // namespace lr::api
