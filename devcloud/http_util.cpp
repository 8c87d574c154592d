/*
 * Helpers shared by the route components: registering route tables with httplib, reading Range
 * headers and streaming file ranges, JSON answers and depth-guarded JSON parsing, filtering
 * headers for the journal, UTC time formats, and small text and number parsers. The functions keep
 * no state of their own. serve_file expects a ByteRange produced by resolve_range.
 */
#include "http_util.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include "raw_header_relay.h"

namespace devcloud {

// Only GET, POST, PUT and DELETE are registered, and reader handlers only for POST and PUT. A
// route with any other method is not mounted.
void mount(httplib::Server& server, const std::vector<Route>& routes) {
  for (const auto& r : routes) {
    if (r.reader_handler) {
      if (r.method == "POST") server.Post(r.pattern, r.reader_handler);
      if (r.method == "PUT") server.Put(r.pattern, r.reader_handler);
      continue;
    }
    if (r.method == "GET") server.Get(r.pattern, r.handler);  // also serves HEAD
    if (r.method == "POST") server.Post(r.pattern, r.handler);
    if (r.method == "PUT") server.Put(r.pattern, r.handler);
    if (r.method == "DELETE") server.Delete(r.pattern, r.handler);
  }
}

// For size 100: "bytes=10-19" gives first 10, length 10, "bytes 10-19/100". "bytes=-30" gives
// 70-99. "bytes=90-500" is cut to 90-99. "bytes=100-" is unsatisfiable. "bytes=5-3" gives the
// whole object. "bytes=0-1,5-6" also gives the whole object, because its end part "1,5-6" is not a
// number.
ByteRange resolve_range(const std::string& header, int64_t size) {
  ByteRange whole{ByteRange::Kind::kWhole, 0, size, ""};
  std::string range = trim(header);
  if (range.rfind("bytes=", 0) != 0) return whole;
  range = trim(range.substr(6));
  const size_t dash = range.find('-');
  if (dash == std::string::npos) return whole;
  const std::string a = trim(range.substr(0, dash));
  const std::string b = trim(range.substr(dash + 1));
  auto number = [](const std::string& t) -> std::optional<int64_t> {
    // At most 18 digits, so stoll cannot overflow an int64.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    return std::stoll(t);
  };
  const std::string total = "/" + std::to_string(size);
  ByteRange unsatisfiable{ByteRange::Kind::kUnsatisfiable, 0, 0, "bytes *" + total};
  int64_t first = 0, last = 0;
  if (a.empty()) {  // the last n bytes
    auto n = number(b);
    if (!n) return whole;
    // An empty suffix, or any suffix of an empty object, selects no byte.
    if (*n == 0 || size == 0) return unsatisfiable;
    first = std::max<int64_t>(0, size - *n);
    last = size - 1;
  } else {
    auto x = number(a);
    // An open end means up to the end of the object; the min below cuts INT64_MAX down to size-1.
    auto y = b.empty() ? std::optional<int64_t>(INT64_MAX) : number(b);
    if (!x || !y || *y < *x) return whole;
    if (*x >= size) return unsatisfiable;
    first = *x;
    last = std::min(*y, size - 1);
  }
  return {ByteRange::Kind::kPartial, first, last - first + 1,
          "bytes " + std::to_string(first) + "-" + std::to_string(last) + total};
}

bool serve_file(httplib::Response& res, const std::string& path, const ByteRange& range,
                const std::string& content_type) {
  // Held by a shared_ptr because the content provider runs after this function returns and needs
  // the stream to stay alive.
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) return false;
  res.status = range.kind == ByteRange::Kind::kPartial ? 206 : 200;
  if (range.kind == ByteRange::Kind::kPartial) res.set_header("Content-Range", range.content_range);
  // A zero length happens for the whole of an empty object. It is answered as empty content
  // instead of a provider.
  if (range.length == 0) {
    res.set_content("", content_type);
    return true;
  }
  const int64_t first = range.first;
  res.set_content_provider(
      static_cast<size_t>(range.length), content_type,
      [file, first](size_t offset, size_t length, httplib::DataSink& sink) {
        char buf[65536];
        // Clears the eof or fail state a short read may have left, so the next seekg takes effect.
        file->clear();
        // httplib passes an offset into the range, so the file position is first plus offset.
        file->seekg(static_cast<std::streamoff>(first) + static_cast<std::streamoff>(offset));
        file->read(buf, static_cast<std::streamsize>(std::min(length, sizeof buf)));
        std::streamsize got = file->gcount();
        // No bytes means the file ended early or the read failed. Returning false ends the
        // transfer.
        if (got <= 0) return false;
        return sink.write(buf, static_cast<size_t>(got));
      });
  return true;
}

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Texts taken from a request may hold bytes that are not UTF-8; answer them replaced
  // rather than failing the whole answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void send_b2_error(httplib::Response& res, int status, const std::string& code,
                   const std::string& message) {
  send_json(res, status, {{"status", status}, {"code", code}, {"message", message}});
}

void send_admin_error(httplib::Response& res, int status, const std::string& code, json extra) {
  json body = {{"ok", false}, {"error", code}};
  // update() runs after ok and error are set, so keys in `extra` with the same names replace them.
  body.update(extra);
  send_json(res, status, body);
}

namespace {

// Deeper than this is refused as not JSON, as the real servers' parsers do: copies and
// teardown of a JSON value recurse once per level, and a body of 20,000 "[" would take the
// handling thread's whole stack.
constexpr int kMaxJsonDepth = 512;

// Counts bracket depth outside strings only. It tracks backslash escapes so that \" does not end a
// string. It does not check balance; the parser does that later.
bool nested_too_deep(const std::string& body) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char ch : body) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (ch == '\\') escaped = true;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::optional<json> parse_json(const std::string& body) {
  if (nested_too_deep(body)) return std::nullopt;
  // Exceptions are off here, so malformed text gives a discarded value instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

json headers_for_journal(const httplib::Request& req) {
  json out = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string lk = lower(k);
    // Names are compared in lower case, so any casing of these headers is left out.
    if (lk == "authorization" || lk == "remote_addr" || lk == "remote_port" || lk == "local_addr" ||
        lk == "local_port" || lk.rfind("x-devcloud-raw-", 0) == 0) {
      continue;
    }
    // For x-bz- and x-amz- headers the value comes from raw_header() instead of httplib's parsed
    // value.
    out[k] = lk.rfind("x-bz-", 0) == 0 || lk.rfind("x-amz-", 0) == 0 ? raw_header(req, k) : v;
  }
  return out;
}

int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {
std::string format_utc(int64_t unix_seconds, const char* fmt) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the local `tm`, so concurrent handlers do not share a static buffer.
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}
}  // namespace

std::string current_yyyymm() { return format_utc(now_seconds(), "%Y%m"); }
std::string iso_utc(int64_t unix_seconds) { return format_utc(unix_seconds, "%Y-%m-%dT%H:%M:%SZ"); }
std::string http_date(int64_t unix_seconds) {
  return format_utc(unix_seconds, "%a, %d %b %Y %H:%M:%S GMT");
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n";
  size_t b = s.find_first_not_of(ws);
  // An all-whitespace or empty text becomes empty.
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool glob_match(const std::string& pattern, const std::string& text) {
  // Iterative matcher with one backtrack point: linear enough for short paths.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::optional<int64_t> json_int(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  // A float counts only when it is whole: 3.0 gives 3, 3.5 gives nothing.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18) return std::nullopt;
    // Only digits are accepted, so a text such as "-1" or "+1" is refused.
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

int64_t content_length_of(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  // Digits only, so a sign or spaces make the value malformed.
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  try {
    return std::stoll(v);
  } catch (...) {
    // Catches stoll's out-of-range error for values longer than int64 allows.
    return -1;
  }
}

}  // namespace devcloud
