/*
 * Tests FsScope, which refuses paths until allow() names a folder and then admits only paths that
 * resolve inside it. write_file, allow and make_dir return an optional error text. The other calls
 * return a result whose value is empty on refusal, with the reason in error. open_write hands out
 * a numeric handle that write and close use until it is closed.
 */
#include "fs_scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace fs = std::filesystem;
using lr::shell::FsScope;

namespace {

// Reads the whole file in binary mode so an embedded NUL byte survives the comparison.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(FsScope, NothingIsWritableUntilAFolderIsAllowed) {
  TempDir t;
  FsScope scope;
  std::string target = (t.path / "a.jpg").string();
  EXPECT_EQ(scope.write_file(target, "x"), "path not allowed: " + target);
  EXPECT_FALSE(fs::exists(target));
  ASSERT_EQ(scope.allow(t.path.string()), std::nullopt);
  EXPECT_EQ(scope.write_file(target, "x"), std::nullopt);
  EXPECT_EQ(read(target), "x");
}

TEST(FsScope, PathsOutsideTheAllowedFolderAreRefused) {
  TempDir t;
  fs::create_directories(t.path / "restore");
  // This sibling's name begins with the allowed folder's name, so it fails only if containment is
  // checked by path component and not by string prefix.
  fs::create_directories(t.path / "restore-other");
  fs::create_directories(t.path / "outside");
  // A link inside the allowed folder that points outside it checks that links are resolved before
  // containment is tested.
  fs::create_directory_symlink(t.path / "outside", t.path / "restore" / "link");
  FsScope scope;
  ASSERT_EQ(scope.allow((t.path / "restore").string()), std::nullopt);
  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"inside", (t.path / "restore" / "2024" / "a.jpg").string(), true},
      {"the folder itself", (t.path / "restore").string(), true},
      {"the folder with a slash", (t.path / "restore").string() + "/", true},
      {"dot-dot escape", (t.path / "restore" / ".." / "outside" / "a.jpg").string(), false},
      {"sibling sharing the prefix", (t.path / "restore-other" / "a.jpg").string(), false},
      {"link to outside", (t.path / "restore" / "link" / "a.jpg").string(), false},
      {"parent", t.path.string(), false},
      {"relative", "restore/a.jpg", false},
      {"empty", "", false},
      {"NUL byte", (t.path / "restore").string() + std::string("/a\0b.jpg", 8), false},
  };
  for (const auto& c : cases) {
    auto r = scope.resolve(c.path);
    EXPECT_EQ(r.value.has_value(), c.allowed) << c.name << ": " << r.error;
  }
  // and the refusal holds for every operation
  std::string outside = (t.path / "outside" / "x").string();
  // make_dir returns an error text, so has_value here means refused; for the calls after it an
  // empty value means refused.
  EXPECT_TRUE(scope.make_dir(outside, true).has_value());
  EXPECT_FALSE(scope.open_write(outside).value.has_value());
  EXPECT_FALSE(scope.read_dir((t.path / "outside").string()).value.has_value());
  EXPECT_FALSE(scope.stat(outside).value.has_value());
  EXPECT_TRUE(fs::is_empty(t.path / "outside"));
}

TEST(FsScope, MakeDirStatListAndStreamedWrite) {
  TempDir t;
  FsScope scope;
  ASSERT_EQ(scope.allow(t.path.string()), std::nullopt);
  std::string dir = (t.path / "2024" / "06").string();
  EXPECT_EQ(scope.make_dir(dir, true), std::nullopt);

  auto h = scope.open_write(dir + "/b.raw");
  ASSERT_TRUE(h.value.has_value()) << h.error;
  EXPECT_EQ(scope.write(*h.value, "hello "), std::nullopt);
  EXPECT_EQ(scope.write(*h.value, std::string("\0world", 6)), std::nullopt);
  EXPECT_EQ(scope.close(*h.value), std::nullopt);
  EXPECT_EQ(read(dir + "/b.raw"), std::string("hello \0world", 12));
  // After close the handle no longer exists, so a later write fails and the message carries its
  // number.
  EXPECT_EQ(scope.write(*h.value, "late"), "no open file with handle " + std::to_string(*h.value));

  auto st = scope.stat(dir + "/b.raw");
  ASSERT_TRUE(st.value.has_value());
  // stat nests two optionals: an empty outer one means refused, an empty inner one means the path
  // does not exist, as with none.jpg below.
  ASSERT_TRUE(st.value->has_value());
  EXPECT_TRUE((*st.value)->is_file);
  EXPECT_EQ((*st.value)->size, 12u);
  // mtime_ms counts milliseconds since the epoch; the 1.6e12 bound only rules out seconds or zero.
  EXPECT_GT((*st.value)->mtime_ms, 1.6e12);

  auto missing = scope.stat(dir + "/none.jpg");
  ASSERT_TRUE(missing.value.has_value());
  EXPECT_FALSE(missing.value->has_value());

  auto list = scope.read_dir((t.path / "2024").string());
  ASSERT_TRUE(list.value.has_value());
  ASSERT_EQ(list.value->size(), 1u);
  EXPECT_EQ((*list.value)[0].name, "06");
  EXPECT_TRUE((*list.value)[0].is_directory);
}

TEST(FsScope, DoesNotWriteThroughALinkPlantedAsTheFileName) {
  TempDir t;
  fs::create_directories(t.path / "restore");
  std::ofstream(t.path / "victim.txt") << "keep";
  FsScope scope;
  ASSERT_EQ(scope.allow((t.path / "restore").string()), std::nullopt);
  // A dangling link resolves inside the folder only if its target is there; this one
  // points out of it and must not be followed.
  fs::create_symlink(t.path / "victim.txt", t.path / "restore" / "a.jpg");
  // A non-empty result is the refusal, and the file outside still reads keep afterwards.
  EXPECT_TRUE(scope.write_file((t.path / "restore" / "a.jpg").string(), "overwritten").has_value());
  EXPECT_EQ(read(t.path / "victim.txt"), "keep");
}
