/*
 * Tests the configuration loader with an injected EnvReader in place of the process environment,
 * so each case fixes exactly which variables exist. The cases cover joining a base URL to a
 * prefix, the per-platform data folder, the defaults and overrides applied by load, and the
 * parsing rules of the single-variable readers. Failures are checked by exception type, and for a
 * relative data folder by its exact message.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <map>

using namespace lr::config;

namespace {
// The map is captured by value, so the returned reader outlives its argument. A missing key yields
// nullopt rather than an empty string, which is how the tests tell an unset variable from a blank
// one.
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) -> std::optional<std::string> {
    auto it = vars.find(k);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}
}  // namespace

TEST(Config, PublicBaseHasExactlyOneSlashBetweenParts) {
  struct Case {
    const char* base;
    const char* prefix;
    const char* want;
  } cases[] = {
      {"https://admin.example.com", "/api/lumarest", "https://admin.example.com/api/lumarest"},
      {"https://admin.example.com/", "/api/lumarest/", "https://admin.example.com/api/lumarest"},
      {"https://admin.example.com//", "//api/lumarest//", "https://admin.example.com/api/lumarest"},
      {"http://127.0.0.1:9000", "api/lumarest", "http://127.0.0.1:9000/api/lumarest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_public_base(c.base, c.prefix), c.want) << c.base << " + " << c.prefix;
  }
}

TEST(Config, DataDirPerPlatform) {
  // The home folder is a parameter, not read from the environment. The Windows case passes a
  // POSIX-style home to show that only the platform chooses the suffix.
  EXPECT_EQ(data_dir_for(Platform::MacOS, "/Users/ann"), "/Users/ann/Library/Application Support/Lumarest");
  EXPECT_EQ(data_dir_for(Platform::Windows, "/home/ann"), "/home/ann/AppData/Local/Lumarest");
  EXPECT_EQ(data_dir_for(Platform::Other, "/home/ann"), "/home/ann/.lumarest");
}

TEST(Config, LoadDefaultsAndOverrides) {
  // Only HOME is set, so every other field shows its default.
  Config c = load(env_of({{"HOME", "/home/ann"}}), Platform::Other);
  EXPECT_EQ(c.admin_base_url, "https://admin.lumarest.app");
  EXPECT_EQ(c.admin_public_base, "https://admin.lumarest.app/api/lumarest");
  EXPECT_EQ(c.admin_public_prefix, "/api/lumarest");
  EXPECT_EQ(c.data_dir, "/home/ann/.lumarest");
  EXPECT_EQ(c.upload_workers, 2);
  EXPECT_EQ(c.upload_max_in_flight, 2);
  EXPECT_FALSE(c.admin_insecure_tls);
  EXPECT_EQ(c.admin_api_key, "");
  EXPECT_EQ(c.backend_port, 8001);

  Config o = load(env_of({{"HOME", "/home/ann"},
                          {"LR_ADMIN_BASE_URL", "http://127.0.0.1:7000/"},
                          {"LR_BACKEND_PORT", "18001"}}),
                  Platform::Other);
  EXPECT_EQ(o.admin_base_url, "http://127.0.0.1:7000/");
  EXPECT_EQ(o.admin_public_base, "http://127.0.0.1:7000/api/lumarest");
  EXPECT_EQ(o.backend_port, 18001);

  // The admin API key comes from the environment, trimmed; blank means none.
  EXPECT_EQ(load(env_of({{"HOME", "/h"}, {"ADMIN_API_KEY", " k-123 \n"}}), Platform::Other).admin_api_key, "k-123");
  EXPECT_EQ(load(env_of({{"HOME", "/h"}, {"ADMIN_API_KEY", "  "}}), Platform::Other).admin_api_key, "");
}

TEST(Config, RelativeDataDirRefusedWithMessage) {
  try {
    // A relative HOME makes the derived data folder relative, and load refuses it.
    load(env_of({{"HOME", "relative/home"}}), Platform::Other);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DATA_DIR is not absolute: relative/home/.lumarest");
  }
}

TEST(Config, BadPortRefused) {
  // "0" and "70000" are numbers out of range. "80x" shows that trailing text is rejected rather
  // than parsed as a prefix.
  for (const char* bad : {"abc", "0", "70000", "80x"}) {
    EXPECT_THROW(load(env_of({{"HOME", "/h"}, {"LR_BACKEND_PORT", bad}}), Platform::Other),
                 std::invalid_argument)
        << bad;
  }
}

TEST(Config, SwitchesAreOnOnlyForExactTexts) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"1", true},  {"true", true},  {"True", true},
               {"TRUE", false},       {"yes", false}, {"0", false},   {" 1", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["LR_WATCH_DEBUG"] = *c.value;
    EXPECT_EQ(env_switch(env_of(vars), "LR_WATCH_DEBUG"), c.want) << c.value.value_or("<unset>");
  }
}

TEST(Config, NumericVariablesParseOrFail) {
  // Unlike switches, numeric and text readers trim surrounding whitespace. An unset variable
  // returns the given default, and text that does not parse throws instead of falling back to it.
  EXPECT_DOUBLE_EQ(env_seconds(env_of({}), "LR_WATCH_DEBOUNCE_SEC", 1.5), 1.5);
  EXPECT_DOUBLE_EQ(env_seconds(env_of({{"X", " 2.25 "}}), "X", 1.5), 2.25);
  EXPECT_THROW(env_seconds(env_of({{"X", "soon"}}), "X", 1.5), std::invalid_argument);
  EXPECT_EQ(env_int(env_of({{"N", "7"}}), "N", 5), 7);
  EXPECT_THROW(env_int(env_of({{"N", "7.5"}}), "N", 5), std::invalid_argument);
  EXPECT_EQ(env_trimmed(env_of({{"K", "  key \n"}}), "K"), "key");
}
