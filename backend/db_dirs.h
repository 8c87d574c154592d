#pragma once
// The watched folders: `dirs` is the authoritative list, `watch_dirs` a mirror kept in step
// with it. Paths are stored exactly as the caller gave them.
#include <string>
#include <vector>

namespace lr::db {

struct WatchDir {
  std::string path;
  bool recursive = true;
};

// All rows of `dirs`, ordered by path (plain text order).
std::vector<WatchDir> list_watch_dirs();
// The same list, used at start-up to re-arm watches.
std::vector<WatchDir> list_dirs();
// Inserts the folder, or replaces only its recursive flag when the path is stored. Throws
// std::invalid_argument for a path holding a NUL (it names no folder).
void add_watch_dir(const std::string& path, bool recursive = true);
// Deletes the row with exactly this path from both tables.
void remove_watch_dir(const std::string& path);
// The stored folder paths for other components: from `dirs`, or from `watch_dirs` when
// `dirs` does not exist, in table order.
std::vector<std::string> watched_roots();

}  // namespace lr::db
