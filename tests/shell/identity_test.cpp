/*
 * Tests identity_present and data_dir. identity_present reads a JSON file and answers true only
 * for an object whose email or user_id is a string holding a character other than whitespace.
 * data_dir picks the data folder using an injected environment lookup. Each case gets its own
 * temporary folder, so no file carries over between cases.
 */
#include "identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "temp_dir.h"

namespace fs = std::filesystem;
using lr::shell::data_dir;
using lr::shell::identity_present;

TEST(Identity, PresentOnlyForABlankFreeStringEmailOrUserId) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    bool present;
  };
  const Case cases[] = {
      {"missing file", nullptr, false},
      {"email", R"({"email": "ana@example.com"})", true},
      {"user_id string", R"({"user_id": "42"})", true},
      {"user_id number", R"({"user_id": 42})", false},
      {"blank email", R"({"email": "   "})", false},
      {"blank email, good user_id", R"({"email": " ", "user_id": "u1"})", true},
      {"null email", R"({"email": null})", false},
      {"no keys", R"({"name": "Ana"})", false},
      {"array", R"(["email", "ana@example.com"])", false},
      {"string", R"("ana@example.com")", false},
      {"invalid JSON", R"({"email": "ana@example.com")", false},
      {"empty file", "", false},
      {"tab and newline only", "{\"email\": \"\\t\\n\"}", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir.path / "identity.json";
    if (c.content) std::ofstream(file) << c.content;
    EXPECT_EQ(identity_present(file), c.present) << c.name;
  }
}

TEST(Identity, UnreadableFileIsAbsent) {
  TempDir dir;
  fs::path file = dir.path / "identity.json";
  // A folder at the file's path makes the read fail, and that must count as absent rather than as
  // present or an error.
  fs::create_directory(file);  // a folder where the file should be
  EXPECT_FALSE(identity_present(file));
}

TEST(Identity, DataDirFollowsLumarestDataDirThenHome) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // A set and non-blank LUMAREST_DATA_DIR wins after trimming its spaces; otherwise HOME gets
  // .lumarest appended, and with no HOME the current folder is used.
  const Case cases[] = {
      {"home", {{"HOME", "/home/ana"}}, "/home/ana/.lumarest"},
      {"custom", {{"HOME", "/home/ana"}, {"LUMAREST_DATA_DIR", "/data/lr"}}, "/data/lr"},
      {"custom trimmed", {{"HOME", "/home/ana"}, {"LUMAREST_DATA_DIR", "  /data/lr "}}, "/data/lr"},
      {"blank custom", {{"HOME", "/home/ana"}, {"LUMAREST_DATA_DIR", "  "}}, "/home/ana/.lumarest"},
      {"no home", {}, "./.lumarest"},
  };
  for (const auto& c : cases) {
    // The lookup answers only from the case's map, so the real environment never affects the
    // result.
    auto env = [&](const std::string& k) -> std::optional<std::string> {
      auto it = c.env.find(k);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(data_dir(env).string(), c.want) << c.name;
  }
}
