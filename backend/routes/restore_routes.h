#pragma once
// The monthly restore allowance (from the admin server's figures, reached through the
// backend's own relay routes over loopback), and the legacy restore start and finish with
// their ledger in the main database.
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "api.h"

namespace lr::routes::restore_routes {

api::Router router();

// The month window around `now` (UTC): {"2026-12-01T00:00:00Z", "2026-12-31T23:59:59Z"}.
std::pair<std::string, std::string> month_window(std::time_t now);

// The UTC month of `now` as "YYYY-MM" (ledger totals) and "YYYYMM" (usage events).
std::string month_dashed(std::time_t now);

struct Allowance {
  int64_t used = 0;
  std::optional<int64_t> limit;  // none: no monthly limit
  std::optional<int64_t> remaining;
  nlohmann::json subscription;   // the admin server's subscription object, or null
};
// The allowance of an e-mail address (trimmed, not empty).
Allowance allowance_for(const std::string& email);
// Whether `planned` more bytes fit: no limit, or used + planned <= limit.
bool fits(const Allowance& a, int64_t planned);

// The port of the backend's own routes (the one the service listens on). Tests serving on
// another port set it; 0 restores the configured one.
void set_loopback_port(int port);
int loopback_port();

// The ledger (main database): rows of legacy starts and finishes, and monthly totals.
// Creates its tables on first use.
std::optional<int64_t> ledger_start(const std::string& user, int64_t requested,
                                    std::optional<int64_t> allowed);
void ledger_finish(int64_t job_id, const std::string& user, int64_t bytes_restored,
                   const std::optional<std::string>& error);
// The restored-bytes total of a user and month ("YYYY-MM"); 0 when none.
int64_t ledger_month_total(const std::string& user, const std::string& month);

}  // namespace lr::routes::restore_routes
