// Outbound events against the devcloud's ingest endpoints, and the in-process admin calls.
#include <gtest/gtest.h>

#include "account_support.h"
#include "admin_client.h"
#include "outbound.h"

using nlohmann::json;

namespace lrtest {
namespace {

class OutboundTest : public CloudTest {
 protected:
  // Uses a separate connection and returns an empty list when the table does not exist, since the
  // queue table is created on first use. Rows come back in id order.
  json queue_rows() {
    auto c = lr::db::open_separate();
    json rows = json::array();
    if (!c->table_exists("outbound_queue")) return rows;
    auto st = c->prepare_uncached("SELECT id, kind, payload_json, attempts, last_error FROM outbound_queue ORDER BY id");
    while (st.step()) rows.push_back(st.row_json());
    return rows;
  }
  std::string url(const std::string& kind) { return cloud_->base_url() + "/admin/api/ingest/" + kind; }
};

// A 200 reply gives sent:true and queued:false along with the URL used, and the body reaches the
// ingest endpoint unchanged, including non-ASCII text.
TEST_F(OutboundTest, AcceptedEventIsSentOnceAndNotQueued) {
  json r = lr::outbound::post_or_enqueue("usage", json{{"email", kEmail}, {"bytes", 12}, {"note", "Zoë"}});
  EXPECT_EQ(r, (json{{"ok", true}, {"queued", false}, {"sent", true}, {"status", 200}, {"url", url("usage")}}));
  json events = journal("ingest-events", "kind=usage");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["body"], (json{{"email", kEmail}, {"bytes", 12}, {"note", "Zoë"}}));
  // The stand-in journals a request after its answer is on the wire.
  json req;
  // The journal entry can appear slightly after the reply, so the test polls instead of reading it
  // once.
  EXPECT_TRUE(wait_for([&] {
    req = journal("requests", "path=/admin/api/ingest/usage");
    return !req.empty();
  }));
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["headers"]["Content-Type"], "application/json");
  // No authorization header is sent because CloudTest's default admin key is empty.
  EXPECT_EQ(req[0]["headers"]["has_authorization"], false);
  EXPECT_EQ(queue_rows().size(), 0u);
}

TEST_F(OutboundTest, RefusedOrUnreachableEventIsQueuedWithItsFailure) {
  // The 503 fault makes the first send fail, so the event is queued with error "HTTP 503 at <url>"
  // and an attempt count of 0.
  fault({{"path", "/admin/api/ingest/feedback"}, {"status", 503}});
  json r = lr::outbound::post_or_enqueue("feedback", json{{"message", "hi"}});
  const std::string want_error = "HTTP 503 at " + url("feedback");
  EXPECT_EQ(r, (json{{"ok", false}, {"queued", true}, {"sent", false}, {"error", want_error}}));

  // Nothing listens on the admin address now: a transport failure names its type.
  std::string dead_base = "http://127.0.0.1:" + std::to_string(free_port());
  {
    // Nested inside the fixture's override, this points the admin base at a port with no listener;
    // the fixture's base comes back when the block ends.
    ScopedAdminBase dead(dead_base);
    json r2 = lr::outbound::post_or_enqueue("restore", json{{"job", 1}});
    EXPECT_EQ(r2["queued"], true);
    std::string err = r2["error"];
    // A transport failure is reported as "<ErrorType>: ..." ending in " at <full ingest URL>".
    EXPECT_EQ(err.rfind("ConnectError: ", 0), 0u) << err;
    const std::string tail = " at " + dead_base + "/admin/api/ingest/restore";
    EXPECT_TRUE(err.size() > tail.size() && err.compare(err.size() - tail.size(), tail.size(), tail) == 0) << err;
  }
  json rows = queue_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["kind"], "feedback");
  // The payload is stored as compact JSON text.
  EXPECT_EQ(rows[0]["payload_json"], R"({"message":"hi"})");
  EXPECT_EQ(rows[0]["attempts"], 0);
  EXPECT_EQ(rows[0]["last_error"], want_error);
  EXPECT_EQ(rows[1]["kind"], "restore");
}

TEST_F(OutboundTest, DrainSendsValidRowsDropsUnparsableOnesAndCountsFailures) {
  {
    auto c = lr::db::open_separate();
    lr::outbound::queued_count();  // creates nothing; the first enqueue does
    // The table is created by hand with the queue's columns so that an unparsable payload row can
    // be inserted directly.
    c->exec(
        "CREATE TABLE IF NOT EXISTS outbound_queue (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT NOT NULL, "
        "payload_json TEXT NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, last_error TEXT, "
        "created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP)");
    c->exec(
        "INSERT INTO outbound_queue(kind, payload_json) VALUES ('usage', '{\"n\":1}'), ('usage', '{broken'), "
        "('restore', '{\"n\":3}')");
  }
  json r = lr::outbound::drain_outbound_queue();
  // All three rows count as attempted, but only the two valid ones are sent. The broken row is
  // dropped rather than kept, so 0 remain.
  EXPECT_EQ(r, (json{{"ok", true}, {"attempted", 3}, {"sent", 2}, {"remaining", 0}}));
  EXPECT_EQ(journal("ingest-events", "kind=usage").size(), 1u);
  EXPECT_EQ(journal("ingest-events", "kind=restore").size(), 1u);

  // A refused re-send stays, with one more attempt and the new failure.
  fault({{"path", "/admin/api/ingest/*"}, {"status", 503}, {"count", 2}});
  lr::outbound::post_or_enqueue("usage", json{{"n", 4}});
  r = lr::outbound::drain_outbound_queue();
  EXPECT_EQ(r, (json{{"ok", true}, {"attempted", 1}, {"sent", 0}, {"remaining", 1}}));
  json rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attempts"], 1);
  EXPECT_EQ(rows[0]["last_error"], "HTTP 503 at " + url("usage"));
  // The limit bounds one pass.
  r = lr::outbound::drain_outbound_queue(0);
  EXPECT_EQ(r, (json{{"ok", true}, {"attempted", 0}, {"sent", 0}, {"remaining", 1}}));
  r = lr::outbound::drain_outbound_queue();
  EXPECT_EQ(r, (json{{"ok", true}, {"attempted", 1}, {"sent", 1}, {"remaining", 0}}));
}

TEST_F(OutboundTest, AHeldEventIsWrittenWithItsTransactionAndSentOnlyByItsSender) {
  int64_t kept = 0, rolled_back = 0;
  {
    // Each hold runs inside a transaction taken under the database lock. The second transaction is
    // unwound by the exception, so its row is rolled back.
    std::lock_guard lk(lr::db::db_lock());
    lr::db::Tx tx;
    kept = lr::outbound::hold(tx.conn(), "usage", json{{"key", "a"}});
  }
  try {
    std::lock_guard lk(lr::db::db_lock());
    lr::db::Tx tx;
    rolled_back = lr::outbound::hold(tx.conn(), "usage", json{{"key", "b"}});
    throw std::runtime_error("the transaction it belongs to fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_GT(rolled_back, kept);
  lr::outbound::unhold(rolled_back);
  json rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();  // written with its transaction, or not at all
  EXPECT_EQ(rows[0]["id"], kept);

  // While its sender has it, a drain passes over it: it is never sent twice.
  EXPECT_EQ(lr::outbound::drain_outbound_queue()["attempted"], 0);
  EXPECT_EQ(journal("ingest-events", "kind=usage").size(), 0u);

  // Refused: it stays for the drainer, with its failure.
  fault({{"path", "/admin/api/ingest/usage"}, {"status", 503}, {"count", 1}});
  // A refused send_held leaves the row with attempts 1 and the failure text; a later drain sends
  // it.
  json r = lr::outbound::send_held(kept, "usage", json{{"key", "a"}});
  EXPECT_EQ(r["queued"], true);
  rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attempts"], 1);
  EXPECT_EQ(rows[0]["last_error"], "HTTP 503 at " + url("usage"));
  EXPECT_EQ(lr::outbound::drain_outbound_queue()["sent"], 1);

  // The hold that was rolled back wrote nothing, and SQLite hands its id out again: an
  // event queued later under that id is drained, not passed over.
  fault({{"path", "/admin/api/ingest/usage"}, {"status", 503}, {"count", 1}});
  EXPECT_EQ(lr::outbound::post_or_enqueue("usage", json{{"key", "d"}})["queued"], true);
  rows = queue_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], rolled_back);
  EXPECT_EQ(lr::outbound::drain_outbound_queue()["sent"], 1);

  // Accepted: sent once and gone.
  int64_t next = 0;
  {
    std::lock_guard lk(lr::db::db_lock());
    lr::db::Tx tx;
    next = lr::outbound::hold(tx.conn(), "usage", json{{"key", "c"}});
  }
  // An accepted send_held deletes its row.
  r = lr::outbound::send_held(next, "usage", json{{"key", "c"}});
  EXPECT_EQ(r["sent"], true);
  EXPECT_EQ(queue_rows().size(), 0u);
  json events = journal("ingest-events", "kind=usage");
  // The refused try for "a" is answered by the fault rule before it reaches the ingest handler, so
  // it is not journaled.
  ASSERT_EQ(events.size(), 3u);  // "a" once (its refused try never reached the handler), "d", "c"
  EXPECT_EQ(events[0]["body"], (json{{"key", "a"}}));
  EXPECT_EQ(events[2]["body"], (json{{"key", "c"}}));
}

TEST_F(OutboundTest, DrainerEmptiesTheQueueAtStartAndAfterANewFailure) {
  fault({{"path", "/admin/api/ingest/usage"}, {"status", 503}, {"count", 1}});
  lr::outbound::post_or_enqueue("usage", json{{"n", 1}});
  ASSERT_EQ(lr::outbound::queued_count(), 1);

  // The drainer empties the queue as soon as it starts, without waiting for a notify.
  lr::outbound::Drainer d(std::chrono::milliseconds(200));
  d.start();
  EXPECT_TRUE(wait_for([] { return lr::outbound::queued_count() == 0; }));
  EXPECT_EQ(journal("ingest-events", "kind=usage").size(), 1u);

  // Refused twice more: the drainer keeps the event and retries after its period.
  fault({{"path", "/admin/api/ingest/usage"}, {"status", 503}, {"count", 2}});
  lr::outbound::post_or_enqueue("usage", json{{"n", 2}});
  d.notify_queued();
  EXPECT_TRUE(wait_for([] { return lr::outbound::queued_count() == 0; }));
  EXPECT_EQ(journal("ingest-events", "kind=usage").size(), 2u);
  d.stop();
  EXPECT_FALSE(d.running());
}

// Twenty quick cycles with a 5 ms period, a second start, and a notify on odd rounds. The test
// passes if none of these fails or hangs.
TEST_F(OutboundTest, DrainerStartStopLoop) {
  for (int i = 0; i < 20; ++i) {
    lr::outbound::Drainer d(std::chrono::milliseconds(5));
    d.start();
    d.start();
    if (i % 2) d.notify_queued();
    d.stop();
  }
  SUCCEED();
}

class AdminCallTest : public CloudTest {
 protected:
  // A non-empty admin key makes the in-process admin calls carry authorization.
  std::string api_key() override { return "test-admin-key"; }
};

TEST_F(AdminCallTest, InProcessCallsCarryTheBridgeHeadersAndKeepTheAnswer) {
  lr::admin::Reply r = lr::admin::subscription_detail(kEmail);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.parsed()["subscription"]["plan_code"], "basic-mth");
  EXPECT_EQ(r.content_type.rfind("application/json", 0), 0u);

  r = lr::admin::usage_month(kEmail, "202601");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.parsed().contains("stored_bytes"));

  r = lr::admin::verification_list_ticket(kEmail);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.parsed().contains("authorizationToken"));

  // An unknown email gives a 404, which ok() reports as failure. All four calls are still
  // journaled.
  r = lr::admin::upload_tickets(json{{"email", "nobody@example.com"}, {"files", json::array()}});
  EXPECT_EQ(r.status, 404);
  EXPECT_FALSE(r.ok());

  json reqs = journal("requests", "path=/api/lumarest/*");
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q["headers"]["Accept"], "application/json") << q.dump();
    EXPECT_EQ(q["headers"]["has_authorization"], true) << q.dump();
  }
  // Entry 1 is usage_month, whose email and yyyymm arguments travel as query parameters; entry 3
  // is the upload_tickets POST with a JSON body.
  EXPECT_EQ(reqs[1]["query"], (json{{"email", kEmail}, {"yyyymm", "202601"}}));
  EXPECT_EQ(reqs[3]["headers"]["Content-Type"], "application/json");

  // The file list goes without bridge headers.
  r = lr::admin::files_list("7");
  EXPECT_EQ(r.status, 200) << r.body;
  json last = journal("requests", "path=/api/lumarest/public/files/list");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["headers"]["has_authorization"], false);
  EXPECT_NE(last[0]["headers"].value("Accept", ""), "application/json");
}

TEST_F(AdminCallTest, TransportFailuresAreValuesWithATypeName) {
  // A dropped connection is a value, not an exception: transport_error is set, status is 0 and the
  // type is "RemoteProtocolError".
  fault({{"path", "/api/lumarest/public/subscription/detail"}, {"drop", true}});
  lr::admin::Reply r = lr::admin::subscription_detail(kEmail);
  EXPECT_TRUE(r.transport_error);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error_type, "RemoteProtocolError") << r.error;

  fault({{"path", "/api/lumarest/public/usage/month"}, {"delay_ms", 3000}});
  // A 0.5 second timeout against a 3000 ms delay gives "TimeoutError", and failure() puts the type
  // name in front of the message.
  r = lr::admin::usage_month(kEmail, "", 0.5);
  EXPECT_TRUE(r.transport_error);
  EXPECT_EQ(r.error_type, "TimeoutError") << r.error;
  EXPECT_EQ(r.failure().rfind("TimeoutError: ", 0), 0u);
}

}  // namespace
}  // namespace lrtest
