#pragma once
// B2's S3-compatible API as S3 clients (the backend's test upload, boto3, rclone) use it:
// ListBuckets, CreateBucket/HeadBucket/GetBucketLocation for the one bucket,
// ListObjects (v1 and v2), Put/Head/GetObject, and multipart upload (Create, UploadPart,
// Complete, Abort), all with Signature V4 verified. The bucket is addressed by path
// ("/<bucket>/<key>") or by host ("<bucket>.<host>"). Objects written here share the bucket
// with the native API's uploads. Bodies go to disk as they arrive, never whole into memory.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "http_util.h"

namespace devcloud {

class S3Routes {
 public:
  explicit S3Routes(Context& ctx) : ctx_(ctx) {}
  ~S3Routes();
  // Catch-all patterns: mount after every other component.
  std::vector<Route> routes();

 private:
  struct Part {
    std::string path;  // bytes on disk
    std::string md5_hex;
    int64_t size = 0;
  };
  struct Upload {
    std::string key;
    std::string content_type;
    json meta = json::object();
    std::string sse;
    std::map<int, Part> parts;
  };

  // Checks the signature; on failure answers and returns nullopt, else the
  // x-amz-content-sha256 value.
  std::optional<std::string> authorise(const httplib::Request& req, httplib::Response& res,
                                       bool body_unread);
  void put(const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader& reader);
  void get(const httplib::Request& req, httplib::Response& res);  // and HEAD
  void post(const httplib::Request& req, httplib::Response& res);
  void del(const httplib::Request& req, httplib::Response& res);

  void put_object(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader, const std::string& key,
                  const std::string& payload_hash);
  void upload_part(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader, const std::string& key,
                   const std::string& payload_hash);
  void get_object(const httplib::Request& req, httplib::Response& res, const std::string& key);
  void list_objects(const httplib::Request& req, httplib::Response& res);
  void create_multipart(const httplib::Request& req, httplib::Response& res,
                        const std::string& key);
  void complete_multipart(const httplib::Request& req, httplib::Response& res,
                          const std::string& key);
  void abort_multipart(const httplib::Request& req, httplib::Response& res, const std::string& key);

  Context& ctx_;
  std::mutex mu_;
  std::map<std::string, Upload> uploads_;  // by upload id
};

}  // namespace devcloud
