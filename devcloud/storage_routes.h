#pragma once
// Backblaze B2's native API as the backend meets it: b2_upload_file on the ticket's upload
// URL, b2_list_file_versions with a list ticket, and download by name with a prefix-scoped
// download authorisation. Errors use B2's {"status", "code", "message"} body.
#include <optional>
#include <string>
#include <vector>

#include "context.h"
#include "http_util.h"

namespace devcloud {

class StorageRoutes {
 public:
  explicit StorageRoutes(Context& ctx) : ctx_(ctx) {}
  std::vector<Route> routes();

  // Stores `bytes` as a new version, as an upload would (used by the control API to seed).
  FileVersion store_bytes(const std::string& name, const std::string& bytes,
                          const std::string& content_type, const std::string& action,
                          bool unverified, const json& info);

  // The B2 form of a stored version, as listed and as answered to an upload.
  json version_json(const FileVersion& v) const;

 private:
  void upload(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader);
  void list_versions(const httplib::Request& req, httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);

  Context& ctx_;
};

// "b2/x-auto" resolved from the name's extension, as B2 does.
std::string auto_content_type(const std::string& name);
std::string new_file_id(const std::string& bucket_id);
// Whether `id` has the form of a file id of this bucket.
bool is_file_id(const std::string& id, const std::string& bucket_id);

}  // namespace devcloud
