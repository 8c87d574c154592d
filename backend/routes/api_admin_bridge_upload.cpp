/*
 * Builds and runs the two admin-bridge calls behind a backup: a batch ticket request to the admin
 * server, then a streamed post of one file's bytes to that file's ticket upload URL. The ticket
 * call returns the admin server's ticket list once its status and shape pass. The upload call
 * reads the url, token and required headers from one ticket, normalises the file-name and text
 * info headers, checks the file on disk and sorts the answer into an Outcome. Header normalisation
 * runs three steps in order: percent-decode, replace ill-formed UTF-8, then re-encode every byte
 * outside the allowed set.
 */
#include "api_admin_bridge_upload.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "admin_client.h"
#include "config.h"
#include "log.h"
#include "text.h"
#include "text_unicode.h"

namespace lr::routes::api_admin_bridge {
namespace {

constexpr double kTicketTimeoutS = 30.0;
constexpr double kUploadStallS = 600.0;

// Returns the value of one hex digit in either case, or -1; on -1 the caller keeps the '%' and the
// characters after it as literal text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// These bytes stay as they are on re-encoding. The NUL test matters because strchr also finds the
// string's own terminator, so without it a zero byte would count as allowed.
bool is_safe(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("._-/~!$'()*;=:@", c) != nullptr && c != '\0';
}

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(const std::string& in) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  size_t i = 0;
  // Example: the bytes E2 82 41 start a three-byte form. 82 passes as the second byte and 41 fails
  // as the third, so j ends at 2, one U+FFFD covers E2 82, and 41 is then copied as 'A'.
  while (i < in.size()) {
    const unsigned char c = b(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 needs a second byte of A0 or above, which rules out overlong forms, and ED allows at
      // most 9F, which rules out surrogates. Below, F0 and F4 bound the range at U+10000 and
      // U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and a stray continuation byte 80 to BF can never start a sequence, so
      // each becomes one replacement on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    size_t j = 1;
    // A sequence cut short by the end of the input also leaves j below need + 1, so it is replaced
    // as one unit.
    for (; j <= need && i + j < in.size(); ++j) {
      const unsigned char cc = b(i + j);
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cc < l || cc > h) break;
    }
    if (j == need + 1) {
      out.append(in, i, need + 1);
      i += need + 1;
    } else {
      out += kReplacement;
      // Advances past the lead byte and the bytes that were accepted only, so the byte that broke
      // the sequence is read again as a fresh start.
      i += j;
    }
  }
  return out;
}

// Ticket header values need not be strings. Null gives an empty value, and a number or object
// gives its JSON text, so 5 becomes "5".
std::string header_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::string excerpt(const std::string& body, size_t n) { return body.substr(0, n); }

}  // namespace

bool is_passing_failure(long status) {
  switch (status) {
    case 408: case 409: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

std::string normalize_header_value(const std::string& value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // A '%' is decoded only when two characters follow it. A trailing "%4" or a "%zz" is copied as
    // is and is then re-encoded as %25.
    if (value[i] == '%' && i + 2 < value.size()) {
      int h = hex_value(value[i + 1]), l = hex_value(value[i + 2]);
      if (h >= 0 && l >= 0) {
        decoded += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    decoded += value[i];
  }
  // Example: "caf%C3%A9 x" decodes to the bytes c a f C3 A9 space x, which stay valid UTF-8, and
  // comes out as "caf%C3%A9%20x". "%FF" decodes to a lone FF, becomes U+FFFD and leaves as
  // "%EF%BF%BD".
  const std::string text = sanitize_utf8(decoded);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_safe(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

TicketResult admin_get_upload_tickets_public(const std::string& email, const json& files, http::Client& client) {
  admin::Call call;
  call.method = "POST";
  call.url = admin::public_url("/public/upload/tickets");
  call.body = json{{"email", text::lower(text::trim(email))}, {"files", files}}.dump();
  call.timeout_s = kTicketTimeoutS;
  const admin::Reply reply = admin::perform(call, client);

  TicketResult out;
  if (reply.transport_error) {
    out.transport_error = true;
    // Only the transport error's type tells a time-out apart from the other transport failures.
    out.timed_out = reply.error_type == "TimeoutError";
    out.error = reply.failure();
    return out;
  }
  if (reply.status < 200 || reply.status > 299) {
    out.error = "admin ticket http " + std::to_string(reply.status) + ": " + text::first_chars(reply.body, 400);
    return out;
  }
  json answer = reply.parsed();
  // A 2xx status is not enough: the answer must also be an object with ok exactly true and a
  // tickets array. A body that does not parse is quoted raw in the error.
  if (!answer.is_object() || answer.value("ok", json(false)) != json(true) || !answer.contains("tickets") ||
      !answer["tickets"].is_array()) {
    out.error = "admin ticket invalid shape: " + (answer.is_discarded() ? reply.body : answer.dump());
    return out;
  }
  out.ok = true;
  out.tickets = answer["tickets"];
  return out;
}

ByteUploadResult admin_upload_bytes_b2(const std::string& path, const json& ticket, http::Client& client) {
  using Outcome = ByteUploadResult::Outcome;
  ByteUploadResult out;
  // A missing or non-string field reads as empty, and the check below turns that into BadTicket.
  auto text_of = [&](const char* k) {
    return ticket.is_object() && ticket.contains(k) && ticket[k].is_string() ? ticket[k].get<std::string>() : "";
  };
  const std::string url = text_of("upload_url");
  const std::string token = text_of("auth_token");
  const json required = ticket.is_object() && ticket.contains("required_headers") && ticket["required_headers"].is_object()
                            ? ticket["required_headers"]
                            : json::object();
  std::string name_header;
  // The file-name header is looked up in exactly these two spellings. The spelling found is kept
  // so the loop below can recognise that header.
  if (required.contains("X-Bz-File-Name") && !header_text(required["X-Bz-File-Name"]).empty()) {
    name_header = "X-Bz-File-Name";
  } else if (required.contains("x-bz-file-name") && !header_text(required["x-bz-file-name"]).empty()) {
    name_header = "x-bz-file-name";
  }
  if (url.empty() || token.empty() || name_header.empty()) {
    out.outcome = Outcome::BadTicket;
    out.error = "bad B2 ticket";
    return out;
  }

  http::Request req;
  req.method = "POST";
  req.url = url;
  std::string name;
  for (const auto& [k, v] : required.items()) {
    // Authorization comes from the ticket's token alone; a copy in the headers would be sent twice.
    if (text::lower(k) == "authorization") continue;
    std::string value = header_text(v);
    // Only string info values are normalised; a non-string info value goes out as its JSON text,
    // unchanged.
    const bool info = text::lower(k).rfind("x-bz-info-", 0) == 0 && v.is_string();
    if (k == name_header) {
      value = normalize_header_value(value);
      name = value;
    } else if (info) {
      value = normalize_header_value(value);
    }
    req.headers.emplace_back(k, value);
  }
  req.headers.emplace_back("Authorization", token);
  log_line("[admin-bridge] B2 upload -> url=" + url + ", name=" + name);

  // The body must be a regular file that can be opened; say which way it is not, so the
  // caller can tell a file that went away from a storage failure.
  struct stat st {};
  // A path containing NUL is reported as not found without calling stat, since stat would see only
  // the text before the NUL.
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    const int err = path.find('\0') != std::string::npos ? ENOENT : errno;
    out.outcome = Outcome::FileError;
    out.error = err == ENOENT || err == ENOTDIR ? "file not found: " + path
                                                : "cannot read file: " + path + ": " + std::strerror(err);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.outcome = Outcome::FileError;
    out.error = "cannot read file: " + path + ": not a regular file";
    return out;
  }
  req.body_file = path;
  req.timeout_s = 0;
  req.low_speed_timeout_s = kUploadStallS;
  req.insecure = config::admin_insecure_tls();

  http::Response resp = client.perform(req);
  out.status = resp.status;
  if (resp.transport_error) {
    // The file can vanish between the check and the open inside the client.
    if (resp.error.rfind("cannot open request body file", 0) == 0) {
      out.outcome = Outcome::FileError;
      // A second stat separates a file that is now gone from any other open failure, whose text is
      // passed on as it is.
      out.error = ::stat(path.c_str(), &st) != 0 ? "file not found: " + path : resp.error;
      return out;
    }
    out.outcome = Outcome::Unavailable;
    out.error = "service unavailable (transport): " + resp.error;
    return out;
  }
  // A body that does not parse leaves answer as null rather than discarded, so callers have only
  // one empty state to test.
  out.answer = json::parse(resp.body, nullptr, false);
  if (out.answer.is_discarded()) out.answer = nullptr;
  if (resp.status == 200 || resp.status == 201) {
    out.outcome = Outcome::Stored;
    return out;
  }
  // Only the first 400 bytes of the body go into the log line and the error.
  const std::string body = excerpt(resp.body, 400);
  log_line("[admin-bridge] B2 upload FAILED (" + std::to_string(resp.status) + "): " + body);
  if (is_passing_failure(resp.status)) {
    out.outcome = Outcome::Unavailable;
    out.error = "service unavailable (" + std::to_string(resp.status) + "): " + body;
  } else {
    out.outcome = Outcome::Refused;
    out.error = body;
  }
  return out;
}

}  // namespace lr::routes::api_admin_bridge
