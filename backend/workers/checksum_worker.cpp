#include "checksum_worker.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include "db.h"
#include "db_queue.h"
#include "log.h"

namespace lr::checksum_worker {
namespace {

// Files at least this large hash SHA-1 on a second thread; below it a thread costs more
// than it saves.
constexpr int64_t kParallelMin = 4 * 1024 * 1024;

std::mutex g_open_mu;
std::function<int(const std::string&)> g_open;

int open_file(const std::string& path) {
  std::function<int(const std::string&)> f;
  {
    std::lock_guard lk(g_open_mu);
    f = g_open;
  }
  if (f) return f(path);
  // O_NONBLOCK: opening a named pipe would otherwise wait for a writer that may never come.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "folder";
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  return "special file";
}

[[noreturn]] void throw_not_regular(mode_t m, const std::string& path) {
  throw NotARegularFile(std::string("not a regular file (") + kind_of(m) + "): '" + path + "'");
}

[[noreturn]] void throw_errno(int err, const std::string& what, const std::string& path) {
  std::string msg = "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
  if (err == ENOENT || err == ENOTDIR) throw FileNotFound(msg);
  if (err == EACCES || err == EPERM) throw PermissionDenied(msg);
  throw IoError(what + ": " + msg);
}

struct MdCtx {
  EVP_MD_CTX* ctx;
  explicit MdCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw IoError("digest init failed");
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  void update(const unsigned char* p, size_t n) {
    if (EVP_DigestUpdate(ctx, p, n) != 1) throw IoError("digest update failed");
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw IoError("digest final failed");
    static const char* digits = "0123456789abcdef";
    std::string s(len * 2, '0');
    for (unsigned i = 0; i < len; ++i) {
      s[2 * i] = digits[out[i] >> 4];
      s[2 * i + 1] = digits[out[i] & 15];
    }
    return s;
  }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads into buf until it is full or the file ends; returns the byte count.
size_t read_piece(int fd, unsigned char* buf, size_t cap, const std::string& path) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "read failed", path);
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

// SHA-1 on a second thread, fed the same pieces SHA-256 reads; two buffers let the next
// read overlap the helper's work on the previous piece.
class ParallelSha1 {
 public:
  explicit ParallelSha1(MdCtx& sha1) : sha1_(sha1), thread_([this] { run(); }) {}
  ~ParallelSha1() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(const unsigned char* p, size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_ == posted_; });
    data_ = p;
    len_ = n;
    ++posted_;
    cv_.notify_all();
  }
  void finish() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return done_ == posted_; });
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return quit_ || posted_ > done_; });
      if (posted_ > done_) {
        const unsigned char* p = data_;
        size_t n = len_;
        lk.unlock();
        std::exception_ptr err;
        try {
          sha1_.update(p, n);
        } catch (...) {
          err = std::current_exception();
        }
        lk.lock();
        if (err && !error_) error_ = err;
        ++done_;
        cv_.notify_all();
        continue;
      }
      if (quit_) return;
    }
  }

  MdCtx& sha1_;
  std::mutex mu_;
  std::condition_variable cv_;
  const unsigned char* data_ = nullptr;
  size_t len_ = 0;
  uint64_t posted_ = 0, done_ = 0;
  bool quit_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

bool has_len(const std::optional<std::string>& s, size_t n) { return s && s->size() == n; }

std::string fmt_double(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool stat_path(const std::string& path, int64_t& size, double& mtime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  size = st.st_size;
  mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return true;
}

std::string error_reason(const std::exception& e) {
  if (dynamic_cast<const FileNotFound*>(&e)) return "not_found";
  if (dynamic_cast<const PermissionDenied*>(&e)) return "permission_denied";
  std::string type = exception_type_name(e);
  if (auto p = type.rfind("::"); p != std::string::npos) type = type.substr(p + 2);
  return "checksum_error:" + type + ":" + e.what();
}

std::string short_type(const std::exception& e) {
  std::string type = exception_type_name(e);
  if (auto p = type.rfind("::"); p != std::string::npos) type = type.substr(p + 2);
  return type;
}

}  // namespace

void set_open_hook(std::function<int(const std::string&)> open_fn) {
  std::lock_guard lk(g_open_mu);
  g_open = std::move(open_fn);
}

Digests hash_file(const std::string& path, bool want_sha256, bool want_sha1) {
  Digests out;
  if (!want_sha256 && !want_sha1) return out;
  Fd f{open_file(path)};
  if (f.fd < 0) {
    int err = errno;
    struct stat st {};
    // A socket cannot be opened at all (ENXIO); say what it is rather than how open failed.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw_not_regular(st.st_mode, path);
    throw_errno(err, "open failed", path);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw_errno(errno, "stat failed", path);
  if (!S_ISREG(st.st_mode)) throw_not_regular(st.st_mode, path);
  // Regular files never block; blocking reads keep read_piece simple.
  int flags = ::fcntl(f.fd, F_GETFL);
  if (flags >= 0) ::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);

  std::optional<MdCtx> sha256, sha1;
  if (want_sha256) sha256.emplace(EVP_sha256());
  if (want_sha1) sha1.emplace(EVP_sha1());

  std::vector<unsigned char> bufs(2 * kReadSize);
  std::unique_ptr<ParallelSha1> helper;
  if (sha256 && sha1 && st.st_size >= kParallelMin) helper = std::make_unique<ParallelSha1>(*sha1);

  int which = 0;
  for (;;) {
    unsigned char* buf = bufs.data() + which * kReadSize;
    size_t n = read_piece(f.fd, buf, kReadSize, path);
    if (n == 0) break;
    if (helper) {
      helper->post(buf, n);
      sha256->update(buf, n);
      which ^= 1;
    } else {
      if (sha256) sha256->update(buf, n);
      if (sha1) sha1->update(buf, n);
    }
    if (n < kReadSize) break;
  }
  if (helper) {
    helper->finish();
    helper.reset();
  }
  if (sha256) out.sha256 = sha256->hex();
  if (sha1) out.sha1 = sha1->hex();
  return out;
}

std::vector<PendingRow> next_for_checksum(int limit) {
  std::vector<PendingRow> rows;
  {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare(
        // The planner cannot tell from the statement alone that this small index is the cheap way.
        "SELECT id, path, checksum, sha1 FROM queue INDEXED BY idx_queue_need_digest WHERE status = 'pending' AND "
        "(checksum IS NULL OR length(checksum) != 64 OR sha1 IS NULL OR length(sha1) != 40) "
        "ORDER BY id ASC LIMIT ?");
    st.bind(1, limit);
    while (st.step()) {
      rows.push_back({st.col_int(0), st.col_text(1), st.col_opt_text(2), st.col_opt_text(3), {}, {}});
    }
  }
  for (auto& r : rows) {
    int64_t size;
    double mtime;
    if (stat_path(r.path, size, mtime)) {
      r.size = size;
      r.mtime = mtime;
    }
  }
  return rows;
}

ChecksumWorker::~ChecksumWorker() { stop(0.0); }

ChecksumWorker& checksum_worker() {
  static ChecksumWorker* w = new ChecksumWorker();  // lives to the end of the process
  return *w;
}

void ChecksumWorker::start() {
  std::lock_guard lk(mu_);
  if (running_) {
    log_line("[checksum] worker already running");
    return;
  }
  if (thread_.joinable()) thread_.join();
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "checksum-worker");
    loop();
    std::lock_guard lk(mu_);
    running_ = false;
    cv_.notify_all();
  });
  log_line("[checksum] worker started (thread: checksum-worker )");
}

void ChecksumWorker::stop(double timeout_s) {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  bool was = thread_.joinable();
  if (was) {
    cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [this] { return !running_; });
    if (!running_) {
      lk.unlock();
      thread_.join();
      lk.lock();
    }
  }
  if (was) log_line("[checksum] worker stopped");
}

bool ChecksumWorker::is_running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void ChecksumWorker::pause(double seconds) {
  if (sleep_hook_) {
    sleep_hook_(seconds);
    return;
  }
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return stop_; });
}

double ChecksumWorker::now() const { return clock_ ? clock_() : db::unix_now_f(); }

bool ChecksumWorker::settled_enough(const PendingRow& row) {
  if (!row.size || !row.mtime) return true;  // cannot be examined: hashing says why
  double t = now();
  auto [it, fresh] = waiting_.try_emplace(row.id, Observed{*row.size, *row.mtime, t});
  if (!fresh && (it->second.size != *row.size || it->second.mtime != *row.mtime)) it->second = {*row.size, *row.mtime, t};
  double age = t - *row.mtime;
  // A modification time in the future (a camera's clock, a copy keeping the original's) says
  // nothing about the writer; then the file must keep its size and time for the settle time.
  bool ready = age >= 0 ? age >= kSettleSeconds : t - it->second.since >= kSettleSeconds;
  if (ready) waiting_.erase(it);
  return ready;
}

int ChecksumWorker::run_pass(bool& had_rows) {
  // Rows still being written stay at the front of the queue; look past them so that one long
  // recording does not hold up every photo behind it.
  if (waiting_.size() > 10000) waiting_.clear();
  int want = kBatchSize + static_cast<int>(waiting_.size());
  auto rows = next_for_checksum(want);
  had_rows = !rows.empty();
  int settled = 0, taken = 0;
  for (const auto& row : rows) {
    if (taken == kBatchSize) break;
    if (!settled_enough(row)) continue;
    ++taken;
    if (process(row) == Outcome::Settled) ++settled;
  }
  return settled;
}

void ChecksumWorker::loop() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    int settled = 0;
    bool had_rows = true;
    try {
      settled = run_pass(had_rows);
    } catch (const std::exception& e) {
      log_exception("[checksum] batch failed", e);
      had_rows = false;
    }
    // Idle, or every row of the batch was still being written: wait before looking again.
    if (!had_rows || settled == 0) pause(0.3);
  }
}

int ChecksumWorker::run_batch() {
  bool had_rows = false;
  return run_pass(had_rows);
}

ChecksumWorker::Outcome ChecksumWorker::process(const PendingRow& row) {
  bool have256 = has_len(row.checksum, 64), have1 = has_len(row.sha1, 40);
  log_line("[checksum][debug] row id=" + std::to_string(row.id) + " path='" + row.path + "' size=" +
           (row.size ? std::to_string(*row.size) : "None") + " mtime=" + (row.mtime ? fmt_double(*row.mtime) : "None") +
           " checksum=" + (row.checksum ? "set" : "None") + " sha1=" + (row.sha1 ? "set" : "None"));
  try {
    Digests d;
    // SHA-256 (and SHA-1 with it, in the same read) gets one retry after 0.2 s.
    try {
      d = hash_file(row.path, !have256, !have1);
    } catch (const NotARegularFile&) {
      throw;  // what the file is will not change in 0.2 s
    } catch (const std::exception& e) {
      if (have256) throw;  // only the SHA-1 was wanted: no second attempt
      log_line("[checksum] error " + short_type(e) + " on " + row.path + ", retrying...");
      pause(0.2);
      d = hash_file(row.path, true, !have1);
    }
    std::string sha256 = have256 ? *row.checksum : *d.sha256;
    std::string sha1 = have1 ? *row.sha1 : *d.sha1;

    // A file still being written gives digests that will never match the finished file:
    // keep the row pending without digests and hash it again once it has settled.
    int64_t size_after = 0;
    double mtime_after = 0;
    bool now_there = stat_path(row.path, size_after, mtime_after);
    if (!now_there || !row.size || size_after != *row.size || mtime_after != *row.mtime) {
      log_line("[checksum] file changed during hashing, will retry: " + row.path);
      return Outcome::Deferred;
    }

    // Digests and the duplicate verdict land together, so no claim sees one without the other.
    // The digests are written only while the row is pending and still lacks them: a row that
    // someone else finished meanwhile (another worker, a process that had not ended yet)
    // keeps what it got.
    std::optional<std::string> dup_of;
    bool written = false;
    db::with_db_retry([&] {
      db::Tx tx;
      db::Connection& c = tx.conn();
      dup_of.reset();
      c.prepare(
           "UPDATE queue SET checksum = ?, sha1 = ?, size = ? WHERE id = ? AND status = 'pending' AND "
           "(checksum IS NULL OR length(checksum) != 64 OR sha1 IS NULL OR length(sha1) != 40)")
          .bind_all(sha256, sha1, static_cast<int64_t>(*row.size), row.id)
          .run();
      written = c.changes() > 0;
      // Empty content is never a duplicate: every empty file would otherwise be finished on
      // the strength of the first, and an empty file caught before its writer began would
      // never be looked at again.
      if (!written || *row.size == 0) return;
      auto seen = db::find_seen(sha256);
      if (seen && seen->first_path != row.path) {
        dup_of = seen->first_path;
        db::queue_mark_done(row.id, std::string("duplicate"));
      } else if (!seen) {
        // A record naming this very path is this row's own: no verdict against itself.
        db::insert_seen(sha256, *row.size, *row.mtime, row.path);
      }
    });
    if (!written) {
      log_line("[checksum] row id=" + std::to_string(row.id) + " was settled elsewhere; leaving it: " + row.path);
    } else if (dup_of) {
      log_line("[checksum] duplicate -> skip: " + row.path + " == " + *dup_of);
    } else {
      log_line("[checksum] computed " + sha256.substr(0, 12) + "... for " + row.path);
    }
    return Outcome::Settled;
  } catch (const std::exception& e) {
    std::string reason = error_reason(e);
    if (reason.rfind("checksum_error:", 0) == 0) {
      log_line("[checksum] unexpected error for id=" + std::to_string(row.id) + ", path='" + row.path + "': " + e.what());
      log_exception("[checksum] unexpected error", e);
    }
    try {
      // Like the digests: a row that left "pending" meanwhile is not this worker's to fail.
      db::with_db_retry([&] {
        db::Tx tx;
        tx.conn()
            .prepare("UPDATE queue SET status = 'error', error = ?, done_at = ? WHERE id = ? AND status = 'pending'")
            .bind_all(reason, db::unix_now(), row.id)
            .run();
      });
    } catch (const std::exception& e2) {
      log_line("[checksum] failed to mark_error for id=" + std::to_string(row.id) + ", path='" + row.path +
               "': " + e2.what());
    }
    return Outcome::Settled;
  }
}

}  // namespace lr::checksum_worker
