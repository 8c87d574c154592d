// The account routes over HTTP against the devcloud: identity, devices, the admin relays,
// plans, Stripe, feedback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "account_support.h"
#include "admin_client.h"
#include "app.h"
#include "db_settings.h"
#include "db_subscriptions.h"
#include "identity.h"
#include "outbound.h"
#include "restore_db.h"
#include "stripe_client.h"

using nlohmann::json;

namespace lrtest {
namespace {

// Admin key handed to CloudTest through api_key(); several tests search captured output and
// replies for this exact string, so it has to stay distinctive enough that nothing else prints it
// by chance.
constexpr const char* kApiKey = "admin-key-SECRET-1";
// Stripe secret key given only to StripeRoutesTest; tests assert it never shows up in a reply body
// or in captured stdout and stderr.
constexpr const char* kStripeKey = "sk_test_devcloud";
// Signing secret shared by sign_payload in the tests and the webhook route's verifier; a payload
// signed with any other value must be refused.
constexpr const char* kWebhookSecret = "whsec_SECRET_webhook";

class RoutesTest : public CloudTest {
 protected:
  // Order matters: the base SetUp creates home_ and the cloud, the restore folder and Stripe
  // settings are set before the server starts answering, and the port is bound before build_server
  // because build_server takes it.
  void SetUp() override {
    CloudTest::SetUp();
    // Keeps the restore database under the per-test home, so tests never see each other's restore
    // jobs.
    lr::restore_db::set_folder_override((home_.path() / "restore").string());
    // stripe_settings() is virtual and is called here rather than in a constructor, so a subclass
    // override takes effect; the base version returns empty Settings, which leaves Stripe
    // unconfigured.
    lr::stripe::set_for_tests(stripe_settings());
    // Binding first makes the port known before the listener thread starts, so there is no window
    // where another process could take it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    lr::app::build_server(server_, port_);
    // listen_after_bind blocks until stop(), so it runs on its own thread, which TearDown joins.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Without this wait the first call could race the listener and fail to connect.
    ASSERT_TRUE(wait_for([this] { return server_.is_running(); }));
  }
  // stop() must come before join, or the join would wait forever on the blocking listen; the
  // Stripe settings and the restore-log variable are reset so later tests start from the defaults.
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    lr::stripe::set_for_tests({});
    ::unsetenv("LUMAREST_RESTORE_LOG");
    CloudTest::TearDown();
  }
  // Key the test cloud expects from admin calls; the has_authorization checks below depend on it.
  std::string api_key() override { return kApiKey; }
  // Default: no Stripe configuration; StripeRoutesTest supplies real-looking settings.
  virtual lr::stripe::Settings stripe_settings() { return {}; }

  // Sends one request to this fixture's server; body and headers default to empty.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const httplib::Headers& headers = {}) {
    // Forwards to http_call with this fixture's port, so every request goes to the server built in
    // SetUp.
    return http_call(port_, method, path, body, headers);
  }
  // The admin calls the devcloud received on a path (glob).
  json received(const std::string& path) { return journal("requests", "path=" + path); }

  // Lives for the whole test; its handlers come from build_server.
  httplib::Server server_;
  std::thread thread_;
  // Zero until SetUp binds the server.
  int port_ = 0;
};

// ---------------- identity ----------------

TEST_F(RoutesTest, UserMeWithoutIdentity) {
  // With no saved identity the route answers a default record: user_id "user_dev", empty strings
  // and registered false.
  Reply r = call("GET", "/v2/user/me");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"user_id", "user_dev"}, {"email", ""}, {"name", ""}, {"phone", ""},
                                 {"registered", false}, {"source", lr::identity::identity_path()}}));
}

// Table-driven; the cases run in order against one identity file, so each expected stored value
// builds on the cases before it.
TEST_F(RoutesTest, UserMeSaveRules) {
  struct Case {
    std::string name;
    json body;
    int status;
    // Null means this case does not check the file; an empty object for the first case asserts
    // nothing was written.
    json stored;  // the identity afterwards
  };
  // A name alone is refused with 400 because neither email nor user_id is given; in "nulls keep
  // values" the null email leaves the email saved by the previous case, registered flips back to
  // false and user_id 7 is added.
  const Case cases[] = {
      {"only a name", {{"name", "Ana"}}, 400, json::object()},
      {"registered only", {{"registered", true}, {"name", nullptr}}, 200, {{"registered", true}}},
      {"email added", {{"email", "ana@example.com"}, {"phone", "+34 600"}}, 200,
       {{"registered", true}, {"email", "ana@example.com"}, {"phone", "+34 600"}}},
      {"nulls keep values", {{"email", nullptr}, {"user_id", 7}, {"registered", false}}, 200,
       {{"registered", false}, {"email", "ana@example.com"}, {"phone", "+34 600"}, {"user_id", 7}}},
      {"email too long", {{"email", std::string(256, 'a')}}, 422, nullptr},
      {"255 characters of two bytes fit", {{"name", std::string(255 * 2, '\0')}}, 200, nullptr},
      {"phone too long", {{"phone", std::string(65, '1')}}, 422, nullptr},
      {"registered not boolean", {{"registered", "yes"}}, 422, nullptr},
      {"user id not number or text", {{"user_id", json::array({1})}}, 422, nullptr},
      {"not an object", json::array({1}), 422, nullptr},
  };
  // Taken by copy, not by reference, because one case's body is rebuilt in the loop.
  for (auto c : cases) {
    // This case's body becomes 255 two-byte characters, 510 bytes in all; it must still be
    // accepted, so the length limit counts characters, not bytes.
    if (c.name == "255 characters of two bytes fit") {
      std::string n;
      for (int i = 0; i < 255; ++i) n += "\xC3\xB1";  // ñ
      c.body = {{"name", n}};
    }
    // Snapshot so a refused request can be shown to leave the file untouched.
    json before = lr::identity::load();
    Reply r = call("POST", "/v2/user/me", c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Only the 400 case carries this fixed detail; the 422 cases are not checked beyond status.
    if (c.status == 400) {
      EXPECT_EQ(r.json_body(), (json{{"detail", "provide at least email or user_id"}})) << c.name;
    }
    if (c.status != 200) {
      EXPECT_EQ(lr::identity::load(), before) << c.name;
    }
    // On success the reply echoes exactly what was saved, plus the file path.
    if (c.status == 200) {
      EXPECT_EQ(r.json_body()["saved"], lr::identity::load()) << c.name;
      EXPECT_EQ(r.json_body()["path"], lr::identity::identity_path()) << c.name;
    }
    if (!c.stored.is_null()) {
      EXPECT_EQ(lr::identity::load(), c.stored) << c.name;
    }
  }
  // Compact form on disk.
  EXPECT_EQ(read_file(lr::identity::identity_path()).find(": "), std::string::npos);
}

TEST_F(RoutesTest, RegisteredSaveSendsTheRegistrationNotice) {
  // The email carries surrounding spaces on purpose; the notice must send it trimmed, with only
  // email and name and no user_id or registered.
  Reply r = call("POST", "/v2/user/me",
                 json{{"email", "  zoe@example.com "}, {"name", "Zoë"}, {"user_id", "user_9"}, {"registered", true}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The notice is sent asynchronously, so the test polls until the cloud has recorded exactly one
  // call.
  ASSERT_TRUE(wait_for([&] { return received("/api/lumarest/public/register").size() == 1; }));
  json req = received("/api/lumarest/public/register")[0];
  EXPECT_EQ(req["body"], (json{{"email", "zoe@example.com"}, {"name", "Zoë"}}));
  EXPECT_EQ(req["headers"]["has_authorization"], true);

  // Not registered: no notice.
  call("POST", "/v2/user/me", json{{"email", "x@example.com"}, {"registered", false}}.dump());
  // Absence cannot be polled for; a fixed pause gives a wrongly sent notice time to arrive before
  // the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(received("/api/lumarest/public/register").size(), 1u);
}

TEST_F(RoutesTest, IdentitySetMergesAndKeepsUnknownKeys) {
  // Seeds email and a numeric user_id so the merge below can be checked against existing values.
  call("POST", "/v2/user/me", json{{"email", "ana@example.com"}, {"user_id", 7}}.dump());
  // The null email must not erase the saved one, the string user_id replaces the number, and the
  // unknown key tier is kept.
  Reply r = call("POST", "/v2/identity/set", json{{"email", nullptr}, {"tier", "pro"}, {"user_id", "user_8"}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"path", lr::identity::identity_path()}}));
  EXPECT_EQ(lr::identity::load(), (json{{"email", "ana@example.com"}, {"user_id", "user_8"}, {"tier", "pro"}}));
  // Both a JSON array and an empty body are refused with 422.
  EXPECT_EQ(call("POST", "/v2/identity/set", "[1]").status, 422);
  EXPECT_EQ(call("POST", "/v2/identity/set", "").status, 422);
}

TEST_F(RoutesTest, DeviceIdIsStableAndReplacesAnInvalidOne) {
  // "0" is not a UUID, so the route must replace it rather than return it.
  lr::settings::set_setting("device_id", "0");
  std::string first = call("GET", "/v2/device/id").json_body()["device_id"];
  EXPECT_TRUE(lr::identity::is_uuid(first));
  EXPECT_NE(first, "0");
  // The second call must return the same id, and the settings store must hold it, so the id stays
  // stable from then on.
  EXPECT_EQ(call("GET", "/v2/device/id").json_body()["device_id"], first);
  EXPECT_EQ(lr::settings::get_setting("device_id", ""), first);
}


// ---------------- devices and the file list ----------------

TEST_F(RoutesTest, DeviceRelaysRegisterListRevoke) {
  // Captures stdout to check the register route's log lines below.
  testing::internal::CaptureStdout();
  const std::string dev = lr::identity::device_id();
  Reply r = call("POST", "/v2/public/devices/register", json{{"email", kEmail}, {"device_id", dev}, {"user_id", 7}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  r = call("GET", "/v2/public/devices?email=ana%40example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  json devices = r.json_body()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["device_id"], dev);
  // Revoking frees the slot, so d1 and d2 below fill the plan's two devices and d3 is the first
  // one over.
  r = call("POST", "/v2/public/devices/revoke", json{{"email", kEmail}, {"device_id", dev}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  // The plan allows two devices: the third is refused by the admin server and relayed as is.
  for (const char* d : {"d1", "d2"}) call("POST", "/v2/public/devices/register", json{{"email", kEmail}, {"device_id", d}}.dump());
  r = call("POST", "/v2/public/devices/register", json{{"email", kEmail}, {"device_id", "d3"}}.dump());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json_body()["error"], "max_devices_exceeded");
  // The logged proxy body starts with device_id because nlohmann::json keeps object keys sorted
  // and device_id sorts before email and user_id.
  EXPECT_NE(out.find("[devices.register] proxy body: {\"device_id\":\"" + dev + "\""), std::string::npos) << out;
  // The log repeats at most the first 400 characters of the admin body, hence the substr.
  EXPECT_NE(out.find("[devices.register] admin returned 403: " + r.body.substr(0, 400)), std::string::npos) << out;
  // Without an email the list route answers 422 and never calls the admin server.
  EXPECT_EQ(call("GET", "/v2/public/devices").status, 422);
  // Six admin calls: register, list, revoke, then d1, d2 and d3; the 422 request above added none.
  EXPECT_EQ(received("/api/lumarest/public/devices*").size(), 6u);
  for (const auto& q : received("/api/lumarest/public/devices*")) EXPECT_EQ(q["headers"]["has_authorization"], true);
}

TEST_F(RoutesTest, CloudList) {
  // Without a user_id in the identity the route refuses before calling the admin server.
  Reply r = call("GET", "/cloud/list");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json_body(), (json{{"detail", "identity missing"}}));

  lr::identity::merge(json{{"user_id", 7}});
  fault({{"path", "/api/lumarest/public/files/list"}, {"status", 200},
         {"body", {{"items", {{{"rel_path", "sources/a/x.jpg"}, {"checksum", "ab"}, {"b2_key", "user_7/sources/a/x.jpg"},
                               {"extra", 1}},
                              {{"rel_path", "sources/a/y.jpg"}, {"size_bytes", 12}}}}}}});
  // Items are reduced to four keys: the unknown key is dropped, a missing size_bytes becomes 0,
  // and a missing checksum or b2_key becomes null.
  r = call("GET", "/cloud/list");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"items", {
      {{"rel_path", "sources/a/x.jpg"}, {"size_bytes", 0}, {"checksum", "ab"}, {"b2_key", "user_7/sources/a/x.jpg"}},
      {{"rel_path", "sources/a/y.jpg"}, {"size_bytes", 12}, {"checksum", nullptr}, {"b2_key", nullptr}}}}}));
  json req = received("/api/lumarest/public/files/list");
  ASSERT_EQ(req.size(), 1u);
  // The numeric user_id 7 goes out as the text "7" in the query, and this call carries no
  // Authorization header.
  EXPECT_EQ(req[0]["query"], (json{{"user_id", "7"}}));
  EXPECT_EQ(req[0]["headers"]["has_authorization"], false);

  fault({{"path", "/api/lumarest/public/files/list"}, {"status", 503}});
  r = call("GET", "/cloud/list");
  // An upstream 503 becomes a 502 whose detail names the upstream status.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json_body(), (json{{"detail", "admin error: HTTP 503"}}));
}

// ---------------- relays ----------------

TEST_F(RoutesTest, ProfileUpdateTrimsTheEmailAndJoinsTheName) {
  // Each case posts a profile; sent is the expected body of the resulting register call, or null
  // when the route must refuse.
  struct Case {
    json body;
    json sent;  // null: nothing sent
  };
  // The first case shows trimming, lowercasing of the email, first and last names trimmed and
  // joined with one space, and phone not forwarded; blank name parts leave no name key; the
  // accented email is expected folded to lowercase as well.
  const Case cases[] = {
      {{{"email", "  Ana@Example.COM "}, {"first_name", " Ana "}, {"last_name", "Bo"}, {"phone", "1"}},
       {{"email", "ana@example.com"}, {"name", "Ana Bo"}}},
      {{{"email", "ana@example.com"}, {"first_name", "Ana"}}, {{"email", "ana@example.com"}, {"name", "Ana"}}},
      {{{"email", "ana@example.com"}, {"first_name", " "}, {"last_name", ""}}, {{"email", "ana@example.com"}}},
      {{{"email", "\xC3\x89LODIE@example.com"}, {"last_name", "Z"}}, {{"email", "\xC3\xA9lodie@example.com"}, {"name", "Z"}}},
      {{{"email", "   "}}, nullptr},
      {{{"first_name", "Ana"}}, nullptr},
  };
  // The journal is cumulative, so sent counts the register calls expected so far and each accepted
  // case must add exactly one.
  size_t sent = 0;
  for (const auto& c : cases) {
    Reply r = call("POST", "/v2/public/users/profile", c.body.dump());
    json got = received("/api/lumarest/public/register");
    if (c.sent.is_null()) {
      // A blank or missing email is refused with 400 and must not add a call.
      EXPECT_EQ(r.status, 400) << c.body.dump();
      EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", "email required"}}));
      EXPECT_EQ(got.size(), sent);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(got.size(), ++sent);
      EXPECT_EQ(got.back()["body"], c.sent) << c.body.dump();
    }
  }
}

TEST_F(RoutesTest, RelaysKeepStatusBodyAndContentType) {
  // A 403 with a JSON body from the ticket call comes back unchanged.
  const std::string refusal = R"({"ok": false, "error": "quota_exceeded", "detail": {"left": 0}})";
  fault({{"path", "/api/lumarest/public/upload/tickets"}, {"status", 403}, {"body", refusal},
         {"content_type", "application/json"}});
  // With this fault in place, the refusal's status, raw body text and content type all reach the
  // client unchanged, not re-serialised.
  Reply r = call("POST", "/v2/public/upload/tickets", json{{"email", kEmail}, {"files", json::array()}}.dump());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refusal);
  EXPECT_EQ(r.content_type, "application/json");
  // A text answer keeps its type.
  fault({{"path", "/api/lumarest/public/messages"}, {"status", 500}, {"body", "boom"}, {"content_type", "text/plain"}});
  r = call("GET", "/v2/public/messages?platform=linux");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "boom");
  EXPECT_EQ(r.content_type, "text/plain");
  // Login failures are the admin server's.
  r = call("POST", "/v2/public/users/login", json{{"email", kEmail}, {"password", "wrong"}}.dump());
  EXPECT_EQ(r.status, 401);
  r = call("POST", "/v2/public/users/login", json{{"email", kEmail}, {"password", "pw"}}.dump());
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(RoutesTest, QueryForwardingAndDefaults) {
  // Only platform is given; the route adds channel "stable" and an empty current before
  // forwarding.
  call("GET", "/v2/public/client/version?platform=macos");
  call("GET", "/v2/public/messages?platform=macos&channel=beta&version=1.2");
  // An empty yyyymm is dropped from the forwarded query, while the empty session_id on the status
  // call below is kept as "".
  call("GET", "/v2/public/usage/month?email=ana%40example.com&yyyymm=");
  call("GET", "/v2/public/usage/month?email=ana%40example.com&yyyymm=202612");
  call("GET", "/v2/admin/subscription/status?email=ana%40example.com&session_id=");
  // return_url arrives percent-encoded and must be forwarded decoded.
  call("GET", "/v2/admin/billing/portal?email=ana%40example.com&return_url=lumarest%3A%2F%2Fback");
  EXPECT_EQ(received("/api/lumarest/public/client/version")[0]["query"],
            (json{{"platform", "macos"}, {"channel", "stable"}, {"current", ""}}));
  EXPECT_EQ(received("/api/lumarest/public/messages")[0]["query"],
            (json{{"platform", "macos"}, {"channel", "beta"}, {"version", "1.2"}}));
  json usage = received("/api/lumarest/public/usage/month");
  EXPECT_EQ(usage[0]["query"], (json{{"email", kEmail}}));
  EXPECT_EQ(usage[1]["query"], (json{{"email", kEmail}, {"yyyymm", "202612"}}));
  // The /v2/admin status route relays to the cloud's public status path.
  EXPECT_EQ(received("/api/lumarest/public/subscription/status")[0]["query"], (json{{"email", kEmail}, {"session_id", ""}}));
  EXPECT_EQ(received("/api/lumarest/public/billing/portal")[0]["query"],
            (json{{"email", kEmail}, {"return_url", "lumarest://back"}}));
  // Required query values.
  for (const char* path : {"/v2/public/client/version", "/v2/public/messages", "/v2/public/usage/month",
                           "/v2/public/subscription/detail", "/v2/admin/subscription/status",
                           "/v2/admin/subscription/detail", "/v2/admin/billing/portal", "/v2/admin/plan-by-price",
                           "/v2/admin/last-price", "/v2/public/users/profile", "/v2/public/subscription/status"}) {
    // Each of these paths needs at least one query value, so a bare GET must get 422.
    EXPECT_EQ(call("GET", path).status, 422) << path;
  }
}

TEST_F(RoutesTest, IngestRelaysSendRawBytesAndEmptyAsAnEmptyList) {
  // kind picks the ingest path; want is the event body the cloud must record.
  struct Case {
    std::string kind, body;
    json want;
  };
  const Case cases[] = {
      {"usage", "", json::array()},
      {"restore", R"([{"email":"ana@example.com","bytes":5}])", json::array({{{"email", kEmail}, {"bytes", 5}}})},
      {"upload", R"({"n": 1})", json{{"n", 1}}},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/v2/ingest/" + c.kind, c.body);
    EXPECT_EQ(r.status, 200) << c.kind << r.body;
    json got = journal("ingest-events", "kind=" + c.kind);
    ASSERT_EQ(got.size(), 1u) << c.kind;
    EXPECT_EQ(got[0]["body"], c.want) << c.kind;
    json req = received("/admin/api/ingest/" + c.kind);
    ASSERT_EQ(req.size(), 1u);
    // Forwarded as JSON, with no signature header added.
    EXPECT_EQ(req[0]["headers"]["Content-Type"], "application/json");
    EXPECT_FALSE(req[0]["headers"].contains("X-LR-Signature"));
  }
}

TEST_F(RoutesTest, TransportFailureAnswers) {
  // Points admin calls for this test at a port with no listener, so every relay fails at connect
  // time.
  ScopedAdminBase dead("http://127.0.0.1:" + std::to_string(free_port()), kApiKey);
  struct Case {
    std::string method, path, body;
    int status;
    // The routes split into two groups: a 500 with the generic detail, or a 502 whose detail
    // starts with a route-specific prefix and the ConnectError.
    std::string prefix;  // of the detail; "" = the plain internal error
  };
  // Supplies every query value any of these routes requires, so failures come from the transport,
  // not from validation.
  const std::string q = "?email=a%40b.c&platform=p&price_id=x";
  const Case cases[] = {
      {"POST", "/v2/public/users/login", "{}", 500, ""},
      {"POST", "/v2/public/users/set_password", "{}", 500, ""},
      {"POST", "/v2/public/users/profile", R"({"email":"a@b.c"})", 500, ""},
      {"GET", "/v2/public/usage/month" + q, "", 500, ""},
      {"POST", "/v2/ingest/usage", "", 500, ""},
      {"GET", "/v2/public/devices" + q, "", 500, ""},
      {"POST", "/v2/public/devices/register", "{}", 500, ""},
      {"POST", "/v2/public/devices/revoke", "{}", 500, ""},
      {"GET", "/v2/public/subscription/detail" + q, "", 502, "admin subscription detail failed: ConnectError: "},
      {"GET", "/v2/public/client/version" + q, "", 502, "admin client version failed: ConnectError: "},
      {"GET", "/v2/public/messages" + q, "", 502, "admin messages failed: ConnectError: "},
      {"POST", "/v2/public/upload/tickets", "{}", 502, "admin upload tickets failed: ConnectError: "},
      {"POST", "/v2/public/restore/tickets", "{}", 502, "admin restore tickets failed: ConnectError: "},
      {"GET", "/v2/admin/subscription/status" + q, "", 502, "admin subscription status failed: ConnectError: "},
      {"GET", "/v2/admin/subscription/detail" + q, "", 502, "admin detail failed: ConnectError: "},
      {"POST", "/v2/admin/checkout", "{}", 502, "admin checkout failed: ConnectError: "},
      {"GET", "/v2/admin/billing/portal" + q, "", 502, "admin billing portal failed: ConnectError: "},
      {"GET", "/v2/admin/plans", "", 502, "admin GET failed: ConnectError: "},
      {"GET", "/v2/admin/plan-by-price" + q, "", 502, "admin plan-by-price failed: ConnectError: "},
      {"GET", "/v2/admin/last-price" + q, "", 502, "admin last-price failed: ConnectError: "},
      {"GET", "/v2/public/users/profile" + q, "", 502, "proxy error: ConnectError: "},
      {"GET", "/v2/public/subscription/status" + q, "", 502, "proxy error: ConnectError: "},
      {"GET", "/cloud/list", "", 400, "identity missing"},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    // value() gives "" if the reply has no detail, so a missing detail fails the checks below
    // instead of throwing.
    std::string detail = r.json_body().value("detail", "");
    if (c.prefix.empty()) {
      EXPECT_EQ(detail, "Internal Server Error") << c.path;
    } else {
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(detail.rfind(c.prefix, 0), 0u) << c.path << ": " << detail;
    }
  }
}

TEST_F(RoutesTest, PublicStatusAndProfileRead) {
  Reply r = call("GET", "/v2/public/subscription/status?email=ana%40example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["status"], "active");
  // This status relay sends no Authorization header.
  EXPECT_EQ(received("/api/lumarest/public/subscription/status")[0]["headers"]["has_authorization"], false);

  // Upstream HTML with status 200 must not pass as success.
  fault({{"path", "/api/lumarest/public/subscription/status"}, {"status", 200}, {"body", "<html>\nmaintenance\r\n</html>"},
         {"content_type", "text/html"}});
  r = call("GET", "/v2/public/subscription/status?email=ana%40example.com");
  EXPECT_EQ(r.status, 502);
  // The detail names the content type and the body with line breaks turned into spaces: the single
  // newline gives one space and the carriage return plus newline give two.
  EXPECT_EQ(r.json_body()["detail"], "Upstream returned non-JSON (text/html): <html> maintenance  </html>");
  // An error with an empty body keeps its status and gets the fixed detail "upstream error".
  fault({{"path", "/api/lumarest/public/subscription/status"}, {"status", 429}, {"body", ""}});
  r = call("GET", "/v2/public/subscription/status?email=ana%40example.com");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json_body()["detail"], "upstream error");

  r = call("GET", "/v2/public/users/profile?email=ana%40example.com");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["email"], kEmail);
  // An unknown email gives 404 with user_not_found somewhere in the detail.
  r = call("GET", "/v2/public/users/profile?email=nobody%40example.com");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body()["detail"].get<std::string>().find("user_not_found") != std::string::npos, true) << r.body;
  // Non-JSON from the profile call is a 502 starting with "proxy error: ".
  fault({{"path", "/api/lumarest/public/users/profile"}, {"status", 200}, {"body", "not json"}, {"content_type", "text/plain"}});
  r = call("GET", "/v2/public/users/profile?email=ana%40example.com");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json_body()["detail"].get<std::string>().rfind("proxy error: ", 0), 0u);
}

// ---------------- plans ----------------

TEST_F(RoutesTest, PlansFromTheAdminServer) {
  Reply r = call("GET", "/v2/admin/plans");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> got;
  // Collects "id:code" pairs so the list and its order are compared in one assertion.
  for (const auto& p : r.json_body()) got.push_back(std::to_string(p["id"].get<int>()) + ":" + p["code"].get<std::string>());
  // legacy-free has no Stripe price and is not answered.
  EXPECT_EQ(got, (std::vector<std::string>{"1:basic-mth", "2:basic-yr", "3:pro-mth"}));
  EXPECT_EQ(received("/api/lumarest/public/plans")[0]["headers"]["has_authorization"], true);
  // Their codes become known to the local subscription store.
  EXPECT_TRUE(lr::subscriptions::plan_id("pro-mth"));

  // A 300-character error body is used so the 200-character cut of the detail can be seen.
  fault({{"path", "/api/lumarest/public/plans"}, {"status", 503}, {"body", std::string(300, 'x')}});
  r = call("GET", "/v2/admin/plans");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json_body()["detail"], std::string(200, 'x'));
  // A 200 that is not JSON becomes a 502.
  fault({{"path", "/api/lumarest/public/plans"}, {"status", 200}, {"body", "<html>"}, {"content_type", "text/html"}});
  r = call("GET", "/v2/admin/plans");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json_body()["detail"], "admin GET returned non-JSON");
}

TEST_F(RoutesTest, PlanByPriceAndLastPrice) {
  // The cloud answers with the plan wrapped in ok and plan; the route must answer the inner plan
  // object alone.
  fault({{"path", "/api/lumarest/public/plan/by-price"}, {"status", 200},
         {"body", {{"ok", true}, {"plan", {{"code", "q"}, {"billing_interval", "month"}, {"interval_count", 3}}}}}});
  Reply r = call("GET", "/v2/admin/plan-by-price?price_id=price_q");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"code", "q"}, {"billing_interval", "month"}, {"interval_count", 3}}));
  r = call("GET", "/v2/admin/plan-by-price?price_id=price_basic_mth");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["code"], "basic-mth");
  r = call("GET", "/v2/admin/plan-by-price?price_id=nope");
  // A price no plan knows gives 404.
  EXPECT_EQ(r.status, 404);

  r = call("GET", "/v2/admin/last-price?email=ana%40example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  json lp = r.json_body();
  EXPECT_EQ(lp["ok"], true);
  EXPECT_EQ(lp["plan_code"], "basic-mth");
  EXPECT_EQ(lp["price_id"], "price_basic_mth");
  // The reply carries each quota under two names with the same value.
  EXPECT_EQ(lp["storage_quota_bytes"], lp["storage_quota_b"]);
  EXPECT_EQ(lp["monthly_restore_bytes"], lp["monthly_restore_b"]);
  EXPECT_FALSE(lp["subscription_id"].is_null());

  // Creates a user with an empty plan code, so the detail lookup finds no subscription.
  control("users", json{{"email", "free@example.com"}, {"plan_code", ""}});
  r = call("GET", "/v2/admin/last-price?email=free%40example.com");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json_body(), (json{{"detail", "no_subscriptions"}}));
  fault({{"path", "/api/lumarest/public/subscription/detail"}, {"status", 200}, {"body", "<oops>"}, {"content_type", "text/html"}});
  r = call("GET", "/v2/admin/last-price?email=ana%40example.com");
  // A non-JSON detail answer is reported with status 200, ok false, and the raw body as detail.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", "bad_admin_payload"}, {"detail", "<oops>"}}));
  r = call("GET", "/v2/admin/last-price?email=nobody%40example.com");
  EXPECT_EQ(r.status, 404);
  EXPECT_NE(r.body.find("user_not_found"), std::string::npos) << r.body;
}

TEST_F(RoutesTest, BillingPortalFailureIsLogged) {
  // The 409 and its text body are relayed unchanged, and the route logs the status and body on
  // stdout.
  fault({{"path", "/api/lumarest/public/billing/portal"}, {"status", 409}, {"body", "no customer"}});
  testing::internal::CaptureStdout();
  Reply r = call("GET", "/v2/admin/billing/portal?email=ana%40example.com");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "no customer");
  EXPECT_NE(out.find("[admin-bridge billing/portal] 409 body=no customer"), std::string::npos) << out;
}

// ---------------- Stripe ----------------

class StripeRoutesTest : public RoutesTest {
 protected:
  // api_base points Stripe calls at the test cloud; price_map knows only two prices, which the
  // unmapped-price cases rely on.
  lr::stripe::Settings stripe_settings() override {
    lr::stripe::Settings s;
    s.secret_key = kStripeKey;
    s.webhook_secret = kWebhookSecret;
    s.api_base = cloud_->base_url();
    s.price_map = {{"price_basic_mth", "basic-mth"}, {"price_pro_mth", "pro-mth"}};
    return s;
  }
  // An empty header means the request carries no Stripe-Signature at all, which is the
  // missing-header case.
  Reply webhook(const std::string& body, const std::string& header) {
    httplib::Headers h;
    if (!header.empty()) h.emplace("Stripe-Signature", header);
    return call("POST", "/v2/stripe/webhook", body, h);
  }
  int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }
  // Builds a customer.subscription.updated event for one subscription with a single item of the
  // given price and a fixed period end.
  json event(const std::string& sub_id, const std::string& price, const std::string& status) {
    return {{"id", "evt_1"}, {"type", "customer.subscription.updated"},
            {"data", {{"object", {{"id", sub_id}, {"object", "subscription"}, {"status", status},
                                  {"items", {{"data", {{{"price", {{"id", price}}}, {"current_period_end", 1893456000}}}}}}}}}}};
  }
};

TEST_F(StripeRoutesTest, PlansFromStripeWithFallback) {
  // With Stripe configured, plans come from Stripe's price list, not from the admin server.
  Reply r = call("GET", "/v2/admin/plans");
  ASSERT_EQ(r.status, 200) << r.body;
  json plans = r.json_body();
  ASSERT_EQ(plans.size(), 3u) << r.body;
  // Each plan's code is the Stripe price id, the name combines product and interval, currency is
  // upper case; the quota fields are only type-checked because their values come from the cloud.
  EXPECT_EQ(plans[0], (json{{"id", 1}, {"code", "price_basic_mth"}, {"name", "Basic (Monthly)"}, {"term", "mth"},
                            {"interval", "month"}, {"interval_count", 1}, {"price_cents", 499}, {"currency", "USD"},
                            {"stripe_price_id", "price_basic_mth"}, {"storage_quota_b", plans[0]["storage_quota_b"]},
                            {"monthly_restore_b", plans[0]["monthly_restore_b"]}, {"max_devices", 2}}));
  EXPECT_TRUE(plans[0]["storage_quota_b"].is_number_integer());
  EXPECT_EQ(plans[1]["name"], "Basic (Yearly)");
  EXPECT_EQ(plans[2]["code"], "price_pro_mth");
  json req = received("/v1/prices");
  ASSERT_EQ(req.size(), 1u);
  // Prices are listed as active only, 50 per page, in one request.
  EXPECT_EQ(req[0]["query"]["active"], "true");
  EXPECT_EQ(req[0]["query"]["limit"], "50");
  EXPECT_EQ(received("/api/lumarest/public/plans").size(), 0u);

  // Stripe failing: logged, and the admin server's list answers.
  fault({{"path", "/v1/prices"}, {"status", 500}, {"body", {{"error", {{"message", "down"}}}}}});
  testing::internal::CaptureStdout();
  r = call("GET", "/v2/admin/plans");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body()[0]["code"], "basic-mth");
  EXPECT_NE(out.find("[plans] stripe listing failed: std::runtime_error: HTTPStatusError: HTTP 500: down"), std::string::npos) << out;
  // The log line must not contain the Stripe key.
  EXPECT_EQ(out.find(kStripeKey), std::string::npos);
}

TEST_F(StripeRoutesTest, AttachRecordsTheSubscription) {
  json sub = control("stripe/subscriptions", json{{"id", "sub_attach"}, {"price", "price_pro_mth"}, {"status", "active"},
                                                 {"current_period_start", 1893456000}, {"current_period_end", 1896134400}});
  // user_id is sent as a number and stored as the text "7".
  Reply r = call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_attach"}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // mapped_plan_code comes from price_map, and tier_expiry is the date part of the period end.
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"mapped_plan_code", "pro-mth"}, {"status", "active"}, {"tier_expiry", "2030-02-01"}}));
  auto stored = lr::subscriptions::find("sub_attach");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->user_id, "7");
  EXPECT_EQ(stored->plan_code, "pro-mth");
  EXPECT_EQ(stored->current_period_start, "2030-01-01T00:00:00Z");
  EXPECT_EQ(stored->current_period_end, "2030-02-01T00:00:00Z");
  // The retrieve call asks Stripe to expand each item's price product.
  EXPECT_EQ(received("/v1/subscriptions/sub_attach")[0]["query"]["expand[]"], "items.data.price.product");

  // A subscription Stripe does not know gives ok false with a retrieve error starting with the
  // HTTP 404, and the body must not contain the key.
  r = call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_missing"}}.dump());
  EXPECT_EQ(r.json_body()["ok"], false);
  EXPECT_EQ(r.json_body()["error"].get<std::string>().rfind("STRIPE_RETRIEVE_FAILED: HTTPStatusError: HTTP 404", 0), 0u) << r.body;
  EXPECT_EQ(r.body.find(kStripeKey), std::string::npos);

  // A price on a known product but absent from price_map cannot be mapped.
  control("stripe/prices", json{{"id", "price_unmapped"}, {"product", "prod_pro"}, {"unit_amount", 1}, {"recurring", {{"interval", "month"}}}});
  control("stripe/subscriptions", json{{"id", "sub_unmapped"}, {"price", "price_unmapped"}});
  r = call("POST", "/v2/stripe/attach-subscription", json{{"user_id", "7"}, {"stripe_subscription_id", "sub_unmapped"}}.dump());
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", "PLAN_CODE_UNMAPPED"}, {"price_id", "price_unmapped"}}));
  // A given plan code that no plan list or map knows: nothing is recorded, and the answer says so.
  r = call("POST", "/v2/stripe/attach-subscription",
           json{{"user_id", "7"}, {"stripe_subscription_id", "sub_unmapped"}, {"plan_code", "mystery"}}.dump());
  // An explicit plan_code that no plan list or map knows is refused, and nothing is stored.
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", "PLAN_CODE_UNKNOWN"}, {"plan_code", "mystery"}}));
  EXPECT_FALSE(lr::subscriptions::find("sub_unmapped"));
  // Without stripe_subscription_id the route answers 422.
  EXPECT_EQ(call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}}.dump()).status, 422);
}

TEST_F(StripeRoutesTest, WebhookVerifiesAndUpdatesTheLocalRecord) {
  control("stripe/subscriptions", json{{"id", "sub_wh"}, {"price", "price_basic_mth"}});
  // Stores the subscription on plan basic-mth first, so the cases below can show it unchanged.
  ASSERT_EQ(call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_wh"}}.dump()).status, 200);

  const std::string body = event("sub_wh", "price_pro_mth", "past_due").dump();
  // Signed for now, with the right secret; each refused case below uses the same body.
  const std::string good = lr::stripe::sign_payload(body, kWebhookSecret, now());
  struct Case {
    std::string name, header;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no header", "", 400, "WEBHOOK_VERIFY_FAILED: No Stripe-Signature header"},
      {"wrong secret", lr::stripe::sign_payload(body, "whsec_wrong", now()), 400,
       "WEBHOOK_VERIFY_FAILED: No signatures found matching the expected signature for payload"},
      {"stale", lr::stripe::sign_payload(body, kWebhookSecret, now() - 400), 400,
       "WEBHOOK_VERIFY_FAILED: Timestamp outside the tolerance zone"},
  };
  for (const auto& c : cases) {
    Reply r = webhook(body, c.header);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", c.error}})) << c.name;
    // A refused webhook must leave the stored plan as it was.
    EXPECT_EQ(lr::subscriptions::find("sub_wh")->plan_code, "basic-mth") << c.name << ": changed nothing";
  }
  Reply r = webhook(body, good);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"event", "customer.subscription.updated"}}));
  auto stored = lr::subscriptions::find("sub_wh");
  // The good event moves the plan to pro-mth via price_map, and updates status, period end and
  // tier_expiry; the user is kept.
  EXPECT_EQ(stored->plan_code, "pro-mth");
  EXPECT_EQ(stored->status, "past_due");
  EXPECT_EQ(stored->current_period_end, "2030-01-01T00:00:00Z");
  EXPECT_EQ(stored->tier_expiry, "2030-01-01");
  EXPECT_EQ(stored->user_id, "7");

  struct Skip {
    json event;
    json want;
  };
  // Correctly signed events that are still skipped: an empty object, an event type the route does
  // not handle, and a subscription with no local record.
  const Skip skips[] = {
      {{{"type", "x"}, {"data", {{"object", json::object()}}}}, {{"ok", true}, {"skipped", "no_object"}}},
      {{{"type", "invoice.paid"}, {"data", {{"object", {{"object", "invoice"}, {"id", "in_1"}}}}}},
       {{"ok", true}, {"skipped", "unhandled_event"}}},
      {event("sub_unknown", "price_pro_mth", "active"), {{"ok", true}, {"skipped", "no_local_user_for_sub"}}},
  };
  for (const auto& s : skips) {
    std::string b = s.event.dump();
    r = webhook(b, lr::stripe::sign_payload(b, kWebhookSecret, now()));
    EXPECT_EQ(r.json_body(), s.want) << b;
  }
  // An unmapped price keeps the stored plan code.
  std::string b = event("sub_wh", "price_other", "active").dump();
  r = webhook(b, lr::stripe::sign_payload(b, kWebhookSecret, now()));
  EXPECT_EQ(r.json_body()["ok"], true);
  EXPECT_EQ(lr::subscriptions::find("sub_wh")->plan_code, "pro-mth");
  EXPECT_EQ(lr::subscriptions::find("sub_wh")->status, "active");
  // Signed but not JSON.
  r = webhook("not json", lr::stripe::sign_payload("not json", kWebhookSecret, now()));
  EXPECT_EQ(r.status, 400);
}

// The header Stripe's official library generates is accepted, at the route and by the verifier.
TEST_F(StripeRoutesTest, WebhookAcceptsTheOfficialLibrarysHeader) {
  const std::string dir = std::string(LR_TESTS_DIR) + "/stripe";
  // The signing script needs the Stripe npm package; without it the test stops with a setup hint.
  ASSERT_TRUE(fs::exists(dir + "/node_modules/stripe")) << "run scripts/setup (npm ci in tests/stripe)";
  control("stripe/subscriptions", json{{"id", "sub_lib"}, {"price", "price_basic_mth"}});
  ASSERT_EQ(call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_lib"}}.dump()).status, 200);
  // Pretty-printed with a trailing newline so verification must use the exact bytes sent, not a
  // re-serialised form.
  const std::string body = event("sub_lib", "price_pro_mth", "active").dump(2) + "\n";  // any bytes, signed as sent
  const fs::path payload = home_.path() / "payload.json";
  write_file(payload, body);
  auto run = [&](const std::string& extra) {
    // Runs the script with the payload file and secret, plus an optional timestamp; stderr is
    // merged so a failure shows in the assertion.
    std::string cmd = "node " + dir + "/sign.mjs " + payload.string() + " " + kWebhookSecret + extra + " 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose gives the script's exit status; a popen failure counts as -1 so the check below
    // fails.
    int rc = p ? ::pclose(p) : -1;
    EXPECT_EQ(rc, 0) << out;
    return out;
  };
  std::string header = run("");
  ASSERT_EQ(header.rfind("t=", 0), 0u) << header;
  // verify_signature returns nullopt on success and an error value otherwise.
  EXPECT_EQ(lr::stripe::verify_signature(body, header, kWebhookSecret, now()), std::nullopt);
  Reply r = webhook(body, header);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json_body()["event"], "customer.subscription.updated");
  // The library's header for an old timestamp is refused as stale, and with a wrong secret.
  std::string old = run(" " + std::to_string(now() - 3600));
  EXPECT_EQ(webhook(body, old).json_body()["error"], "WEBHOOK_VERIFY_FAILED: Timestamp outside the tolerance zone");
  EXPECT_TRUE(lr::stripe::verify_signature(body, header, "whsec_other", now()).has_value());
}

// Keeps the base stripe_settings(), so Stripe stays unconfigured.
class UnconfiguredStripeTest : public RoutesTest {};

TEST_F(UnconfiguredStripeTest, StripeRoutesSayTheyAreNotConfigured) {
  Reply r = call("POST", "/v2/stripe/webhook", "{}");
  // Unconfigured, the webhook acknowledges with a noop, attach reports STRIPE_NOT_CONFIGURED, and
  // no Stripe API path is called.
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"noop", "stripe_not_configured"}}));
  r = call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_1"}}.dump());
  EXPECT_EQ(r.json_body(), (json{{"ok", false}, {"error", "STRIPE_NOT_CONFIGURED"}}));
  EXPECT_EQ(received("/v1/*").size(), 0u);
}

// ---------------- feedback ----------------

TEST_F(RoutesTest, FeedbackMessageAssembly) {
  lr::identity::merge(json{{"user_id", "user_7"}, {"email", kEmail}});
  // Message and severity are trimmed; user_id and email come from the saved identity.
  Reply r = call("POST", "/v2/feedback", json{{"message", "  hello \n"}, {"severity", " high "}, {"other", 1}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // Delivered at once, so nothing is queued.
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"queued", false}, {"sent", true}}));
  json ev = journal("ingest-events", "kind=feedback");
  ASSERT_EQ(ev.size(), 1u);
  json p = ev[0]["body"];
  EXPECT_EQ(p["message"], "hello");
  EXPECT_EQ(p["user_id"], "user_7");
  EXPECT_EQ(p["email"], kEmail);
  EXPECT_EQ(p["severity"], "high");
  // created_at has 19 characters with a space at index 10: date and time separated by a space, no
  // zone.
  EXPECT_EQ(p["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(p["created_at"].get<std::string>()[10], ' ');

  // An empty message with a 100-byte log: the log alone, less its trailing white space.
  std::string log(96, 'L');
  log += "\n \n ";
  write_file(home_.path() / "restore.log", log);
  ::setenv("LUMAREST_RESTORE_LOG", (home_.path() / "restore.log").c_str(), 1);
  // Replaces the identity with just an id, so user_id must be taken from "id" and email must be
  // null.
  lr::identity::update([](json& o) { o = {{"id", 42}}; }, lr::identity::Form::Compact);
  r = call("POST", "/v2/feedback", json{{"message", ""}, {"severity", nullptr}}.dump());
  ASSERT_EQ(r.status, 200);
  p = journal("ingest-events", "kind=feedback")[1]["body"];
  // An empty message leaves only the log section, with the trailing white space stripped from the
  // log.
  EXPECT_EQ(p["message"], "Recent logs (tail):\n" + std::string(96, 'L'));
  EXPECT_EQ(p["user_id"], 42);
  EXPECT_EQ(p["email"], nullptr);
  EXPECT_EQ(p["severity"], nullptr);

  // A body without a message is refused with 422.
  EXPECT_EQ(call("POST", "/v2/feedback", json{{"severity", "x"}}.dump()).status, 422);
  // A pipe as the log file would block the request: it is not read.
  const fs::path fifo = home_.path() / "fifo";
  // Nothing writes to the FIFO, so opening it for reading would block; the route must skip it and
  // still send the message.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("LUMAREST_RESTORE_LOG", fifo.c_str(), 1);
  r = call("POST", "/v2/feedback", json{{"message", "m"}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(journal("ingest-events", "kind=feedback")[2]["body"]["message"], "m");
}

TEST_F(RoutesTest, FeedbackLogTailCutsAtTheLast64000Bytes) {
  // 100,000 bytes; the tail starts at byte 36,000, in the middle of a two-byte "é".
  std::string log(35999, 'a');
  log += "\xC3\xA9";
  // Fills with 'b' up to 99999 bytes, then a final 'z', so the end of the tail is checked too.
  log += std::string(100000 - log.size() - 1, 'b');
  log += "z";
  ASSERT_EQ(log.size(), 100000u);
  write_file(home_.path() / "big.log", log);
  ::setenv("LUMAREST_RESTORE_LOG", (home_.path() / "big.log").c_str(), 1);
  ASSERT_EQ(call("POST", "/v2/feedback", json{{"message", "see log"}}.dump()).status, 200);
  std::string msg = journal("ingest-events", "kind=feedback")[0]["body"]["message"];
  // The half character at the cut is replaced by these three bytes and the tail resumes at byte
  // 36001; the message, a separator and a header come first.
  const std::string want = "see log\n\n---\n\nRecent logs (tail):\n\xEF\xBF\xBD" + log.substr(36001);
  // Sizes are compared first so a mismatch reports two numbers instead of printing two 64000-byte
  // strings.
  EXPECT_EQ(msg.size(), want.size());
  EXPECT_TRUE(msg == want);
}

TEST_F(RoutesTest, FeedbackCarriesTheLatestRestoreSummary) {
  lr::restore_db::ensure_schema();
  {
    auto c = lr::restore_db::open();
    // Three jobs for user 7: two done, with job-b finishing later, and one still running with no
    // finish time.
    c->exec(
        "INSERT INTO restore_jobs(id, user_id, restore_base, status, items_planned, bytes_planned, items_restored, "
        "bytes_restored, started_at, finished_at) VALUES "
        "('job-a', 7, '/r', 'done', 3, 300, 3, 300, '2026-12-01 10:00:00', '2026-12-01 10:05:00'),"
        "('job-b', 7, '/r', 'done', 2, 200, 1, 100, '2026-12-02 10:00:00', '2026-12-02 10:01:00'),"
        "('job-c', 7, '/r', 'running', 9, 900, 0, 0, '2026-12-03 10:00:00', NULL)");
  }
  ASSERT_EQ(call("POST", "/v2/feedback", json{{"message", "restore trouble"}}.dump()).status, 200);
  std::string msg = journal("ingest-events", "kind=feedback")[0]["body"]["message"];
  const std::string prefix = "restore trouble\n\n---\n\nLast restore summary:\n";
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // The summary is job-b, not the still-running job-c; requested_bytes repeats bytes_planned and
  // items_created is items_restored.
  EXPECT_EQ(json::parse(msg.substr(prefix.size())),
            (json{{"id", "job-b"}, {"user_id", 7}, {"bytes_planned", 200}, {"requested_bytes", 200},
                  {"bytes_restored", 100}, {"items_created", 1}, {"finished_at", "2026-12-02 10:01:00"}}));
}

TEST_F(RoutesTest, FeedbackQueuedOn503AndDrainedLater) {
  // The ingest path answers 503, so the feedback must be queued, not lost.
  fault({{"path", "/admin/api/ingest/feedback"}, {"status", 503}});
  Reply r = call("POST", "/v2/feedback", json{{"message", "queued please"}}.dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (json{{"ok", true}, {"queued", true}, {"sent", false}}));
  // A separate connection reads the queue table directly.
  auto c = lr::db::open_separate();
  auto st = c->prepare_uncached("SELECT kind, last_error FROM outbound_queue");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.col_text(0), "feedback");
  // last_error records the status and the full URL that failed.
  EXPECT_EQ(st.col_text(1), "HTTP 503 at " + cloud_->base_url() + "/admin/api/ingest/feedback");
  EXPECT_EQ(journal("ingest-events", "kind=feedback").size(), 0u);
  // Draining sends the one queued item, after which the cloud has the event with the original
  // message.
  EXPECT_EQ(lr::outbound::drain_outbound_queue(),
            (json{{"ok", true}, {"attempted", 1}, {"sent", 1}, {"remaining", 0}}));
  ASSERT_EQ(journal("ingest-events", "kind=feedback").size(), 1u);
  EXPECT_EQ(journal("ingest-events", "kind=feedback")[0]["body"]["message"], "queued please");
}

// No secret reaches the log, whatever the routes did.
TEST_F(StripeRoutesTest, SecretsNeverReachTheLog) {
  // Both streams are captured because a secret could leak through either.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  control("stripe/subscriptions", json{{"id", "sub_s"}, {"price", "price_basic_mth"}});
  call("POST", "/v2/stripe/attach-subscription", json{{"user_id", 7}, {"stripe_subscription_id", "sub_s"}}.dump());
  std::string b = event("sub_s", "price_pro_mth", "active").dump();
  webhook(b, lr::stripe::sign_payload(b, kWebhookSecret, now()));
  webhook(b, lr::stripe::sign_payload(b, "whsec_wrong", now()));
  fault({{"path", "/v1/prices"}, {"status", 401}});
  call("GET", "/v2/admin/plans");
  call("POST", "/v2/user/me", json{{"email", kEmail}, {"registered", true}}.dump());
  call("POST", "/v2/public/devices/register", json{{"email", kEmail}, {"device_id", "x"}}.dump());
  fault({{"path", "/api/lumarest/public/billing/portal"}, {"status", 500}});
  call("GET", "/v2/admin/billing/portal?email=ana%40example.com");
  // A ticket token fetched directly must not appear in the logs either; "unset-token" is used if
  // the answer has no token.
  json ticket = lr::admin::verification_list_ticket(kEmail).parsed();
  Reply tickets = call("POST", "/v2/public/restore/tickets", json{{"user_id", 7}, {"items", json::array()}}.dump());
  // Gives asynchronous calls, such as the registration notice, time to log before capture ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  for (const std::string& secret : {std::string(kApiKey), std::string(kStripeKey), std::string(kWebhookSecret),
                                   ticket.value("authorizationToken", std::string("unset-token"))}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  }
  // Shows the capture really held route output, so the absence checks above are not vacuous.
  EXPECT_NE(out.find("[devices.register] proxy body:"), std::string::npos);
}

}  // namespace
}  // namespace lrtest
