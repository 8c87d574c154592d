#pragma once
// Object storage: the key layout every stored backup follows, and the S3-compatible client
// the backend uses where it talks to the bucket directly (the test upload, the direct
// restore download).
//
// Key layout (parts joined with "/", never a leading "/"):
//
//   user prefix     "user_" + user id
//   catalogue path  "sources/" + source label + "/" + relative path
//   object key      user prefix + "/" + catalogue path
//
// The catalogue path is what the local record of uploads (`uploaded_files.rel_path`), the
// upload-ticket request (`relpath`) and the catalogue report (`rel_path`) carry; the object
// key is what they record as `b2_key`. Upload, verification, the catalogue and restore all
// rely on a stored object bearing exactly this key, so derive keys only through the
// functions below.
//
// Regular backups never use the S3 client: they are written with admin-issued upload
// tickets. The client reads its settings from the environment on every use (nothing is
// cached), so a test can point B2_ENDPOINT at the devcloud's S3 side.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "http_client.h"

namespace lr::b2 {

// ---------------------------------------------------------------- key layout

// The user id that keys are made with: the identity's `user_id`, or its `email` when the
// user id is missing or empty. nullopt when neither is there: no key can be made.
std::optional<std::string> key_user_id(const std::string& user_id, const std::string& email);

// "user_" + user_id.
std::string user_prefix(const std::string& user_id);

// Source label of a watched root, derived from the root's path as stored (not resolved):
// "." and ".." components and repeated separators collapsed, leading and trailing slashes
// and backslashes removed, the remaining ones turned into "_", lower-cased (Unicode simple
// case mapping); "root" when nothing is left. "/Volumes/CARD_A/DCIM/" -> "volumes_card_a_dcim".
// With Platform::Windows a leading drive letter "C:" becomes "c" + "_" + the rest.
std::string source_label(const std::string& root,
                         config::Platform platform = config::current_platform());

struct RootMatch {
  std::string source_label;
  std::string rel_path;  // relative to the root, "/" separators, case kept
};

// The watched root that holds `file`, compared as absolute paths with symbolic links
// resolved (components that do not exist are kept as written). The root with the longest
// resolved path wins; on a tie the one that comes first in `roots` (the table's order).
// nullopt when no root holds the file.
std::optional<RootMatch> find_root_for_path(const std::string& file,
                                            const std::vector<std::string>& roots);
// Index in `roots` of the root find_root_for_path picks, or nullopt.
std::optional<size_t> containing_root(const std::string& file, const std::vector<std::string>& roots);
// The same, with the fallback the upload side uses: label "unknown" and the file's own name.
RootMatch root_for_path_or_unknown(const std::string& file, const std::vector<std::string>& roots);

// "sources/" + label + "/" + rel_path.
std::string catalogue_path(const std::string& label, const std::string& rel_path);
// "user_" + user_id + "/" + catalogue path.
std::string object_key(const std::string& user_id, const std::string& label,
                       const std::string& rel_path);

// The first free versioned relative path: the file name split at its last "." into stem and
// extension, then stem + "_" + n + extension for n = 1, 2, ... in the same folder, until
// `taken(catalogue path of the candidate)` is false. "clip.mov" -> "clip_1.mov",
// "a.tar.gz" -> "a.tar_1.gz", ".hidden" -> "_1.hidden", "clip" -> "clip_1".
// `taken` is asked about the user's uploaded-file records (see uploader).
std::string next_versioned_rel(const std::string& rel_path, const std::string& label,
                               const std::function<bool(const std::string& catalogue_path)>& taken);

// Key of the test-upload route: "user_" + user_id + "/" + rel_path with every backslash
// turned into "/", every ":" removed and leading "/" dropped. Cannot fail.
std::string user_key(const std::string& user_id, const std::string& rel_path);

// ---------------------------------------------------------------- S3-compatible client

// A storage setting that is missing ("Missing B2_KEY_ID / B2_APP_KEY", "Missing B2_BUCKET").
class StorageConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct S3Settings {
  std::string region = "us-east-005";
  std::string endpoint;  // scheme://host[:port], no trailing "/"
  std::string key_id;
  std::string app_key;
};

// A configured S3 client: SigV4 signing through libcurl, connect time-out 10 s, read
// time-out 180 s, up to 5 attempts for passing failures (transport errors, 408, 429, 500,
// 502, 503, 504) with capped exponential back-off, virtual-host addressing (the bucket in
// the host name). An endpoint whose host is an IP address or "localhost" cannot carry the
// bucket in its name and is addressed path-style instead.
class S3Client {
 public:
  S3Client(S3Settings s, http::Client& http = http::default_client());

  const S3Settings& settings() const { return s_; }
  // The object's URL, key percent-encoded (UTF-8, all but unreserved and "/").
  std::string object_url(const std::string& bucket, const std::string& key) const;

  // PUT of a local file, streamed with its length declared. Extra headers are signed too
  // (e.g. {"x-amz-server-side-encryption", "AES256"}).
  http::Response put_object_file(const std::string& bucket, const std::string& key,
                                 const std::string& file,
                                 std::vector<std::pair<std::string, std::string>> headers = {});
  http::Response head_object(const std::string& bucket, const std::string& key);
  // GET streamed to on_body when the answer is 2xx; an error answer's body is collected in
  // Response::body instead. `range` is a Range header value ("bytes=0-99") or empty. A
  // failure after the first body byte is not retried (the caller has seen the bytes).
  http::Response get_object(const std::string& bucket, const std::string& key,
                            const std::function<bool(const char*, size_t)>& on_body,
                            const std::string& range = "");

  // Sleep between attempts (tests replace it so they need not wait).
  void set_sleep(std::function<void(double)> sleep) { sleep_ = std::move(sleep); }
  static constexpr int kMaxAttempts = 5;

 private:
  http::Response perform(http::Request req, bool retry_after_body);
  void backoff(int attempt);
  S3Settings s_;
  http::Client& http_;
  std::function<void(double)> sleep_;
};

// A client built from B2_REGION, B2_ENDPOINT, B2_KEY_ID and B2_APP_KEY; throws
// StorageConfigError "Missing B2_KEY_ID / B2_APP_KEY" when either is unset or empty.
S3Client get_b2_s3_client(const config::EnvReader& env = config::process_env(),
                          http::Client& http = http::default_client());
// B2_BUCKET; throws StorageConfigError "Missing B2_BUCKET" when unset or empty.
std::string get_bucket(const config::EnvReader& env = config::process_env());

// Retryable statuses of the S3 client.
bool s3_status_retryable(long status);

}  // namespace lr::b2
