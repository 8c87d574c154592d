#include "workers/inotify_event_source.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "log.h"

namespace lr::fsevents {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Long enough for the two halves of one rename to reach us in separate reads, short enough
// that holding later events back behind an unpaired half is not noticeable.
constexpr auto kPairWindow = std::chrono::milliseconds(20);

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                     IN_ONLYDIR;

std::string errno_text(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// True when path is dir itself or lies below it.
bool is_under(const std::string& path, const std::string& dir) {
  if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  if (path.size() == dir.size()) return true;
  return dir.back() == '/' || path[dir.size()] == '/';
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

struct WatchRec {
  WatchId id = 0;
  std::string root;
  bool recursive = true;
  Handler handler;
  std::atomic<bool> active{true};
  bool lost = false;  // the root left its path; guarded by State::mu
};
using WatchPtr = std::shared_ptr<WatchRec>;

// The source whose handler is running on this thread, if any: unschedule from inside a
// handler must not wait for that very handler to return.
thread_local const void* delivering_for = nullptr;

struct Delivery {
  WatchPtr watch;                                   // set for file events
  std::shared_ptr<const OverflowHandler> overflow;  // set for overflow reports
  Event event;                                      // for overflow: src_path is the root
};

}  // namespace

struct InotifyEventSource::State {
  struct WdInfo {
    std::string path;
    std::set<WatchId> watches;  // one wd may serve several overlapping watches
  };

  // One slot of the ordered output. Every kernel event lands in a slot; an unresolved slot is
  // an IN_MOVED_FROM waiting for its IN_MOVED_TO, and nothing behind it is delivered before
  // it is resolved.
  struct Raw {
    int wd;
    std::uint32_t mask;
    std::uint32_t cookie;
    std::string name;
  };

  struct Slot {
    bool resolved = true;
    std::uint32_t cookie = 0;
    bool is_dir = false;
    std::string src;
    std::set<WatchId> src_watches;
    Clock::time_point deadline;
    std::vector<Delivery> out;
    // Events from inside a folder whose move is unresolved: their paths are only known once
    // we know where the folder went, so they are handled again after resolution.
    std::vector<Raw> deferred;
  };

  int ifd = -1;
  int efd = -1;

  std::mutex mu;  // guards everything down to add_watch
  std::map<int, WdInfo> wds;
  std::map<WatchId, WatchPtr> watches;
  std::deque<Slot> slots;
  std::shared_ptr<const OverflowHandler> overflow;
  WatchId next_id = 1;
  bool limit_logged = false;
  InotifyEventSource::AddWatchFn add_watch;

  // Held while a handler runs, so unschedule can wait out a delivery in flight.
  std::mutex delivery_mu;
  std::atomic<bool> stop_requested{false};

  std::mutex done_mu;
  std::condition_variable done_cv;
  bool thread_alive = false;

  State() {
    ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (ifd < 0) throw std::runtime_error("inotify_init1 failed: " + errno_text(errno));
    efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (efd < 0) {
      int err = errno;
      ::close(ifd);
      throw std::runtime_error("eventfd failed: " + errno_text(err));
    }
  }
  ~State() {
    ::close(ifd);
    ::close(efd);
  }

  // --- watches (mu held) ---

  // Adds or refreshes the kernel watch for one folder. Returns the wd, or -1 when a folder
  // below a root cannot be watched (it vanished, is a symlink, or the limit was hit).
  int watch_folder(const std::string& path, bool is_root, bool throw_if_root_fails) {
    std::uint32_t mask = kWatchMask | (is_root ? 0 : IN_DONT_FOLLOW);
    int wd =
        add_watch ? add_watch(ifd, path.c_str(), mask) : inotify_add_watch(ifd, path.c_str(), mask);
    if (wd >= 0) return wd;
    int err = errno;
    if (is_root && throw_if_root_fails) {
      throw std::runtime_error("cannot watch " + path + ": " + errno_text(err));
    }
    if (err == ENOSPC && !limit_logged) {
      limit_logged = true;
      log_line("[watcher] inotify watch limit reached; not watching: " + path);
    }
    return -1;
  }

  // Watches dir (and, for recursive walks, every real folder below it) on behalf of ws.
  // With report set, everything found below dir is reported to ws as Created.
  void add_tree(const std::string& dir, const std::vector<WatchPtr>& ws, bool recursive,
                bool report, std::vector<Delivery>* out, std::set<int>* visited, bool is_root,
                bool throw_if_root_fails) {
    int wd = watch_folder(dir, is_root, throw_if_root_fails);
    if (wd < 0) return;
    WdInfo& info = wds[wd];
    info.path = dir;  // a moved folder keeps its wd; the walk knows its name now
    for (const auto& w : ws) info.watches.insert(w->id);
    if (visited) visited->insert(wd);
    if (!recursive) return;

    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      bool is_dir = fs::is_directory(it->symlink_status(sec));
      std::string child = it->path().string();
      if (report) {
        for (const auto& w : ws) out->push_back({w, nullptr, {Kind::Created, is_dir, child, {}}});
      }
      if (is_dir) add_tree(child, ws, true, report, out, visited, false, false);
    }
  }

  void detach(WatchId id, std::map<int, WdInfo>::iterator it) {
    it->second.watches.erase(id);
    if (!it->second.watches.empty()) return;
    // EINVAL: the kernel already dropped it (folder deleted); IN_IGNORED is on its way.
    inotify_rm_watch(ifd, it->first);
    wds.erase(it);
  }

  void detach_subtree(WatchId id, const std::string& dir) {
    for (auto it = wds.begin(); it != wds.end();) {
      auto next = std::next(it);
      if (it->second.watches.count(id) && is_under(it->second.path, dir)) detach(id, it);
      it = next;
    }
  }

  void rename_subtree(const std::string& from, const std::string& to) {
    for (auto& [wd, info] : wds) {
      if (is_under(info.path, from)) info.path = to + info.path.substr(from.size());
    }
  }

  std::vector<WatchPtr> recs(const std::set<WatchId>& ids) const {
    std::vector<WatchPtr> r;
    for (WatchId id : ids) {
      auto it = watches.find(id);
      if (it != watches.end()) r.push_back(it->second);
    }
    return r;
  }

  static std::vector<WatchPtr> only_recursive(const std::vector<WatchPtr>& ws) {
    std::vector<WatchPtr> r;
    for (const auto& w : ws)
      if (w->recursive) r.push_back(w);
    return r;
  }

  // --- kernel events (mu held) ---

  Slot& tail_slot() {
    if (slots.empty() || !slots.back().resolved) slots.emplace_back();
    return slots.back();
  }

  void emit(std::vector<Delivery>& out, const std::vector<WatchPtr>& ws, Kind kind, bool is_dir,
            const std::string& src, const std::string& dest = {}) {
    for (const auto& w : ws) out.push_back({w, nullptr, {kind, is_dir, src, dest}});
  }

  void resolve_pair(Slot& s, const std::string& dest, const std::set<WatchId>& dest_ids) {
    std::set<WatchId> all = s.src_watches;
    all.insert(dest_ids.begin(), dest_ids.end());
    std::vector<WatchPtr> src_only, dest_only;
    for (const auto& w : recs(all)) {
      bool in_src = s.src_watches.count(w->id) > 0;
      bool in_dest = dest_ids.count(w->id) > 0;
      if (in_src && in_dest) {
        s.out.push_back({w, nullptr, {Kind::Moved, s.is_dir, s.src, dest}});
      } else if (in_src) {
        s.out.push_back({w, nullptr, {Kind::Deleted, s.is_dir, s.src, {}}});
        if (w->recursive) src_only.push_back(w);
      } else {
        s.out.push_back({w, nullptr, {Kind::Created, s.is_dir, dest, {}}});
        if (w->recursive) dest_only.push_back(w);
      }
    }
    if (s.is_dir) {
      rename_subtree(s.src, dest);
      for (const auto& w : src_only) detach_subtree(w->id, dest);
      if (!dest_only.empty())
        add_tree(dest, dest_only, true, false, nullptr, nullptr, false, false);
    }
    s.resolved = true;
  }

  void resolve_moved_out(Slot& s) {
    auto ws = recs(s.src_watches);
    emit(s.out, ws, Kind::Deleted, s.is_dir, s.src);
    if (s.is_dir) {
      for (const auto& w : only_recursive(ws)) detach_subtree(w->id, s.src);
    }
    s.resolved = true;
  }

  // Walks every tree again after lost events, then asks for rescans.
  void handle_overflow() {
    for (auto& [id, w] : watches) {
      if (w->lost) continue;
      std::set<int> seen;
      add_tree(w->root, {w}, w->recursive, false, nullptr, &seen, true, false);
      for (auto it = wds.begin(); it != wds.end();) {
        auto next = std::next(it);
        if (it->second.watches.count(id) && !seen.count(it->first)) detach(id, it);
        it = next;
      }
    }
    std::set<std::string> roots;
    for (const auto& [id, w] : watches)
      if (!w->lost) roots.insert(w->root);
    Slot& s = tail_slot();
    for (const auto& r : roots) s.out.push_back({nullptr, overflow, {Kind::Created, true, r, {}}});
  }

  void handle_one(int wd, std::uint32_t mask, std::uint32_t cookie, const char* name,
                  Clock::time_point now) {
    if (mask & IN_Q_OVERFLOW) {
      handle_overflow();
      return;
    }
    auto it = wds.find(wd);
    if (it == wds.end()) return;  // already unscheduled or dropped
    if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
      // A root that left its path (moved away, deleted): whatever happens inside it now is
      // not in the watched folder, and its paths would be wrong. Stop its watch and say so.
      std::string path = it->second.path;
      for (WatchId id : std::set<WatchId>(it->second.watches)) {
        auto w = watches.find(id);
        if (w == watches.end() || w->second->lost || w->second->root != path) continue;
        w->second->lost = true;
        detach_subtree(id, path);
        tail_slot().out.push_back({w->second, nullptr, {Kind::Deleted, true, path, {}}});
      }
      // A folder below a root that moved keeps its watch: its parent's events say where.
      if (mask & (IN_IGNORED | IN_DELETE_SELF)) {
        auto again = wds.find(wd);
        if (again != wds.end()) wds.erase(again);
      }
      return;
    }
    if (!*name) return;  // only events about the folder itself come without a name
    for (auto& s : slots) {
      if (!s.resolved && s.is_dir && is_under(it->second.path, s.src)) {
        s.deferred.push_back({wd, mask, cookie, name});
        return;
      }
    }

    bool is_dir = (mask & IN_ISDIR) != 0;
    std::string path = join(it->second.path, name);
    std::set<WatchId> ids = it->second.watches;
    auto ws = recs(ids);

    if (mask & IN_MOVED_FROM) {
      Slot s;
      s.resolved = false;
      s.cookie = cookie;
      s.is_dir = is_dir;
      s.src = path;
      s.src_watches = ids;
      s.deadline = now + kPairWindow;
      slots.push_back(std::move(s));
      return;
    }
    if (mask & IN_MOVED_TO) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i].resolved && slots[i].cookie == cookie) {
          resolve_pair(slots[i], path, ids);
          replay(std::move(slots[i].deferred), now);
          return;
        }
      }
      auto& out = tail_slot().out;
      emit(out, ws, Kind::Created, is_dir, path);
      auto rec = only_recursive(ws);
      // Moved in: watch below it, but leave its contents to the consumer's rescan.
      if (is_dir && !rec.empty()) add_tree(path, rec, true, false, nullptr, nullptr, false, false);
      return;
    }
    if (mask & IN_CREATE) {
      auto& out = tail_slot().out;
      emit(out, ws, Kind::Created, is_dir, path);
      auto rec = only_recursive(ws);
      if (is_dir && !rec.empty()) add_tree(path, rec, true, true, &out, nullptr, false, false);
      return;
    }
    if (mask & IN_CLOSE_WRITE) {
      emit(tail_slot().out, ws, Kind::Modified, is_dir, path);
      return;
    }
    if (mask & IN_DELETE) {
      emit(tail_slot().out, ws, Kind::Deleted, is_dir, path);
      return;
    }
  }

  void replay(std::vector<Raw> events, Clock::time_point now) {
    for (const auto& e : events) handle_one(e.wd, e.mask, e.cookie, e.name.c_str(), now);
  }

  void process(const char* buf, std::size_t len, Clock::time_point now) {
    std::size_t off = 0;
    while (off + sizeof(inotify_event) <= len) {
      inotify_event ev;
      std::memcpy(&ev, buf + off, sizeof ev);
      std::size_t name_off = off + sizeof(inotify_event);
      if (name_off + ev.len > len) break;  // torn record: never produced by the kernel
      std::string name(buf + name_off, strnlen(buf + name_off, ev.len));
      handle_one(ev.wd, ev.mask, ev.cookie, name.c_str(), now);
      off = name_off + ev.len;
    }
  }

  // Resolves expired move halves and moves the deliverable prefix into out.
  void take_ready(Clock::time_point now, std::vector<Delivery>& out) {
    for (std::size_t i = 0; i < slots.size(); ++i) {  // replay may append slots
      if (!slots[i].resolved && slots[i].deadline <= now) {
        resolve_moved_out(slots[i]);
        replay(std::move(slots[i].deferred), now);
      }
    }
    while (!slots.empty() && slots.front().resolved) {
      auto& o = slots.front().out;
      out.insert(out.end(), std::make_move_iterator(o.begin()), std::make_move_iterator(o.end()));
      slots.pop_front();
    }
  }

  int poll_timeout_ms(Clock::time_point now) const {
    int ms = -1;
    for (const auto& s : slots) {
      if (s.resolved) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(s.deadline - now).count();
      int v = left < 0 ? 0 : static_cast<int>(left);
      if (ms < 0 || v < ms) ms = v;
    }
    return ms;
  }

  // --- delivery (mu not held) ---

  void deliver(std::vector<Delivery>& out) {
    for (auto& d : out) {
      if (stop_requested) return;
      std::lock_guard lk(delivery_mu);
      delivering_for = this;
      try {
        if (d.watch) {
          if (d.watch->active) d.watch->handler(d.event);
        } else if (d.overflow && *d.overflow) {
          (*d.overflow)(d.event.src_path);
        }
      } catch (const std::exception& e) {
        log_exception("[watcher] event handler for " + d.event.src_path, e);
      } catch (...) {
        log_unknown_exception("[watcher] event handler for " + d.event.src_path);
      }
      delivering_for = nullptr;
    }
  }

  void run() {
    std::vector<char> buf(64 * 1024);  // holds many records; each is at most ~4 KiB
    pollfd fds[2] = {{ifd, POLLIN, 0}, {efd, POLLIN, 0}};
    try {
      while (!stop_requested) {
        int timeout;
        {
          std::lock_guard lk(mu);
          timeout = poll_timeout_ms(Clock::now());
        }
        int n = ::poll(fds, 2, timeout);
        if (n < 0) {
          if (errno == EINTR) continue;
          log_error("[watcher] inotify poll failed: " + errno_text(errno));
          break;
        }
        if (stop_requested || fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
          log_error("[watcher] inotify descriptor failed");
          break;
        }
        std::vector<Delivery> out;
        ssize_t r = 0;
        if (fds[0].revents & POLLIN) {
          r = ::read(ifd, buf.data(), buf.size());
          if (r < 0 && errno != EAGAIN && errno != EINTR) {
            log_error("[watcher] inotify read failed: " + errno_text(errno));
            break;
          }
        }
        {
          std::lock_guard lk(mu);
          auto now = Clock::now();
          if (r > 0) process(buf.data(), static_cast<std::size_t>(r), now);
          take_ready(now, out);
        }
        deliver(out);
      }
    } catch (const std::exception& e) {
      log_exception("[watcher] inotify delivery thread", e);
    }
  }
};

InotifyEventSource::InotifyEventSource() : state_(std::make_shared<State>()) {}

InotifyEventSource::~InotifyEventSource() { stop(5.0); }

WatchId InotifyEventSource::schedule(const std::string& folder, bool recursive, Handler handler) {
  if (!handler) throw std::runtime_error("schedule " + folder + ": no handler");
  auto w = std::make_shared<WatchRec>();
  w->root = strip_trailing_slashes(folder);
  w->recursive = recursive;
  w->handler = std::move(handler);
  std::lock_guard lk(state_->mu);
  w->id = state_->next_id;
  state_->add_tree(w->root, {w}, recursive, false, nullptr, nullptr, true, true);
  state_->next_id++;
  state_->watches[w->id] = w;
  return w->id;
}

void InotifyEventSource::unschedule(WatchId id) {
  auto& s = *state_;
  std::string failure;
  {
    std::lock_guard lk(s.mu);
    auto wit = s.watches.find(id);
    if (wit == s.watches.end()) {
      throw std::runtime_error("unschedule: unknown watch id " + std::to_string(id));
    }
    wit->second->active = false;
    s.watches.erase(wit);
    for (auto it = s.wds.begin(); it != s.wds.end();) {
      auto next = std::next(it);
      if (it->second.watches.erase(id) && it->second.watches.empty()) {
        if (inotify_rm_watch(s.ifd, it->first) != 0 && errno != EINVAL && failure.empty()) {
          failure = "unschedule " + it->second.path + ": " + errno_text(errno);
        }
        s.wds.erase(it);
      }
      it = next;
    }
  }
  // Wait out a delivery to this watch that is already running on the delivery thread.
  if (delivering_for != &s) {
    std::lock_guard lk(s.delivery_mu);
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

void InotifyEventSource::start() {
  std::lock_guard lk(lifecycle_mu_);
  if (thread_.joinable()) return;
  {
    std::lock_guard dl(state_->done_mu);
    if (state_->thread_alive) {
      throw std::runtime_error("event source: previous delivery thread is still running");
    }
    state_->thread_alive = true;
  }
  std::uint64_t drained;
  while (::read(state_->efd, &drained, sizeof drained) > 0) {
  }
  state_->stop_requested = false;
  thread_ = std::thread([st = state_] {
    st->run();
    std::lock_guard dl(st->done_mu);
    st->thread_alive = false;
    st->done_cv.notify_all();
  });
}

void InotifyEventSource::stop(double timeout_s) {
  std::lock_guard lk(lifecycle_mu_);
  if (!thread_.joinable()) return;
  state_->stop_requested = true;
  std::uint64_t one = 1;
  if (::write(state_->efd, &one, sizeof one) < 0) {
    // Only EAGAIN (counter full) is possible, and then a wake is already pending.
  }
  if (std::this_thread::get_id() == thread_.get_id()) {
    thread_.detach();  // called from a handler: the thread ends once the handler returns
    return;
  }
  bool done;
  {
    std::unique_lock dl(state_->done_mu);
    auto limit = std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s);
    done = state_->done_cv.wait_for(dl, limit, [&] { return !state_->thread_alive; });
  }
  if (done) {
    thread_.join();
  } else {
    log_line("[watcher] event source: delivery thread still busy after stop; leaving it");
    thread_.detach();  // it holds its own reference to the state and ends on its own
  }
}

void InotifyEventSource::set_overflow_handler(OverflowHandler h) {
  std::lock_guard lk(state_->mu);
  state_->overflow = std::make_shared<const OverflowHandler>(std::move(h));
}

void InotifyEventSource::process_raw_events(const char* buf, std::size_t len) {
  std::vector<Delivery> out;
  {
    std::lock_guard lk(state_->mu);
    auto now = Clock::now();
    state_->process(buf, len, now);
    state_->take_ready(now, out);
  }
  state_->deliver(out);
}

int InotifyEventSource::inotify_fd() const { return state_->ifd; }

void InotifyEventSource::set_add_watch_for_test(AddWatchFn fn) {
  std::lock_guard lk(state_->mu);
  state_->add_watch = std::move(fn);
}

std::unique_ptr<EventSource> make_platform_event_source() {
  return std::make_unique<InotifyEventSource>();
}

}  // namespace lr::fsevents
