// Ticket request and byte upload against the devcloud's admin and B2 sides.
#include <gtest/gtest.h>

#include "cloud_support.h"
#include "config.h"
#include "routes/api_admin_bridge_upload.h"
#include "test_support.h"

namespace lrtest {
namespace {

namespace bridge = lr::routes::api_admin_bridge;
using Outcome = bridge::ByteUploadResult::Outcome;

// normalize_header_value percent-encodes each UTF-8 byte outside a safe set of punctuation. It
// keeps valid %XX escapes with their hex upper-cased, and encodes '+', '#', '[', ']' and a lone
// '%'. Escapes that decode to invalid UTF-8 are replaced by the encoded bytes of U+FFFD.
TEST(HeaderNormalisation, Table) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"space and e-acute", "photo one é.jpg", "photo%20one%20%C3%A9.jpg"},
      {"already encoded stays", "photo%20one.jpg", "photo%20one.jpg"},
      {"plus becomes %2B", "a+b.jpg", "a%2Bb.jpg"},
      {"encoded plus stays", "a%2Bb.jpg", "a%2Bb.jpg"},
      {"safe punctuation stays", "x()'!$*;=:@~-_./y", "x()'!$*;=:@~-_./y"},
      {"hash, brackets, percent sign", "a#[b]%.jpg", "a%23%5Bb%5D%25.jpg"},
      {"lower-case escapes come out upper", "%c3%a9", "%C3%A9"},
      {"invalid UTF-8 becomes U+FFFD", "a%FFb", "a%EF%BF%BDb"},
      {"numeric text unchanged", "1718000000000", "1718000000000"},
      {"astral code point", "\xF0\x90\x90\x80", "%F0%90%90%80"},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::normalize_header_value(c.in), c.out) << c.name;
}

// Statuses 408, 409, 425, 429, 500, 502, 503 and 504 count as passing failures, while 501 and the
// 2xx and 4xx statuses listed do not.
TEST(PassingFailures, Statuses) {
  for (long s : {408, 409, 425, 429, 500, 502, 503, 504}) EXPECT_TRUE(bridge::is_passing_failure(s)) << s;
  for (long s : {200, 201, 400, 401, 403, 404, 501}) EXPECT_FALSE(bridge::is_passing_failure(s)) << s;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registers the user, so a ticket request for this e-mail resolves to user_id 7 and names
    // start with "user_7/".
    cloud_.control("users", {{"email", "ana@example.com"}, {"user_id", 7}, {"plan_code", "basic-mth"}});
  }
  bridge::TicketResult tickets(const json& files) {
    // The e-mail is passed with surrounding spaces and capitals so that its normalisation can be
    // checked in the sent body.
    return bridge::admin_get_upload_tickets_public("  Ana@Example.com ", files, client_);
  }
  Cloud cloud_;
  // Requests aimed at the admin base URL go to the devcloud. Each call updates last_body,
  // last_headers and the calls counter.
  RedirectClient client_{lr::config::admin_base_url(), cloud_.base()};
  TempDir tmp_;
};

TEST_F(BridgeTest, NamesAreStoredUnderTheExactKey) {
  const std::vector<std::string> names = {"a b.jpg", "é.jpg", "1+1.jpg", "c#d.jpg", "(x) y's!.jpg"};
  json files = json::array();
  for (const auto& n : names) {
    write_file(tmp_ / n, "bytes of " + n);
    // Each entry's size is the exact length of the bytes written to the file.
    files.push_back({{"relpath", "sources/l/" + n}, {"size", ("bytes of " + n).size()}});
  }
  auto t = tickets(files);
  ASSERT_TRUE(t.ok) << t.error;
  ASSERT_EQ(t.tickets.size(), names.size());
  // The ticket request went out with the e-mail trimmed and lower-cased.
  EXPECT_EQ(json::parse(client_.last_body)["email"], "ana@example.com");
  for (size_t i = 0; i < names.size(); ++i) {
    // Tickets come back in request order, so tickets[i] belongs to names[i].
    auto up = bridge::admin_upload_bytes_b2((tmp_ / names[i]).string(), t.tickets[i], client_);
    EXPECT_EQ(up.outcome, Outcome::Stored) << names[i] << " " << up.error;
    // The stored name is the relpath under "user_7/", byte for byte, despite spaces, '+', '#',
    // quotes and brackets.
    EXPECT_EQ(up.answer["fileName"], "user_7/sources/l/" + names[i]);
    EXPECT_EQ(up.answer["contentLength"], ("bytes of " + names[i]).size());
  }
  json objs = cloud_.objects("user_7/");
  std::set<std::string> stored;
  for (const auto& o : objs) stored.insert(o["fileName"].get<std::string>());
  for (const auto& n : names) EXPECT_TRUE(stored.count("user_7/sources/l/" + n)) << n;
}

TEST_F(BridgeTest, TicketErrorsCarryTheStatusOrTheShape) {
  write_file(tmp_ / "a.jpg", "abc");
  json files = json::array({{{"relpath", "sources/l/a.jpg"}, {"size", 3}}});
  // A 200 whose body lacks the expected fields fails with "invalid shape" followed by the compact
  // body.
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"}, {"status", 200}, {"body", {{"ok", false}}}});
  auto shape = tickets(files);
  EXPECT_FALSE(shape.ok);
  EXPECT_EQ(shape.error, "admin ticket invalid shape: {\"ok\":false}");

  // A refusal carries the status and the body. transport_error stays false because the server did
  // answer.
  cloud_.control("faults", {{"path", "/api/lumarest/public/upload/tickets"}, {"status", 403},
                            {"body", {{"ok", false}, {"error", "no_active_subscription"}}}});
  auto refused = tickets(files);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "admin ticket http 403: {\"error\":\"no_active_subscription\",\"ok\":false}");
  EXPECT_FALSE(refused.transport_error);

  // An empty list still asks (the caller decides whether to call at all).
  auto empty = tickets(json::array());
  EXPECT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.tickets.size(), 0u);

  // A connection that fails sets transport_error instead of an http status.
  RedirectClient nowhere(lr::config::admin_base_url(), "http://127.0.0.1:9");
  auto down = bridge::admin_get_upload_tickets_public("ana@example.com", files, nowhere);
  EXPECT_FALSE(down.ok);
  EXPECT_TRUE(down.transport_error);
}

TEST_F(BridgeTest, ByteUploadOutcomes) {
  write_file(tmp_ / "a.jpg", "abc");
  json files = json::array({{{"relpath", "sources/l/a.jpg"}, {"size", 3}}});
  auto t = tickets(files);
  ASSERT_TRUE(t.ok) << t.error;
  const json ticket = t.tickets[0];
  const std::string path = (tmp_ / "a.jpg").string();

  // A 429 from the byte upload is Unavailable, and the error names the status.
  cloud_.control("faults", {{"path", "/b2api/*"}, {"status", 429}, {"body", {{"code", "too_many_requests"}}}});
  auto busy = bridge::admin_upload_bytes_b2(path, ticket, client_);
  EXPECT_EQ(busy.outcome, Outcome::Unavailable);
  EXPECT_EQ(busy.error.rfind("service unavailable (429): ", 0), 0u) << busy.error;

  // Any 2xx, here 201 with an empty object, counts as Stored.
  cloud_.control("faults", {{"path", "/b2api/*"}, {"status", 201}, {"body", "{}"}});
  EXPECT_EQ(bridge::admin_upload_bytes_b2(path, ticket, client_).outcome, Outcome::Stored);

  // A dropped connection is also Unavailable, marked as transport in the error.
  cloud_.control("faults", {{"path", "/b2api/*"}, {"drop", true}});
  auto dropped = bridge::admin_upload_bytes_b2(path, ticket, client_);
  EXPECT_EQ(dropped.outcome, Outcome::Unavailable);
  EXPECT_EQ(dropped.error.rfind("service unavailable (transport): ", 0), 0u) << dropped.error;

  // An expired upload token is Refused with status 401, not Unavailable.
  cloud_.control("tokens/expire", {{"kind", "upload"}});
  auto expired = bridge::admin_upload_bytes_b2(path, ticket, client_);
  EXPECT_EQ(expired.outcome, Outcome::Refused);
  EXPECT_EQ(expired.status, 401);

  // A ticket without a token never reaches the network.
  json no_token = ticket;
  no_token.erase("auth_token");
  // The unchanged counter proves that neither bad ticket made a request.
  const int before = client_.calls;
  auto bad = bridge::admin_upload_bytes_b2(path, no_token, client_);
  EXPECT_EQ(bad.outcome, Outcome::BadTicket);
  EXPECT_EQ(bad.error, "bad B2 ticket");
  json no_name = ticket;
  no_name["required_headers"].erase("X-Bz-File-Name");
  EXPECT_EQ(bridge::admin_upload_bytes_b2(path, no_name, client_).outcome, Outcome::BadTicket);
  EXPECT_EQ(client_.calls, before);

  // A missing local file gives FileError, and the message carries the full path.
  auto gone = bridge::admin_upload_bytes_b2((tmp_ / "gone.jpg").string(), ticket, client_);
  EXPECT_EQ(gone.outcome, Outcome::FileError);
  EXPECT_EQ(gone.error, "file not found: " + (tmp_ / "gone.jpg").string());
}

TEST_F(BridgeTest, LowerCaseFileNameHeaderAndInfoValues) {
  write_file(tmp_ / "b.jpg", "hello");
  auto t = tickets(json::array({{{"relpath", "sources/l/b.jpg"}, {"size", 5}}}));
  ASSERT_TRUE(t.ok) << t.error;
  json ticket = t.tickets[0];
  json& h = ticket["required_headers"];
  h.erase("X-Bz-File-Name");
  // The file name comes from a lower-case header name with an unescaped value.
  h["x-bz-file-name"] = "user_7/sources/l/b c+.jpg";  // raw, as a careless peer might send it
  h["X-Bz-Info-src_last_modified_millis"] = "1718000000000";
  h["X-Bz-Info-author"] = "Zoë";
  auto up = bridge::admin_upload_bytes_b2((tmp_ / "b.jpg").string(), ticket, client_);
  ASSERT_EQ(up.outcome, Outcome::Stored) << up.error;
  // The stored name is the unescaped name, because the value was encoded on the way out.
  EXPECT_EQ(up.answer["fileName"], "user_7/sources/l/b c+.jpg");
  std::map<std::string, std::string> sent(client_.last_headers.begin(), client_.last_headers.end());
  // The sent value is percent-encoded under the same lower-case name. A numeric info value stays
  // unchanged, a non-ASCII one is encoded, and the ticket's auth_token is sent as is for
  // Authorization.
  EXPECT_EQ(sent["x-bz-file-name"], "user_7/sources/l/b%20c%2B.jpg");
  EXPECT_EQ(sent["X-Bz-Info-src_last_modified_millis"], "1718000000000");
  EXPECT_EQ(sent["X-Bz-Info-author"], "Zo%C3%AB");
  EXPECT_EQ(sent["Authorization"], ticket["auth_token"]);
}

}  // namespace
}  // namespace lrtest
