#pragma once
// The file-system event source: the one place where the operating system's change
// notifications enter the service. The folder watcher sits on this interface only, so a
// platform implementation (inotify on Linux, FSEvents on macOS) can be swapped in and a test
// can drive the watcher with a hand-written fake.
//
// Contract, shared by every implementation:
//
// * Events carry absolute paths built from the folder as it was scheduled (no symbolic
//   links resolved, no trailing separator) plus the names below it.
// * Every event is delivered on the source's single delivery thread, in the order the system
//   reported it, and one handler is never called concurrently with itself or with any other
//   handler of the same source. Handlers should return promptly: while one runs, no other
//   event is delivered.
// * A handler that throws does not stop the source; the exception is logged and dropped.
// * Events may repeat (the same file reported Created twice, several Modified in a row).
//   Consumers must treat them as hints that a path deserves a look, not as an exact diff.
// * Created and Modified are reported for folders as well as files; is_directory tells them
//   apart. A folder moved into a watched tree is reported by its own event only, never
//   expanded into its files: consumers that want them rescan the folder.
// * Two scheduled folders may overlap (one inside the other); each watch receives the events
//   for its own tree through its own handler.
// * A scheduled folder that is itself moved away or deleted is not followed: its handler gets
//   one Deleted event with is_directory set and src_path equal to the folder as scheduled,
//   and then nothing more. The id stays valid for unschedule(). A folder that appears at the
//   same path later is a new schedule() away.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace lr::fsevents {

enum class Kind { Created, Modified, Moved, Deleted };

// Lower-case name of a kind ("created", "modified", "moved", "deleted"), for log lines.
constexpr std::string_view to_string(Kind k) {
  switch (k) {
    case Kind::Created:
      return "created";
    case Kind::Modified:
      return "modified";
    case Kind::Moved:
      return "moved";
    case Kind::Deleted:
      return "deleted";
  }
  return "unknown";
}

struct Event {
  Kind kind = Kind::Created;
  bool is_directory = false;
  std::string src_path;   // the path the event is about; for moves, where it came from
  std::string dest_path;  // moves only: where it went; empty otherwise

  bool operator==(const Event&) const = default;
};

using Handler = std::function<void(const Event&)>;
using OverflowHandler = std::function<void(const std::string& root)>;
using WatchId = std::uint64_t;

class EventSource {
 public:
  virtual ~EventSource() = default;

  // Schedules a folder and returns an id for unschedule(). With recursive set, every folder
  // below it is watched too, including folders created or moved in later; otherwise only the
  // entries directly inside it are reported. Events for paths under the folder go to handler
  // on the delivery thread. May be called before or after start(), from any thread.
  // Throws std::runtime_error when the folder itself cannot be watched (missing, not a folder,
  // no permission, the system's watch limit reached). A sub-folder that cannot be watched is
  // logged and skipped instead, so one odd folder does not take the whole tree down.
  virtual WatchId schedule(const std::string& folder, bool recursive, Handler handler) = 0;

  // Stops delivering for that watch. When it returns, the watch's handler is not running and
  // will not be called again, except when unschedule is called from inside a handler (then
  // the running handler finishes first). Throws std::runtime_error for an unknown id or when
  // the system refuses to release the watch; the caller then rebuilds the source.
  virtual void unschedule(WatchId id) = 0;

  // Starts the delivery thread. Events that happened between schedule() and start() are
  // delivered once started. A second call while started does nothing.
  virtual void start() = 0;

  // Stops the delivery thread and waits for it at most timeout_s seconds. Events not yet
  // delivered are dropped. Safe to call twice, before start(), and from inside a handler
  // (then it does not wait). A thread that does not finish in time (a handler stuck in a
  // slow call) is left to finish on its own; it holds no resource the caller must free and
  // never keeps the process from exiting. Destroying the source stops it first.
  virtual void stop(double timeout_s) = 0;

  // Called on the delivery thread with each scheduled root folder whose events may have been
  // lost (the system's event queue overflowed). The source repairs its own watches first;
  // the handler is expected to rescan the folder. Each distinct root is reported once per
  // overflow.
  virtual void set_overflow_handler(OverflowHandler h) = 0;
};

// The event source of the platform the service was built for.
std::unique_ptr<EventSource> make_platform_event_source();

}  // namespace lr::fsevents
