/*
 * Serves an S3-style API for the single bucket the context names. Every handler resolves the
 * request's target (virtual-host or path style) and then checks SigV4 before acting. Single
 * uploads stream the body to a temporary file through receive_body, which hashes it and checks the
 * declared digests, then commit a new version to the store and journal the result. Multipart
 * uploads live in memory in uploads_ under mu_: create registers one, upload_part stores part
 * files, complete joins the listed parts into one version, and abort deletes them. Listing walks
 * store versions from a start key and gives the newest upload of each name, grouped by delimiter.
 */
#include "s3_routes.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "crypto.h"
#include "raw_header_relay.h"
#include "sigv4.h"
#include "storage_routes.h"
#include "url_codec.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

// This payload hash means the body is left out of the signature, and receive_body then skips its
// SHA-256 comparison.
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
// Checked in complete_multipart for each listed part except the last.
constexpr int64_t kMinPartSize = 5 * 1024 * 1024;  // every part but the last
constexpr int kMaxPartNumber = 10000;
// Larger max-keys values are cut down to this.
constexpr int64_t kMaxListKeys = 1000;

// Covers all five predefined entities, so the result fits element text and quoted attributes
// alike.
std::string xml_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Named and numeric character references (Go's encoder writes a quote as "&#34;").
std::string xml_unescape(const std::string& s) {
  static const std::pair<const char*, char> kNamed[] = {
      {"quot", '"'}, {"apos", '\''}, {"lt", '<'}, {"gt", '>'}, {"amp", '&'}};
  std::string out;
  // On '&', a ';' within 8 characters marks a candidate reference. It is decoded only if it is
  // named or numeric and decimal or hex; otherwise the '&' is copied and scanning resumes after
  // it. For example, &#34; and &#x22; both give a quote, while &#0; and &eacute; stay as text.
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t semi = s[i] == '&' ? s.find(';', i) : std::string::npos;
    if (semi == std::string::npos || semi - i > 8) {
      out += s[i];
      continue;
    }
    const std::string ref = s.substr(i + 1, semi - i - 1);
    std::optional<char> c;
    for (const auto& [name, ch] : kNamed) {
      if (ref == name) c = ch;
    }
    if (!c && ref.size() > 1 && ref[0] == '#') {
      const bool hex = ref[1] == 'x' || ref[1] == 'X';
      const std::string digits = ref.substr(hex ? 2 : 1);
      const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
      if (!digits.empty() && digits.find_first_not_of(allowed) == std::string::npos) {
        const long v = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
        // One byte comes out per reference, so only codes 1 to 127 are decoded.
        if (v > 0 && v < 128) c = static_cast<char>(v);
      }
    }
    if (!c) {
      out += s[i];
      continue;
    }
    out += *c;
    // The loop increment then moves past the ';'.
    i = semi;
  }
  return out;
}

void send_xml(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body, "application/xml");
}

void send_s3_error(const httplib::Request& req, httplib::Response& res, int status,
                   const std::string& code, const std::string& message) {
  res.status = status;
  // The status is set before returning, so HEAD still carries it.
  if (req.method == "HEAD") return;  // HEAD answers carry no body
  send_xml(
      res, status,
      "<Error><Code>" + code + "</Code><Message>" + xml_escape(message) + "</Message></Error>");
}

// What a request addresses: the service, our bucket, an object in it, or another bucket.
struct Target {
  // kBadKey means the key failed percent-decoding. kOtherBucket means a path-style request named a
  // bucket other than ours.
  enum class Level { kService, kBucket, kObject, kOtherBucket, kBadKey };
  Level level = Level::kService;
  std::string key;
};

Target target_of(const httplib::Request& req, const std::string& bucket) {
  // The key is decoded here, once, from the raw request target.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  std::string host = req.get_header_value("Host");
  host = host.substr(0, host.find(':'));
  std::string raw_key;
  // With the port removed, a Host starting with the bucket name and a dot makes everything after
  // the leading slash the key. For example, Host b.s3.local:9000 with path /x/y gives the key x/y.
  if (host.rfind(bucket + ".", 0) == 0) {
    raw_key = raw_path.size() > 1 ? raw_path.substr(1) : "";
  } else {
    if (raw_path.empty() || raw_path == "/") return {Target::Level::kService, ""};
    const size_t slash = raw_path.find('/', 1);
    // In path style the first segment names the bucket. For example, /b/dir/x gives bucket b and
    // key dir/x, while /b and /b/ both give an empty key, which is kBucket.
    const std::string name = raw_path.substr(1, slash == std::string::npos ? slash : slash - 1);
    if (name != bucket) return {Target::Level::kOtherBucket, ""};
    raw_key = slash == std::string::npos ? "" : raw_path.substr(slash + 1);
  }
  if (raw_key.empty()) return {Target::Level::kBucket, ""};
  auto key = percent_decode(raw_key, false);
  if (!key) return {Target::Level::kBadKey, ""};
  return {Target::Level::kObject, *key};
}

std::string quoted_etag(const std::string& md5_hex) {
  std::string etag(1, '"');
  etag.append(md5_hex).push_back('"');
  return etag;
}

// The trailing Z from iso_utc is replaced by milliseconds plus Z. For example, ms % 1000 of 123
// gives .123Z.
std::string iso_millis(int64_t ms) {
  std::string t = iso_utc(ms / 1000);  // "...T12:34:56Z"
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
  return t.substr(0, t.size() - 1) + frac + "Z";
}

// A request body streamed to `path` while it is hashed.
struct Received {
  // The code and message fields are filled only on failure. The size and digests are trustworthy
  // only when the status is 200.
  int status = 200;  // 200, or the S3 error below
  std::string code, message;
  int64_t size = 0;
  std::string sha1_hex, md5_raw;
};

Received receive_body(const httplib::Request& req, const httplib::ContentReader& reader,
                      const std::string& payload_hash, const std::string& path) {
  Received r;
  // Returns a copy of r so callers can return the failure directly.
  auto fail = [&](int status, const char* code, const char* message) {
    r.status = status;
    r.code = code;
    r.message = message;
    return r;
  };
  // A declared length is needed to compare against what arrives, so chunked or length-less bodies
  // get 411 before any reading.
  if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos ||
      !req.has_header("Content-Length")) {
    return fail(411, "MissingContentLength", "You must provide the Content-Length HTTP header");
  }
  // Streaming-signed payloads are refused before the body is read, so callers close the
  // connection.
  if (payload_hash.rfind("STREAMING-", 0) == 0) {
    return fail(501, "NotImplemented", "Streaming payload signing is not supported");
  }
  const int64_t content_length = content_length_of(req);
  if (content_length < 0) return fail(400, "InvalidArgument", "Invalid Content-Length");
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return fail(500, "InternalError", "cannot create temporary file");
  Digest sha1(DigestKind::kSha1), md5(DigestKind::kMd5), sha256(DigestKind::kSha256);
  bool write_ok = true;
  // Each chunk feeds all three digests and the file. Returning false after a failed write stops
  // the reader.
  bool read_ok = reader([&](const char* data, size_t len) {
    sha1.update(data, len);
    md5.update(data, len);
    sha256.update(data, len);
    if (std::fwrite(data, 1, len, out) != len) write_ok = false;
    r.size += static_cast<int64_t>(len);
    return write_ok;
  });
  // fclose is checked because buffered data may fail to write only when flushed.
  if (std::fclose(out) != 0) write_ok = false;
  if (!write_ok) return fail(500, "InternalError", "cannot write temporary file");
  // The bytes received must equal Content-Length exactly, and a reader that stopped early also
  // counts as short.
  if (!read_ok || r.size != content_length) {
    return fail(400, "IncompleteBody", "The request body is shorter than Content-Length");
  }
  // The client's hash is lower-cased before the comparison, but UNSIGNED-PAYLOAD must match
  // exactly.
  if (payload_hash != kUnsignedPayload && lower(payload_hash) != sha256.hex()) {
    return fail(400, "XAmzContentSHA256Mismatch",
                "The provided x-amz-content-sha256 header does not match what was computed");
  }
  r.md5_raw = md5.raw();
  r.sha1_hex = sha1.hex();
  // The comparison is of exact strings. A 16-byte MD5 encodes to 24 base64 characters ending in
  // ==, well inside the 64-byte buffer.
  if (req.has_header("Content-MD5")) {
    // Content-MD5 is base64 of the raw digest.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(r.md5_raw.data()),
                            static_cast<int>(r.md5_raw.size()));
    if (req.get_header_value("Content-MD5") != std::string(reinterpret_cast<char*>(b64), n)) {
      return fail(400, "BadDigest", "The Content-MD5 you specified did not match");
    }
  }
  return r;
}

// Keys are lower-cased and lose the 11-character x-amz-meta- prefix, and values come from the
// relay's raw copies. Names that differ only in case end up as one key, and the last one wins.
json meta_of(const httplib::Request& req) {
  json meta = json::object();
  for (const auto& [k, val] : req.headers) {
    std::string lk = lower(k);
    if (lk.rfind("x-amz-meta-", 0) == 0) meta[lk.substr(11)] = raw_header(req, k);
  }
  return meta;
}

}  // namespace

// Removes the part files of uploads never completed or aborted, and ignores removal errors.
S3Routes::~S3Routes() {
  std::lock_guard lock(mu_);
  for (auto& [id, upload] : uploads_) {
    for (auto& [n, part] : upload.parts) {
      std::error_code ec;
      fs::remove(part.path, ec);
    }
  }
}

// PUT is bound with a ContentReader, so upload bodies can be streamed to disk. The other handlers
// take the request as a whole.
std::vector<Route> S3Routes::routes() {
  using namespace std::placeholders;
  return {
      {"PUT", R"(/.*)", nullptr, std::bind(&S3Routes::put, this, _1, _2, _3)},
      {"GET", R"(/.*)", std::bind(&S3Routes::get, this, _1, _2)},  // and HEAD
      {"POST", R"(/.*)", std::bind(&S3Routes::post, this, _1, _2)},
      {"DELETE", R"(/.*)", std::bind(&S3Routes::del, this, _1, _2)},
  };
}

// Credentials and the clock are read on every call. On success the signed payload hash is returned
// for the body check. On failure the S3 error has already been sent.
std::optional<std::string> S3Routes::authorise(const httplib::Request& req, httplib::Response& res,
                                               bool body_unread) {
  S3Credentials cred = ctx_.s3();
  SigV4Check check = verify_sigv4(req, {cred.key_id, cred.secret, cred.region}, now_seconds());
  if (check.ok) return check.payload_hash;
  // A refusal before the body is read leaves it on the wire; closing is the only safe end.
  if (body_unread) res.set_header("Connection", "close");
  send_s3_error(req, res, check.status, check.code, check.message);
  return std::nullopt;
}

void S3Routes::put(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader) {
  // The target is resolved before authorisation, so a refused upload can still be journalled under
  // its key.
  const Target t = target_of(req, ctx_.bucket_name());
  const auto authorised = authorise(req, res, true);
  if (!authorised) {
    // Refused uploads are journalled like accepted ones, so tests see what was refused.
    if (t.level == Target::Level::kObject) {
      ctx_.store.journal("upload", {{"api", "s3"},
                                    {"at", now_millis()},
                                    {"file_name", t.key},
                                    {"headers", headers_for_journal(req)},
                                    {"status", res.status}});
    }
    return;
  }
  const std::string& payload_hash = *authorised;
  switch (t.level) {
    case Target::Level::kObject:
      // Either parameter routes to upload_part, which refuses a missing or invalid part number.
      if (req.has_param("uploadId") || req.has_param("partNumber")) {
        return upload_part(req, res, reader, t.key, payload_hash);
      }
      return put_object(req, res, reader, t.key, payload_hash);
    case Target::Level::kBucket:
      // CreateBucket of the bucket this key already owns: nothing to do.
      reader([](const char*, size_t) { return true; });
      // The body is drained first so the connection can carry the next request. The reply is 200
      // with the bucket's Location.
      res.status = 200;
      res.set_header("Location", "/" + ctx_.bucket_name());
      return;
    case Target::Level::kOtherBucket:
      // The body is left unread here, so the connection must close.
      res.set_header("Connection", "close");
      return send_s3_error(req, res, 403, "AccessDenied", "This key cannot create buckets");
    case Target::Level::kService:
    case Target::Level::kBadKey:
      break;
  }
  res.set_header("Connection", "close");
  send_s3_error(req, res, 400, "InvalidURI", "Couldn't parse the specified URI.");
}

// HEAD also arrives here. send_s3_error leaves out the body for HEAD.
void S3Routes::get(const httplib::Request& req, httplib::Response& res) {
  const Target t = target_of(req, ctx_.bucket_name());
  if (!authorise(req, res, false)) return;
  switch (t.level) {
    case Target::Level::kService:
      // Lists only the configured bucket, with a fixed creation date.
      return send_xml(res, 200,
                      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                      "<Owner><ID>" +
                          ctx_.account_id() +
                          "</ID><DisplayName></DisplayName></Owner>"
                          "<Buckets><Bucket><Name>" +
                          xml_escape(ctx_.bucket_name()) +
                          "</Name><CreationDate>2026-01-01T00:00:00.000Z</CreationDate></Bucket>"
                          "</Buckets></ListAllMyBucketsResult>");
    case Target::Level::kBucket:
      // A HEAD on the bucket only confirms that it exists.
      if (req.method == "HEAD") {
        res.status = 200;
        return;
      }
      if (req.has_param("location")) {
        return send_xml(res, 200,
                        "<LocationConstraint xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
                            ctx_.s3().region + "</LocationConstraint>");
      }
      return list_objects(req, res);
    case Target::Level::kObject:
      return get_object(req, res, t.key);
    case Target::Level::kOtherBucket:
      return send_s3_error(req, res, 404, "NoSuchBucket", "The specified bucket does not exist");
    case Target::Level::kBadKey:
      break;
  }
  send_s3_error(req, res, 400, "InvalidURI", "Couldn't parse the specified URI.");
}

// authorise is told the body is already read, so refusals here keep the connection open.
void S3Routes::post(const httplib::Request& req, httplib::Response& res) {
  const Target t = target_of(req, ctx_.bucket_name());
  if (!authorise(req, res, false)) return;
  if (t.level == Target::Level::kOtherBucket) {
    return send_s3_error(req, res, 404, "NoSuchBucket", "The specified bucket does not exist");
  }
  if (t.level == Target::Level::kObject && req.has_param("uploads")) {
    return create_multipart(req, res, t.key);
  }
  if (t.level == Target::Level::kObject && req.has_param("uploadId")) {
    return complete_multipart(req, res, t.key);
  }
  send_s3_error(req, res, 501, "NotImplemented", "This POST request is not served here");
}

void S3Routes::del(const httplib::Request& req, httplib::Response& res) {
  const Target t = target_of(req, ctx_.bucket_name());
  if (!authorise(req, res, false)) return;
  // Aborting a multipart upload is the only delete served.
  if (t.level == Target::Level::kObject && req.has_param("uploadId")) {
    return abort_multipart(req, res, t.key);
  }
  send_s3_error(req, res, 501, "NotImplemented", "Only multipart uploads are deleted here");
}

void S3Routes::put_object(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader, const std::string& key,
                          const std::string& payload_hash) {
  // The record is built first so every refusal below is journalled with its status and code.
  // refuse also closes the connection, since the body may still be partly unread.
  json record = {{"api", "s3"}, {"at", now_millis()}, {"file_name", key}};
  record["headers"] = headers_for_journal(req);
  auto refuse = [&](int status, const std::string& code, const std::string& message) {
    res.set_header("Connection", "close");
    send_s3_error(req, res, status, code, message);
    record["status"] = status;
    record["code"] = code;
    ctx_.store.journal("upload", record);
  };
  // The name is checked before any body bytes are read.
  if (auto problem = b2_name_problem(key)) return refuse(400, "InvalidArgument", *problem);
  std::string sse = req.get_header_value("x-amz-server-side-encryption");
  // An empty value means no encryption was asked for. Any value other than AES256 is refused.
  if (!sse.empty() && sse != "AES256") {
    return refuse(400, "InvalidArgument", "Server-side encryption must be AES256");
  }
  TempFile tmp{(fs::path(ctx_.store.tmp_dir()) / ("s3-" + random_hex(8))).string()};
  // Digest, length and Content-MD5 mismatches all come back as a non-200 status and become
  // refusals.
  Received body = receive_body(req, reader, payload_hash, tmp.path);
  if (body.status != 200) return refuse(body.status, body.code, body.message);

  FileVersion v;
  v.file_id = new_file_id(ctx_.bucket_id());
  v.name = key;
  v.size = body.size;
  v.content_sha1 = body.sha1_hex;
  v.content_md5 = to_hex(body.md5_raw);
  std::string ct = req.get_header_value("Content-Type");
  // A missing Content-Type is stored as binary/octet-stream.
  v.content_type = ct.empty() ? "binary/octet-stream" : ct;
  v.info = meta_of(req);
  v.sse = sse;
  if (auto ec = ctx_.store.commit_upload(v, tmp.path)) {
    return refuse(500, "InternalError", "cannot store object: " + ec.message());
  }
  // From here the file belongs to the store, so tmp no longer names it.
  tmp.path.clear();

  res.status = 200;
  // The ETag is the quoted MD5 hex of the whole body, and the version id is the new file id.
  res.set_header("ETag", quoted_etag(*v.content_md5));
  res.set_header("x-amz-version-id", v.file_id);
  if (!sse.empty()) res.set_header("x-amz-server-side-encryption", sse);
  record["status"] = 200;
  record["file_id"] = v.file_id;
  record["size"] = v.size;
  record["content_sha1"] = *v.content_sha1;
  record["content_type"] = v.content_type;
  record["server_side_encryption"] = sse;
  ctx_.store.journal("upload", record);
}

void S3Routes::get_object(const httplib::Request& req, httplib::Response& res,
                          const std::string& key) {
  // If the newest version is not an upload, such as a hide, the key counts as missing.
  auto v = ctx_.store.newest_version(key);
  if (!v || v->action != "upload") {
    return send_s3_error(req, res, 404, "NoSuchKey", "The specified key does not exist.");
  }
  // With no MD5 recorded, the ETag is an empty quoted string.
  res.set_header("ETag", quoted_etag(v->content_md5.value_or("")));
  res.set_header("Last-Modified", http_date(v->upload_ts / 1000));
  res.set_header("x-amz-version-id", v->file_id);
  res.set_header("Accept-Ranges", "bytes");
  if (!v->sse.empty()) res.set_header("x-amz-server-side-encryption", v->sse);
  // Only metadata values that are strings become headers.
  for (auto it = v->info.begin(); it != v->info.end(); ++it) {
    if (it.value().is_string())
      res.set_header("x-amz-meta-" + it.key(), it.value().get<std::string>());
  }
  // Range is read from the relay's copy, so resolve_range decides against the object size. An
  // unsatisfiable range gets 416 with the Content-Range it computed.
  const ByteRange range = resolve_range(raw_header(req, "Range"), v->size);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.set_header("Content-Range", range.content_range);
    return send_s3_error(req, res, 416, "InvalidRange", "The requested range is not satisfiable");
  }
  // A false return means the blob for this version could not be served.
  if (!serve_file(res, ctx_.store.blob_path(v->file_id), range, v->content_type)) {
    send_s3_error(req, res, 500, "InternalError", "stored bytes are missing");
  }
}

void S3Routes::list_objects(const httplib::Request& req, httplib::Response& res) {
  // Without list-type the request is treated as v1. Any value other than 2 is refused.
  const bool v2 = req.get_param_value("list-type") == "2";
  if (req.has_param("list-type") && !v2) {
    return send_s3_error(req, res, 400, "InvalidArgument", "list-type must be 2");
  }
  const std::string prefix = req.get_param_value("prefix");
  const std::string delimiter = req.get_param_value("delimiter");
  const std::string encoding = req.get_param_value("encoding-type");
  if (!encoding.empty() && encoding != "url") {
    return send_s3_error(req, res, 400, "InvalidArgument", "Invalid Encoding Method specified");
  }
  int64_t max_keys = kMaxListKeys;
  if (req.has_param("max-keys")) {
    // max-keys must parse to a non-negative integer and is capped at 1000. With 0, the first
    // eligible item marks the answer truncated with nothing listed.
    auto n = json_int(json(req.get_param_value("max-keys")));
    if (!n || *n < 0) return send_s3_error(req, res, 400, "InvalidArgument", "Invalid max-keys");
    max_keys = std::min(*n, kMaxListKeys);
  }
  // Where to resume: strictly after this key or common prefix.
  std::string after;
  if (v2 && req.has_param("continuation-token")) {
    // Our tokens are the hex of the last key or common prefix answered.
    const std::string token = req.get_param_value("continuation-token");
    // Only even-length lower-case hex is accepted. For example, 612f decodes to a/.
    if (token.size() % 2 || token.find_first_not_of("0123456789abcdef") != std::string::npos) {
      return send_s3_error(req, res, 400, "InvalidArgument",
                           "The continuation token provided is incorrect");
    }
    for (size_t i = 0; i + 1 < token.size(); i += 2) {
      after.push_back(static_cast<char>(std::stoi(token.substr(i, 2), nullptr, 16)));
    }
  } else {
    // Version 1 resumes after marker, and version 2 without a token resumes after start-after.
    after = req.get_param_value(v2 ? "start-after" : "marker");
  }
  // URL encoding is applied first when encoding-type is url, then XML escaping.
  auto enc = [&](const std::string& s) {
    return xml_escape(encoding == "url" ? aws_uri_encode(s, true) : s);
  };

  std::string contents, prefixes, last_name, last_emitted;
  int64_t count = 0;
  bool truncated = false;
  // Iteration starts at the later of prefix and after. For example, prefix a/ and after a/m give
  // a/m. The comparison below keeps after itself excluded.
  std::string begin = std::max(prefix, after);
  ctx_.store.for_each_version(begin, prefix, [&](const FileVersion& v) {
    // Any entry with the same name as the one before is taken as an older version and skipped.
    if (v.name == last_name) return true;  // an older version
    last_name = v.name;
    if (v.name <= after && !after.empty()) return true;
    // last_name is already set, so a name whose first version is not an upload is skipped
    // entirely.
    if (v.action != "upload") return true;  // hidden, or an unfinished large file
    std::string common;
    if (!delimiter.empty()) {
      // The delimiter is searched only past the prefix. For example, prefix a/, delimiter / and
      // name a/b/c give the common prefix a/b/.
      size_t pos = v.name.find(delimiter, prefix.size());
      if (pos != std::string::npos) common = v.name.substr(0, pos + delimiter.size());
    }
    const std::string& item = common.empty() ? v.name : common;
    // A common prefix counts once. One at or before after is skipped, so resuming after a/b/ also
    // passes over every key under a/b/.
    if (item == last_emitted || (!common.empty() && common <= after)) return true;
    // Truncation shows only when one more item would be listed, so exactly max_keys remaining
    // items give IsTruncated false.
    if (count == max_keys) {
      truncated = true;
      return false;
    }
    ++count;
    // The last item listed becomes the next marker or continuation token.
    last_emitted = item;
    if (!common.empty()) {
      prefixes += "<CommonPrefixes><Prefix>" + enc(common) + "</Prefix></CommonPrefixes>";
    } else {
      contents += "<Contents><Key>" + enc(v.name) + "</Key><LastModified>" +
                  iso_millis(v.upload_ts) + "</LastModified><ETag>&quot;" +
                  v.content_md5.value_or("") + "&quot;</ETag><Size>" + std::to_string(v.size) +
                  "</Size><StorageClass>STANDARD</StorageClass></Contents>";
    }
    return true;
  });
  // All Contents come before all CommonPrefixes, not interleaved in key order.
  std::string body = "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>" +
                     xml_escape(ctx_.bucket_name()) + "</Name><Prefix>" + enc(prefix) + "</Prefix>";
  if (!delimiter.empty()) body += "<Delimiter>" + enc(delimiter) + "</Delimiter>";
  if (!encoding.empty()) body += "<EncodingType>url</EncodingType>";
  body += "<MaxKeys>" + std::to_string(max_keys) + "</MaxKeys><IsTruncated>" +
          (truncated ? "true" : "false") + "</IsTruncated>";
  if (v2) {
    body += "<KeyCount>" + std::to_string(count) + "</KeyCount>";
    if (req.has_param("continuation-token")) {
      body += "<ContinuationToken>" + xml_escape(req.get_param_value("continuation-token")) +
              "</ContinuationToken>";
    }
    if (req.has_param("start-after")) {
      body += "<StartAfter>" + enc(req.get_param_value("start-after")) + "</StartAfter>";
    }
    if (truncated) {
      // The token is the hex of the last item listed, which the token parser above turns back into
      // the resume point.
      body += "<NextContinuationToken>" + to_hex(last_emitted) + "</NextContinuationToken>";
    }
  } else {
    body += "<Marker>" + enc(req.get_param_value("marker")) + "</Marker>";
    if (truncated) body += "<NextMarker>" + enc(last_emitted) + "</NextMarker>";
  }
  send_xml(res, 200, body + contents + prefixes + "</ListBucketResult>");
}

void S3Routes::create_multipart(const httplib::Request& req, httplib::Response& res,
                                const std::string& key) {
  // Name and encryption are checked as for a single PUT, but the upload only gets an in-memory
  // entry.
  if (auto problem = b2_name_problem(key)) {
    return send_s3_error(req, res, 400, "InvalidArgument", *problem);
  }
  std::string sse = req.get_header_value("x-amz-server-side-encryption");
  if (!sse.empty() && sse != "AES256") {
    return send_s3_error(req, res, 400, "InvalidArgument", "Server-side encryption must be AES256");
  }
  Upload u;
  u.key = key;
  u.content_type = req.get_header_value("Content-Type");
  if (u.content_type.empty()) u.content_type = "binary/octet-stream";
  u.meta = meta_of(req);
  u.sse = sse;
  // The id is random_hex(24). Parts and Complete must present it along with the same key.
  const std::string id = random_hex(24);
  {
    std::lock_guard lock(mu_);
    uploads_.emplace(id, std::move(u));
  }
  if (!sse.empty()) res.set_header("x-amz-server-side-encryption", sse);
  send_xml(res, 200,
           "<InitiateMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
           "<Bucket>" +
               xml_escape(ctx_.bucket_name()) + "</Bucket><Key>" + xml_escape(key) +
               "</Key><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>");
}

void S3Routes::upload_part(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader, const std::string& key,
                           const std::string& payload_hash) {
  auto refuse = [&](int status, const std::string& code, const std::string& message) {
    res.set_header("Connection", "close");
    send_s3_error(req, res, status, code, message);
  };
  const std::string id = req.get_param_value("uploadId");
  auto number = json_int(json(req.get_param_value("partNumber")));
  // The number must be 1 to 10000, and the upload must exist for this key before any body is read.
  if (!number || *number < 1 || *number > kMaxPartNumber) {
    return refuse(400, "InvalidArgument", "Part number must be an integer between 1 and 10000");
  }
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.key != key) {
      return refuse(404, "NoSuchUpload", "The specified multipart upload does not exist");
    }
  }
  TempFile tmp{(fs::path(ctx_.store.tmp_dir()) / ("part-" + random_hex(8))).string()};
  // The body is received outside the lock, so other requests on the upload can proceed meanwhile.
  Received body = receive_body(req, reader, payload_hash, tmp.path);
  if (body.status != 200) return refuse(body.status, body.code, body.message);
  Part part{tmp.path, to_hex(body.md5_raw), body.size};
  std::string replaced;
  {
    std::lock_guard lock(mu_);
    // The upload is looked up again because it may have been completed or aborted while the part
    // arrived.
    auto it = uploads_.find(id);
    // Aborted while the part was arriving.
    if (it == uploads_.end()) {
      return refuse(404, "NoSuchUpload", "The specified multipart upload does not exist");
    }
    // Uploading the same part number again replaces the slot. The old file is removed after the
    // lock is released.
    auto& slot = it->second.parts[static_cast<int>(*number)];
    replaced = slot.path;
    slot = part;
  }
  tmp.path.clear();
  if (!replaced.empty()) {
    std::error_code ec;
    fs::remove(replaced, ec);
  }
  res.status = 200;
  // The ETag is the quoted MD5 hex of this part, which Complete must send back.
  res.set_header("ETag", quoted_etag(part.md5_hex));
}

void S3Routes::complete_multipart(const httplib::Request& req, httplib::Response& res,
                                  const std::string& key) {
  const std::string id = req.get_param_value("uploadId");
  // <Part><PartNumber>n</PartNumber><ETag>"md5"</ETag></Part>, in either order inside. Read
  // by plain searching: the body comes from the client and may be anything.
  auto inner_text = [](const std::string& s, const std::string& tag) -> std::optional<std::string> {
    // Takes the first opening and first closing tag and trims what lies between them.
    const size_t open = s.find("<" + tag + ">");
    const size_t close = s.find("</" + tag + ">");
    if (open == std::string::npos || close == std::string::npos || close < open)
      return std::nullopt;
    return trim(s.substr(open + tag.size() + 2, close - open - tag.size() - 2));
  };
  std::vector<std::pair<int, std::string>> listed;
  for (size_t pos = 0;;) {
    const size_t open = req.body.find("<Part>", pos);
    if (open == std::string::npos) break;
    const size_t close = req.body.find("</Part>", open);
    auto number = close == std::string::npos
                      ? std::nullopt
                      : inner_text(req.body.substr(open, close - open), "PartNumber");
    auto etag = close == std::string::npos
                    ? std::nullopt
                    : inner_text(req.body.substr(open, close - open), "ETag");
    // The part number must have 1 to 5 digits. For example, 00012 is read as 12. Its range is
    // checked only by the lookup among stored parts below.
    if (!number || !etag || number->empty() || number->size() > 5 ||
        number->find_first_not_of("0123456789") != std::string::npos) {
      return send_s3_error(req, res, 400, "MalformedXML",
                           "The XML you provided was not well-formed");
    }
    // The ETag may be entity-escaped, quoted and in any case. For example, &#34;ABC&#34; becomes
    // abc.
    std::string e = xml_unescape(*etag);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    listed.emplace_back(std::stoi(*number), lower(e));
    // Resumes just past the 7-character closing tag.
    pos = close + 7;
  }
  if (listed.empty()) {
    return send_s3_error(req, res, 400, "MalformedXML", "The XML you provided was not well-formed");
  }
  Upload upload;
  {
    std::lock_guard lock(mu_);
    auto it = uploads_.find(id);
    if (it == uploads_.end() || it->second.key != key) {
      return send_s3_error(req, res, 404, "NoSuchUpload",
                           "The specified multipart upload does not exist");
    }
    // A copy is taken under the lock, so the checks below run without holding mu_.
    upload = it->second;
  }
  std::vector<Part> parts;
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& [n, etag] = listed[i];
    // Numbers must strictly ascend, so duplicates are refused.
    if (i > 0 && n <= listed[i - 1].first) {
      return send_s3_error(req, res, 400, "InvalidPartOrder",
                           "The list of parts was not in ascending order");
    }
    auto p = upload.parts.find(n);
    // The listed ETag must equal the stored part's MD5 hex.
    if (p == upload.parts.end() || p->second.md5_hex != etag) {
      return send_s3_error(req, res, 400, "InvalidPart",
                           "One or more of the specified parts could not be found");
    }
    // Sizes 5 MiB then 1 byte pass, while 1 byte then 5 MiB fails, because only the last part may
    // be small.
    if (i + 1 < listed.size() && p->second.size < kMinPartSize) {
      return send_s3_error(req, res, 400, "EntityTooSmall",
                           "Your proposed upload is smaller than the minimum allowed object size");
    }
    parts.push_back(p->second);
  }
  // Claim the upload: a second Complete or an Abort from now on finds nothing.
  {
    std::lock_guard lock(mu_);
    // Whoever erases the entry owns its parts. A Complete or Abort that won in between leaves this
    // one with nothing.
    if (uploads_.erase(id) == 0) {
      return send_s3_error(req, res, 404, "NoSuchUpload",
                           "The specified multipart upload does not exist");
    }
  }
  // Removes every part file of the upload, including parts the client did not list.
  auto drop_parts = [&] {
    for (const auto& [n, p] : upload.parts) {
      std::error_code ec;
      fs::remove(p.path, ec);
    }
  };
  // The object is the parts' bytes one after another, copied file to file.
  TempFile tmp{(fs::path(ctx_.store.tmp_dir()) / ("mpu-" + random_hex(8))).string()};
  Digest sha1(DigestKind::kSha1), md5(DigestKind::kMd5);
  int64_t size = 0;
  bool ok = true;
  std::FILE* out = std::fopen(tmp.path.c_str(), "wb");
  ok = out != nullptr;
  std::vector<char> buf(1 << 16);
  // Parts are appended in listed order. After the first failure no further part is opened.
  for (const auto& p : parts) {
    std::FILE* in = ok ? std::fopen(p.path.c_str(), "rb") : nullptr;
    ok = ok && in;
    while (ok) {
      size_t n = std::fread(buf.data(), 1, buf.size(), in);
      if (n == 0) break;
      sha1.update(buf.data(), n);
      md5.update(buf.data(), n);
      ok = std::fwrite(buf.data(), 1, n, out) == n;
      size += static_cast<int64_t>(n);
    }
    if (in) std::fclose(in);
  }
  if (out && std::fclose(out) != 0) ok = false;
  // Parts are removed whether or not assembly worked, and the upload is already gone, so a failed
  // assembly cannot be retried under the same id.
  drop_parts();
  if (!ok) return send_s3_error(req, res, 500, "InternalError", "cannot assemble the parts");

  FileVersion v;
  v.file_id = new_file_id(ctx_.bucket_id());
  v.name = key;
  v.size = size;
  v.content_sha1 = sha1.hex();
  // The ETag returned is the MD5 of the whole object.
  v.content_md5 = md5.hex();
  v.content_type = upload.content_type;
  v.info = upload.meta;
  v.sse = upload.sse;
  if (auto ec = ctx_.store.commit_upload(v, tmp.path)) {
    return send_s3_error(req, res, 500, "InternalError", "cannot store object: " + ec.message());
  }
  tmp.path.clear();
  // Only completed multipart uploads are journalled, with the number of parts used.
  ctx_.store.journal("upload", {{"api", "s3-multipart"},
                                {"at", now_millis()},
                                {"file_name", key},
                                {"parts", parts.size()},
                                {"status", 200},
                                {"file_id", v.file_id},
                                {"size", v.size},
                                {"content_sha1", *v.content_sha1},
                                {"server_side_encryption", v.sse}});
  if (!v.sse.empty()) res.set_header("x-amz-server-side-encryption", v.sse);
  res.set_header("x-amz-version-id", v.file_id);
  send_xml(
      res, 200,
      "<CompleteMultipartUploadResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Location>" +
          xml_escape(ctx_.base_url() + "/" + ctx_.bucket_name() + "/" + aws_uri_encode(key, true)) +
          "</Location><Bucket>" + xml_escape(ctx_.bucket_name()) + "</Bucket><Key>" +
          xml_escape(key) + "</Key><ETag>&quot;" + *v.content_md5 +
          "&quot;</ETag></CompleteMultipartUploadResult>");
}

void S3Routes::abort_multipart(const httplib::Request& req, httplib::Response& res,
                               const std::string& key) {
  Upload upload;
  {
    std::lock_guard lock(mu_);
    // The entry is moved out and erased under the lock, and its files are removed afterwards.
    // Success answers 204 with no body.
    auto it = uploads_.find(req.get_param_value("uploadId"));
    if (it == uploads_.end() || it->second.key != key) {
      return send_s3_error(req, res, 404, "NoSuchUpload",
                           "The specified multipart upload does not exist");
    }
    upload = std::move(it->second);
    uploads_.erase(it);
  }
  for (const auto& [n, p] : upload.parts) {
    std::error_code ec;
    fs::remove(p.path, ec);
  }
  res.status = 204;
}

}  // namespace devcloud
