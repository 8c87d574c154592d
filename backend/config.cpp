/*
 * Builds the process configuration from environment variables, once, the first time any accessor
 * is called. The accessors read one static Config; set_for_tests swaps its contents. Parsing
 * errors from the helpers and from load surface as exceptions from that first call, and a later
 * call tries loading again. EnvReader is a plain function, so load and the helpers can be run
 * against any name-to-value table.
 */
#include "config.h"
#include "text.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace lr::config {
namespace {
using text::trim;
}  // namespace

EnvReader process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Platform current_platform() {
#if defined(__APPLE__)
  return Platform::MacOS;
#elif defined(_WIN32)
  return Platform::Windows;
#else
  return Platform::Other;
#endif
}

std::string derive_public_base(const std::string& base_url, const std::string& prefix) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string p = prefix;
  size_t b = p.find_first_not_of('/');
  p = (b == std::string::npos) ? "" : p.substr(b);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return base + "/" + p;
}

std::string data_dir_for(Platform platform, const std::string& home) {
  std::filesystem::path h(home);
  switch (platform) {
    case Platform::MacOS:
      return (h / "Library" / "Application Support" / "Lumarest").string();
    case Platform::Windows:
      return (h / "AppData" / "Local" / "Lumarest").string();
    case Platform::Other:
      break;
  }
  // With an empty home this is the relative ".lumarest", which load rejects as not absolute.
  return (h / ".lumarest").string();
}

// HOME wins when set and non-empty; otherwise the password entry of the real user id; "" when
// neither is available.
std::string home_dir(const EnvReader& env) {
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Only "1", "true" and "True" are true; any other value that is set, "yes" or "" included, is
// false rather than the default.
bool env_switch(const EnvReader& env, const std::string& name, bool dflt) {
  auto v = env(name);
  if (!v) return dflt;
  return *v == "1" || *v == "true" || *v == "True";
}

// The whole trimmed value must parse: "2.5s", "" or an out-of-range number all throw
// invalid_argument naming the variable and its raw value.
double env_seconds(const EnvReader& env, const std::string& name, double dflt) {
  auto v = env(name);
  if (!v) return dflt;
  std::string t = trim(*v);
  try {
    size_t used = 0;
    double d = std::stod(t, &used);
    if (used != t.size()) throw std::invalid_argument("trailing text");
    return d;
  } catch (const std::exception&) {
    throw std::invalid_argument(name + " is not a decimal number: '" + *v + "'");
  }
}

// Same rule as env_seconds, base 10: "12 " is accepted after trimming, "12k" throws.
long env_int(const EnvReader& env, const std::string& name, long dflt) {
  auto v = env(name);
  if (!v) return dflt;
  std::string t = trim(*v);
  try {
    size_t used = 0;
    long n = std::stol(t, &used);
    if (used != t.size()) throw std::invalid_argument("trailing text");
    return n;
  } catch (const std::exception&) {
    throw std::invalid_argument(name + " is not an integer: '" + *v + "'");
  }
}

std::string env_trimmed(const EnvReader& env, const std::string& name) {
  auto v = env(name);
  return v ? trim(*v) : std::string();
}

Config load(const EnvReader& env, Platform platform) {
  Config c;
  c.admin_base_url = kDefaultAdminBaseUrl;
  // A value that is only whitespace is ignored and the default kept.
  if (auto v = env("LR_ADMIN_BASE_URL"); v && !trim(*v).empty()) c.admin_base_url = trim(*v);
  c.admin_public_prefix = kAdminPublicPrefix;
  c.admin_public_base = derive_public_base(c.admin_base_url, c.admin_public_prefix);
  // The key the bridge sends as its bearer token; empty by default, so nothing is sent.
  // Deployments set it in the environment; it is never logged.
  if (auto v = env("ADMIN_API_KEY")) c.admin_api_key = trim(*v);
  c.data_dir = data_dir_for(platform, home_dir(env));
  // Checked here, so a missing home directory stops loading instead of writing data relative to
  // the working directory.
  if (c.data_dir.empty() || c.data_dir.front() != '/') {
    throw std::runtime_error("DATA_DIR is not absolute: " + c.data_dir);
  }
  // Without LR_BACKEND_PORT the Config's own default port stays; "0" or "70000" throws, as does
  // text that is not an integer.
  if (env("LR_BACKEND_PORT")) {
    long port = env_int(env, "LR_BACKEND_PORT", kDefaultPort);
    if (port < 1 || port > 65535) {
      throw std::invalid_argument("LR_BACKEND_PORT is not a port number: " + std::to_string(port));
    }
    c.backend_port = static_cast<int>(port);
  }
  return c;
}

namespace {
// A function-local static, so initialisation happens on first use and is thread-safe.
Config& slot() {
  static Config c = load(process_env(), current_platform());
  return c;
}
}  // namespace

const Config& get() { return slot(); }

void set_for_tests(Config c) { slot() = std::move(c); }

const std::string& admin_base_url() { return get().admin_base_url; }
const std::string& admin_public_prefix() { return get().admin_public_prefix; }
const std::string& admin_public_base() { return get().admin_public_base; }
std::string data_dir() { return get().data_dir; }
int upload_workers() { return get().upload_workers; }
int upload_max_in_flight() { return get().upload_max_in_flight; }
bool admin_insecure_tls() { return get().admin_insecure_tls; }
const std::string& admin_api_key() { return get().admin_api_key; }
int backend_port() { return get().backend_port; }

}  // namespace lr::config
