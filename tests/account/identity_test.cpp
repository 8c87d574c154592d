// The identity file, the numeric user id rule, the device id, and Unicode text rules.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "api.h"
#include "db.h"
#include "db_settings.h"
#include "identity.h"
#include "test_support.h"
#include "text_unicode.h"

using nlohmann::json;
namespace identity = lr::identity;

namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lr::db::open_at((home_.path() / "data").string());
    lr::db::init();
  }
  std::string raw() { return lrtest::read_file(identity::identity_path()); }
  lrtest::TempDir home_;
};

// A missing file, an empty file, malformed JSON and valid JSON that is not an object all load as
// {}.
TEST_F(IdentityTest, MissingOrBrokenFileIsTheEmptyIdentity) {
  EXPECT_EQ(identity::load(), json::object());
  for (const char* content : {"", "{not json", "[1,2]", "\"text\"", "null"}) {
    lrtest::write_file(identity::identity_path(), content);
    EXPECT_EQ(identity::load(), json::object()) << content;
  }
}

TEST_F(IdentityTest, CompactSaveWritesUtf8WithoutSpacesAndLeavesNoTemporaryFile) {
  identity::update([](json& o) { o["name"] = "Zoë Ñandú"; o["user_id"] = 38; }, identity::Form::Compact);
  EXPECT_EQ(raw(), R"({"name":"Zoë Ñandú","user_id":38})");
  // Checks by prefix (rfind at position 0) that no file starting with ".identity." is left behind
  // after the save.
  for (const auto& e : lrtest::fs::directory_iterator(home_.path() / "data")) {
    EXPECT_EQ(e.path().filename().string().rfind(".identity.", 0), std::string::npos) << e.path();
  }
}

// A null in the patch keeps the stored value, a new value replaces it, and unknown keys are added.
// The merged object is both returned and written.
TEST_F(IdentityTest, MergeKeepsStoredValuesForNullsAndStoresUnknownKeys) {
  identity::update([](json& o) { o = {{"email", "ana@example.com"}, {"name", "Ana"}}; }, identity::Form::Compact);
  json saved = identity::merge(json{{"email", nullptr}, {"name", "Ana B"}, {"plan_hint", {{"x", 1}}}});
  json want = {{"email", "ana@example.com"}, {"name", "Ana B"}, {"plan_hint", {{"x", 1}}}};
  EXPECT_EQ(saved, want);
  EXPECT_EQ(identity::load(), want);
  // Indented by two spaces, as the merge form writes it.
  EXPECT_NE(raw().find("\n  \"email\": \"ana@example.com\""), std::string::npos) << raw();
  EXPECT_FALSE(lrtest::fs::exists(identity::identity_path() + ".tmp"));
}

// When the change callback throws, the exception reaches the caller and the stored email is left
// as it was.
TEST_F(IdentityTest, AFailedChangeWritesNothing) {
  identity::update([](json& o) { o["email"] = "a@b.c"; }, identity::Form::Compact);
  EXPECT_THROW(identity::update(
                   [](json& o) {
                     o["email"] = "changed";
                     throw lr::api::HttpError(400, "no");
                   },
                   identity::Form::Compact),
               lr::api::HttpError);
  EXPECT_EQ(identity::load()["email"], "a@b.c");
}

TEST(NumericUserId, Table) {
  struct Case {
    json user_id;
    std::optional<std::string> want;
  };
  // Accepted forms are a JSON number, a digit string, or digits after a single "user_" prefix,
  // with Unicode white space trimmed around the prefix and the digits; leading zeros are kept.
  // Signs, trailing letters, a doubled prefix, non-integer numbers, booleans, null, arrays and
  // non-ASCII digits give no id.
  const Case cases[] = {
      {"user_38", "38"},
      {38, "38"},
      {"38", "38"},
      {"  user_ 0042 ", "0042"},
      {"\xC2\xA0user_7\xE3\x80\x80", "7"},  // NBSP and ideographic space are white space
      {"abc", std::nullopt},
      {"ana@example.com", std::nullopt},
      {"user_", std::nullopt},
      {"", std::nullopt},
      {"user_-3", std::nullopt},
      {"user_3a", std::nullopt},
      {"user_user_3", std::nullopt},
      {38.5, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::array({38}), std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: not a key-safe digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity::numeric_user_id_of(json{{"user_id", c.user_id}}), c.want) << c.user_id.dump();
  }
  EXPECT_EQ(identity::numeric_user_id_of(json::object()), std::nullopt);
}

// Each stored identity that has no usable id makes numeric_user_id throw 401 with a fixed detail
// text; once "user_38" is stored, it returns "38".
TEST_F(IdentityTest, NumericUserIdFailsWith401WhenNoneIsStored) {
  for (const json& stored : {json::object(), json{{"user_id", "abc"}}, json{{"user_id", "a@b.c"}}}) {
    identity::update([&](json& o) { o = stored; }, identity::Form::Compact);
    try {
      identity::numeric_user_id();
      ADD_FAILURE() << "no failure for " << stored.dump();
    } catch (const lr::api::HttpError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_EQ(e.detail(), "No numeric user_id in identity.json. Please register/login again.");
    }
  }
  identity::update([](json& o) { o["user_id"] = "user_38"; }, identity::Form::Compact);
  EXPECT_EQ(identity::numeric_user_id(), "38");
}

// Writers in both forms and readers at once: every read sees a whole JSON object and no
// writer's key is lost.
TEST_F(IdentityTest, ConcurrentWritersAndReadersNeverSeeAPartialFile) {
  // The email is seeded first so every reader can require it: a read missing it means a truncated
  // or partial file was seen.
  identity::update([](json& o) { o["email"] = "ana@example.com"; }, identity::Form::Compact);
  constexpr int kWriters = 6, kRounds = 40;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        std::string text = lrtest::read_file(identity::identity_path());
        json j = json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("email")) ++bad_reads;
        ++reads;
      }
    });
  }
  std::vector<std::thread> writers;
  // Six writers run 40 rounds each, with odd rounds using merge and even rounds using update. Each
  // key is unique to one writer and one round, so a lost update shows up in the final count.
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        std::string key = "k" + std::to_string(w) + "_" + std::to_string(i);
        // Long values make a torn write far more likely to show.
        std::string value(2000 + w * 100, static_cast<char>('a' + w));
        if (i % 2) {
          identity::merge(json{{key, value}});
        } else {
          identity::update([&](json& o) { o[key] = value; }, identity::Form::Compact);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  json final_obj = identity::load();
  // The total is 1 + 6 × 40 = 241 keys: the seeded email plus one key for every writer round.
  EXPECT_EQ(final_obj.size(), 1u + kWriters * kRounds);
}

TEST_F(IdentityTest, DeviceIdIsReplacedUnlessItIsAUuid) {
  struct Case {
    std::string stored;
    bool kept;
    std::string answer;
  };
  const Case cases[] = {
      {"0", false, ""},
      {"", false, ""},
      {"not-a-uuid", false, ""},
      {"123e4567-e89b-12d3-a456-42661417400", false, ""},  // one digit short
      {"123e4567-e89b-12d3-a456-42661417400g", false, ""},
      {"123e4567-e89b-42d3-a456-426614174000", true, "123e4567-e89b-42d3-a456-426614174000"},
      {"  123e4567-e89b-42d3-a456-426614174000\n", true, "123e4567-e89b-42d3-a456-426614174000"},
      {"{123E4567E89B42D3A456426614174000}", true, "{123E4567E89B42D3A456426614174000}"},
      {"urn:uuid:123e4567-e89b-42d3-a456-426614174000", true, "urn:uuid:123e4567-e89b-42d3-a456-426614174000"},
  };
  // Each case stores a value and calls device_id twice. Equal answers show that a replacement is
  // persisted and not regenerated on every call.
  for (const auto& c : cases) {
    lr::settings::set_setting("device_id", c.stored);
    std::string first = identity::device_id();
    std::string second = identity::device_id();
    EXPECT_EQ(first, second) << c.stored;
    if (c.kept) {
      // A kept value comes back with surrounding white space trimmed. Braced, unhyphenated
      // upper-case and urn:uuid: forms are returned exactly as stored.
      EXPECT_EQ(first, c.answer) << c.stored;
    } else {
      EXPECT_NE(first, c.stored);
      EXPECT_EQ(lr::settings::get_setting("device_id", ""), first);
      // Canonical version 4 text: lower-case hex, hyphens at 8-4-4-4-12, version and variant.
      ASSERT_EQ(first.size(), 36u) << first;
      // Index 14 holds the version digit and index 19 the variant digit, which must be one of 8,
      // 9, a or b.
      EXPECT_EQ(first[14], '4') << first;
      EXPECT_NE(std::string("89ab").find(first[19]), std::string::npos) << first;
      for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(first[i], '-') << first;
      EXPECT_EQ(first.find_first_not_of("0123456789abcdef-"), std::string::npos) << first;
    }
  }
}

TEST_F(IdentityTest, ConcurrentFirstDeviceIdCallsAgree) {
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  // Eight threads make the first call on an empty setting at the same moment; all must get the
  // same id, and it must be the one stored.
  for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = identity::device_id(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  EXPECT_EQ(got[0], lr::settings::get_setting("device_id", ""));
}

TEST(UnicodeText, TrimLowerCount) {
  struct Case {
    std::string in, trimmed, lowered;
    size_t chars;
  };
  // Trimming removes Unicode white space such as NBSP, EM SPACE and the ideographic space, but not
  // the zero-width space. Lowering changes only the letters. char_count counts code points, with
  // each invalid byte counted as one: "a\xFFB " is a, the bad byte, B and a space, so 4.
  const Case cases[] = {
      {"  .JPG\t", ".JPG", "  .jpg\t", 7},
      {"\xC2\xA0.\xC3\x91" "EF\xE2\x80\x83", ".\xC3\x91" "EF", "\xC2\xA0.\xC3\xB1" "ef\xE2\x80\x83", 6},  // NBSP .ÑEF EM SPACE
      {"\xE3\x80\x80\xCE\xA3\xCE\x91", "\xCE\xA3\xCE\x91", "\xE3\x80\x80\xCF\x83\xCE\xB1", 3},              // ideographic space ΣΑ
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a", 2},  // zero-width space is not white space
      {"a\xFF" "B ", "a\xFF" "B", "a\xFF" "b ", 4},                      // an invalid byte survives, counts once
      {"", "", "", 0},
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lr::text::trim_unicode(c.in), c.trimmed) << c.in;
    EXPECT_EQ(lr::text::lower_unicode(c.in), c.lowered) << c.in;
    EXPECT_EQ(lr::text::char_count(c.in), c.chars) << c.in;
  }
}

}  // namespace
