#pragma once
// Where a restore may write. Paths and keys arrive from the cloud catalogue and from the
// interface, so every destination is built through these rules: the relative part is
// sanitised, the joined path must stay below the chosen folder, and the file itself is
// written through directory handles that never follow a symbolic link below that folder.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lr::restore_paths {

// The refusal every unsafe destination gets (status 400).
inline constexpr const char* kUnsafePath = "Unsafe restore path detected";

// Backslashes become "/", anything up to and including the first ":" goes, and empty, "."
// and ".." segments are dropped: "C:/../photos/./a.jpg" -> "photos/a.jpg".
std::string sanitize_rel(std::string_view path);

// Trimmed, backslashes turned into "/", and a run of leading "/" cut to one:
// "\\server\x" -> "/server/x". Empty stays empty.
std::string normalize_dest(std::string_view dest);

// `base` made absolute and lexically normal (no trailing "/").
std::string absolute_base(const std::string& base);

// Joins `rel` below `base` lexically and answers the absolute result; it must be the base
// itself or lie below it, else HttpError 400 kUnsafePath.
std::string safe_join(const std::string& base, const std::string& rel);

// "user_" + uid + "/sources/" + label + "/" + sanitize_rel(rel).
std::string key_for(const std::string& uid, const std::string& label, const std::string& rel);

// name + "_" + n + extension, the extension being the file name from its last "." on,
// leading dots not counting: ("a.tar.gz", 1) -> "a.tar_1.gz", (".hidden", 2) -> ".hidden_2".
std::string numbered_name(const std::string& name, int n);

// Writes one restored file at base/rel (rel as safe_join left it, relative to base).
//
// Every folder below `base` is created if missing and opened without following links; the
// bytes go to a temporary name that the folder watcher treats as temporary (".part") in the
// destination folder, and only a complete file is renamed onto the final name. A symbolic
// link anywhere below `base` fails with HttpError 400 kUnsafePath; nothing is left behind by
// a failed or refused write, and the temporary file left by a process that died mid-write
// is taken over by the next write of that name.
class NoFollowWriter {
 public:
  // Opens the folder chain for rel's parent (creating it). `base` itself may be a link: it
  // is the folder the user chose.
  NoFollowWriter(const std::string& base, const std::string& rel);
  ~NoFollowWriter();
  NoFollowWriter(const NoFollowWriter&) = delete;
  NoFollowWriter& operator=(const NoFollowWriter&) = delete;

  // The file name the write will land on (changeable before begin()).
  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  // True when an entry of that name exists in the destination folder (links not followed).
  bool exists(const std::string& name) const;

  // Creates the temporary file. Throws std::runtime_error on failure.
  void begin();
  // Appends bytes to the temporary file; false on a write error (errno kept in error()).
  bool write(const char* data, size_t len);
  // Flushes and renames the temporary file onto name(); throws on failure (the temporary
  // file is removed).
  void commit();
  // Removes the temporary file (also done by the destructor when not committed).
  void abandon();

  // The absolute path of the final file.
  std::string final_path() const;
  const std::string& error() const { return error_; }

 private:
  int dir_fd_ = -1;
  int file_fd_ = -1;
  std::string dir_path_;
  std::string name_;
  std::string temp_name_;
  std::string error_;
};

}  // namespace lr::restore_paths
