// Path rules of restores: sanitising, destination normalising, the safe join, collision
// names, and the writer that never follows a link below the chosen folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "api.h"
#include "restore_paths.h"
#include "test_support.h"

using namespace lrtest;
namespace rp = lr::restore_paths;

namespace {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

// Runs f and answers the HttpError it raised as "status detail", or "" when none.
template <typename F>
std::string refusal(F&& f) {
  try {
    f();
  } catch (const lr::api::HttpError& e) {
    return std::to_string(e.status()) + " " + e.what();
  }
  return "";
}

}  // namespace

TEST(RestorePaths, SanitisedRelativePath) {
  const TextCase cases[] = {
      {"drive, dot-dot and dot go", "C:/../photos/./a.jpg", "photos/a.jpg"},
      {"climbing out is cut", "../../etc/x", "etc/x"},
      {"backslashes", "\\cards\\A\\x.jpg", "cards/A/x.jpg"},
      {"only the first colon counts", "x:y:z/a.jpg", "y:z/a.jpg"},
      {"empty segments", "//a///b//", "a/b"},
      {"nothing left", "../..", ""},
      {"case and spaces kept", "Trip 2024/IMG 1.JPG", "Trip 2024/IMG 1.JPG"},
      {"dots inside names stay", "a/..b/c..", "a/..b/c.."},
  };
  for (const auto& c : cases) EXPECT_EQ(rp::sanitize_rel(c.in), c.want) << c.name;
}

TEST(RestorePaths, NormalisedDestination) {
  const TextCase cases[] = {
      {"UNC-like", "\\\\server\\x", "/server/x"},
      {"trimmed", "  /tmp/a  ", "/tmp/a"},
      {"empty", "   ", ""},
      {"many leading slashes", "////a/b", "/a/b"},
      {"relative stays relative", "out\\dir", "out/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(rp::normalize_dest(c.in), c.want) << c.name;
}

TEST(RestorePaths, SafeJoinStaysBelowTheBase) {
  struct Case {
    const char* name;
    std::string rel;
    std::string want;  // "" = refused
  };
  const Case cases[] = {
      {"plain", "a/b.jpg", "/srv/base/a/b.jpg"},
      {"inner dot-dot", "a/../b.jpg", "/srv/base/b.jpg"},
      {"the base itself", "", "/srv/base"},
      {"one level out", "../x", ""},
      {"out through a folder", "a/../../x", ""},
      {"sibling sharing the prefix", "../base2/x", ""},
      {"sanitised climb stays inside", rp::sanitize_rel("../../etc/x"), "/srv/base/etc/x"},
  };
  for (const auto& c : cases) {
    std::string got;
    std::string why = refusal([&] { got = rp::safe_join("/srv/base/", c.rel); });
    if (c.want.empty()) {
      EXPECT_EQ(why, "400 Unsafe restore path detected") << c.name;
    } else {
      EXPECT_EQ(why, "") << c.name;
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  EXPECT_EQ(refusal([] { rp::safe_join("/srv/base", std::string("a\0/../../x", 10)); }),
            "400 Unsafe restore path detected");
}

TEST(RestorePaths, NumberedNamesAndKeys) {
  struct Case {
    std::string name;
    int n;
    std::string want;
  };
  const Case cases[] = {
      {"a.jpg", 2, "a_2.jpg"},      {"a.tar.gz", 1, "a.tar_1.gz"}, {".hidden", 1, ".hidden_1"},
      {"..x.jpg", 3, "..x_3.jpg"}, {"README", 1, "README_1"},     {"x.", 1, "x_1."},
  };
  for (const auto& c : cases) EXPECT_EQ(rp::numbered_name(c.name, c.n), c.want) << c.name;
  EXPECT_EQ(rp::key_for("38", "users_ann_pictures", "..\\2024/./a.jpg"),
            "user_38/sources/users_ann_pictures/2024/a.jpg");
}

TEST(RestorePaths, WriterRenamesOnlyACompleteFile) {
  TempDir dir;
  fs::path base = dir / "dest";
  {
    rp::NoFollowWriter w(base.string(), "2024/09/a.jpg");
    w.begin();
    ASSERT_TRUE(w.write("hello ", 6));
    ASSERT_TRUE(w.write("world", 5));
    // While writing, the final name does not exist; a temporary name the watcher skips does.
    EXPECT_FALSE(fs::exists(base / "2024/09/a.jpg"));
    EXPECT_TRUE(fs::exists(base / "2024/09/a.jpg.part"));
    w.commit();
    EXPECT_EQ(w.final_path(), (base / "2024/09/a.jpg").string());
  }
  EXPECT_EQ(read_file(base / "2024/09/a.jpg"), "hello world");
  EXPECT_FALSE(fs::exists(base / "2024/09/a.jpg.part"));

  // A failed write leaves the earlier file untouched and no temporary file behind.
  {
    rp::NoFollowWriter w(base.string(), "2024/09/a.jpg");
    w.begin();
    ASSERT_TRUE(w.write("partial", 7));
  }
  EXPECT_EQ(read_file(base / "2024/09/a.jpg"), "hello world");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(base / "2024/09")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});

  // A leftover temporary file of a process that died mid-write is taken over: the next
  // write lands whole and nothing is left beside it.
  write_file(base / "b.jpg.part", "stale and longer");
  {
    rp::NoFollowWriter w(base.string(), "b.jpg");
    w.begin();
    ASSERT_TRUE(w.write("new", 3));
    w.commit();
  }
  EXPECT_EQ(read_file(base / "b.jpg"), "new");
  EXPECT_FALSE(fs::exists(base / "b.jpg.part"));

  // Two writers of one name at once: the second does not touch the first one's file.
  {
    rp::NoFollowWriter one(base.string(), "c.jpg");
    rp::NoFollowWriter two(base.string(), "c.jpg");
    one.begin();
    ASSERT_TRUE(one.write("first ", 6));
    two.begin();
    ASSERT_TRUE(two.write("second", 6));
    ASSERT_TRUE(one.write("whole", 5));
    one.commit();
    EXPECT_EQ(read_file(base / "c.jpg"), "first whole");
    two.commit();
    EXPECT_EQ(read_file(base / "c.jpg"), "second");
  }
  names.clear();
  for (auto& e : fs::directory_iterator(base)) {
    if (e.is_regular_file()) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.jpg", "c.jpg"}));

  // A link named like the temporary file is never written through.
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "t", "keep");
  fs::create_symlink(dir / "elsewhere" / "t", base / "d.jpg.part");
  {
    rp::NoFollowWriter w(base.string(), "d.jpg");
    w.begin();
    ASSERT_TRUE(w.write("d", 1));
    w.commit();
  }
  EXPECT_EQ(read_file(dir / "elsewhere" / "t"), "keep");
  EXPECT_EQ(read_file(base / "d.jpg"), "d");
}

TEST(RestorePaths, WriterRefusesLinksBelowTheBase) {
  TempDir dir;
  fs::path base = dir / "dest";
  fs::path outside = dir / "outside";
  fs::create_directories(base);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, base / "link");

  // A link as a folder on the way: refused, and nothing appears outside.
  EXPECT_EQ(refusal([&] { rp::NoFollowWriter w(base.string(), "link/x.jpg"); }),
            "400 Unsafe restore path detected");
  EXPECT_EQ(refusal([&] { rp::NoFollowWriter w(base.string(), "link/deeper/x.jpg"); }),
            "400 Unsafe restore path detected");
  EXPECT_TRUE(fs::is_empty(outside));

  // A link at the final name is replaced by the restored file; its target is untouched.
  write_file(outside / "victim.jpg", "precious");
  fs::create_symlink(outside / "victim.jpg", base / "v.jpg");
  {
    rp::NoFollowWriter w(base.string(), "v.jpg");
    EXPECT_TRUE(w.exists("v.jpg"));
    w.begin();
    ASSERT_TRUE(w.write("restored", 8));
    w.commit();
  }
  EXPECT_EQ(read_file(outside / "victim.jpg"), "precious");
  EXPECT_FALSE(fs::is_symlink(base / "v.jpg"));
  EXPECT_EQ(read_file(base / "v.jpg"), "restored");

  // The chosen folder itself may be a link: the user picked it.
  fs::create_directory_symlink(outside, dir / "chosen");
  {
    rp::NoFollowWriter w((dir / "chosen").string(), "ok.jpg");
    w.begin();
    ASSERT_TRUE(w.write("x", 1));
    w.commit();
  }
  EXPECT_EQ(read_file(outside / "ok.jpg"), "x");
}
