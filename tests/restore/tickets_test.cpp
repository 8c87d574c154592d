// The scoped restore ticket: reuse window, default validity, download base, failures, and
// ticket prefetch in chunks.
#include <gtest/gtest.h>

#include "account_support.h"
#include "fake_client.h"
#include "restore_catalog.h"
#include "restore_tickets.h"

using namespace lrtest;
namespace tk = lr::restore_tickets;
using nlohmann::json;

namespace {

class Tickets : public ::testing::Test {
 protected:
  void SetUp() override {
    tk::forget();
    // The catalogue's client becomes the fake and the ticket clock becomes now_, so every test
    // controls both the answers and the time; TearDown resets both to nullptr.
    lr::restore_catalog::set_client(&fake_);
    // The lambda reads now_ on each call, so changing now_ moves the clock.
    tk::set_clock([this] { return now_; });
  }
  void TearDown() override {
    lr::restore_catalog::set_client(nullptr);
    tk::set_clock(nullptr);
    tk::forget();
  }
  // Answers every ticket request with one ticket expiring at `expires` (null: no expiry).
  void issue(json expires, std::string url = "http://b2.test/file/bkt/user_38/x.jpg") {
    // Captured by value, so the answer stays valid after issue returns.
    fake_.answer = [expires, url](const lr::http::Request&) {
      json t = {{"b2_key", "user_38/x.jpg"}, {"download_url", url}, {"required_headers", {{"Authorization", "tok"}}}};
      if (!expires.is_null()) t["expires_at"] = expires;
      return FakeClient::json_answer(200, json{{"ok", true}, {"tickets", json::array({t})}}.dump());
    };
  }
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const lr::api::HttpError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return "";
  }

  ScopedAdminBase admin_{"http://admin.test"};
  FakeClient fake_;
  // Starting far from zero makes a small expires_at such as 5 lie in the past.
  double now_ = 2'000'000;
};

}  // namespace

TEST_F(Tickets, ReuseNeedsMoreThanFiveSecondsLeft) {
  struct Case {
    const char* name;
    json expires;   // relative to now when a number
    double later;   // seconds until the second download
    size_t want_calls;
  };
  // A ticket is reused only with more than 5 s left: 3 s asks again and 10 s reuses. No expiry
  // counts as 300 s, so at 294 s there are 6 s left and it is reused; at 296 s only 4 s are left
  // and it is renewed.
  const Case cases[] = {
      {"3 s left: asked again", 3.0, 0, 2},
      {"10 s left: reused", 10.0, 0, 1},
      {"no expiry lasts 300 s: reused at 294 s", nullptr, 294, 1},
      {"no expiry lasts 300 s: renewed at 296 s", nullptr, 296, 2},
  };
  for (const auto& c : cases) {
    // The ticket cache and the request log start empty in each case.
    tk::forget();
    fake_.clear();
    issue(c.expires.is_null() ? json(nullptr) : json(now_ + c.expires.get<double>()));
    tk::obtain("38", {"user_38/a.jpg"});
    now_ += c.later;
    tk::obtain("38", {"user_38/b.jpg"});
    EXPECT_EQ(fake_.requests().size(), c.want_calls) << c.name;
    // Restores the clock so the next case starts at the same now_.
    now_ -= c.later;
  }
}

TEST_F(Tickets, TicketRequestAndDownloadBase) {
  issue(now_ + 900);
  // Leading slashes are dropped. /other/z.jpg is outside user_38/, and /user_38/ equals the prefix
  // without being longer, so the third key becomes the sample.
  tk::ScopedTicket t = tk::obtain("38", {"/other/z.jpg", "/user_38/", "/user_38/sources/cam/a.jpg"});
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].url, "http://admin.test/api/lumarest/public/restore/tickets");
  EXPECT_EQ(reqs[0].timeout_s, 30);
  // The sample key is the first one under the account's prefix (and longer than it).
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(R"({"user_id": 38, "items": [{"b2_key": "user_38/sources/cam/a.jpg", "size_bytes": 0}],
                            "ttl_seconds": 900})"));
  EXPECT_EQ(t.prefix, "user_38/");
  // The download base is the ticket URL cut before the sample key.
  EXPECT_EQ(t.download_url, "http://b2.test/file/bkt/");
  EXPECT_EQ(t.required_headers, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "tok"}}));
  EXPECT_EQ(t.expires_at, now_ + 900);

  struct Case {
    std::string url, sample, want;
  };
  // The URL is cut where the sample key starts, also when the key's # appears URL-encoded as %23.
  // When the sample is absent, the /file/bucket/ part is kept. Repeated trailing slashes become
  // one, and a missing one is added.
  const Case cases[] = {
      {"https://f005.host/file/bucket/user_7/a/b.jpg", "user_9/zzz", "https://f005.host/file/bucket/"},
      {"http://127.0.0.1:9000/file/b/user_7/a%23b.jpg", "user_7/a#b.jpg", "http://127.0.0.1:9000/file/b/"},
      {"http://h.test/dl/user_7/a.jpg", "user_7/a.jpg", "http://h.test/dl/"},
      {"http://h.test/dl///", "user_7/a.jpg", "http://h.test/dl/"},
      {"http://h.test/dl", "user_7/a.jpg", "http://h.test/dl/"},
  };
  for (const auto& c : cases) EXPECT_EQ(tk::download_base(c.url, c.sample), c.want) << c.url;
}

TEST_F(Tickets, FailuresAreReportedAs502) {
  struct Case {
    const char* name;
    lr::http::Response answer;
    std::string want;
  };
  const Case cases[] = {
      {"transport", FakeClient::transport_failure("Connection refused"),
       "502 restore_ticket_fetch_failed:Connection refused"},
      {"status", FakeClient::json_answer(503, "{}"), "502 restore_ticket_fetch_failed_status_503"},
      {"not json", FakeClient::json_answer(200, "<html>"), "502 restore_ticket_fetch_bad_json"},
      {"ok false", FakeClient::json_answer(200, R"({"ok": false, "tickets": [{}]})"),
       "502 restore_ticket_fetch_bad_response"},
      {"no tickets", FakeClient::json_answer(200, R"({"ok": true, "tickets": []})"),
       "502 restore_ticket_fetch_bad_response"},
      {"blank url", FakeClient::json_answer(200, R"({"ok": true, "tickets": [{"download_url": "  ", "required_headers": {}}]})"),
       "502 restore_ticket_fetch_bad_ticket"},
      {"headers not an object",
       FakeClient::json_answer(200, R"({"ok": true, "tickets": [{"download_url": "http://x/file/b/", "required_headers": []}]})"),
       "502 restore_ticket_fetch_bad_ticket"},
      {"already expired",
       FakeClient::json_answer(200, R"({"ok": true, "tickets": [{"download_url": "http://x/file/b/", "required_headers": {}, "expires_at": 5}]})"),
       "401 restore_ticket_expired"},
  };
  for (const auto& c : cases) {
    // Cleared each time so a cached ticket never answers in place of the case's answer.
    tk::forget();
    // c is captured by reference and the fake is only asked within this iteration.
    fake_.answer = [&](const lr::http::Request&) { return c.answer; };
    EXPECT_EQ(failure([] { tk::obtain("38", {"user_38/a.jpg"}); }), c.want) << c.name;
  }
}

// Prefetch sends the keys in chunks of 200 and returns how many keys were covered.
TEST_F(Tickets, PrefetchChunksAndUsers) {
  std::vector<std::string> keys;
  for (int i = 0; i < 450; ++i) keys.push_back("user_38/k" + std::to_string(i));
  fake_.answer = [](const lr::http::Request&) { return FakeClient::json_answer(200, R"({"ok": true, "tickets": []})"); };
  EXPECT_EQ(tk::prefetch("38", keys), 450u);
  auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : reqs) {
    json body = json::parse(r.body);
    sizes.push_back(body["items"].size());
    EXPECT_FALSE(body.contains("ttl_seconds"));
    EXPECT_EQ(body["user_id"], 38);
  }
  // 450 keys split as 200 + 200 + 50, and the third chunk starts at k400.
  EXPECT_EQ(sizes, (std::vector<size_t>{200, 200, 50}));
  EXPECT_EQ(json::parse(reqs[2].body)["items"][0], json::parse(R"({"b2_key": "user_38/k400", "size_bytes": 0})"));
  // Prefetched tickets never become the scoped ticket.
  EXPECT_EQ(failure([] { tk::obtain("38", {"user_38/a"}); }), "502 restore_ticket_fetch_bad_response");

  // The first failing chunk ends the request; the chunks before it were sent.
  fake_.clear();
  int calls = 0;
  // Only the second request fails, so exactly two requests go out and the third chunk is never
  // sent.
  fake_.answer = [&](const lr::http::Request&) {
    return ++calls == 2 ? FakeClient::json_answer(503, "") : FakeClient::json_answer(200, R"({"ok": true, "tickets": []})");
  };
  EXPECT_EQ(failure([&] { tk::prefetch("38", keys); }), "502 admin_restore_tickets_status_503");
  EXPECT_EQ(fake_.requests().size(), 2u);
  // tickets given as an object instead of an array is a bad response.
  fake_.answer = [](const lr::http::Request&) { return FakeClient::json_answer(200, R"({"ok": true, "tickets": {}})"); };
  EXPECT_EQ(failure([&] { tk::prefetch("38", keys); }), "502 admin_restore_tickets_bad_response");
  fake_.answer = [](const lr::http::Request&) { return FakeClient::transport_failure("timed out"); };
  EXPECT_EQ(failure([&] { tk::prefetch("38", keys); }), "502 admin_restore_tickets_failed: timed out");

  struct UserCase {
    std::string identity, key, want;
  };
  // A non-empty identity wins. Otherwise the number after user_ up to a slash is used; "user_7"
  // without a slash and "user_x7" fail with 400.
  const UserCase users[] = {
      {"38", "user_7/a.jpg", "38"},
      {"", "user_7/a.jpg", "7"},
      {"", "user_7", ""},
      {"", "user_x7/a.jpg", ""},
      {"", "sources/a.jpg", ""},
  };
  for (const auto& u : users) {
    std::string got;
    std::string why = failure([&] { got = tk::user_for_key(u.identity, u.key); });
    if (u.want.empty()) {
      EXPECT_EQ(why, "400 cannot_resolve_user_id") << u.key;
    } else {
      EXPECT_EQ(got, u.want) << u.key;
    }
  }
}
