// The upload workers of the uploader component: threads, one upload pass, finishing rows.
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "admin_client.h"
#include "b2_client.h"
#include "db.h"
#include "db_dirs.h"
#include "db_queue.h"
#include "identity.h"
#include "log.h"
#include "outbound.h"
#include "routes/api_admin_bridge_upload.h"
#include "text.h"
#include "text_unicode.h"
#include "uploader.h"
#include "workers/cloud_catalog_client.h"
#include "workers/queue_claim.h"
#include "workers/queue_retry.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace lr::uploader {
namespace {

namespace bridge = routes::api_admin_bridge;

constexpr int kTicketBatch = 100;
constexpr double kPollS = 0.2;
constexpr double kQuotaWaitS = 1.0;
constexpr double kClaimErrorPauseS = 2.0;
constexpr double kPassErrorPauseS = 0.5;
constexpr int kRetryRequeue = 50;
constexpr double kJoinWaitS = 2.0;

// ---- hooks ----
std::mutex g_hooks_mu;
WorkerHooks g_hooks;

WorkerHooks hooks() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

json read_identity(const WorkerHooks& h) { return h.identity ? h.identity() : identity::load(); }
std::string read_device_id(const WorkerHooks& h) { return h.device_id ? h.device_id() : identity::device_id(); }
http::Client& client_of(const WorkerHooks& h) { return h.client ? *h.client : http::default_client(); }

// ---- the stop event and the in-flight permits ----
struct Control {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};
Control& control() {
  static Control c;
  return c;
}

// Waits up to `seconds` on the stop event; true when it is set.
bool wait_stop(double seconds) {
  Control& c = control();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return c.stop; });
}
bool stop_requested() {
  std::lock_guard lk(control().mu);
  return control().stop;
}

std::counting_semaphore<64>& permits() {
  static std::counting_semaphore<64> s(2);
  return s;
}
struct Permit {
  Permit() { permits().acquire(); }
  ~Permit() { permits().release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
};

struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};
std::mutex g_workers_mu;
std::vector<Worker> g_workers;

thread_local std::string t_name = "uploader";

void wlog(const std::string& msg) { log_line("[uploader][" + t_name + "] " + msg); }

// ---- identity ----
struct Who {
  std::string user_id;  // key user id: user_id, else e-mail
  std::string email;    // lower-cased, "" when none
};

std::string text_of(const json& j, const char* k) {
  if (!j.is_object() || !j.contains(k) || j[k].is_null()) return "";
  const json& v = j[k];
  if (v.is_string()) return text::trim(v.get<std::string>());
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  return text::trim(v.dump());
}

bool is_whole_number(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string email_of(const json& id) {
  std::string e = text_of(id, "email");
  if (e.find('@') != std::string::npos) return text::lower(e);
  std::string u = text_of(id, "user_id");
  if (u.find('@') != std::string::npos) return text::lower(u);
  return "";
}

// ---- small database steps of a pass ----
void set_pending(int64_t id) {
  try {
    db::return_to_pending(id);
  } catch (const std::exception& e) {
    wlog("[uploader] finalize status failed for #" + std::to_string(id) + ": " + e.what());
  }
}

void note(const std::string& path, const std::string& reason) {
  try {
    queue_retry::note_failure(path, reason);
    // The retry record stops counting after four failures and would then stay due for
    // good, letting the claim take a file that keeps failing in every pass: hold it back
    // for the longest back-off instead.
    queue_claim::hold_exhausted_retry(path, queue_retry::backoff_seconds(12));
  } catch (const std::exception&) {
  }
}

bool content_ever_stored(const std::string& sha256) {
  std::lock_guard lk(db::db_lock());
  auto st = db::shared().prepare("SELECT 1 FROM uploaded_files WHERE checksum = ? LIMIT 1");
  st.bind(1, sha256);
  return st.step();
}

// The first copy of some content is gone before it was ever stored: rows that were set
// aside as its duplicates must now carry it.
void release_duplicates_if_unstored(const std::string& sha256, const std::string& path) {
  if (sha256.size() != 64) return;
  try {
    if (content_ever_stored(sha256)) return;
    int64_t n = queue::release_duplicates_of(sha256);
    if (n > 0) wlog("[uploader] released " + std::to_string(n) + " duplicate(s) of vanished file: " + path);
  } catch (const std::exception& e) {
    wlog(std::string("[uploader] release of duplicates failed: ") + e.what());
  }
}

std::string yyyymm_local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m", &tm);
  return buf;
}

// Why the storage can never hold an object under this key, or "" when it can: its names are
// UTF-8 of at most 1,024 bytes without control characters. Such a file in a batch makes the
// admin server refuse the whole ticket request, every time, for every file claimed with it.
std::string unstorable_key(const std::string& key) {
  if (key.size() > 1024) return "longer than 1024 bytes";
  if (text::to_valid_utf8(key) != key) return "not UTF-8";
  for (unsigned char ch : key)
    if (ch < 32 || ch == 127) return "holds a control character";
  return "";
}

struct Candidate {
  int64_t id = 0;
  std::string path;
  bool have_stat = false;
  int64_t stat_size = 0;
  int64_t stat_mtime = 0;
  std::string label;
  std::string rel;
  std::string catalogue;
  std::string key;
  std::string sha256;
  std::string sha1;
  int64_t size = 0;
};

// ---- finishing ----
void finish_success(const Candidate& c, const Who& who, const WorkerHooks& h) {
  // The catalogue note reaches the spool before anything records the upload: a process
  // killed after the row is done would otherwise take the note with it, and a done row is
  // never uploaded (nor noted) again. Killed before the row is done, the file goes up once
  // more and its second note is dropped as a duplicate of this one.
  const bool catalogue = is_whole_number(who.user_id);
  bool spooled = false;
  if (catalogue) {
    try {
      cloud_catalog_client::Note n;
      n.rel_path = c.catalogue;
      n.b2_key = c.key;
      n.device_id = read_device_id(h);
      if (n.device_id.empty()) n.device_id = "0";
      n.source_label = c.label;
      n.size_bytes = c.have_stat ? c.stat_size : 0;
      n.checksum = c.sha256;
      n.mtime_epoch = c.have_stat ? c.stat_mtime : 0;
      cloud_catalog_client::spool_note(n);
      spooled = true;
    } catch (const std::exception& e) {
      wlog(std::string("[uploader] cloud_catalog note_uploaded_file failed (non-fatal): ") + e.what());
    }
  }
  try {
    db::ensure_uploaded_schema();
  } catch (const std::exception&) {
  }
  try {
    db::UploadedFile f;
    f.user_id = who.user_id;
    f.source_label = c.label;
    f.rel_path = c.catalogue;
    f.checksum = c.sha256;
    f.sha1 = c.sha1;
    f.size = c.have_stat ? c.stat_size : 0;
    f.mtime = c.have_stat ? static_cast<double>(c.stat_mtime) : 0;
    f.abs_path = c.path;
    f.b2_key = c.key;
    db::mark_uploaded(f);
  } catch (const std::exception& e) {
    wlog(std::string("[uploader] mark_uploaded failed (non-fatal): ") + e.what());
  }
  int64_t size = 0;
  if (c.have_stat) {
    size = c.stat_size;
  } else {
    std::error_code ec;
    auto s = fs::file_size(c.path, ec);
    if (!ec) size = static_cast<int64_t>(s);
  }
  const std::time_t now = std::time(nullptr);
  const json usage = {{"event", "upload"},
                      {"user_id", who.user_id},
                      {"email", who.user_id.find('@') != std::string::npos ? who.user_id : ""},
                      {"yyyymm", yyyymm_local(now)},
                      {"bytes", size},
                      {"items", 1},
                      {"bytes_uploaded", size},
                      {"items_uploaded", 1},
                      {"key", c.key},
                      {"path", c.path},
                      {"ts", static_cast<int64_t>(now)}};
  // The usage event is written down in the same transaction that marks the row done: a
  // process killed while the event is on its way would otherwise lose it for good, since
  // a done row is never uploaded (nor reported) again.
  int64_t held_event = 0;  // row ids start at 1
  try {
    db::with_db_retry([&] {
      // A try that did not commit wrote no row; its id may come again.
      if (held_event > 0) outbound::unhold(held_event);
      held_event = 0;
      db::Tx tx;
      db::queue_mark_done(c.id);
      if (!h.post_usage) held_event = outbound::hold(tx.conn(), "usage", usage);
    });
    wlog("[uploader] marked done #" + std::to_string(c.id));
  } catch (const std::exception& e) {
    if (held_event > 0) outbound::unhold(held_event);
    wlog("[uploader] finalize status failed for #" + std::to_string(c.id) + ": " + e.what());
    return;
  }
  try {
    _consume_quota(size);
    if (stopped_by_quota() && !admin_quota_locked()) set_admin_quota_lock("quota_exceeded");
    if (h.post_usage) {
      h.post_usage(usage);
    } else if (held_event > 0) {
      outbound::send_held(held_event, "usage", usage);
    }
  } catch (const std::exception&) {
  }
  if (catalogue && spooled) {
    try {
      cloud_catalog_client::flush_cloud_ingest(std::stoll(who.user_id), false);
    } catch (const std::exception&) {
      // The note is in the spool; a later flush sends it.
    }
  }
  try {
    db::with_db_retry([&] {
      db::Tx tx;
      tx.conn().prepare("DELETE FROM queue WHERE path = ? AND status = 'error'").bind(1, c.path).run();
    });
  } catch (const std::exception&) {
  }
}

void finish_failure(const Candidate& c, const std::string& last_error) {
  set_pending(c.id);
  note(c.path, last_error.empty() ? "upload_failed" : last_error);
  wlog("[uploader] re-queued for retry #" + std::to_string(c.id));
}

// The stored object's size and SHA-1 as the storage answered them, against the file's.
std::optional<std::string> verify_answer(const Candidate& c, const json& answer) {
  if (!answer.is_object()) return "verify failed: the storage answered no file record";
  const int64_t want_size = c.size;
  const json len = answer.value("contentLength", json(nullptr));
  const json sha = answer.value("contentSha1", json(nullptr));
  std::string got_sha = sha.is_string() ? text::lower(sha.get<std::string>()) : "";
  if (got_sha.rfind("unverified:", 0) == 0) got_sha = got_sha.substr(11);
  if (!len.is_number_integer() || len.get<int64_t>() != want_size) {
    return "verify failed: stored size " + (len.is_null() ? std::string("none") : len.dump()) + " != local " +
           std::to_string(want_size);
  }
  if (got_sha != c.sha1) return "verify failed: stored sha1 " + (got_sha.empty() ? "none" : got_sha) + " != local " + c.sha1;
  return std::nullopt;
}

// Notes made within the flush throttle wait in the spool for the next flush; an idle
// worker sends them, so the catalogue does not lag behind the last uploads of a burst.
void flush_catalogue_when_idle(const WorkerHooks& h) {
  std::error_code ec;
  if (!fs::exists(cloud_catalog_client::spool_path(), ec)) return;
  const std::string uid = text_of(read_identity(h), "user_id");
  if (!is_whole_number(uid)) return;
  try {
    cloud_catalog_client::flush_cloud_ingest(std::stoll(uid), false);
  } catch (const std::exception& e) {
    wlog(std::string("[uploader] cloud_catalog flush failed (non-fatal): ") + e.what());
  }
}

// ---- one pass ----
class Pass {
 public:
  explicit Pass(const WorkerHooks& h) : h_(h) {}
  void run();
  // Rows this pass holds in flight (for the recovery after an unexpected error).
  std::vector<int64_t> held;
  std::string last_path;
  ~Pass() { _release_reservation(reserved_); }

 private:
  const WorkerHooks& h_;
  int64_t reserved_ = 0;  // quota bytes this pass set aside and has not given back
};

void Pass::run() {
  // 1. Quota gate.
  if (stopped_by_quota()) {
    wait_stop(kQuotaWaitS);
    return;
  }

  // 2. Claim.
  std::vector<queue_claim::ClaimedRow> rows;
  try {
    rows = db::with_db_retry([&] {
      db::Tx tx;
      if (stopped_by_quota()) return std::vector<queue_claim::ClaimedRow>{};
      return queue_claim::claim_for_ticketing(tx.conn(), kTicketBatch);
    });
  } catch (const std::exception& e) {
    log_line(std::string("[queue] claim_for_ticketing OperationalError: ") + e.what());
    log_exception("[queue] claim_for_ticketing", e);
    wait_stop(kClaimErrorPauseS);
    return;
  }
  for (const auto& r : rows) held.push_back(r.id);

  // 3. Nothing claimed.
  if (rows.empty()) {
    if (stopped_by_quota()) {
      wait_stop(kPollS);
      return;
    }
    try {
      int64_t n = queue_retry::requeue_due(kRetryRequeue);
      if (n > 0) log_line("[retry] re-enqueued " + std::to_string(n) + " path(s)");
    } catch (const std::exception&) {
    }
    flush_catalogue_when_idle(h_);
    wait_stop(kPollS);
    return;
  }

  std::vector<int64_t> ids;
  for (const auto& r : rows) ids.push_back(r.id);
  // 4.
  if (!stopped_by_quota()) db::set_status(ids, "ticketing");

  // 5. Identity.
  const json id = read_identity(h_);
  Who who;
  who.user_id = b2::key_user_id(text_of(id, "user_id"), text_of(id, "email")).value_or("");
  who.email = email_of(id);
  auto mark_all = [&](const std::string& reason, const std::string& logline, const std::string& err) {
    for (int64_t rid : ids) {
      wlog(logline + std::to_string(rid) + err);
      try {
        db::set_error_status(rid, reason);
      } catch (const std::exception&) {
        try {
          db::queue_mark_done(rid, reason);
        } catch (const std::exception&) {
        }
      }
    }
    held.clear();
  };
  if (who.user_id.empty()) {
    mark_all("no_identity", "[uploader] no identity; marking error for #",
             ": No user identity on this device. Please register/login.");
    return;
  }
  if (who.email.empty()) {
    mark_all("no_email", "[uploader] no email identity; marking error for #", "");
    return;
  }

  // 6. Candidates.
  const std::vector<std::string> roots = db::watched_roots();
  std::vector<Candidate> cands;
  std::set<int64_t> settled;  // finished or already set back to pending in this step
  for (const auto& r : rows) {
    last_path = r.path;
    if (restore_suppressed(r.path)) {
      db::queue_mark_done(r.id, std::string("suppress_restore"));
      wlog("[uploader] suppress during restore: " + r.path);
      settled.insert(r.id);
      continue;
    }
    Candidate c;
    c.id = r.id;
    c.path = r.path;
    struct stat st {};
    if (::stat(r.path.c_str(), &st) == 0) {
      c.have_stat = true;
      c.stat_size = st.st_size;
      c.stat_mtime = st.st_mtime;
      if (st.st_size <= 0) {
        db::queue_mark_done(r.id);
        wlog("[uploader] skip empty: " + r.path);
        settled.insert(r.id);
        continue;
      }
    } else if (errno == ENOENT || errno == ENOTDIR) {
      set_pending(r.id);
      note(r.path, "file_not_found");
      wlog("[uploader] missing file (transient), will retry later: " + r.path);
      release_duplicates_if_unstored(r.checksum, r.path);
      settled.insert(r.id);
      continue;
    }
    b2::RootMatch m = b2::root_for_path_or_unknown(r.path, roots);
    c.label = m.source_label;
    c.rel = m.rel_path;
    c.sha256 = r.checksum;
    c.sha1 = r.sha1;
    if (c.sha256.size() != 64) {
      set_pending(r.id);
      note(r.path, "need_sha256");
      wlog("[uploader] missing/invalid sha256; waiting for checksum_worker: " + r.path);
      settled.insert(r.id);
      continue;
    }
    if (c.sha1.size() != 40) {
      set_pending(r.id);
      note(r.path, "need_sha1");
      wlog("[uploader] missing/invalid sha1; waiting for checksum_worker: " + r.path);
      settled.insert(r.id);
      continue;
    }
    // A file that changed after it was fingerprinted carries digests the storage will refuse:
    // let the checksum worker fingerprint the settled file again.
    if (c.have_stat) {
      auto seen = db::find_seen(c.sha256);
      if (seen && seen->first_path == r.path && seen->size != c.stat_size) {
        queue_claim::release_for_rehash(r.id);
        release_duplicates_if_unstored(c.sha256, r.path);
        wlog("[uploader] file changed since its checksum (size " + std::to_string(seen->size) + " -> " +
             std::to_string(c.stat_size) + "); checksum again: " + r.path);
        settled.insert(r.id);
        continue;
      }
    }
    c.catalogue = b2::catalogue_path(c.label, c.rel);
    json rec = db::get_uploaded_by_relpath(who.user_id, c.catalogue);
    if (!rec.is_null()) {
      const json& sum = rec["checksum"];
      if (!sum.is_string() || sum.get<std::string>() != c.sha256) {
        c.rel = b2::next_versioned_rel(c.rel, c.label, [&](const std::string& cat) {
          return !db::get_uploaded_by_relpath(who.user_id, cat).is_null();
        });
        c.catalogue = b2::catalogue_path(c.label, c.rel);
        wlog("[uploader] versioned name -> " + c.rel);
      }
    }
    c.key = b2::user_prefix(who.user_id) + "/" + c.catalogue;
    if (std::string why = unstorable_key(c.key); !why.empty()) {
      try {
        db::set_error_status(r.id, "invalid_name");
      } catch (const std::exception&) {
        set_pending(r.id);
      }
      wlog("[uploader] name cannot be stored (" + why + "), set aside: " + r.path);
      settled.insert(r.id);
      continue;
    }
    std::error_code ec;
    auto now_size = fs::file_size(r.path, ec);
    c.size = !ec ? static_cast<int64_t>(now_size) : (c.have_stat ? c.stat_size : 0);
    cands.push_back(std::move(c));
  }

  // 7. Claimed rows that are neither candidates nor settled go back to pending.
  {
    std::set<int64_t> cand_ids;
    for (const auto& c : cands) cand_ids.insert(c.id);
    int64_t released = 0;
    for (int64_t rid : ids) {
      if (cand_ids.count(rid) || settled.count(rid)) continue;
      if (db::return_to_pending(rid)) ++released;
    }
    if (released > 0) wlog("[uploader] released non-candidates to pending: " + std::to_string(released));
  }
  held.clear();
  for (const auto& c : cands) held.push_back(c.id);

  // 8.
  if (stopped_by_quota()) {
    for (const auto& c : cands) set_pending(c.id);
    held.clear();
    return;
  }

  // 9. Quota cut. Rows cut here go back to pending in this same pass. The bytes of every
  // walked candidate are set aside until its file is finished, so the other worker's cut
  // does not count them as free.
  std::vector<Candidate*> ticketed;
  json files = json::array();
  size_t walked = 0;
  for (; walked < cands.size(); ++walked) {
    Candidate& c = cands[walked];
    if (!_reserve_quota(c.size)) break;
    reserved_ += c.size;
    json f = {{"relpath", c.catalogue}, {"size", c.size}};
    if (!c.sha1.empty()) f["sha1"] = c.sha1;
    files.push_back(f);
    ticketed.push_back(&c);
  }
  for (size_t i = walked; i < cands.size(); ++i) set_pending(cands[i].id);
  held.clear();
  for (auto* c : ticketed) held.push_back(c->id);
  if (ticketed.empty()) {
    // Nothing fits: no ticket request for an empty list, and no spinning on these rows.
    wait_stop(kQuotaWaitS);
    return;
  }

  // 10. Ticket request.
  const int max_attempts = retry_max();
  bridge::TicketResult tickets;
  std::string last_error;
  {
    Permit permit;
    for (int a = 0; a < max_attempts; ++a) {
      if (a > 0) {
        // The pause after the failed attempt a - 1.
        const double pause = ticket_backoff_seconds(a - 1);
        if (h_.backoff_sleep) {
          h_.backoff_sleep(pause);
        } else if (pause > 0 && wait_stop(pause)) {
          break;
        }
      }
      tickets = bridge::admin_get_upload_tickets_public(who.email, files, client_of(h_));
      if (tickets.ok) break;
      last_error = tickets.error;
      if (is_quota_error(last_error)) {
        wlog("[uploader] ADMIN QUOTA EXCEEDED \u2014 HARD LOCK");
        set_admin_quota_lock(last_error);
        for (int64_t rid : ids) set_pending(rid);
        held.clear();
        return;
      }
      const bool transient = tickets.transport_error || is_transient_error(last_error);
      if (transient && a + 1 < max_attempts) {
        wlog("[uploader] transient admin ticket error (attempt " + std::to_string(a + 1) + "/" +
             std::to_string(max_attempts) + "): " + last_error);
        continue;
      }
      wlog("[uploader] admin ticket error (final): " + last_error);
      break;
    }
  }

  // 11. Ticket check.
  if (!tickets.ok || tickets.tickets.size() != ticketed.size()) {
    std::string why = !last_error.empty() && !tickets.ok
                          ? last_error
                          : "tickets_mismatch (got " + std::to_string(tickets.ok ? tickets.tickets.size() : 0) + ")";
    wlog("[uploader] admin tickets invalid/mismatch: " + why);
    for (auto* c : ticketed) {
      set_pending(c->id);
      note(c->path, "ticket_failed");
    }
    held.clear();
    return;
  }

  // 12.
  std::vector<int64_t> ticket_ids;
  for (auto* c : ticketed) ticket_ids.push_back(c->id);
  db::set_status(ticket_ids, "ready");

  // 13. Uploads.
  for (size_t i = 0; i < ticketed.size(); ++i) {
    Candidate& c = *ticketed[i];
    last_path = c.path;
    db::set_status({c.id}, "uploading");
    bool ok = false;
    bool rehash = false;
    std::string err;
    bool file_gone = false;
    {
      Permit permit;
      for (int a = 0; a < max_attempts; ++a) {
        bridge::ByteUploadResult up = bridge::admin_upload_bytes_b2(c.path, tickets.tickets[i], client_of(h_));
        using O = bridge::ByteUploadResult::Outcome;
        if (up.outcome == O::Stored) {
          if (get_verify_size()) {
            if (auto problem = verify_answer(c, up.answer)) {
              err = *problem;
              break;
            }
          }
          ok = true;
          break;
        }
        if (up.outcome == O::Refused) {
          // The storage refuses digests that no longer match the file: fingerprint it again.
          if (up.status == 400 && text::lower(up.error).find("sha1 did not match") != std::string::npos) rehash = true;
          err = "admin_upload_returned_false";
          break;
        }
        if (is_quota_error(up.error)) {
          wlog("[uploader] ADMIN QUOTA EXCEEDED DURING UPLOAD #" + std::to_string(c.id));
          set_admin_quota_lock(up.error);
          err = up.error;
          break;
        }
        err = up.error;
        if (up.outcome == O::FileError && up.error.rfind("file not found", 0) == 0) file_gone = true;
      }
    }
    if (!ok && !err.empty()) wlog("[uploader] admin upload failed: " + err);
    wlog("[uploader] upload result #" + std::to_string(c.id) + " (admin): " + (ok ? "True" : "False"));
    if (ok) {
      finish_success(c, who, h_);
    } else if (rehash) {
      queue_claim::release_for_rehash(c.id);
      release_duplicates_if_unstored(c.sha256, c.path);
      wlog("[uploader] storage refused the checksum; checksum again: " + c.path);
    } else {
      finish_failure(c, err);
      if (file_gone) release_duplicates_if_unstored(c.sha256, c.path);
    }
    // Stored bytes now count as used; either way they are no longer set aside.
    _release_reservation(c.size);
    reserved_ -= c.size;
    held.erase(std::remove(held.begin(), held.end(), c.id), held.end());
    if (admin_quota_locked()) {
      for (size_t j = i + 1; j < ticketed.size(); ++j) set_pending(ticketed[j]->id);
      held.clear();
      return;
    }
  }
}

void worker_loop(int index, std::shared_ptr<std::atomic<bool>> done) {
  t_name = "uploader-" + std::to_string(index);
  pthread_setname_np(pthread_self(), t_name.substr(0, 15).c_str());
  log_line("[uploader] started");
  while (!stop_requested()) {
    const WorkerHooks h = hooks();
    Pass pass(h);
    try {
      pass.run();
    } catch (const std::exception& e) {
      log_exception("[uploader] pass failed", e);
      if (!pass.last_path.empty()) note(pass.last_path, "exception_during_upload");
      // Rows this pass still held would stay in flight until a restart.
      for (int64_t rid : pass.held) {
        try {
          db::return_to_pending(rid);
        } catch (const std::exception&) {
        }
      }
      wait_stop(kPassErrorPauseS);
    } catch (...) {
      log_unknown_exception("[uploader] pass failed");
      wait_stop(kPassErrorPauseS);
    }
  }
  done->store(true);
  control().cv.notify_all();
}

}  // namespace

void set_worker_hooks(WorkerHooks h) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(h);
}

int retry_max() {
  try {
    long n = config::env_int(config::process_env(), "LR_UPLOAD_RETRY_MAX", 5);
    return static_cast<int>(std::clamp<long>(n, 1, 100));
  } catch (const std::exception&) {
    return 5;
  }
}

double ticket_backoff_seconds(int a) {
  if (a <= 0) return 0;
  if (a == 1) return 5;
  if (a == 2) return 30;
  return std::min(600.0, 300.0 * (a - 2));
}

bool is_transient_error(const std::string& error) {
  static const char* const kMarks[] = {"timeout", "timed out", "temporarily", "temporary", "connection reset",
                                       "connection aborted", "connection refused", "service unavailable",
                                       "too many requests", "throttl", "rate limit", "network is unreachable", "dns",
                                       "name resolution",
                                       "integrityerror: unique constraint failed: b2_user_keys.user_id"};
  const std::string l = text::lower(error);
  for (const char* m : kMarks)
    if (l.find(m) != std::string::npos) return true;
  return false;
}

bool is_quota_error(const std::string& error) {
  const std::string l = text::lower(error);
  return l.find("quota_exceeded") != std::string::npos || l.find("http 403") != std::string::npos;
}

bool restore_suppressed(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::path(path).parent_path() / ".lumarest-restore.lock", ec)) return true;
  try {
    db::ensure_restore_suppress_schema();
    const json id = read_identity(hooks());
    auto uid = b2::key_user_id(text_of(id, "user_id"), text_of(id, "email"));
    if (!uid) return false;
    auto m = b2::find_root_for_path(path, db::watched_roots());
    if (!m) return false;
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare(
        "SELECT 1 FROM restored_suppress WHERE user_id = ? AND source_label = ? AND (abs_path = ? OR rel_path = ?) "
        "AND until_ts >= ? LIMIT 1");
    st.bind_all(*uid, m->source_label, path, m->rel_path, db::unix_now_f());
    return st.step();
  } catch (const std::exception&) {
    return false;
  }
}

void init_quota_from_admin() {
  const WorkerHooks h = hooks();
  const std::string email = email_of(read_identity(h));
  if (email.empty()) return;
  try {
    std::string detail_body, usage_body;
    if (h.read_quota) {
      std::tie(detail_body, usage_body) = h.read_quota(email);
    } else {
      admin::Reply d = admin::subscription_detail(email, 15.0);
      if (d.transport_error) throw std::runtime_error(d.failure());
      admin::Reply u = admin::usage_month(email, "", 15.0);
      if (u.transport_error) throw std::runtime_error(u.failure());
      detail_body = d.body;
      usage_body = u.body;
    }
    auto parse = [](const std::string& b) {
      if (text::trim(b).empty()) return json::object();
      json j = json::parse(b);  // throws on a body that is not JSON
      return j;
    };
    json detail = parse(detail_body), usage = parse(usage_body);
    auto whole = [](const json& v) -> int64_t {
      if (v.is_number_integer() || v.is_number_unsigned()) return v.get<int64_t>();
      if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
      return 0;
    };
    int64_t total = 0;
    if (detail.is_object() && detail.contains("subscription") && detail["subscription"].is_object())
      total = whole(detail["subscription"].value("storage_quota_b", json(nullptr)));
    int64_t used = 0;
    if (usage.is_object()) {
      used = whole(usage.value("stored_bytes", json(nullptr)));
      if (used == 0) used = whole(usage.value("bytes_stored_end", json(nullptr)));
    }
    _set_quota(total, used);
    if (total > 0 && used >= total) set_admin_quota_lock("quota_exceeded");
  } catch (const std::exception& e) {
    log_line(std::string("[uploader][") + t_name + "] [uploader] quota init failed: " + e.what());
  }
}

void start(int count) {
  std::lock_guard lk(g_workers_mu);
  for (const auto& w : g_workers)
    if (!w.done->load()) return;
  // Finished workers of an earlier run.
  for (auto& w : g_workers)
    if (w.thread.joinable()) w.thread.join();
  g_workers.clear();
  {
    std::lock_guard c(control().mu);
    control().stop = false;
  }
  count = std::max(1, count);
  const WorkerHooks h = hooks();
  const json id = read_identity(h);
  const std::string uid = text_of(id, "user_id");
  const bool flush_spool = is_whole_number(uid);
  init_quota_from_admin();
  const bool rescan = !stopped_by_quota() && !quota_dropped_dirs().empty();
  for (int i = 1; i <= count; ++i) {
    Worker w;
    auto done = w.done;
    w.thread = std::thread([i, done, rescan, flush_spool, uid] {
      // What an earlier run left in the spool goes out from the first worker's thread, as
      // every later flush does: with the admin server down, a flush of a large spool retries
      // each batch for some 15 s, and the service's start-up (which opens the port only at
      // its end) must not wait for that.
      if (i == 1 && flush_spool) {
        try {
          cloud_catalog_client::flush_cloud_ingest(std::stoll(uid), true);
        } catch (const std::exception& e) {
          log_line(std::string("[cloud_catalog] start-up flush failed: ") + e.what());
        }
      }
      // The first worker walks the folders that lost events to a quota stop; the walk only
      // queues rows, which the passes that follow pick up.
      if (i == 1 && rescan) {
        try {
          rescan_quota_dropped_dirs();
        } catch (const std::exception& e) {
          log_exception("[uploader] rescan of quota-dropped folders failed", e);
        }
      }
      worker_loop(i, done);
    });
    g_workers.push_back(std::move(w));
  }
  log_line("[uploader] started " + std::to_string(count) + " worker thread(s)");
}

void stop() {
  std::lock_guard lk(g_workers_mu);
  {
    std::lock_guard c(control().mu);
    control().stop = true;
  }
  control().cv.notify_all();
  for (auto& w : g_workers) {
    {
      std::unique_lock c(control().mu);
      control().cv.wait_for(c, std::chrono::duration<double>(kJoinWaitS), [&] { return w.done->load(); });
    }
    if (!w.thread.joinable()) continue;
    if (w.done->load()) {
      w.thread.join();
    } else {
      // A worker inside a long upload: it ends with the process, or by itself once the
      // upload returns and it sees the stop event.
      w.thread.detach();
    }
  }
  // A detached worker that is still alive stays listed, so start() waits for it to end
  // rather than running beside it.
  g_workers.erase(std::remove_if(g_workers.begin(), g_workers.end(), [](const Worker& w) { return w.done->load(); }),
                  g_workers.end());
}

bool running() {
  std::lock_guard lk(g_workers_mu);
  for (const auto& w : g_workers)
    if (!w.done->load()) return true;
  return false;
}

bool get_verify_size() { return verify_size(); }

}  // namespace lr::uploader
