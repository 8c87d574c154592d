// Cloud catalogue reporting: spool, batches, signature, retry and 429, against the devcloud.
#include "workers/cloud_catalog_client.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include "cloud_support.h"
#include "config.h"
#include "test_support.h"

namespace lrtest {
namespace {

namespace cc = lr::cloud_catalog_client;

// The whole file is split on newlines and empty lines are dropped, so a trailing newline adds no
// entry.
std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) out.push_back(l);
  return out;
}

// Returns HMAC-SHA256 as lower-case hex, two digits per byte. buf holds two digits plus the
// terminator.
std::string hmac_hex(const std::string& key, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), d, &n);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

// Each i gives a distinct rel_path, size (1000 + i) and mtime, and b2_key is "user_7/" plus the
// rel_path.
cc::Note note_for(int i) {
  cc::Note n;
  n.rel_path = "sources/pics/img_" + std::to_string(i) + ".jpg";
  n.b2_key = "user_7/" + n.rel_path;
  n.device_id = "dev-1";
  n.source_label = "pics";
  n.size_bytes = 1000 + i;
  n.checksum = std::string(64, 'a');
  n.mtime_epoch = 1700000000 + i;
  return n;
}

class CatalogTest : public ::testing::Test {
 protected:
  // The module keeps its HTTP client, sleep and clock in shared state. Every test injects its own
  // before the reset, and TearDown clears them so no later test uses a client that no longer
  // exists.
  void SetUp() override {
    cloud_.control("users", {{"email", "ana@example.com"}, {"user_id", 7}, {"plan_code", "basic-mth"}});
    cc::set_http_client_for_tests(&client_);
    cc::set_sleep_for_tests([this](double s) { sleeps_.push_back(s); });
    cc::set_clock_for_tests([this] { return clock_; });
    cc::reset_for_tests();
  }
  void TearDown() override {
    cc::set_http_client_for_tests(nullptr);
    cc::set_sleep_for_tests({});
    cc::set_clock_for_tests({});
  }
  std::vector<json> ingests() {
    std::vector<json> out;
    for (const auto& e : cloud_.journal("ingest-events", "kind=files"))
      if (e.value("accepted", false)) out.push_back(body_of(e["body"]));
    return out;
  }
  fs::path spool() const { return home_ / "spool/cloud_ingest_spool.jsonl"; }

  TempDir home_;
  // Members are built in declaration order: env_ needs home_, and client_ needs cloud_. The data
  // folder moves into the temporary home and the ingest key is unset, so requests go out unsigned.
  ScopedEnv env_{{"LR_DATA_DIR", (home_ / "spool").string()}, {"ADMIN_INGEST_KEY", std::nullopt}};
  Cloud cloud_{devcloud::Options{}};
  RedirectClient client_{lr::config::admin_base_url(), cloud_.base()};
  std::vector<double> sleeps_;
  // A fixed clock at 1000 s, which tests change to steer the flush throttle.
  double clock_ = 1000.0;
};

TEST_F(CatalogTest, NotesWaitInTheSpoolWhileTheAdminServerIsDownAndGoOutInBatchesOf50) {
  // With count 0, the fault keeps answering 503 to every ingest request in this test.
  cloud_.control("faults", {{"path", "/api/lumarest/public/files/ingest"}, {"status", 503}, {"count", 0}});
  for (int i = 0; i < 120; ++i) cc::note_uploaded_file(7, note_for(i));
  // Only the first note found the throttle open; its flush failed five times with the waits.
  ASSERT_EQ(sleeps_.size(), 5u);
  // Waits double from 0.5 s, each with under 0.25 s of jitter: 0.5, 1, 2, 4 and 8, which gives
  // five waits.
  const double base[] = {0.5, 1, 2, 4, 8};
  for (int i = 0; i < 5; ++i) {
    EXPECT_GE(sleeps_[i], base[i]);
    EXPECT_LT(sleeps_[i], base[i] + 0.25);
  }
  auto lines = lines_of(spool());
  // All 120 notes remain, one compact JSON line each, with the field order shown in the first
  // line.
  ASSERT_EQ(lines.size(), 120u);
  EXPECT_EQ(lines[0],
            "{\"rel_path\":\"sources/pics/img_0.jpg\",\"b2_key\":\"user_7/sources/pics/img_0.jpg\",\"device_id\":"
            "\"dev-1\",\"source_label\":\"pics\",\"size_bytes\":1000,\"checksum\":\"" +
                std::string(64, 'a') + "\",\"mtime_epoch\":1700000000}");
  EXPECT_TRUE(ingests().empty());

  cloud_.clear_faults();
  // The forced flush sends the spool in batches of 50: 120 notes give 50, 50 and 20. The spool
  // file is removed once everything is sent.
  cc::flush_cloud_ingest(7, true);
  auto sent = ingests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["items"].size(), 50u);
  EXPECT_EQ(sent[1]["items"].size(), 50u);
  EXPECT_EQ(sent[2]["items"].size(), 20u);
  EXPECT_EQ(sent[2]["items"][19]["rel_path"], "sources/pics/img_119.jpg");
  EXPECT_EQ(sent[0]["user_id"], 7);
  EXPECT_FALSE(fs::exists(spool()));
  EXPECT_EQ(cloud_.get("/api/lumarest/public/files/list?user_id=7&limit=500")["items"].size(), 120u);
}

// A spool whose last line was cut short (a full disk, a power cut) loses that line only: the
// next note starts a line of its own and goes out.
TEST_F(CatalogTest, ANoteAfterACutLastLineStartsItsOwnLine) {
  cloud_.control("faults", {{"path", "/api/lumarest/public/files/ingest"}, {"status", 503}, {"count", 0}});
  fs::create_directories(spool().parent_path());
  {
    std::ofstream out(spool(), std::ios::binary);
    // The fragment has no newline and does not parse as JSON.
    out << "{\"rel_path\":\"sources/pics/cut";
  }
  cc::note_uploaded_file(7, note_for(1));
  // The failed flush rewrote the spool without the line that does not parse.
  auto lines = lines_of(spool());
  // Only the new note remains, on a line of its own.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(json::parse(lines[0], nullptr, false).value("rel_path", ""), "sources/pics/img_1.jpg") << lines[0];

  cloud_.clear_faults();
  cc::flush_cloud_ingest(7, true);
  auto sent = ingests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0]["items"].size(), 1u);
  EXPECT_EQ(sent[0]["items"][0]["rel_path"], "sources/pics/img_1.jpg");
}

// Fails every ingest request after the first `ok` ones with status 500.
class FailAfter : public lr::http::Client {
 public:
  FailAfter(lr::http::Client& inner, int ok) : inner_(inner), ok_(ok) {}
  lr::http::Response perform(const lr::http::Request& r) override {
    if (n_++ < ok_) return inner_.perform(r);
    lr::http::Response resp;
    resp.status = 500;
    resp.body = "{\"ok\":false}";
    return resp;
  }

 private:
  lr::http::Client& inner_;
  int ok_;
  int n_ = 0;
};

TEST_F(CatalogTest, AFailedBatchStaysInTheSpoolAndDuplicatesGoOnce) {
  // Only the first request reaches the devcloud, and every later one gets 500.
  FailAfter flaky(client_, 1);
  cc::set_http_client_for_tests(&flaky);
  // A flush at time 0 starts the throttle window, and the clock never moves, so the notes below
  // only append to the spool.
  clock_ = 0;  // every note within the throttle of a flush that never ran: nothing is sent
  cc::flush_cloud_ingest(7, true);  // empty spool: starts the throttle window
  for (int i = 0; i < 60; ++i) cc::note_uploaded_file(7, note_for(i));
  cc::Note again = note_for(3);
  // The duplicate is still spooled, which gives 60 + 1 lines. The deduplication happens at send
  // time, and the older note's size of 1003 goes out.
  again.size_bytes = 999999;  // a later note for the same key: the older one wins
  cc::note_uploaded_file(7, again);
  cc::Note empty = note_for(200);
  empty.rel_path = "   ";
  // A rel_path of only spaces is not spooled.
  cc::note_uploaded_file(7, empty);  // ignored
  EXPECT_EQ(lines_of(spool()).size(), 61u);

  // The first batch of 50 unique keys is sent. The second batch fails, so img_50 to img_59 stay in
  // the spool, while the duplicate of img_3 is dropped because its key was already sent.
  cc::flush_cloud_ingest(7, true);
  auto sent = ingests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["items"].size(), 50u);
  EXPECT_EQ(sent[0]["items"][3]["size_bytes"], 1003);
  auto left = lines_of(spool());
  ASSERT_EQ(left.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(json::parse(left[i])["rel_path"], "sources/pics/img_" + std::to_string(50 + i) + ".jpg");
}

TEST_F(CatalogTest, SignatureIsTheHmacOfTheExactBody) {
  // A second devcloud that requires the body to be signed with key "k3y".
  Cloud signed_cloud(devcloud::Options{.ingest_key = "k3y"});
  signed_cloud.control("users", {{"email", "ana@example.com"}, {"user_id", 7}});
  RedirectClient to_signed(lr::config::admin_base_url(), signed_cloud.base());
  cc::set_http_client_for_tests(&to_signed);
  cc::Note n = note_for(1);
  n.rel_path = "sources/pics/Zoë 日本.jpg";
  n.b2_key = "";
  {
    // The spaces around the key are trimmed before signing, so the signature matches "k3y".
    ScopedEnv key({{"ADMIN_INGEST_KEY", "  k3y  "}});
    ASSERT_TRUE(cc::send_cloud_files_batch({cc::make_item(n)}, 7));
  }
  std::map<std::string, std::string> h(to_signed.last_headers.begin(), to_signed.last_headers.end());
  // The signature is computed over the exact body bytes that were sent.
  EXPECT_EQ(h["X-LR-Signature"], hmac_hex("k3y", to_signed.last_body));
  // Compact, non-ASCII escaped, b2_key falls back to rel_path.
  EXPECT_NE(to_signed.last_body.find("\"rel_path\":\"sources/pics/Zo\\u00eb \\u65e5\\u672c.jpg\",\"b2_key\":\"sources/pics/Zo\\u00eb"),
            std::string::npos)
      << to_signed.last_body;
  // The body starts with user_id and then items, so its key order is fixed.
  EXPECT_EQ(to_signed.last_body.rfind("{\"user_id\":7,\"items\":[", 0), 0u);

  // Without a key: no signature header, and the signing devcloud refuses.
  EXPECT_FALSE(cc::send_cloud_files_batch({cc::make_item(n)}, 7));
  for (const auto& [k, v] : to_signed.last_headers) EXPECT_NE(k, "X-LR-Signature");
}

TEST_F(CatalogTest, TooManyRequestsWaitsItsRetryAfterWithinBounds) {
  struct Case {
    std::string retry_after;
    double wait;
  } cases[] = {{"120", 60.0}, {"Wed, 21 Oct 2015 07:28:00 GMT", 2.0}, {"0.1", 0.5}, {"7", 7.0}};
  for (const auto& c : cases) {
    sleeps_.clear();
    cloud_.control("faults", {{"path", "/api/lumarest/public/files/ingest"},
                              {"status", 429},
                              {"headers", {{"Retry-After", c.retry_after}}}});
    EXPECT_FALSE(cc::send_cloud_files_batch({cc::make_item(note_for(1))}, 7));
    ASSERT_EQ(sleeps_.size(), 1u) << c.retry_after;
    EXPECT_DOUBLE_EQ(sleeps_[0], c.wait) << c.retry_after;
  }
}

TEST_F(CatalogTest, ANoteAppendedWhileAFlushSendsIsKept) {
  // While the flush's request is in flight, an upload notes another file.
  class NoteDuring : public lr::http::Client {
   public:
    explicit NoteDuring(lr::http::Client& inner) : inner_(inner) {}
    lr::http::Response perform(const lr::http::Request& r) override {
      // done_ makes only the first request add a note.
      if (!done_) {
        done_ = true;
        // A note made while a flush is sending only appends to the spool and starts no second
        // flush.
        cc::note_uploaded_file(7, note_for(99));  // finds the flush running: spool only
      }
      return inner_.perform(r);
    }

   private:
    lr::http::Client& inner_;
    bool done_ = false;
  } during(client_);
  cc::set_http_client_for_tests(&during);
  cc::note_uploaded_file(7, note_for(1));
  // After the flush, img_1 has gone out in one ingest and only img_99 is left in the spool.
  auto left = lines_of(spool());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(json::parse(left[0])["rel_path"], "sources/pics/img_99.jpg");
  EXPECT_EQ(ingests().size(), 1u);
}

}  // namespace
}  // namespace lrtest
