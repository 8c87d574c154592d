/*
 * Keeps catalogue notes in a spool file on disk and sends them to the admin server's ingest
 * endpoint. spool_note appends one compact JSON line under g_spool_mu. flush_cloud_ingest is let
 * in one caller at a time through g_flush_mu and is throttled by g_last_flush_start; it reads the
 * whole spool, drops repeated catalogue keys, and sends the rest in batches through
 * send_with_retry and send_cloud_files_batch. It then rewrites the spool to hold the failed items
 * plus whatever was appended meanwhile. The HTTP client, the sleep and the clock are read through
 * g_seams_mu, so tests can swap them at any time.
 */
#include "cloud_catalog_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "config.h"
#include "log.h"
#include "text.h"

namespace fs = std::filesystem;

namespace lr::cloud_catalog_client {
namespace {

// Items per ingest request: 120 unique items go out as batches of 50, 50 and 20.
constexpr size_t kBatchSize = 50;
// Each batch gets this many send attempts; after that its items are written back to the spool for
// a later flush.
constexpr int kSendAttempts = 5;
// An unforced flush that starts less than this many seconds after the start of the last completed
// flush returns without reading the spool.
constexpr double kThrottleS = 1.0;

// The spool lock orders appends against the rewrite, so a note appended while a flush is
// sending is never lost by the rename. The flush lock lets one flush run at a time.
std::mutex g_spool_mu;
// flush_cloud_ingest takes it only with try_to_lock, so a second flush returns instead of waiting;
// reset_for_tests blocks on it.
std::timed_mutex g_flush_mu;
// Far in the past, so the first unforced flush is never throttled; it is only written by NoteTime,
// while g_flush_mu is held.
double g_last_flush_start = -1e18;  // guarded by g_flush_mu

// Guards the three test seams. Each accessor copies the seam under the lock and calls it outside,
// so a slow hook never holds this lock.
std::mutex g_seams_mu;
http::Client* g_client = nullptr;
std::function<void(double)> g_sleep;
std::function<double()> g_clock;

// Only reading the pointer is locked; the reference is used afterwards, so a test client must
// outlive any send that may still run.
http::Client& client() {
  std::lock_guard lk(g_seams_mu);
  return g_client ? *g_client : http::default_client();
}

void pause(double s) {
  std::function<void(double)> f;
  {
    std::lock_guard lk(g_seams_mu);
    f = g_sleep;
  }
  if (f) return f(s);
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

double now() {
  std::function<double()> f;
  {
    std::lock_guard lk(g_seams_mu);
    f = g_clock;
  }
  if (f) return f();
  // Wall-clock seconds since the epoch. They are compared only with other now() values and give
  // the retry jitter.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one holding only blanks both give an empty string, which callers treat
  // as not configured.
  return v ? text::trim(v) : std::string();
}

std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Lower-case hex, high nibble first, so a byte 0xA3 becomes "a3"; SHA-256 gives 32 bytes, so 64
  // characters.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xF];
  }
  return out;
}

bool verify_tls() {
  std::string v = text::lower(env_text("ADMIN_VERIFY_SSL"));
  // Verification stays on unless the trimmed, lower-cased value is one of these four words; unset,
  // empty or any other text such as "2" keeps it on.
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

// Writes all of `data` at the end of the file, creating it (and its folder) when missing.
void append_to_spool(const std::string& data) {
  const std::string path = spool_path();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  // O_APPEND puts every write at the current end of the file; 0600 applies only when the file is
  // created.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open spool " + path + ": " + std::strerror(errno));
  // A last line cut short (a full disk, a power cut) would run into this note and cost both
  // lines: start on a line of its own.
  std::string chunk;
  struct stat st {};
  char last = '\n';
  // When fstat or pread fails, or the file is empty, last stays a newline and nothing is prefixed.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    chunk = "\n";
  }
  chunk += data;
  size_t off = 0;
  while (off < chunk.size()) {
    ssize_t n = ::write(fd, chunk.data() + off, chunk.size() - off);
    // A write interrupted by a signal is retried. A zero-byte write counts as a failure, so the
    // loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw std::runtime_error("cannot write spool " + path + ": " + std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// The spool's bytes from `offset` on; empty when the file is missing.
std::string read_spool_from(const std::string& path, uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // The offset comes from an earlier full read taken under the spool lock, so the bytes from it on
  // are exactly the ones appended since then.
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Item> parse_lines(const std::string& data) {
  std::vector<Item> items;
  std::istringstream in(data);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = text::trim(line);
    if (t.empty()) continue;
    // Parsed without exceptions: a malformed line gives a discarded value instead of throwing.
    Item j = Item::parse(t, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;  // skipped; gone at the next rewrite
    items.push_back(std::move(j));
  }
  return items;
}

// Only a plain number of seconds is taken: "3" gives 3.0, while "3s" or a date leaves characters
// unused and gives 2.0, as do an empty header, infinity and NaN.
double parse_retry_after(const std::string& v) {
  std::string t = text::trim(v);
  if (t.empty()) return 2.0;
  try {
    size_t used = 0;
    double d = std::stod(t, &used);
    if (used != t.size() || !std::isfinite(d)) return 2.0;
    return d;
  } catch (const std::exception&) {
    return 2.0;
  }
}

std::string fmt_seconds(double d) {
  std::ostringstream ss;
  ss << d;
  std::string s = ss.str();
  // Adds ".0" only when there is no point or exponent: 2 logs as "2.0", while "2.5" and "1e+20"
  // are left as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Returns at the first accepted attempt. An exception from a send is logged and counts as a failed
// attempt.
bool send_with_retry(int64_t user_id, const std::vector<Item>& batch) {
  for (int attempt = 1; attempt <= kSendAttempts; ++attempt) {
    bool ok = false;
    try {
      ok = send_cloud_files_batch(batch, user_id);
    } catch (const std::exception& e) {
      log_line("[cloud_catalog] ingest batch attempt " + std::to_string(attempt) +
               " failed: " + exception_type_name(e) + ": " + e.what());
    }
    if (ok) return true;
    // The backoff is 0.5, 1, 2, 4 and 8 s for attempts 1 to 5, plus under 0.25 s taken from the
    // clock's value, capped at 15 s; it follows the fifth failure too.
    const double jitter = std::fmod(now(), 0.25);
    pause(std::min(15.0, 0.5 * std::pow(2.0, attempt - 1) + jitter));
  }
  return false;
}

}  // namespace

std::string compact(const nlohmann::ordered_json& j) {
  // With indent -1 the output is one line and control characters inside strings are escaped, so
  // each spooled item stays on a single line.
  return j.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

Item make_item(const Note& n) {
  Item it;
  const std::string rel = text::trim(n.rel_path);
  std::string key = text::trim(n.b2_key);
  // A blank b2_key falls back to the trimmed rel_path, so an item built from a note with a
  // non-blank rel_path never has a blank key.
  if (key.empty()) key = rel;
  it["rel_path"] = rel;
  it["b2_key"] = key;
  it["device_id"] = text::trim(n.device_id);
  it["source_label"] = text::trim(n.source_label);
  it["size_bytes"] = n.size_bytes;
  it["checksum"] = text::trim(n.checksum);
  it["mtime_epoch"] = n.mtime_epoch;
  return it;
}

std::string catalogue_key(const Item& item) {
  auto text_of = [&](const char* k) {
    // A missing key or a non-string value counts as empty, so an item with neither key gives ""
    // and the flush drops it.
    return item.contains(k) && item[k].is_string() ? item[k].get<std::string>() : std::string();
  };
  std::string key = text_of("b2_key");
  if (key.empty()) key = text_of("rel_path");
  return text::trim(key);
}

std::string spool_dir() {
  std::string d = env_text("LR_DATA_DIR");
  if (!d.empty()) return d;
  return (fs::path(config::home_dir(config::process_env())) / ".lumarest").string();
}

std::string spool_path() { return (fs::path(spool_dir()) / "cloud_ingest_spool.jsonl").string(); }

std::string ingest_url() {
  std::string base = config::admin_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string prefix = "/api/lumarest";
  if (base.size() < prefix.size() || base.compare(base.size() - prefix.size(), prefix.size(), prefix) != 0) {
    base += prefix;
  }
  return base + "/public/files/ingest";
}

std::string ingest_body(const std::vector<Item>& items, int64_t user_id) {
  nlohmann::ordered_json body;
  body["user_id"] = user_id;
  body["items"] = items;
  return compact(body);
}

void spool_note(const Note& note) {
  // A blank catalogue path spools nothing and raises no error.
  if (text::trim(note.rel_path).empty()) return;
  std::lock_guard lk(g_spool_mu);
  append_to_spool(compact(make_item(note)) + "\n");
}

void note_uploaded_file(int64_t user_id, const Note& note) {
  if (text::trim(note.rel_path).empty()) return;
  spool_note(note);
  try {
    flush_cloud_ingest(user_id, false);
  } catch (const std::exception&) {
    // The note is in the spool; a later flush sends it.
  }
}

void flush_cloud_ingest(int64_t user_id, bool force) {
  // When a flush is already running this returns at once. That running flush read the spool only
  // at its start, so a note appended now is carried over for a later flush.
  std::unique_lock flush(g_flush_mu, std::try_to_lock);
  if (!flush.owns_lock()) return;
  const double started = now();
  // Example: after a flush that started at t=100.0, an unforced call at 100.6 returns, while one
  // at 101.0 goes on. Returns here do not move the mark.
  if (!force && started - g_last_flush_start < kThrottleS) return;
  // Noted only when the flush completes, on every way out of it.
  struct NoteTime {
    double t;
    ~NoteTime() { g_last_flush_start = t; }
  } note_time{started};

  const std::string path = spool_path();
  std::string data;
  {
    std::lock_guard lk(g_spool_mu);
    data = read_spool_from(path, 0);
  }
  // The byte length read. After sending, everything from this offset on is what was appended
  // meanwhile.
  const uint64_t read_upto = data.size();
  std::vector<Item> items = parse_lines(data);
  // With nothing to send the file is left as it is, so a spool holding only blank or malformed
  // lines is not rewritten.
  if (items.empty()) return;

  std::unordered_set<std::string> keys;
  std::vector<Item> unique;
  for (auto& it : items) {
    std::string k = catalogue_key(it);
    // The first line for a key wins. Later duplicates and keyless items are dropped from this
    // flush, and also from the spool, since only failed items and the appended tail are written
    // back.
    if (k.empty() || !keys.insert(k).second) continue;
    unique.push_back(std::move(it));
  }

  std::vector<Item> failed;
  for (size_t i = 0; i < unique.size(); i += kBatchSize) {
    // Each batch is a copy, so a failed batch can be appended whole to failed.
    std::vector<Item> batch(unique.begin() + i, unique.begin() + std::min(unique.size(), i + kBatchSize));
    if (!send_with_retry(user_id, batch)) failed.insert(failed.end(), batch.begin(), batch.end());
  }

  // Held across the re-read, the rewrite and the rename, so no append can fall between reading the
  // tail and replacing the file.
  std::lock_guard lk(g_spool_mu);
  const std::string appended = read_spool_from(path, read_upto);
  // Every batch was confirmed and only blanks were appended, so the spool is deleted; an error
  // from remove is ignored.
  if (failed.empty() && text::trim(appended).empty()) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  std::string out;
  // Failed items come first, in send order, then the appended tail byte for byte, so new notes
  // keep their own lines.
  for (const auto& it : failed) out += compact(it) + "\n";
  out += appended;
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
    f.flush();
    // Throwing here skips the rename: the old spool stays, including items just confirmed, and
    // they are sent again by a later flush.
    if (!f) throw std::runtime_error("cannot write spool " + tmp);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) throw std::runtime_error("cannot replace spool " + path + ": " + ec.message());
}

bool send_cloud_files_batch(const std::vector<Item>& items, int64_t user_id) {
  http::Request req;
  req.method = "POST";
  req.url = ingest_url();
  req.body = ingest_body(items, user_id);
  req.headers = {{"Content-Type", "application/json"}};
  const std::string key = env_text("ADMIN_INGEST_KEY");
  if (!key.empty()) req.headers.emplace_back("X-LR-Signature", hmac_hex(key, req.body));
  req.connect_timeout_s = 10.0;
  req.timeout_s = 0;
  req.low_speed_timeout_s = 60.0;
  req.insecure = !verify_tls();

  http::Response resp = client().perform(req);
  if (resp.transport_error) {
    log_line("[cloud_catalog] batch ingest error: " + resp.error);
    return false;
  }
  // Only the first 200 bytes of the body go into the log lines for 429 and other status codes.
  const std::string excerpt = resp.body.substr(0, 200);
  if (resp.status == 429) {
    const double retry_after = parse_retry_after(resp.header("retry-after"));
    log_line("[cloud_catalog] batch ingest http 429: retry_after=" + fmt_seconds(retry_after) + " body=" + excerpt);
    // The wait happens inside the attempt, and send_with_retry's backoff follows it. A negative or
    // tiny Retry-After still waits 0.5 s.
    pause(std::clamp(retry_after, 0.5, 60.0));
    return false;
  }
  if (resp.status < 200 || resp.status > 299) {
    log_line("[cloud_catalog] batch ingest http " + std::to_string(resp.status) + ": " + excerpt);
    return false;
  }
  // Parsed without exceptions: a body that is not JSON gives a discarded value.
  nlohmann::json answer = nlohmann::json::parse(resp.body, nullptr, false);
  if (answer.is_discarded()) {
    log_line("[cloud_catalog] batch ingest non-json response");
    return false;
  }
  // Only an object whose "ok" is the boolean true passes: {"ok": 1}, {"ok": "true"} or a missing
  // ok all fail, and the whole body is logged.
  if (!answer.is_object() || answer.value("ok", nlohmann::json(false)) != nlohmann::json(true)) {
    log_line("[cloud_catalog] batch ingest bad payload: " + resp.body);
    return false;
  }
  return true;
}

void set_http_client_for_tests(http::Client* c) {
  std::lock_guard lk(g_seams_mu);
  g_client = c;
}
void set_sleep_for_tests(std::function<void(double)> sleep) {
  std::lock_guard lk(g_seams_mu);
  g_sleep = std::move(sleep);
}
void set_clock_for_tests(std::function<double()> clock) {
  std::lock_guard lk(g_seams_mu);
  g_clock = std::move(clock);
}
void reset_for_tests() {
  // Blocks until any running flush ends, so the reset cannot race NoteTime's write.
  std::lock_guard lk(g_flush_mu);
  g_last_flush_start = -1e18;
}

}  // namespace lr::cloud_catalog_client
