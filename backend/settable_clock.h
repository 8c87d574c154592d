#pragma once
// A wall clock that tests can replace: Unix seconds from the system clock, or from the
// function set last. Ticket expiry and refresh memory both ask it for "now".
#include <chrono>
#include <functional>
#include <mutex>

namespace lr {

class SettableClock {
 public:
  // Empty restores the system clock.
  void set(std::function<double()> now) {
    std::lock_guard lk(mu_);
    fn_ = std::move(now);
  }
  double now() const {
    std::function<double()> fn;
    {
      std::lock_guard lk(mu_);
      fn = fn_;
    }
    if (fn) return fn();
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }

 private:
  mutable std::mutex mu_;
  std::function<double()> fn_;
};

}  // namespace lr
