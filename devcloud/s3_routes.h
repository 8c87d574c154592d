#pragma once
// B2's S3-compatible PutObject, HeadObject and GetObject with Signature V4 verified. The
// bucket is addressed by path ("/<bucket>/<key>") or by host ("<bucket>.<host>"). Objects
// written here share the bucket with the native API's uploads.
#include <vector>

#include "context.h"
#include "http_util.h"

namespace devcloud {

class S3Routes {
 public:
  explicit S3Routes(Context& ctx) : ctx_(ctx) {}
  // Catch-all patterns: mount after every other component.
  std::vector<Route> routes();

 private:
  void put_object(const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader);
  void get_object(const httplib::Request& req, httplib::Response& res);
  Context& ctx_;
};

}  // namespace devcloud
