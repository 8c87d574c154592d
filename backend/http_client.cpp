#include "http_client.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace lr::http {
namespace {

void ensure_global_init() {
  // A function-local static is initialised exactly once even when threads race here.
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// "aws:amz:us-east-005:s3" -> "x-amz-content-sha256": libcurl names its signing headers after
// the provider's second part (the first when there is only one).
std::string content_sha256_header(std::string_view provider) {
  std::string_view p0 = provider.substr(0, provider.find(':'));
  std::string_view p1 = p0;
  if (size_t colon = provider.find(':'); colon != std::string_view::npos) {
    std::string_view rest = provider.substr(colon + 1);
    p1 = rest.substr(0, rest.find(':'));
  }
  return "x-" + lower(p1) + "-content-sha256";
}

bool has_crlf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Loopback calls (the backend reaching its own routes, tests) must never be sent to a proxy
// named in the environment; setting CURLOPT_NOPROXY replaces the environment's list, so it is
// carried over.
std::string no_proxy_list() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = v;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + "localhost,127.0.0.1,::1";
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;

  // Request body: from memory or from a file, `size` bytes in total.
  const char* mem = nullptr;
  int fd = -1;
  curl_off_t size = 0;
  curl_off_t offset = 0;
  bool file_ended_early = false;

  long block_status = 0;   // status line of the header block being read
  bool head_done = false;  // the final (non-1xx) header block is complete
  std::string abort_reason;
  std::exception_ptr exception;
};

size_t on_read(char* buf, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const curl_off_t left = t.size - t.offset;
  const size_t want = static_cast<size_t>(std::min<curl_off_t>(left, size * nitems));
  if (want == 0) return 0;
  if (t.mem) {
    std::memcpy(buf, t.mem + t.offset, want);
    t.offset += want;
    return want;
  }
  ssize_t got;
  do {
    got = ::pread(t.fd, buf, want, t.offset);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // The declared Content-Length can no longer be met; stopping now beats letting the peer
    // wait for the missing bytes until a time-out.
    t.file_ended_early = true;
    return CURL_READFUNC_ABORT;
  }
  t.offset += got;
  return static_cast<size_t>(got);
}

int on_seek(void* userdata, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (origin != SEEK_SET || offset < 0 || offset > t.size) return CURL_SEEKFUNC_FAIL;
  t.offset = offset;
  return CURL_SEEKFUNC_OK;
}

size_t on_header(char* buf, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  if (t.head_done) return len;  // trailers of a chunked body
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t.resp->headers;

  if (line.substr(0, 5) == "HTTP/") {
    // Each status line starts a new block: only the final response's headers are kept.
    headers.clear();
    t.block_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t.block_status = t.block_status * 10 + (line[i] - '0');
    }
    return len;
  }
  if (line.empty()) {
    if (t.block_status >= 100 && t.block_status < 200) return len;  // interim answer
    t.head_done = true;
    t.resp->status = t.block_status;
    if (t.req->on_headers) {
      try {
        if (!t.req->on_headers(*t.resp)) {
          t.abort_reason = "aborted by on_headers";
          return 0;
        }
      } catch (...) {
        t.exception = std::current_exception();
        return 0;
      }
    }
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trim(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  headers.emplace_back(lower(trim(line.substr(0, colon))),
                       std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_write(char* buf, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  if (!t.req->on_body) {
    t.resp->body.append(buf, len);
    return len;
  }
  try {
    if (!t.req->on_body(buf, len)) {
      t.abort_reason = "aborted by on_body";
      return 0;
    }
  } catch (...) {
    t.exception = std::current_exception();
    return 0;
  }
  return len;
}

int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(userdata);
  if (t.req->should_abort && t.req->should_abort()) {
    t.abort_reason = "aborted by should_abort";
    return 1;
  }
  return 0;
}

long to_ms(double seconds) { return static_cast<long>(std::llround(seconds * 1000.0)); }

Response fail(int code, std::string error) {
  Response r;
  r.transport_error = true;
  r.curl_code = code;
  r.error = std::move(error);
  return r;
}

bool always_has_body(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

CurlClient::CurlClient() { ensure_global_init(); }

Response CurlClient::perform(const Request& req) {
  ensure_global_init();

  for (const auto& [name, value] : req.headers) {
    // A line break in a header would let outside input add headers of its own.
    if (name.empty() || has_crlf(name) || has_crlf(value))
      return fail(CURLE_BAD_FUNCTION_ARGUMENT, "invalid request header: " + lower(name));
  }

  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;

  Fd file;
  const bool send_body = req.method != "HEAD" && (!req.body_file.empty() || !req.body.empty() ||
                                                  always_has_body(req.method));
  if (send_body && !req.body_file.empty()) {
    int fd;
    // O_NONBLOCK: a named pipe in the body file's place would block this open until some
    // writer came; the type check below refuses it at once instead.
    do {
      fd = ::open(req.body_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      return fail(CURLE_READ_ERROR,
                  "cannot open request body file " + req.body_file + ": " + std::strerror(errno));
    }
    file.reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail(CURLE_READ_ERROR,
                  "request body file is not a readable regular file: " + req.body_file);
    }
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    t.fd = fd;
    t.size = st.st_size;
  } else if (send_body) {
    t.mem = req.body.data();
    t.size = static_cast<curl_off_t>(req.body.size());
  }

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return fail(CURLE_FAILED_INIT, "curl_easy_init failed");
  CURL* h = handle.get();

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 everywhere: the peers are exercised with it, and it keeps status lines and
  // Content-Length framing identical between the devcloud and the real services.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  const std::string no_proxy = no_proxy_list();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());

  if (req.connect_timeout_s > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(req.connect_timeout_s));
  if (req.timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_ms(req.timeout_s));
  if (req.low_speed_timeout_s > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::ceil(req.low_speed_timeout_s)));
  }

  if (req.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca = req.ca_file;
    if (ca.empty()) {
      if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
    }
    if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  }

  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    // Upload mode for every verb with a body: Content-Length comes from the size (never
    // chunked), and unlike POSTFIELDS libcurl adds no Content-Type of its own, which would
    // otherwise travel unsigned next to a signed request.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, t.size);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next) {
      header_list.release();
      header_list.reset(next);
    }
    return next != nullptr;
  };
  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value ("Name:" removes it).
    if (!add_header(value.empty() ? name + ";" : name + ": " + value))
      return fail(CURLE_OUT_OF_MEMORY, "out of memory building request headers");
  }

  if (req.sigv4) {
    const std::string sha_header = content_sha256_header(req.sigv4->provider);
    const bool caller_sent =
        std::any_of(req.headers.begin(), req.headers.end(),
                    [&](const auto& kv) { return iequals(kv.first, sha_header); });
    if (!caller_sent) {
      const std::string value = t.fd >= 0 ? std::string("UNSIGNED-PAYLOAD") : sha256_hex(req.body);
      if (!add_header(sha_header + ": " + value))
        return fail(CURLE_OUT_OF_MEMORY, "out of memory building request headers");
    }
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, req.sigv4->provider.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, req.sigv4->key_id.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.sigv4->secret.c_str());
    // libcurl 7.88 signs an empty "Expect:" header but does not send it, so the peer's
    // signature check fails. Keep the Expect header it adds and just do not wait for the
    // interim 100 answer: the body follows the headers at once.
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 0L);
  } else if (send_body) {
    // Unsigned: drop "Expect: 100-continue" altogether; some peers never answer it, which
    // would cost a second per upload.
    if (!add_header("Expect:"))
      return fail(CURLE_OUT_OF_MEMORY, "out of memory building request headers");
  }
  if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (req.should_abort) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode rc = curl_easy_perform(h);
  if (t.exception) std::rethrow_exception(t.exception);

  resp.curl_code = static_cast<int>(rc);
  if (rc != CURLE_OK) {
    resp.transport_error = true;
    resp.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    resp.status = 0;
    if (!t.abort_reason.empty()) {
      resp.error = t.abort_reason;
    } else if (t.file_ended_early) {
      resp.error = "request body file " + req.body_file + " ended before its declared size of " +
                   std::to_string(t.size) + " bytes";
    } else {
      resp.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      resp.error += " (curl code " + std::to_string(static_cast<int>(rc)) + ")";
    }
    return resp;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = status;
  return resp;
}

Client& default_client() {
  static CurlClient client;
  return client;
}

std::string percent_encode_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c) || c == '/') {
      out += ch;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

std::string url_encode_query(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace lr::http
