#include "s3_routes.h"

#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>

#include "crypto.h"
#include "raw_header_relay.h"
#include "sigv4.h"
#include "storage_routes.h"
#include "url_codec.h"

namespace devcloud {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

void send_s3_error(const httplib::Request& req, httplib::Response& res, int status,
                   const std::string& code, const std::string& message) {
  res.status = status;
  if (req.method == "HEAD") return;  // HEAD answers carry no body
  res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                      "</Code><Message>" + message + "</Message></Error>",
                  "application/xml");
}

// The object key the request addresses, or nullopt when it is not for our bucket.
std::optional<std::string> object_key(const httplib::Request& req, const std::string& bucket) {
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  std::string host = req.get_header_value("Host");
  std::string raw_key;
  if (host.rfind(bucket + ".", 0) == 0) {
    raw_key = raw_path.size() > 1 ? raw_path.substr(1) : "";
  } else if (raw_path.rfind("/" + bucket + "/", 0) == 0) {
    raw_key = raw_path.substr(bucket.size() + 2);
  } else {
    return std::nullopt;
  }
  return percent_decode(raw_key, false);
}

std::string quoted_etag(const std::string& md5_hex) {
  std::string etag(1, '"');
  etag.append(md5_hex).push_back('"');
  return etag;
}

struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  }
};

}  // namespace

std::vector<Route> S3Routes::routes() {
  using namespace std::placeholders;
  return {
      {"PUT", R"(/.*)", nullptr, std::bind(&S3Routes::put_object, this, _1, _2, _3)},
      {"GET", R"(/.*)", std::bind(&S3Routes::get_object, this, _1, _2)},  // and HEAD
  };
}

void S3Routes::put_object(const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
  json record = {{"api", "s3"}, {"at", now_millis()}};
  record["headers"] = headers_for_journal(req);
  auto refuse = [&](int status, const std::string& code, const std::string& message) {
    res.set_header("Connection", "close");
    send_s3_error(req, res, status, code, message);
    record["status"] = status;
    record["code"] = code;
    ctx_.store.journal("upload", record);
  };
  auto key = object_key(req, ctx_.bucket_name());
  if (!key) return refuse(404, "NoSuchBucket", "The specified bucket does not exist");
  record["file_name"] = *key;
  S3Credentials cred = ctx_.s3();
  SigV4Check check = verify_sigv4(req, {cred.key_id, cred.secret, cred.region}, now_seconds());
  if (!check.ok) return refuse(check.status, check.code, check.message);
  if (key->empty()) return refuse(400, "InvalidRequest", "An object key is required");
  if (auto problem = b2_name_problem(*key)) return refuse(400, "InvalidArgument", *problem);
  if (lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos ||
      !req.has_header("Content-Length")) {
    return refuse(411, "MissingContentLength", "You must provide the Content-Length HTTP header");
  }
  if (check.payload_hash.rfind("STREAMING-", 0) == 0) {
    return refuse(501, "NotImplemented", "Streaming payload signing is not supported");
  }
  std::string sse = req.get_header_value("x-amz-server-side-encryption");
  if (!sse.empty() && sse != "AES256") {
    return refuse(400, "InvalidArgument", "Server-side encryption must be AES256");
  }
  int64_t content_length = content_length_of(req);
  if (content_length < 0) return refuse(400, "InvalidArgument", "Invalid Content-Length");

  TempFile tmp{(fs::path(ctx_.store.tmp_dir()) / ("s3-" + random_hex(8))).string()};
  std::FILE* out = std::fopen(tmp.path.c_str(), "wb");
  if (!out) return refuse(500, "InternalError", "cannot create temporary file");
  Digest sha1(DigestKind::kSha1), md5(DigestKind::kMd5), sha256(DigestKind::kSha256);
  int64_t received = 0;
  bool write_ok = true;
  bool read_ok = reader([&](const char* data, size_t len) {
    sha1.update(data, len);
    md5.update(data, len);
    sha256.update(data, len);
    if (std::fwrite(data, 1, len, out) != len) write_ok = false;
    received += static_cast<int64_t>(len);
    return write_ok;
  });
  if (std::fclose(out) != 0) write_ok = false;
  if (!write_ok) return refuse(500, "InternalError", "cannot write temporary file");
  if (!read_ok || received != content_length) {
    return refuse(400, "IncompleteBody", "The request body is shorter than Content-Length");
  }
  if (check.payload_hash != kUnsignedPayload && lower(check.payload_hash) != sha256.hex()) {
    return refuse(400, "XAmzContentSHA256Mismatch",
                  "The provided x-amz-content-sha256 header does not match what was computed");
  }
  const std::string md5_raw = md5.raw();
  if (req.has_header("Content-MD5")) {
    // Content-MD5 is base64 of the raw digest.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, reinterpret_cast<const unsigned char*>(md5_raw.data()),
                            static_cast<int>(md5_raw.size()));
    if (req.get_header_value("Content-MD5") != std::string(reinterpret_cast<char*>(b64), n)) {
      return refuse(400, "BadDigest", "The Content-MD5 you specified did not match");
    }
  }

  FileVersion v;
  v.file_id = new_file_id(ctx_.bucket_id());
  v.name = *key;
  v.size = received;
  v.content_sha1 = sha1.hex();
  v.content_md5 = to_hex(md5_raw);
  std::string ct = req.get_header_value("Content-Type");
  v.content_type = ct.empty() ? "binary/octet-stream" : ct;
  for (const auto& [k, val] : req.headers) {
    std::string lk = lower(k);
    if (lk.rfind("x-amz-meta-", 0) == 0) v.info[lk.substr(11)] = val;
  }
  v.sse = sse;
  if (auto ec = ctx_.store.commit_upload(v, tmp.path)) {
    return refuse(500, "InternalError", "cannot store object: " + ec.message());
  }
  tmp.path.clear();

  res.status = 200;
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

void S3Routes::get_object(const httplib::Request& req, httplib::Response& res) {
  auto key = object_key(req, ctx_.bucket_name());
  if (!key)
    return send_s3_error(req, res, 404, "NoSuchBucket", "The specified bucket does not exist");
  S3Credentials cred = ctx_.s3();
  SigV4Check check = verify_sigv4(req, {cred.key_id, cred.secret, cred.region}, now_seconds());
  if (!check.ok) return send_s3_error(req, res, check.status, check.code, check.message);
  auto v = ctx_.store.newest_version(*key);
  if (!v || v->action != "upload") {
    return send_s3_error(req, res, 404, "NoSuchKey", "The specified key does not exist.");
  }
  res.set_header("ETag", quoted_etag(v->content_md5.value_or("")));
  res.set_header("Last-Modified", http_date(v->upload_ts / 1000));
  res.set_header("x-amz-version-id", v->file_id);
  res.set_header("Accept-Ranges", "bytes");
  if (!v->sse.empty()) res.set_header("x-amz-server-side-encryption", v->sse);
  for (auto it = v->info.begin(); it != v->info.end(); ++it) {
    if (it.value().is_string())
      res.set_header("x-amz-meta-" + it.key(), it.value().get<std::string>());
  }
  const ByteRange range = resolve_range(raw_header(req, "Range"), v->size);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.set_header("Content-Range", range.content_range);
    return send_s3_error(req, res, 416, "InvalidRange", "The requested range is not satisfiable");
  }
  if (!serve_file(res, ctx_.store.blob_path(v->file_id), range, v->content_type)) {
    send_s3_error(req, res, 500, "InternalError", "stored bytes are missing");
  }
}

}  // namespace devcloud
