#pragma once
// A whole backup through the real binaries: a folder of photos, the backend as its own
// process against the devcloud, restarts, and the final audit that storage, the local
// records, the queue, the catalogue and the usage events agree. Shared by the crash and
// fault tests and by bench/soak, which runs them bigger through environment variables.
#include <gtest/gtest.h>
#include <httplib.h>

#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <set>

#include "b2_client.h"
#include "cloud_support.h"
#include "db.h"
#include "test_support.h"

namespace lrtest {

inline long env_long(const char* name, long dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : dflt;
}

struct AuditCounts {
  size_t expected = 0;    // files in the watched folder
  size_t stored = 0;      // stored under their key with the right SHA-1
  size_t lost = 0;        // not stored, or stored with another SHA-1
  size_t duplicated = 0;  // extra versions of a stored file
  size_t stuck = 0;       // queue rows in an in-flight state, or still pending
  size_t errors = 0;      // queue rows in "error"
  size_t unrecorded = 0;  // stored files without a matching uploaded_files record
  size_t uncatalogued = 0;
  size_t no_usage = 0;
};

class BackupHarness {
 public:
  BackupHarness() {
    home_ = sandbox_.path() / "home";
    photos_ = home_ / "Photos";
    fs::create_directories(home_ / "tmp");
    cloud_.add_user("ana@example.com", 7);
    write_file(home_ / ".lumarest" / "identity.json",
               R"({"user_id":7,"email":"ana@example.com","name":"Ana","registered":true})");
    port_ = free_port();
    env_ = {{"HOME", home_.string()},
            {"TMPDIR", (home_ / "tmp").string()},
            {"XDG_DATA_HOME", (home_ / "xdg").string()},
            {"LR_BACKEND_PORT", std::to_string(port_)},
            {"LR_ADMIN_BASE_URL", cloud_.base()},
            {"LR_DISABLE_WATCHDOG", "1"}};
  }
  ~BackupHarness() { stop(SIGKILL); }

  // `count` photos of 1 KiB to `max_kib` KiB with distinct content, in a few sub-folders.
  // `first` numbers them on after an earlier batch.
  void make_photos(size_t count, uint32_t seed, size_t max_kib = 48, size_t first = 0) {
    std::mt19937 rng(seed);
    for (size_t i = first; i < first + count; ++i) {
      std::string name =
          "roll" + std::to_string(i % 5) + "/IMG_" + std::to_string(1000 + i) + ".jpg";
      std::string bytes = "photo " + std::to_string(i) + " ";
      bytes.resize(1024 + rng() % ((max_kib - 1) * 1024), static_cast<char>('a' + i % 26));
      write_file(photos_ / name, bytes);
      files_[name] = sha1_hex(bytes);
    }
  }

  void start() {
    backend_ = std::make_unique<Child>(LR_BACKEND_BIN, env_, sandbox_.path(),
                                       "backend" + std::to_string(runs_++));
  }
  bool healthy() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(1);
    c.set_read_timeout(5);
    auto r = c.Get("/health");
    return r && r->status == 200;
  }
  void watch_photos() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    auto r = c.Post("/dirs", json{{"path", photos_.string()}, {"recursive", true}}.dump(),
                    "application/json");
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
  }
  // One number read from the backend's database while it runs (-1 when unreadable).
  int64_t db_count(const std::string& sql) {
    try {
      auto c = lr::db::Connection::open((home_ / ".lumarest" / "lumarest.db").string(), 2000);
      auto st = c->prepare_uncached(sql);
      return st.step() ? st.col_int(0) : -1;
    } catch (const std::exception&) {
      return -1;
    }
  }
  // Rows not done and retry records, for a failure message.
  std::string queue_report() {
    std::ostringstream out;
    try {
      auto c = lr::db::Connection::open((home_ / ".lumarest" / "lumarest.db").string(), 2000);
      auto st = c->prepare_uncached(
          "SELECT id, status, COALESCE(error, ''), sha1 IS NULL FROM queue WHERE status <> 'done' LIMIT 20");
      while (st.step())
        out << "\n  #" << st.col_int(0) << " " << st.col_text(1) << " " << st.col_text(2)
            << (st.col_int(3) ? " (no sha1)" : "");
      auto r = c->prepare_uncached(
          "SELECT path, attempts, last_error, next_attempt_at FROM queue_retry LIMIT 20");
      while (r.step())
        out << "\n  retry " << r.col_text(0) << " attempts " << r.col_int(1) << " " << r.col_text(2)
            << " at " << r.col_int(3);
    } catch (const std::exception& e) {
      out << e.what();
    }
    if (backend_) out << "\n" << backend_->out().substr(backend_->out().size() > 3000 ? backend_->out().size() - 3000 : 0);
    return out.str();
  }
  fs::path spool() const { return home_ / ".lumarest" / "cloud_ingest_spool.jsonl"; }
  void stop(int sig) {
    if (!backend_) return;
    backend_->signal(sig);
    backend_->wait_exit(std::chrono::seconds(15));
    backend_.reset();
  }

  // Objects of the user, newest version first per name.
  std::map<std::string, std::vector<std::string>> stored_versions() {
    std::map<std::string, std::vector<std::string>> out;
    // Held in a local: a range-for over a member of the temporary answer would read it
    // after it is gone.
    const json listing = cloud_.control("GET", "/objects?prefix=user_7/");
    for (const auto& f : listing["files"]) {
      if (f.value("action", "") != "upload") continue;
      out[f["fileName"].get<std::string>()].push_back(
          f["contentSha1"].is_string() ? f["contentSha1"].get<std::string>() : "");
    }
    return out;
  }
  std::string key_of(const std::string& rel) const {
    return "user_7/sources/" + lr::b2::source_label(photos_.string(), lr::config::Platform::Other) +
           "/" + rel;
  }
  // True once every photo is stored with its SHA-1.
  bool all_stored() {
    auto versions = stored_versions();
    for (const auto& [rel, sha1] : files_) {
      auto it = versions.find(key_of(rel));
      if (it == versions.end() || it->second.front() != sha1) return false;
    }
    return true;
  }
  bool queue_settled() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/queue/stats");
    if (!r || r->status != 200) return false;
    json s = json::parse(r->body, nullptr, false);
    if (!s.is_object()) return false;
    for (auto& [k, v] : s.items()) {
      if (k != "done" && k != "error" && v.is_number() && v.get<int64_t>() != 0) return false;
    }
    return true;
  }

  // The end of every run: the backend (started) drains the queue; then one more start sends
  // what a failed report left behind (usage events wait in the outbound queue, catalogue
  // notes in the spool, both for the next start), and the audit reads everything back.
  AuditCounts finish(std::chrono::seconds drain_limit) {
    EXPECT_TRUE(wait_for([&] { return all_stored() && queue_settled(); }, drain_limit))
        << "queue " << db_count("SELECT COUNT(*) FROM queue WHERE status <> 'done'")
        << " rows not done";
    stop(SIGTERM);
    start();
    EXPECT_TRUE(wait_for([&] { return healthy(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(wait_for([&] { return all_reported(); }, std::chrono::seconds(30)));
    stop(SIGTERM);
    return audit();
  }

  // Keys the catalogue holds and keys named by accepted usage events.
  std::pair<std::set<std::string>, std::set<std::string>> reported() {
    std::set<std::string> catalogued, usage_keys;
    const json catalogue = cloud_.control("GET", "/catalogue?user_id=7");
    for (const auto& i : catalogue["items"]) {
      catalogued.insert(i.value("b2_key", ""));
    }
    const json events = cloud_.control("GET", "/ingest-events?kind=usage");
    for (const auto& e : events["ingest-events"]) {
      if (!e.value("accepted", false)) continue;
      auto add = [&](const json& b) {
        if (b.is_object()) usage_keys.insert(b.value("key", ""));
      };
      if (e["body"].is_array()) {
        for (const auto& b : e["body"]) add(b);
      } else {
        add(e["body"]);
      }
    }
    return {catalogued, usage_keys};
  }
  // True once the catalogue and the usage events name every photo.
  bool all_reported() {
    auto [catalogued, usage_keys] = reported();
    for (const auto& [rel, sha1] : files_) {
      if (!catalogued.count(key_of(rel)) || !usage_keys.count(key_of(rel))) return false;
    }
    return true;
  }

  // Reads everything back, once the backend has stopped.
  AuditCounts audit() {
    AuditCounts a;
    a.expected = files_.size();
    auto versions = stored_versions();
    auto [catalogued, usage_keys] = reported();
    lr::db::open_at((home_ / ".lumarest").string());
    std::map<std::string, std::string> records;
    {
      std::lock_guard lk(lr::db::db_lock());
      auto st = lr::db::shared().prepare_uncached(
          "SELECT b2_key, sha1 FROM uploaded_files WHERE user_id = '7'");
      while (st.step()) records[st.col_text(0)] = st.col_text(1);
      auto q =
          lr::db::shared().prepare_uncached("SELECT status, COUNT(*) FROM queue GROUP BY status");
      while (q.step()) {
        std::string s = q.col_text(0);
        if (s == "error") a.errors += q.col_int(1);
        if (s != "done" && s != "error") a.stuck += q.col_int(1);
      }
    }
    lr::db::open_at((sandbox_.path() / "unused").string());
    for (const auto& [rel, sha1] : files_) {
      std::string key = key_of(rel);
      auto it = versions.find(key);
      if (it == versions.end() || it->second.front() != sha1) {
        ++a.lost;
        continue;
      }
      ++a.stored;
      a.duplicated += it->second.size() - 1;
      auto rec = records.find(key);
      if (rec == records.end() || rec->second != sha1) ++a.unrecorded;
      if (!catalogued.count(key)) ++a.uncatalogued;
      if (!usage_keys.count(key)) ++a.no_usage;
    }
    return a;
  }

  static void print(const char* what, const AuditCounts& a) {
    std::cout << "[" << what << "] files expected " << a.expected << ", stored " << a.stored
              << ", lost " << a.lost << ", duplicated " << a.duplicated << ", rows stuck "
              << a.stuck << ", rows in error " << a.errors << ", without record " << a.unrecorded
              << ", not catalogued " << a.uncatalogued << ", without usage event " << a.no_usage
              << std::endl;
  }

  TempDir sandbox_;
  fs::path home_, photos_;
  Cloud cloud_;
  int port_ = 0;
  int runs_ = 0;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> files_;  // relative path -> SHA-1
  std::unique_ptr<Child> backend_;
};

}  // namespace lrtest
