/*
 * Decides where the backend's data folder is and whether a user identity has been saved there.
 * `data_dir` takes its environment through an `EnvLookup`, so callers pass `process_env` or a test
 * table; `identity_present` only reads the identity file and treats every failure as "absent".
 */
#include "identity.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace lr::shell {

namespace {

// An empty string counts as blank, because `find_first_not_of` then finds nothing.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // Example: for "  /x \n", b is 2 and the last non-space is 3, so the length is 3 - 2 + 1 = 2,
  // giving "/x".
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::filesystem::path data_dir(const EnvLookup& env) {
  // A value that is only white space falls through to the platform default instead of becoming an
  // empty path.
  if (auto custom = env("LUMAREST_DATA_DIR"); custom && !blank(*custom)) {
    return std::filesystem::path(trim(*custom));
  }
  std::filesystem::path home = env("HOME").value_or(".");
#ifdef __APPLE__
  return home / "Library" / "Application Support" / "Lumarest";
#else
  return home / ".lumarest";
#endif
}

bool identity_present(const std::filesystem::path& identity_file) {
  std::ifstream in(identity_file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return false;
  // With exceptions off, bad JSON yields a discarded value, which fails the object test below.
  auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  for (const char* key : {"email", "user_id"}) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string() && !blank(it->get<std::string>())) return true;
  }
  return false;
}

}  // namespace lr::shell
