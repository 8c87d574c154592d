#include "db_queue.h"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "local_path.h"

using nlohmann::json;

namespace lr::db {
namespace {

const std::vector<std::string> kInFlight = {"claimed", "ticketing", "ready", "uploading"};

std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

// The queue screen asks for its pages and counts several times a second. On the shared
// connection every one of those reads would wait for the database lock for as long as a
// worker holds it; the database is in WAL mode, so readers on connections of their own run
// beside the writer instead. Each read runs in one read transaction, so the counts and the
// rows of an answer come from one snapshot of committed data, as they did under the lock.
struct Readers {
  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle;
  uint64_t epoch = 0;
};

Readers& readers() {
  static Readers* r = new Readers();  // lives to the end of the process
  return *r;
}

// Kept between requests: the "All" view asks for four buckets at once.
constexpr size_t kIdleReaders = 4;

template <typename F>
auto read_snapshot(F&& f) -> decltype(f(std::declval<Connection&>())) {
  // A caller inside a transaction of the shared connection must see its own writes.
  if (tx_depth() > 0) {
    Tx tx;
    return f(tx.conn());
  }
  Readers& rs = readers();
  const uint64_t ep = epoch();
  std::unique_ptr<Connection> c;
  {
    std::lock_guard lk(rs.mu);
    if (rs.epoch != ep) {  // the layer was re-pointed at another database
      rs.idle.clear();
      rs.epoch = ep;
    }
    if (!rs.idle.empty()) {
      c = std::move(rs.idle.back());
      rs.idle.pop_back();
    }
  }
  if (!c) {
    shared();  // opens and lays out the database on first use; not used here
    c = Connection::open(main_db_path(), 5000);
    c->exec("PRAGMA query_only = ON");
  }
  c->exec("BEGIN");
  try {
    auto out = f(*c);
    c->exec("COMMIT");
    std::lock_guard lk(rs.mu);
    if (rs.epoch == ep && rs.idle.size() < kIdleReaders) rs.idle.push_back(std::move(c));
    return out;
  } catch (...) {
    try {
      c->exec("ROLLBACK");
    } catch (...) {
    }
    throw;  // the connection is dropped: it may be the cause
  }
}

}  // namespace

std::optional<std::vector<std::string>> bucket_states(const std::string& bucket) {
  if (bucket == "pending") return std::vector<std::string>{"pending"};
  if (bucket == "uploading") return kInFlight;
  if (bucket == "done") return std::vector<std::string>{"done"};
  if (bucket == "error") return std::vector<std::string>{"error"};
  return std::nullopt;
}

std::optional<int64_t> queue_add(const std::string& path) {
  if (path.empty() || local_path::has_nul(path)) return std::nullopt;
  return with_db_retry([&]() -> std::optional<int64_t> {
    Tx tx;
    Connection& c = tx.conn();
    {
      auto found = c.prepare("SELECT 1 FROM queue WHERE path = ? LIMIT 1");
      found.bind(1, path);
      if (found.step()) return std::nullopt;
    }
    auto ins = c.prepare("INSERT INTO queue(path, status) VALUES (?, 'pending')");
    ins.bind(1, path);
    ins.run();
    return c.last_insert_rowid();
  });
}

bool requeue_if_changed(const std::string& path, int64_t size, int64_t mtime_s) {
  if (path.empty() || local_path::has_nul(path)) return false;
  return with_db_retry([&] {
    Tx tx;
    auto st = tx.conn().prepare(
        "UPDATE queue SET status = 'pending', error = NULL, checksum = NULL, sha1 = NULL, size = NULL, "
        "uploading_at = NULL "
        "WHERE id = (SELECT MAX(id) FROM queue WHERE path = ?1) AND status = 'done' "
        "AND ((size IS NOT NULL AND size <> ?2) OR (done_at IS NOT NULL AND ?3 >= done_at)) "
        "AND NOT EXISTS (SELECT 1 FROM queue WHERE path = ?1 AND status <> 'done')");
    st.bind(1, path).bind(2, size).bind(3, mtime_s).run();
    return tx.conn().changes() > 0;
  });
}

void queue_mark_done(int64_t id, const std::optional<std::string>& reason) {
  with_db_retry([&] {
    Tx tx;
    auto st = tx.conn().prepare("UPDATE queue SET status = 'done', error = ?, done_at = ? WHERE id = ?");
    if (reason && !reason->empty()) {
      st.bind(1, *reason);
    } else {
      st.bind(1, nullptr);
    }
    st.bind(2, unix_now()).bind(3, id).run();
  });
}

void mark_error(int64_t id, const std::string& message) {
  with_db_retry([&] {
    Tx tx;
    tx.conn()
        .prepare("UPDATE queue SET status = 'error', error = ?, done_at = ? WHERE id = ?")
        .bind_all(message, unix_now(), id)
        .run();
  });
}

void set_status(const std::vector<int64_t>& ids, const std::string& status) {
  std::vector<int64_t> keep;
  for (int64_t id : ids)
    if (id > 0) keep.push_back(id);
  if (keep.empty()) return;
  with_db_retry([&] {
    Tx tx;
    auto st = tx.conn().prepare("UPDATE queue SET status = ? WHERE id = ?");
    for (int64_t id : keep) {
      st.bind(1, status).bind(2, id);
      st.run();
      st.reset();
    }
  });
}

void set_error_status(int64_t id, const std::string& reason) {
  with_db_retry([&] {
    Tx tx;
    tx.conn().prepare("UPDATE queue SET status = 'error', error = ? WHERE id = ?").bind_all(reason, id).run();
  });
}

bool return_to_pending(int64_t id) {
  return with_db_retry([&] {
    Tx tx;
    tx.conn()
        .prepare("UPDATE queue SET status = 'pending' WHERE id = ? AND status IN "
                 "('claimed','ticketing','ready','uploading')")
        .bind(1, id)
        .run();
    return tx.conn().changes() > 0;
  });
}

json queue_stats() {
  return read_snapshot([](Connection& c) {
    json out = {{"pending", 0}, {"uploading", 0}, {"done", 0}, {"error", 0}};
    auto st = c.prepare("SELECT status, SUM(n) FROM queue_counts GROUP BY status HAVING SUM(n) > 0");
    while (st.step()) out[st.col_text(0)] = st.col_int(1);
    return out;
  });
}

namespace {

QueuePage queue_page_on(Connection& c, const std::vector<std::string>& states, const std::string& bucket,
                        int64_t limit, int64_t offset, bool newest_first) {
  std::string in = placeholders(states.size());
  QueuePage page;
  page.rows = json::array();

  // Walk the per-block counts (a few hundred rows for a million ids) to the block where the
  // page starts; only the rows of the bucket inside that block are stepped over.
  int64_t skip = offset;
  std::optional<int64_t> start_block;
  {
    auto st = c.prepare("SELECT block, SUM(n) FROM queue_counts WHERE status IN (" + in +
                        ") GROUP BY block HAVING SUM(n) > 0 ORDER BY block " +
                        (newest_first ? "DESC" : "ASC"));
    int i = 0;
    for (const auto& s : states) st.bind(++i, s);
    while (st.step()) {
      int64_t n = st.col_int(1);
      page.total += n;
      if (!start_block && skip < n) {
        start_block = st.col_int(0);
      } else if (!start_block) {
        skip -= n;
      }
    }
  }
  if (!start_block) return page;

  // The bucket expression must stay the one idx_queue_bucket is built on; INDEXED BY turns a
  // mismatch into an error instead of a silent scan of the whole table.
  static const std::string kBucket =
      "(CASE WHEN status IN ('claimed', 'ticketing', 'ready', 'uploading') THEN 'uploading' ELSE "
      "status END)";
  auto st = c.prepare(
      "SELECT * FROM queue INDEXED BY idx_queue_bucket WHERE " + kBucket + " = ? AND id " +
      (newest_first ? "<= ? ORDER BY id DESC" : ">= ? ORDER BY id ASC") + " LIMIT ? OFFSET ?");
  int64_t edge =
      newest_first ? (*start_block + 1) * kQueueCountBlock - 1 : *start_block * kQueueCountBlock;
  st.bind_all(bucket, edge, limit, skip);
  while (st.step()) page.rows.push_back(st.row_json());
  return page;
}

}  // namespace

QueuePage queue_page(const std::string& bucket, int64_t limit, int64_t offset, bool newest_first) {
  auto states = bucket_states(bucket);
  if (!states) throw std::invalid_argument("unknown status bucket: " + bucket);
  return read_snapshot([&](Connection& c) { return queue_page_on(c, *states, bucket, limit, offset, newest_first); });
}

int64_t requeue_errors() {
  return with_db_retry([&] {
    Tx tx;
    tx.conn().prepare("UPDATE queue SET status = 'pending', error = NULL WHERE status = 'error'").run();
    return static_cast<int64_t>(tx.conn().changes());
  });
}

int64_t release_duplicates_of(const std::string& sha256) {
  if (sha256.empty()) return 0;
  return with_db_retry([&] {
    Tx tx;
    Connection& c = tx.conn();
    std::optional<std::string> first;
    {
      auto st = c.prepare(
          "SELECT path FROM queue WHERE status = 'done' AND error = 'duplicate' AND checksum = ? "
          "ORDER BY id ASC LIMIT 1");
      st.bind(1, sha256);
      if (st.step()) first = st.col_text(0);
    }
    if (!first) return int64_t{0};
    c.prepare("UPDATE queue SET status = 'pending', error = NULL "
              "WHERE status = 'done' AND error = 'duplicate' AND checksum = ?")
        .bind(1, sha256)
        .run();
    auto released = static_cast<int64_t>(c.changes());
    c.prepare("UPDATE seen SET first_path = ? WHERE digest = ?").bind_all(*first, sha256).run();
    return released;
  });
}

std::optional<SeenRecord> find_seen(const std::string& sha256) {
  std::lock_guard lk(db_lock());
  auto st = shared().prepare(
      "SELECT digest, size, first_path, first_mtime, first_seen_at FROM seen WHERE digest = ?");
  st.bind(1, sha256);
  if (!st.step()) return std::nullopt;
  return SeenRecord{st.col_text(0), st.col_int(1), st.col_text(2), st.col_double(3), st.col_int(4)};
}

void insert_seen(const std::string& sha256, int64_t size, double mtime, const std::string& path) {
  with_db_retry([&] {
    Tx tx;
    tx.conn()
        .prepare("INSERT INTO seen(digest, size, first_path, first_mtime, first_seen_at) VALUES (?,?,?,?,?) "
                 "ON CONFLICT(digest) DO UPDATE SET size = excluded.size, first_path = excluded.first_path, "
                 "first_mtime = excluded.first_mtime")
        .bind_all(sha256, size, path, mtime, unix_now())
        .run();
  });
}

json to_json(const SeenRecord& r) {
  return {{"digest", r.digest},
          {"size", r.size},
          {"first_path", r.first_path},
          {"first_mtime", r.first_mtime},
          {"first_seen_at", r.first_seen_at}};
}

void mark_uploaded(const UploadedFile& f) {
  with_db_retry([&] {
    Tx tx;
    tx.conn()
        .prepare(
            "INSERT INTO uploaded_files(user_id, source_label, rel_path, checksum, sha1, size, mtime, abs_path, "
            "b2_key) VALUES (?,?,?,?,?,?,?,?,?) ON CONFLICT(user_id, rel_path) DO UPDATE SET "
            "source_label = excluded.source_label, checksum = excluded.checksum, sha1 = excluded.sha1, "
            "b2_key = excluded.b2_key, size = excluded.size, mtime = excluded.mtime, "
            "abs_path = excluded.abs_path")
        .bind_all(f.user_id, f.source_label, f.rel_path, f.checksum, f.sha1, f.size, f.mtime, f.abs_path,
                  f.b2_key)
        .run();
  });
}

json get_uploaded_by_relpath(const std::string& user_id, const std::string& rel_path) {
  std::lock_guard lk(db_lock());
  auto st = shared().prepare(
      "SELECT * FROM uploaded_files WHERE user_id = ? AND rel_path = ? ORDER BY uploaded_at DESC LIMIT 1");
  st.bind(1, user_id).bind(2, rel_path);
  return st.step() ? st.row_json() : json(nullptr);
}

}  // namespace lr::db
