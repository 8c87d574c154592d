/*
 * Keeps the watched-folder rows. Adds and removes go through the retry helper in one transaction
 * that writes `dirs` and, when that table exists, `watch_dirs`. The readers take the database lock
 * on the shared connection. Only watched_roots falls back to `watch_dirs` when `dirs` is absent.
 */
#include "db_dirs.h"

#include <stdexcept>

#include "db.h"
#include "local_path.h"

namespace lr::db {

std::vector<WatchDir> list_watch_dirs() {
  std::vector<WatchDir> out;
  std::lock_guard lk(db_lock());
  auto st = shared().prepare("SELECT path, recursive FROM dirs ORDER BY path ASC");
  while (st.step()) out.push_back({st.col_text(0), st.col_int(1) != 0});
  return out;
}

std::vector<WatchDir> list_dirs() { return list_watch_dirs(); }

void add_watch_dir(const std::string& path, bool recursive) {
  // Such a path is refused before any database work, so nothing is written for it.
  if (local_path::has_nul(path)) throw std::invalid_argument("a folder path cannot hold a NUL character");
  with_db_retry([&] {
    Tx tx;
    Connection& c = tx.conn();
    for (const char* table : {"dirs", "watch_dirs"}) {
      // The mirror is skipped when its table is absent; `dirs` gets no such check.
      if (std::string(table) == "watch_dirs" && !c.table_exists("watch_dirs")) continue;
      c.prepare(std::string("INSERT INTO ") + table +
                "(path, recursive) VALUES (?, ?) ON CONFLICT(path) DO UPDATE SET recursive = excluded.recursive")
          .bind_all(path, recursive ? 1 : 0)
          .run();
    }
  });
}

void remove_watch_dir(const std::string& path) {
  with_db_retry([&] {
    Tx tx;
    Connection& c = tx.conn();
    for (const char* table : {"dirs", "watch_dirs"}) {
      if (!c.table_exists(table)) continue;
      c.prepare(std::string("DELETE FROM ") + table + " WHERE path = ?").bind(1, path).run();
    }
  });
}

std::vector<std::string> watched_roots() {
  std::vector<std::string> out;
  std::lock_guard lk(db_lock());
  Connection& c = shared();
  // `dirs` is preferred. With neither table present the result is an empty list.
  const char* table = c.table_exists("dirs") ? "dirs" : (c.table_exists("watch_dirs") ? "watch_dirs" : nullptr);
  if (!table) return out;
  auto st = c.prepare(std::string("SELECT path FROM ") + table);
  while (st.step()) out.push_back(st.col_text(0));
  return out;
}

}  // namespace lr::db
