#pragma once
// A byte relay in front of the HTTP server that keeps B2's header values intact.
//
// cpp-httplib 0.11 percent-decodes every request header value while parsing. B2 reads
// X-Bz-File-Name and X-Bz-Info-* values as percent-encoded with "+" meaning a space, so
// after that decoding a literal "+" (a space) and "%2B" (a plus) look the same. The relay
// sits on the public port, copies each request to the server unchanged and, for every
// "X-Bz-*" and "X-Amz-*" header (the latter are signed as sent) and every header whose value
// holds a "%", adds "X-Devcloud-Raw-<name>" whose value has "%" escaped as "%25", so
// httplib's one decoding yields the bytes the client sent. "Range" reaches the server only as
// such a copy, so that the routes, not httplib, decide what a range means. Incoming
// "X-Devcloud-Raw-*" headers are dropped so clients cannot forge them. Bodies pass through
// untouched.
#include <httplib.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace devcloud {

class RawHeaderRelay {
 public:
  RawHeaderRelay();
  ~RawHeaderRelay();
  RawHeaderRelay(const RawHeaderRelay&) = delete;
  RawHeaderRelay& operator=(const RawHeaderRelay&) = delete;

  // Listens on host:port (0 = a free port) and forwards to 127.0.0.1:target_port.
  // Returns the bound port; throws std::runtime_error when binding fails.
  int start(const std::string& host, int port, int target_port);
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void reap_finished();

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int target_port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
};

// The value the client sent for a header (the relay's copy when present, else httplib's
// value, which is the same when it holds no "%").
std::string raw_header(const httplib::Request& req, const std::string& name);
// Every value the client sent for a header, in order; empty when it sent none.
std::vector<std::string> raw_header_values(const httplib::Request& req, const std::string& name);
// Raw "X-Bz-Info-*" headers as (lower-case key after the prefix, raw value).
std::vector<std::pair<std::string, std::string>> raw_info_headers(const httplib::Request& req);

}  // namespace devcloud
