/*
 * Checks the checksum worker against OpenSSL: `hash_file` is compared with one-shot digests, and
 * `run_batch` is run on queue rows in a database kept in a temporary folder. The fixture swaps the
 * worker's sleep for a recorder and its clock for one the test can set, so retry delays and file
 * age are checked without waiting. Races and read failures are staged through the open hook, which
 * the worker calls in place of opening the file. `TearDown` clears that hook.
 */
#include "workers/checksum_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>

#include <random>

#include "db.h"
#include "db_queue.h"
#include "test_support.h"

using namespace lr;
using lrtest::TempDir;
namespace cw = lr::checksum_worker;
namespace fs = std::filesystem;

namespace {

// Reference digest: the whole input in a single `EVP_Digest` call, written as lower-case hex with
// two characters per byte. SHA-256 gives 32 bytes and 64 characters; SHA-1 gives 20 bytes and 40
// characters.
std::string one_shot(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    // A size of 3 holds the two hex digits and the terminating NUL.
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

// A fixed seed gives the same bytes on every run, so a failing case can be reproduced. Each
// generator output is cut down to one char.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// `row` and `set_digests` go straight to the shared database under `db_lock`. `add` creates real
// files under `photos/` and queues them with `queue_add`.
class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::open_at((dir_.path() / "data").string());
    db::init();
    // Sleeps are only recorded, so a test can assert the delays, for example exactly one 0.2 s
    // wait before a retry, or none at all.
    worker_.set_sleep_hook([this](double s) { sleeps_.push_back(s); });
    // Files written by a test are seconds old at most; the worker sees them long settled
    // unless a test moves the clock itself.
    worker_.set_clock([this] { return now_ ? *now_ : db::unix_now_f() + 60; });
  }
  // The hook is set through a namespace function, not on `worker_`. Clearing it here keeps a hook
  // that captured one test's locals from reaching later tests.
  void TearDown() override { cw::set_open_hook({}); }

  // Dereferences the id returned by `queue_add` without checking it, so a path that is not queued
  // would fail here.
  int64_t add(const std::string& rel, const std::string& content) {
    auto p = dir_.path() / "photos" / rel;
    lrtest::write_file(p, content);
    return *db::queue_add(p.string());
  }
  // Returns an empty (null) json when no row has this id.
  nlohmann::json row(int64_t id) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("SELECT * FROM queue WHERE id = ?");
    st.bind(1, id);
    return st.step() ? st.row_json() : nlohmann::json();
  }
  // A null pointer is bound as SQL NULL, so a test can set either digest to missing.
  void set_digests(int64_t id, const char* checksum, const char* sha1) {
    std::lock_guard lk(db::db_lock());
    auto st = db::shared().prepare_uncached("UPDATE queue SET checksum = ?, sha1 = ? WHERE id = ?");
    if (checksum) st.bind(1, checksum); else st.bind(1, nullptr);
    if (sha1) st.bind(2, sha1); else st.bind(2, nullptr);
    st.bind(3, id).run();
  }

  // The mtime in fractional Unix seconds, on the same scale as the fixture clock, so `now_` can be
  // set relative to it. The result of `stat` is not checked.
  double mtime_of(int64_t id) {
    struct stat st {};
    ::stat(row(id)["path"].get<std::string>().c_str(), &st);
    return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  }

  TempDir dir_;
  cw::ChecksumWorker worker_;
  std::vector<double> sleeps_;
  // While empty, the clock reads real time plus 60 s.
  std::optional<double> now_;
};

}  // namespace

TEST(HashFile, KnownVectorsAndTheParallelPath) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"abc", "abc"},
      {"empty", ""},
      {"exactly-one-piece", random_bytes(cw::kReadSize, 1)},
      {"large-uneven", random_bytes(9 * cw::kReadSize + 123, 2)},  // two threads
      {"large-even", random_bytes(6 * cw::kReadSize, 3)},
  };
  for (const auto& c : cases) {
    auto p = dir.path() / c.name;
    lrtest::write_file(p, c.content);
    // The flags choose SHA-256 and SHA-1 in that order; with the first one false, `sha256` comes
    // back empty.
    auto both = cw::hash_file(p.string(), true, true);
    EXPECT_EQ(*both.sha256, one_shot(EVP_sha256(), c.content)) << c.name;
    EXPECT_EQ(*both.sha1, one_shot(EVP_sha1(), c.content)) << c.name;
    auto only1 = cw::hash_file(p.string(), false, true);
    EXPECT_FALSE(only1.sha256);
    EXPECT_EQ(*only1.sha1, *both.sha1) << c.name;
  }
  auto abc = cw::hash_file((dir.path() / "abc").string(), true, true);
  // The standard published digests of "abc", checked apart from `one_shot`.
  EXPECT_EQ(*abc.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*abc.sha1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_THROW(cw::hash_file((dir.path() / "missing").string(), true, true), cw::FileNotFound);
}

TEST_F(ChecksumTest, FillsDigestsAndFinishesDuplicates) {
  int64_t a = add("a.jpg", "same bytes"), b = add("sub/b.jpg", "same bytes"), c = add("c.jpg", "other");
  // `run_batch` returns how many rows it settled. Here all three are settled, including the
  // duplicate, which is finished outright.
  EXPECT_EQ(worker_.run_batch(), 3);
  auto ra = row(a), rb = row(b), rc = row(c);
  EXPECT_EQ(ra["status"], "pending");
  EXPECT_EQ(ra["checksum"], one_shot(EVP_sha256(), "same bytes"));
  EXPECT_EQ(ra["sha1"], one_shot(EVP_sha1(), "same bytes"));
  EXPECT_EQ(rb["status"], "done");
  EXPECT_EQ(rb["error"], "duplicate");
  EXPECT_EQ(rb["checksum"], ra["checksum"]);
  EXPECT_EQ(rc["status"], "pending");
  auto seen = db::find_seen(ra["checksum"].get<std::string>());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first_path, ra["path"]);
  // 10 is the length of "same bytes"; the seen record keeps the first path and its size.
  EXPECT_EQ(seen->size, 10);
  EXPECT_EQ(worker_.run_batch(), 0) << "rows with both digests are not picked again";
  EXPECT_TRUE(sleeps_.empty());
}

// A stored digest is kept only if it has the right length: 64 characters for SHA-256, 40 for
// SHA-1. A 39-character SHA-1 and "short" are recomputed; the other column is left as stored.
TEST_F(ChecksumTest, OnlyMissingOrMalformedDigestsAreComputed) {
  const std::string stored256(64, 'a');
  int64_t a = add("a.jpg", "alpha");
  set_digests(a, stored256.c_str(), nullptr);
  int64_t b = add("b.jpg", "beta");
  std::string good256 = one_shot(EVP_sha256(), "beta");
  set_digests(b, good256.c_str(), std::string(39, 'f').c_str());
  int64_t c = add("c.jpg", "gamma");
  set_digests(c, "short", std::string(40, 'e').c_str());

  EXPECT_EQ(worker_.run_batch(), 3);
  EXPECT_EQ(row(a)["checksum"], stored256) << "a stored SHA-256 of the right length is kept";
  EXPECT_EQ(row(a)["sha1"], one_shot(EVP_sha1(), "alpha"));
  EXPECT_TRUE(db::find_seen(stored256)) << "the duplicate check uses the stored SHA-256";
  EXPECT_EQ(row(b)["sha1"], one_shot(EVP_sha1(), "beta")) << "a 39-character SHA-1 is recomputed";
  EXPECT_EQ(row(c)["checksum"], one_shot(EVP_sha256(), "gamma"));
  EXPECT_EQ(row(c)["sha1"], std::string(40, 'e'));
}

// A seen record only makes a row a duplicate if it names a different path.
TEST_F(ChecksumTest, ARowsOwnSeenRecordIsNoVerdictAgainstIt) {
  // The record a row left behind (a second process hashed it too, or an earlier pass was cut
  // short after its write) names the row's own path: the photo must still be uploaded.
  int64_t a = add("a.jpg", "again");
  std::string path = (dir_.path() / "photos" / "a.jpg").string();
  db::insert_seen(one_shot(EVP_sha256(), "again"), 5, 1.0, path);
  worker_.run_batch();
  EXPECT_EQ(row(a)["status"], "pending");
  EXPECT_EQ(row(a)["error"], nullptr);
  EXPECT_EQ(row(a)["checksum"], one_shot(EVP_sha256(), "again"));
  EXPECT_EQ(db::find_seen(one_shot(EVP_sha256(), "again"))->first_path, path);
}

TEST_F(ChecksumTest, EmptyContentIsNeverADuplicate) {
  int64_t first = add("empty1.jpg", ""), second = add("sub/empty2.jpg", "");
  EXPECT_EQ(worker_.run_batch(), 2);
  for (int64_t id : {first, second}) {
    EXPECT_EQ(row(id)["status"], "pending") << id;
    EXPECT_EQ(row(id)["checksum"], one_shot(EVP_sha256(), "")) << id;
    EXPECT_EQ(row(id)["sha1"], one_shot(EVP_sha1(), "")) << id;
  }
  // Both rows stay pending, and no seen record is written for the empty digest.
  EXPECT_FALSE(db::find_seen(one_shot(EVP_sha256(), ""))) << "no record that a later empty file would match";
}

TEST_F(ChecksumTest, DigestsLandOnlyOnAPendingRowStillLackingThem) {
  // While this worker reads the file, someone else settles the row: another process's worker
  // that finished first (digests and its seen record), or the row left "pending".
  struct Case {
    const char* name;
    const char* status;  // what the other side left
    bool other_digests;
  } cases[] = {{"digested_elsewhere", "pending", true}, {"finished_elsewhere", "done", false},
               {"failed_elsewhere", "error", false}};
  const std::string theirs256(64, 'c'), theirs1(40, 'd');
  for (const auto& c : cases) {
    int64_t id = add(std::string(c.name) + ".jpg", c.name);
    std::string path = row(id)["path"];
    // The hook changes the row just as the worker opens the file, and then opens it for real. It
    // captures `c` and `id` by reference, so it is cleared before the loop moves on.
    cw::set_open_hook([&](const std::string& p) {
      std::lock_guard lk(db::db_lock());
      auto st = db::shared().prepare_uncached("UPDATE queue SET status = ?, checksum = ?, sha1 = ? WHERE id = ?");
      st.bind(1, c.status);
      if (c.other_digests) st.bind(2, theirs256).bind(3, theirs1); else st.bind(2, nullptr).bind(3, nullptr);
      st.bind(4, id).run();
      return ::open(p.c_str(), O_RDONLY);
    });
    worker_.run_batch();
    cw::set_open_hook({});
    // Whatever the other side left stays as it was: status, empty error, its own digests or NULLs.
    // The worker's own hash gets no seen record.
    EXPECT_EQ(row(id)["status"], c.status) << c.name;
    EXPECT_EQ(row(id)["error"], nullptr) << c.name;
    EXPECT_EQ(row(id)["checksum"], c.other_digests ? nlohmann::json(theirs256) : nlohmann::json()) << c.name;
    EXPECT_FALSE(db::find_seen(one_shot(EVP_sha256(), c.name))) << c.name;
  }
}

TEST_F(ChecksumTest, SpecialFilesEndAsErrorsAtOnce) {
  auto fifo = dir_.path() / "photos" / "pipe.jpg";
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  int64_t pipe_id = *db::queue_add(fifo.string());
  auto link = dir_.path() / "photos" / "zero.jpg";
  // The link is followed: the error names the target's type (character device), not a link.
  fs::create_symlink("/dev/zero", link);
  int64_t zero_id = *db::queue_add(link.string());
  int64_t folder_id = *db::queue_add((dir_.path() / "photos").string());
  int64_t real = add("real.jpg", "real");

  // The three special files count as settled, because they end as errors in this same pass.
  EXPECT_EQ(worker_.run_batch(), 4);
  EXPECT_EQ(row(pipe_id)["error"], "checksum_error:NotARegularFile:not a regular file (named pipe): '" + fifo.string() + "'");
  EXPECT_EQ(row(zero_id)["error"],
            "checksum_error:NotARegularFile:not a regular file (character device): '" + link.string() + "'");
  EXPECT_EQ(row(folder_id)["error"],
            "checksum_error:NotARegularFile:not a regular file (folder): '" + (dir_.path() / "photos").string() + "'");
  for (int64_t id : {pipe_id, zero_id, folder_id}) EXPECT_EQ(row(id)["status"], "error") << id;
  EXPECT_TRUE(sleeps_.empty()) << "no retry: what a file is does not change";
  EXPECT_EQ(row(real)["sha1"], one_shot(EVP_sha1(), "real"));
}

TEST_F(ChecksumTest, FilesYoungerThanTheSettleTimeWaitForALaterPass) {
  int64_t young = add("young.jpg", "being written");
  int64_t old = add("old.jpg", "long finished");
  fs::last_write_time(row(old)["path"].get<std::string>(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  double written = mtime_of(young);

  // The settle time is 2 s: at 1.9 s the young file is skipped, and at 2.0 s it is hashed.
  // Meanwhile the hour-old file is hashed at once.
  now_ = written + 1.9;
  EXPECT_EQ(worker_.run_batch(), 1) << "the settled file behind it is not held up";
  EXPECT_EQ(row(young)["checksum"], nullptr);
  EXPECT_TRUE(row(old)["checksum"].is_string());

  now_ = written + 2.0;
  EXPECT_EQ(worker_.run_batch(), 1);
  EXPECT_EQ(row(young)["checksum"], one_shot(EVP_sha256(), "being written"));

  // A time in the future says nothing about the writer: the size and time must hold still.
  int64_t future = add("future.jpg", "camera clock ahead");
  fs::last_write_time(row(future)["path"].get<std::string>(), fs::file_time_type::clock::now() + std::chrono::hours(5));
  // A future mtime cannot be aged. The file was first seen at +10, it grew at +11, and it is not
  // hashed until +13.0, 2 s after its last change was seen (still skipped at +12.9).
  now_ = written + 10;
  EXPECT_EQ(worker_.run_batch(), 0);
  now_ = written + 11;
  std::ofstream(row(future)["path"].get<std::string>(), std::ios::app) << " more";
  fs::last_write_time(row(future)["path"].get<std::string>(), fs::file_time_type::clock::now() + std::chrono::hours(5));
  EXPECT_EQ(worker_.run_batch(), 0) << "changed since it was first seen";
  now_ = written + 12.9;
  EXPECT_EQ(worker_.run_batch(), 0);
  now_ = written + 13.0;
  EXPECT_EQ(worker_.run_batch(), 1);
  EXPECT_EQ(row(future)["checksum"], one_shot(EVP_sha256(), "camera clock ahead more"));
}

TEST_F(ChecksumTest, FailuresBecomeErrorRows) {
  int64_t gone = add("gone.jpg", "x");
  fs::remove(dir_.path() / "photos" / "gone.jpg");
  worker_.run_batch();
  EXPECT_EQ(row(gone)["status"], "error");
  EXPECT_EQ(row(gone)["error"], "not_found");
  // A vanished file is tried again after one 0.2 s sleep, then becomes `not_found`.
  EXPECT_EQ(sleeps_, (std::vector<double>{0.2}));

  struct Case {
    const char* name;
    int err;
    std::string reason_prefix;
  } cases[] = {
      {"denied.jpg", EACCES, "permission_denied"},
      {"broken.jpg", EIO, "checksum_error:IoError:open failed: [Errno 5]"},
  };
  for (const auto& c : cases) {
    sleeps_.clear();
    int64_t id = add(c.name, "y");
    int opens = 0;
    // Each call fails with the case's errno. The worker opens twice with one 0.2 s sleep between
    // the tries, then records the reason and sets `done_at`.
    cw::set_open_hook([&](const std::string&) {
      ++opens;
      errno = c.err;
      return -1;
    });
    worker_.run_batch();
    cw::set_open_hook({});
    EXPECT_EQ(row(id)["status"], "error") << c.name;
    EXPECT_EQ(row(id)["error"].get<std::string>().rfind(c.reason_prefix, 0), 0u) << row(id)["error"];
    EXPECT_EQ(opens, 2) << c.name << ": one retry";
    EXPECT_EQ(sleeps_, (std::vector<double>{0.2})) << c.name;
    EXPECT_NE(row(id)["done_at"], nullptr);
  }
}

TEST_F(ChecksumTest, PermissionDeniedForARealUnprivilegedReader) {
  // Root reads everything, so the refusal is shown in a child that dropped to nobody.
  auto p = dir_.path() / "private.jpg";
  lrtest::write_file(p, "secret");
  // Owner-only permissions, so the unprivileged child cannot read the file.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  pid_t pid = fork();
  // Exit codes from the child: 0 means `PermissionDenied` was thrown, 1 means the read succeeded,
  // 2 means some other exception, and 3 means the drop to uid/gid 65534 failed.
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      cw::hash_file(p.string(), true, true);
      _exit(1);
    } catch (const cw::PermissionDenied&) {
      _exit(0);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ChecksumTest, AFileStillBeingWrittenIsHashedOnlyOnceSettled) {
  int64_t id = add("growing.jpg", "first part");
  auto p = dir_.path() / "photos" / "growing.jpg";
  bool appended = false;
  // Appends to the file once, on the first open only, so the content changes after the worker has
  // started on it. The mtime is far older than the fixture clock, so only that change keeps the
  // row back.
  cw::set_open_hook([&](const std::string& path) {
    if (!appended) {
      appended = true;
      std::ofstream(p, std::ios::app) << " and more";
    }
    return ::open(path.c_str(), O_RDONLY);
  });
  // The pass leaves the row untouched, with no digests and no seen record. The next pass hashes
  // the full content.
  EXPECT_EQ(worker_.run_batch(), 0);
  EXPECT_EQ(row(id)["status"], "pending");
  EXPECT_EQ(row(id)["checksum"], nullptr);
  EXPECT_EQ(row(id)["sha1"], nullptr);
  EXPECT_FALSE(db::find_seen(one_shot(EVP_sha256(), "first part")));
  EXPECT_EQ(worker_.run_batch(), 1);
  EXPECT_EQ(row(id)["checksum"], one_shot(EVP_sha256(), "first part and more"));
}

TEST_F(ChecksumTest, StartStopLoop) {
  // Twenty start/stop cycles on fresh workers; `is_running` must follow each call.
  for (int i = 0; i < 20; ++i) {
    cw::ChecksumWorker w;
    w.start();
    EXPECT_TRUE(w.is_running());
    w.stop();
    EXPECT_FALSE(w.is_running());
  }
  int64_t id = add("a.jpg", "loop");
  cw::ChecksumWorker w;
  testing::internal::CaptureStdout();
  w.start();
  // A second `start` only logs that the worker is already running.
  w.start();
  ASSERT_TRUE(lrtest::wait_for([&] { return row(id)["sha1"].is_string(); }));
  w.stop();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[checksum] worker started (thread: checksum-worker )"), std::string::npos);
  EXPECT_NE(out.find("[checksum] worker already running"), std::string::npos);
  // The log shows the first 12 hex characters of the SHA-256.
  EXPECT_NE(out.find("[checksum] computed " + one_shot(EVP_sha256(), "loop").substr(0, 12) + "... for "), std::string::npos);
  EXPECT_NE(out.find("[checksum] worker stopped"), std::string::npos);
}
