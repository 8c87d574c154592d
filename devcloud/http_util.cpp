#include "http_util.h"

#include <chrono>
#include <ctime>

#include "raw_header_relay.h"

namespace devcloud {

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

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_b2_error(httplib::Response& res, int status, const std::string& code,
                   const std::string& message) {
  send_json(res, status, {{"status", status}, {"code", code}, {"message", message}});
}

void send_admin_error(httplib::Response& res, int status, const std::string& code, json extra) {
  json body = {{"ok", false}, {"error", code}};
  body.update(extra);
  send_json(res, status, body);
}

std::optional<json> parse_json(const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

json headers_for_journal(const httplib::Request& req) {
  json out = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string lk = lower(k);
    if (lk == "authorization" || lk == "remote_addr" || lk == "remote_port" || lk == "local_addr" ||
        lk == "local_port" || lk.rfind("x-devcloud-raw-", 0) == 0) {
      continue;
    }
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
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 18) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

int64_t content_length_of(const httplib::Request& req) {
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return -1;
  try {
    return std::stoll(v);
  } catch (...) {
    return -1;
  }
}

}  // namespace devcloud
