/*
 * Adds one test route that uploads a local file to the configured bucket through the S3-compatible
 * client, then reads the object's head to return its ETag. Storage configuration errors and failed
 * requests both become 500 answers.
 */
#include "api_b2.h"

#include <sys/stat.h>

#include "b2_client.h"
#include "text.h"

using nlohmann::json;

namespace lr::routes::api_b2 {
namespace {

bool is_regular_file(const std::string& path) {
  // A NUL would cut the path short at the system call and name another file.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The error text names the step, then either the transport error or the status plus up to 400 body
// bytes, for example "head failed: HTTP 404".
std::string storage_failure(const http::Response& r, const std::string& what) {
  if (r.transport_error) return what + " failed: " + r.error;
  std::string body = r.body.substr(0, 400);
  return what + " failed: HTTP " + std::to_string(r.status) + (body.empty() ? "" : ": " + body);
}

api::Response test_upload(api::Request& r) {
  const std::string path = r.body["path"].get<std::string>();
  if (!is_regular_file(path)) throw api::HttpError(400, "path not found or not a file");
  std::string rel = r.body["rel_path"].is_string() ? r.body["rel_path"].get<std::string>() : "";
  // An empty or absent rel_path falls back to the file's own name.
  if (rel.empty()) rel = text::file_name(path);
  const std::string key = b2::user_key(r.body["user_id"].get<std::string>(), rel);
  try {
    b2::S3Client client = b2::get_b2_s3_client();
    const std::string bucket = b2::get_bucket();
    // The object is written with the AES256 server-side encryption header. The ETag is taken from
    // a separate HEAD request afterwards.
    http::Response put = client.put_object_file(bucket, key, path, {{"x-amz-server-side-encryption", "AES256"}});
    if (!put.ok()) throw api::HttpError(500, storage_failure(put, "upload"));
    http::Response head = client.head_object(bucket, key);
    if (!head.ok()) throw api::HttpError(500, storage_failure(head, "head"));
    return json{{"ok", true}, {"bucket", bucket}, {"key", key}, {"etag", head.header("etag")}};
  } catch (const b2::StorageConfigError& e) {
    throw api::HttpError(500, e.what());
  }
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"api_b2", "/b2", {
      {"POST", "/test-upload", api::object_body({{.name = "path", .type = Type::String, .required = true},
                                                 {.name = "rel_path", .type = Type::String, .nullable = true},
                                                 {.name = "user_id", .type = Type::String, .dflt = "dev"}}),
       test_upload},
  }};
}

}  // namespace lr::routes::api_b2
