/*
 * Confines the pages' file-system calls to admitted root folders. Each path is first normalised:
 * it must be absolute and free of NUL bytes, and the links in its existing part are resolved. It
 * must then lie, component by component, under one of roots_. Streaming writes keep a map from
 * integer handles, starting at 1, to open descriptors, and the destructor closes any still open.
 * write_file runs open_write, write and close in one call.
 */
#include "fs_scope.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace lr::shell {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

FsResult<fs::path> normalise(const std::string& path) {
  using R = FsResult<fs::path>;
  // A relative path is refused outright rather than resolved against the working directory.
  if (path.empty()) return R::fail("path is empty");
  if (path.find('\0') != std::string::npos) return R::fail("path contains a NUL byte");
  fs::path p(path);
  if (!p.is_absolute()) return R::fail("path is not absolute: " + path);
  std::error_code ec;
  fs::path canon = fs::weakly_canonical(p, ec);
  if (ec) return R::fail(path + ": " + ec.message());
  // weakly_canonical keeps a trailing separator; the roots are compared by components.
  if (!canon.has_filename() && canon != canon.root_path()) canon = canon.parent_path();
  return R::ok(canon);
}

// Compares path components, not characters, so "/data/restore2/x" is not within "/data/restore",
// because "restore2" differs from "restore". A path equal to the root counts as within it.
bool within(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// Loops because write may take fewer bytes than asked. An interrupted call is retried, any other
// failure returns its errno, and success returns 0.
int write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

FsScope::~FsScope() {
  for (auto& [handle, fd] : open_) ::close(fd);
}

std::optional<std::string> FsScope::allow(const std::string& dir) {
  auto n = normalise(dir);
  if (!n.value) return n.error;
  for (const auto& r : roots_) {
    // A root that is already present is not added twice, and that still counts as success.
    if (r == *n.value) return std::nullopt;
  }
  roots_.push_back(*n.value);
  return std::nullopt;
}

FsResult<fs::path> FsScope::resolve(const std::string& path) const {
  auto n = normalise(path);
  if (!n.value) return n;
  for (const auto& r : roots_) {
    // The first root that contains the path admits it, and the normalised path is returned, not
    // the text given.
    if (within(*n.value, r)) return n;
  }
  return FsResult<fs::path>::fail("path not allowed: " + path);
}

std::optional<std::string> FsScope::make_dir(const std::string& path, bool recursive) {
  auto p = resolve(path);
  if (!p.value) return p.error;
  std::error_code ec;
  if (recursive) {
    fs::create_directories(*p.value, ec);
  } else {
    fs::create_directory(*p.value, ec);
  }
  // Neither call reports an already existing folder as an error.
  if (ec) return "mkdir(" + path + "): " + ec.message();
  return std::nullopt;
}

FsResult<std::optional<FsStat>> FsScope::stat(const std::string& path) const {
  using R = FsResult<std::optional<FsStat>>;
  auto p = resolve(path);
  if (!p.value) return R::fail(p.error);
  // resolve() followed the links; the entry itself is looked at under the name given.
  fs::path given = fs::path(path).lexically_normal();
  std::error_code ec;
  auto link = fs::symlink_status(given, ec);
  // A dangling link still exists for symlink_status, so it is reported as a symlink that is
  // neither a file nor a directory, because status() then fails.
  if (ec || !fs::exists(link)) return R::ok(std::nullopt);
  FsStat s;
  s.is_symlink = fs::is_symlink(link);
  auto st = fs::status(given, ec);
  s.is_file = !ec && fs::is_regular_file(st);
  s.is_directory = !ec && fs::is_directory(st);
  if (s.is_file) s.size = fs::file_size(given, ec);
  auto mtime = fs::last_write_time(given, ec);
  if (!ec) {
    // GCC 12 has no clock_cast; both clocks tick at the same rate, so shift by "now".
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        mtime - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    s.mtime_ms = std::chrono::duration<double, std::milli>(sys.time_since_epoch()).count();
  }
  return R::ok(s);
}

FsResult<std::vector<FsEntry>> FsScope::read_dir(const std::string& path) const {
  using R = FsResult<std::vector<FsEntry>>;
  auto p = resolve(path);
  if (!p.value) return R::fail(p.error);
  std::vector<FsEntry> out;
  std::error_code ec;
  for (fs::directory_iterator it(*p.value, ec), end; !ec && it != end; it.increment(ec)) {
    FsEntry e;
    e.name = it->path().filename().string();
    std::error_code ec2;
    // Per-entry errors go to ec2 and are ignored, leaving that flag false; only an error while
    // advancing the iterator fails the listing. Entries come in the order the directory yields
    // them.
    e.is_symlink = it->is_symlink(ec2);
    e.is_directory = it->is_directory(ec2);
    e.is_file = it->is_regular_file(ec2);
    out.push_back(std::move(e));
  }
  if (ec) return R::fail("readDir(" + path + "): " + ec.message());
  return R::ok(std::move(out));
}

std::optional<std::string> FsScope::write_file(const std::string& path, std::string_view bytes) {
  auto h = open_write(path);
  if (!h.value) return h.error;
  auto err = write(*h.value, bytes);
  // The file is closed even when the write failed, and the write's error is reported in preference
  // to the close error.
  auto close_err = close(*h.value);
  return err ? err : close_err;
}

FsResult<int> FsScope::open_write(const std::string& path) {
  auto p = resolve(path);
  if (!p.value) return FsResult<int>::fail(p.error);
  // The path was checked with its links resolved; refusing a link as the last component
  // keeps a link planted afterwards from sending the bytes elsewhere.
  int fd = ::open(p.value->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return FsResult<int>::fail("open(" + path + "): " + errno_text(errno));
  // Handles only count up and are never reused, so a stale handle cannot reach a later file.
  int handle = next_handle_++;
  open_[handle] = fd;
  return FsResult<int>::ok(handle);
}

std::optional<std::string> FsScope::write(int handle, std::string_view bytes) {
  auto it = open_.find(handle);
  if (it == open_.end()) return "no open file with handle " + std::to_string(handle);
  if (int err = write_all(it->second, bytes)) return "write: " + errno_text(err);
  return std::nullopt;
}

std::optional<std::string> FsScope::close(int handle) {
  auto it = open_.find(handle);
  if (it == open_.end()) return "no open file with handle " + std::to_string(handle);
  int fd = it->second;
  // The handle is removed before ::close, so it is gone even when closing reports an error.
  open_.erase(it);
  if (::close(fd) != 0) return "close: " + errno_text(errno);
  return std::nullopt;
}

}  // namespace lr::shell
