/*
 * Fetches per-user scoped restore tickets from the admin server, caches them by user id, and
 * relays one storage object to one client. obtain checks the cache under g_mu; on a miss it posts
 * a single item with a sample key, derives the download base, then stores the ticket and reads it
 * back. download calls obtain, starts a Relay whose own thread runs the storage request, and waits
 * for the status. It then hands the HTTP server a content provider that pulls chunks from the
 * relay's bounded queue. The cache and clock are module-wide; forget and set_clock reset them.
 */
#include "restore_tickets.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>
#include <unordered_map>

#include "config.h"
#include "restore_catalog.h"
#include "settable_clock.h"
#include "text.h"

using nlohmann::json;

namespace lr::restore_tickets {
namespace {

// Guards g_cache only. obtain releases it before posting to the admin server, so a slow admin call
// never blocks other users' cache lookups.
std::mutex g_mu;  // the ticket cache lock: never held during a network call
// Keyed by the uid text and holds at most one ticket per user: whichever was stored last.
std::unordered_map<std::string, ScopedTicket> g_cache;
// Every expiry check reads time through this clock, so set_clock can move it.
SettableClock g_clock;
// Raised in the Relay constructor and lowered at the end of run, so it counts storage requests
// still running, not Relay objects still alive.
std::atomic<int> g_active_relays{0};

double now_s() { return g_clock.now(); }

// "//user_1/a" -> "user_1/a"; a string made only of slashes gives "".
std::string strip_leading_slashes(std::string s) {
  size_t n = s.find_first_not_of('/');
  return n == std::string::npos ? "" : s.substr(n);
}

// The admin body wants user_id as a JSON number, so the uid text is parsed as JSON without
// exceptions: "42" -> 42, while "abc" (discarded) or "\"42\"" (a string) is refused with 400.
json user_id_number(const std::string& uid) {
  json n = json::parse(uid, nullptr, false);
  if (n.is_discarded() || !n.is_number()) throw api::HttpError(400, "cannot_resolve_user_id");
  return n;
}

// Shared by obtain and prefetch, which interpret the transport error and the status themselves.
// The 30 s timeout bounds the whole call.
http::Response post_tickets(const json& body) {
  http::Request req;
  req.method = "POST";
  req.url = config::admin_public_base() + "/public/restore/tickets";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout_s = 30;
  return restore_catalog::client().perform(req);
}

// "attachment; filename=\"<name>\"". A header value carries ASCII only, so a name with other
// characters gets an ASCII stand-in there and its exact UTF-8 form in filename* (RFC 6266).
std::string content_disposition(const std::string& key) {
  std::string name = text::file_name(key);
  // A key that yields no file name still gets a non-empty fallback name.
  if (name.empty()) name = "restore.bin";
  std::string plain;
  bool ascii = true;
  // Example: for "é.jpg" the two bytes of é are both at least 0x80, so plain becomes "__.jpg" and
  // ascii turns false. Quotes and backslashes also become "_", so they cannot close the quoted
  // value early.
  for (unsigned char c : name) {
    if (c >= 0x80) ascii = false;
    plain += (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) ? '_' : static_cast<char>(c);
  }
  std::string out = "attachment; filename=\"" + plain + "\"";
  if (!ascii) out += "; filename*=UTF-8''" + http::percent_encode_path(name);
  return out;
}

// One storage request running on its own thread, handing 256 KiB chunks to the client's
// thread through a queue of at most kQueued chunks. Destroying it cancels the request and
// joins the thread, whatever state either side is in.
class Relay {
 public:
  // Bounds the buffered body per download to kQueued * kRelayChunk = 1 MiB in the queue, plus the
  // chunk being filled.
  static constexpr size_t kQueued = 4;

  // The callbacks capture this, so a Relay must never move; download keeps it behind a shared_ptr.
  // The thread starts last, after every callback is set, because run reads req_.
  explicit Relay(http::Request req) : req_(std::move(req)) {
    // Runs on the storage thread. Setting head_known_ under the lock and notifying releases
    // wait_head.
    req_.on_headers = [this](const http::Response& head) {
      std::lock_guard lk(mu_);
      status_ = head.status;
      content_type_ = head.header("content-type");
      content_length_ = head.header("content-length");
      head_known_ = true;
      cv_.notify_all();
      // Only a 200 is relayed; any other answer is reported from its status alone.
      return head.status == 200 && !cancel_;
    };
    req_.on_body = [this](const char* data, size_t len) { return take(data, len); };
    // Polled by the HTTP client, so the destructor's cancel_ can end a transfer that is waiting on
    // the network.
    req_.should_abort = [this] { return cancel_.load(); };
    ++g_active_relays;
    thread_ = std::thread([this] { run(); });
  }

  // Setting cancel_ wakes a storage thread blocked in push and makes should_abort stop the
  // request, so join can return.
  ~Relay() {
    cancel_ = true;
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the status is known or the request ended without one.
  void wait_head() {
    std::unique_lock lk(mu_);
    // finished_ covers a request that ended without ever reaching on_headers, such as a failed
    // connection; head_known() then stays false.
    cv_.wait(lk, [this] { return head_known_ || finished_; });
  }
  long status() const { return status_; }
  bool head_known() const { return head_known_; }
  const std::string& error() const { return error_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& content_length() const { return content_length_; }

  // The next chunk for the client; false when none is left. `complete` then tells whether
  // the whole body arrived.
  bool next(std::string& chunk, bool& complete) {
    std::unique_lock lk(mu_);
    // Waking on cancel_ lets the client side return at once while the relay is being torn down.
    cv_.wait(lk, [this] { return !queue_.empty() || finished_ || cancel_; });
    if (!queue_.empty()) {
      chunk = std::move(queue_.front());
      queue_.pop_front();
      // Popping frees a queue slot, so this wakes a storage thread waiting in push.
      cv_.notify_all();
      return true;
    }
    // complete is true only when run finished without a transport error and without a cancel. A
    // cut transfer therefore leaves it false.
    complete = finished_ && !failed_ && !cancel_;
    return false;
  }

 private:
  // Cuts incoming data into pieces of exactly kRelayChunk bytes. A 300000-byte call fills cur_ to
  // 262144, pushes it, and keeps 37856 bytes for the next call or for run's final push. Returning
  // false makes the client stop the transfer.
  bool take(const char* data, size_t len) {
    while (len > 0) {
      // Reserving once per chunk avoids reallocations while it fills.
      if (cur_.empty()) cur_.reserve(kRelayChunk);
      size_t n = std::min(len, kRelayChunk - cur_.size());
      cur_.append(data, n);
      data += n;
      len -= n;
      if (cur_.size() == kRelayChunk) {
        std::string full;
        // The swap leaves cur_ empty, so the next loop turn reserves a fresh buffer.
        full.swap(cur_);
        if (!push(std::move(full))) return false;
      }
    }
    return !cancel_;
  }

  bool push(std::string&& chunk) {
    std::unique_lock lk(mu_);
    // Blocks the storage thread while the client is kQueued chunks behind; this is what paces the
    // download to the client.
    cv_.wait(lk, [this] { return queue_.size() < kQueued || cancel_; });
    if (cancel_) return false;
    queue_.push_back(std::move(chunk));
    cv_.notify_all();
    return true;
  }

  // The final partial chunk is queued first. Only then is finished_ set under the lock, waking
  // both wait_head and next.
  void run() {
    http::Response r = restore_catalog::client().perform(req_);
    // A 100-byte file never fills a chunk, so its whole body goes out here; a failed or non-200
    // request queues nothing more.
    if (!cur_.empty() && !r.transport_error && r.status == 200) push(std::move(cur_));
    {
      std::lock_guard lk(mu_);
      if (r.transport_error) {
        failed_ = true;
        error_ = r.error;
      }
      finished_ = true;
      cv_.notify_all();
    }
    --g_active_relays;
  }

  http::Request req_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::string cur_;  // the chunk being filled, touched by the storage thread only
  std::atomic<bool> cancel_{false};
  bool head_known_ = false, finished_ = false, failed_ = false;
  long status_ = 0;
  std::string error_, content_type_, content_length_;
};

}  // namespace

std::string download_base(const std::string& download_url, const std::string& sample_key) {
  static const std::regex shaped(R"(^(https?://[^/?#]+/file/[^/?#]+/))", std::regex::icase);
  std::smatch m;
  if (std::regex_search(download_url, m, shaped)) return m[1].str();
  std::string base = download_url;
  if (!sample_key.empty() && base.size() >= sample_key.size() &&
      base.compare(base.size() - sample_key.size(), sample_key.size(), sample_key) == 0) {
    base.erase(base.size() - sample_key.size());
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/";
}

// The keys only pick the sample sent to the admin server. Cache example: with expires_at 1000, now
// 994 leaves a margin of 6 > 5 and the ticket is reused; at now 995 the margin is 5, which is not
// enough, so a new ticket is fetched.
ScopedTicket obtain(const std::string& uid, const std::vector<std::string>& keys) {
  const double now = now_s();
  {
    std::lock_guard lk(g_mu);
    auto it = g_cache.find(uid);
    if (it != g_cache.end() && it->second.expires_at - now > kReuseMarginSeconds) return it->second;
  }
  const std::string prefix = "user_" + uid + "/";
  std::string sample;
  // Uses the first key that, after leading slashes are removed, lies strictly below "user_<uid>/";
  // the bare prefix does not count because the key must be longer.
  for (const auto& k : keys) {
    std::string key = strip_leading_slashes(k);
    if (key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0) {
      sample = key;
      break;
    }
  }
  // The fallback keeps the key as given, leading slashes included; with no keys the sample stays
  // empty.
  if (sample.empty() && !keys.empty()) sample = keys.front();

  json body = {{"user_id", user_id_number(uid)},
               {"items", json::array({{{"b2_key", sample}, {"size_bytes", 0}}})},
               {"ttl_seconds", 900}};
  http::Response r = post_tickets(body);
  if (r.transport_error) throw api::HttpError(502, "restore_ticket_fetch_failed:" + r.error);
  if (r.status != 200) {
    throw api::HttpError(502, "restore_ticket_fetch_failed_status_" + std::to_string(r.status));
  }
  json answer = json::parse(r.body, nullptr, false);
  if (answer.is_discarded()) throw api::HttpError(502, "restore_ticket_fetch_bad_json");
  // Only a literal true passes: "ok": 1 or a missing "ok" is refused.
  if (!answer.is_object() || answer.value("ok", json(false)) != json(true) ||
      !answer.contains("tickets") || !answer["tickets"].is_array() || answer["tickets"].empty()) {
    throw api::HttpError(502, "restore_ticket_fetch_bad_response");
  }
  const json& t = answer["tickets"][0];
  std::string url;
  if (t.is_object() && t.contains("download_url") && t["download_url"].is_string()) {
    url = text::trim(t["download_url"].get<std::string>());
  }
  if (url.empty() || !t.contains("required_headers") || !t["required_headers"].is_object()) {
    throw api::HttpError(502, "restore_ticket_fetch_bad_ticket");
  }
  ScopedTicket ticket;
  ticket.prefix = prefix;
  ticket.download_url = download_base(url, sample);
  // Non-string header values are kept as their JSON text, e.g. 5 -> "5".
  for (auto& [name, value] : t["required_headers"].items()) {
    ticket.required_headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  // Without a numeric expires_at, the ticket lives kDefaultValiditySeconds from a fresh clock
  // reading taken after the admin call.
  ticket.expires_at = t.contains("expires_at") && t["expires_at"].is_number()
                          ? t["expires_at"].get<double>()
                          : now_s() + kDefaultValiditySeconds;
  {
    std::lock_guard lk(g_mu);
    // Replaces whatever ticket another thread may have stored for this uid in the meantime.
    g_cache[uid] = ticket;
  }
  // Read back as every user of the cache does: another thread may have stored a later one.
  std::optional<ScopedTicket> stored;
  {
    std::lock_guard lk(g_mu);
    if (auto it = g_cache.find(uid); it != g_cache.end()) stored = it->second;
  }
  // The entry is gone only if forget ran between the store and this read.
  if (!stored) throw api::HttpError(401, "no_restore_ticket");
  // An expiry already in the past, even one the admin server just sent, is refused with 401 rather
  // than returned.
  if (stored->expires_at <= now_s()) throw api::HttpError(401, "restore_ticket_expired");
  return *stored;
}

// 450 keys give three calls of 200, 200 and 50 items, sent without ttl_seconds. Each answer is
// only checked for shape; its tickets are discarded. The first failing batch throws after the
// earlier ones were already sent. An empty list makes no call and answers 0, but the uid is still
// checked.
size_t prefetch(const std::string& uid, const std::vector<std::string>& keys) {
  const json user_id = user_id_number(uid);
  for (size_t start = 0; start < keys.size(); start += 200) {
    json items = json::array();
    for (size_t i = start; i < std::min(keys.size(), start + 200); ++i) {
      items.push_back({{"b2_key", keys[i]}, {"size_bytes", 0}});
    }
    http::Response r = post_tickets({{"user_id", user_id}, {"items", std::move(items)}});
    if (r.transport_error) throw api::HttpError(502, "admin_restore_tickets_failed: " + r.error);
    if (r.status != 200) {
      throw api::HttpError(502, "admin_restore_tickets_status_" + std::to_string(r.status));
    }
    json answer = json::parse(r.body, nullptr, false);
    if (answer.is_discarded()) throw api::HttpError(502, "admin_restore_tickets_invalid_json");
    if (!answer.is_object() || answer.value("ok", json(false)) != json(true) ||
        !answer.contains("tickets") || !answer["tickets"].is_array()) {
      throw api::HttpError(502, "admin_restore_tickets_bad_response");
    }
  }
  return keys.size();
}

// "user_17/a.jpg" -> "17". "user_/a", "user_17" (no "/") and "user_1x/a" are all refused.
std::string user_for_key(const std::string& identity_uid, const std::string& key) {
  if (!identity_uid.empty()) return identity_uid;
  if (key.rfind("user_", 0) == 0) {
    size_t i = 5;
    while (i < key.size() && std::isdigit(static_cast<unsigned char>(key[i]))) ++i;
    if (i > 5 && i < key.size() && key[i] == '/') return key.substr(5, i - 5);
  }
  throw api::HttpError(400, "cannot_resolve_user_id");
}

// The ticket is obtained with this key as its only sample, and the key is percent-encoded onto the
// ticket's base.
api::Response download(const std::string& uid, const std::string& key) {
  ScopedTicket ticket = obtain(uid, {key});
  http::Request req;
  req.url = ticket.download_url + http::percent_encode_path(key);
  req.headers = ticket.required_headers;
  // The 60 s limit guards against a silent peer, not against a large file: it bounds the
  // connection set-up and any stall, while a steady transfer may take as long as it needs.
  req.connect_timeout_s = 60;
  req.timeout_s = 0;
  req.low_speed_timeout_s = 60;
  // The address and header names are copied before req moves into the Relay, because the error
  // answer below reports them. Header values are never reported.
  const std::string url = req.url;
  std::vector<std::string> header_names;
  for (const auto& [name, _] : ticket.required_headers) header_names.push_back(name);

  // Shared because both provider lambdas and the releaser hold a reference; the Relay lives until
  // the last of them drops.
  auto relay = std::make_shared<Relay>(std::move(req));
  relay->wait_head();
  // No status at all means the request failed before any headers arrived.
  if (!relay->head_known()) throw api::HttpError(502, "b2_download_failed:" + relay->error());
  if (relay->status() == 404) throw api::HttpError(404, "b2_not_found");
  if (relay->status() != 200) {
    throw api::HttpError(502, json{{"status", relay->status()}, {"url", url}, {"headers_sent", header_names}});
  }

  const std::string disposition = content_disposition(key);
  const std::string type = relay->content_type().empty() ? "application/octet-stream" : relay->content_type();
  // The length is used only when the whole header parses as a non-negative integer: "1234" ->
  // 1234, while "12ab" or "" (stoll throws) leave -1 and select chunked mode.
  long long length = -1;
  try {
    size_t used = 0;
    const std::string& cl = relay->content_length();
    long long n = std::stoll(cl, &used);
    if (used == cl.size() && n >= 0) length = n;
  } catch (const std::exception&) {
  }
  // Only status and headers are set here; bytes flow later, as the server pulls from the provider.
  return api::Response::custom([relay, disposition, type, length](httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Disposition", disposition);
    auto provide = [relay](size_t, httplib::DataSink& sink, bool chunked) {
      std::string chunk;
      bool complete = false;
      if (relay->next(chunk, complete)) return sink.write(chunk.data(), chunk.size());
      // Out of bytes: a whole body ends normally; a cut one must reach the client as a
      // broken response, never as a complete short file.
      if (chunked && complete) {
        sink.done();
        return true;
      }
      return false;
    };
    // The releaser runs when the answer is destroyed, sent or not: dropping the last
    // reference cancels the storage request and joins its thread.
    auto release = [relay](bool) mutable { relay.reset(); };
    if (length >= 0) {
      res.set_content_provider(
          static_cast<size_t>(length), type,
          [provide](size_t offset, size_t, httplib::DataSink& sink) { return provide(offset, sink, false); },
          release);
    } else {
      res.set_chunked_content_provider(
          type, [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink, true); },
          release);
    }
  });
}

// The next obtain for any user goes back to the admin server.
void forget() {
  std::lock_guard lk(g_mu);
  g_cache.clear();
}

void set_clock(std::function<double()> now) { g_clock.set(std::move(now)); }

// Drops to zero only after every relay's run has returned.
int active_relays() { return g_active_relays.load(); }

}  // namespace lr::restore_tickets
