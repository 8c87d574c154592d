/*
 * Verifies AWS Signature Version 4 requests by rebuilding the canonical request from the request
 * as received and comparing HMACs. verify_sigv4 parses the Authorization header into credential
 * scope, signed header list and signature. It checks the key id, region, service, the headers that
 * must be signed and the x-amz-date skew, then calls canonical_request, which normalises the path,
 * query and header values with canonical_uri, canonical_query and canonical_value. Header values
 * come from raw_header_values, not httplib's parsed copy. On success the payload hash is handed
 * back for the caller to check against the body.
 */
#include "sigv4.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <vector>

#include "crypto.h"
#include "http_util.h"
#include "raw_header_relay.h"
#include "url_codec.h"

namespace devcloud {
namespace {

// x-amz-date may lie at most this many seconds (15 minutes) either side of now_unix.
constexpr int64_t kMaxSkewSeconds = 15 * 60;

// Empty fields are kept: "a;;b" gives {"a", "", "b"} and an empty input gives one empty string, so
// callers skip or reject empties themselves.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? p : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Trims and collapses runs of spaces, as the canonical header form asks.
std::string canonical_value(const std::string& v) {
  // Example: "a \t  b" becomes "a b"; the out.empty() check drops any space before the first kept
  // character.
  std::string out;
  bool space = false;
  for (char c : trim(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Each key and value is decoded once and re-encoded in AWS form; a part that fails to decode is
// encoded as sent, empty parts from "&&" are skipped, and "acl" with no "=" becomes "acl=".
std::string canonical_query(const std::string& query) {
  if (query.empty()) return "";
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& part : split(query, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k = part.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : part.substr(eq + 1);
    auto dk = percent_decode(k, false);
    auto dv = percent_decode(v, false);
    pairs.emplace_back(aws_uri_encode(dk.value_or(k), false),
                       aws_uri_encode(dv.value_or(v), false));
  }
  // Pairs sort by encoded key, then by encoded value when keys repeat.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Parses 20260131T235959Z.
bool parse_amz_date(const std::string& s, int64_t& out) {
  // The shape check admits only YYYYMMDDTHHMMSSZ; timegm reads the fields as UTC, so the server's
  // time zone does not shift the result.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  std::tm tm{};
  std::istringstream in(s);
  in >> std::get_time(&tm, "%Y%m%dT%H%M%SZ");
  if (in.fail()) return false;
  out = static_cast<int64_t>(timegm(&tm));
  return true;
}

// A failed check keeps ok false and payload_hash empty.
SigV4Check fail(int status, std::string code, std::string message) {
  SigV4Check c;
  c.status = status;
  c.code = std::move(code);
  c.message = std::move(message);
  return c;
}

}  // namespace

std::string canonical_uri(const std::string& raw_path) {
  // S3 signs the path as its canonical form, not as sent: each byte outside the unreserved
  // set and "/" percent-encoded once, whatever the client left literal.
  if (raw_path.empty()) return "/";
  auto decoded = percent_decode(raw_path, false);
  return aws_uri_encode(decoded.value_or(raw_path), true);
}

std::string canonical_request(const httplib::Request& req, const std::string& signed_headers,
                              const std::string& payload_hash) {
  // The split is at the first '?' of the raw target, so the path and query are taken as the client
  // sent them.
  size_t q = req.target.find('?');
  std::string path = canonical_uri(req.target.substr(0, q));
  std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  std::string headers;
  // Header lines follow the order of SignedHeaders as the client wrote it; repeated values of one
  // header are canonicalised, then joined with commas.
  for (const auto& name : split(signed_headers, ';')) {
    std::string joined;
    // Values as the client sent them (the relay's copies), not as httplib decoded them.
    auto values = raw_header_values(req, name);
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined += ',';
      joined += canonical_value(values[i]);
    }
    headers += name + ":" + joined + "\n";
  }
  // Header lines each end in "\n" and one more "\n" leaves a blank line before the signed header
  // list; the payload hash ends the text with no newline.
  return req.method + "\n" + path + "\n" + canonical_query(query) + "\n" + headers + "\n" +
         signed_headers + "\n" + payload_hash;
}

SigV4Check verify_sigv4(const httplib::Request& req, const SigV4Key& key, int64_t now_unix) {
  const std::string auth = req.get_header_value("Authorization");
  // Checks run in this order, so the first failure decides the status and code returned.
  if (auth.empty()) return fail(403, "AccessDenied", "Anonymous access is not allowed");
  const std::string scheme = "AWS4-HMAC-SHA256 ";
  if (auth.rfind(scheme, 0) != 0) {
    return fail(400, "InvalidArgument", "Only AWS4-HMAC-SHA256 authorization is supported");
  }
  std::string credential, signed_headers, signature;
  // Parts naming none of the three fields are ignored; a repeated field keeps its last value.
  for (auto part : split(auth.substr(scheme.size()), ',')) {
    part = trim(part);
    if (part.rfind("Credential=", 0) == 0) credential = part.substr(11);
    if (part.rfind("SignedHeaders=", 0) == 0) signed_headers = part.substr(14);
    if (part.rfind("Signature=", 0) == 0) signature = part.substr(10);
  }
  // The credential must be exactly key id/date/region/service/aws4_request.
  auto scope = split(credential, '/');
  if (scope.size() != 5 || signed_headers.empty() || signature.empty() ||
      scope[4] != "aws4_request") {
    return fail(400, "AuthorizationHeaderMalformed", "The authorization header is malformed");
  }
  const std::string& key_id = scope[0];
  const std::string& date = scope[1];
  const std::string& region = scope[2];
  const std::string& service = scope[3];
  if (!constant_time_equal(key_id, key.key_id)) {
    return fail(403, "InvalidAccessKeyId", "The key id you provided does not exist");
  }
  if (region != key.region || service != "s3") {
    return fail(400, "AuthorizationHeaderMalformed",
                "The authorization header is malformed; the region or service is wrong");
  }
  auto signed_list = split(signed_headers, ';');
  auto is_signed = [&](const std::string& h) {
    return std::find(signed_list.begin(), signed_list.end(), h) != signed_list.end();
  };
  if (!is_signed("host")) {
    return fail(400, "AuthorizationHeaderMalformed", "The host header must be signed");
  }
  if (!req.has_header("x-amz-content-sha256")) {
    return fail(400, "InvalidRequest",
                "Missing required header for this request: x-amz-content-sha256");
  }
  if (!is_signed("x-amz-content-sha256")) {
    return fail(400, "InvalidRequest", "x-amz-content-sha256 must be signed");
  }
  const std::string amz_date = req.get_header_value("x-amz-date");
  int64_t when = 0;
  // The scope date must equal the first eight characters of x-amz-date.
  if (!parse_amz_date(amz_date, when) || amz_date.substr(0, 8) != date) {
    return fail(403, "AccessDenied", "Missing or invalid x-amz-date");
  }
  // Example: with now_unix 1000000, dates from 999100 to 1000900 inclusive are accepted.
  if (when > now_unix + kMaxSkewSeconds || when < now_unix - kMaxSkewSeconds) {
    return fail(403, "RequestTimeTooSkewed",
                "The difference between the request time and the server's time is too large");
  }
  for (const auto& name : signed_list) {
    // A signed header that never arrived (libcurl signs an empty "Expect:" it does not send)
    // cannot match what the client signed.
    if (raw_header_values(req, name).empty()) {
      return fail(403, "SignatureDoesNotMatch",
                  "The request signature we calculated does not match the signature you "
                  "provided: signed header " +
                      name + " is missing");
    }
  }
  // The hash is taken as the signed header value only; the body is not read here, so the caller
  // must compare it with the body.
  const std::string payload_hash = req.get_header_value("x-amz-content-sha256");
  const std::string creq = canonical_request(req, signed_headers, payload_hash);
  const std::string scope_text = date + "/" + region + "/" + service + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope_text + "\n" + sha256_hex(creq);
  // The signing key chains HMACs over date, region, service and "aws4_request", starting from
  // "AWS4" plus the secret.
  std::string k = hmac_sha256("AWS4" + key.secret, date);
  k = hmac_sha256(k, region);
  k = hmac_sha256(k, service);
  k = hmac_sha256(k, "aws4_request");
  const std::string expected = hmac_sha256_hex(k, to_sign);
  // The client's signature is lower-cased, so upper-case hex still matches.
  if (!constant_time_equal(expected, lower(signature))) {
    return fail(403, "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided");
  }
  SigV4Check ok;
  ok.ok = true;
  ok.status = 200;
  ok.payload_hash = payload_hash;
  return ok;
}

}  // namespace devcloud
