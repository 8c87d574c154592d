#include "restore_paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include "api.h"
#include "text.h"

namespace fs = std::filesystem;

namespace lr::restore_paths {
namespace {

std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

[[noreturn]] void unsafe() { throw api::HttpError(400, kUnsafePath); }

std::string errno_text(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

std::string random_hex(int n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// An existing temporary file that no writer holds: opened (no link followed), locked and
// emptied for reuse. -1 when it is held, or is not a plain file.
int take_over_leftover(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string sanitize_rel(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (auto colon = p.find(':'); colon != std::string::npos) p = p.substr(colon + 1);
  std::vector<std::string> kept;
  for (auto& seg : split_slash(p)) {
    if (seg.empty() || seg == "." || seg == "..") continue;
    kept.push_back(std::move(seg));
  }
  return text::join(kept, "/");
}

std::string normalize_dest(std::string_view dest) {
  std::string d = text::trim(dest);
  if (d.empty()) return d;
  for (char& c : d) {
    if (c == '\\') c = '/';
  }
  size_t lead = 0;
  while (d.compare(lead, 2, "//") == 0) ++lead;
  return d.substr(lead);
}

std::string absolute_base(const std::string& base) {
  std::string s = fs::absolute(fs::path(base)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string safe_join(const std::string& base, const std::string& rel) {
  // An embedded NUL would cut the path short in every system call below.
  if (base.find('\0') != std::string::npos || rel.find('\0') != std::string::npos) unsafe();
  const std::string b = absolute_base(base);
  std::string joined = (fs::path(b) / fs::path(rel).relative_path()).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  if (joined == b) return joined;
  const std::string prefix = b == "/" ? b : b + "/";
  if (joined.compare(0, prefix.size(), prefix) != 0) unsafe();
  return joined;
}

std::string key_for(const std::string& uid, const std::string& label, const std::string& rel) {
  return "user_" + uid + "/sources/" + label + "/" + sanitize_rel(rel);
}

std::string numbered_name(const std::string& name, int n) {
  size_t first_real = name.find_first_not_of('.');
  size_t dot = name.rfind('.');
  std::string stem = name, ext;
  if (first_real != std::string::npos && dot != std::string::npos && dot > first_real) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  return stem + "_" + std::to_string(n) + ext;
}

NoFollowWriter::NoFollowWriter(const std::string& base, const std::string& rel) {
  const std::string b = absolute_base(base);
  std::vector<std::string> segs = split_slash(rel);
  if (segs.empty() || segs.back().empty()) throw std::runtime_error("no file name in " + rel);
  for (const auto& s : segs) {
    if (s.empty() || s == "." || s == "..") unsafe();
  }
  name_ = segs.back();
  segs.pop_back();

  std::error_code ec;
  fs::create_directories(b, ec);
  if (ec) throw std::runtime_error("cannot create folder " + b + ": " + ec.message());
  dir_fd_ = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) throw std::runtime_error(errno_text("cannot open folder", b, errno));
  dir_path_ = b;
  for (const auto& seg : segs) {
    if (::mkdirat(dir_fd_, seg.c_str(), 0755) != 0 && errno != EEXIST) {
      int err = errno;
      throw std::runtime_error(errno_text("cannot create folder", dir_path_ + "/" + seg, err));
    }
    int next = ::openat(dir_fd_, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      struct stat st {};
      if (::fstatat(dir_fd_, seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        unsafe();
      }
      throw std::runtime_error(errno_text("cannot open folder", dir_path_ + "/" + seg, err));
    }
    ::close(dir_fd_);
    dir_fd_ = next;
    dir_path_ += "/" + seg;
  }
}

NoFollowWriter::~NoFollowWriter() {
  abandon();
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool NoFollowWriter::exists(const std::string& name) const {
  struct stat st {};
  return ::fstatat(dir_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void NoFollowWriter::begin() {
  abandon();
  // name + ".part" keeps the final name as the watcher's temporary base name, so the rename
  // that follows is recognised as a restore. The writer holds an exclusive flock on its
  // temporary file until the file is renamed or removed, so a ".part" that nobody holds is
  // the leftover of a process that died mid-write: it is taken over instead of piling up.
  // A file held by another writer gets a unique name instead.
  static std::mutex claim_mu;  // a new file is created and locked before anyone can claim it
  std::lock_guard lk(claim_mu);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temp = attempt == 0 ? name_ + ".part" : name_ + "." + random_hex(8) + ".part";
    int fd = ::openat(dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    if (fd < 0 && errno == EEXIST) {
      fd = take_over_leftover(dir_fd_, temp);
      if (fd < 0) continue;
    } else if (fd < 0) {
      throw std::runtime_error(errno_text("cannot create", dir_path_ + "/" + temp, errno));
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    file_fd_ = fd;
    temp_name_ = temp;
    return;
  }
  throw std::runtime_error("cannot create a temporary file in " + dir_path_);
}

bool NoFollowWriter::write(const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(file_fd_, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno_text("cannot write", dir_path_ + "/" + temp_name_, errno);
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void NoFollowWriter::commit() {
  if (file_fd_ < 0) throw std::runtime_error("nothing to commit for " + final_path());
  // The bytes reach the disk before the name does, so a crash never leaves a short file
  // under the final name.
  if (::fsync(file_fd_) != 0) {
    int err = errno;
    abandon();
    throw std::runtime_error(errno_text("cannot flush", final_path(), err));
  }
  // rename replaces a link at the final name instead of following it. The file stays open
  // (and locked) until it has its final name, so nobody can take it over as a leftover.
  if (::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str()) != 0) {
    int err = errno;
    abandon();
    throw std::runtime_error(errno_text("cannot rename onto", final_path(), err));
  }
  temp_name_.clear();
  ::close(file_fd_);
  file_fd_ = -1;
}

void NoFollowWriter::abandon() {
  // Removed while still held, so no other writer can claim it in between.
  if (!temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
  temp_name_.clear();
  if (file_fd_ >= 0) {
    ::close(file_fd_);
    file_fd_ = -1;
  }
}

std::string NoFollowWriter::final_path() const {
  return dir_path_ == "/" ? "/" + name_ : dir_path_ + "/" + name_;
}

}  // namespace lr::restore_paths
