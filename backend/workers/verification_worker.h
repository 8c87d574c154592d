#pragma once
// Daily verification: once per UTC day, read one page of the user's object versions from
// B2 with an admin-issued list ticket and compare each listed SHA-1 with the SHA-1 recorded
// for that object key in `uploaded_files`. Pages are walked in cycles: a checkpoint (the
// next file name) is kept per user in `verification_state`; when the listing has no next
// page the cycle number goes up and the next day starts from the first object again.
//
// The state row is written only after a page has been fully compared, so a failed run
// (admin server, listing, database) leaves the checkpoint where it was and the next run
// tries the same page again.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "http_client.h"

namespace lr::verification_worker {

inline constexpr double kPeriodSeconds = 86400.0;
inline constexpr int kPageSize = 1000;
inline constexpr double kListTimeoutSeconds = 20.0;

// Short-lived list credentials issued by the admin server.
struct ListTicket {
  std::string api_url;
  std::string authorization_token;
  std::string bucket_id;
  std::optional<std::string> prefix;
};
// Reads a ticket from the admin server's answer; nullopt unless apiUrl, authorizationToken
// and bucketId are non-empty texts.
std::optional<ListTicket> parse_list_ticket(const nlohmann::json& answer);
// The list ticket through the admin bridge's operation; nullopt on any failure. What a run
// uses unless Deps names another.
std::optional<ListTicket> admin_list_ticket(const std::string& email);

// What a run needs from outside. Every member left empty falls back to the real one.
struct Deps {
  // The identity object, or nullopt when the file is missing or unreadable.
  std::function<std::optional<nlohmann::json>()> identity;
  // A list ticket for the e-mail, or nullopt on any failure.
  std::function<std::optional<ListTicket>(const std::string& email)> list_ticket;
  // The client that calls B2's listing.
  http::Client* client = nullptr;
  // Wall clock; "today" is its UTC calendar date.
  std::function<std::chrono::system_clock::time_point()> now;
};
// Replaces the dependencies (tests); an empty Deps restores the real ones.
void set_deps(Deps deps);

// The identity's user id as the upload records carry it (a JSON number as its digits, a
// text as it stands); empty when absent or null.
std::string identity_user_id(const nlohmann::json& identity);

// ---- the state row and the record marks ----
struct State {
  std::string user_id;
  std::optional<std::string> last_verification_date;
  std::optional<std::string> last_checkpoint_name;
  std::optional<int64_t> current_cycle;
  std::optional<std::string> cycle_started_at;
};
std::optional<State> read_state(const std::string& user_id);

// ---- one run ----
enum class Outcome {
  NoIdentity,      // identity unreadable, or no user id or e-mail
  AlreadyToday,    // a page was read earlier this UTC day
  NoTicket,        // the admin server gave no list ticket
  ListingFailed,   // transport error, status outside 2xx, or an answer that is not a listing
  PageChecked,     // a page was compared; the checkpoint moved on
  CycleCompleted,  // the last page was compared; the next run starts a new cycle
  Failed,          // an unexpected error (database, …)
};
struct RunReport {
  Outcome outcome = Outcome::Failed;
  int listed = 0;      // entries in the page
  int ok = 0;          // records marked ok
  int mismatched = 0;  // records marked mismatch
};
RunReport run_verification_once();

// Starts, once per process, the background thread that runs one verification at once and
// then one every `period_s` seconds. A second call does nothing. The thread never holds up
// process exit.
void start_verification_scheduler(double period_s = kPeriodSeconds);

// The scheduler thread. Exposed so tests can start, wake and stop their own.
class Scheduler {
 public:
  explicit Scheduler(std::function<void()> run) : run_(std::move(run)) {}
  ~Scheduler();
  // Returns false when already started.
  bool start(double period_s);
  void stop();
  bool running() const;

 private:
  void loop(double period_s);
  std::function<void()> run_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stop_ = false;
};

// The answer of GET /verification/status.
nlohmann::json status();

}  // namespace lr::verification_worker
