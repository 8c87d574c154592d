#pragma once
// Verification of AWS Signature Version 4 in the Authorization header, as B2's
// S3-compatible API checks it: the canonical request is rebuilt from the request (the path in
// its canonical encoding, the sorted query, the signed headers as sent), every signed header
// must be present, and x-amz-content-sha256 must be present and signed.
#include <httplib.h>

#include <cstdint>
#include <string>

namespace devcloud {

struct SigV4Key {
  std::string key_id;
  std::string secret;
  std::string region;
};

struct SigV4Check {
  bool ok = false;
  int status = 403;
  std::string code;          // S3 error code when !ok
  std::string message;       // human text when !ok
  std::string payload_hash;  // the x-amz-content-sha256 value when ok
};

SigV4Check verify_sigv4(const httplib::Request& req, const SigV4Key& key, int64_t now_unix);

// "/a%20b/(c)" -> "/a%20b/%28c%29": decoded once, then every byte but the unreserved set and
// "/" percent-encoded with upper-case hex.
std::string canonical_uri(const std::string& raw_path);

// The canonical request text (exposed for tests of the canonical form).
std::string canonical_request(const httplib::Request& req, const std::string& signed_headers,
                              const std::string& payload_hash);

}  // namespace devcloud
