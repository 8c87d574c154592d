#pragma once
// The two admin-bridge operations behind every backup: the ticket request, in which the
// admin server hands out one short-lived upload ticket per file for a whole batch, and the
// byte upload, which posts one file's bytes straight to B2's native upload call with that
// file's ticket. Only the upload workers call them. The admin server chooses the stored
// name (it is in the ticket) and holds the storage credentials; the backend needs none.
#include <nlohmann/json.hpp>
#include <string>

#include "http_client.h"

namespace lr::routes::api_admin_bridge {

using nlohmann::json;

struct TicketResult {
  bool ok = false;
  json tickets = json::array();  // the admin server's list, unchanged, when ok
  // When not ok: "admin ticket http <status>: <first 400 body chars>",
  // "admin ticket invalid shape: <answer>", or the transport error's text.
  std::string error;
  bool transport_error = false;  // no connection, name resolution, TLS, time-out
  bool timed_out = false;
};

// POST <admin public base>/public/upload/tickets with {"email": trimmed and lower-cased,
// "files": files} (each {relpath, size, sha1 when known}); Accept and Content-Type JSON, the
// bearer admin API key when one is set; 30 s; TLS as configured. Sent even for an empty
// list; counting tickets against files is the caller's check.
TicketResult admin_get_upload_tickets_public(const std::string& email, const json& files,
                                             http::Client& client = http::default_client());

struct ByteUploadResult {
  enum class Outcome {
    Stored,       // 200 or 201
    Refused,      // any other status outside the passing failures: not worth repeating
    Unavailable,  // transport failure or a passing-failure status: worth another attempt
    BadTicket,    // "bad B2 ticket": no url, token or file-name header
    FileError,    // the file cannot be opened (gone, unreadable, not a regular file)
  };
  Outcome outcome = Outcome::Refused;
  long status = 0;
  // "service unavailable (transport): ...", "service unavailable (<status>): <400 chars>",
  // "bad B2 ticket", "file not found: <path>" or "cannot read file: <path>: <reason>";
  // for Refused the first 400 characters of the answer's body.
  std::string error;
  json answer;  // the storage's JSON answer when it parsed (Stored: contentLength, contentSha1, ...)
  bool ok() const { return outcome == Outcome::Stored; }
};

// Posts the file's bytes to the ticket's upload_url, streamed from disk with their length
// declared: the ticket's required_headers (file name, X-Bz-Content-Sha1, Content-Type,
// X-Bz-Info-*) with the file name and every text info value normalised, plus
// Authorization = the ticket's auth_token as given. Stall time-out 600 s.
ByteUploadResult admin_upload_bytes_b2(const std::string& path, const json& ticket,
                                       http::Client& client = http::default_client());

// Percent-decodes (invalid UTF-8 becomes U+FFFD) and re-encodes every byte outside
// A-Z a-z 0-9 . _ - / ~ ! $ ' ( ) * ; = : @ as %XX (upper-case hex). Already correctly
// encoded values come out unchanged.
std::string normalize_header_value(const std::string& value);

// The statuses of the byte upload that are passing failures: 408 409 425 429 500 502 503 504.
bool is_passing_failure(long status);

}  // namespace lr::routes::api_admin_bridge
