/*
 * Process-level helpers for the backend: a loopback port probe, CA bundle discovery, a flock-based
 * single-instance guard, and a watchdog that ends the process once the desktop shell processes
 * disappear. acquire combines the port probe with try_lock and retries until it holds the lock,
 * finds another instance serving, or runs out of time. release deletes the lock file only while it
 * still holds the lock. The watchdog gets its process ids from parse_shell_pids over a ps listing,
 * and polls them on its own thread until two checks in a row find none alive.
 */
#include "service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace lr::service {

bool probe_port(int port, double timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  // The connect is non-blocking, so the wait is bounded by poll and not by the kernel's connect
  // timeout. An immediate success also counts.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // poll returns 1 only when the socket is writable; a timeout (0) or an error (-1) leaves ok
    // false. The default 0.2 s gives a 200 ms poll, and SO_ERROR must then be 0.
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::string default_ca_bundle(const std::string& exe_dir) {
  std::error_code ec;
  // The first regular file wins: the bundle beside the executable, then one under ../share
  // relative to it, then two common system paths. An empty result means none was found.
  for (const fs::path& p : {fs::path(exe_dir) / "cacert.pem",
                            fs::path(exe_dir) / ".." / "share" / "lumarest" / "cacert.pem"}) {
    // lexically_normal collapses the ".." in the second path.
    if (fs::is_regular_file(p, ec)) return p.lexically_normal().string();
  }
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"}) {
    if (fs::is_regular_file(p, ec)) return p;
  }
  return "";
}

void set_ca_bundle_env(const std::string& bundle) {
  // An empty bundle sets nothing. setenv with overwrite 0 keeps any value already in the
  // environment.
  if (bundle.empty()) return;
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 0);
  ::setenv("REQUESTS_CA_BUNDLE", bundle.c_str(), 0);
}

// ---- single-instance guard ----

std::string default_lock_path() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  // Falls back to /tmp when the temporary directory cannot be found.
  if (ec) tmp = "/tmp";
  return (tmp / "lumarest-backend.lock").string();
}

SingleInstanceGuard::SingleInstanceGuard(std::string lock_path, std::function<bool()> probe,
                                         std::chrono::milliseconds wait)
    : path_(std::move(lock_path)), probe_(std::move(probe)), wait_(wait) {}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

namespace {
bool same_file(int fd, const std::string& path) {
  struct stat a {}, b {};
  // Compares the device and inode of the open descriptor with those of whatever is now at the
  // path. lstat means a symlink at the path never matches the file it points to.
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

SingleInstanceGuard::Try SingleInstanceGuard::try_lock(int& fd, bool& existed) {
  existed = false;
  // O_EXCL creation shows whether the file is new; existed becomes true only when the file was
  // already there.
  fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    existed = true;
    // Not through a link someone planted in the shared temporary folder.
    fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // The file was removed between the two opens. Vanished makes acquire retry at once.
    if (fd < 0 && errno == ENOENT) return Try::Vanished;
  }
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path_);
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; acquire does the waiting itself.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    fd = -1;
    if (err == EWOULDBLOCK || err == EINTR) return Try::Busy;
    throw std::system_error(err, std::generic_category(), "lock " + path_);
  }
  // The holder we waited for deletes the file as it ends; a lock on that old file would lock
  // nothing anyone else can see. Only the file still at the path counts.
  if (!same_file(fd, path_)) {
    ::close(fd);
    fd = -1;
    return Try::Vanished;
  }
  return Try::Locked;
}

GuardOutcome SingleInstanceGuard::acquire() {
  // Probes first, so an instance that is already serving is found without touching the file.
  if (probe_()) return GuardOutcome::AnotherInstance;
  auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    int fd = -1;
    bool existed = false;
    switch (try_lock(fd, existed)) {
      case Try::Locked:
        // A file nobody holds was left by a process that ended without releasing it; it is
        // ours now. A program answering on the port all the same keeps us out.
        if (existed && probe_()) {
          ::close(fd);
          return GuardOutcome::AnotherInstance;
        }
        if (::ftruncate(fd, 0) != 0) {
          // Only the lock matters; leftover bytes in the file are harmless.
        }
        // The descriptor stays open for the life of the process, because closing it would drop the
        // flock.
        fd_ = fd;
        return GuardOutcome::Proceed;
      case Try::Vanished:
        // Vanished retries with no pause until the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return GuardOutcome::AnotherInstance;
        continue;
      case Try::Busy:
        // Busy probes again each round, because a holder that starts serving means another
        // instance. Otherwise it sleeps 50 ms, which gives about 200 tries in the default 10
        // seconds.
        if (probe_()) return GuardOutcome::AnotherInstance;
        if (std::chrono::steady_clock::now() >= deadline) return GuardOutcome::AnotherInstance;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
    }
  }
}

void SingleInstanceGuard::release() {
  if (fd_ < 0) return;
  // Delete while still holding the lock, and only the file this process locked.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

// ---- parent watchdog ----

ProcessLister ps_lister() {
  return []() -> std::optional<std::string> {
    FILE* p = ::popen("ps -axo pid,command 2>/dev/null", "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    // A non-zero exit from ps gives nullopt even when some output was read.
    if (rc != 0) return std::nullopt;
    return out;
  };
}

namespace {
// Drops bytes that are not valid UTF-8, as the listing is decoded leniently.
std::string drop_invalid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
    // 11110xxx gives 4. Any other lead gives 0, and that byte is dropped by itself.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    // Every continuation byte must have top bits 10. A truncated or broken sequence drops only its
    // lead byte, and scanning resumes at the next byte.
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      ++i;
    }
  }
  return out;
}
}  // namespace

std::vector<int> parse_shell_pids(const std::string& listing, int self_pid) {
  std::vector<int> pids;
  std::istringstream in(drop_invalid_utf8(listing));
  std::string line;
  const char* ws = " \t\r\n\f\v";
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(ws);
    if (b == std::string::npos) continue;
    auto e = line.find_last_not_of(ws);
    // Each line is trimmed and split at the first whitespace into a pid and a command. Lines
    // without a command are skipped.
    line = line.substr(b, e - b + 1);
    auto sep = line.find_first_of(ws);
    if (sep == std::string::npos) continue;
    std::string first = line.substr(0, sep);
    auto rest_at = line.find_first_not_of(ws, sep);
    if (rest_at == std::string::npos) continue;
    std::string command = line.substr(rest_at);
    int pid = 0;
    try {
      size_t used = 0;
      pid = std::stoi(first, &used);
      // Rejects partial numbers such as "12a", as well as non-numeric first fields.
      if (used != first.size()) continue;
    } catch (const std::exception&) {
      continue;
    }
    if (pid == self_pid) continue;
    std::transform(command.begin(), command.end(), command.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Matching ignores case. Commands naming the backend are excluded before the shell names are
    // tested, so a command containing both names is skipped.
    if (command.find("lumarest-backend") != std::string::npos) continue;
    if (command.find("lumarest-app") != std::string::npos ||
        command.find("lumarest.app") != std::string::npos) {
      pids.push_back(pid);
    }
  }
  return pids;
}

// Signal 0 only checks whether the process exists. For a live process of another user, kill fails
// with EPERM, and this reports false.
bool process_alive(int pid) { return ::kill(pid, 0) == 0; }

bool watchdog_enabled() {
  const char* v = std::getenv("LR_DISABLE_WATCHDOG");
  // Any other value, or no value at all, keeps the watchdog on.
  return !(v && std::string(v) == "1");
}

ParentWatchdog::ParentWatchdog(Hooks hooks) : hooks_(std::move(hooks)) {}

ParentWatchdog::~ParentWatchdog() { stop(); }

bool ParentWatchdog::start(std::vector<int> pids) {
  // Refuses while a thread is joinable. This includes a loop that has already ended on its own,
  // until stop joins it.
  if (pids.empty() || thread_.joinable()) return false;
  stop_ = false;
  thread_ = std::thread([this, p = std::move(pids)] { loop(p); });
  return true;
}

void ParentWatchdog::stop() {
  {
    std::lock_guard lk(mu_);
    // The flag is set under the mutex before the notify, so the waiting predicate cannot miss it.
    // A call with no thread only sets the flag.
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ParentWatchdog::loop(std::vector<int> pids) {
  int missing_streak = 0;
  std::unique_lock lk(mu_);
  for (;;) {
    // The predicate wait returns true as soon as stop_ is set; otherwise it times out after each
    // period and the ids are checked.
    if (cv_.wait_for(lk, hooks_.period, [this] { return stop_; })) return;
    bool any_alive = std::any_of(pids.begin(), pids.end(), [this](int p) { return hooks_.alive(p); });
    if (any_alive) {
      missing_streak = 0;
      continue;
    }
    // Two rounds in a row with no id alive end the loop, and any live round resets the count. With
    // the default 3000 ms period, on_gone runs about 6 seconds after the shell is gone.
    if (++missing_streak >= 2) break;
  }
  lk.unlock();
  // on_gone runs with the mutex released, so it can take the mutex itself.
  if (hooks_.on_gone) hooks_.on_gone();
}

}  // namespace lr::service
