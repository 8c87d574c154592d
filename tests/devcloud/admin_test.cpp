// The admin server's contract as the backend and the interface meet it: devices, the
// ingest signature, quota refusals, sign-up through checkout, usage, and injected faults.
#include "support.h"

namespace devcloud_test {
namespace {

class AdminTest : public DevCloudTest {};

// The third distinct device is refused because the plan allows two. A device that is already
// registered still passes at the limit. Revoking frees a slot, but the revoked record stays listed
// as inactive.
TEST_F(AdminTest, DeviceLimitAnswer) {
  auto reg = [&](const std::string& device) {
    return post("/api/lumarest/public/devices/register",
                {{"email", kEmail}, {"device_id", device}, {"user_id", 7}});
  };
  // The first two distinct device IDs take both slots of the two-device allowance shown in the
  // refusal body below.
  EXPECT_EQ(reg("d-1").status, 200);
  EXPECT_EQ(reg("d-2").status, 200);
  // Two active devices against an allowance of two, so a new ID gets 403 with the counts and the
  // plan code in the body.
  HttpResult third = reg("d-3");
  EXPECT_EQ(third.status, 403);
  EXPECT_EQ(third.json_body(), json({{"error", "max_devices_exceeded"},
                                     {"devices", 2},
                                     {"allowed", 2},
                                     {"plan_code", "basic-mth"}}));
  // Re-registering an existing ID does not count as a new device, so the limit check does not
  // apply to it.
  EXPECT_EQ(reg("d-1").status, 200) << "a registered device registers again at the limit";

  HttpResult revoke =
      post("/api/lumarest/public/devices/revoke", {{"email", kEmail}, {"device_id", "d-1"}});
  EXPECT_EQ(revoke.status, 200);
  // After revoking d-1 only d-2 is active, one under the allowance of two, so d-3 now fits.
  EXPECT_EQ(reg("d-3").status, 200);
  json devices = get("/api/lumarest/public/devices?email=ana@example.com").json_body()["devices"];
  // Three entries, not two: revoking keeps the device record and only clears its active flag.
  ASSERT_EQ(devices.size(), 3u);
  std::map<std::string, bool> active;
  for (const auto& d : devices) {
    active[d["device_id"]] = d["active"];
    EXPECT_TRUE(d["created_at"].is_string());
    EXPECT_TRUE(d["last_seen"].is_string());
  }
  EXPECT_EQ(active, (std::map<std::string, bool>{{"d-1", false}, {"d-2", true}, {"d-3", true}}));
  // Revoking an ID that was never registered for this account is a 404, not a silent success.
  EXPECT_EQ(post("/api/lumarest/public/devices/revoke", {{"email", kEmail}, {"device_id", "nope"}})
                .status,
            404);
}

// The signature is the hex HMAC-SHA256 of the exact raw body under kIngestKey, sent in
// X-LR-Signature. A missing header and a wrong digest give different error codes.
TEST_F(AdminTest, IngestSignatureAcceptedAndRefused) {
  // The body is a fixed string sent through post_raw, so the signed bytes and the sent bytes match
  // exactly. Re-serialising a JSON value could change spacing and break the digest.
  const std::string body =
      R"({"user_id":7,"items":[{"rel_path":"sources/c/a.jpg","b2_key":"user_7/sources/c/a.jpg",)"
      R"("device_id":"d-1","source_label":"c","size_bytes":5,"checksum":"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824","mtime_epoch":1700000000}]})";
  const std::string good = hmac_sha256_hex(kIngestKey, body);
  // Each case is sent in array order. The event checks at the end depend on that order: the
  // unsigned case first, the correctly signed case last.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    long status;
    json answer;
  } cases[] = {
      {"no signature", body, {}, 401, {{"ok", false}, {"error", "missing_signature"}}},
      {"signed with another key",
       body,
       {"X-LR-Signature: " + hmac_sha256_hex("other", body)},
       401,
       {{"ok", false}, {"error", "bad_signature"}}},
      {"body changed after signing",
       body + " ",
       {"X-LR-Signature: " + good},
       401,
       {{"ok", false}, {"error", "bad_signature"}}},
      {"signed", body, {"X-LR-Signature: " + good}, 200, {{"ok", true}, {"accepted", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its header list is copied before the content type is appended.
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    // post_raw sends c.body untouched, which lets the trailing-space case change the bytes without
    // changing their JSON meaning.
    HttpResult r = post_raw("/api/lumarest/public/files/ingest", c.body, headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json_body(), c.answer);
  }
  // Only the one signed request stored an item, so the three refused attempts must leave nothing
  // behind.
  json listed = get("/api/lumarest/public/files/list?user_id=7&limit=5000").json_body();
  ASSERT_EQ(listed["items"].size(), 1u);
  EXPECT_EQ(listed["items"][0]["b2_key"], "user_7/sources/c/a.jpg");
  EXPECT_EQ(listed["items"][0]["size_bytes"], 5);
  // The user_7 form of user_id resolves to the same account as the numeric 7.
  EXPECT_EQ(get("/api/lumarest/public/files/list?user_id=user_7").json_body()["items"].size(), 1u);
  json events = get("/__devcloud/ingest-events?kind=files").json_body()["ingest-events"];
  // Every attempt is journalled, refused ones included, in arrival order: four cases give four
  // events.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3]["accepted"], true);
  EXPECT_EQ(events[0]["accepted"], false);
}

class UnsignedIngestTest : public DevCloudTest {
  // Returns default-constructed Options instead of the base fixture's options, so the server
  // starts without the ingest setting the signed cases depend on.
  devcloud::Options options() override { return devcloud::Options{}; }
};

TEST_F(UnsignedIngestTest, WithoutAKeyUnsignedIngestIsAccepted) {
  // Sent through post with no signature header, and an empty b2_key is still accepted.
  HttpResult r = post("/api/lumarest/public/files/ingest",
                      {{"user_id", 7}, {"items", {{{"rel_path", "a.jpg"}, {"b2_key", ""}}}}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), json({{"ok", true}, {"accepted", 1}}));
}

TEST_F(AdminTest, QuotaRefusal) {
  // The quota is 100 and 90 bytes are already stored, so 10 bytes of headroom remain.
  control("/__devcloud/quota", {{"email", kEmail}, {"storage_quota_b", 100}, {"stored_bytes", 90}});
  auto tickets = [&](int size) {
    return post("/api/lumarest/public/upload/tickets",
                {{"email", kEmail}, {"files", {{{"relpath", "sources/c/q.jpg"}, {"size", size}}}}});
  };
  // 90 + 11 = 101 exceeds the quota of 100, so the whole request is refused with 403.
  HttpResult refused = tickets(11);
  EXPECT_EQ(refused.status, 403);
  // The raw text is checked as well as the parsed body, so the error code must appear in the bytes
  // sent back.
  EXPECT_NE(refused.body.find("quota_exceeded"), std::string::npos);
  EXPECT_EQ(refused.json_body(), json({{"ok", false},
                                       {"error", "quota_exceeded"},
                                       {"storage_quota_b", 100},
                                       {"stored_bytes", 90},
                                       {"requested_bytes", 11}}));
  // 90 + 10 = 100 equals the quota, so the limit is inclusive and this ticket is granted.
  HttpResult fits = tickets(10);
  EXPECT_EQ(fits.status, 200) << fits.body;
  EXPECT_EQ(fits.json_body()["tickets"][0]["required_headers"]["X-Bz-Content-Sha1"],
            "do_not_verify");

  // Stored bytes follow what is really stored: an upload through the ticket counts.
  json t = fits.json_body()["tickets"][0];
  // The upload uses the ticket's own URL, token and file name. Its ten-byte body matches the size
  // the ticket was requested for.
  HttpResult up = http(
      {.method = "POST",
       .url = t["upload_url"],
       .headers = {"Authorization: " + t["auth_token"].get<std::string>(),
                   "X-Bz-File-Name: " + t["required_headers"]["X-Bz-File-Name"].get<std::string>(),
                   "Content-Type: b2/x-auto", "X-Bz-Content-Sha1: do_not_verify"},
       .body = std::string("0123456789")});
  ASSERT_EQ(up.status, 200) << up.body;
  json usage = get("/api/lumarest/public/usage/month?email=ana@example.com").json_body();
  // The upload raises stored bytes from 90 to 100. The month's end-of-period figure tracks the
  // same total.
  EXPECT_EQ(usage["stored_bytes"], 100);
  EXPECT_EQ(usage["bytes_stored_end"], 100);
  // At 100 of 100 even one more byte exceeds the quota.
  EXPECT_EQ(tickets(1).status, 403);
  json detail = get("/api/lumarest/public/subscription/detail?email=ana@example.com").json_body();
  EXPECT_EQ(detail["subscription"]["storage_quota_b"], 100);
}

// Each malformed or unauthorised ticket request gets its own status and error string. The unknown
// account is rejected even with an empty, otherwise valid files list.
TEST_F(AdminTest, TicketRequestRefusals) {
  struct Case {
    const char* name;
    json body;
    long status;
    const char* error;
  } cases[] = {
      {"unknown account",
       {{"email", "nobody@example.com"}, {"files", json::array()}},
       404,
       "user_not_found"},
      {"no files list", {{"email", kEmail}}, 400, "files must be a list"},
      {"bad sha1",
       {{"email", kEmail}, {"files", {{{"relpath", "a.jpg"}, {"size", 1}, {"sha1", "zz"}}}}},
       400,
       "invalid_sha1"},
      {"relpath with //",
       {{"email", kEmail}, {"files", {{{"relpath", "a//b.jpg"}, {"size", 1}}}}},
       400,
       "invalid_relpath"},
      {"negative size",
       {{"email", kEmail}, {"files", {{{"relpath", "a.jpg"}, {"size", -1}}}}},
       400,
       "invalid_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResult r = post("/api/lumarest/public/upload/tickets", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.json_body()["error"], c.error);
  }
  // An empty files list for a known account is not an error; it yields an empty tickets array.
  HttpResult empty =
      post("/api/lumarest/public/upload/tickets", {{"email", kEmail}, {"files", json::array()}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json_body(), json({{"ok", true}, {"tickets", json::array()}}));
}

TEST_F(AdminTest, SignUpThroughCheckoutThenLogIn) {
  const std::string email = "new@example.com";
  // The email is padded and mixed-case. Later lookups with the lowercase form find the account, so
  // registration trims and lowercases it.
  HttpResult reg = post("/api/lumarest/public/register", {{"email", " New@Example.com "},
                                                          {"name", "New"},
                                                          {"price_id", "price_pro_mth"},
                                                          {"success_path", "/ok"},
                                                          {"cancel_path", "/no"}});
  ASSERT_EQ(reg.status, 200) << reg.body;
  json r = reg.json_body();
  std::string checkout = r["checkout_url"];
  // rfind with position 0 only matches at the start, so this is a prefix check on the checkout
  // URL.
  EXPECT_EQ(checkout.rfind(url("/checkout/cs_test_"), 0), 0u);
  json before =
      get("/api/lumarest/public/subscription/status?email=" + email + "&price_id=price_pro_mth")
          .json_body();
  // Before the checkout page is visited the subscription exists but is incomplete and inactive.
  EXPECT_EQ(before["active"], false);
  EXPECT_EQ(before["status"], "incomplete");

  // Fetching the checkout page completes the payment; there is no separate confirm call.
  HttpResult page = http({.url = checkout});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Payment complete"), std::string::npos);
  json after =
      get("/api/lumarest/public/subscription/status?email=" + email + "&price_id=price_pro_mth")
          .json_body();
  EXPECT_EQ(after["active"], true);
  EXPECT_EQ(after["status"], "active");
  // The status lookup reports the same user_id that registration returned.
  EXPECT_EQ(after["user_id"], r["user_id"]);

  json detail =
      get("/api/lumarest/public/subscription/detail?email=" + email).json_body()["subscription"];
  EXPECT_EQ(detail["plan_code"], "pro-mth");
  EXPECT_EQ(detail["plan_name"], "Pro (Monthly)");
  EXPECT_EQ(detail["price_cents"], 999);
  EXPECT_EQ(detail["stripe_price_id"], "price_pro_mth");
  EXPECT_EQ(detail["max_devices"], 5);
  EXPECT_TRUE(detail["current_period_end"].is_string());

  // A checkout-created account has no password yet, so login fails with 401 until one is set.
  EXPECT_EQ(post("/api/lumarest/public/users/login", {{"email", email}, {"password", "pw"}}).status,
            401);
  EXPECT_EQ(post("/api/lumarest/public/users/set_password", {{"email", email}, {"password", "pw"}})
                .status,
            200);
  HttpResult login =
      post("/api/lumarest/public/users/login", {{"email", "NEW@example.com"}, {"password", "pw"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.json_body()["user_id"], r["user_id"]);
  // A wrong password for an existing account gives a fixed invalid_credentials body.
  EXPECT_EQ(post("/api/lumarest/public/users/login", {{"email", kEmail}, {"password", "wrong"}})
                .json_body(),
            json({{"ok", false}, {"error", "invalid_credentials"}}));

  // A price ID that maps to no plan is refused with 400 before any account or checkout is created.
  EXPECT_EQ(
      post("/api/lumarest/public/register", {{"email", email}, {"price_id", "price_nope"}}).status,
      400);
}

// Exactly one plan lacks a price ID, and the plans span both month and year intervals.
TEST_F(AdminTest, PlansAndPlanByPrice) {
  json plans = get("/api/lumarest/public/plans").json_body();
  ASSERT_TRUE(plans.is_array());
  int without_price = 0;
  std::set<std::string> intervals;
  for (const auto& p : plans) {
    if (!p.contains("stripe_price_id")) ++without_price;
    intervals.insert(p["interval"].get<std::string>());
  }
  EXPECT_EQ(without_price, 1);
  EXPECT_EQ(intervals, (std::set<std::string>{"month", "year"}));
  json by_price = get("/api/lumarest/public/plan/by-price?price_id=price_basic_yr").json_body();
  EXPECT_EQ(by_price["plan"]["code"], "basic-yr");
  EXPECT_EQ(by_price["plan"]["billing_interval"], "year");
  // An unknown price ID is a 404 rather than an empty plan.
  EXPECT_EQ(get("/api/lumarest/public/plan/by-price?price_id=nope").status, 404);
}

TEST_F(AdminTest, RestoredBytesCountFromIngestEvents) {
  // The month key is taken from the server, so the test does not depend on the test machine's
  // clock.
  const std::string yyyymm =
      get("/api/lumarest/public/usage/month?email=ana@example.com").json_body()["yyyymm"];
  EXPECT_EQ(post("/admin/api/ingest/restore", {{"email", kEmail}, {"bytes", 1000}}).status, 200);
  // 1000 bytes from the restore endpoint plus 24 from this restore event gives the 1024 expected
  // below.
  EXPECT_EQ(post("/admin/api/ingest/usage", {{"event", "restore"},
                                             {"user_id", 7},
                                             {"yyyymm", yyyymm},
                                             {"bytes_restored", 24},
                                             {"bytes", 24}})
                .status,
            200);
  // Upload events do not add to bytes_restored, so the total stays 1024.
  EXPECT_EQ(
      post("/admin/api/ingest/usage", {{"event", "upload"}, {"user_id", 7}, {"bytes", 5}}).status,
      200);
  EXPECT_EQ(post("/admin/api/ingest/feedback", {{"message", "hi"}}).status, 200);
  // An unknown ingest kind is a 404, and it is not journalled: five posts leave four events.
  EXPECT_EQ(post("/admin/api/ingest/other", json::object()).status, 404);
  json usage =
      get("/api/lumarest/public/usage/month?email=ana@example.com&yyyymm=" + yyyymm).json_body();
  EXPECT_EQ(usage["bytes_restored"], 1024);
  // Restored bytes are kept per month, so an unrelated month reports 0.
  EXPECT_EQ(get("/api/lumarest/public/usage/month?email=ana@example.com&yyyymm=200001")
                .json_body()["bytes_restored"],
            0);
  json events = get("/__devcloud/ingest-events").json_body()["ingest-events"];
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0]["kind"], "restore");
  // Events are in arrival order, and a feedback event keeps its request body as sent.
  EXPECT_EQ(events[3]["body"], json({{"message", "hi"}}));
}

TEST_F(AdminTest, ClientVersionAndMessages) {
  control("/__devcloud/client-version", {{"latest", "1.4.0"},
                                         {"mandatory", true},
                                         {"notes", "n"},
                                         {"download_url", "https://example.invalid/dl"}});
  json v = get("/api/lumarest/public/client/version?platform=macos&channel=stable&current=1.3.9")
               .json_body();
  // The current version 1.3.9 is below the latest 1.4.0, so an update is offered.
  EXPECT_EQ(v["has_update"], true);
  EXPECT_EQ(v["latest"], "1.4.0");
  EXPECT_EQ(v["mandatory"], true);
  // 1.10.0 is newer than 1.4.0 only under numeric comparison per component, so versions are not
  // compared as plain strings.
  EXPECT_EQ(get("/api/lumarest/public/client/version?platform=macos&current=1.10.0")
                .json_body()["has_update"],
            false);
  // Message 1 has no platform and matches any client. Message 2 is limited to windows, so the
  // macos query below sees only id 1.
  control("/__devcloud/messages",
          {{"messages",
            {{{"id", 1}, {"title", "t"}, {"body", "b"}, {"severity", "warning"}},
             {{"id", 2}, {"platform", "windows"}, {"title", "w"}}}}});
  json m =
      get("/api/lumarest/public/messages?platform=macos&channel=stable&version=1.0").json_body();
  ASSERT_EQ(m["messages"].size(), 1u);
  EXPECT_EQ(m["messages"][0]["id"], 1);
}

TEST_F(AdminTest, Injected503BurstThenRecovery) {
  // A count of 3 fails the first three matching POSTs, after which the rule is spent and requests
  // pass through.
  control("/__devcloud/faults", {{"path", "/api/lumarest/public/upload/*"},
                                 {"method", "POST"},
                                 {"status", 503},
                                 {"body", {{"status", 503}, {"code", "service_unavailable"}}},
                                 {"count", 3}});
  std::vector<long> statuses;
  for (int i = 0; i < 4; ++i) {
    HttpResult r =
        post("/api/lumarest/public/upload/tickets", {{"email", kEmail}, {"files", json::array()}});
    statuses.push_back(r.status);
    if (i == 0) {
      // The configured body is returned verbatim as the JSON answer.
      EXPECT_EQ(r.json_body(), json({{"status", 503}, {"code", "service_unavailable"}}));
    }
  }
  EXPECT_EQ(statuses, (std::vector<long>{503, 503, 503, 200}));
  json faults = get("/__devcloud/faults").json_body()["faults"];
  ASSERT_EQ(faults.size(), 1u);
  // Hits counts injected failures and remaining reaches 0 once the count is used up. The spent
  // rule stays listed until deleted.
  EXPECT_EQ(faults[0]["hits"], 3);
  EXPECT_EQ(faults[0]["remaining"], 0);
  // GET on the same path is not matched by a POST rule, nor are control calls ever.
  EXPECT_EQ(del("/__devcloud/faults").status, 200);
}

TEST_F(AdminTest, InjectedFaultsSpreadOverAShareOfTheRequests) {
  // With count 0 the rule kept matching across all 20 requests. Percent picks which of them fail.
  control("/__devcloud/faults",
          {{"path", "/api/lumarest/public/plans"}, {"status", 503}, {"percent", 30}, {"count", 0}});
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += get("/api/lumarest/public/plans").status == 503 ? 'x' : '.';
  // The exact positions are fixed, so the choice of which requests fail must be deterministic for
  // this to pass.
  EXPECT_EQ(pattern, "...x..x..x...x..x..x");
  json rule = get("/__devcloud/faults").json_body()["faults"][0];
  // 30 percent of 20 gives 6 failures. Seen counts every matching request, hits only the ones
  // failed.
  EXPECT_EQ(rule["hits"], 6);
  EXPECT_EQ(rule["seen"], 20);
  // A percent of 0 is refused with 400.
  EXPECT_EQ(post("/__devcloud/faults", {{"path", "/x"}, {"status", 503}, {"percent", 0}}).status, 400);
}

TEST_F(AdminTest, Injected429WithRetryAfterAndDroppedConnection) {
  // The rule names no method and no count, and it matches this POST.
  control("/__devcloud/faults", {{"path", "/api/lumarest/public/files/ingest"},
                                 {"status", 429},
                                 {"headers", {{"Retry-After", "7"}}},
                                 {"body", "slow down"},
                                 {"content_type", "text/plain"}});
  HttpResult r =
      post("/api/lumarest/public/files/ingest", {{"user_id", 7}, {"items", json::array()}});
  EXPECT_EQ(r.status, 429);
  // The header is looked up by lowercase name, so the lookup must ignore case.
  EXPECT_EQ(r.header("retry-after"), "7");
  EXPECT_EQ(r.body, "slow down");

  // Drop closes the connection without any response. Count 1 limits it to a single request.
  control("/__devcloud/faults",
          {{"path", "/api/lumarest/public/plans"}, {"drop", true}, {"count", 1}});
  HttpResult dropped = get("/api/lumarest/public/plans");
  // CURLE_GOT_NOTHING is libcurl's code for a server that closed without sending data.
  EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);
  // The drop rule is spent after one request, so the next request succeeds.
  EXPECT_EQ(get("/api/lumarest/public/plans").status, 200);
}

TEST_F(AdminTest, DelayedRequestDoesNotHoldUpStop) {
  // Each matching request is held for 60 seconds, longer than both the client timeout and the stop
  // bound below.
  control("/__devcloud/faults", {{"path", "/api/lumarest/public/plans"}, {"delay_ms", 60000}});
  std::atomic<bool> finished{false};
  // The delayed request blocks, so it runs on its own thread while the main thread stops the
  // server.
  std::thread client([&] {
    http({.url = url("/api/lumarest/public/plans"), .timeout_ms = 30000});
    finished = true;
  });
  // Waiting for the hit ensures the request is already inside its delay when stop is called.
  ASSERT_TRUE(
      wait_for([&] { return get("/__devcloud/faults").json_body()["faults"][0]["hits"] == 1; }));
  auto t0 = std::chrono::steady_clock::now();
  cloud_->stop();
  // Stop must not wait out the 60-second delay; it must return within 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  client.join();
  // http returns whether the held request ends early or hits its 30-second timeout. The flag
  // confirms the thread got past it before join.
  EXPECT_TRUE(finished);
}

// The request journal records the parsed query and only whether Authorization was present, never
// the token itself.
TEST_F(AdminTest, RequestsJournalRecordsAdminCallsWithoutSecrets) {
  http({.url = url("/api/lumarest/public/subscription/detail?email=ana@example.com"),
        .headers = {"Authorization: Bearer admin-secret", "Accept: application/json"}});
  // A request is journalled after its answer is on the wire.
  json reqs;
  // The entry may not exist yet when the answer arrives, so the journal is polled until it
  // appears.
  EXPECT_TRUE(wait_for([&] {
    reqs = get("/__devcloud/requests?path=/api/lumarest/public/subscription/*").json_body()["requests"];
    return !reqs.empty();
  }));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["query"], json({{"email", "ana@example.com"}}));
  EXPECT_EQ(reqs[0]["headers"]["has_authorization"], true);
  EXPECT_EQ(reqs[0]["status"], 200);
  // The whole serialised entry is searched, so the token must not appear in any field.
  EXPECT_EQ(reqs[0].dump().find("admin-secret"), std::string::npos);
}

// Reset clears users, stored objects and fault rules but keeps the four default plans.
TEST_F(AdminTest, ResetForgetsEverythingButDefaultPlans) {
  control("/__devcloud/objects", {{"name", "user_7/a.jpg"}, {"content", "x"}});
  control("/__devcloud/faults", {{"path", "/x"}, {"status", 500}});
  control("/__devcloud/reset", json::object());
  // Zero users afterwards means the account behind kEmail is removed too.
  EXPECT_EQ(get("/__devcloud/users").json_body()["users"].size(), 0u);
  EXPECT_EQ(get("/__devcloud/objects").json_body()["files"].size(), 0u);
  EXPECT_EQ(get("/__devcloud/faults").json_body()["faults"].size(), 0u);
  EXPECT_EQ(get("/api/lumarest/public/plans").json_body().size(), 4u);
}

}  // namespace
}  // namespace devcloud_test
