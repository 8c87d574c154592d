/*
 * Locates and opens the restore database. db_path prefers the test override, otherwise it resolves
 * the platform folder, and open creates that folder before each fresh connection. g_mu guards only
 * the override string.
 */
#include "restore_db.h"

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace lr::restore_db {
namespace {
std::mutex g_mu;
std::string g_override;
}  // namespace

std::string folder_for(config::Platform platform, const config::EnvReader& env,
                       const std::string& data_dir) {
  switch (platform) {
    case config::Platform::MacOS:
      return data_dir;
    case config::Platform::Windows: {
      auto v = env("LOCALAPPDATA");
      if (!v || v->empty()) throw std::runtime_error("LOCALAPPDATA not set");
      return (fs::path(*v) / "Lumarest").string();
    }
    case config::Platform::Other:
      break;
  }
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty()) return (fs::path(*x) / "lumarest").string();
  return (fs::path(config::home_dir(env)) / ".local" / "share" / "lumarest").string();
}

void set_folder_override(const std::string& folder) {
  std::lock_guard lk(g_mu);
  g_override = folder;
}

std::string db_path() {
  std::string folder;
  {
    std::lock_guard lk(g_mu);
    folder = g_override;
  }
  // The override is copied under the lock and the platform default is resolved outside it, so
  // environment lookups never hold g_mu.
  if (folder.empty()) {
    folder = folder_for(config::current_platform(), config::process_env(), config::data_dir());
  }
  return (fs::path(folder) / "lumarest-restore.db").string();
}

std::unique_ptr<db::Connection> open() {
  std::string path = db_path();
  // create_directories does nothing when the folder already exists, so every open can afford to
  // call it.
  fs::create_directories(fs::path(path).parent_path());
  return db::Connection::open(path, 5000);
}

void ensure_schema() { open()->exec(db::kRestoreTablesSql); }

}  // namespace lr::restore_db
