#pragma once
// What the account holds in the cloud, as the restore screens browse it: the admin
// server's catalogue copied into `uploaded_files` (at most once a minute per account), the
// folder tree over those rows, and the plan that turns a selection into object keys.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http_client.h"

namespace lr::restore_catalog {

using json = nlohmann::json;

// Rows asked for per catalogue page.
inline constexpr int kPageSize = 5000;
// A refresh younger than this is not repeated unless forced.
inline constexpr double kRefreshMemorySeconds = 60.0;

// "38", " user_38 " -> "38" (trimmed, one leading "user_" dropped).
std::string normalize_user_id(const std::string& id);

// Copies the admin server's catalogue of the user into `uploaded_files`. Pages of
// kPageSize rows are read with `offset` until a short page, or a page that adds no row not
// already seen in this refresh. Rows the catalogue no longer lists stay. Throws
// std::runtime_error "cloud list failed: <status> <body>" (or the transport error) and then
// records nothing, so the next call asks again.
void refresh(const std::string& user_id, bool force = false);

// Forgets every refresh time (tests; a new process starts empty anyway).
void forget_refreshes();

// The answer of GET /restore/tree for a numeric user id and prefix (refreshes first), as
// JSON text: on large accounts it is mostly file entries, written straight out.
std::string tree(const std::string& uid, const std::string& prefix);

// The answer of POST /restore/plan for a numeric user id and the selected items
// (refreshes first).
json plan(const std::string& uid, const std::vector<std::string>& items);

// ---- seams ----
// The client that reaches the admin server and the storage (null restores the real one).
void set_client(http::Client* client);
http::Client& client();
void set_clock(std::function<double()> now);  // Unix seconds; empty restores the real clock

}  // namespace lr::restore_catalog
