/*
 * Keeps a local record of subscriptions keyed by their Stripe id, beside a table of known plan
 * codes that each subscription row references by id. Every entry point first creates both tables
 * when missing, inside its own transaction. A code must have been registered through
 * remember_plan_codes before upsert will store a subscription for it, and find joins the plan id
 * back to its code.
 */
#include "db_subscriptions.h"

#include "db.h"
#include "log.h"

namespace lr::subscriptions {
namespace {

void ensure_tables(db::Connection& c) {
  c.prepare(
       "CREATE TABLE IF NOT EXISTS local_plans (id INTEGER PRIMARY KEY, code TEXT UNIQUE NOT NULL)")
      .run();
  c.prepare(
       "CREATE TABLE IF NOT EXISTS local_subscriptions ("
       "id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, "
       "plan_id INTEGER NOT NULL REFERENCES local_plans(id), status TEXT, started_at TEXT, "
       "current_period_start TEXT, current_period_end TEXT, "
       "stripe_subscription_id TEXT UNIQUE NOT NULL, tier_expiry TEXT, updated_at TEXT)")
      .run();
}

// Turns a NULL column into JSON null and text into a JSON string, matching the text-or-null period
// fields of Subscription.
nlohmann::json opt_text(const db::Stmt& st, int col) {
  auto v = st.col_opt_text(col);
  return v ? nlohmann::json(*v) : nlohmann::json();
}

}  // namespace

void remember_plan_codes(const std::vector<std::string>& codes) {
  if (codes.empty()) return;
  db::with_db_retry([&] {
    db::Tx tx;
    ensure_tables(tx.conn());
    for (const auto& code : codes) {
      // Empty codes are skipped, and a code already known keeps its id because the conflict clause
      // does nothing.
      if (code.empty()) continue;
      tx.conn().prepare("INSERT INTO local_plans(code) VALUES (?) ON CONFLICT(code) DO NOTHING").bind(1, code).run();
    }
  });
}

std::optional<int64_t> plan_id(const std::string& code) {
  db::Tx tx;
  ensure_tables(tx.conn());
  auto st = tx.conn().prepare("SELECT id FROM local_plans WHERE code = ?");
  st.bind(1, code);
  if (!st.step()) return std::nullopt;
  return st.col_int(0);
}

bool upsert(const Subscription& s) {
  return db::with_db_retry([&] {
    db::Tx tx;
    db::Connection& c = tx.conn();
    ensure_tables(c);
    // An unknown code ends the attempt with false before any subscription row is written.
    auto pid = plan_id(s.plan_code);
    if (!pid) {
      log_line("Stripe upsert failed: unknown plan_code=" + s.plan_code);
      return false;
    }
    // JSON that is not a string, such as null, binds as an empty optional rather than as text.
    auto bind_text = [](const nlohmann::json& v) {
      return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    };
    // started_at is set only when the row is first inserted. A conflict on the Stripe id rewrites
    // the other columns and refreshes updated_at, but keeps the first started_at.
    c.prepare(
         "INSERT INTO local_subscriptions(user_id, plan_id, status, started_at, current_period_start, "
         "current_period_end, stripe_subscription_id, tier_expiry, updated_at) "
         "VALUES (?, ?, ?, datetime('now'), ?, ?, ?, ?, datetime('now')) "
         "ON CONFLICT(stripe_subscription_id) DO UPDATE SET user_id = excluded.user_id, "
         "plan_id = excluded.plan_id, status = excluded.status, "
         "current_period_start = excluded.current_period_start, "
         "current_period_end = excluded.current_period_end, tier_expiry = excluded.tier_expiry, "
         "updated_at = excluded.updated_at")
        .bind_all(s.user_id, *pid, s.status, bind_text(s.current_period_start), bind_text(s.current_period_end),
                  s.stripe_subscription_id, s.tier_expiry)
        .run();
    return true;
  });
}

std::optional<Subscription> find(const std::string& stripe_subscription_id) {
  db::Tx tx;
  ensure_tables(tx.conn());
  // The LEFT JOIN keeps a subscription whose plan row is missing. Its code then reads as NULL and
  // becomes an empty plan_code below.
  auto st = tx.conn().prepare(
      "SELECT s.user_id, p.code, s.status, s.current_period_start, s.current_period_end, "
      "s.stripe_subscription_id, s.tier_expiry, s.started_at, s.updated_at "
      "FROM local_subscriptions s LEFT JOIN local_plans p ON p.id = s.plan_id "
      "WHERE s.stripe_subscription_id = ?");
  st.bind(1, stripe_subscription_id);
  if (!st.step()) return std::nullopt;
  Subscription s;
  s.user_id = st.col_text(0);
  s.plan_code = st.col_opt_text(1).value_or("");
  s.status = st.col_opt_text(2).value_or("");
  s.current_period_start = opt_text(st, 3);
  s.current_period_end = opt_text(st, 4);
  s.stripe_subscription_id = st.col_text(5);
  s.tier_expiry = st.col_opt_text(6).value_or("");
  s.started_at = st.col_opt_text(7).value_or("");
  s.updated_at = st.col_opt_text(8).value_or("");
  return s;
}

}  // namespace lr::subscriptions
