/*
 * Stores key/value preferences in a `settings` table that each read and write creates when
 * missing, and counts writes in a process-wide generation number. The extension helpers build on
 * these calls: current_exts splits the stored comma list and, when that list is empty, saves and
 * returns the normalised defaults instead.
 */
#include "db_settings.h"

#include <atomic>
#include <set>

#include "db.h"
#include "text.h"
#include "text_unicode.h"

namespace lr::settings {
namespace {

// Starts at 1 and rises only after set_setting's retried transaction returns, so a write that
// throws leaves the number unchanged.
std::atomic<uint64_t> g_generation{1};

const char* const kCreate = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

}  // namespace

std::string get_setting(const std::string& key, const std::string& dflt) {
  db::Tx tx;
  db::Connection& c = tx.conn();
  c.prepare(kCreate).run();
  auto st = c.prepare("SELECT value FROM settings WHERE key = ?");
  st.bind(1, key);
  return st.step() ? st.col_text(0) : dflt;
}

void set_setting(const std::string& key, const std::string& value) {
  db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    c.prepare(kCreate).run();
    c.prepare("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value")
        .bind_all(key, value)
        .run();
  });
  ++g_generation;
}

uint64_t generation() { return g_generation.load(); }

const std::vector<std::string>& default_exts() {
  static const std::vector<std::string> exts = {".jpg", ".jpeg", ".png", ".gif", ".tif", ".tiff", ".bmp",
                                                ".webp", ".heic", ".heif", ".cr2", ".cr3", ".nef", ".arw",
                                                ".orf", ".rw2", ".raf", ".dng", ".srw", ".pef"};
  return exts;
}

std::vector<std::string> normalize_exts(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : entries) {
    std::string e = text::lower_unicode(text::trim_unicode(raw));
    if (e.empty()) continue;
    if (e[0] != '.') e = "." + e;
    // The length is measured after the dot is added, so the dot counts toward the 16: " RAW "
    // becomes ".raw", 4 characters.
    if (text::char_count(e) > 16) continue;
    if (seen.insert(e).second) out.push_back(e);
  }
  return out;
}

std::vector<std::string> split_exts(const std::string& stored) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets the piece after the last comma be read; "a,,b" gives {"a","b"}, and an empty string
  // gives nothing.
  while (start <= stored.size()) {
    size_t comma = stored.find(',', start);
    if (comma == std::string::npos) comma = stored.size();
    if (comma > start) out.push_back(stored.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> current_exts() {
  // Stored entries are used exactly as split, not normalised; only the defaults pass through
  // normalize_exts before they are saved.
  auto exts = split_exts(get_setting("watch_exts", ""));
  if (exts.empty()) {
    exts = normalize_exts(default_exts());
    set_setting("watch_exts", text::join(exts, ","));
  }
  return exts;
}

}  // namespace lr::settings
