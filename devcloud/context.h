#pragma once
// What the route components share: the store, the addresses they hand out, the secrets
// they check and the uploads in flight. Owned by DevCloud; route components keep a
// reference for the server's lifetime.
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "devcloud.h"
#include "store.h"

namespace devcloud {

struct S3Credentials {
  std::string key_id;
  std::string secret;
  std::string region;
};

struct StripeSettings {
  std::string secret_key;
  std::string api_version;  // answered shape when a request names no Stripe-Version
};

class Context {
 public:
  Context(Store& store, const Options& opts) : store(store), opts_(opts) {
    s3_ = {opts.s3_key_id, opts.s3_secret, opts.s3_region};
    stripe_ = {opts.stripe_secret_key, opts.stripe_api_version};
  }

  Store& store;

  void set_base_url(std::string url) { base_url_ = std::move(url); }
  const std::string& base_url() const { return base_url_; }
  const std::string& bucket_name() const { return opts_.bucket_name; }
  const std::string& bucket_id() const { return opts_.bucket_id; }
  const std::string& ingest_key() const { return opts_.ingest_key; }
  std::string account_id() const { return "devcloud0001"; }

  S3Credentials s3() {
    std::lock_guard lock(mu_);
    return s3_;
  }
  void set_s3(S3Credentials c) {
    std::lock_guard lock(mu_);
    s3_ = std::move(c);
  }

  StripeSettings stripe() {
    std::lock_guard lock(mu_);
    return stripe_;
  }
  void set_stripe(StripeSettings s) {
    std::lock_guard lock(mu_);
    stripe_ = std::move(s);
  }

  // B2 lets one upload token carry one upload at a time; claim fails while it is in use.
  bool claim_upload_token(const std::string& token) {
    std::lock_guard lock(mu_);
    return tokens_in_use_.insert(token).second;
  }
  void release_upload_token(const std::string& token) {
    std::lock_guard lock(mu_);
    tokens_in_use_.erase(token);
  }

  // Sleeps up to `ms`, returning early (false) when the server is stopping.
  bool sleep_unless_stopping(int ms) {
    std::unique_lock lock(mu_);
    return !stop_cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping_; });
  }
  void set_stopping(bool v) {
    {
      std::lock_guard lock(mu_);
      stopping_ = v;
    }
    stop_cv_.notify_all();
  }

 private:
  Options opts_;
  std::string base_url_;
  std::mutex mu_;
  S3Credentials s3_;
  StripeSettings stripe_;
  std::set<std::string> tokens_in_use_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace devcloud
