#pragma once
// Fixed settings of the service and the environment knobs it reads. The service has no
// configuration file: what is not fixed here comes from environment variables, each read
// by the component that uses it through the helpers below.
#include <functional>
#include <optional>
#include <string>

namespace lr::config {

// Reads one environment variable; absent -> nullopt. Injectable so tests can supply their
// own environment without touching the process's.
using EnvReader = std::function<std::optional<std::string>(const std::string&)>;
EnvReader process_env();

// The name of the shell's custom URL scheme; the backend admits its origins.
inline constexpr const char* kShellScheme = "lumarest";
inline constexpr const char* kAppTitle = "Lumarest Backend";
inline constexpr const char* kAppVersion = "0.1.0";
inline constexpr const char* kDefaultAdminBaseUrl = "https://admin.lumarest.app";
inline constexpr const char* kAdminPublicPrefix = "/api/lumarest";
inline constexpr int kDefaultPort = 8001;

enum class Platform { MacOS, Windows, Other };
Platform current_platform();

struct Config {
  std::string admin_base_url;
  std::string admin_public_prefix;
  std::string admin_public_base;
  std::string data_dir;
  int upload_workers = 2;
  int upload_max_in_flight = 2;
  bool admin_insecure_tls = false;
  std::string admin_api_key;
  int backend_port = kDefaultPort;
};

// Builds the configuration from an environment. Throws std::runtime_error
// "DATA_DIR is not absolute: <path>" when the data directory would be relative, and
// std::invalid_argument for an LR_BACKEND_PORT that is not a port number.
Config load(const EnvReader& env, Platform platform);

// The process-wide configuration, loaded from the process environment on first use.
const Config& get();
// Replaces the process-wide configuration, e.g. to point the admin base URL at a local
// stand-in. Only for tests, before the components under test make calls: references handed
// out by the accessors below stay valid but change their value.
void set_for_tests(Config c);

// Accessors named after the fixed settings.
const std::string& admin_base_url();
const std::string& admin_public_prefix();
const std::string& admin_public_base();
std::string data_dir();
int upload_workers();
int upload_max_in_flight();
bool admin_insecure_tls();
const std::string& admin_api_key();
int backend_port();

// Base URL with trailing "/" removed, "/", prefix with surrounding "/" removed.
std::string derive_public_base(const std::string& base_url, const std::string& prefix);

// The data directory below a home directory, per platform.
std::string data_dir_for(Platform platform, const std::string& home);

// Home directory from HOME, else the password database.
std::string home_dir(const EnvReader& env);

// Environment parse rules shared by the components.
// A flag that is on for exactly "1", "true" or "True".
bool env_switch(const EnvReader& env, const std::string& name, bool dflt = false);
// Decimal seconds; throws std::invalid_argument naming the variable when it does not parse.
double env_seconds(const EnvReader& env, const std::string& name, double dflt);
// Integer; throws std::invalid_argument naming the variable when it does not parse.
long env_int(const EnvReader& env, const std::string& name, long dflt);
// Text with surrounding white space removed; empty when unset.
std::string env_trimmed(const EnvReader& env, const std::string& name);

}  // namespace lr::config
