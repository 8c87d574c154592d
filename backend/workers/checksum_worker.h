#pragma once
// The checksum worker: one background thread that fills in the SHA-256 and SHA-1 of
// pending queue rows and finishes content already seen under another path as "duplicate".
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace lr::checksum_worker {

inline constexpr size_t kReadSize = 1024 * 1024;
inline constexpr int kBatchSize = 16;
// A file whose size or modification time changed less than this long ago is probably still
// being written (a copy, a download, a camera card import): it is left for a later pass, so
// its digests are those of the finished file.
inline constexpr double kSettleSeconds = 2.0;

// Failures of reading a file, by kind; the class name is the error type the log names.
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct FileNotFound : FileError {
  using FileError::FileError;
};
struct PermissionDenied : FileError {
  using FileError::FileError;
};
struct IoError : FileError {
  using FileError::FileError;
};
// A named pipe, socket, device or folder: reading it could wait for a writer forever or never
// end, and it holds no photo. Only regular files (or links to them) are hashed.
struct NotARegularFile : FileError {
  using FileError::FileError;
};

struct Digests {
  std::optional<std::string> sha256;
  std::optional<std::string> sha1;
};

// Reads the file once from the start in 1 MiB pieces and feeds every wanted digest from the
// same buffer. With both wanted, SHA-1 runs on a second thread beside SHA-256. The file is
// opened without waiting (a named pipe would block the open until a writer came) and throws
// NotARegularFile unless it is a regular file.
Digests hash_file(const std::string& path, bool want_sha256, bool want_sha1);

// How files are opened; tests replace it to inject failures. Returns an fd or -1 with errno.
void set_open_hook(std::function<int(const std::string& path)> open_fn);

struct PendingRow {
  int64_t id = 0;
  std::string path;
  std::optional<std::string> checksum;
  std::optional<std::string> sha1;
  std::optional<int64_t> size;
  std::optional<double> mtime;
};
// Pending rows lacking a digest of the right length, lowest id first, with the file's
// current size and modification time (absent when the file cannot be examined).
std::vector<PendingRow> next_for_checksum(int limit = kBatchSize);

class ChecksumWorker {
 public:
  ChecksumWorker() = default;
  ~ChecksumWorker();
  void start();
  void stop(double timeout_s = 2.0);
  bool is_running() const;
  // One pass over at most one batch; returns how many rows it settled (tests drive it).
  int run_batch();
  // Replaces the pauses (0.2 s before the retry, 0.3 s when idle) for tests.
  void set_sleep_hook(std::function<void(double)> hook) { sleep_hook_ = std::move(hook); }
  // Wall-clock seconds, compared with modification times (tests set it; empty: the real one).
  void set_clock(std::function<double()> clock) { clock_ = std::move(clock); }

 private:
  enum class Outcome { Settled, Deferred };
  void loop();
  // Rows of one pass: up to a batch of rows that are not waiting to settle.
  int run_pass(bool& had_rows);
  Outcome process(const PendingRow& row);
  bool settled_enough(const PendingRow& row);
  double now() const;
  void pause(double seconds);

  // Last (size, mtime) seen for a row that was not settled yet, and since when.
  struct Observed {
    int64_t size = 0;
    double mtime = 0;
    double since = 0;
  };
  std::unordered_map<int64_t, Observed> waiting_;
  std::function<double()> clock_;

  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool running_ = false;
  std::function<void(double)> sleep_hook_;
};

ChecksumWorker& checksum_worker();

}  // namespace lr::checksum_worker
