/*
 * Turns watched-folder paths and user ids into the storage key layout, and talks to an
 * S3-compatible bucket. Each root and file path is resolved to an absolute path and matched by
 * prefix; the winning root's label and the remainder give the catalogue path and object key.
 * S3Client appends a signature and time-outs to each request in perform, retries passing failures
 * with back-off, and picks virtual-host or path-style URLs from the endpoint's host. get_object
 * runs its own retry loop around single-attempt perform calls, so bytes already handed to the
 * caller are never handed again.
 */
#include "b2_client.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "text.h"
#include "text_unicode.h"

namespace fs = std::filesystem;

namespace lr::b2 {
namespace {

// Collapses repeated "/", "." and ".." components the way a POSIX path is normalised;
// backslashes are ordinary characters here.
std::string normalize_components(const std::string& path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  // Running to i == size() makes the text after the last "/" a component too; empty pieces from
  // "//" or a trailing "/" are dropped like ".".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      // A ".." drops the previous real component; at the top of an absolute path it is dropped
      // itself, in a relative one it is kept: "/a/../../b" -> "/b", "../x" -> "../x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(comp);
      }
    } else {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  return (absolute ? "/" : "") + text::join(parts, "/");
}

// Example: "./a/../B\\c" normalises to "B\\c", keeps its backslash until the replace, and becomes
// "b_c"; a path of only slashes gives "" (source_label then uses "root").
std::string slug(const std::string& path) {
  std::string s = normalize_components(path);
  size_t b = s.find_first_not_of("/\\");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of("/\\");
  s = s.substr(b, e - b + 1);
  std::replace(s.begin(), s.end(), '/', '_');
  std::replace(s.begin(), s.end(), '\\', '_');
  return text::lower_unicode(s);
}

// Absolute, symbolic links resolved as far as the path exists, the rest kept as written.
std::string resolved(const std::string& p) {
  // Both the file and every root go through this, so matching compares like with like; each call
  // touches the filesystem. "/tmp/x/" comes back as "/tmp/x", while "/" stays "/".
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = fs::path(p);
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  std::string s = r.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool is_ip_or_localhost(const std::string& host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;  // IPv6 literal
  if (text::lower(host) == "localhost") return true;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

// ---------------------------------------------------------------- key layout

std::optional<std::string> key_user_id(const std::string& user_id, const std::string& email) {
  if (!user_id.empty()) return user_id;
  if (!email.empty()) return email;
  return std::nullopt;
}

std::string user_prefix(const std::string& user_id) { return "user_" + user_id; }

std::string source_label(const std::string& root, config::Platform platform) {
  // Example: "C:\\Users\\Me" gives drive "c" and rest "/Users/Me", slug "users_me", label
  // "c_users_me"; "C:" alone gives "c".
  if (platform == config::Platform::Windows && root.size() >= 2 && root[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(root[0]))) {
    std::string drive(1, static_cast<char>(std::tolower(static_cast<unsigned char>(root[0]))));
    std::string rest = root.substr(2);
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string tail = slug(rest);
    return tail.empty() ? drive : drive + "_" + tail;
  }
  std::string s = slug(root);
  return s.empty() ? "root" : s;
}

namespace {

struct Containment {
  size_t index;
  std::string rel_path;
};

// Scans every non-empty root and keeps the match with the longest resolved root path, together
// with the file's path relative to it.
std::optional<Containment> best_root(const std::string& file, const std::vector<std::string>& roots) {
  const std::string f = resolved(file);
  std::optional<Containment> best;
  size_t best_len = 0;
  for (size_t i = 0; i < roots.size(); ++i) {
    if (roots[i].empty()) continue;
    const std::string r = resolved(roots[i]);
    std::string rel;
    // The filesystem root holds any absolute file path of two or more characters; with length 1 it
    // loses to any other matching root.
    if (r == "/") {
      if (f.size() < 2 || f.front() != '/') continue;
      rel = f.substr(1);
    } else if (f.size() > r.size() + 1 && f.compare(0, r.size(), r) == 0 && f[r.size()] == '/') {
      rel = f.substr(r.size() + 1);
    } else {
      continue;
    }
    // Strictly longer wins, so on a tie the root met first (table order) stays.
    if (!best || r.size() > best_len) {
      best = Containment{i, rel};
      best_len = r.size();
    }
  }
  return best;
}

}  // namespace

std::optional<size_t> containing_root(const std::string& file, const std::vector<std::string>& roots) {
  if (auto b = best_root(file, roots)) return b->index;
  return std::nullopt;
}

std::optional<RootMatch> find_root_for_path(const std::string& file, const std::vector<std::string>& roots) {
  auto b = best_root(file, roots);
  if (!b) return std::nullopt;
  return RootMatch{source_label(roots[b->index]), b->rel_path};
}

RootMatch root_for_path_or_unknown(const std::string& file, const std::vector<std::string>& roots) {
  if (auto m = find_root_for_path(file, roots)) return *m;
  return RootMatch{"unknown", text::file_name(file)};
}

std::string catalogue_path(const std::string& label, const std::string& rel_path) {
  return "sources/" + label + "/" + rel_path;
}

std::string object_key(const std::string& user_id, const std::string& label, const std::string& rel_path) {
  return user_prefix(user_id) + "/" + catalogue_path(label, rel_path);
}

// Only the last component is split, so a dot in a folder name is ignored: "dir.v2/file" ->
// "dir.v2/file_1". The loop stops at the first n that `taken` rejects.
std::string next_versioned_rel(const std::string& rel_path, const std::string& label,
                               const std::function<bool(const std::string&)>& taken) {
  const size_t slash = rel_path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : rel_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int64_t n = 1;; ++n) {
    std::string candidate = folder + stem + "_" + std::to_string(n) + ext;
    if (!taken(catalogue_path(label, candidate))) return candidate;
  }
}

// Example: "C:\\x\\y" loses its ":" and gets "/" separators, giving "user_u/C/x/y" for user id
// "u".
std::string user_key(const std::string& user_id, const std::string& rel_path) {
  std::string rel;
  rel.reserve(rel_path.size());
  for (char c : rel_path) {
    if (c == ':') continue;
    rel += c == '\\' ? '/' : c;
  }
  size_t b = rel.find_first_not_of('/');
  rel = b == std::string::npos ? "" : rel.substr(b);
  return user_prefix(user_id) + "/" + rel;
}

// ---------------------------------------------------------------- S3 client

bool s3_status_retryable(long status) {
  return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// Trailing slashes are stripped so the joins in object_url never produce "//".
S3Client::S3Client(S3Settings s, http::Client& http) : s_(std::move(s)), http_(http) {
  while (!s_.endpoint.empty() && s_.endpoint.back() == '/') s_.endpoint.pop_back();
}

std::string S3Client::object_url(const std::string& bucket, const std::string& key) const {
  const std::string encoded = http::percent_encode_path(key);
  const size_t scheme_end = s_.endpoint.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  std::string authority = s_.endpoint.substr(host_start);
  std::string base_path;
  if (size_t slash = authority.find('/'); slash != std::string::npos) {
    base_path = authority.substr(slash);
    authority = authority.substr(0, slash);
  }
  // The port is dropped only for the host check; the URL keeps the full authority. Brackets keep
  // an IPv6 literal's colons from being taken for a port.
  std::string host = authority;
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (is_ip_or_localhost(host)) {
    return s_.endpoint + "/" + http::percent_encode_path(bucket) + "/" + encoded;
  }
  return s_.endpoint.substr(0, host_start) + bucket + "." + authority + base_path + "/" + encoded;
}

// Jitter comes from the low digits of the steady clock, in [0, 0.999]. Pauses: attempt 1 about
// 0.5–1 s, 2 about 1–2 s, 4 about 4–8 s. The loops never back off after the last attempt.
void S3Client::backoff(int attempt) {
  // Standard retry mode: exponential back-off with jitter, at most 20 s.
  const double jitter =
      static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() % 1000) / 1000.0;
  const double pause = std::min(20.0, (0.5 + 0.5 * jitter) * std::pow(2.0, attempt - 1));
  if (sleep_) {
    sleep_(pause);
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(pause));
  }
}

// With retry_after_body false only one attempt is made; get_object relies on this and runs the
// retries itself so it can stop once bytes were delivered.
http::Response S3Client::perform(http::Request req, bool retry_after_body) {
  req.connect_timeout_s = 10.0;
  req.timeout_s = 0;                // a large object may take long; a stall is what fails
  req.low_speed_timeout_s = 180.0;  // the read time-out
  req.sigv4 = http::SigV4{"aws:amz:" + s_.region + ":s3", s_.key_id, s_.app_key};
  http::Response resp;
  // A success or a status not in s3_status_retryable ends the loop at once; otherwise the last
  // response is returned after kMaxAttempts tries.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    resp = http_.perform(req);
    const bool passing = resp.transport_error || s3_status_retryable(resp.status);
    if (!passing || attempt == kMaxAttempts) break;
    if (!retry_after_body) break;
    backoff(attempt);
  }
  return resp;
}

http::Response S3Client::put_object_file(const std::string& bucket, const std::string& key,
                                         const std::string& file,
                                         std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = "PUT";
  req.url = object_url(bucket, key);
  req.body_file = file;
  req.headers = std::move(headers);
  return perform(std::move(req), true);
}

http::Response S3Client::head_object(const std::string& bucket, const std::string& key) {
  http::Request req;
  req.method = "HEAD";
  req.url = object_url(bucket, key);
  return perform(std::move(req), true);
}

http::Response S3Client::get_object(const std::string& bucket, const std::string& key,
                                    const std::function<bool(const char*, size_t)>& on_body,
                                    const std::string& range) {
  http::Request req;
  req.url = object_url(bucket, key);
  if (!range.empty()) req.headers.emplace_back("Range", range);
  // Shared by the callbacks of every attempt: which answer is being read, and whether the
  // caller has been handed any byte (after which a retry would hand them again).
  struct State {
    long status = 0;
    bool delivered = false;
    std::string error_body;
  };
  // The state is held in a shared pointer because the callbacks are copied into every attempt's
  // request and must all update the same record.
  auto st = std::make_shared<State>();
  // Runs once per attempt, so the error body holds only the latest answer and the status decides
  // where that answer's bytes go.
  req.on_headers = [st](const http::Response& head) {
    st->status = head.status;
    st->error_body.clear();
    return true;
  };
  // Only a 2xx answer's bytes reach the caller, and the callback passes on the caller's return
  // value; any other answer's bytes are collected as text.
  req.on_body = [st, on_body](const char* data, size_t len) {
    if (st->status >= 200 && st->status < 300) {
      st->delivered = true;
      return on_body(data, len);
    }
    st->error_body.append(data, len);
    return true;
  };
  http::Response resp;
  // Once `delivered` is set a failure is returned as it is, so the caller never sees the start of
  // the object twice.
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    resp = perform(req, false);
    // For a 2xx answer this leaves the body empty, because its bytes went to on_body.
    resp.body = st->error_body;
    const bool passing = resp.transport_error || s3_status_retryable(resp.status);
    if (!passing || st->delivered || attempt == kMaxAttempts) break;
    backoff(attempt);
  }
  return resp;
}

S3Client get_b2_s3_client(const config::EnvReader& env, http::Client& http) {
  S3Settings s;
  std::string region = config::env_trimmed(env, "B2_REGION");
  if (!region.empty()) s.region = region;
  s.endpoint = config::env_trimmed(env, "B2_ENDPOINT");
  if (s.endpoint.empty()) s.endpoint = "https://s3." + s.region + ".backblazeb2.com";
  // The key id and key are taken untrimmed, so a value made only of spaces counts as set.
  s.key_id = env("B2_KEY_ID").value_or("");
  s.app_key = env("B2_APP_KEY").value_or("");
  if (s.key_id.empty() || s.app_key.empty()) throw StorageConfigError("Missing B2_KEY_ID / B2_APP_KEY");
  return S3Client(std::move(s), http);
}

std::string get_bucket(const config::EnvReader& env) {
  // Not trimmed; only an unset or empty variable throws.
  std::string b = env("B2_BUCKET").value_or("");
  if (b.empty()) throw StorageConfigError("Missing B2_BUCKET");
  return b;
}

}  // namespace lr::b2
