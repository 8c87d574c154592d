/*
 * Checks, at most one page per UTC day, the storage service's file-version listing against the
 * SHA-1s recorded for the user's uploads, moving through the bucket page by page in numbered
 * cycles. run_verification_once fills in dependencies through current_deps; run_with then reads
 * the identity and the verification_state row, gets a listing ticket from the admin server,
 * fetches the page after the stored checkpoint, marks the matching uploaded_files records, and
 * finally writes either the next checkpoint or the end of the cycle. Scheduler repeats that run on
 * its own thread at a fixed period, and status reports the state row with counts of verified and
 * mismatched records.
 */
#include "verification_worker.h"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <vector>

#include "admin_client.h"
#include "db.h"
#include "identity.h"
#include "log.h"

using nlohmann::json;

namespace lr::verification_worker {
namespace {

using Clock = std::chrono::system_clock;

// The identity, or nullopt when the file is missing or unreadable. identity::load() answers
// the empty object for both; an empty object that is really stored counts as readable.
std::optional<json> read_identity_file() {
  const std::string path = identity::identity_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  json j = identity::load();
  // Only an empty answer needs the second read: the file is parsed directly and counts as readable
  // only when it holds a JSON object such as {}.
  if (j.empty()) {
    std::ifstream in(path, std::ios::binary);
    json stored = json::parse(in, nullptr, false);
    if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
  }
  return j;
}

std::mutex g_deps_mu;
Deps g_deps;

// The dependencies in force, real ones filled in where none were set.
Deps current_deps() {
  // Copied under the lock so a set_deps call during a run cannot change the dependencies halfway;
  // defaults are filled in on the copy, leaving the stored members empty.
  Deps d;
  {
    std::lock_guard lk(g_deps_mu);
    d = g_deps;
  }
  if (!d.identity) d.identity = read_identity_file;
  if (!d.list_ticket) d.list_ticket = admin_list_ticket;
  if (!d.client) d.client = &http::default_client();
  if (!d.now) d.now = [] { return Clock::now(); };
  return d;
}

std::tm utc_tm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r gives UTC whatever the process time zone.
  gmtime_r(&tt, &tm);
  return tm;
}

std::string format_utc(Clock::time_point t, const char* fmt) {
  std::tm tm = utc_tm(t);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

// YYYY-MM-DDTHH:MM:SS.ffffff, without a zone.
std::string iso_micro(Clock::time_point t) {
  auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  // % keeps the sign of a time before the epoch; adding 1000000 brings the value back into
  // 0..999999. A time 12.5 s past a whole minute gives .500000.
  if (us < 0) us += 1000000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(us));
  return format_utc(t, "%Y-%m-%dT%H:%M:%S") + frac;
}

std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  // A missing key or a non-string value reads as empty, which callers treat as absent.
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The SHA-1 of a listing entry, with the "unverified:" marker of an upload whose digest the
// storage service did not check taken off.
std::string listed_sha1(const std::string& content_sha1) {
  static const std::string kUnverified = "unverified:";
  if (content_sha1.rfind(kUnverified, 0) == 0)
    return content_sha1.substr(content_sha1.find(':') + 1);
  return content_sha1;
}

struct Page {
  json files = json::array();
  // Empty when the listing names no further page, which ends the cycle.
  std::optional<std::string> next_file_name;
};

std::optional<Page> list_page(http::Client& client, const ListTicket& t,
                              const std::optional<std::string>& checkpoint) {
  json body = {{"bucketId", t.bucket_id},
               {"startFileName", checkpoint ? json(*checkpoint) : json(nullptr)},
               {"maxFileCount", kPageSize},
               {"prefix", t.prefix ? json(*t.prefix) : json(nullptr)}};
  http::Request req;
  req.method = "POST";
  req.url = t.api_url + "/b2api/v2/b2_list_file_versions";
  req.headers = {{"Authorization", t.authorization_token}, {"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout_s = kListTimeoutSeconds;
  http::Response resp = client.perform(req);
  // Any non-ok response counts as a failed listing, and the checkpoint stays as it was.
  if (!resp.ok()) return std::nullopt;
  json answer = json::parse(resp.body, nullptr, false);
  // Only a listing may move the checkpoint: anything else (not JSON, not an object, a
  // `files` that is not a list) would otherwise end the cycle on a page never seen.
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  Page page;
  // A missing or null files member gives an empty page, whereas a non-list one rejects the answer.
  if (auto it = answer.find("files"); it != answer.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    page.files = *it;
  }
  std::string next = text_of(answer, "nextFileName");
  if (!next.empty()) page.next_file_name = next;
  return page;
}

// Compares one page with the records and marks them, in one transaction.
void mark_page(const std::string& user_id, const json& files, int64_t cycle,
               const std::string& now_text, RunReport& report) {
  std::vector<std::string> mismatch_lines;
  // The lambda may run more than once under with_db_retry, so the lines are cleared and the
  // counters are locals copied into the report only at the end of a pass.
  db::with_db_retry([&] {
    mismatch_lines.clear();
    db::Tx tx;
    auto& c = tx.conn();
    int ok = 0, mismatched = 0;
    for (const auto& entry : files) {
      if (!entry.is_object()) continue;
      // Only upload entries are compared; other actions are skipped, as are entries lacking a name
      // or a digest.
      if (text_of(entry, "action") != "upload") continue;
      std::string name = text_of(entry, "fileName");
      std::string content_sha1 = text_of(entry, "contentSha1");
      if (name.empty() || content_sha1.empty()) continue;

      auto find = c.prepare(
          "SELECT sha1 FROM uploaded_files WHERE user_id = ? AND b2_key = ? AND sha1 IS NOT NULL "
          "AND sha1 != '' "
          "ORDER BY id LIMIT 1");
      find.bind_all(user_id, name);
      // An entry with no record holding a digest is neither counted nor marked.
      if (!find.step()) continue;
      std::string recorded = find.col_text(0);

      // Compared with the record of lowest id, but the update below marks every record with that
      // key and a digest.
      bool same = recorded == listed_sha1(content_sha1);
      c.prepare(
           "UPDATE uploaded_files SET last_verified_at = ?, verify_count = COALESCE(verify_count, "
           "0) + 1, "
           "last_verify_status = ?, last_verified_cycle = ? "
           "WHERE user_id = ? AND b2_key = ? AND sha1 IS NOT NULL AND sha1 != ''")
          .bind_all(now_text, same ? "ok" : "mismatch", cycle, user_id, name)
          .run();
      if (same) {
        ++ok;
      } else {
        ++mismatched;
        mismatch_lines.push_back("[verify] SHA-1 mismatch: " + name + " (recorded " + recorded +
                                 ", stored " + listed_sha1(content_sha1) + ")");
      }
    }
    report.ok = ok;
    report.mismatched = mismatched;
  });
  // Logged once the marks are committed, so a retried transaction does not repeat lines.
  for (const auto& line : mismatch_lines) log_line(line);
}

void write_checkpoint(const std::string& user_id, const std::string& next,
                      const std::string& today) {
  db::with_db_retry([&] {
    db::Tx tx;
    // On conflict only the checkpoint and date change, so the current cycle and its start time
    // carry over; the date written is what holds off further runs today.
    tx.conn()
        .prepare(
            "INSERT INTO verification_state(user_id, last_checkpoint_name, last_verification_date) "
            "VALUES (?,?,?) "
            "ON CONFLICT(user_id) DO UPDATE SET last_checkpoint_name = "
            "excluded.last_checkpoint_name, "
            "last_verification_date = excluded.last_verification_date")
        .bind_all(user_id, next, today)
        .run();
  });
}

void write_cycle_end(const std::string& user_id, int64_t next_cycle, const std::string& today,
                     const std::string& started_at) {
  db::with_db_retry([&] {
    db::Tx tx;
    // Clears the checkpoint so the next run lists from the start, and begins cycle next_cycle
    // stamped with started_at.
    tx.conn()
        .prepare(
            "INSERT INTO verification_state(user_id, last_checkpoint_name, last_verification_date, "
            "current_cycle, "
            "cycle_started_at) VALUES (?,NULL,?,?,?) ON CONFLICT(user_id) DO UPDATE SET "
            "last_checkpoint_name = NULL, last_verification_date = "
            "excluded.last_verification_date, "
            "current_cycle = excluded.current_cycle, cycle_started_at = excluded.cycle_started_at")
        .bind_all(user_id, today, next_cycle, started_at)
        .run();
  });
}

RunReport run_with(const Deps& d) {
  RunReport report;
  // A missing identity and one lacking a user id or e-mail both end as NoIdentity.
  auto identity = d.identity();
  if (!identity) {
    report.outcome = Outcome::NoIdentity;
    return report;
  }
  std::string user_id = identity_user_id(*identity);
  std::string email = text_of(*identity, "email");
  if (user_id.empty() || email.empty()) {
    report.outcome = Outcome::NoIdentity;
    return report;
  }

  const Clock::time_point started = d.now();
  const std::string today = format_utc(started, "%Y-%m-%d");
  auto state = read_state(user_id);
  // Checked before any network request, so once a page has been checked today, later runs that day
  // return at once.
  if (state && state->last_verification_date == today) {
    report.outcome = Outcome::AlreadyToday;
    return report;
  }

  auto ticket = d.list_ticket(email);
  if (!ticket) {
    report.outcome = Outcome::NoTicket;
    return report;
  }

  std::optional<std::string> checkpoint;
  // An empty stored checkpoint is treated like none.
  if (state && state->last_checkpoint_name && !state->last_checkpoint_name->empty()) {
    checkpoint = state->last_checkpoint_name;
  }
  auto page = list_page(*d.client, *ticket, checkpoint);
  if (!page) {
    report.outcome = Outcome::ListingFailed;
    return report;
  }
  // Counts every listed entry, including those mark_page skips.
  report.listed = static_cast<int>(page->files.size());

  // A missing or zero cycle starts at 1; a stored 3 stays 3 until the page without a next name
  // writes 4.
  int64_t cycle =
      state && state->current_cycle && *state->current_cycle != 0 ? *state->current_cycle : 1;
  mark_page(user_id, page->files, cycle, format_utc(d.now(), "%Y-%m-%d %H:%M:%S"), report);

  // With a next name the following day's run resumes from it; without one the cycle is complete.
  if (page->next_file_name) {
    write_checkpoint(user_id, *page->next_file_name, today);
    report.outcome = Outcome::PageChecked;
  } else {
    write_cycle_end(user_id, cycle + 1, today, iso_micro(d.now()));
    report.outcome = Outcome::CycleCompleted;
  }
  return report;
}

int64_t count_records(const std::string& user_id, const char* condition) {
  std::lock_guard lk(db::db_lock());
  auto st = db::shared().prepare(
      std::string("SELECT COUNT(*) FROM uploaded_files WHERE user_id = ? AND ") + condition);
  st.bind(1, user_id);
  st.step();
  return st.col_int(0);
}

}  // namespace

std::optional<ListTicket> admin_list_ticket(const std::string& email) {
  admin::Reply reply = admin::verification_list_ticket(email);
  // A reply that is not ok gives no ticket, which run_with reports as NoTicket.
  if (!reply.ok()) return std::nullopt;
  return parse_list_ticket(reply.parsed());
}

std::optional<ListTicket> parse_list_ticket(const json& answer) {
  if (!answer.is_object()) return std::nullopt;
  ListTicket t;
  t.api_url = text_of(answer, "apiUrl");
  t.authorization_token = text_of(answer, "authorizationToken");
  t.bucket_id = text_of(answer, "bucketId");
  // All three strings are required; a missing or non-string one rejects the whole answer.
  if (t.api_url.empty() || t.authorization_token.empty() || t.bucket_id.empty())
    return std::nullopt;
  while (!t.api_url.empty() && t.api_url.back() == '/') t.api_url.pop_back();
  if (auto it = answer.find("prefix"); it != answer.end() && it->is_string())
    t.prefix = it->get<std::string>();
  return t;
}

void set_deps(Deps deps) {
  std::lock_guard lk(g_deps_mu);
  g_deps = std::move(deps);
}

std::string identity_user_id(const json& identity) {
  auto it = identity.find("user_id");
  // Missing or null gives an empty id, which callers treat as no identity.
  if (it == identity.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) {
    double v = it->get<double>();
    // A whole float loses its fraction, so 42.0 gives "42", while 42.5 falls through and is dumped
    // as "42.5"; other types are dumped as JSON text.
    if (v == static_cast<double>(static_cast<int64_t>(v)))
      return std::to_string(static_cast<int64_t>(v));
  }
  return it->dump();
}

std::optional<State> read_state(const std::string& user_id) {
  std::lock_guard lk(db::db_lock());
  auto st = db::shared().prepare(
      "SELECT last_verification_date, last_checkpoint_name, current_cycle, cycle_started_at "
      "FROM verification_state WHERE user_id = ?");
  st.bind(1, user_id);
  // No row means no state, which run_with treats as no checkpoint and cycle 1.
  if (!st.step()) return std::nullopt;
  State s;
  s.user_id = user_id;
  s.last_verification_date = st.col_opt_text(0);
  s.last_checkpoint_name = st.col_opt_text(1);
  s.current_cycle = st.col_opt_int(2);
  s.cycle_started_at = st.col_opt_text(3);
  return s;
}

RunReport run_verification_once() {
  try {
    return run_with(current_deps());
  } catch (...) {
    // A failed run changes nothing that matters: the state is written last, and the next
    // run tries the same page again.
    return RunReport{};
  }
}

Scheduler::~Scheduler() { stop(); }

bool Scheduler::start(double period_s) {
  std::lock_guard lk(mu_);
  // A second start while running is refused with false, so the first period stays in force.
  if (started_) return false;
  started_ = true;
  stop_ = false;
  thread_ = std::thread([this, period_s] { loop(period_s); });
  return true;
}

void Scheduler::stop() {
  {
    std::lock_guard lk(mu_);
    if (!started_) return;
    stop_ = true;
  }
  // The join happens outside the lock because the loop needs the lock to wake from its wait; a run
  // in progress is waited for.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  // Cleared only after the join, so start can be called again afterwards.
  started_ = false;
}

bool Scheduler::running() const {
  std::lock_guard lk(mu_);
  return started_ && !stop_;
}

void Scheduler::loop(double period_s) {
  for (;;) {
    try {
      // The first run happens at once; exceptions from a run are swallowed so the loop keeps
      // going.
      run_();
    } catch (...) {
    }
    std::unique_lock lk(mu_);
    // The predicate is checked before waiting and on every wake, so a stop set before the wait is
    // not missed.
    if (cv_.wait_for(lk, std::chrono::duration<double>(period_s), [this] { return stop_; })) return;
  }
}

void start_verification_scheduler(double period_s) {
  // Never destroyed: the thread runs for the life of the process and must not be joined
  // by a static destructor at exit.
  static Scheduler* scheduler = new Scheduler([] { run_verification_once(); });
  // Later calls reuse the one scheduler, whose start refuses them while it runs.
  scheduler->start(period_s);
}

json status() {
  try {
    auto identity = current_deps().identity();
    if (!identity) return {{"ok", false}, {"error", "identity_missing"}};
    std::string user_id = identity_user_id(*identity);
    if (user_id.empty()) return {{"ok", false}, {"error", "no_user_id"}};
    auto state = read_state(user_id);
    json date = nullptr, cycle = nullptr;
    if (state && state->last_verification_date) date = *state->last_verification_date;
    if (state && state->current_cycle) cycle = *state->current_cycle;
    return {{"ok", true},
            {"last_verification_date", date},
            {"cycle", cycle},
            {"verified_files", count_records(user_id, "last_verified_at IS NOT NULL")},
            {"mismatched_files", count_records(user_id, "last_verify_status = 'mismatch'")}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", std::string(e.what())}};
  }
}

}  // namespace lr::verification_worker
