// The real service binary on a throwaway HOME, fed by a user's everyday habits: a folder
// added through a link, folders dragged in, downloads renamed from their temporary names,
// empty and slowly written files, a watched folder deleted and made again, and settings that
// do not parse.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "db.h"
#include "service_fixture.h"

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string sha256_hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

class IngestProcess : public lrtest::ServiceProcessTest {
 protected:
  json post(const std::string& path, const json& body) {
    auto c = client();
    auto r = c.Post(path, body.dump(), "application/json");
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // path -> its SHA-256, and " duplicate" when it was finished as one. What the upload
  // workers do next (here: no identity on this HOME) is theirs to say.
  std::map<std::string, std::string> rows() {
    std::map<std::string, std::string> out;
    auto c = lr::db::Connection::open(main_db().string(), 5000);
    auto st = c->prepare_uncached(
        "SELECT path, coalesce(checksum, ''), CASE WHEN error = 'duplicate' THEN ' duplicate' ELSE '' END FROM queue");
    while (st.step()) out[st.col_text(0)] = st.col_text(1) + st.col_text(2);
    return out;
  }
  bool has_row(const std::string& path) { return rows().count(path) > 0; }
};

TEST_F(IngestProcess, EverydayHabitsAllEndInTheQueue) {
  env_["LR_WATCH_DEBUG"] = "1";
  auto b = start_serving();
  fs::path real = home_.path() / "Pictures";
  fs::create_directories(real);
  lrtest::write_file(real / "before.jpg", "there before");
  fs::path link = home_.path() / "PicsLink";
  fs::create_directory_symlink(real, link);
  fs::path shoot = home_.path() / "Shoot";
  fs::create_directories(shoot);
  ASSERT_EQ(post("/dirs", {{"path", link.string()}}), json({{"ok", true}}));
  ASSERT_EQ(post("/dirs", {{"path", shoot.string()}}), json({{"ok", true}}));
  std::string L = link.string();
  ASSERT_TRUE(lrtest::wait_for([&] { return has_row(L + "/before.jpg"); })) << b->out();

  // A new file written through the real path is queued under the stored spelling.
  lrtest::write_file(real / "new.jpg", "new photo");
  // A folder of photos dragged in from elsewhere.
  lrtest::write_file(home_.path() / "card" / "trip" / "a.jpg", "trip a");
  lrtest::write_file(home_.path() / "card" / "trip" / "day2" / "b.jpg", "trip b");
  fs::rename(home_.path() / "card" / "trip", real / "trip");
  // A browser download, renamed from its temporary name at once.
  lrtest::write_file(real / "download.jpg.part", "downloaded photo");
  fs::rename(real / "download.jpg.part", real / "download.jpg");
  // Two empty files: neither is a duplicate of the other.
  lrtest::write_file(real / "empty1.jpg", "");
  lrtest::write_file(real / "empty2.jpg", "");
  // A slow writer: the first half now, the rest a moment later.
  std::string slow_content = std::string(300000, 's') + std::string(300000, 't');
  {
    std::ofstream slow(real / "slow.jpg", std::ios::binary);
    slow << slow_content.substr(0, 300000) << std::flush;
    std::this_thread::sleep_for(1200ms);
    slow << slow_content.substr(300000);
  }
  // A watched folder deleted and made again with a photo in it.
  fs::remove_all(shoot);
  fs::create_directories(shoot);
  lrtest::write_file(shoot / "again.jpg", "shot again");

  std::map<std::string, std::string> want_prefix = {
      {L + "/before.jpg", sha256_hex("there before")},
      {L + "/new.jpg", sha256_hex("new photo")},
      {L + "/trip/a.jpg", sha256_hex("trip a")},
      {L + "/trip/day2/b.jpg", sha256_hex("trip b")},
      {L + "/download.jpg", sha256_hex("downloaded photo")},
      {L + "/empty1.jpg", sha256_hex("")},
      {L + "/empty2.jpg", sha256_hex("")},
      {L + "/slow.jpg", sha256_hex(slow_content)},
      {shoot.string() + "/again.jpg", sha256_hex("shot again")},
  };
  bool done = lrtest::wait_for([&] { return rows() == want_prefix; }, 30s, 100ms);
  auto got = rows();
  EXPECT_TRUE(done);
  for (const auto& [path, want] : want_prefix) EXPECT_EQ(got[path], want) << path;
  for (const auto& [path, have] : got) EXPECT_TRUE(want_prefix.count(path)) << "unexpected row " << path << ": " << have;
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(10s), 0);
}

TEST_F(IngestProcess, LostEventsRescanEachFolderWithItsOwnRules) {
  fs::path flat = home_.path() / "Flat";
  fs::create_directories(flat / "sub");
  lrtest::write_file(flat / "first.jpg", "there first");
  auto b = start_serving();
  ASSERT_EQ(post("/dirs", {{"path", flat.string()}, {"recursive", false}}), json({{"ok", true}}));
  const std::string F = flat.string();
  ASSERT_TRUE(lrtest::wait_for([&] { return has_row(F + "/first.jpg"); })) << b->out();

  // A stopped reader lets the kernel's event queue for it overflow: everything after the
  // overflow is lost, so only the rescan can find the new photo.
  b->signal(SIGSTOP);
  for (int i = 0; i < 9000; ++i) lrtest::write_file(flat / ("noise" + std::to_string(i) + ".txt"), "n");
  lrtest::write_file(flat / "lost.jpg", "event lost");
  lrtest::write_file(flat / "sub" / "deep.jpg", "below a folder watched without its sub-folders");
  lrtest::write_file(flat / "~$draft.jpg", "an editor's lock name");
  b->signal(SIGCONT);

  ASSERT_TRUE(lrtest::wait_for([&] { return (b->out() + b->err()).find("[watcher] events lost; rescanning " + F) !=
                                            std::string::npos; },
                               20s))
      << "no overflow was reported\n" << b->out();
  ASSERT_TRUE(lrtest::wait_for([&] { return has_row(F + "/lost.jpg"); }, 20s)) << b->out();
  // The rescan and the events still in flight had their chance; nothing else may appear.
  std::this_thread::sleep_for(2500ms);
  std::map<std::string, std::string> want = {{F + "/first.jpg", sha256_hex("there first")},
                                             {F + "/lost.jpg", sha256_hex("event lost")}};
  ASSERT_TRUE(lrtest::wait_for([&] { return rows() == want; }, 10s, 100ms));
  // The service still answers the folder routes at once after the walk.
  auto c = client();
  auto r = c.Get("/dirs");
  ASSERT_TRUE(r && r->status == 200);
  b->signal(SIGTERM);
  EXPECT_EQ(b->wait_exit(10s), 0);
}

TEST_F(IngestProcess, WatcherSettingsThatDoNotParseStopTheStart) {
  struct Case {
    const char* name;
    const char* var;
    const char* value;
  } cases[] = {
      {"words", "LR_WATCH_DEBOUNCE_SEC", "abc"},
      {"unit_suffix", "LR_RECENT_RESTORE_SEC", "3s"},
      {"not_a_number", "LR_WATCH_DEBOUNCE_SEC", "nan"},
      {"negative", "LR_RECENT_RESTORE_SEC", "-1"},
  };
  for (const auto& c : cases) {
    auto env = env_;
    env_[c.var] = c.value;
    auto b = launch(c.name);
    env_ = env;
    EXPECT_EQ(b->wait_exit(10s), 1) << c.name;
    EXPECT_FALSE(healthy()) << c.name;
    std::string err = b->err();
    EXPECT_NE(err.find(std::string("[startup] start-up failed: ") + c.var), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(std::string("'") + c.value + "'"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": one line, no trace: " << err;
  }
  env_["LR_WATCH_DEBOUNCE_SEC"] = " 2.5 ";
  auto ok = start_serving("valid");
  ok->signal(SIGTERM);
  EXPECT_EQ(ok->wait_exit(10s), 0);
}

}  // namespace
