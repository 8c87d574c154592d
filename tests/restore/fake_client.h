#pragma once
// A hand-written HTTP client for restore tests: records every request and answers through
// a function the test sets.
#include <functional>
#include <mutex>
#include <vector>

#include "http_client.h"

namespace lrtest {

class FakeClient : public lr::http::Client {
 public:
  std::function<lr::http::Response(const lr::http::Request&)> answer;

  lr::http::Response perform(const lr::http::Request& req) override {
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    lr::http::Response r = answer(req);
    if (r.status > 0 && req.on_headers && !req.on_headers(r)) {
      r.transport_error = true;
      return r;
    }
    if (req.on_body && !r.body.empty()) {
      req.on_body(r.body.data(), r.body.size());
      // Cleared because the body was already delivered through on_body, so the caller does not get
      // it twice.
      r.body.clear();
    }
    return r;
  }
  // Returns a copy, so the caller can inspect requests while other threads keep performing.
  std::vector<lr::http::Request> requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

  static lr::http::Response json_answer(long status, const std::string& body) {
    lr::http::Response r;
    r.status = status;
    r.body = body;
    r.headers = {{"content-type", "application/json"}};
    return r;
  }
  static lr::http::Response transport_failure(const std::string& error) {
    lr::http::Response r;
    r.transport_error = true;
    r.error = error;
    return r;
  }

 private:
  std::mutex mu_;
  std::vector<lr::http::Request> seen_;
};

}  // namespace lrtest
