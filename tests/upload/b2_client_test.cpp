// Object keys (labels, root selection, versioned names, test keys) and the S3-compatible
// client with the test-upload route, against the devcloud's S3 side.
#include "b2_client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>

#include "backend_fixture.h"
#include "cloud_support.h"
#include "test_support.h"

namespace lrtest {
namespace {

using lr::b2::RootMatch;

// source_label lower-cases, non-ASCII letters included. It removes "." components and resolves
// "..", collapses repeated separators, joins the parts with underscores and maps "/" to "root".
// The two collision cases both give "a_b_c", so different roots can share one label.
TEST(SourceLabel, Table) {
  struct Case {
    const char* name;
    std::string root;
    std::string label;
  } cases[] = {
      {"trailing slash and case", "/Volumes/CARD_A/DCIM/", "volumes_card_a_dcim"},
      {"plain home folder", "/Users/ana/Pictures", "users_ana_pictures"},
      {"dot component", "/Volumes/Card/./DCIM/", "volumes_card_dcim"},
      {"dot-dot component", "/Volumes/Card/x/../DCIM", "volumes_card_dcim"},
      {"repeated separators", "//a///b//", "a_b"},
      {"file-system root", "/", "root"},
      {"backslashes", "\\share\\Photos\\", "share_photos"},
      {"underscore collides with slash", "/a/b_c", "a_b_c"},
      {"slash collides with underscore", "/a_b/c", "a_b_c"},
      {"non-ASCII upper case", "/Fotos/ÄRGER/Été", "fotos_ärger_été"},
  };
  for (const auto& c : cases) {
    // With Platform::Other, backslashes still count as separators, as the "backslashes" case
    // shows.
    EXPECT_EQ(lr::b2::source_label(c.root, lr::config::Platform::Other), c.label) << c.name;
  }
  // On Windows the colon after the drive letter is dropped and the drive letter becomes a
  // lower-case first component.
  EXPECT_EQ(lr::b2::source_label("C:\\Users\\Ana\\Pictures", lr::config::Platform::Windows), "c_users_ana_pictures");
}

// Roots and files are compared after links are resolved, and the longest matching root wins. In
// the tie case, link and photos resolve to the same folder. The first root in the list wins, and
// the label comes from the root string as given, not from the resolved path.
TEST(FindRoot, LongestResolvedRootWinsAndLinksAreResolved) {
  TempDir t;
  // Builds photos/2024/trip, an unrelated folder named other, and a link named link that points to
  // photos.
  fs::create_directories(t / "photos/2024/trip");
  fs::create_directories(t / "other");
  fs::create_directory_symlink(t / "photos", t / "link");
  const std::string p = (t / "photos").string(), p24 = (t / "photos/2024").string();
  // Expected labels come from the one-argument source_label applied to the unresolved root
  // strings.
  const std::string label_p = lr::b2::source_label(p), label_p24 = lr::b2::source_label(p24);
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> roots;
    std::optional<RootMatch> want;
  } cases[] = {
      {"nested roots: inner wins", p24 + "/x.jpg", {p, p24}, RootMatch{label_p24, "x.jpg"}},
      {"nested roots in the other order", p24 + "/x.jpg", {p24, p}, RootMatch{label_p24, "x.jpg"}},
      {"outer root keeps sub-folders", p24 + "/trip/Y.JPG", {p}, RootMatch{label_p, "2024/trip/Y.JPG"}},
      {"file reached through a link", (t / "link/2024/x.jpg").string(), {p}, RootMatch{label_p, "2024/x.jpg"}},
      {"root given through a link", p + "/a.jpg", {(t / "link").string()},
       RootMatch{lr::b2::source_label((t / "link").string()), "a.jpg"}},
      {"tie: first in table order", p + "/a.jpg", {(t / "link").string(), p},
       RootMatch{lr::b2::source_label((t / "link").string()), "a.jpg"}},
      {"prefix of a name is not a parent", (t / "photos2/a.jpg").string(), {p}, std::nullopt},
      {"outside every root", (t / "other/a.jpg").string(), {p, p24}, std::nullopt},
      {"file-system root holds everything", p + "/a.jpg", {"/"}, RootMatch{"root", p.substr(1) + "/a.jpg"}},
  };
  // Compares presence first, then the label and the path relative to the winning root. continue
  // skips the field checks for cases that expect no match.
  for (const auto& c : cases) {
    auto got = lr::b2::find_root_for_path(c.file, c.roots);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->source_label, c.want->source_label) << c.name;
    EXPECT_EQ(got->rel_path, c.want->rel_path) << c.name;
  }
  // When no root holds the file, the label is "unknown" and rel_path is only the file name, here
  // "a b.jpg".
  auto unknown = lr::b2::root_for_path_or_unknown((t / "other/a b.jpg").string(), {p});
  EXPECT_EQ(unknown.source_label, "unknown");
  EXPECT_EQ(unknown.rel_path, "a b.jpg");
}

TEST(ObjectKey, Layout) {
  // catalogue_path puts "sources/<label>/" in front of the relative path, and object_key adds
  // "user_<id>/" in front of that. key_user_id prefers the id, falls back to the e-mail, and gives
  // nullopt when both are empty.
  EXPECT_EQ(lr::b2::catalogue_path("photos_2024", "trip/x.jpg"), "sources/photos_2024/trip/x.jpg");
  EXPECT_EQ(lr::b2::object_key("42", "photos_2024", "trip/x.jpg"), "user_42/sources/photos_2024/trip/x.jpg");
  EXPECT_EQ(lr::b2::key_user_id("42", "ana@example.com"), "42");
  EXPECT_EQ(lr::b2::key_user_id("", "ana@example.com"), "ana@example.com");
  EXPECT_EQ(lr::b2::key_user_id("", ""), std::nullopt);
}

// next_versioned_rel inserts _N before the last dot of the file name, never a dot in a folder, and
// tries N = 1, 2, and so on. For each try it asks the callback whether
// "sources/<label>/<candidate>" is taken. For "clip.mov" with clip_1.mov taken, it asks
// clip_1.mov, then clip_2.mov, and returns clip_2.mov.
TEST(VersionedName, Table) {
  struct Case {
    const char* name;
    std::string rel;
    std::set<std::string> taken;  // catalogue paths already recorded
    std::string want;
  } cases[] = {
      {"first version", "clip.mov", {}, "clip_1.mov"},
      {"second version", "clip.mov", {"sources/l/clip_1.mov"}, "clip_2.mov"},
      {"no extension", "clip", {}, "clip_1"},
      {"last dot splits", "a.tar.gz", {}, "a.tar_1.gz"},
      {"leading dot only", ".hidden", {}, "_1.hidden"},
      {"folder kept, dot in folder ignored", "2024.06/trip/img", {"sources/l/2024.06/trip/img_1"},
       "2024.06/trip/img_2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    std::string got = lr::b2::next_versioned_rel(c.rel, "l", [&](const std::string& cat) {
      asked.push_back(cat);
      return c.taken.count(cat) > 0;
    });
    EXPECT_EQ(got, c.want) << c.name;
    // The last name asked must be the one returned, so the search stops at the first free
    // candidate.
    EXPECT_EQ(asked.back(), "sources/l/" + c.want) << c.name;
  }
}

// user_key turns backslashes into slashes, drops colons, collapses leading and repeated slashes,
// and prefixes "user_<id>/". An empty path still yields the trailing slash.
TEST(UserKey, Table) {
  struct Case {
    std::string user, rel, want;
  } cases[] = {
      {"dev", "\\cards\\A:\\x.jpg", "user_dev/cards/A/x.jpg"},
      {"7", "///a/b.jpg", "user_7/a/b.jpg"},
      {"7", "C:\\x.jpg", "user_7/C/x.jpg"},
      {"7", "", "user_7/"},
  };
  for (const auto& c : cases) EXPECT_EQ(lr::b2::user_key(c.user, c.rel), c.want) << c.rel;
}

// Keys absent from the map give nullopt, which differs from a key that is present with an empty
// value.
lr::config::EnvReader env_of(std::map<std::string, std::string> m) {
  return [m](const std::string& k) -> std::optional<std::string> {
    auto it = m.find(k);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(S3Client, SettingsAndAddressing) {
  auto full = env_of({{"B2_KEY_ID", "k"}, {"B2_APP_KEY", "s"}, {"B2_BUCKET", "b"}});
  auto c = lr::b2::get_b2_s3_client(full);
  // With neither B2_REGION nor B2_ENDPOINT set, the client uses region us-east-005 and the
  // endpoint built from it.
  EXPECT_EQ(c.settings().region, "us-east-005");
  EXPECT_EQ(c.settings().endpoint, "https://s3.us-east-005.backblazeb2.com");
  // The default endpoint puts the bucket in the host name. The key is percent-encoded byte by
  // byte, with space as %20, '+' as %2B and each UTF-8 byte of é escaped, while '/' is kept.
  EXPECT_EQ(c.object_url("bkt", "user_7/a b+é.jpg"),
            "https://bkt.s3.us-east-005.backblazeb2.com/user_7/a%20b%2B%C3%A9.jpg");
  auto local = lr::b2::get_b2_s3_client(
      env_of({{"B2_KEY_ID", "k"}, {"B2_APP_KEY", "s"}, {"B2_ENDPOINT", "http://127.0.0.1:9000/"}}));
  // A custom endpoint makes the bucket the first path segment, and the endpoint's trailing slash
  // is not doubled.
  EXPECT_EQ(local.object_url("bkt", "a/b.jpg"), "http://127.0.0.1:9000/bkt/a/b.jpg");

  // A missing key id and an empty app key raise the same error, so an empty value counts as
  // missing.
  for (auto env : {env_of({{"B2_APP_KEY", "s"}}), env_of({{"B2_KEY_ID", "k"}, {"B2_APP_KEY", ""}})}) {
    try {
      lr::b2::get_b2_s3_client(env);
      ADD_FAILURE() << "expected a missing-settings error";
    } catch (const lr::b2::StorageConfigError& e) {
      EXPECT_STREQ(e.what(), "Missing B2_KEY_ID / B2_APP_KEY");
    }
  }
  EXPECT_EQ(lr::b2::get_bucket(full), "b");
  try {
    // An empty B2_BUCKET is also reported as missing.
    lr::b2::get_bucket(env_of({{"B2_BUCKET", ""}}));
    ADD_FAILURE() << "expected a missing-bucket error";
  } catch (const lr::b2::StorageConfigError& e) {
    EXPECT_STREQ(e.what(), "Missing B2_BUCKET");
  }
}

class TestUploadRoute : public BackendFixture {
 protected:
  Cloud cloud_;
};

TEST_F(TestUploadRoute, StoresUnderTheTestKeyWithEncryptionAndAnswersTheHeadEtag) {
  // ScopedEnv sets these variables for the test's duration and points the client at the devcloud's
  // S3 side.
  ScopedEnv env({{"B2_ENDPOINT", cloud_.base()},
                 {"B2_REGION", "us-east-005"},
                 {"B2_KEY_ID", "devcloud-key-id"},
                 {"B2_APP_KEY", "devcloud-secret-key"},
                 {"B2_BUCKET", "lumarest-dev"}});
  const std::string content(300000, 'x');
  write_file(home_ / "pics/a b+é#.jpg", content);

  // With rel_path given, the key is built by user_key with user "dev": "\cards\A:\x.jpg" becomes
  // "user_dev/cards/A/x.jpg".
  auto r = call("POST", "/b2/test-upload",
                json{{"path", (home_ / "pics/a b+é#.jpg").string()}, {"rel_path", "\\cards\\A:\\x.jpg"}}.dump());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["bucket"], "lumarest-dev");
  EXPECT_EQ(r.body["key"], "user_dev/cards/A/x.jpg");
  EXPECT_FALSE(r.body["etag"].get<std::string>().empty());

  // Without rel_path the file's own name is the key, byte for byte.
  auto r2 = call("POST", "/b2/test-upload",
                 json{{"path", (home_ / "pics/a b+é#.jpg").string()}, {"user_id", "7"}}.dump());
  ASSERT_EQ(r2.status, 200) << r2.raw;
  EXPECT_EQ(r2.body["key"], "user_7/a b+é#.jpg");

  // Lists everything under the prefix "user_". Exactly two objects means each upload stored one
  // object and nothing else.
  json objs = cloud_.objects("user_");
  ASSERT_EQ(objs.size(), 2u) << objs.dump();
  std::set<std::string> names;
  for (const auto& o : objs) {
    names.insert(o["fileName"].get<std::string>());
    EXPECT_EQ(o["contentLength"], 300000);
    // A matching SHA-1 and length show that the bytes arrived unchanged. AES256 shows that
    // server-side encryption was requested for each upload.
    EXPECT_EQ(o["contentSha1"], sha1_hex(content));
    EXPECT_EQ(o["serverSideEncryption"], "AES256");
  }
  EXPECT_EQ(names, (std::set<std::string>{"user_dev/cards/A/x.jpg", "user_7/a b+é#.jpg"}));
}

TEST_F(TestUploadRoute, RefusesWhatIsNotARegularFileAndReportsMissingSettings) {
  write_file(home_ / "f.jpg", "abc");
  fs::create_directories(home_ / "dir");
  struct Case {
    const char* name;
    std::string path;
  } bad[] = {
      {"missing", (home_ / "nope.jpg").string()},
      {"folder", (home_ / "dir").string()},
      {"NUL byte cuts the name", (home_ / "f.jpg").string() + std::string("\0zzz", 4)},
      {"fifo", "/dev/null"},
  };
  // Valid settings are set so that every 400 below comes from the path check alone.
  ScopedEnv env({{"B2_KEY_ID", "k"}, {"B2_APP_KEY", "s"}, {"B2_BUCKET", "b"}, {"B2_ENDPOINT", cloud_.base()}});
  // Each bad path gets 400 with the same detail. The NUL case is refused even though the text
  // before the NUL names an existing file. /dev/null is refused because it is not a regular file.
  for (const auto& c : bad) {
    auto r = call("POST", "/b2/test-upload", json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body["detail"], "path not found or not a file") << c.name;
  }
  // A body without path is rejected with 422 before any file check.
  EXPECT_EQ(call("POST", "/b2/test-upload", json{{"rel_path", "x"}}.dump()).status, 422);

  {
    // nullopt removes B2_KEY_ID for this block only, so the route answers 500 with the settings
    // message.
    ScopedEnv none({{"B2_KEY_ID", std::nullopt}});
    auto r = call("POST", "/b2/test-upload", json{{"path", (home_ / "f.jpg").string()}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["detail"], "Missing B2_KEY_ID / B2_APP_KEY");
  }
  {
    ScopedEnv none({{"B2_BUCKET", ""}});
    auto r = call("POST", "/b2/test-upload", json{{"path", (home_ / "f.jpg").string()}}.dump());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["detail"], "Missing B2_BUCKET");
  }
  {
    // A wrong secret: the storage refuses the signature; the route answers 500.
    ScopedEnv wrong({{"B2_KEY_ID", "devcloud-key-id"}, {"B2_APP_KEY", "not-the-secret"}, {"B2_BUCKET", "lumarest-dev"}});
    auto r = call("POST", "/b2/test-upload", json{{"path", (home_ / "f.jpg").string()}}.dump());
    EXPECT_EQ(r.status, 500);
    // The storage's 403 appears in the raw answer, while the next check makes sure the secret
    // never does.
    EXPECT_NE(r.raw.find("HTTP 403"), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find("not-the-secret"), std::string::npos);
  }
}

TEST_F(TestUploadRoute, RetriesPassingFailures) {
  ScopedEnv env({{"B2_ENDPOINT", cloud_.base()},
                 {"B2_KEY_ID", "devcloud-key-id"},
                 {"B2_APP_KEY", "devcloud-secret-key"},
                 {"B2_BUCKET", "lumarest-dev"}});
  write_file(home_ / "f.jpg", "hello");
  // The devcloud answers the next single PUT under the bucket with 503.
  cloud_.control("faults", {{"path", "/lumarest-dev/*"}, {"method", "PUT"}, {"status", 503}, {"count", 1}});
  auto client = lr::b2::get_b2_s3_client();
  std::vector<double> pauses;
  // The replaced sleep records each pause instead of waiting.
  client.set_sleep([&](double s) { pauses.push_back(s); });
  auto put = client.put_object_file("lumarest-dev", "user_1/f.jpg", (home_ / "f.jpg").string());
  EXPECT_EQ(put.status, 200) << put.body;
  // A single 503 causes one retry, after a pause between 0.5 and 1.0 seconds.
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_GE(pauses[0], 0.5);
  EXPECT_LE(pauses[0], 1.0);

  // A 400 is returned as is, with no retry and no pause.
  cloud_.control("faults", {{"path", "/lumarest-dev/*"}, {"method", "PUT"}, {"status", 400}, {"count", 1}});
  pauses.clear();
  EXPECT_EQ(client.put_object_file("lumarest-dev", "user_1/f.jpg", (home_ / "f.jpg").string()).status, 400);
  EXPECT_TRUE(pauses.empty());

  std::string got;
  // The callback receives the body in pieces, and returning true keeps reading. The content is the
  // first upload's, since the second PUT failed.
  auto get = client.get_object("lumarest-dev", "user_1/f.jpg", [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(got, "hello");
}

}  // namespace
}  // namespace lrtest
