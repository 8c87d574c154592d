#pragma once
// Restore downloads: the per-user scoped restore ticket (one admin call per ticket lifetime
// serves every download of the account), ticket prefetch, and the relay that streams one
// object from storage to one client.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api.h"
#include "http_client.h"

namespace lr::restore_tickets {

// A cached ticket is used only while it expires more than this far ahead.
inline constexpr double kReuseMarginSeconds = 5.0;
// Validity assumed for a ticket that names no expiry.
inline constexpr double kDefaultValiditySeconds = 300.0;
// Bytes handed to the client per write.
inline constexpr size_t kRelayChunk = 262144;

struct ScopedTicket {
  std::string prefix;        // "user_<id>/"
  std::string download_url;  // the download base, ending in one "/"
  std::vector<std::pair<std::string, std::string>> required_headers;
  double expires_at = 0;     // Unix seconds
};

// The download base of a ticket's address: "scheme://host/file/<bucket>/" when the address
// has that shape, else the address without a trailing sample key, ending in one "/".
std::string download_base(const std::string& download_url, const std::string& sample_key);

// The user's scoped ticket for the keys about to be fetched: the cached one while it is good
// for more than kReuseMarginSeconds, else a new one from the admin server (the cache lock is
// never held during that call). Failures are HttpError 502 / 401 with the texts the
// interface knows.
ScopedTicket obtain(const std::string& uid, const std::vector<std::string>& keys);

// Asks the admin server for tickets for every key, 200 keys per call; answers the number of
// keys. The answers do not replace the scoped ticket.
size_t prefetch(const std::string& uid, const std::vector<std::string>& keys);

// The user of a download: the identity's numeric id when given, else the digits of a key
// beginning "user_<digits>/", else HttpError 400 "cannot_resolve_user_id".
std::string user_for_key(const std::string& identity_uid, const std::string& key);

// GET /restore/download for one key (leading "/" already removed): the route's answer.
// On status 200 the body is relayed as it arrives, kRelayChunk bytes per write, through a
// bounded hand-over between the storage request's thread and the client's; a client that
// goes away ends the storage request at once.
api::Response download(const std::string& uid, const std::string& key);

// ---- seams ----
void forget();                                // drops every cached ticket (tests)
void set_clock(std::function<double()> now);  // Unix seconds; empty restores the real clock
// Counts live storage requests of the relay (tests: a vanished client must end its request).
int active_relays();

}  // namespace lr::restore_tickets
