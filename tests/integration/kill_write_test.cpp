// SIGKILL while the backend is writing its own files: the identity, the settings and the
// catalogue spool are each found whole afterwards, holding either the value before or the
// value after the write that was cut (never a mixture), and no write the backend answered
// 200 for is lost.
#include <atomic>
#include <fstream>
#include <thread>

#include "backup_harness.h"

using namespace lrtest;

namespace {

// A note long enough that writing it takes more than one system call, uniform enough that
// a mixture of two writes shows.
std::string filler(long n) { return std::string(48 << 10, static_cast<char>('a' + n % 26)) + std::to_string(n); }

struct Writes {
  std::atomic<long> sent{0};   // the highest number posted
  std::atomic<long> acked{0};  // the highest number the backend answered 200 for
};

// Posts numbered values one after another until the backend stops answering.
void keep_writing(int port, Writes& identity, Writes& settings, long from, const std::atomic<bool>& stop) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1);
  c.set_read_timeout(5);
  for (long n = from; !stop; ++n) {
    identity.sent = n;
    auto r = c.Post("/v2/identity/set", json{{"name", "writer " + std::to_string(n)}, {"note", filler(n)}}.dump(),
                    "application/json");
    if (!r) return;
    if (r->status == 200) identity.acked = n;
    settings.sent = n;
    r = c.Post("/settings/filetypes", json::array({".jpg", ".v" + std::to_string(n)}).dump(), "application/json");
    if (!r) return;
    if (r->status == 200) settings.acked = n;
  }
}

// The number a written value carries ("writer 12", ".v12"), or -1.
long number_after(const std::string& s, const std::string& prefix) {
  if (s.rfind(prefix, 0) != 0) return -1;
  try {
    return std::stol(s.substr(prefix.size()));
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(KillMidWrite, IdentitySettingsAndSpoolStayWhole) {
  const long cycles = env_long("LR_SOAK_CYCLES", 10);
  std::mt19937 rng(static_cast<uint32_t>(env_long("LR_SOAK_SEED", std::random_device{}())));
  BackupHarness h;
  h.make_photos(80, 11, 16);
  // The catalogue refuses every batch, so notes pile up in the spool and each flush rewrites
  // it: kills land in appends and in rewrites alike.
  h.cloud_.fault({{"path", "/api/lumarest/public/files/ingest"}, {"status", 503}, {"count", 0}});

  Writes identity, settings;
  long next = 1;
  for (long cycle = 0; cycle < cycles; ++cycle) {
    h.start();
    ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)))
        << "cycle " << cycle << ": " << h.backend_->err().substr(0, 3000) << h.queue_report();
    if (cycle == 0) h.watch_photos();

    // What the last cycle's kill left, as this run of the backend reads it.
    if (cycle > 0) {
      httplib::Client c("127.0.0.1", h.port_);
      auto me = c.Get("/v2/user/me");
      ASSERT_TRUE(me && me->status == 200) << (me ? me->body : "no answer");
      json id = json::parse(me->body, nullptr, false);
      ASSERT_TRUE(id.is_object()) << me->body;
      EXPECT_EQ(id["user_id"], 7) << me->body;
      auto ft = c.Get("/settings/filetypes");
      ASSERT_TRUE(ft && ft->status == 200);
      json exts = json::parse(ft->body, nullptr, false)["exts"];
      ASSERT_TRUE(exts.is_array() && exts.size() == 2) << ft->body;
      EXPECT_EQ(exts[0], ".jpg");
      long s = number_after(exts[1].get<std::string>(), ".v");
      EXPECT_GE(s, settings.acked.load()) << "an acknowledged setting was lost";
      EXPECT_LE(s, settings.sent.load());
    }
    {
      // The identity file itself: whole JSON, the account kept, the note of one write only.
      std::ifstream in(h.home_ / ".lumarest" / "identity.json");
      std::stringstream buf;
      buf << in.rdbuf();
      json id = json::parse(buf.str(), nullptr, false);
      ASSERT_TRUE(id.is_object()) << "cycle " << cycle << ": identity file is not whole JSON ("
                                  << buf.str().size() << " bytes)";
      EXPECT_EQ(id.value("user_id", json()), 7);
      EXPECT_EQ(id.value("email", ""), "ana@example.com");
      if (cycle > 0 && identity.sent > 0) {
        long n = number_after(id.value("name", ""), "writer ");
        EXPECT_GE(n, identity.acked.load()) << "an acknowledged identity write was lost";
        EXPECT_LE(n, identity.sent.load());
        EXPECT_TRUE(id.value("note", "") == filler(n)) << "the note is not the one written with name " << n;
      }
    }
    {
      // The spool: every line but a last one cut short is a whole note.
      std::ifstream in(h.spool());
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_FALSE(json::parse(lines[i], nullptr, false).is_discarded())
            << "cycle " << cycle << ": spool line " << i + 1 << " of " << lines.size() << " is not whole";
      }
    }

    std::atomic<bool> stop{false};
    std::thread writer(keep_writing, h.port_, std::ref(identity), std::ref(settings), next, std::cref(stop));
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    h.stop(SIGKILL);
    stop = true;
    writer.join();
    next = identity.sent + 1;
  }

  // With the catalogue back, everything the spool held reaches it.
  h.cloud_.clear_faults();
  h.start();
  ASSERT_TRUE(wait_for([&] { return h.healthy(); }, std::chrono::seconds(20)));
  auto a = h.finish(std::chrono::seconds(90));
  BackupHarness::print("kill-mid-write", a);
  EXPECT_EQ(a.lost, 0u);
  EXPECT_EQ(a.uncatalogued, 0u);
  EXPECT_GT(identity.acked.load(), cycles) << "too few writes were cut to show anything";
}

}  // namespace
