#pragma once
// Small helpers shared by the route components: JSON answers in each peer's error style,
// body parsing, time, and the one-line-per-route table that each component declares.
#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

using nlohmann::json;

// Removes a temporary file when it goes out of scope, unless its path was cleared because
// the file was handed over.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

// One route: method, path pattern (httplib regex), and the handler. Handlers that stream
// the request body take a content reader instead of a parsed body.
struct Route {
  std::string method;
  std::string pattern;
  httplib::Server::Handler handler;
  httplib::Server::HandlerWithContentReader reader_handler = nullptr;
};

void mount(httplib::Server& server, const std::vector<Route>& routes);

// What a Range header asks of an object of `size` bytes, read as B2 and S3 read it: one
// range "bytes=a-b", "bytes=a-" or "bytes=-n"; an end past the object is cut to it; a start
// past it cannot be served; anything malformed (several ranges included) means the whole.
struct ByteRange {
  enum class Kind { kWhole, kPartial, kUnsatisfiable };
  Kind kind = Kind::kWhole;
  int64_t first = 0;
  int64_t length = 0;         // bytes to send
  std::string content_range;  // "bytes a-b/size", or "bytes */size" when unsatisfiable
};
ByteRange resolve_range(const std::string& header, int64_t size);

// Answers `range` of the file at `path` (200 for the whole, 206 with Content-Range for a
// part), streamed from disk in 64 KiB reads. False when the file cannot be opened.
bool serve_file(httplib::Response& res, const std::string& path, const ByteRange& range,
                const std::string& content_type);

void send_json(httplib::Response& res, int status, const json& body);
// B2's error body: {"status", "code", "message"}.
void send_b2_error(httplib::Response& res, int status, const std::string& code,
                   const std::string& message);
// The admin server's error body: {"ok": false, "error": code} plus extra fields.
void send_admin_error(httplib::Response& res, int status, const std::string& code,
                      json extra = json::object());

std::optional<json> parse_json(const std::string& body);

// The request's Content-Length as a non-negative number; -1 when missing or malformed.
int64_t content_length_of(const httplib::Request& req);

// The request's headers as sent by the client, without Authorization (a secret) and without
// the connection details httplib adds (REMOTE_ADDR and the like).
json headers_for_journal(const httplib::Request& req);

int64_t now_seconds();
int64_t now_millis();
std::string current_yyyymm();
// "2026-01-31T23:59:59Z"
std::string iso_utc(int64_t unix_seconds);
// "Tue, 15 Dec 2026 05:44:06 GMT"
std::string http_date(int64_t unix_seconds);

std::string trim(std::string s);
std::string lower(std::string s);

// Glob with "*" matching any run of characters (including "/").
bool glob_match(const std::string& pattern, const std::string& text);

// Reads an integer from a JSON number or a decimal text.
std::optional<int64_t> json_int(const json& v);

}  // namespace devcloud
