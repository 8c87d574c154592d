/*
 * Checks the embedded asset table and the serve path that decompresses its entries. The tests walk
 * the table with count() and at() and compare each entry with what serve() returns for the same
 * path. They check which files are present, that every packed entry expands to its recorded size,
 * and that unknown paths fall back to the index page. They also check that corrupted or
 * size-mismatched data gets no answer at all.
 */
#include "assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

using lr::shell::Asset;
using lr::shell::AssetStore;

TEST(Assets, TheProgramCarriesExactlyTheEightFiles) {
  const auto& store = AssetStore::embedded();
  std::set<std::string> fixed;
  int scripts = 0;
  for (size_t i = 0; i < store.count(); ++i) {
    std::string path = store.at(i).path;
    if (std::regex_match(path, std::regex(R"(/assets/[A-Za-z0-9_-]+\.js)"))) {
      ++scripts;
      EXPECT_STREQ(store.at(i).mime, "text/javascript");
    } else {
      fixed.insert(path);
    }
  }
  // The six fixed paths plus the two scripts make the eight entries the test name states, so an
  // extra or missing file fails one of these two checks.
  EXPECT_EQ(fixed,
            (std::set<std::string>{"/index.html", "/splash.html", "/banner.png",
                                   "/icon-lumarest.png", "/brand/lumarest.png", "/icon.ico"}));
  EXPECT_EQ(scripts, 2);
}

TEST(Assets, EveryFileDecompressesAndTheIndexNamesItsScript) {
  const auto& store = AssetStore::embedded();
  for (size_t i = 0; i < store.count(); ++i) {
    auto f = store.serve(store.at(i).path);
    ASSERT_TRUE(f.has_value()) << store.at(i).path;
    EXPECT_EQ(f->path, store.at(i).path);
    EXPECT_EQ(f->body.size(), store.at(i).size);
    // Packed data may exceed the raw size only slightly: for a 100-byte file a packed size of 115
    // passes and 116 fails.
    EXPECT_LT(store.at(i).packed_size, store.at(i).size + 16) << store.at(i).path;
  }
  auto index = store.serve("/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->body.find("<title>Lumarest 1.0</title>"), std::string::npos);
  EXPECT_NE(index->body.find("<div id=\"root\"></div>"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")));
  EXPECT_NE(store.find(m[1].str()), nullptr) << m[1];
  auto splash = store.serve("/splash.html");
  ASSERT_TRUE(splash.has_value());
  EXPECT_NE(splash->body.find("<title>Lumarest — Loading…</title>"), std::string::npos);
  EXPECT_NE(splash->body.find("id=\"phase\""), std::string::npos);
  EXPECT_NE(splash->body.find("id=\"ver\""), std::string::npos);
}

TEST(Assets, AnyOtherPathAnswersTheIndex) {
  const auto& store = AssetStore::embedded();
  // None of these matches a stored entry, including the empty path and the one with dot-dot parts,
  // and each is answered with the index page rather than with no value.
  for (const char* path :
       {"/", "/restore", "/assets/missing.js", "/index.html/x", "/../etc/passwd", ""}) {
    auto f = store.serve(path);
    ASSERT_TRUE(f.has_value()) << path;
    EXPECT_EQ(f->path, "/index.html") << path;
    EXPECT_EQ(f->mime, "text/html") << path;
  }
}

TEST(Assets, DamagedDataIsNotServed) {
  std::string body = "<html>hello</html>";
  // The buffer is given the encoder's worst-case size; n goes in as that capacity and comes back
  // as the bytes actually written, which every Asset below uses as its packed size.
  std::string packed(BrotliEncoderMaxCompressedSize(body.size()), '\0');
  size_t n = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                    reinterpret_cast<const uint8_t*>(body.data()), &n,
                                    reinterpret_cast<uint8_t*>(packed.data())));
  std::string broken = packed.substr(0, n);
  broken[n / 2] ^= 0x5a;
  const Asset good[] = {{"/index.html", "text/html",
                         reinterpret_cast<const unsigned char*>(packed.data()), n, body.size()}};
  const Asset bad[] = {{"/index.html", "text/html",
                        reinterpret_cast<const unsigned char*>(broken.data()), n, body.size()}};
  // This entry decodes correctly but claims one byte more than it expands to, so serve() must
  // compare the decoded length with size.
  const Asset wrong_size[] = {{"/index.html", "text/html",
                               reinterpret_cast<const unsigned char*>(packed.data()), n,
                               body.size() + 1}};
  EXPECT_EQ(AssetStore(good, 1).serve("/x")->body, body);
  EXPECT_FALSE(AssetStore(bad, 1).serve("/x").has_value());
  EXPECT_FALSE(AssetStore(wrong_size, 1).serve("/x").has_value());
  // With a count of zero there is no index page to fall back on, so serve() returns no value.
  EXPECT_FALSE(AssetStore(good, 0).serve("/index.html").has_value());
}
