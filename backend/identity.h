#pragma once
// Who is signed in on this computer, and which installation this is.
//
// The identity is one JSON object in "identity.json" in the data directory, with the keys
// `user_id`, `email`, `name`, `phone` and `registered` (and whatever else the interface
// stored through "/v2/identity/set"). The web interface writes it after sign-in, sign-up and
// payment; the uploader, restore, verification, usage reports and feedback read it. The
// shell reads the same file, so its format is fixed: one UTF-8 JSON object.
//
// Thread safety: every function here may be called from any thread at any time. Writers
// serialise among themselves (load, merge and write happen under one process-wide lock, so
// two concurrent saves never lose each other's keys) and replace the whole file by a rename,
// so a reader never sees a truncated or half-written file: it sees the old or the new one.
//
// The device id is a random version 4 UUID kept in the settings store under "device_id".
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lr::identity {

using json = nlohmann::json;

// The 401 detail of every route that needs the numeric user id and finds none.
inline constexpr const char* kNoNumericUserId =
    "No numeric user_id in identity.json. Please register/login again.";

// "<data directory>/identity.json" (the database layer's folder, so tests that re-point the
// database get their own identity file too).
std::string identity_path();

// The stored object; the empty object when the file is missing, unreadable, not JSON or
// not a JSON object. Never throws.
json load();

// How a save writes the file.
enum class Form {
  // Compact JSON (no spaces after separators), through a uniquely named temporary file
  // ".identity.XXXXXX" in the same folder. Used by POST "/v2/user/me".
  Compact,
  // JSON indented by 2 spaces, through "identity.json.tmp". Used by "/v2/identity/set".
  Indented,
};

// Loads the identity, lets `change` edit it, and writes the result atomically (folder
// created when missing, data flushed to disk, then renamed over "identity.json"). Non-ASCII
// text is written as UTF-8, never escaped. When `change` throws, nothing is written and the
// exception reaches the caller. Returns the object as written. Throws std::runtime_error
// when the file cannot be written.
json update(const std::function<void(json&)>& change, Form form);

// Copies every key of `body` whose value is not null into the stored identity and saves it
// indented (the merge of "/v2/identity/set"). Returns the stored object.
json merge(const json& body);

// ---- the numeric user id (one rule for every component) ----
// `user_id` turned into text (a JSON number as its digits, a text as itself), trimmed, a
// leading "user_" removed, trimmed again; valid only when what remains is one or more ASCII
// digits, which are returned. "user_38" -> "38"; "abc", an e-mail address, null -> nullopt.
std::optional<std::string> numeric_user_id_of(const json& identity);
// The same for the stored identity; nullopt when the file is missing or unreadable.
std::optional<std::string> try_numeric_user_id();
// The same, or throws api::HttpError(401, kNoNumericUserId) so that a route that needs the
// id answers {"detail": "No numeric user_id in identity.json. Please register/login again."}.
std::string numeric_user_id();

// The stored `email` when it is a non-empty text, trimmed; "" otherwise.
std::string email();

// ---- device id ----
// True when `s` (after trimming) is a UUID in any textual form Python's uuid.UUID accepts:
// 32 hexadecimal digits, hyphens anywhere, optional surrounding braces, an optional
// "urn:uuid:" prefix.
bool is_uuid(std::string_view s);
// A fresh random version 4 UUID, canonical lower-case text with hyphens.
std::string new_uuid_v4();
// The stored "device_id" setting trimmed when it is a valid UUID; otherwise a new v4 UUID,
// stored first. Concurrent first calls all answer the one id that was stored.
std::string device_id();

}  // namespace lr::identity
