#pragma once
// The restore database ("lumarest-restore.db"): restore jobs and their items. It is reached
// only through fresh connections, so any thread may use it without the shared lock.
#include <memory>
#include <string>

#include "config.h"
#include "db.h"

namespace lr::restore_db {

// Folder of the restore database for a platform: the data directory on macOS,
// "Lumarest" under LOCALAPPDATA on Windows (error "LOCALAPPDATA not set" when missing),
// "lumarest" under XDG_DATA_HOME, or under ~/.local/share, elsewhere.
std::string folder_for(config::Platform platform, const config::EnvReader& env,
                       const std::string& data_dir);

// Re-points the component at a folder (tests); empty restores the platform default.
void set_folder_override(const std::string& folder);
std::string db_path();

// Creates the folder and both tables. Called when the service loads and again before each
// lookup of the running restore job.
void ensure_schema();

// A fresh connection: default settings, 5 s busy wait.
std::unique_ptr<db::Connection> open();

}  // namespace lr::restore_db
