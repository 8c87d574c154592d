/*
 * Assembles a feedback report from the user's message, the latest finished restore job and the
 * tail of the restore log. It tags the report with the stored identity and a UTC timestamp, then
 * hands it to outbound to post now or queue for later. The extra sections are optional:
 * restore_summary and log_tail return nothing on any failure, so a broken database or log does not
 * stop the feedback itself.
 */
#include "api_feedback.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "identity.h"
#include "outbound.h"
#include "restore_db.h"
#include "text.h"
#include "text_unicode.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace lr::routes::api_feedback {
namespace {

constexpr std::uintmax_t kLogTailBytes = 64000;

std::string now_utc() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Null and empty-string values count as absent, so an identity whose user_id is "" falls back to
// its id.
bool present(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  return !(it->is_string() && it->get<std::string>().empty());
}

// The latest finished restore job of the restore database, or nullopt (no job, no table,
// any failure).
std::optional<std::string> restore_summary() {
  try {
    auto c = restore_db::open();
    if (!c->table_exists("restore_jobs")) return std::nullopt;
    auto st = c->prepare_uncached(
        "SELECT id, user_id, bytes_planned, bytes_restored, items_restored, finished_at FROM restore_jobs "
        "WHERE finished_at IS NOT NULL ORDER BY finished_at DESC, rowid DESC LIMIT 1");
    if (!st.step()) return std::nullopt;
    json row = st.row_json();
    // bytes_planned is reported twice, once more as requested_bytes, and items_restored is renamed
    // items_created.
    json summary = {{"id", row["id"]},
                    {"user_id", row["user_id"]},
                    {"bytes_planned", row["bytes_planned"]},
                    {"requested_bytes", row["bytes_planned"]},
                    {"bytes_restored", row["bytes_restored"]},
                    {"items_created", row["items_restored"]},
                    {"finished_at", row["finished_at"]}};
    // The summary is dumped compactly with the replace handler, so invalid UTF-8 in stored text
    // becomes U+FFFD instead of throwing.
    return summary.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The last 64,000 bytes of the file LUMAREST_RESTORE_LOG names, as valid UTF-8; "" when
// unset, missing, not a regular file (a pipe would block the request) or unreadable.
std::string log_tail() {
  const char* path = std::getenv("LUMAREST_RESTORE_LOG");
  if (!path || !*path) return "";
  try {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return "";
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) return "";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    // Example: a 100,000-byte log seeks to offset 36,000 and reads 64,000 bytes, while a
    // 10,000-byte log is read whole.
    std::uintmax_t take = std::min(size, kLogTailBytes);
    in.seekg(static_cast<std::streamoff>(size - take));
    std::string bytes(static_cast<size_t>(take), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(take));
    // gcount keeps only what was actually read, which covers a file that shrank after its size was
    // taken.
    bytes.resize(static_cast<size_t>(in.gcount()));
    return text::to_valid_utf8(bytes);
  } catch (const std::exception&) {
    return "";
  }
}

api::Response post_feedback(api::Request& r) {
  json id = identity::load();
  json user_id = present(id, "user_id") ? id["user_id"] : present(id, "id") ? id["id"] : json();
  json email = present(id, "email") ? id["email"] : json();

  std::vector<std::string> sections;
  std::string message = text::trim_unicode(r.body["message"].get<std::string>());
  // An all-whitespace message adds no section, but the report still goes out with whatever other
  // sections exist.
  if (!message.empty()) sections.push_back(message);
  if (auto summary = restore_summary()) sections.push_back("Last restore summary:\n" + *summary);
  std::string tail = log_tail();
  if (!tail.empty()) sections.push_back("Recent logs (tail):\n" + tail);

  json severity;
  if (r.body.contains("severity") && r.body["severity"].is_string()) {
    std::string s = text::trim_unicode(r.body["severity"].get<std::string>());
    if (!s.empty()) severity = s;
  }
  // Sections are joined by a --- separator line. Missing identity fields and an empty severity go
  // out as JSON null.
  json payload = {{"user_id", user_id},
                  {"email", email},
                  {"message", text::trim_unicode(text::join(sections, "\n\n---\n\n"))},
                  {"severity", severity},
                  {"created_at", now_utc()}};
  json res = outbound::post_or_enqueue("feedback", payload);
  // queued and sent are copied from outbound's answer as given.
  return json{{"ok", true}, {"queued", res["queued"]}, {"sent", res["sent"]}};
}

}  // namespace

api::Router router() {
  using api::Type;
  return {"api_feedback", "", {
      {"POST", "/v2/feedback", api::object_body({
           {.name = "message", .type = Type::String, .required = true},
           {.name = "severity", .type = Type::String, .nullable = true},
       }), post_feedback},
  }};
}

}  // namespace lr::routes::api_feedback
