/*
 * Parses fault rules from their control-API JSON, turns them back into JSON, and keeps them in a
 * list guarded by one mutex that take() scans for each request. fault_from_json checks the fields
 * one by one and returns the first problem text; fields set before that problem stay set in `out`.
 * take() walks the rules in the order they were added, so the earliest live matching rule wins. It
 * counts the match, applies the percent spread, uses up one count and returns a copy.
 * drop_connection finds the request's socket among the process's descriptors by its port pair and
 * shuts it down.
 */
#include "faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "http_util.h"

namespace devcloud {

std::optional<std::string> fault_from_json(const json& j, FaultRule& out) {
  if (!j.is_object()) return "a fault must be a JSON object";
  if (!j.contains("path") || !j["path"].is_string() || j["path"].get<std::string>().empty()) {
    return "path (a glob) is required";
  }
  out.path = j["path"];
  if (j.contains("method")) {
    if (!j["method"].is_string()) return "method must be text";
    out.method = j["method"];
    // Upper-cased so that a rule written with "get" compares equal in take()'s exact method
    // comparison.
    for (auto& c : out.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (j.contains("status")) {
    auto s = json_int(j["status"]);
    if (!s || *s < 100 || *s > 599) return "status must be an HTTP status";
    out.status = static_cast<int>(*s);
  }
  if (j.contains("body"))
    out.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  if (j.contains("content_type")) {
    if (!j["content_type"].is_string()) return "content_type must be text";
    out.content_type = j["content_type"];
  }
  if (j.contains("headers")) {
    if (!j["headers"].is_object()) return "headers must be an object";
    for (auto it = j["headers"].begin(); it != j["headers"].end(); ++it) {
      if (!it.value().is_string()) return "header values must be text";
    }
    out.headers = j["headers"];
  }
  if (j.contains("count")) {
    auto c = json_int(j["count"]);
    if (!c) return "count must be a whole number";
    // Zero or a negative count makes the rule unlimited (-1). A positive count is the number of
    // matches before the rule goes dead.
    out.remaining = *c <= 0 ? -1 : *c;
  }
  if (j.contains("delay_ms")) {
    auto d = json_int(j["delay_ms"]);
    if (!d || *d > 600000) return "delay_ms must be 0..600000";
    out.delay_ms = static_cast<int>(*d);
  }
  if (j.contains("drop")) {
    if (!j["drop"].is_boolean()) return "drop must be true or false";
    out.drop = j["drop"];
  }
  if (j.contains("percent")) {
    auto p = json_int(j["percent"]);
    if (!p || *p < 1 || *p > 100) return "percent must be 1..100";
    out.percent = static_cast<int>(*p);
  }
  // A rule with only a body or headers and status 0 would never change an answer, so it is
  // refused.
  if (out.status == 0 && out.delay_ms == 0 && !out.drop) {
    return "a fault needs a status, a delay_ms or drop";
  }
  return std::nullopt;
}

json fault_to_json(const FaultRule& r) {
  return {{"id", r.id},
          {"method", r.method},
          {"path", r.path},
          {"status", r.status},
          {"body", r.body},
          {"content_type", r.content_type},
          {"headers", r.headers},
          {"remaining", r.remaining},
          {"delay_ms", r.delay_ms},
          {"drop", r.drop},
          {"percent", r.percent},
          {"seen", r.seen},
          {"hits", r.hits}};
}

int64_t FaultInjector::add(FaultRule rule) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are never reused, because clear() does not reset next_id_.
  rule.id = next_id_++;
  rules_.push_back(rule);
  return rule.id;
}

void FaultInjector::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

json FaultInjector::list() {
  std::lock_guard lock(mu_);
  json out = json::array();
  for (const auto& r : rules_) out.push_back(fault_to_json(r));
  return out;
}

std::optional<FaultRule> FaultInjector::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  for (auto& r : rules_) {
    // A used-up rule stays in the list, so list() still reports its hits.
    if (r.remaining == 0) continue;
    if (!r.method.empty() && r.method != method) continue;
    if (!glob_match(r.path, path)) continue;
    // `n` is this match's index before counting. With percent 30, n=3 gives 120/100=1 against
    // 90/100=0, so the rule fires on the 4th match. n=4 gives 150/100=1 against 120/100=1, so it
    // passes. With percent 100 the two quotients always differ and every match fires. A passed
    // match goes on to the later rules.
    const int64_t n = r.seen++;
    if ((n + 1) * r.percent / 100 == n * r.percent / 100) continue;
    if (r.remaining > 0) --r.remaining;
    ++r.hits;
    // A copy, so the caller can read its fields after the lock is released.
    return r;
  }
  return std::nullopt;
}

bool drop_connection(int local_port, int remote_port) {
  // httplib does not hand the socket to handlers, so find it among our open descriptors by
  // its two ports. shutdown() (not close()) leaves the descriptor to its owner.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (struct dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Skips "." and ".." and any other name that is not wholly a number.
    if (*end != '\0' || fd < 0) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    // Listening sockets have no peer, so they fail here and are skipped.
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    auto port_of = [](const sockaddr_storage& a) -> int {
      if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
      if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
      return -1;
    };
    // Both ports must match. The local port alone is shared by every connection accepted on the
    // same listener.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      done = true;
      break;
    }
  }
  closedir(dir);
  // False when no socket matched, for example when the client has already gone.
  return done;
}

}  // namespace devcloud
