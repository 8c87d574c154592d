// Where the backend keeps the user's identity, and whether one is present. The shell only
// reads the file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lr::shell {

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// The process environment.
std::optional<std::string> process_env(const std::string& name);

// The backend's data folder: LUMAREST_DATA_DIR when it is not blank, else the platform's
// folder below HOME ("." when HOME is unset): ~/.lumarest on Linux,
// ~/Library/Application Support/Lumarest on macOS.
std::filesystem::path data_dir(const EnvLookup& env);

// Present when identity.json parses as a JSON object whose "email" or "user_id" is a string
// that is not blank. Anything else (missing, unreadable, invalid, other types) is absent.
bool identity_present(const std::filesystem::path& identity_file);

}  // namespace lr::shell
