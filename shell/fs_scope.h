// File-system access for the pages, limited to folders the user chose as restore
// destinations (allow_restore_base). Nothing is allowed at start; what is added stays allowed
// until the shell exits and is never stored.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::shell {

template <typename T>
struct FsResult {
  std::optional<T> value;
  std::string error;  // set when value is empty
  static FsResult fail(std::string e) { return {std::nullopt, std::move(e)}; }
  static FsResult ok(T v) { return {std::move(v), {}}; }
};

struct FsStat {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uintmax_t size = 0;
  double mtime_ms = 0;
};

struct FsEntry {
  std::string name;
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
};

class FsScope {
 public:
  FsScope() = default;
  ~FsScope();
  FsScope(const FsScope&) = delete;
  FsScope& operator=(const FsScope&) = delete;

  // Admits the folder and everything below it. The error text on a bad path.
  std::optional<std::string> allow(const std::string& dir);

  // The normalised absolute path (symbolic links of its existing part resolved) when it lies
  // in an admitted folder; otherwise the error.
  FsResult<std::filesystem::path> resolve(const std::string& path) const;

  std::optional<std::string> make_dir(const std::string& path, bool recursive);
  // An empty value (no error) when nothing exists at the path.
  FsResult<std::optional<FsStat>> stat(const std::string& path) const;
  FsResult<std::vector<FsEntry>> read_dir(const std::string& path) const;
  std::optional<std::string> write_file(const std::string& path, std::string_view bytes);

  // Streaming writes: open (create or truncate), write pieces, close.
  FsResult<int> open_write(const std::string& path);
  std::optional<std::string> write(int handle, std::string_view bytes);
  std::optional<std::string> close(int handle);

  const std::vector<std::filesystem::path>& roots() const { return roots_; }

 private:
  std::vector<std::filesystem::path> roots_;
  std::map<int, int> open_;  // handle -> file descriptor
  int next_handle_ = 1;
};

}  // namespace lr::shell
