/*
 * Serves the B2 native upload, list-file-versions and download endpoints against the shared store
 * in ctx_. upload checks the token, headers, name and infos, streams the body to a temporary file
 * while hashing it, commits it through the store and journals every outcome, refusals included.
 * list_versions walks versions in name order from a start point, collapses names into folders by
 * delimiter and pages by maxFileCount. download finds the newest version of a name and serves its
 * bytes with its infos as headers. Each handler repeats the token checks: kind, expiry, and scope.
 */
#include "storage_routes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "crypto.h"
#include "raw_header_relay.h"
#include "url_codec.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// The byte limit excludes the 40-byte trailing SHA-1 of hex_digits_at_end uploads.
constexpr int64_t kMaxSingleUpload = 5'000'000'000;
constexpr size_t kMaxInfoHeaders = 10;
// The file name plus every info key and value count against this limit.
constexpr size_t kMaxNameAndInfoBytes = 7000;
// Used when maxFileCount is absent, null or zero.
constexpr int64_t kDefaultListCount = 100;
constexpr int64_t kMaxListCount = 10000;

// Either case is accepted; callers lower-case the digits afterwards.
bool is_hex40(const std::string& s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Headers an upload must not carry: the object's own headers travel as b2-* infos instead.
constexpr const char* kRefusedUploadHeaders[] = {"Content-Disposition", "Content-Encoding",
                                                 "Content-Language",    "Content-Location",
                                                 "Content-Range",       "Expires"};

// The HTTP header a reserved "b2-" info key stands for; nullopt for any other key.
std::optional<std::string> reserved_info_header(const std::string& key) {
  // These five keys are the only "b2-" info keys upload accepts; on download each becomes the
  // named response header.
  static const std::pair<const char*, const char*> kReserved[] = {
      {"b2-content-disposition", "Content-Disposition"},
      {"b2-content-language", "Content-Language"},
      {"b2-expires", "Expires"},
      {"b2-cache-control", "Cache-Control"},
      {"b2-content-encoding", "Content-Encoding"}};
  for (const auto& [k, h] : kReserved) {
    if (key == k) return std::string(h);
  }
  return std::nullopt;
}

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Info keys are letters, digits, "-" and "_", at most 50 of them.
bool valid_info_key(const std::string& key) {
  // Example: "my_key-1" passes, "a.b" fails on the dot, and 51 characters fail on length.
  if (key.empty() || key.size() > 50) return false;
  for (unsigned char c : key) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// A header value carrying a percent-encoded text: every byte outside the set B2 lets stay
// literal must arrive as %XX ("+" stands for a space).
std::optional<std::string> unencoded_byte(const std::string& raw) {
  // '%' passes so escapes can follow; the first other byte is reported in hex, a space as "0x20".
  static const std::string kLiteral = "!$'()*:;=@/+-._~";
  for (unsigned char c : raw) {
    if (ascii_alnum(c) || c == '%' || kLiteral.find(static_cast<char>(c)) != std::string::npos) {
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", c);
    return std::string(buf);
  }
  return std::nullopt;
}

// Releases the upload token claim however the upload ends.
struct TokenClaim {
  // Built only after a successful claim, so each return after that point, success included,
  // releases the token once.
  Context& ctx;
  std::string token;
  ~TokenClaim() { ctx.release_upload_token(token); }
};

}  // namespace

std::string auto_content_type(const std::string& name) {
  // Only the text after the last dot counts, case-folded: "IMG.JPG" gives image/jpeg, while
  // "a.tar.gz" or a name with no dot gives application/octet-stream.
  auto dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : lower(name.substr(dot + 1));
  static const std::vector<std::pair<std::string, std::string>> kTypes = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},       {"png", "image/png"},
      {"gif", "image/gif"},  {"heic", "image/heic"},       {"heif", "image/heif"},
      {"tif", "image/tiff"}, {"tiff", "image/tiff"},       {"webp", "image/webp"},
      {"txt", "text/plain"}, {"json", "application/json"}, {"mov", "video/quicktime"},
      {"mp4", "video/mp4"},  {"dng", "image/x-adobe-dng"}};
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

std::string new_file_id(const std::string& bucket_id) {
  return "4_z" + bucket_id + "_f" + random_hex(12) + "_d" + random_hex(4);
}

bool is_file_id(const std::string& id, const std::string& bucket_id) {
  // Only the prefix and the character set are checked, not the length of the random parts, so
  // "4_z<bucket>_fx" passes.
  const std::string head = "4_z" + bucket_id + "_f";
  if (id.rfind(head, 0) != 0 || id.size() == head.size()) return false;
  for (size_t i = head.size(); i < id.size(); ++i) {
    if (!ascii_alnum(static_cast<unsigned char>(id[i])) && id[i] != '_') return false;
  }
  return true;
}

// Only the upload route binds the three-argument handler that takes a ContentReader, so its body
// is streamed rather than buffered.
std::vector<Route> StorageRoutes::routes() {
  using namespace std::placeholders;
  return {
      {"POST", R"(/b2api/v[23]/b2_upload_file/([^/]+)/([^/]+))", nullptr,
       std::bind(&StorageRoutes::upload, this, _1, _2, _3)},
      {"POST", R"(/b2api/v[23]/b2_list_file_versions)",
       std::bind(&StorageRoutes::list_versions, this, _1, _2)},  // JSON body
      {"GET", R"(/b2api/v[23]/b2_list_file_versions)",
       std::bind(&StorageRoutes::list_versions, this, _1, _2)},  // ?bucketId&prefix&...
      {"GET", R"(/file/([^/]+)/(.+))", std::bind(&StorageRoutes::download, this, _1, _2)},
  };
}

json StorageRoutes::version_json(const FileVersion& v) const {
  // A missing SHA-1 or MD5 is listed as JSON null.
  json sha1 = v.content_sha1 ? json(*v.content_sha1) : json(nullptr);
  json md5 = v.content_md5 ? json(*v.content_md5) : json(nullptr);
  return {{"accountId", ctx_.account_id()},
          {"action", v.action},
          {"bucketId", ctx_.bucket_id()},
          {"contentLength", v.size},
          {"contentSha1", sha1},
          {"contentMd5", md5},
          {"contentType", v.content_type},
          {"fileId", v.file_id},
          {"fileInfo", v.info},
          {"fileName", v.name},
          {"uploadTimestamp", v.upload_ts}};
}

// Writes a version from a buffer already in memory, without the checks upload applies.
FileVersion StorageRoutes::store_bytes(const std::string& name, const std::string& bytes,
                                       const std::string& content_type, const std::string& action,
                                       bool unverified, const json& info) {
  FileVersion v;
  v.file_id = new_file_id(ctx_.bucket_id());
  v.name = name;
  v.action = action;
  v.info = info.is_object() ? info : json::object();
  v.seq = ctx_.store.next_seq();
  v.upload_ts = now_millis();
  // Hide markers get a fixed type and no blob file; their size stays at the default.
  if (action == "hide") {
    v.content_type = "application/x-bz-hide-marker";
  } else {
    v.size = static_cast<int64_t>(bytes.size());
    std::string sha1 = sha1_hex(bytes);
    // A "start" version lists its SHA-1 as "none" yet still gets an MD5 and a blob; with
    // unverified set the real hash is prefixed "unverified:".
    v.content_sha1 = action == "start" ? "none" : (unverified ? "unverified:" + sha1 : sha1);
    Digest md5(DigestKind::kMd5);
    md5.update(bytes);
    v.content_md5 = md5.hex();
    v.content_type = content_type.empty() || content_type == "b2/x-auto" ? auto_content_type(name)
                                                                         : content_type;
    std::ofstream out(ctx_.store.blob_path(v.file_id), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The write is checked before add_version, so a failed blob never becomes a listed version.
    if (!out) throw std::runtime_error("cannot write blob for " + v.file_id);
  }
  ctx_.store.add_version(v);
  return v;
}

void StorageRoutes::upload(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  // One record per request, written by refuse or at the end of a success.
  json record = {{"api", "b2"}, {"at", now_millis()}};
  record["headers"] = headers_for_journal(req);
  // Every answer is journalled, refusals included, so tests can see what was refused and why.
  auto refuse = [&](int status, const std::string& code, const std::string& message) {
    send_b2_error(res, status, code, message);
    record["status"] = status;
    record["code"] = code;
    record["message"] = message;
    ctx_.store.journal("upload", record);
  };
  // A refusal before the body is read leaves it on the wire; closing is the only safe end.
  auto refuse_unread = [&](int status, const std::string& code, const std::string& message) {
    res.set_header("Connection", "close");
    refuse(status, code, message);
  };

  // The first group is the bucket id, the second the id the upload token must be scoped to.
  const std::string bucket_id = req.matches[1];
  const std::string url_id = req.matches[2];
  const std::string token = req.get_header_value("Authorization");
  if (token.empty()) {
    return refuse_unread(401, "missing_auth_token", "Authorization header is missing");
  }
  auto info = ctx_.store.token(token);
  // The token's scope must equal the id in the URL, so an upload token works only on its own
  // upload URL.
  if (!info || info->kind != TokenKind::kUpload || info->scope != url_id) {
    return refuse_unread(401, "bad_auth_token", "Invalid authorization token");
  }
  if (info->expires_at <= now_seconds()) {
    return refuse_unread(401, "expired_auth_token", "Authorization token has expired");
  }
  if (bucket_id != ctx_.bucket_id()) {
    return refuse_unread(400, "bad_request", "Invalid bucketId: " + bucket_id);
  }
  // Chunked bodies are refused because the length must be known before reading, to split off the
  // trailer and check the size.
  if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos) {
    return refuse_unread(400, "bad_request", "Chunked transfer encoding is not supported");
  }
  if (!req.has_header("Content-Length")) {
    return refuse_unread(400, "bad_request", "Missing header: Content-Length");
  }
  int64_t content_length = content_length_of(req);
  if (content_length < 0) return refuse_unread(400, "bad_request", "Invalid Content-Length");

  // Only one upload at a time may hold a token; the claim comes after the cheaper token checks.
  if (!ctx_.claim_upload_token(token)) {
    return refuse_unread(400, "auth_token_limit",
                         "Authorization token is already in use by another upload");
  }
  TokenClaim claim{ctx_, token};

  for (const char* h : kRefusedUploadHeaders) {
    if (req.has_header(h)) {
      return refuse_unread(400, "bad_request",
                           std::string(h) + " is not allowed on an upload; use the b2-* file info");
    }
  }
  // The raw header is used so the encoding is checked as sent; percent_decode then reads "+" as a
  // space.
  const std::string raw_name = raw_header(req, "X-Bz-File-Name");
  if (raw_name.empty()) return refuse_unread(400, "bad_request", "Missing header: X-Bz-File-Name");
  if (auto c = unencoded_byte(raw_name)) {
    return refuse_unread(400, "bad_request", "X-Bz-File-Name must be percent-encoded: " + *c);
  }
  auto name = percent_decode(raw_name, /*plus_as_space=*/true);
  if (!name) return refuse_unread(400, "bad_request", "Bad percent-encoding in X-Bz-File-Name");
  if (auto problem = b2_name_problem(*name)) return refuse_unread(400, "bad_request", *problem);
  record["file_name"] = *name;

  std::string content_type = req.get_header_value("Content-Type");
  if (content_type.empty())
    return refuse_unread(400, "bad_request", "Missing header: Content-Type");

  const std::string sha1_header = raw_header(req, "X-Bz-Content-Sha1");
  // The header takes one of three forms: "hex_digits_at_end", "do_not_verify", or 40 hex digits.
  const bool hex_at_end = sha1_header == "hex_digits_at_end";
  const bool do_not_verify = sha1_header == "do_not_verify";
  std::string declared_sha1;
  if (!hex_at_end && !do_not_verify) {
    // An "unverified:" prefix is stripped but the digits are still compared with the data, and the
    // listing shows the bare hash.
    std::string s = sha1_header.rfind("unverified:", 0) == 0 ? sha1_header.substr(11) : sha1_header;
    if (!is_hex40(s))
      return refuse_unread(400, "bad_request", "Missing or invalid X-Bz-Content-Sha1");
    declared_sha1 = lower(s);
  }

  json file_info = json::object();
  // Example: a 10-byte name and one info "k" = "vv" count 13 bytes.
  size_t info_bytes = name->size();
  for (const auto& [key, v] : raw_info_headers(req)) {
    const std::string k = "X-Bz-Info-" + key;
    if (!valid_info_key(key)) return refuse_unread(400, "bad_request", "Bad info key: " + k);
    if (key.rfind("b2-", 0) == 0 && !reserved_info_header(key)) {
      return refuse_unread(400, "bad_request", "Info key is reserved: " + key);
    }
    if (auto c = unencoded_byte(v)) {
      return refuse_unread(400, "bad_request", k + " must be percent-encoded: " + *c);
    }
    auto value = percent_decode(v, /*plus_as_space=*/true);
    if (!value) return refuse_unread(400, "bad_request", "Bad percent-encoding in " + k);
    if (!is_valid_utf8(*value)) return refuse_unread(400, "bad_request", k + " is not UTF-8");
    // Control bytes are refused only in "b2-" values; other infos leave as encoded X-Bz-Info-*
    // headers.
    if (key.rfind("b2-", 0) == 0 && std::any_of(value->begin(), value->end(), [](unsigned char c) {
          return c < 32 || c == 127;
        })) {
      // These become response headers on download.
      return refuse_unread(400, "bad_request", k + " must not hold control characters");
    }
    file_info[key] = *value;
    info_bytes += key.size() + value->size();
  }
  if (file_info.size() > kMaxInfoHeaders) {
    return refuse_unread(400, "bad_request", "Too many file info headers");
  }
  if (info_bytes > kMaxNameAndInfoBytes) {
    return refuse_unread(400, "bad_request", "File name and info exceed 7000 bytes");
  }
  // Example: Content-Length 140 with hex_digits_at_end stores 100 bytes and takes the last 40 as
  // the SHA-1.
  const int64_t trailer = hex_at_end ? 40 : 0;
  if (content_length < trailer)
    return refuse_unread(400, "bad_request", "Content-Length too small");
  const int64_t size = content_length - trailer;
  if (size > kMaxSingleUpload) {
    return refuse_unread(400, "bad_request", "Content-Length exceeds 5000000000 bytes");
  }

  // Stream the body to a temporary file while hashing it; the last 40 bytes are held back
  // when they carry the SHA-1 (hex_digits_at_end).
  TempFile tmp{(fs::path(ctx_.store.tmp_dir()) / ("up-" + random_hex(8))).string()};
  std::FILE* out = std::fopen(tmp.path.c_str(), "wb");
  if (!out) return refuse(500, "internal_error", "cannot create temporary file");
  Digest sha1(DigestKind::kSha1);
  Digest md5(DigestKind::kMd5);
  int64_t received = 0;
  std::string tail;  // the trailing SHA-1 text when hex_at_end
  bool write_ok = true;
  // Bytes before size are hashed and written; later ones collect in tail. Example: size 100, a
  // 50-byte chunk at received 80 sends 20 bytes to the file and 30 to tail. Returning false stops
  // the read.
  bool read_ok = reader([&](const char* data, size_t len) {
    for (size_t i = 0; i < len;) {
      int64_t pos = received;
      if (pos < size) {
        size_t n =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len - i), size - pos));
        sha1.update(data + i, n);
        md5.update(data + i, n);
        if (std::fwrite(data + i, 1, n, out) != n) write_ok = false;
        i += n;
        received += static_cast<int64_t>(n);
      } else {
        size_t n = len - i;
        tail.append(data + i, n);
        received += static_cast<int64_t>(n);
        i += n;
      }
    }
    return write_ok;
  });
  // fclose is checked because buffered writes can first fail when flushed.
  if (std::fclose(out) != 0) write_ok = false;
  if (!write_ok) return refuse(500, "internal_error", "cannot write temporary file");
  // After a short or failed read the stream position is unknown, so the connection is closed.
  if (!read_ok || received != content_length) {
    res.set_header("Connection", "close");
    return refuse(400, "bad_request", "Body length does not match Content-Length");
  }
  const std::string actual_sha1 = sha1.hex();
  std::string listed_sha1 = actual_sha1;
  // A trailer that is not 40 hex digits cannot equal the computed hash and is refused below.
  if (hex_at_end) declared_sha1 = lower(tail);
  if (do_not_verify) {
    listed_sha1 = "unverified:" + actual_sha1;
  } else if (declared_sha1 != actual_sha1) {
    return refuse(400, "bad_request",
                  "Sha1 did not match data received: declared " + declared_sha1);
  }

  FileVersion v;
  v.file_id = new_file_id(ctx_.bucket_id());
  v.name = *name;
  v.size = size;
  v.content_sha1 = listed_sha1;
  v.content_md5 = md5.hex();
  // An empty Content-Type was refused earlier, so only "b2/x-auto" triggers detection here.
  v.content_type = content_type == "b2/x-auto" ? auto_content_type(*name) : content_type;
  v.info = file_info;
  // commit_upload reports failure as an error code, which becomes a 500.
  if (auto ec = ctx_.store.commit_upload(v, tmp.path)) {
    return refuse(500, "internal_error", "cannot store upload: " + ec.message());
  }
  // Once the store has taken the file, tmp no longer refers to it.
  tmp.path.clear();

  json answer = version_json(v);
  send_json(res, 200, answer);
  record["status"] = 200;
  record["file_id"] = v.file_id;
  record["size"] = v.size;
  record["content_sha1"] = listed_sha1;
  record["content_type"] = v.content_type;
  record["file_info"] = file_info;
  ctx_.store.journal("upload", record);
}

void StorageRoutes::list_versions(const httplib::Request& req, httplib::Response& res) {
  // The token may come from the Authorization header or, failing that, a query parameter of the
  // same name.
  const std::string token = req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                            : req.get_param_value("Authorization");
  if (token.empty()) return send_b2_error(res, 401, "bad_auth_token", "Missing authorization");
  auto info = ctx_.store.token(token);
  if (!info || info->kind != TokenKind::kList) {
    return send_b2_error(res, 401, "bad_auth_token", "Invalid authorization token");
  }
  if (info->expires_at <= now_seconds()) {
    return send_b2_error(res, 401, "expired_auth_token", "Authorization token has expired");
  }

  json params = json::object();
  // A POST reads a JSON object; a GET copies the query as strings and turns maxFileCount into a
  // number when it parses, so both paths meet the same checks.
  if (req.method == "POST") {
    auto body = parse_json(req.body);
    if (!body || !body->is_object())
      return send_b2_error(res, 400, "bad_request", "Body is not a JSON object");
    params = *body;
  } else {
    for (const auto& [k, v] : req.params) params[k] = v;
    if (params.contains("maxFileCount")) {
      if (auto n = json_int(params["maxFileCount"])) params["maxFileCount"] = *n;
    }
  }
  // Absent or null gives nullopt; a non-string value becomes a fixed marker text rather than an
  // error and flows into the later checks as text.
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (!params.contains(key) || params[key].is_null()) return std::nullopt;
    if (!params[key].is_string()) return std::string("\x01invalid");
    return params[key].get<std::string>();
  };
  auto bucket_id = text("bucketId");
  if (!bucket_id)
    return send_b2_error(res, 400, "bad_request", "required field bucketId is missing");
  if (*bucket_id != ctx_.bucket_id()) {
    return send_b2_error(res, 400, "invalid_bucket_id", "Invalid bucketId: " + *bucket_id);
  }
  std::string prefix = text("prefix").value_or("");
  std::string delimiter = text("delimiter").value_or("");
  auto start_name = text("startFileName");
  auto start_id = text("startFileId");
  if (start_id && !start_name) {
    return send_b2_error(res, 400, "bad_request", "startFileId requires startFileName");
  }
  if (start_id && !is_file_id(*start_id, ctx_.bucket_id())) {
    return send_b2_error(res, 400, "invalid_file_id", "Invalid startFileId: " + *start_id);
  }
  int64_t max_count = kDefaultListCount;
  if (params.contains("maxFileCount") && !params["maxFileCount"].is_null()) {
    auto n = json_int(params["maxFileCount"]);
    if (!n) {
      return send_b2_error(res, 400, "bad_request",
                           "maxFileCount must be a number: " + params["maxFileCount"].dump());
    }
    if (*n < 0 || *n > kMaxListCount) {
      return send_b2_error(res, 400, "out_of_range",
                           "maxFileCount out of range: " + params["maxFileCount"].dump());
    }
    // Zero keeps the default of 100.
    if (*n > 0) max_count = *n;
  }
  // A restricted token only lists inside its prefix.
  if (prefix.rfind(info->scope, 0) != 0) {
    return send_b2_error(res, 401, "unauthorized", "Token is restricted to prefix " + info->scope);
  }

  json files = json::array();
  json next_name = nullptr;
  json next_id = nullptr;
  std::string last_folder;
  // With startFileId, versions of startFileName are skipped until that id; skipping also ends at
  // the first version of another name.
  bool skipping_start = start_id.has_value();
  std::string begin = start_name.value_or("");
  // The walk starts at startFileName or the prefix, whichever sorts later.
  if (begin < prefix) begin = prefix;
  ctx_.store.for_each_version(begin, prefix, [&](const FileVersion& v) {
    if (skipping_start) {
      if (v.name == *start_name && v.file_id != *start_id) return true;
      skipping_start = false;
    }
    std::optional<std::string> folder;
    if (!delimiter.empty()) {
      // The delimiter is searched for only after the prefix. Example: prefix "a/", delimiter "/",
      // name "a/b/c" gives folder "a/b/".
      size_t pos = v.name.find(delimiter, prefix.size());
      if (pos != std::string::npos) folder = v.name.substr(0, pos + delimiter.size());
    }
    // Names in one folder are adjacent in name order, so only the first of them yields an entry.
    if (folder && *folder == last_folder) return true;
    if (static_cast<int64_t>(files.size()) >= max_count) {
      if (folder) {
        // Continue after everything inside the folder: the name just past it.
        std::string after = *folder;
        // Example: "a/b/" becomes "a/b0", the next name after every name in that folder.
        after.back() = static_cast<char>(after.back() + 1);
        next_name = after;
      } else {
        // A file resumes at its own name and id, so the next page starts exactly at it.
        next_name = v.name;
        next_id = v.file_id;
      }
      return false;
    }
    if (folder) {
      last_folder = *folder;
      // Folder entries carry action "folder" and nulls where a file has hashes and an id.
      files.push_back({{"accountId", ctx_.account_id()},
                       {"action", "folder"},
                       {"bucketId", ctx_.bucket_id()},
                       {"contentLength", 0},
                       {"contentSha1", nullptr},
                       {"contentMd5", nullptr},
                       {"contentType", nullptr},
                       {"fileId", nullptr},
                       {"fileInfo", json::object()},
                       {"fileName", *folder},
                       {"uploadTimestamp", 0}});
    } else {
      files.push_back(version_json(v));
    }
    return true;
  });
  // nextFileName and nextFileId stay null when the walk ran out before the page filled.
  send_json(res, 200, {{"files", files}, {"nextFileName", next_name}, {"nextFileId", next_id}});
}

void StorageRoutes::download(const httplib::Request& req, httplib::Response& res) {
  // Work from the raw target: B2 reads "+" in the path as a space and "%2B" as a plus, and
  // an encoded "/" is part of no name it serves.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  const std::string bucket = req.matches[1];
  // The name is whatever follows the first '/' after "/file/"; a path with no such slash gives an
  // empty name.
  const size_t name_at = raw_path.find('/', std::string("/file/").size());
  const std::string raw_name = name_at == std::string::npos ? "" : raw_path.substr(name_at + 1);
  auto name = percent_decode(raw_name, /*plus_as_space=*/true);
  if (!name) return send_b2_error(res, 400, "bad_request", "Bad percent-encoding in file name");

  // As in list_versions, the token may come from the header or the query.
  const std::string token = req.has_header("Authorization") ? req.get_header_value("Authorization")
                                                            : req.get_param_value("Authorization");
  if (token.empty()) {
    return send_b2_error(res, 401, "unauthorized",
                         "Authorization is required for a private bucket");
  }
  auto info = ctx_.store.token(token);
  if (!info || info->kind != TokenKind::kDownload) {
    return send_b2_error(res, 401, "bad_auth_token", "Invalid authorization token");
  }
  if (info->expires_at <= now_seconds()) {
    return send_b2_error(res, 401, "expired_auth_token", "Authorization token has expired");
  }
  if (bucket != ctx_.bucket_name()) {
    return send_b2_error(res, 401, "unauthorized", "Token is not valid for bucket " + bucket);
  }
  // A scoped download token serves only names that start with its scope.
  if (name->rfind(info->scope, 0) != 0) {
    return send_b2_error(res, 401, "unauthorized", "Token is restricted to prefix " + info->scope);
  }
  // A name containing an encoded "/", in either case, is reported as not found.
  const bool encoded_slash = lower(raw_name).find("%2f") != std::string::npos;
  auto v = encoded_slash ? std::nullopt : ctx_.store.newest_version(*name);
  // Only an "upload" newest version is served, so a hidden name answers 404.
  if (!v || v->action != "upload") {
    return send_b2_error(res, 404, "not_found", "File with such name does not exist.");
  }
  // The raw Range header is resolved against the stored size; an unsatisfiable range answers 416
  // with Content-Range set.
  const ByteRange range = resolve_range(raw_header(req, "Range"), v->size);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.set_header("Content-Range", range.content_range);
    return send_b2_error(res, 416, "range_not_satisfiable",
                         "The range requested is not satisfiable: " + raw_header(req, "Range"));
  }
  res.set_header("X-Bz-File-Id", v->file_id);
  res.set_header("X-Bz-File-Name", b2_encode_name(v->name));
  // A version with no SHA-1 reports "none".
  res.set_header("X-Bz-Content-Sha1", v->content_sha1.value_or("none"));
  res.set_header("X-Bz-Upload-Timestamp", std::to_string(v->upload_ts));
  res.set_header("Accept-Ranges", "bytes");
  for (auto it = v->info.begin(); it != v->info.end(); ++it) {
    // Non-string info values are sent as their JSON text.
    std::string value = it.value().is_string() ? it.value().get<std::string>() : it.value().dump();
    // The b2-* infos are the object's own HTTP headers; the rest travel as X-Bz-Info-*.
    if (auto header = reserved_info_header(it.key())) {
      res.set_header(*header, value);
    } else {
      res.set_header("X-Bz-Info-" + it.key(), b2_encode_name(value));
    }
  }
  // A blob missing from disk turns into a 500 rather than an empty body.
  if (!serve_file(res, ctx_.store.blob_path(v->file_id), range, v->content_type)) {
    send_b2_error(res, 500, "internal_error", "stored bytes are missing");
  }
}

}  // namespace devcloud
