#pragma once
// The backend's one outgoing HTTP client. Every call to the admin server, to B2 (native and
// S3-compatible) and to the backend's own loopback routes goes through Client, so that
// time-outs, TLS verification, streaming and request signing behave the same everywhere and
// tests of other components can swap in a hand-written fake.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lr::http {

// AWS Signature Version 4, computed by libcurl.
struct SigV4 {
  // Always spell out region and service, e.g. "aws:amz:us-east-005:s3"; otherwise libcurl
  // guesses them from the host name.
  std::string provider;
  std::string key_id;
  std::string secret;
};

struct Response;

struct Request {
  std::string method = "GET";  // any verb, incl. HEAD, PUT, DELETE
  // http:// or https:// only; other schemes are refused, since URLs arrive from peers
  // (upload and download tickets). A signed URL's path must already be percent-encoded
  // (percent_encode_path): libcurl signs the path exactly as given.
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  // The request body, sent when body_file is empty. POST, PUT and PATCH always carry a body
  // (Content-Length: 0 when empty); other verbs carry one only when it is non-empty.
  std::string body;
  // Streams the request body from this file; Content-Length is the file's size when the
  // request starts. The body is never chunked and never read whole into memory. A file that
  // shrinks during the upload aborts the request (transport error) rather than leaving the
  // peer waiting for bytes that will never come; bytes appended meanwhile are not sent.
  std::string body_file;

  double connect_timeout_s = 10.0;
  double timeout_s = 30.0;  // whole request; 0 = none
  // Abort when below 1 byte/s for this long; 0 = off. libcurl averages the speed over its last
  // few seconds, so a stall right after a burst of bytes is noticed a few seconds later.
  double low_speed_timeout_s = 0.0;
  bool insecure = false;  // skip TLS peer and host verification
  // CA bundle to verify against; empty = $SSL_CERT_FILE when set, else libcurl's default.
  std::string ca_file;

  // When set, response body bytes of the final response (whatever its status) are passed
  // here as they arrive instead of being collected in Response::body. Return false to abort:
  // the result is then a transport error.
  std::function<bool(const char* data, size_t len)> on_body;
  // Called once, when the final response's status and headers are known and before any body
  // byte reaches on_body. Return false to abort (transport error).
  std::function<bool(const Response& head)> on_headers;
  // Polled while the transfer runs, also while no byte moves (about once a second at worst):
  // returning true aborts it (transport error). Lets a caller end a stalled request at once.
  std::function<bool()> should_abort;

  // Signs the request. When the headers do not already hold x-<provider>-content-sha256
  // (x-amz-content-sha256 for "aws:amz:..."), the client adds it, because libcurl 7.88 neither
  // sends it (B2 and S3 require it) nor hashes a streamed body: the SHA-256 of `body` for an
  // in-memory body, "UNSIGNED-PAYLOAD" for a body_file (which would otherwise be read twice).
  // Credentials never appear in Response::error or in any log line.
  std::optional<SigV4> sigv4;
};

struct Response {
  long status = 0;   // HTTP status of the final response; 0 on a transport error
  std::string body;  // collected body (empty when on_body was used)
  // Names lower-cased, in arrival order, of the final response only (not of interim 1xx
  // answers). On a transport error this holds whatever arrived before the failure.
  std::vector<std::pair<std::string, std::string>> headers;
  bool transport_error = false;  // connection refused, DNS, TLS, time-out, aborted by callback
  bool timed_out = false;        // connect, whole-request or low-speed time-out
  int curl_code = 0;             // CURLcode of the transfer (CURLE_OK = 0)
  std::string error;             // human-readable transport error text, never with secrets

  // Case-insensitive, first match, "" when absent.
  std::string header(std::string_view name) const;
  bool ok() const { return !transport_error && status >= 200 && status < 300; }
};

// Interface so that components take a Client& and tests pass a fake.
class Client {
 public:
  virtual ~Client() = default;
  // Never throws for network or HTTP failures (those are values in Response); an exception
  // thrown by on_body or on_headers aborts the transfer and is rethrown to the caller.
  virtual Response perform(const Request& req) = 0;
};

// libcurl implementation. Stateless: each perform() uses its own easy handle, so any number
// of threads may call it at once. Redirects are never followed (relays answer the peer's
// status unchanged). Loopback addresses never go through a proxy from the environment.
class CurlClient : public Client {
 public:
  CurlClient();
  Response perform(const Request& req) override;
};

// The process-wide CurlClient.
Client& default_client();

// Percent-encodes UTF-8 bytes for a URL path or a B2 file name: everything except the
// unreserved A-Z a-z 0-9 - . _ ~ and '/' becomes %XX (upper-case hex). '+' becomes %2B
// because B2 decodes a literal '+' as a space.
std::string percent_encode_path(std::string_view s);

// Form-style encoding of one query component: unreserved bytes stay, space becomes '+',
// everything else %XX.
std::string url_encode_query(std::string_view s);

}  // namespace lr::http
