// The download relay against the devcloud's storage: bytes and headers as stored, keys
// with characters that need encoding, storage failures, and a client that goes away.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "account_support.h"
#include "api.h"
#include "devcloud.h"
#include "restore_catalog.h"
#include "restore_tickets.h"
#include "test_support.h"

using namespace lrtest;
using nlohmann::json;
namespace tk = lr::restore_tickets;

namespace {

// Same seed, same bytes, so a failure reproduces. Each byte is the low 8 bits of one generator
// output.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Standard padded base64, used to send binary content inside the devcloud's JSON. A two-byte tail
// gives three characters and one '='. A one-byte tail gives two characters and "==". Empty input
// gives an empty string.
std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Each test gets a fresh devcloud with user 7 registered, the admin base pointed at it, and
// cleared tickets. It also gets a local server that mounts the /dl relay on a free port, listening
// on its own thread. TearDown stops the server before joining, since listen returns only after
// stop.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud_.start();
    control_ = std::make_unique<httplib::Client>("127.0.0.1", cloud_.port());
    // Staging the 48 MiB object sends 64 MiB of JSON; under the sanitizers on a slow machine
    // the devcloud takes longer than the client's default 5 s to take it in.
    control_->set_read_timeout(std::chrono::seconds(120));
    control_->set_write_timeout(std::chrono::seconds(120));
    ASSERT_EQ(control("/__devcloud/users", {{"email", "ana@example.com"}, {"user_id", 7}}), 200);
    admin_ = std::make_unique<ScopedAdminBase>(cloud_.base_url());
    tk::forget();
    // The relay as the service mounts it, for an account whose keys name it.
    lr::api::mount(server_, {"t", "", {{"GET", "/dl", lr::api::no_body({{"path", lr::api::Type::String, true}}),
                                         [](lr::api::Request& r) -> lr::api::Response {
                                           // The account comes only from the key, since the
                                           // identity passed is empty. A key without "user_7/"
                                           // therefore fails with 400, as StorageFailures checks.
                                           std::string key = r.query["path"];
                                           return tk::download(tk::user_for_key("", key), key);
                                         }}}});
    // Binds before starting the thread, so port_ is known before any request is made.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(wait_for([this] { return server_.is_running(); }));
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
    admin_.reset();
    tk::forget();
  }
  // Returns 0 when no response arrives, so callers compare a status instead of dereferencing a
  // missing result.
  int control(const std::string& path, const json& body) {
    auto r = control_->Post(path.c_str(), body.dump(), "application/json");
    return r ? r->status : 0;
  }
  void store(const std::string& name, const std::string& content, const std::string& type = "image/jpeg") {
    ASSERT_EQ(control("/__devcloud/objects",
                      {{"name", name}, {"content_base64", base64(content)}, {"content_type", type}}),
              200);
  }
  // Through libcurl, which leaves header values as they were sent.
  lr::http::Response get(const std::string& key) {
    lr::http::Request req;
    // The key is percent-encoded, so '#', '?', '+', spaces and UTF-8 reach the relay's path
    // parameter intact.
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/dl?path=" + lr::http::percent_encode_path(key);
    return lr::http::default_client().perform(req);
  }

  devcloud::DevCloud cloud_{devcloud::Options{}};
  std::unique_ptr<httplib::Client> control_;
  std::unique_ptr<ScopedAdminBase> admin_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace

TEST_F(Download, RelaysBytesAndHeadersAsStored) {
  const std::string big = random_bytes(3 * 262144 + 12345, 1);
  struct Case {
    std::string key, content, type, want_disposition;
  };
  // For names that are not ASCII, the plain filename replaces each non-ASCII byte with '_': two
  // for ü and ï, three for each CJK character. filename* carries the percent-encoded UTF-8. The
  // empty object must still give 200 with an empty body.
  const Case cases[] = {
      {"user_7/sources/cam/multi chunk.nef", big, "image/x-nikon-nef",
       "attachment; filename=\"multi chunk.nef\""},
      {"user_7/sources/cam/a#b?c+d.jpg", "hash and query", "image/jpeg", "attachment; filename=\"a#b?c+d.jpg\""},
      {"user_7/sources/cam/ünï 自由.jpg", "utf-8", "image/jpeg", "attachment; filename=\"__n__ ______.jpg\"; filename*=UTF-8''%C3%BCn%C3%AF%20%E8%87%AA%E7%94%B1.jpg"},
      {"user_7/sources/cam/empty.jpg", "", "image/jpeg", "attachment; filename=\"empty.jpg\""},
  };
  for (const auto& c : cases) store(c.key, c.content, c.type);
  for (const auto& c : cases) {
    auto r = get(c.key);
    EXPECT_EQ(r.status, 200) << c.key << " " << r.body.substr(0, 200);
    // EXPECT_TRUE on == avoids printing megabytes of binary when the bodies differ.
    EXPECT_TRUE(r.body == c.content) << c.key << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.key;
    EXPECT_EQ(r.header("Content-Disposition"), c.want_disposition) << c.key;
  }
  // One ticket served every download.
  httplib::Client ctl("127.0.0.1", cloud_.port());
  // The devcloud lists the restore tickets it issued. Exactly one means the relay reused its
  // ticket across all four downloads.
  auto tickets = json::parse(ctl.Get("/__devcloud/tickets?kind=restore")->body);
  EXPECT_EQ(tickets["tickets"].size(), 1u) << tickets;
}

TEST_F(Download, StorageFailures) {
  store("user_7/sources/cam/there.jpg", "x");
  struct Case {
    const char* name;
    json fault;  // null: none
    std::string key;
    int want_status;
    std::string want_detail_prefix;
  };
  // Storage errors become 502, except a missing object, which is 404. The 503 detail is an object
  // whose dumped keys appear sorted, which the expected prefix relies on.
  const Case cases[] = {
      {"missing object", nullptr, "user_7/sources/cam/none.jpg", 404, "\"b2_not_found\""},
      {"storage error", {{"path", "/file/*"}, {"status", 503}}, "user_7/sources/cam/there.jpg", 502,
       "{\"headers_sent\":[\"Authorization\"],\"status\":503,\"url\":\"" + cloud_.base_url() +
           "/file/lumarest-dev/user_7/sources/cam/there.jpg\"}"},
      {"dropped connection", {{"path", "/file/*"}, {"drop", true}}, "user_7/sources/cam/there.jpg", 502,
       "\"b2_download_failed:"},
      {"ticket refused", {{"path", "/api/lumarest/public/restore/tickets"}, {"status", 500}},
       "user_7/sources/cam/there.jpg", 502, "\"restore_ticket_fetch_failed_status_500\""},
  };
  for (const auto& c : cases) {
    // Clears cached tickets so each case fetches its own; the "ticket refused" case needs that
    // fetch to happen.
    tk::forget();
    if (!c.fault.is_null()) {
      ASSERT_EQ(control("/__devcloud/faults", c.fault), 200);
    }
    auto r = get(c.key);
    EXPECT_EQ(r.status, c.want_status) << c.name;
    // Parsing without exceptions turns a non-JSON body into a discarded value, so the next
    // assertion reports the body instead of throwing.
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.contains("detail")) << c.name << ": " << r.body;
    // rfind with position 0 tests whether the dumped detail starts with the expected prefix.
    EXPECT_EQ(body["detail"].dump().rfind(c.want_detail_prefix, 0), 0u) << c.name << ": " << r.body;
    httplib::Client ctl("127.0.0.1", cloud_.port());
    // Removes faults after every case so they don't carry into the next one.
    ctl.Delete("/__devcloud/faults");
  }
  // Without a user in the key or the identity, no download is attempted.
  auto r = get("sources/cam/there.jpg");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"detail": "cannot_resolve_user_id"})"));
}

TEST_F(Download, ClientLeavingEndsTheStorageRequest) {
  const std::string big = random_bytes(48 << 20, 2);
  store("user_7/sources/cam/big.mov", big, "video/quicktime");
  for (int round = 0; round < 3; ++round) {
    httplib::Client c("127.0.0.1", port_);
    size_t got = 0;
    // Returning false from the content callback aborts the transfer, so the request fails after
    // about 1 MiB has been received.
    auto r = c.Get("/dl?path=user_7/sources/cam/big.mov", [&](const char*, size_t n) {
      got += n;
      return got < (1 << 20);  // read about 1 MiB, then hang up
    });
    EXPECT_FALSE(r);
    EXPECT_GE(got, 1u << 20);
    // The relay's storage request and its thread end promptly, not after 48 MiB.
    EXPECT_TRUE(wait_for([] { return tk::active_relays() == 0; }, std::chrono::seconds(5)))
        << "round " << round << ": " << tk::active_relays() << " storage requests still running";
  }
  // The relay still serves a whole download afterwards.
  auto whole = get("user_7/sources/cam/big.mov");
  EXPECT_EQ(whole.body.size(), big.size());
  EXPECT_TRUE(whole.body == big);
  EXPECT_EQ(tk::active_relays(), 0);
}
