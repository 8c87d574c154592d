#pragma once
// lumarest-devcloud: a local stand-in for the vendor's admin server and for Backblaze B2
// (native upload/list/download and the S3-compatible API) and Stripe's API, served by one
// listener on loopback. It is a test double that speaks the real protocols, so a client
// that passes against it would pass against the real services. See devcloud/README.md.
#include <memory>
#include <string>

namespace devcloud {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0 = pick a free port
  // Where state (SQLite) and object bytes live; empty = a private temporary folder that is
  // removed when the DevCloud is destroyed.
  std::string data_dir;
  // When non-empty, POST /api/lumarest/public/files/ingest must carry a valid X-LR-Signature.
  std::string ingest_key;
  // Credentials accepted on the S3-compatible side (also settable via the control API).
  std::string s3_key_id = "devcloud-key-id";
  std::string s3_secret = "devcloud-secret-key";
  std::string s3_region = "us-east-005";
  // Secret key the Stripe API side accepts (Bearer or Basic), and the API version it
  // answers in when a request sends no Stripe-Version.
  std::string stripe_secret_key = "sk_test_devcloud";
  std::string stripe_api_version = "2024-06-20";
  std::string bucket_name = "lumarest-dev";
  std::string bucket_id = "e0d1c2b3a4f5e6d7c8b9a0f1";
  // Print one line per request ("[devcloud] METHOD path -> status", no query, no headers).
  bool log_requests = false;
};

class DevCloud {
 public:
  explicit DevCloud(Options opts);
  ~DevCloud();  // stops if running
  DevCloud(const DevCloud&) = delete;
  DevCloud& operator=(const DevCloud&) = delete;

  // Binds, starts serving on a thread of its own and returns once connections are accepted.
  // Throws std::runtime_error when the address cannot be bound.
  void start();
  // Stops accepting, wakes injected delays and joins the server thread. Idempotent.
  void stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace devcloud
