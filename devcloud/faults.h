#pragma once
// Scripted failures for tests: a rule matches requests by method and path glob and, for
// its next `count` matches, delays them, answers a fixed status and body instead of the
// real handler, or drops the connection without an answer.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace devcloud {

using nlohmann::json;

struct FaultRule {
  int64_t id = 0;
  std::string method;  // empty = any
  std::string path;    // glob over the request path, "*" matches anything
  int status = 0;      // 0 = no canned answer (delay only, then the real handler)
  std::string body;
  std::string content_type = "application/json";
  json headers = json::object();
  int64_t remaining = 1;  // matches left; < 0 = unlimited
  int delay_ms = 0;
  bool drop = false;
  // Share of the matching requests the rule takes, spread evenly (30: the 4th, 7th and
  // 10th of every ten); the others pass through untouched. 100 takes every one.
  int percent = 100;
  int64_t seen = 0;  // matching requests so far, taken or passed
  int64_t hits = 0;
};

// Reads a rule from its control-API form; returns the problem text on bad input.
std::optional<std::string> fault_from_json(const json& j, FaultRule& out);
json fault_to_json(const FaultRule& r);

class FaultInjector {
 public:
  int64_t add(FaultRule rule);
  void clear();
  json list();
  // The first live rule matching the request, with its use counted.
  std::optional<FaultRule> take(const std::string& method, const std::string& path);

 private:
  std::mutex mu_;
  std::vector<FaultRule> rules_;
  int64_t next_id_ = 1;
};

// Shuts down the server side of the TCP connection from 127.0.0.1:`local_port` to the
// peer's `remote_port`, so the client sees the connection end without an answer.
bool drop_connection(int local_port, int remote_port);

}  // namespace devcloud
