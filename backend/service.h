#pragma once
// The process-level guards of the service: the single-instance guard and the parent
// watchdog that stops an orphaned backend once the desktop shell has gone.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lr::service {

// True when a TCP connection to 127.0.0.1:port succeeds within the time-out.
bool probe_port(int port, double timeout_s = 0.2);

// The trusted-root bundle to hand to outgoing HTTPS: the one shipped beside the program
// when present, else the system's.
std::string default_ca_bundle(const std::string& exe_dir);
// Sets SSL_CERT_FILE and REQUESTS_CA_BUNDLE to the bundle where they are unset.
void set_ca_bundle_env(const std::string& bundle);

// ---- single-instance guard ----
enum class GuardOutcome { Proceed, AnotherInstance };

// The instance lock is a kernel lock (flock) on the lock file, held from acquire() for the
// whole life of the process. The kernel drops it when the process ends however it ends, so a
// file left behind by a kill is simply locked again by the next start, and a live holder
// (one still starting up, or one shutting down after its port closed) is never displaced: a
// new start waits for it to serve (then leaves) or to end (then takes over), and gives up
// after `wait`. The file is only ever deleted by the process that holds its lock.
class SingleInstanceGuard {
 public:
  // lock_path: the lock file; probe: "is another instance serving?".
  SingleInstanceGuard(std::string lock_path, std::function<bool()> probe,
                      std::chrono::milliseconds wait = std::chrono::seconds(10));
  ~SingleInstanceGuard();
  // Runs the guard. Throws std::system_error for unexpected file errors.
  GuardOutcome acquire();
  // Deletes the lock file and drops the lock when this process holds it (errors ignored).
  void release();
  bool held() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  enum class Try { Locked, Busy, Vanished };
  Try try_lock(int& fd, bool& existed);
  std::string path_;
  std::function<bool()> probe_;
  std::chrono::milliseconds wait_;
  int fd_ = -1;
};

// "lumarest-backend.lock" in the system's temporary directory.
std::string default_lock_path();

// ---- parent watchdog ----
// Runs the process listing; nullopt when it fails.
using ProcessLister = std::function<std::optional<std::string>()>;
ProcessLister ps_lister();
// Ids of desktop-shell processes in a "pid command" listing.
std::vector<int> parse_shell_pids(const std::string& listing, int self_pid);
// True while a process id is alive (null signal).
bool process_alive(int pid);

class ParentWatchdog {
 public:
  struct Hooks {
    std::function<bool(int)> alive = process_alive;
    std::function<void()> on_gone;  // sends the termination signal to this process
    std::chrono::milliseconds period{3000};
  };
  explicit ParentWatchdog(Hooks hooks);
  ~ParentWatchdog();
  // Starts watching the given ids; false (and no thread) when the list is empty.
  bool start(std::vector<int> pids);
  void stop();
  bool running() const { return thread_.joinable(); }

 private:
  void loop(std::vector<int> pids);
  Hooks hooks_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Whether the watchdog is wanted: only LR_DISABLE_WATCHDOG exactly "1" turns it off.
bool watchdog_enabled();

}  // namespace lr::service
