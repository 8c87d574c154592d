#pragma once
// Linux event source on one inotify descriptor.
//
// inotify watches one folder at a time, so a recursive schedule adds a watch for every
// folder below the root and keeps adding them as folders appear. How kernel events become
// source events:
//
//   IN_CREATE                      -> Created. For a folder, its watch is added and the folder
//                                     is listed at once: whatever was made inside it before
//                                     the watch existed (mkdir -p followed by a copy) is
//                                     reported as Created, since it would have had its own
//                                     events. Such entries may also arrive twice.
//   IN_CLOSE_WRITE                 -> Modified. IN_MODIFY is not watched: a copy would yield one
//                                     event per write() call, and a file is only worth a look
//                                     once its writer has closed it. A copy therefore yields
//                                     Created then one Modified.
//   IN_MOVED_FROM + IN_MOVED_TO    -> Moved, when both carry the same cookie and arrive within
//                                     the pairing window (same read, or the next one within
//                                     20 ms). Events after an unpaired IN_MOVED_FROM are held
//                                     back until it is resolved, so order is kept.
//   IN_MOVED_TO alone              -> Created (moved in from outside). A folder moved in gets
//                                     watches below it but is NOT listed: consumers rescan it.
//   IN_MOVED_FROM alone            -> Deleted (moved out); watches below it are dropped.
//   IN_DELETE                      -> Deleted.
//   IN_ATTRIB                      -> ignored: permissions and times do not change content.
//   IN_Q_OVERFLOW                  -> every recursive tree is walked again (folders created in
//                                     the lost events get their watches, moved ones get their
//                                     paths back), then the overflow handler is called once
//                                     per scheduled root.
//
// A move pairs per watch: a watch that sees both ends gets Moved, one that sees only the
// source gets Deleted, one that sees only the destination gets Created.
//
//   IN_MOVE_SELF / IN_DELETE_SELF  -> for a scheduled root: the root left its path. Its
//   of the root                       watches are dropped and its handler gets one Deleted
//                                     event (is_directory set) for the root; nothing more is
//                                     delivered for that watch. Unschedule it as usual.
//
// Symbolic links below a root are never followed; the root itself may be one.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "workers/fs_event_source.h"

namespace lr::fsevents {

class InotifyEventSource : public EventSource {
 public:
  // Throws std::runtime_error when inotify or the wake descriptor cannot be created.
  InotifyEventSource();
  ~InotifyEventSource() override;
  InotifyEventSource(const InotifyEventSource&) = delete;
  InotifyEventSource& operator=(const InotifyEventSource&) = delete;

  WatchId schedule(const std::string& folder, bool recursive, Handler handler) override;
  void unschedule(WatchId id) override;
  void start() override;
  void stop(double timeout_s) override;
  void set_overflow_handler(OverflowHandler h) override;

  struct State;

 protected:
  // Test seams. process_raw_events handles a buffer laid out as read(2) returns it from an
  // inotify descriptor (struct inotify_event records) and delivers the resulting events on
  // the calling thread; it lets a test feed events the kernel will not produce on demand,
  // such as IN_Q_OVERFLOW. inotify_fd lets a test drain the real queue to simulate loss.
  void process_raw_events(const char* buf, std::size_t len);
  int inotify_fd() const;
  // Replaces inotify_add_watch(2) (same arguments; -1 with errno set on failure), so a test
  // can hit the watch limit without lowering the machine-wide setting.
  using AddWatchFn = std::function<int(int fd, const char* path, std::uint32_t mask)>;
  void set_add_watch_for_test(AddWatchFn fn);

 private:
  std::shared_ptr<State> state_;  // shared with the delivery thread, which may outlive us
  std::mutex lifecycle_mu_;       // serialises start and stop
  std::thread thread_;
};

}  // namespace lr::fsevents
