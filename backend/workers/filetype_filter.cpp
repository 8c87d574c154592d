#include "filetype_filter.h"
#include "text.h"
#include "text_unicode.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "db.h"
#include "db_settings.h"

namespace lr::filetype_filter {
namespace {

struct Cache {
  std::mutex mu;
  uint64_t generation = 0;  // 0: nothing cached
  uint64_t db_epoch = 0;
  std::shared_ptr<const std::unordered_set<std::string>> exts;
};
Cache& cache() {
  static Cache c;
  return c;
}

std::unordered_set<std::string> build_from_stored() {
  std::unordered_set<std::string> out;
  std::vector<std::string> list;
  try {
    list = settings::current_exts();
  } catch (const std::exception&) {
    // The list could not be read through the usual path: fall back to the stored value
    // alone, writing nothing. A failure here reaches the caller.
    std::string stored;
    {
      std::lock_guard lk(db::db_lock());
      auto st = db::shared().prepare("SELECT value FROM settings WHERE key = 'watch_exts'");
      if (st.step()) stored = st.col_text(0);
    }
    list = settings::split_exts(stored);
  }
  for (const auto& e : settings::normalize_exts(list)) out.insert(e);
  return out;
}

// The set for the settings as they are now; rebuilt only after a settings write.
std::shared_ptr<const std::unordered_set<std::string>> current_set() {
  Cache& c = cache();
  uint64_t gen = settings::generation();
  uint64_t epoch = db::epoch();
  {
    std::lock_guard lk(c.mu);
    if (c.exts && c.generation == gen && c.db_epoch == epoch) return c.exts;
  }
  auto built = std::make_shared<const std::unordered_set<std::string>>(build_from_stored());
  std::lock_guard lk(c.mu);
  // Keyed by the generation seen before reading: a write that raced with the build (or the
  // default list stored by the build itself) makes the next call build again.
  c.generation = gen;
  c.db_epoch = epoch;
  c.exts = built;
  return built;
}

}  // namespace

std::string extension_of(const std::string& path) {
  std::string name = text::file_name(path);
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return "";
  if (name.find_first_not_of('.') == std::string::npos || name.find_first_not_of('.') > dot) return "";
  return text::lower_unicode(name.substr(dot));
}

bool allowed(const std::string& path) {
  auto exts = current_set();
  if (exts->empty()) return true;
  std::string ext = extension_of(path);
  return !ext.empty() && exts->count(ext) > 0;
}

}  // namespace lr::filetype_filter
